// The web interface's start: who is signed in decides between the first-account form, the
// sign-in form and the pages of the app; the router picks the page.

import { h, fill } from './dom.js';
import { api, onSignedOut, ApiError } from './api.js';
import { session } from './session.js';
import { route, fallback, resolve, currentPath, currentQuery, navigate, start } from './router.js';
import { command, onAdd, postState, showInFinder } from './bridge.js';
import { openAddDialog } from './views/uploads.js';
import { firstView } from './views/first.js';
import { signinView } from './views/signin.js';
import { homeView } from './views/home.js';
import { searchView, searchForm } from './views/search.js';
import { artistView } from './views/artist.js';
import { albumView } from './views/album.js';
import { wishesView, requestsView } from './views/wishes.js';
import { importsView } from './views/imports.js';
import { missingView } from './views/missing.js';
import { problemView } from './views/problem.js';
import { deletionsView } from './views/deletions.js';
import { forgetDeletes } from './deletes.js';
import {
  albumsView, artistsView, favouritesView, genresView, genreView, libAlbumView, libArtistView, libSearchView,
  playlistsView, playlistView, playlistPath, addToPlaylist,
} from './views/library.js';
import {
  clearQueue, enqueue, expandPlayer, next, onPlayer, playerState, prev, setRepeat, setScratch, setShuffle, setSides, setSpinFx, showQueue,
  stopAll,
  toggle, nowPlaying, like, showCredits, showLyrics, setAfter, setSaver, restore,
} from './player/index.js';
import { sub, list } from './subsonic.js';

const view = document.getElementById('view');
const account = document.getElementById('account');
const tools = document.getElementById('tools');

/** The answer of /api/me while signed in, else null. */
let me = null;

route('/', homeView);
route('/search', searchView);
route('/artist/:id', artistView);
route('/album/:id', albumView);
route('/wishes', wishesView);
route('/requests', requestsView);
route('/imports', importsView);
route('/library/albums', albumsView);
route('/library/artists', artistsView);
route('/library/artist/:id', libArtistView);
route('/library/album/:id', libAlbumView);
route('/library/search', libSearchView);
route('/library/favourites', favouritesView);
route('/library/genres', genresView);
route('/library/genre/:name', genreView);
route('/library/playlists', playlistsView);
route('/library/playlist/:id', playlistView);
route('/library/deletions', deletionsView);
fallback(missingView);

/** The pages in the navigation; `who` says for whom a page is listed. */
const PAGES = [
  { path: '/', id: 'home', label: 'Library', also: ['/library/album', '/library/albums', '/library/genre',
    '/library/genres', '/library/playlist', '/library/playlists', '/library/favourites', '/library/deletions'] },
  { path: '/library/artists', id: 'artists', label: 'Artists', also: ['/library/artist'] },
  { path: '/library/search', id: 'find', label: 'Search' },
  { path: '/search', id: 'search', label: 'Find online', also: ['/album', '/artist'] },
  { path: '/wishes', id: 'wishes', label: 'Wishes' },
  { path: '/requests', id: 'requests', label: 'Requests', who: (m) => m.all },
  { path: '/imports', id: 'imports', label: 'Imports' },
];

/** The abandon signal of the page on screen: leaving it cancels its calls and timers. */
let leaving = null;

function show(el, title) {
  fill(view, el);
  if (title !== undefined) document.title = title ? `${title} · Groovance` : 'Groovance';
  // Forms take the keyboard at once; other pages put it on their heading.
  const target = el.querySelector('[autofocus]') || el.querySelector('form:not([role=search]) input') ||
    el.querySelector('h1') || view;
  target.focus({ preventScroll: true });
}

/** The navigation and the header's search box, marked for the page on screen. */
function showTools() {
  if (!me) {
    tools.hidden = true;
    tools.replaceChildren();
    return;
  }
  const path = currentPath();
  const under = (p) => path === p || path.startsWith(`${p}/`);
  const here = (page) => (page.path === '/' ? path === '/' : under(page.path)) || (page.also || []).some(under);
  // Home and the search page have a search box of their own; library pages search the library.
  const ownBox = path === '/' || under('/search') || under('/library');
  fill(tools,
    ownBox ? null : searchForm({ id: 'header-q', label: 'Find records online' }),
    h('nav', { class: 'nav', 'aria-label': 'Pages' },
      h('ul', {}, PAGES.filter((p) => !p.who || p.who(me)).map((p) => h('li', {},
        h('a', { href: p.path, 'data-link': true, id: `nav-${p.id}`,
          'aria-current': here(p) ? 'page' : null }, p.label))))));
  tools.hidden = false;
}

function showAccount() {
  showTools();
  if (!me) {
    account.hidden = true;
    account.replaceChildren();
    return;
  }
  fill(account,
    h('span', { class: 'who' },
      h('span', { id: 'me', class: 'me' }, me.user),
      h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'),
      h('span', { id: 'lib-name', class: 'lib-current' }, me.name)),
    h('button', { id: 'signout', type: 'button', class: 'quiet', onclick: () => signOut() },
      'Sign out'));
  account.hidden = false;
}

function tellApp() {
  postState(me ? { signedIn: true, wishOnly: Boolean(me.wishOnly), owner: Boolean(me.all), ...playerState() }
    : { signedIn: false });
}
onPlayer(tellApp);

/** Ask the server who we are; null when the stored credentials no longer work. */
async function fetchMe() {
  const answer = await api.get('/api/me');
  return answer && answer.user ? answer : null;
}

function render() {
  if (!me) return;
  leaving?.abort();
  leaving = new AbortController();
  showTools();
  const { view: page, params } = resolve(currentPath());
  const el = page({ me, params, query: currentQuery(), signal: leaving.signal, switchLib });
  show(el, page === homeView ? null : el.querySelector('h1')?.textContent);
  // A new page starts at its top, as it would after a full load.
  window.scrollTo(0, 0);
}

/** Act on another library (owners only), then show path, or the page on screen again. */
async function switchLib(key, path) {
  session.setLib(key === me.own ? null : key);
  const answer = await fetchMe();
  if (!answer) return signOut('Sign in again to go on');
  me = answer;
  showAccount();
  tellApp();
  if (path && path !== currentPath()) navigate(path);
  else render();
}

function signedInAs(answer) {
  me = answer;
  restore();
  showAccount();
  tellApp();
  render();
}

/** After Navidrome accepted a name and password: keep its token and enter the app. */
async function onSignedIn(payload, typed) {
  session.save(payload.username || typed, payload.subsonicSalt, payload.subsonicToken);
  const answer = await fetchMe().catch((err) => {
    session.clear();
    throw err;
  });
  if (!answer) {
    session.clear();
    throw new ApiError(502, 'Navidrome let you in, but Groovance could not check it: try again');
  }
  signedInAs(answer);
}

function signOut(note) {
  stopAll();
  forgetDeletes();
  session.clear();
  me = null;
  leaving?.abort();
  showAccount();
  tellApp();
  return gate(note);
}

/** Nobody is signed in: the first-account form while there is no account, else sign-in. */
async function gate(note) {
  let first;
  try {
    first = Boolean((await api.get('/api/first')).first);
  } catch (err) {
    show(problemView({ message: err.message, retry: () => gate(note) }), 'Problem');
    return;
  }
  if (first) show(firstView({ onSignedIn }), 'Create the first account');
  else show(signinView({ onSignedIn, note }), 'Sign in');
}

async function boot() {
  me = null;
  if (session.get()) {
    try {
      const answer = await fetchMe();
      if (answer) return signedInAs(answer);
      session.clear();
    } catch (err) {
      if (err.status !== 401) {
        show(problemView({ message: err.message, retry: boot }), 'Problem');
        return;
      }
    }
  }
  showAccount();
  tellApp();
  await gate();
}

onSignedOut(() => {
  if (me) signOut('Sign in again to go on');
});
command('signout', () => signOut());
// The app's "Add Files…" and "Add Folder…": a dialog whose button opens the picker; the files then
// travel on the imports page.
onAdd((folder) => {
  if (!me || me.wishOnly) return;
  openAddDialog(folder, () => navigate('/imports'));
});
// Menu commands of the desktop app name the pages by their old addresses.
command('go:#/', () => me && navigate('/'));
command('go:#/search', () => me && navigate('/search'));
command('go:#/downloads', () => me && navigate('/imports'));
command('go:#/library/artists', () => me && navigate('/library/artists'));
command('go:#/library/favourites', () => me && navigate('/library/favourites'));
command('go:#/library/playlists', () => me && navigate('/library/playlists'));
command('go:#/library/genres', () => me && navigate('/library/genres'));
command('newplaylist', async () => {
  if (!me) return;
  const name = (prompt('Name of the new playlist') || '').trim();
  if (!name) return;
  try {
    const made = await sub('createPlaylist', { name });
    if (made.playlist?.id) navigate(playlistPath(made.playlist.id));
  } catch (err) {
    alert(err.message);
  }
});
command('find', () => {
  if (!me) return;
  const box = document.getElementById('lib-q');
  if (box) box.focus();
  else navigate('/library/search');
});
command('play', () => me && toggle());
command('next', () => me && next());
command('prev', () => me && prev());
command('shuffle', () => me && setShuffle(!playerState().shuffle));
for (const mode of ['off', 'all', 'one']) command(`repeat:${mode}`, () => me && setRepeat(mode));
for (const mode of ['stop', 'library', 'artist']) command(`after:${mode}`, () => me && setAfter(mode));
command('saver', () => me && setSaver(!playerState().saver));
command('sides', () => me && setSides(!playerState().sides));
command('spinfx', () => me && setSpinFx(!playerState().spinfx));
command('scratch', () => me && setScratch(!playerState().scratch));
command('upnext', () => me && showQueue(true));
command('player', () => me && expandPlayer());
command('like', () => me && like());
command('lyrics', () => me && nowPlaying() && showLyrics(true));
command('finder', async () => {
  const song = me && nowPlaying();
  if (!song) return;
  try {
    const where = await api.get(`/api/where?song=${encodeURIComponent(song.id)}`);
    showInFinder(where?.path);
  } catch {
    // a song the server cannot place is not shown
  }
});
command('credits', () => me && nowPlaying() && showCredits(true));
command('addto', () => {
  const song = me && nowPlaying();
  return song ? addToPlaylist([song]) : undefined;
});
command('radio', async () => {
  const song = me && nowPlaying();
  if (!song) return;
  try {
    const songs = await radioFor(song);
    if (nowPlaying() !== song) return; // another song was chosen meanwhile
    if (!songs.length) {
      alert(`Nothing in your library sounds like “${song.title}” yet.`);
      return;
    }
    // The radio follows the song playing and takes the place of what was queued after it.
    clearQueue();
    enqueue(songs, { quietly: true });
  } catch (err) {
    alert(err.message);
  }
});

const RADIO = 50;

/** Songs for a radio from this song: Navidrome's similar songs when it knows any (it needs an
 * outside service for them), else the artist's own songs, then the genre's, mixed. */
async function radioFor(song) {
  const seen = new Set([song.id]);
  const picked = [];
  const take = (songs) => {
    for (const s of shuffled(songs)) {
      if (picked.length >= RADIO || seen.has(s.id)) continue;
      seen.add(s.id);
      picked.push(s);
    }
  };
  take(list((await sub('getSimilarSongs2', { id: song.id, count: RADIO })).similarSongs2?.song));
  if (picked.length < RADIO && song.artistId) {
    const albums = shuffled(list((await sub('getArtist', { id: song.artistId })).artist?.album)).slice(0, 8);
    const answers = await Promise.all(albums.map((a) => sub('getAlbum', { id: a.id }).catch(() => null)));
    take(answers.flatMap((x) => list(x?.album?.song)).slice(0, RADIO));
  }
  if (picked.length < RADIO && song.genre) {
    take(list((await sub('getRandomSongs', { genre: song.genre, size: RADIO })).randomSongs?.song));
  }
  return shuffled(picked);
}

function shuffled(items) {
  const out = items.slice();
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
// Another tab signed in or out: follow it.
addEventListener('storage', (e) => {
  if (e.key === session.KEY) boot();
});
start(render);
boot();
// The shell is kept for when the server is away; browsers allow a worker only in a secure context
// (127.0.0.1 is one, a plain-HTTP address on the tailnet is not).
if ('serviceWorker' in navigator && globalThis.isSecureContext) {
  navigator.serviceWorker.register('/sw.js').catch(() => {});
}

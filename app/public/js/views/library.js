// The music in the library, from Navidrome: albums, artists, one album's songs, search as you
// type. Long lists come a page at a time, so a library of any size opens at once.

import { h, fill } from '../dom.js';
import { api } from '../api.js';
import { loadSoon } from '../covers.js';
import { canShowInFinder, showInFinder } from '../bridge.js';
import { sub, coverUrl, list, onReach, reachable } from '../subsonic.js';
import { playSongs, enqueue, nowPlaying, onPlayer } from '../player/index.js';
import { alertLine, clock, group, icon, pageTitle, plural, runningTime, seg, toast } from '../kit.js';
import { navigate } from '../router.js';
import { copyBox } from '../copies.js';
import { deleteControl, downloadControl, mayDelete, songMore } from './actions.js';

const PAGE = 40;

export const albumPath = (id) => `/library/album/${encodeURIComponent(id)}`;
export const artistPath = (id) => `/library/artist/${encodeURIComponent(id)}`;

/** A library cover: lazy, square, sized so the page never shifts while it loads. */
export function libCover(art, { size = 300, cls = 'cover-tile', alt = '' } = {}) {
  const url = coverUrl(art, size);
  if (!url) return h('span', { class: `cover ${cls} cover-none`, 'aria-hidden': 'true' });
  const img = h('img', { class: `cover ${cls}`, alt, decoding: 'async', width: String(size), height: String(size) });
  loadSoon(img, url);
  // A busy server may drop a picture now and then: one more try, then the plain sleeve.
  let tries = 0;
  img.addEventListener('error', () => {
    if (tries++ === 0 && img.isConnected) {
      setTimeout(() => { img.src = `${url}&retry=1`; }, 800);
      return;
    }
    img.replaceWith(h('span', { class: `cover ${cls} cover-none`, 'aria-hidden': 'true' }));
  });
  return img;
}

function artistLink(name, id, attrs = {}) {
  if (!name) return null;
  return id ? h('a', { href: artistPath(id), 'data-link': true, ...attrs }, name)
    : h('span', attrs, name);
}

/** One library album as a tile: the cover and title open it, the artist name opens the artist. */
export function libTile(album, { withArtist = true } = {}) {
  const facts = [album.year || null, album.songCount ? plural(album.songCount, 'song') : null]
    .filter(Boolean).join(' · ');
  return h('li', { class: 'tile', 'data-id': album.id },
    h('a', { class: 'tile-link', href: albumPath(album.id), 'data-link': true },
      h('span', { class: 'tile-art' }, libCover(album.coverArt)),
      h('span', { class: 'tile-title' }, album.name || album.title || 'Untitled')),
    withArtist && album.artist ? artistLink(album.artist, album.artistId, { class: 'tile-sub tile-artist' }) : null,
    facts ? h('span', { class: 'tile-sub' }, facts) : null);
}

function artistRow(artist) {
  return h('li', { class: 'row', 'data-id': artist.id },
    h('a', { class: 'row-link', href: artistPath(artist.id), 'data-link': true },
      libCover(artist.coverArt, { size: 96, cls: 'cover-small round' }),
      h('span', { class: 'row-text' },
        h('span', { class: 'row-title' }, artist.name),
        typeof artist.albumCount === 'number'
          ? h('span', { class: 'row-sub' }, plural(artist.albumCount, 'album')) : null)));
}

/** Marks the row of the song playing, wherever a song list is on screen. */
function markPlaying(root) {
  let stop = null;
  const paint = () => {
    // A list that left the page lets go of the player at its next change.
    if (stop && !root.isConnected) {
      stop();
      return;
    }
    const id = nowPlaying()?.id;
    for (const li of root.querySelectorAll('.song')) {
      const on = li.dataset.id === id;
      li.classList.toggle('now', on);
      if (on) li.setAttribute('aria-current', 'true');
      else li.removeAttribute('aria-current');
    }
  };
  stop = onPlayer(paint);
  queueMicrotask(paint);
}

let panels = 0;

/** The ⋯ button of a song row and the panel it opens below the row; make(song, li) fills the
 * panel the first time it opens (so a long list makes none of them up front). */
function moreFor(song, make) {
  const id = `song-more-${++panels}`;
  const panel = h('div', { class: 'song-extra', id, hidden: true });
  const button = h('button', { type: 'button', class: 'ctl song-more', 'aria-expanded': 'false', 'aria-controls': id,
    'aria-label': `More for “${song.title}”`, title: 'More' }, icon('more'));
  let made = false;
  button.addEventListener('click', () => {
    const opening = panel.hidden;
    if (opening && !made) {
      made = true;
      panel.append(...[make(song, button.closest('li'))].flat().filter(Boolean));
    }
    panel.hidden = !opening;
    button.setAttribute('aria-expanded', String(opening));
  });
  return [button, panel];
}

/**
 * Songs as rows: the title plays from that song on (with the songs of `all()` as the queue),
 * the + button adds the song to the queue; with `more`, a ⋯ button opens what more can be done
 * with the song (more(song, row) makes it).
 */
export function songRows(songs, { id, numbered = false, albumArtist = '', all = () => songs, append = false, more = null } = {}) {
  const ol = append || h(numbered ? 'ol' : 'ul', { id, class: 'tracks songs' });
  const start = ol.children.length;
  songs.forEach((s, k) => {
    const i = start + k;
    const sub = [s.artist && s.artist !== albumArtist ? s.artist : null, numbered ? null : s.album]
      .filter(Boolean).join(' · ');
    ol.append(h('li', { class: 'song', 'data-id': s.id },
      h('button', { type: 'button', class: 'song-play', onclick: () => playSongs(all(), i) },
        numbered ? h('span', { class: 'track-n', 'aria-hidden': 'true' }, s.track || i + 1)
          : libCover(s.coverArt, { size: 96, cls: 'cover-small' }),
        h('span', { class: 'song-play-icon', 'aria-hidden': 'true' }, icon('play')),
        h('span', { class: 'track-text' },
          h('span', { class: 'track-title' }, h('span', { class: 'visually-hidden' }, 'Play '), s.title),
          sub ? h('span', { class: 'track-artist' }, sub) : null),
        h('span', { class: 'track-time' }, h('span', { class: 'visually-hidden' }, 'Length '),
          clock(s.duration))),
      h('button', { type: 'button', class: 'ctl song-add', 'aria-label': `Add “${s.title}” to the queue`,
        title: 'Add to the queue', onclick: () => enqueue([s]) }, '+'),
      more ? moreFor(s, more) : null));
  });
  if (!append) markPlaying(ol);
  return ol;
}

/**
 * What a list says when it could not be filled. When the music went out of reach, the player
 * already says so: the list only waits, and fills in again once the music is back.
 */
function failLine(err) {
  if (reachable()) return h('p', { class: 'alert', role: 'alert' }, err.message);
  const line = h('p', { class: 'empty-line waiting' }, 'Waiting for your music to come back…');
  let first = true;
  const stop = onReach((message) => {
    if (first) {
      first = false;
      return;
    }
    if (message) return;
    queueMicrotask(() => stop());
    // The page on screen is made again, as a fresh visit would.
    if (line.isConnected) dispatchEvent(new PopStateEvent('popstate'));
  });
  return line;
}

/**
 * A list that grows a page at a time: fetch(offset) resolves to items; a "More" button (also
 * pressed by scrolling near it) asks for the next page.
 */
function paged(holder, fetchPage, addItems, { size = PAGE, empty = 'Nothing here yet.' } = {}) {
  let offset = 0;
  let busyNow = false;
  const more = h('button', { type: 'button', class: 'quiet more' }, 'More');
  const seen = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) step();
  }, { rootMargin: '400px' });
  async function step() {
    if (busyNow) return;
    busyNow = true;
    more.disabled = true;
    try {
      const items = await fetchPage(offset);
      if (!offset && !items.length) holder.append(h('p', { class: 'empty-line' }, empty));
      offset += items.length;
      if (items.length) addItems(items);
      if (items.length < size) {
        seen.disconnect();
        more.remove();
      } else {
        holder.append(more);
        seen.observe(more);
      }
    } catch (err) {
      if (err.name === 'AbortError') return;
      seen.disconnect();
      more.remove();
      holder.append(failLine(err));
    } finally {
      busyNow = false;
      more.disabled = false;
    }
  }
  more.addEventListener('click', step);
  return step();
}

/* ---- Home ---- */

const SHELVES = [
  { type: 'newest', title: 'Recently added' },
  { type: 'frequent', title: 'Most played' },
  { type: 'random', title: 'Random picks' },
  { type: 'starred', title: 'Favourites' },
];

/** The shelves of the home page; shelves with nothing on them stay hidden. */
export function shelves(signal) {
  const holder = h('div', { class: 'shelves', id: 'shelves' });
  const note = h('p', { class: 'empty-line', id: 'shelves-empty', hidden: true },
    'No music in this library yet. Find records online, or add your own files.');
  const alert = alertLine();
  holder.append(note, alert.el);
  let pending = SHELVES.length;
  let shown = 0;
  let answered = 0;
  // A shelf shows only once every shelf above it has answered, so none pushes another down.
  const ready = SHELVES.map(() => null);
  const reveal = () => {
    for (const r of ready) {
      if (!r) return;
      if (r.section.hidden && r.albums) r.section.hidden = false;
    }
  };
  SHELVES.forEach((shelf, at) => {
    const id = `home-${shelf.type}`;
    const tiles = h('ul', { class: 'tiles shelf', id });
    const more = h('a', { href: `/library/albums?type=${shelf.type}`, 'data-link': true, class: 'see-all' },
      'See all', h('span', { class: 'visually-hidden' }, ` ${shelf.title.toLowerCase()}`));
    const section = h('section', { class: 'group', 'aria-labelledby': `${id}-title`, hidden: true },
      h('div', { class: 'group-head' }, h('h2', { id: `${id}-title` }, shelf.title), more),
      tiles);
    holder.insertBefore(section, note);
    sub('getAlbumList2', { type: shelf.type, size: 12 }, { signal }).then((answer) => {
      answered += 1;
      const albums = list(answer.albumList2?.album);
      ready[at] = { section, albums: albums.length > 0 };
      if (!albums.length) return;
      tiles.append(...albums.map((a) => libTile(a)));
      shown += 1;
    }, (err) => {
      ready[at] = { section, albums: false };
      if (err.name === 'AbortError' || err.status === 404) return;
      alert.say(err.message);
    }).finally(() => {
      pending -= 1;
      reveal();
      // "Empty" only when Navidrome said so for every shelf.
      if (!pending && !shown && answered === SHELVES.length) note.hidden = false;
    });
  });
  return holder;
}

/* ---- Albums, a page at a time ---- */

const TITLES = { newest: 'Recently added', frequent: 'Most played', random: 'Random picks', starred: 'Favourite albums',
  alphabeticalByName: 'Albums A–Z', recent: 'Played lately' };

export function albumsView({ query, signal }) {
  const type = TITLES[query.get('type')] ? query.get('type') : 'alphabeticalByName';
  pageTitle(TITLES[type]);
  const tiles = h('ul', { class: 'tiles', id: 'lib-albums' });
  const holder = h('div', { class: 'list-holder' }, tiles);
  paged(holder, async (offset) => list((await sub('getAlbumList2', { type, size: PAGE, offset }, { signal }))
    .albumList2?.album), (albums) => tiles.append(...albums.map((a) => libTile(a))),
  { empty: 'No albums here yet.' });
  return h('div', { class: 'page' },
    h('section', { class: 'card' }, h('h1', { tabindex: '-1' }, TITLES[type]),
      h('nav', { class: 'chips', 'aria-label': 'Album lists' },
        Object.entries(TITLES).map(([t, label]) => h('a', { class: 'chip', href: `/library/albums?type=${t}`,
          'data-link': true, 'aria-current': t === type ? 'page' : null }, label)))),
    holder);
}

/* ---- Artists A–Z ---- */

export function artistsView({ signal }) {
  pageTitle('Artists');
  const rows = h('div', { id: 'lib-artists', class: 'artist-list' });
  const head = h('section', { class: 'card' }, h('h1', { tabindex: '-1' }, 'Artists'));
  const letters = h('nav', { class: 'letters', 'aria-label': 'Jump to a letter' });
  const holder = h('div', { class: 'list-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getArtists', {}, { signal }).then((answer) => {
    const index = list(answer.artists?.index);
    const flat = [];
    for (const ix of index) for (const a of list(ix.artist)) flat.push({ letter: ix.name, artist: a });
    holder.replaceChildren();
    if (!flat.length) {
      holder.append(h('p', { class: 'empty-line' }, 'No artists in this library yet.'));
      return;
    }
    head.append(letters);
    holder.append(rows);
    // Thousands of artists come in one answer; the rows are made a page at a time as one scrolls,
    // each letter in a list of its own so that adding rows lays out one letter, not all of them.
    let made = 0;
    let letter = null;
    let group = null;
    const sentinel = h('div', { class: 'sentinel', 'aria-hidden': 'true' });
    const seen = new IntersectionObserver((e) => { if (e.some((x) => x.isIntersecting)) grow(made + 150); },
      { rootMargin: '600px' });
    function grow(upTo, idle = null) {
      sentinel.remove();
      while (made < Math.min(upTo, flat.length) && !(idle && idle.timeRemaining() < 2)) {
        const { letter: l, artist } = flat[made];
        if (l !== letter) {
          letter = l;
          group = h('ul', { class: 'rows artists', 'aria-labelledby': `letter-${l}` });
          rows.append(h('section', { class: 'letter-group' },
            h('h2', { class: 'letter', id: `letter-${l}` }, h('span', { class: 'visually-hidden' }, 'Letter '), l),
            group));
        }
        group.append(artistRow(artist));
        made += 1;
      }
      if (made < flat.length) {
        rows.after(sentinel);
        seen.observe(sentinel);
      } else {
        seen.disconnect();
      }
    }
    const firstOf = new Map();
    flat.forEach((f, i) => { if (!firstOf.has(f.letter)) firstOf.set(f.letter, i); });
    letters.append(...[...firstOf.keys()].map((l) => h('button', { type: 'button', class: 'letter-jump',
      onclick: () => {
        grow(firstOf.get(l) + 150);
        document.getElementById(`letter-${l}`)?.scrollIntoView({ block: 'start' });
      } }, l)));
    grow(150);
    // The rest is made while the browser has nothing else to do, a little at a time, so that
    // scrolling rarely has to wait for rows.
    const later = globalThis.requestIdleCallback;
    if (later) {
      const more = (idle) => {
        if (!rows.isConnected && made > 150) return; // the page was left
        grow(flat.length, idle);
        if (made < flat.length) later(more);
      };
      later(more);
    }
  }, (err) => {
    if (err.name === 'AbortError') return;
    holder.replaceChildren(failLine(err));
  });
  return h('div', { class: 'page' }, head, holder);
}

/* ---- One artist ---- */

export function libArtistView({ me, params, signal }) {
  pageTitle('Artist');
  const holder = h('div', { class: 'page-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getArtist', { id: params.id }, { signal }).then((answer) => {
    const artist = answer.artist || {};
    const albums = list(artist.album);
    pageTitle(artist.name);
    const top = h('div', { class: 'top-holder' });
    const del = mayDelete(me) ? deleteControl({ kind: 'artist', id: artist.id || params.id, name: artist.name,
      sub: plural(albums.length, 'album'), cover: artist.coverArt || '' },
    { id: 'delete-artist', label: 'Delete artist', onGone: () => navigate('/library/artists', { replace: true }) }) : null;
    fill(holder, h('div', { class: 'page' },
      h('section', { class: 'card head artist-head', 'aria-labelledby': 'lib-artist-name' },
        libCover(artist.coverArt, { size: 400, cls: 'cover-hero round' }),
        h('div', { class: 'hero-text' },
          h('p', { class: 'kicker' }, 'Artist'),
          h('h1', { id: 'lib-artist-name', tabindex: '-1' }, artist.name),
          h('p', { class: 'facts' }, plural(albums.length, 'album')),
          h('p', {}, h('a', { href: `/search?q=${encodeURIComponent(artist.name || '')}`, 'data-link': true },
            'Find more of their records online')),
          del ? h('div', { class: 'actions' }, del.button) : null,
          del ? del.alert : null)),
      group('lib-artist-albums-title', 'Albums', albums.length
        ? h('ul', { class: 'tiles', id: 'lib-artist-albums' }, albums.map((a) => libTile(a, { withArtist: false })))
        : h('p', { class: 'empty-line' }, 'No albums of this artist in the library.')),
      top));
    document.getElementById('lib-artist-name')?.focus({ preventScroll: true });
    sub('getTopSongs', { artist: artist.name, count: 10 }, { signal }).then((t) => {
      const songs = list(t.topSongs?.song);
      if (songs.length) {
        top.append(group('lib-top-title', 'Most played', songRows(songs, { id: 'lib-top', more: songMore(me, { signal }) })));
      }
    }, () => {});
  }, (err) => {
    if (err.name === 'AbortError') return;
    fill(holder, h('section', { class: 'card narrow failed' },
      h('h1', { tabindex: '-1' }, 'This artist could not be opened'), failLine(err)));
  });
  return holder;
}

/** A favourite switch for an album or an artist (`what` names it for star/unstar). */
function starButton(id, what, on) {
  const b = h('button', { type: 'button', id, class: 'toggle' });
  const paint = () => {
    b.replaceChildren(icon('star'), on ? 'Favourite' : 'Add to favourites');
    b.setAttribute('aria-pressed', String(on));
  };
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      await sub(on ? 'unstar' : 'star', what);
      on = !on;
    } catch {
      // the switch shows what Navidrome holds
    } finally {
      b.disabled = false;
      paint();
    }
  });
  paint();
  return b;
}

/* ---- One album ---- */

/** Links the record in the catalogue and answers its id, or null when the catalogue has none. */
async function catalogueLink(album, slot, signal) {
  try {
    const q = new URLSearchParams({ artist: album.artist || '', album: album.name || '',
      songs: String(album.songCount || 0) });
    const found = await api.get(`/api/libcheck?${q}`, { signal });
    if (found && found.albumId !== undefined && found.albumId !== '') {
      slot.append(h('a', { id: 'album-catalogue', href: `/album/${seg(found.albumId)}`, 'data-link': true },
        found.missing ? `See the whole record (${plural(found.missing, 'song')} missing)` : 'See the record in the catalogue'));
      return found.albumId;
    }
  } catch {
    // without the catalogue the album still plays
  }
  return null;
}

export function libAlbumView({ me, params, signal }) {
  pageTitle('Album');
  const holder = h('div', { class: 'page-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getAlbum', { id: params.id }, { signal }).then((answer) => {
    const album = answer.album || {};
    const songs = list(album.song);
    pageTitle(`${album.name} · ${album.artist}`);
    const seconds = album.duration || songs.reduce((sum, s) => sum + (Number(s.duration) || 0), 0);
    const facts = [album.year || null, plural(songs.length, 'song'),
      seconds >= 60 ? runningTime(seconds) : seconds ? clock(seconds) : null].filter(Boolean);
    const genres = list(album.genres).map((g) => g.name).filter(Boolean);
    const links = h('p', { class: 'album-links' });
    let catalogueId = null;
    const del = mayDelete(me) ? deleteControl({ kind: 'album', id: album.id || params.id, name: album.name,
      sub: album.artist || '', cover: album.coverArt || '' }, { id: 'delete-album', label: 'Delete album',
      onGone: () => navigate(album.artistId ? artistPath(album.artistId) : '/library/albums', { replace: true }) }) : null;
    const saving = h('div', { class: 'download-box' });
    const actions = h('div', { class: 'actions' });
    fill(holder, h('div', { class: 'page' },
      h('section', { class: 'card head album-head', 'aria-labelledby': 'lib-album-title' },
        libCover(album.coverArt, { size: 600, cls: 'cover-hero', alt: `Cover of ${album.name}` }),
        h('div', { class: 'hero-text' },
          h('p', { class: 'kicker' }, 'Album'),
          h('h1', { id: 'lib-album-title', tabindex: '-1' }, album.name),
          h('p', { class: 'byline' }, artistLink(album.artist, album.artistId, { id: 'lib-album-artist' })),
          h('p', { class: 'facts' }, facts.join(' · ')),
          genres.length ? h('ul', { class: 'chips', 'aria-label': 'Genres' },
            genres.map((g) => h('li', { class: 'chip' }, g))) : null,
          h('div', { class: 'actions' },
            h('button', { type: 'button', id: 'play-album', class: 'primary', disabled: !songs.length,
              onclick: () => playSongs(songs, 0) }, icon('play'), 'Play'),
            h('button', { type: 'button', id: 'queue-album', class: 'toggle', disabled: !songs.length,
              onclick: () => enqueue(songs) }, icon('queue'), 'Add to queue'),
            starButton('star-album', { albumId: album.id }, Boolean(album.starred)),
            h('button', { type: 'button', id: 'playlist-album', class: 'toggle', disabled: !songs.length,
              onclick: () => addToPlaylist(songs) }, icon('queue'), 'Add to a playlist'),
            canShowInFinder() ? h('button', { type: 'button', id: 'finder-album', class: 'toggle',
              onclick: () => showAlbumFolder(album.id) }, 'Show in folder') : null),
          links,
          h('div', { class: 'keep-box' }, actions, saving, del ? del.alert : null,
            copyBox(me, { kind: 'album', id: album.id || params.id, album: album.name || '', artist: album.artist || '' },
              { idBase: 'copy-album', signal })))),
      group('lib-tracks-title', 'Songs', songs.length
        ? songRows(songs, { id: 'lib-tracks', numbered: true, albumArtist: album.artist,
          more: songMore(me, { catalogueId: () => catalogueId, saving: true, signal }) })
        : h('p', { class: 'empty-line' }, 'No songs of this album are in the library.'))));
    if (del) actions.append(del.button);
    document.getElementById('lib-album-title')?.focus({ preventScroll: true });
    catalogueLink(album, links, signal).then((id) => {
      catalogueId = id;
      if (id === null || !holder.isConnected) return;
      const dl = downloadControl(id, { signal });
      actions.prepend(dl.button);
      saving.append(dl.status, dl.alert);
    });
  }, (err) => {
    if (err.name === 'AbortError') return;
    fill(holder, h('section', { class: 'card narrow failed' },
      h('h1', { tabindex: '-1' }, 'This album could not be opened'), failLine(err)));
  });
  return holder;
}

/** The album's folder, shown by the desktop app. */
async function showAlbumFolder(id) {
  try {
    const where = await api.get(`/api/where?album=${encodeURIComponent(id)}`);
    showInFinder(where?.path);
  } catch (err) {
    alert(err.message);
  }
}

/** Adds songs to the playlist whose name is typed, making it when there is none of that name. */
export async function addToPlaylist(songs) {
  if (!songs.length) return;
  try {
    const lists = list((await sub('getPlaylists')).playlists?.playlist).filter((p) => !p.readonly);
    const hint = lists.length ? ` (yours: ${lists.map((p) => p.name).join(', ')})` : '';
    const what = songs.length === 1 ? `“${songs[0].title}”` : plural(songs.length, 'song');
    const name = (prompt(`Add ${what} to which playlist?${hint}`, lists[0]?.name || '') || '').trim();
    if (!name) return;
    const known = lists.find((p) => p.name.toLowerCase() === name.toLowerCase());
    const ids = songs.map((s) => s.id);
    if (known) await sub('updatePlaylist', { playlistId: known.id, songIdToAdd: ids });
    else await sub('createPlaylist', { name, songId: ids });
    toast(`${songs.length === 1 ? what : plural(songs.length, 'song')} added to “${known?.name || name}”.`);
  } catch (err) {
    alert(err.message);
  }
}

/** On a catalogue album's page: the same album in the library, found by its title and artist. */
export async function libraryTwin(title, artist, signal) {
  const answer = await sub('search3', { query: title, albumCount: 20, artistCount: 0, songCount: 0 }, { signal });
  const fold = (s) => String(s || '').normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase().trim();
  return list(answer.searchResult3?.album)
    .find((a) => fold(a.name) === fold(title) && fold(a.artist) === fold(artist)) || null;
}

/* ---- Search as you type ---- */

export function libSearchView({ me, query, signal }) {
  const input = h('input', { id: 'lib-q', type: 'search', name: 'q', value: query.get('q') || '',
    autocomplete: 'off', spellcheck: 'false', enterkeyhint: 'search', autofocus: true,
    placeholder: 'Songs, albums, artists', maxlength: '100' });
  const results = h('div', { id: 'lib-found', class: 'results', 'aria-live': 'polite' });
  let timer = 0;
  let asking = null;
  let asked = 0;

  async function ask(q) {
    asking?.abort();
    const mine = ++asked;
    if (!q) {
      fill(results, h('p', { class: 'muted hint-line' }, 'Type to find songs, albums and artists in your library.'));
      return;
    }
    asking = new AbortController();
    const both = AbortSignal.any ? AbortSignal.any([signal, asking.signal]) : asking.signal;
    let songOffset = 0;
    try {
      const answer = await sub('search3', { query: q, artistCount: 6, albumCount: 12, songCount: PAGE }, { signal: both });
      // An older answer that arrives late must not replace a newer one.
      if (mine !== asked) return;
      const found = answer.searchResult3 || {};
      const artists = list(found.artist);
      const albums = list(found.album);
      const songs = list(found.song);
      songOffset = songs.length;
      if (!artists.length && !albums.length && !songs.length) {
        fill(results, h('p', { id: 'lib-found-none', class: 'empty-line' }, `Nothing in your library matches “${q}”.`));
        return;
      }
      const all = songs.slice();
      const more = songMore(me, { signal });
      const rows = songs.length ? songRows(songs, { id: 'lib-found-songs', all: () => all, more }) : null;
      const moreSongs = h('button', { type: 'button', class: 'quiet more', onclick: async () => {
        moreSongs.disabled = true;
        try {
          const next = list((await sub('search3', { query: q, artistCount: 0, albumCount: 0, songCount: PAGE,
            songOffset }, { signal: both })).searchResult3?.song);
          songOffset += next.length;
          all.push(...next);
          songRows(next, { all: () => all, append: rows, more });
          if (next.length < PAGE) moreSongs.remove();
        } catch (err) {
          if (err.name !== 'AbortError') moreSongs.replaceWith(failLine(err));
        } finally {
          moreSongs.disabled = false;
        }
      } }, 'More songs');
      fill(results,
        artists.length ? group('lib-found-artists-title', 'Artists',
          h('ul', { id: 'lib-found-artists', class: 'rows artists' }, artists.map(artistRow))) : null,
        albums.length ? group('lib-found-albums-title', 'Albums',
          h('ul', { id: 'lib-found-albums', class: 'tiles' }, albums.map((a) => libTile(a)))) : null,
        rows ? group('lib-found-songs-title', 'Songs', rows, songs.length === PAGE ? moreSongs : null) : null);
    } catch (err) {
      if (err.name === 'AbortError' || mine !== asked) return;
      fill(results, failLine(err));
    }
  }

  input.addEventListener('input', () => {
    clearTimeout(timer);
    const q = input.value.trim();
    timer = setTimeout(() => {
      // The address follows the box, without a new page for every letter.
      history.replaceState(null, '', q ? `/library/search?q=${encodeURIComponent(q)}` : '/library/search');
      ask(q);
    }, 120); // a pause between keys, not after every one
  });
  signal.addEventListener('abort', () => {
    clearTimeout(timer);
    asking?.abort();
  });
  const form = h('form', { class: 'search search-big', role: 'search', 'aria-label': 'Search your music',
    onsubmit: (e) => {
      e.preventDefault();
      clearTimeout(timer);
      ask(input.value.trim());
    } },
  h('label', { for: 'lib-q', class: 'visually-hidden' }, 'Search your music'),
  h('span', { class: 'search-box' }, icon('search'), input));
  ask(input.value.trim());
  pageTitle('Search your music');
  return h('div', { class: 'page' },
    h('section', { class: 'card', 'aria-labelledby': 'lib-search-title' },
      h('h1', { id: 'lib-search-title', tabindex: '-1' }, 'Search your music'), form),
    results);
}

/* ---- Favourites ---- */

export function favouritesView({ me, signal }) {
  pageTitle('Favourites');
  const holder = h('div', { class: 'page-holder stack' }, h('p', { class: 'loading-line' }, 'Loading…'));
  const facts = h('p', { class: 'facts' });
  const actions = h('div', { class: 'actions' });
  sub('getStarred2', {}, { signal }).then((answer) => {
    const found = answer.starred2 || {};
    const artists = list(found.artist);
    const albums = list(found.album);
    const songs = list(found.song);
    facts.textContent = [songs.length ? plural(songs.length, 'song') : null, albums.length ? plural(albums.length, 'album') : null,
      artists.length ? plural(artists.length, 'artist') : null].filter(Boolean).join(' · ');
    if (songs.length) {
      actions.append(h('button', { type: 'button', id: 'play-favourites', class: 'primary', onclick: () => playSongs(songs, 0) },
        icon('play'), 'Play the songs'));
    }
    fill(holder,
      !artists.length && !albums.length && !songs.length
        ? h('p', { class: 'empty-line' }, 'No favourites yet: mark songs and albums with the star.') : null,
      songs.length ? group('fav-songs-title', 'Songs', songRows(songs, { id: 'fav-songs', more: songMore(me, { signal }) })) : null,
      albums.length ? group('fav-albums-title', 'Albums',
        h('ul', { id: 'fav-albums', class: 'tiles' }, albums.map((a) => libTile(a)))) : null,
      artists.length ? group('fav-artists-title', 'Artists',
        h('ul', { id: 'fav-artists', class: 'rows artists' }, artists.map(artistRow))) : null);
  }, (err) => {
    if (err.name === 'AbortError') return;
    fill(holder, failLine(err));
  });
  return h('div', { class: 'page' },
    h('section', { class: 'card' }, h('h1', { tabindex: '-1' }, 'Favourites'), facts, actions),
    holder);
}

/* ---- Genres ---- */

export const genrePath = (name) => `/library/genre/${encodeURIComponent(name)}`;

export function genresView({ signal }) {
  pageTitle('Genres');
  const holder = h('div', { class: 'page-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getGenres', {}, { signal }).then((answer) => {
    const genres = list(answer.genres?.genre).filter((g) => g.songCount)
      .sort((a, b) => String(a.value).localeCompare(String(b.value)));
    fill(holder, genres.length
      ? h('ul', { id: 'lib-genres', class: 'rows artists' }, genres.map((g) => h('li', { class: 'row' },
        h('a', { class: 'row-link', href: genrePath(g.value), 'data-link': true },
          h('span', { class: 'row-text' },
            h('span', { class: 'row-title' }, g.value),
            h('span', { class: 'row-sub' }, [plural(g.songCount, 'song'),
              g.albumCount ? plural(g.albumCount, 'album') : null].filter(Boolean).join(' · ')))))))
      : h('p', { class: 'empty-line' }, 'No genres in this library yet.'));
  }, (err) => {
    if (err.name !== 'AbortError') fill(holder, failLine(err));
  });
  return h('div', { class: 'page' },
    h('section', { class: 'card' }, h('h1', { tabindex: '-1' }, 'Genres')),
    holder);
}

export function genreView({ me, params, signal }) {
  const name = params.name;
  pageTitle(name);
  const all = [];
  let rows = null;
  const holder = h('div', { class: 'list-holder' });
  const more = songMore(me, { signal });
  const playAll = h('button', { type: 'button', id: 'play-genre', class: 'primary', disabled: true,
    onclick: () => playSongs(all, 0) }, icon('play'), 'Play');
  paged(holder, async (offset) => list((await sub('getSongsByGenre', { genre: name, count: PAGE, offset },
    { signal })).songsByGenre?.song), (songs) => {
    all.push(...songs);
    playAll.disabled = false;
    if (!rows) {
      rows = songRows(songs, { id: 'genre-songs', all: () => all, more });
      holder.prepend(rows);
    } else {
      songRows(songs, { all: () => all, append: rows, more });
    }
  }, { empty: 'No songs of this genre.' });
  return h('div', { class: 'page' },
    h('section', { class: 'card' },
      h('p', { class: 'kicker' }, 'Genre'),
      h('h1', { tabindex: '-1' }, name),
      h('div', { class: 'actions' }, playAll)),
    holder);
}

/* ---- Playlists ---- */

export const playlistPath = (id) => `/library/playlist/${encodeURIComponent(id)}`;

export function playlistsView({ signal }) {
  pageTitle('Playlists');
  const holder = h('div', { class: 'page-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getPlaylists', {}, { signal }).then((answer) => {
    const lists = list(answer.playlists?.playlist);
    fill(holder, lists.length
      ? h('ul', { id: 'lib-playlists', class: 'tiles' }, lists.map((p) => h('li', { class: 'tile', 'data-id': p.id },
        h('a', { class: 'tile-link', href: playlistPath(p.id), 'data-link': true },
          h('span', { class: 'tile-art' }, libCover(p.coverArt)),
          h('span', { class: 'tile-title' }, p.name)),
        h('span', { class: 'tile-sub' }, [plural(p.songCount || 0, 'song'),
          p.duration >= 60 ? runningTime(p.duration) : null].filter(Boolean).join(' · ')))))
      : h('p', { class: 'empty-line' }, 'No playlists yet.'));
  }, (err) => {
    if (err.name !== 'AbortError') fill(holder, failLine(err));
  });
  return h('div', { class: 'page' },
    h('section', { class: 'card' }, h('h1', { tabindex: '-1' }, 'Playlists')),
    holder);
}

export function playlistView({ params, signal }) {
  pageTitle('Playlist');
  const holder = h('div', { class: 'page-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  sub('getPlaylist', { id: params.id }, { signal }).then((answer) => {
    const p = answer.playlist || {};
    const songs = list(p.entry);
    pageTitle(p.name);
    fill(holder, h('div', { class: 'page' },
      h('section', { class: 'card head album-head', 'aria-labelledby': 'playlist-title' },
        libCover(p.coverArt, { size: 600, cls: 'cover-hero' }),
        h('div', { class: 'hero-text' },
          h('p', { class: 'kicker' }, 'Playlist'),
          h('h1', { id: 'playlist-title', tabindex: '-1' }, p.name),
          p.comment ? h('p', { class: 'muted' }, p.comment) : null,
          h('p', { class: 'facts' }, plural(songs.length, 'song')),
          h('div', { class: 'actions' },
            h('button', { type: 'button', id: 'play-playlist', class: 'primary', disabled: !songs.length,
              onclick: () => playSongs(songs, 0) }, icon('play'), 'Play')))),
      songs.length ? songRows(songs, { id: 'playlist-songs' })
        : h('p', { class: 'empty-line' }, 'This playlist is empty.')));
    document.getElementById('playlist-title')?.focus({ preventScroll: true });
  }, (err) => {
    if (err.name !== 'AbortError') {
      fill(holder, h('section', { class: 'card narrow failed' },
        h('h1', { tabindex: '-1' }, 'This playlist could not be opened'), failLine(err)));
    }
  });
  return holder;
}

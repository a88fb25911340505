// One catalogue album against the library being looked at: which of its songs are there, the
// wish and "bought" marks, and the latest import for it.

import { h } from '../dom.js';
import { api } from '../api.js';
import {
  alertLine, artistHref, clock, cover, group, icon, load, pageTitle, plural, recordType, runningTime, seg,
} from './parts.js';
import { jobBox } from './imports.js';
import { albumPath, libraryTwin } from './library.js';

function haveLine(album, total) {
  if (!album.trackState) return album.inLibrary ? 'In your library' : 'Not in your library yet';
  if (total && album.haveCount === total) return `All ${plural(total, 'song')} are in your library`;
  return `${album.haveCount} of ${plural(total, 'song')} in your library`;
}

function trackRow(track, state, albumArtist) {
  const have = state === 'have';
  return h('li', { class: `track ${have ? 'have' : 'missing'}`, 'data-state': state },
    h('span', { class: 'track-n', 'aria-hidden': 'true' }, track.n),
    h('span', { class: 'track-text' },
      h('span', { class: 'track-title' },
        h('span', { class: 'visually-hidden' }, `${track.n}. `),
        track.title,
        track.explicit ? h('abbr', { class: 'explicit', title: 'Explicit' }, 'E') : null),
      track.artist && track.artist !== albumArtist
        ? h('a', { class: 'track-artist', href: artistHref(track.artist), 'data-link': true }, track.artist)
        : null),
    h('span', { class: 'track-time' }, h('span', { class: 'visually-hidden' }, 'Length '),
      clock(track.duration)),
    have
      ? h('span', { class: 'mark mark-have track-mark' }, icon('check'),
        h('span', { class: 'visually-hidden' }, 'In your library'))
      : h('span', { class: 'mark mark-missing track-mark' }, 'Missing'));
}

/** The wish and "I bought this" buttons, kept in step with the server's answer. */
function wishControls(album, me) {
  const alert = alertLine();
  let state = { wished: Boolean(album.wished), bought: Boolean(album.bought) };
  const wish = h('button', { type: 'button', id: 'wish', class: 'toggle' });
  const bought = h('button', { type: 'button', id: 'bought', class: 'toggle' });
  const note = h('p', { id: 'wish-note', class: 'hint' });

  function paint() {
    wish.replaceChildren(icon('heart'), state.wished ? 'Wished' : 'Wish for this');
    wish.setAttribute('aria-pressed', String(state.wished));
    bought.replaceChildren(icon('bag'), 'I bought this');
    bought.setAttribute('aria-pressed', String(state.bought));
    if (state.bought) {
      note.textContent = me.all ? 'Marked bought: it waits among the requests until it is in the library.'
        : 'Marked bought: the owner will add it to your library.';
    } else if (state.wished) {
      note.textContent = 'On your wish list.';
    } else {
      note.textContent = '';
    }
  }

  async function send(button, body) {
    alert.clear();
    wish.disabled = true;
    bought.disabled = true;
    try {
      const answer = await api.post('/api/wishes', { AlbumID: album.id, ...body });
      state = { wished: Boolean(answer.wished), bought: Boolean(answer.bought) };
    } catch (err) {
      alert.say(err.message);
    } finally {
      wish.disabled = false;
      bought.disabled = false;
      paint();
      button.focus();
    }
  }

  wish.addEventListener('click', () => send(wish, { On: !state.wished }));
  bought.addEventListener('click', () => send(bought, { On: true, Bought: !state.bought }));
  paint();
  return h('div', { class: 'wish' },
    h('div', { class: 'actions' }, wish, bought),
    note,
    alert.el);
}

function byline(album) {
  const name = h('span', {}, album.artist);
  const face = album.artistPicture ? cover(album.artistPicture, { size: 'face', round: true }) : null;
  if (album.artistId !== undefined && album.artistId !== null && album.artistId !== '') {
    return h('p', { class: 'byline' },
      h('a', { id: 'album-artist', href: `/artist/${seg(album.artistId)}`, 'data-link': true },
        face, name));
  }
  return h('p', { class: 'byline' },
    h('a', { id: 'album-artist', href: artistHref(album.artist), 'data-link': true }, face, name));
}

/** Where the library holds this record, a link to play it there. */
async function twinLink(album, slot, signal) {
  try {
    const twin = await libraryTwin(album.title, album.artist, signal);
    if (twin) {
      slot.append(h('a', { id: 'album-library', class: 'button-link', href: albumPath(twin.id), 'data-link': true },
        icon('play'), 'Play it from your library'));
    }
  } catch {
    // the catalogue page stands without it
  }
}

function albumPage(album, me, signal) {
  pageTitle(`${album.title} · ${album.artist}`);
  const list = album.trackList || [];
  const states = album.trackState || [];
  const total = album.trackState ? album.trackState.length : list.length;
  const facts = [album.year, album.label, list.length ? plural(list.length, 'song') : null,
    album.duration ? runningTime(album.duration) : null].filter(Boolean);
  const genres = album.genres || [];
  const twin = h('p', { class: 'album-links' });
  if (album.haveCount || album.inLibrary) twinLink(album, twin, signal);
  return h('div', { class: 'page' },
    h('section', { class: 'card head album-head', 'aria-labelledby': 'album-title' },
      cover(album.cover || album.coverSmall, { alt: `Cover of ${album.title}`, size: 'hero' }),
      h('div', { class: 'hero-text' },
        h('p', { class: 'kicker' }, recordType(album.type) || 'Record'),
        h('h1', { id: 'album-title', tabindex: '-1' }, album.title),
        byline(album),
        facts.length ? h('p', { class: 'facts' }, facts.join(' · ')) : null,
        genres.length ? h('ul', { class: 'chips', 'aria-label': 'Genres' },
          genres.map((g) => h('li', { class: 'chip' }, g))) : null,
        h('p', { id: 'album-have', class: `have-line${album.haveCount ? ' some' : ''}` },
          haveLine(album, total)),
        twin,
        wishControls(album, me),
        album.job ? jobBox(album.job, { heading: 'h2' }) : null)),
    group('album-tracks-title', 'Songs', list.length
      ? h('ol', { id: 'album-tracks', class: 'tracks' },
        list.map((t, i) => trackRow(t, states[i] === 'have' ? 'have' : 'missing', album.artist)))
      : h('p', { class: 'empty-line' }, 'The catalogue lists no songs for this record.')));
}

export function albumView({ me, params, signal }) {
  pageTitle('Album');
  const holder = h('div', { class: 'page-holder' });
  load(holder, () => api.get(`/api/album/${seg(params.id)}`, { signal }),
    (album) => albumPage(album, me, signal), { failTitle: 'This record could not be opened' });
  return holder;
}

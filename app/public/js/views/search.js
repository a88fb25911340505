// Finding records online: artists, albums and songs from the catalogue, each album marked when
// it is already in the library being looked at.

import { h } from '../dom.js';
import { api } from '../api.js';
import { navigate } from '../router.js';
import {
  albumGrid, cover, fans, group, icon, load, pageTitle, seg, songRow, sourceNote,
} from '../kit.js';

/**
 * The search form; submitting opens /search?q=…. id names the input (the header, the home page
 * and the search page each have their own).
 */
export function searchForm({ id, value = '', label = 'Find records online', big = false, focus = false }) {
  const input = h('input', {
    id, name: 'q', type: 'search', value, autocomplete: 'off', spellcheck: 'false', autofocus: focus,
    enterkeyhint: 'search', placeholder: 'Artist, album or song', maxlength: '100',
  });
  const form = h('form', { class: `search${big ? ' search-big' : ''}`, role: 'search',
    'aria-label': label },
  h('label', { for: id, class: 'visually-hidden' }, label),
  h('span', { class: 'search-box' },
    icon('search'),
    input,
    h('button', { type: 'submit', class: big ? 'primary search-go' : 'quiet search-go' },
      h('span', { class: 'search-go-text' }, 'Search'), icon('go'))));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const q = input.value.trim();
    if (!q) {
      input.focus();
      return;
    }
    navigate(`/search?q=${encodeURIComponent(q)}`);
  });
  return form;
}

function artistRow(artist) {
  return h('li', { class: 'row' },
    h('a', { class: 'row-link', href: `/artist/${seg(artist.id)}`, 'data-link': true },
      cover(artist.picture, { size: 'small', round: true }),
      h('span', { class: 'row-text' },
        h('span', { class: 'row-title' }, artist.name),
        typeof artist.fans === 'number' ? h('span', { class: 'row-sub' }, fans(artist.fans)) : null)));
}

function results(q, found) {
  const { artists = [], albums = [], tracks = [] } = found || {};
  if (!artists.length && !albums.length && !tracks.length) {
    return h('p', { id: 'found-none', class: 'empty-line' }, `Nothing found for “${q}”.`);
  }
  // Names of the artists found link to their pages; other names search for them.
  const ids = new Map(artists.map((a) => [a.name, a.id]));
  return h('div', { id: 'found', class: 'results' },
    sourceNote(found.source),
    artists.length ? group('found-artists-title', 'Artists',
      h('ul', { id: 'found-artists', class: 'rows artists' }, artists.map(artistRow))) : null,
    albums.length ? group('found-albums-title', 'Albums',
      albumGrid(albums, { id: 'found-albums' }, true, ids)) : null,
    tracks.length ? group('found-tracks-title', 'Songs',
      h('ul', { id: 'found-tracks', class: 'rows' }, tracks.map((t) => songRow(t, ids)))) : null);
}

export function searchView({ query, signal }) {
  const q = (query.get('q') || '').trim();
  const holder = h('div', { class: 'found-holder', 'aria-live': 'polite' });
  const page = h('div', { class: 'page' },
    h('section', { class: 'card', 'aria-labelledby': 'search-title' },
      h('h1', { id: 'search-title', tabindex: '-1' }, q ? `Results for “${q}”` : 'Find records online'),
      searchForm({ id: 'search-q', value: q, label: 'Artist, album or song', big: true, focus: !q })),
    holder);
  if (q) {
    pageTitle(`Find “${q}”`);
    load(holder, () => api.get(`/api/search?q=${encodeURIComponent(q)}`, { signal }),
      (found) => results(q, found));
  } else {
    holder.append(h('p', { class: 'muted hint-line' },
      'Search the catalogue for any record; those already in your library are marked.'));
  }
  return page;
}

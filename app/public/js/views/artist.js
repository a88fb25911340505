// An artist of the catalogue: picture, fans, albums (marked when in the library) and top songs.

import { h } from '../dom.js';
import { api } from '../api.js';
import { albumGrid, cover, fans, group, load, pageTitle, plural, seg, songRow } from '../kit.js';

function artistPage(artist) {
  pageTitle(artist.name);
  const albums = artist.albums || [];
  const top = artist.top || [];
  const have = albums.filter((a) => a.inLibrary).length;
  return h('div', { class: 'page' },
    h('section', { class: 'card head artist-head', 'aria-labelledby': 'artist-name' },
      cover(artist.picture, { alt: '', size: 'hero', round: true }),
      h('div', { class: 'hero-text' },
        h('p', { class: 'kicker' }, 'Artist'),
        h('h1', { id: 'artist-name', tabindex: '-1' }, artist.name),
        h('p', { class: 'facts' },
          [typeof artist.fans === 'number' ? fans(artist.fans) : null,
            albums.length ? plural(albums.length, 'record') : null,
            have ? `${have} in your library` : null].filter(Boolean).join(' · ')))),
    group('artist-albums-title', 'Records',
      albums.length ? albumGrid(albums, { id: 'artist-albums' }, false)
        : h('p', { class: 'empty-line' }, 'The catalogue lists no records for this artist.')),
    top.length ? group('artist-top-title', 'Top songs',
      h('ol', { id: 'artist-top', class: 'rows' }, top.map((t) => songRow(t, new Map([[artist.name, artist.id]]))))) : null);
}

export function artistView({ params, signal }) {
  pageTitle('Artist');
  const holder = h('div', { class: 'page-holder' });
  load(holder, () => api.get(`/api/artist/${seg(params.id)}`, { signal }),
    artistPage, { failTitle: 'This artist could not be opened' });
  return holder;
}

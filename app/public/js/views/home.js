// The library the caller is acting on and, for the owner, every library to switch to.

import { h } from '../dom.js';
import { alertLine } from '../kit.js';
import { searchForm } from './search.js';
import { shelves } from './library.js';

function role(me) {
  if (me.all) return 'You look after every library.';
  if (me.wishOnly) return 'Wish for records here, and the owner adds them for you.';
  return 'This is your library.';
}

function libraries(me, switchLib, alert) {
  const items = me.libs.map((lib) => {
    const current = lib.key === me.lib;
    const tags = [current ? 'showing' : null, lib.key === me.own ? 'your own' : null]
      .filter(Boolean).join(' · ');
    return h('li', {},
      h('button', {
        type: 'button', class: 'lib', 'data-key': lib.key, 'aria-pressed': String(current),
        onclick: async (e) => {
          if (current) return;
          alert.clear();
          e.currentTarget.disabled = true;
          try {
            await switchLib(lib.key);
          } catch (err) {
            alert.say(err.message);
            e.currentTarget.disabled = false;
          }
        },
      },
      h('span', { class: 'lib-name' }, lib.name),
      tags ? h('span', { class: 'lib-tags' }, tags) : null));
  });
  return h('section', { class: 'card', 'aria-labelledby': 'libs-title' },
    h('h2', { id: 'libs-title' }, 'Libraries'),
    h('ul', { id: 'libs', class: 'libs' }, items),
    alert.el);
}

export function homeView({ me, switchLib, signal }) {
  const alert = alertLine();
  return h('div', { class: 'page' },
    h('section', { class: 'card hero', 'aria-labelledby': 'lib-title' },
      h('h1', { id: 'lib-title', tabindex: '-1' }, me.name),
      h('p', { class: 'muted' }, role(me)),
      h('p', { class: 'quick' },
        h('a', { href: '/library/artists', 'data-link': true, class: 'chip' }, 'Artists A–Z'),
        h('a', { href: '/library/albums', 'data-link': true, class: 'chip' }, 'Albums A–Z'),
        h('a', { href: '/library/search', 'data-link': true, class: 'chip' }, 'Search your music'),
        h('a', { href: '/library/favourites', 'data-link': true, class: 'chip', id: 'home-favourites' }, 'Favourites'),
        h('a', { href: '/library/genres', 'data-link': true, class: 'chip', id: 'home-genres' }, 'Genres'),
        h('a', { href: '/library/playlists', 'data-link': true, class: 'chip', id: 'home-playlists' }, 'Playlists'),
        me.mayDelete ? h('a', { href: '/library/deletions', 'data-link': true, class: 'chip', id: 'home-deletions' },
          'Recent deletions') : null)),
    h('section', { class: 'card', 'aria-labelledby': 'home-search-title' },
      h('h2', { id: 'home-search-title' }, 'Find records online'),
      h('p', { class: 'muted' }, me.wishOnly
        ? 'Look up any record and wish for it; the ones you have are marked.'
        : 'Look up any record; the ones already in your library are marked.'),
      searchForm({ id: 'home-q', label: 'Find records online', big: true })),
    me.all && me.libs.length ? libraries(me, switchLib, alert) : null,
    // Last, so that shelves arriving one by one move nothing already on the screen.
    shelves(signal));
}

// The library the caller is acting on and, for the owner, every library to switch to.

import { h } from '../dom.js';
import { alertLine } from './parts.js';
import { searchForm } from './search.js';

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

export function homeView({ me, switchLib }) {
  const alert = alertLine();
  return h('div', { class: 'page' },
    h('section', { class: 'card hero', 'aria-labelledby': 'lib-title' },
      h('h1', { id: 'lib-title', tabindex: '-1' }, me.name),
      h('p', { class: 'muted' }, role(me)),
      h('div', { class: 'empty' },
        h('img', { src: '/icon.svg', alt: '', width: '96', height: '96' }),
        h('p', {}, 'Your records will show here.'))),
    h('section', { class: 'card', 'aria-labelledby': 'home-search-title' },
      h('h2', { id: 'home-search-title' }, 'Find records online'),
      h('p', { class: 'muted' }, me.wishOnly
        ? 'Look up any record and wish for it; the ones you have are marked.'
        : 'Look up any record; the ones already in your library are marked.'),
      searchForm({ id: 'home-q', label: 'Find records online', big: true })),
    me.all && me.libs.length ? libraries(me, switchLib, alert) : null);
}

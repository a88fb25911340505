// The wish list of the library being looked at, and, for the owner, the requests: bought wishes
// of every library that are not in that library yet.

import { h } from '../dom.js';
import { api } from '../api.js';
import {
  alertLine, cover, day, icon, inLibraryMark, load, pageTitle, recordType, seg,
} from '../kit.js';

function facts(wish) {
  return [wish.artist, wish.year, recordType(wish.type)].filter(Boolean).join(' · ');
}

function wishItem(wish, remove) {
  const title = `${wish.title}`;
  return h('li', { class: 'entry', 'data-id': wish.id },
    h('a', { class: 'entry-art', href: `/album/${seg(wish.id)}`, 'data-link': true, tabindex: '-1',
      'aria-hidden': 'true' }, cover(wish.coverSmall || wish.cover, { size: 'medium' })),
    h('div', { class: 'entry-text' },
      h('p', { class: 'row-title' }, h('a', { href: `/album/${seg(wish.id)}`, 'data-link': true }, title)),
      h('p', { class: 'row-sub' }, facts(wish)),
      h('p', { class: 'marks' },
        wish.bought ? h('span', { class: 'mark mark-bought' }, icon('bag'), `Bought ${day(wish.bought)}`)
          : h('span', { class: 'mark mark-wished' }, icon('heart'), `Wished ${day(wish.at)}`),
        wish.inLibrary ? inLibraryMark() : null)),
    h('button', { type: 'button', class: 'quiet remove', 'data-remove': wish.id,
      'aria-label': `Remove ${wish.title} from your wishes`, onclick: (e) => remove(wish, e.currentTarget) },
    icon('close'), h('span', { class: 'remove-text' }, 'Remove')));
}

export function wishesView({ me, signal }) {
  pageTitle('Wishes');
  const alert = alertLine();
  const holder = h('div', { class: 'list-holder' });

  function empty() {
    return h('p', { id: 'wishes-none', class: 'empty-line' }, 'No wishes yet. ',
      h('a', { href: '/search', 'data-link': true }, 'Find records online'),
      ' and wish for the ones you want.');
  }

  async function remove(wish, button) {
    alert.clear();
    button.disabled = true;
    try {
      await api.post('/api/wishes', { AlbumID: wish.id, On: false }, { signal });
      const item = button.closest('li');
      const next = item.nextElementSibling || item.previousElementSibling;
      const list = item.parentElement;
      item.remove();
      if (!list.children.length) list.replaceWith(empty());
      (next?.querySelector('.remove') || document.getElementById('wishes-title'))?.focus();
    } catch (err) {
      if (err.name === 'AbortError') return;
      button.disabled = false;
      alert.say(err.message);
    }
  }

  load(holder, () => api.get('/api/wishes', { signal }), (wishes) => (wishes && wishes.length
    ? h('ul', { id: 'wishes', class: 'entries' }, wishes.map((w) => wishItem(w, remove)))
    : empty()), { alert });
  return h('div', { class: 'page' },
    h('section', { class: 'intro', 'aria-labelledby': 'wishes-title' },
      h('h1', { id: 'wishes-title', tabindex: '-1' }, 'Wishes'),
      h('p', { class: 'muted' }, me.all
        ? `Records wished for in ${me.name}.`
        : 'Records you would like. Mark one “I bought this” on its page and the owner adds it for you.'),
      alert.el),
    holder);
}

function requestItem(request, me, switchLib, alert) {
  const path = `/album/${seg(request.id)}`;
  const elsewhere = request.lib !== me.lib;
  // The album page shows the state of the library being looked at: open it in the one that asked.
  const open = async (e) => {
    if (!elsewhere || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    e.stopPropagation();
    alert.clear();
    try {
      await switchLib(request.lib, path);
    } catch (err) {
      alert.say(err.message);
    }
  };
  return h('li', { class: 'entry', 'data-id': request.id, 'data-lib': request.lib },
    h('a', { class: 'entry-art', href: path, 'data-link': true, tabindex: '-1', 'aria-hidden': 'true',
      onclick: open }, cover(request.coverSmall || request.cover, { size: 'medium' })),
    h('div', { class: 'entry-text' },
      h('p', { class: 'row-title' }, h('a', { href: path, 'data-link': true, onclick: open }, request.title)),
      h('p', { class: 'row-sub' }, facts(request)),
      h('p', { class: 'marks' },
        h('span', { class: 'mark mark-lib' }, `Wanted in ${request.libName}`),
        request.bought ? h('span', { class: 'mark mark-bought' }, icon('bag'), `Bought ${day(request.bought)}`)
          : null)));
}

export function requestsView({ me, signal, switchLib }) {
  pageTitle('Requests');
  const alert = alertLine();
  const holder = h('div', { class: 'list-holder' });
  if (!me.all) {
    holder.append(h('p', { class: 'empty-line' }, 'Requests are for the owner.'));
  } else {
    load(holder, () => api.get('/api/requests', { signal }), (requests) => (requests && requests.length
      ? h('ul', { id: 'requests', class: 'entries' }, requests.map((r) => requestItem(r, me, switchLib, alert)))
      : h('p', { id: 'requests-none', class: 'empty-line' }, 'No requests: nobody is waiting for a record.')),
    { alert });
  }
  return h('div', { class: 'page' },
    h('section', { class: 'intro', 'aria-labelledby': 'requests-title' },
      h('h1', { id: 'requests-title', tabindex: '-1' }, 'Requests'),
      h('p', { class: 'muted' }, 'Records people bought and want in their library. Opening one switches to that library.'),
      alert.el),
    holder);
}

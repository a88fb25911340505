// The deletions of the library looked at, newest first: what was asked, how it stands, what was
// done, and the undo of those still waiting.

import { h, fill } from '../dom.js';
import { onDeletes, outcome, undoDelete } from '../deletes.js';
import { coverUrl } from '../subsonic.js';
import { alertLine, cover, pageTitle } from '../kit.js';

const STATES = { pending: 'Waiting', working: 'Deleting', done: 'Deleted', failed: 'Failed', undone: 'Undone' };

/** The picture of a request: a cover id of the library, or an address as it was given. */
function pictureOf(req) {
  const c = req.cover || '';
  return /^(https?:|\/)/.test(c) ? c : coverUrl(c, 96);
}

function when(ms) {
  if (!ms) return '';
  return new Date(ms).toLocaleString('en-GB', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}

function entry(req, alert) {
  const undo = req.state === 'pending'
    ? h('button', { type: 'button', class: 'primary del-undo', 'data-undo': req.id },
      'Undo', h('span', { class: 'visually-hidden' }, ` deleting “${req.name}”`))
    : null;
  undo?.addEventListener('click', async () => {
    alert.clear();
    undo.disabled = true;
    try {
      await undoDelete(req.id);
    } catch (err) {
      alert.say(err.message);
      undo.disabled = false;
    }
  });
  const at = req.doneAt || req.at;
  return h('li', { class: 'entry del-row', 'data-id': req.id, 'data-state': req.state, tabindex: '-1' },
    h('span', { class: 'entry-art', 'aria-hidden': 'true' }, cover(pictureOf(req), { size: 'medium' })),
    h('div', { class: 'entry-text' },
      h('p', { class: 'row-title' }, req.name || 'Untitled'),
      req.sub ? h('p', { class: 'row-sub' }, req.sub) : null,
      h('p', { class: 'marks' },
        h('span', { class: `mark del-state state-del-${req.state}` }, STATES[req.state] || req.state),
        h('span', { class: 'del-what' }, outcome(req)),
        at ? h('time', { class: 'del-when', datetime: new Date(at).toISOString() }, when(at)) : null)),
    undo);
}

export function deletionsView({ signal }) {
  pageTitle('Recent deletions');
  const alert = alertLine();
  const holder = h('div', { class: 'list-holder' }, h('p', { class: 'loading-line' }, 'Loading…'));
  const stop = onDeletes((list, err) => {
    if (!holder.isConnected && holder.dataset.shown) {
      stop();
      return;
    }
    holder.dataset.shown = '1';
    if (!list) {
      fill(holder, h('p', { class: 'alert', role: 'alert' }, err.message));
      return;
    }
    // The line with the keyboard's focus keeps it when the list is made again.
    const focused = document.activeElement?.closest?.('.del-row')?.dataset.id;
    fill(holder, list.length
      ? h('ul', { id: 'deletions', class: 'entries' }, list.map((r) => entry(r, alert)))
      : h('p', { class: 'empty-line', id: 'deletions-none' }, 'Nothing was deleted from this library lately.'));
    if (focused) {
      const row = holder.querySelector(`.del-row[data-id="${CSS.escape(focused)}"]`);
      (row?.querySelector('button') || row)?.focus();
    }
  });
  signal.addEventListener('abort', stop);
  return h('div', { class: 'page' },
    h('section', { class: 'card', 'aria-labelledby': 'deletions-title' },
      h('h1', { id: 'deletions-title', tabindex: '-1' }, 'Recent deletions'),
      h('p', { class: 'muted' }, 'Deletions wait 8 seconds before they run, so a slip can be undone. They stay listed for 30 days.'),
      alert.el),
    holder);
}

// Deleting songs, albums and artists: the request goes to the server at once and waits there
// 8 seconds, during which a bar at the foot of the screen offers to undo it; then the bar says
// what was done. No "are you sure": the undo is the safety. The server is asked how its requests
// stand once a second while one of them waits or runs, and not at all otherwise.

import { h } from './dom.js';
import { api } from './api.js';
import { icon, plural } from './kit.js';

const POLL_MS = 1000; // never faster: the requests change in seconds, not milliseconds
const SHOW_DONE_MS = 10000; // how long a finished request stays in the bar

export const waiting = (req) => req.state === 'pending' || req.state === 'working';

/** Requests asked for on this page: id -> { req, onState, shownUntil }. */
const asked = new Map();
const listeners = new Set();
let latest = null; // the server's last list, newest first
let timer = 0;
let polling = false;
let lastAsked = -Infinity;
let skew = 0; // the server's clock minus ours, from the answers' own times
let bar = null;

/** The request's title in quotes, as every message names it. */
export const quoted = (req) => `“${req.name || 'Untitled'}”`;

/** Seconds left before a pending request runs. */
function secondsLeft(req) {
  return Math.max(0, Math.ceil((req.runAt - (Date.now() + skew)) / 1000));
}

/** What was done, in a few words: "3 songs deleted", the reason of a failure, "Kept". */
export function outcome(req) {
  switch (req.state) {
    case 'pending': return `To be deleted in ${secondsLeft(req)} s`;
    case 'working': return req.note || 'Deleting…';
    case 'done': return [req.files ? `${plural(req.files, 'song')} deleted` : 'Nothing was left to delete',
      req.note].filter(Boolean).join(' · ');
    case 'failed': return `Could not be deleted: ${req.note || 'something went wrong'}`;
    case 'undone': return 'Kept: the deletion was undone';
    default: return req.note || '';
  }
}

/** Tell fn(list) of every new answer of the list (for the page of recent deletions); fn(null, err)
 * when it could not be had. Returns the way to stop. */
export function onDeletes(fn) {
  listeners.add(fn);
  refresh();
  return () => listeners.delete(fn);
}

function note(id, req) {
  const one = asked.get(id);
  if (!one) return;
  const before = one.req.state;
  one.req = req;
  if (before !== req.state) {
    if (!waiting(req)) one.shownUntil = Date.now() + SHOW_DONE_MS;
    say(`${quoted(req)}: ${outcome(req)}`);
    try {
      one.onState?.(req);
    } catch {
      // a view that went away does not stop the bar
    }
  }
}

function anyWaiting() {
  return [...asked.values()].some((a) => waiting(a.req)) || (listeners.size && (latest || []).some(waiting));
}

function schedule(ms = POLL_MS) {
  clearTimeout(timer);
  timer = setTimeout(refresh, ms);
}

/** Ask the server for the list; while something waits, again a second after the answer. */
export async function refresh() {
  if (polling) return;
  const early = lastAsked + POLL_MS - Date.now();
  if (early > 0) {
    schedule(early);
    return;
  }
  clearTimeout(timer);
  polling = true;
  const started = Date.now();
  lastAsked = started;
  try {
    const list = (await api.get('/api/deletes')) || [];
    latest = list;
    const byId = new Map(list.map((r) => [r.id, r]));
    for (const [id, one] of asked) {
      const req = byId.get(id);
      if (req) note(id, req);
      // Another library is looked at now: this page can no longer follow that request. (One asked
      // for while the list was on its way is simply not in it yet.)
      else if (waiting(one.req) && one.added < started) asked.delete(id);
    }
    for (const fn of listeners) fn(list);
  } catch (err) {
    for (const fn of listeners) fn(null, err);
    if (err.status === 401) asked.clear();
  } finally {
    polling = false;
  }
  paint();
  if (anyWaiting()) schedule();
}

/**
 * Ask for a deletion: item is { kind, id, name, sub, cover }; onState(req) hears every change of
 * its state. Resolves to the request, or throws ApiError with the server's words.
 */
export async function askDelete(item, { onState } = {}) {
  const sent = Date.now();
  const req = await api.post('/api/deletes', {
    kind: item.kind, id: String(item.id), name: String(item.name || '').slice(0, 200),
    sub: String(item.sub || '').slice(0, 200), cover: String(item.cover || '').slice(0, 100),
  });
  const known = asked.get(req.id);
  // A request made just now was stamped with the server's clock while this call was on its way.
  const fresh = !known && req.state === 'pending' && !(latest || []).some((r) => r.id === req.id);
  if (fresh) skew = req.at - Math.round((sent + Date.now()) / 2);
  // Asking again for what already waits answers the same request: both askers hear of it.
  if (known) {
    const first = known.onState;
    known.onState = (r) => { first?.(r); onState?.(r); };
  } else {
    asked.set(req.id, { req, onState, shownUntil: 0, added: Date.now() });
  }
  say(waiting(req) ? `${quoted(req)} will be deleted in ${secondsLeft(req)} seconds. Undo is at the foot of the page.`
    : `${quoted(req)}: ${outcome(req)}`);
  paint();
  if (!polling) schedule();
  return req;
}

/** Undo a pending request; resolves to it, or throws ApiError ("Too late to undo"). */
export async function undoDelete(id) {
  let req;
  try {
    req = await api.post(`/api/deletes/${encodeURIComponent(id)}/undo`);
  } catch (err) {
    refresh();
    throw err;
  }
  if (!asked.has(id)) asked.set(id, { req, onState: null, shownUntil: Date.now() + SHOW_DONE_MS, added: Date.now() });
  note(id, req);
  if (latest) {
    latest = latest.map((r) => (r.id === id ? req : r));
    for (const fn of listeners) fn(latest);
  }
  paint();
  return req;
}

/** Signed out: nothing is followed any more. */
export function forgetDeletes() {
  asked.clear();
  latest = null;
  clearTimeout(timer);
  if (bar) paint();
}

/* ---- The bar ---- */

function barEl() {
  if (bar) return bar;
  bar = {
    el: h('section', { id: 'deletes-bar', class: 'deletes-bar', 'aria-label': 'Deletions', hidden: true }),
    list: h('ul', { class: 'del-list' }),
    live: h('p', { class: 'visually-hidden', role: 'status', id: 'deletes-said' }),
    rows: new Map(),
  };
  bar.el.append(bar.list);
  document.body.append(bar.el, bar.live);
  return bar;
}

function say(message) {
  barEl().live.textContent = message;
}

function barRow(id) {
  const b = barEl();
  let row = b.rows.get(id);
  if (row) return row;
  const text = h('span', { class: 'del-text' });
  const undo = h('button', { type: 'button', class: 'primary del-undo' });
  const close = h('button', { type: 'button', class: 'ctl del-close' }, icon('close'));
  const message = h('span', { class: 'del-message' });
  row = { li: h('li', { class: 'del-entry', 'data-id': id }, h('span', { class: 'del-words' }, text, message),
    undo, close), text, message, undo, close, error: '', errorState: '' };
  undo.addEventListener('click', async () => {
    undo.disabled = true;
    try {
      await undoDelete(id);
    } catch (err) {
      row.error = err.message;
      row.errorState = asked.get(id)?.req.state;
      say(err.message);
    } finally {
      undo.disabled = false;
    }
    close.focus();
  });
  close.addEventListener('click', () => {
    const one = asked.get(id);
    if (one && !waiting(one.req)) asked.delete(id);
    paint();
  });
  b.rows.set(id, row);
  return row;
}

let ticking = 0;

/** The bar as it stands: one line per request asked for here, each seconds-counted while pending. */
function paint() {
  const b = barEl();
  const now = Date.now();
  for (const [id, one] of asked) if (!waiting(one.req) && one.shownUntil && one.shownUntil < now) asked.delete(id);
  for (const [id, row] of b.rows) {
    if (!asked.has(id)) {
      row.li.remove();
      b.rows.delete(id);
    }
  }
  for (const [id, { req }] of asked) {
    const row = barRow(id);
    row.li.dataset.state = req.state;
    row.text.textContent = `${quoted(req)} `;
    row.message.textContent = row.error && row.errorState === req.state ? row.error : outcome(req);
    row.undo.hidden = req.state !== 'pending';
    row.undo.replaceChildren('Undo', h('span', { class: 'visually-hidden' }, ` deleting ${quoted(req)}`));
    row.close.hidden = waiting(req);
    row.close.setAttribute('aria-label', `Close the note on ${quoted(req)}`);
    if (!row.li.isConnected) b.list.prepend(row.li);
  }
  b.el.hidden = asked.size === 0;
  document.body.classList.toggle('with-deletes', asked.size > 0);
  clearTimeout(ticking);
  // The count of seconds moves on its own between two answers; finished lines leave by themselves.
  if (asked.size) ticking = setTimeout(paint, 1000);
}

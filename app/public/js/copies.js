// The owner gives an album or a song to another person's library: the server hands a copy to
// that library's import, and this box then watches that library until the copy shows up there.

import { h } from './dom.js';
import { api } from './api.js';
import { sub, list } from './subsonic.js';
import { alertLine } from './kit.js';

const WATCH_MS = 3000;
const WATCH_FOR_MS = 5 * 60 * 1000;

/** The libraries a copy can go to: every one but the one looked at. */
export function copyTargets(me) {
  return me && me.all ? (me.libs || []).filter((l) => l.key !== me.lib) : [];
}

const fold = (s) => String(s || '').normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase().trim();

/** Whether the library now holds it: through Navidrome when it serves that library, else the server. */
async function arrived(target, what, signal) {
  if (target.ndId !== null && target.ndId !== undefined) {
    const answer = await sub('search3', {
      query: what.kind === 'song' ? what.title : what.album, musicFolderId: target.ndId,
      albumCount: what.kind === 'song' ? 0 : 20, artistCount: 0, songCount: what.kind === 'song' ? 20 : 0,
    }, { signal });
    const found = answer.searchResult3 || {};
    if (what.kind === 'song') {
      return list(found.song).some((s) => fold(s.title) === fold(what.title) && fold(s.album) === fold(what.album));
    }
    return list(found.album).some((a) => fold(a.name) === fold(what.album) && fold(a.artist) === fold(what.artist));
  }
  if (what.kind === 'song') return false;
  const q = new URLSearchParams({ artist: what.artist, album: what.album, songs: '0' });
  const answer = await api.get(`/api/libcheck?${q}`, { signal, lib: target.key });
  return Boolean(answer && answer.albumId !== undefined && answer.albumId !== '');
}

/**
 * A "Copy to" box: the library to pick, the button, and what happened. what is
 * { kind: 'album' | 'song', id (Navidrome's), album, artist, title }; idBase names the controls.
 */
export function copyBox(me, what, { idBase = 'copy', signal } = {}) {
  const targets = copyTargets(me);
  if (!targets.length) return null;
  const alert = alertLine();
  const status = h('p', { class: 'hint copy-status', role: 'status', id: `${idBase}-status` });
  const select = h('select', { id: `${idBase}-to`, name: `${idBase}-to` },
    targets.map((t) => h('option', { value: t.key }, t.name)));
  const go = h('button', { type: 'button', class: 'toggle', id: `${idBase}-go` }, 'Copy');
  let watching = 0;
  signal?.addEventListener('abort', () => clearTimeout(watching));

  function watch(target, until) {
    clearTimeout(watching);
    watching = setTimeout(async () => {
      if (signal?.aborted || !status.isConnected) return;
      let there = false;
      try {
        there = await arrived(target, what, signal);
      } catch {
        // asked again at the next tick
      }
      if (there) {
        status.textContent = `Now in ${target.name}'s crate`;
        status.dataset.state = 'arrived';
      } else if (Date.now() < until) {
        watch(target, until);
      } else {
        status.textContent = `Sent to ${target.name}'s crate: it shows up there once it is filed`;
      }
    }, WATCH_MS);
  }

  go.addEventListener('click', async () => {
    const target = targets.find((t) => t.key === select.value);
    if (!target) return;
    alert.clear();
    status.textContent = '';
    delete status.dataset.state;
    go.disabled = true;
    try {
      await api.post('/api/copy', what.kind === 'song' ? { To: target.key, SongID: String(what.id) }
        : { To: target.key, AlbumID: String(what.id) });
      status.textContent = `On its way to ${target.name}'s crate…`;
      status.dataset.state = 'sent';
      watch(target, Date.now() + WATCH_FOR_MS);
    } catch (err) {
      if (err.name !== 'AbortError') alert.say(err.message);
    } finally {
      go.disabled = false;
    }
  });

  return h('div', { class: 'copy-box' },
    h('div', { class: 'copy-row' },
      h('label', { for: select.id }, 'Copy to'), select, go),
    status, alert.el);
}

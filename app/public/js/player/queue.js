// The queue: the songs the page gives the player, in which order they play, and what is dropped
// when the order changes.

import { track } from './track.js';
import { REPEATS, changed, current, state } from './state.js';
import { audio, audios, source, spare } from './audio.js';
import { fetchAhead, following, go } from './playing.js';
import { els, note } from './bar.js';

let serial = 0;
export const entry = (song) => ({ key: ++serial, song });

/** Play these songs (Subsonic Children or tracks) from index `from`, replacing the queue. */
export function playSongs(songs, from = 0) {
  const entries = songs.map((s) => entry(track(s)));
  if (!entries.length) return;
  state.queue = entries;
  state.original = null;
  state.at = Math.max(0, Math.min(from, entries.length - 1));
  if (state.shuffle) shuffleRest(true);
  go(state.at);
}

/** Add songs at the end of the queue (or just after the current song when `soon`). */
export function enqueue(songs, { soon = false, quietly = false, play: playNow = false } = {}) {
  const entries = songs.map((s) => entry(track(s)));
  if (!entries.length) return;
  const wasEmpty = !current();
  const where = soon && current() ? state.at + 1 : state.queue.length;
  state.queue.splice(where, 0, ...entries);
  if (state.original) state.original.push(...entries);
  if (!quietly) {
    note(entries.length === 1 ? `“${entries[0].song.title}” is in the queue.` : `${entries.length} songs are in the queue.`);
  }
  if (wasEmpty || playNow) go(where);
  else changed();
}

function shuffleRest(fromStart = false) {
  state.original = state.queue.slice();
  const first = fromStart ? 0 : state.at + 1;
  const rest = state.queue.slice(first);
  for (let i = rest.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [rest[i], rest[j]] = [rest[j], rest[i]];
  }
  state.queue = state.queue.slice(0, first).concat(rest);
  if (fromStart) state.at = 0;
}

export function setShuffle(on) {
  if (on === state.shuffle) return;
  state.shuffle = on;
  const e = current();
  if (on) {
    shuffleRest();
  } else if (state.original) {
    state.queue = state.original;
    state.original = null;
    state.at = e ? state.queue.indexOf(e) : -1;
  }
  dropAhead();
  changed();
}

export function setRepeat(mode) {
  if (!REPEATS.includes(mode)) return;
  state.repeat = mode;
  dropAhead();
  changed();
}

/** The spare element's song may no longer come next. */
export function dropAhead() {
  const s = spare();
  if (!s.dataset.key) return;
  const e = following();
  // Kept only when it holds the right song at the right rate.
  if (e && s.dataset.key === String(e.key) && s.src === new URL(source(e.song.id), location.origin).href) return;
  delete s.dataset.key;
  s.removeAttribute('src');
  s.load();
  if (!audio().paused) fetchAhead();
}

export function jump(i) {
  go(i);
}

/** Empty the queue except the song playing. */
export function clearQueue() {
  const e = current();
  state.queue = e ? [e] : [];
  state.original = state.shuffle && e ? [e] : null;
  state.at = e ? 0 : -1;
  dropAhead();
  changed();
}

/** Everything stops (signing out). */
export function stopAll() {
  audios.forEach((a) => {
    a.pause();
    a.removeAttribute('src');
    delete a.dataset.key;
    a.load();
  });
  state.queue = [];
  state.original = null;
  state.at = -1;
  els.queue.hidden = true;
  changed();
}

/** The song playing now (a track), or null. */
export function nowPlaying() {
  return current()?.song || null;
}

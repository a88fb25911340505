// The queue outlives a reload of the page (the app's Reload, a phone waking a tab).

import { track } from './track.js';
import { REPEATS, changed, current, state } from './state.js';
import { audio, pos } from './audio.js';
import { entry } from './queue.js';
import { load } from './playing.js';
import { mediaSession } from './media-session.js';

const QUEUE_KEY = 'groovance.queue';
const KEPT_SONGS = 1000;
export let rememberedAt = 0;

export function remember() {
  rememberedAt = Date.now();
  try {
    if (!current()) {
      localStorage.removeItem(QUEUE_KEY);
      return;
    }
    // Around the song playing, a long queue is cut to what is kept.
    const from = Math.max(0, Math.min(state.at - 100, state.queue.length - KEPT_SONGS));
    const songs = state.queue.slice(from, from + KEPT_SONGS).map((e) => e.song);
    localStorage.setItem(QUEUE_KEY, JSON.stringify({ songs, at: state.at - from, time: pos(),
      shuffle: state.shuffle, repeat: state.repeat }));
  } catch {
    // the queue lives as long as the page
  }
}

/** Put back the queue of the last page, paused where it was. */
export function restore() {
  if (current()) return;
  let kept;
  try {
    kept = JSON.parse(localStorage.getItem(QUEUE_KEY));
  } catch {
    return;
  }
  if (!kept || !Array.isArray(kept.songs) || !kept.songs.length) return;
  state.queue = kept.songs.filter((s) => s && typeof s.id === 'string').map((s) => entry(track(s)));
  if (!state.queue.length) return;
  state.at = Math.max(0, Math.min(Number(kept.at) || 0, state.queue.length - 1));
  state.shuffle = kept.shuffle === true;
  state.repeat = REPEATS.includes(kept.repeat) ? kept.repeat : 'off';
  const e = current();
  state.heard = { key: e.key, now: false, done: false };
  const at = Number(kept.time) || 0;
  if (state.saver) {
    load(e, Math.floor(at));
  } else {
    load(e);
    if (at > 0) audio().addEventListener('loadedmetadata', () => { audio().currentTime = at; }, { once: true });
  }
  mediaSession(e.song);
  changed();
}

// Scrobbles: now playing at the start, a play after half the song or four minutes.

import { sub } from '../subsonic.js';
import { current, state } from './state.js';
import { length, pos } from './audio.js';

function scrobble(id, submission) {
  const params = { id, submission: String(submission) };
  if (submission) params.time = String(Date.now());
  sub('scrobble', params, { quiet: true }).catch(() => {});
}

export function startListening() {
  const e = current();
  if (!e || !state.heard || state.heard.key !== e.key || state.heard.now) return;
  state.heard.now = true;
  scrobble(e.song.id, false);
}

export function listen() {
  const e = current();
  const heard = state.heard;
  if (!e || !heard || heard.key !== e.key || heard.done) return;
  const d = length();
  if (d > 0 && pos() >= Math.min(d / 2, 240)) scrobbleDone();
}

export function scrobbleDone() {
  const e = current();
  const heard = state.heard;
  if (!e || !heard || heard.key !== e.key || heard.done) return;
  heard.done = true;
  scrobble(e.song.id, true);
}

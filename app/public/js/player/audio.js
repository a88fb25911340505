// The two audio elements that take turns: while one plays, the other fetches the next song, so
// songs follow each other without a gap.

import { streamUrl } from '../subsonic.js';
import { SAVER_RATE, current, state } from './state.js';

/** The stream of a song; a live transcode (the data saver) cannot seek by range, so it starts at `offset`. */
export function source(id, offset = 0) {
  if (!state.saver) return streamUrl(id);
  return streamUrl(id, offset > 0 ? { maxBitRate: SAVER_RATE, timeOffset: offset } : { maxBitRate: SAVER_RATE });
}

/** Where an element is in its song: a transcode started at an offset counts from there. */
export const offsetOf = (a) => Number(a.dataset.offset) || 0;
export const live = (a) => a.dataset.live === 'true';
export const pos = (a = audio()) => offsetOf(a) + (a.currentTime || 0);

/** Give an element a song's stream, from `offset` seconds on (whole seconds, for a transcode). */
export function feed(a, e, offset = 0) {
  a.dataset.key = String(e.key);
  a.dataset.live = String(state.saver);
  a.dataset.offset = String(state.saver ? offset : 0);
  a.src = source(e.song.id, state.saver ? offset : 0);
}

export const audios = [new Audio(), new Audio()];
let turn = 0;
export const audio = () => audios[turn];
export const spare = () => audios[1 - turn];

/** The spare element, which holds the next song already, becomes the one playing. */
export function swap() {
  turn = 1 - turn;
}

audios.forEach((a, i) => {
  a.id = `audio-${i}`;
  a.preload = 'auto';
  a.hidden = true;
  document.body.append(a);
});

export function length() {
  // A transcode's element knows only the part it was sent; the song's record knows the whole.
  if (live(audio()) && current()?.song.duration) return current().song.duration;
  const d = audio().duration;
  if (Number.isFinite(d) && d > 0) return d;
  return current()?.song.duration || 0;
}

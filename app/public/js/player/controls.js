// What the page and the menus ask of the song playing: play, pause, skip, seek, the volume.

import { VOLUME_KEY, current, state } from './state.js';
import { audio, audios, feed, length, live, pos } from './audio.js';
import { go, start } from './playing.js';
import { SPIN_FROM, scratchSound, spin, spinning, steady } from './turntable.js';
import { els, expand, paintTime } from './bar.js';

export function play() {
  if (!current()) return;
  const a = audio();
  if (!a.src || a.dataset.key !== String(current().key)) {
    start();
    return;
  }
  if (state.spinfx && a.paused) spin(a, SPIN_FROM, 1, () => steady(a));
  else steady(a);
  a.play().catch(() => {});
}

export function pause() {
  const a = audio();
  if (state.spinfx && !a.paused && !spinning) {
    // The platter runs down before it stops.
    spin(a, 1, SPIN_FROM, () => {
      a.pause();
      steady(a);
    });
    return;
  }
  steady(a);
  a.pause();
}

export function toggle() {
  if (!current()) return;
  if (audio().paused) play();
  else pause();
}

export function next() {
  if (!current()) return;
  const moves = state.at + 1 < state.queue.length || state.repeat !== 'off';
  if (moves && state.scratch) scratchSound();
  steady(audio());
  if (state.at + 1 < state.queue.length) go(state.at + 1);
  else if (state.repeat !== 'off') go(0);
}

export function prev() {
  if (!current()) return;
  if (state.scratch) scratchSound();
  steady(audio());
  // Early in a song, back means the song before; later, the start of this one.
  if (pos() > 3 || state.at === 0 && state.repeat === 'off') {
    seek(0);
    return;
  }
  go(state.at > 0 ? state.at - 1 : state.queue.length - 1);
}

export function seek(seconds) {
  if (!current()) return;
  const d = length();
  const t = Math.max(0, Math.min(Number(seconds) || 0, d ? d - 0.25 : Infinity));
  const a = audio();
  if (live(a)) {
    // A live transcode cannot seek by range: the stream starts again from the whole second.
    const going = !a.paused;
    feed(a, current(), Math.floor(t));
    if (going) a.play().catch(() => {});
  } else {
    a.currentTime = t;
  }
  paintTime();
}

export function setVolume(v) {
  const volume = Math.max(0, Math.min(1, v));
  audios.forEach((a) => { a.volume = volume; });
  els.volume.value = String(volume);
  try {
    localStorage.setItem(VOLUME_KEY, String(volume));
  } catch {
    // kept for this page only
  }
}

export function expandPlayer() {
  expand(true);
  els.play.focus();
}

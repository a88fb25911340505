// The player's switches the page and the menus set; each is kept for the next visit.

import { AFTERS, changed, keep, state } from './state.js';
import { audios } from './audio.js';
import { steady } from './turntable.js';
import { dropAhead } from './queue.js';

export function setAfter(mode) {
  if (!AFTERS.includes(mode)) return;
  state.after = mode;
  keep();
  changed();
}

/** The data saver: songs that start from now on come at a lower rate. */
export function setSaver(on) {
  state.saver = Boolean(on);
  keep();
  dropAhead();
  changed();
}

export function setSides(on) {
  state.sides = Boolean(on);
  keep();
  changed();
}

export function setSpinFx(on) {
  state.spinfx = Boolean(on);
  keep();
  if (!state.spinfx) audios.forEach(steady);
  changed();
}

export function setScratch(on) {
  state.scratch = Boolean(on);
  keep();
  changed();
}

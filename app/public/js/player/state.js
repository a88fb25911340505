// What the player holds: the queue and where it is, its modes and switches (the switches kept
// across visits), and who is told when any of it changes.

import { audio } from './audio.js';
import { paint } from './bar.js';
import { remember } from './saved-queue.js';

export const REPEATS = ['off', 'all', 'one'];
export const VOLUME_KEY = 'groovance.volume';
const SETTINGS_KEY = 'groovance.player';
export const AFTERS = ['stop', 'library', 'artist'];
// With the data saver on, Navidrome sends songs at this rate (kbps) instead of the files.
export const SAVER_RATE = 128;

function kept() {
  try {
    return JSON.parse(localStorage.getItem(SETTINGS_KEY)) || {};
  } catch {
    return {};
  }
}

export const state = {
  queue: [], // entries in play order
  original: null, // the order before shuffling, while shuffle is on
  at: -1,
  shuffle: false,
  repeat: 'off',
  failures: 0,
  heard: null, // scrobble progress of the song playing: {key, now, done}
  resumeAt: null, // where to go on when the music is back in reach
  after: AFTERS.includes(kept().after) ? kept().after : 'stop', // when the list runs out
  saver: kept().saver === true,
  sides: kept().sides === true, // pause where a record would be turned over
  spinfx: kept().spinfx === true, // the platter spins up and down
  scratch: kept().scratch === true, // a scratch when the song is changed by hand
};

export function keep() {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ after: state.after, saver: state.saver,
      sides: state.sides, spinfx: state.spinfx, scratch: state.scratch }));
  } catch {
    // kept for this page only
  }
}

const listeners = new Set();

export function current() {
  return state.queue[state.at] || null;
}

/** What the rest of the page (and the desktop app's menus) may know about the player. */
export function playerState() {
  const e = current();
  return {
    song: Boolean(e),
    playing: Boolean(e) && !audio().paused,
    liked: Boolean(e?.song.starred),
    shuffle: state.shuffle,
    repeat: state.repeat,
    after: state.after,
    saver: state.saver,
    sides: state.sides,
    spinfx: state.spinfx,
    scratch: state.scratch,
  };
}

export function onPlayer(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function changed() {
  paint();
  remember();
  for (const fn of listeners) fn(playerState());
}

// Playing: a song loaded and started, the next one fetched ahead and followed on, a song that fails
// skipped, and the music taken up again when it is back in reach.

import { sub, lost, list } from '../subsonic.js';
import { changed, current, state } from './state.js';
import { audio, feed, live, offsetOf, pos, spare, swap } from './audio.js';
import { sides, sideName } from './sides.js';
import { enqueue } from './queue.js';
import { remember, rememberedAt } from './saved-queue.js';
import { listen, scrobbleDone, startListening } from './scrobbles.js';
import { mediaSession } from './media-session.js';
import { followLyrics, markLine } from './lyrics.js';
import { els, note, paintTime } from './bar.js';

export function wire(a) {
  const mine = (fn) => (ev) => { if (a === audio()) fn(ev); };
  a.addEventListener('timeupdate', mine(() => {
    paintTime();
    listen();
    if (Date.now() - rememberedAt > 5000) remember();
  }));
  a.addEventListener('durationchange', mine(paintTime));
  a.addEventListener('seeked', mine(markLine));
  a.addEventListener('playing', mine(() => {
    followLyrics();
    state.failures = 0;
    startListening();
    fetchAhead();
    changed();
  }));
  a.addEventListener('pause', mine(changed));
  a.addEventListener('ended', mine(ended));
  a.addEventListener('error', mine(failed));
}

export function load(e, at = 0) {
  const a = audio();
  if (a.dataset.key !== String(e.key)) feed(a, e, Math.floor(at));
  else if (live(a) && at) feed(a, e, Math.floor(at));
  if (at && !live(a)) a.currentTime = at;
}

export async function start(at = 0, { paused = false } = {}) {
  const e = current();
  if (!e) return;
  state.heard = { key: e.key, now: false, done: false };
  load(e, at);
  mediaSession(e.song);
  changed();
  if (paused) return;
  try {
    await audio().play();
  } catch (err) {
    // A browser that wants a gesture first leaves the song loaded and paused.
    if (err.name !== 'AbortError') changed();
  }
}

/** The song after the current one in play order (for fetching ahead), or null. */
export function following() {
  if (state.repeat === 'one') return null;
  if (state.at + 1 < state.queue.length) return state.queue[state.at + 1];
  return state.repeat === 'all' ? state.queue[0] || null : null;
}

export function fetchAhead() {
  const e = following();
  const s = spare();
  if (!e || s.dataset.key === String(e.key)) return;
  feed(s, e);
  s.load();
}

/** Move to the entry at index i and play it; the spare element is used when it holds it. */
export function go(i, { at = 0, paused = false } = {}) {
  audio().pause();
  state.at = i;
  const e = current();
  if (e && spare().dataset.key === String(e.key) && !spare().error) {
    swap();
    spare().removeAttribute('src');
    delete spare().dataset.key;
    spare().load();
  } else if (e && live(audio()) && offsetOf(audio())) {
    delete audio().dataset.key; // a transcode that started later in the song starts again
  } else if (e) {
    audio().currentTime = 0;
  }
  els.shown = null;
  return start(at, { paused });
}

function ended() {
  scrobbleDone();
  if (state.repeat === 'one') {
    if (offsetOf(audio())) delete audio().dataset.key;
    else audio().currentTime = 0;
    start();
    return;
  }
  if (state.at + 1 < state.queue.length) {
    const split = state.sides ? sides(state.queue.slice(state.at, state.at + 2).map((x) => x.song)) : null;
    if (split && split[0].album === split[1].album && split[0].side !== split[1].side) {
      // The end of a side: the record waits to be turned over.
      const all = sides(state.queue.map((x) => x.song));
      const { side } = all[state.at + 1];
      note(`End of side ${sideName(all[state.at].side)}. Press play for side ${sideName(side)}.`);
      go(state.at + 1, { paused: true });
      return;
    }
    go(state.at + 1);
  } else if (state.repeat === 'all' && state.queue.length) go(0);
  else carryOn();
}

/** The list ran out: stop, or go on with the library or the artist's next album. */
async function carryOn() {
  const last = current()?.song;
  changed();
  if (!last || state.after === 'stop') return;
  try {
    let songs = [];
    if (state.after === 'library') {
      songs = list((await sub('getRandomSongs', { size: 25 })).randomSongs?.song);
    } else if (last.artistId) {
      const albums = list((await sub('getArtist', { id: last.artistId })).artist?.album);
      const at = albums.findIndex((a) => a.id === last.albumId);
      const nextAlbum = albums[(at + 1) % albums.length];
      if (nextAlbum && albums.length > 1) songs = list((await sub('getAlbum', { id: nextAlbum.id })).album?.song);
    }
    // Only when nothing else was chosen meanwhile.
    if (songs.length && current()?.song === last && audio().ended) enqueue(songs, { quietly: true, play: true });
  } catch {
    // the music simply stops
  }
}

async function failed() {
  const e = current();
  if (!e) return;
  const at = pos();
  // A song that fails because the server or Navidrome went away is not the song's fault.
  try {
    await sub('ping', {}, { quiet: true });
  } catch {
    state.resumeAt = { key: e.key, at };
    lost();
    return;
  }
  state.failures += 1;
  note(`“${e.song.title}” could not be played, so it was skipped.`);
  delete audio().dataset.key;
  if (state.failures >= state.queue.length) {
    note('None of these songs could be played.');
    state.failures = 0;
    changed();
    return;
  }
  if (state.at + 1 < state.queue.length) go(state.at + 1);
  else if (state.repeat !== 'off') go(0);
  else changed();
}

export function resume() {
  const { key, at } = state.resumeAt;
  state.resumeAt = null;
  const e = current();
  if (!e || e.key !== key) return;
  delete audio().dataset.key;
  start(at);
}

// Lyrics: the song's own first, then the lyrics services'; synced lyrics follow the song.

import { h, fill } from '../dom.js';
import { api } from '../api.js';
import { sub, list } from '../subsonic.js';
import { current } from './state.js';
import { audio, length, pos } from './audio.js';
import { seek } from './controls.js';
import { els, only, paint } from './bar.js';

let lyricsFor = null;

/** Fill the lyrics panel for the song playing (once per song). */
export async function lyrics() {
  const e = current();
  if (!e || lyricsFor === e.key) return;
  lyricsFor = e.key;
  synced = null;
  const { song } = e;
  fill(els.lyricsBody, h('p', { class: 'loading-line' }, 'Loading…'));
  const q = new URLSearchParams({ artist: song.artist, title: song.title, album: song.album,
    duration: String(Math.round(song.duration || length() || 0)) });
  // The song's own lyrics (a sidecar file or its tags, through Navidrome) come first.
  const own = sub('getLyricsBySongId', { id: song.id }, { quiet: true }).then((answer) => {
    const all = list(answer.lyricsList?.structuredLyrics);
    const lyric = all.find((l) => l.synced) || all[0];
    const lines = list(lyric?.line);
    const text = lines.map((l) => l.value || '').join('\n').trim();
    if (!text) return null;
    const timed = lyric.synced && lines.every((l) => Number.isFinite(Number(l.start)));
    return { text, lines: timed ? lines : null, offset: Number(lyric.offset) || 0 };
  }, () => null);
  try {
    const [mine, services] = await Promise.all([own, api.get(`/api/lyrics?${q}`)]);
    const found = { ...(services || {}) };
    if (mine) Object.assign(found, { text: mine.text, source: 'the song’s own file' });
    if (lyricsFor !== e.key) return;
    synced = mine?.lines ? syncedLines(mine.lines, mine.offset) : null;
    fill(els.lyricsBody,
      h('p', { class: 'lyrics-song' }, song.title, song.artist ? ` · ${song.artist}` : ''),
      synced ? synced.list
        : found.text ? h('p', { id: 'lyrics-text', class: 'lyrics-text' }, found.text)
          : h('p', { id: 'lyrics-none', class: 'empty-line' }, 'No lyrics found for this song.'),
      found.text && found.source ? h('p', { class: 'lyrics-source' }, `Lyrics from ${found.source}`) : null,
      found.genius ? h('p', {}, h('a', { id: 'lyrics-genius', href: found.genius, target: '_blank',
        rel: 'noopener noreferrer' }, 'Read about the song on Genius')) : null,
      found.down ? h('p', { class: 'hint' }, 'A lyrics service did not answer; there may be more later.') : null);
  } catch (err) {
    if (lyricsFor !== e.key) return;
    lyricsFor = null;
    fill(els.lyricsBody, h('p', { class: 'alert', role: 'alert' }, err.message));
  }
  followLyrics();
}

/* Synced lyrics: the line being sung is marked and kept in view; a line is a button that seeks to it. */
let synced = null;
let followFrame = 0;

function syncedLines(lines, offset) {
  const items = lines.map((l) => ({
    // A positive offset shows the words sooner.
    at: (Number(l.start) - offset) / 1000,
    el: h('button', { type: 'button', class: 'lyric-line', onclick: () => seek(Math.max(0, (Number(l.start) - offset) / 1000)) },
      l.value || '♪'),
  }));
  return { items, now: -1, list: h('ol', { id: 'lyrics-lines', class: 'lyrics-lines' }, items.map((x) => h('li', {}, x.el))) };
}

export function markLine() {
  if (!synced) return;
  const t = pos();
  let now = -1;
  for (let i = 0; i < synced.items.length && synced.items[i].at <= t; i += 1) now = i;
  if (now === synced.now) return;
  synced.items[synced.now]?.el.removeAttribute('aria-current');
  synced.now = now;
  const line = synced.items[now]?.el;
  if (!line) return;
  line.setAttribute('aria-current', 'true');
  // Scrolls the panel only, never the page behind it.
  const body = els.lyricsBody;
  const top = line.offsetTop - body.offsetTop - body.clientHeight / 2 + line.offsetHeight / 2;
  body.scrollTo({ top: Math.max(0, top), behavior: matchMedia('(prefers-reduced-motion: reduce)').matches ? 'auto' : 'smooth' });
}

/** Follow the song frame by frame while synced lyrics are on screen. */
export function followLyrics() {
  cancelAnimationFrame(followFrame);
  if (!synced || els.lyrics.hidden) return;
  const step = () => {
    markLine();
    followFrame = !els.lyrics.hidden && synced && !audio().paused ? requestAnimationFrame(step) : 0;
  };
  step();
}

export function showLyrics(open) {
  only(els.lyrics, open);
  paint();
  if (open) {
    lyrics();
    followLyrics();
    els.lyrics.querySelector('h2').focus();
  } else {
    els.lyricsButton.focus();
  }
}

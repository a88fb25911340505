// The one player of the page: it lives outside the views, so music keeps playing while the person
// moves between pages. Two audio elements take turns: while one plays, the other fetches the next
// song, so songs follow each other without a gap.

import { h, fill } from './dom.js';
import { clock, icon } from './kit.js';
import { sub, coverUrl, streamUrl, onReach, lost, list } from './subsonic.js';
import { api } from './api.js';
import { run, canShowInFinder } from './bridge.js';

const REPEATS = ['off', 'all', 'one'];
const REPEAT_LABEL = { off: 'Repeat is off', all: 'Repeating the list', one: 'Repeating this song' };
const VOLUME_KEY = 'groovance.volume';
const SETTINGS_KEY = 'groovance.player';
const AFTERS = ['stop', 'library', 'artist'];
// With the data saver on, Navidrome sends songs at this rate (kbps) instead of the files.
const SAVER_RATE = 128;

function kept() {
  try {
    return JSON.parse(localStorage.getItem(SETTINGS_KEY)) || {};
  } catch {
    return {};
  }
}

/** Songs as the player keeps them: what a Subsonic Child gives, under stable keys. */
export function track(child) {
  return {
    id: child.id,
    title: child.title || 'Untitled',
    artist: child.displayArtist || child.artist || '',
    artistId: child.artistId || '',
    album: child.album || '',
    albumId: child.albumId || child.parent || '',
    genre: child.genre || '',
    coverArt: child.coverArt || '',
    duration: Number(child.duration) || 0,
    disc: Number(child.discNumber) || 0,
    starred: Boolean(child.starred),
  };
}

// A side of an LP holds about 22 minutes of music, at most some 26 (seconds).
const SIDE_LENGTH = 22 * 60;
const SIDE_MOST = 26 * 60;

/**
 * The sides the songs would be on as records: each run of one album's songs is split by its disc
 * numbers, and each disc into sides of about SIDE_LENGTH. One {album, side}
 * per song; `side` counts from 0 within the album (A, B, C…).
 */
export function sides(songs) {
  const out = [];
  let album = -1;
  for (let i = 0; i < songs.length;) {
    album += 1;
    let end = i + 1;
    while (end < songs.length && songs[end].albumId && songs[end].albumId === songs[i].albumId) end += 1;
    let side = 0;
    for (let d = i; d < end;) {
      let discEnd = d + 1;
      while (discEnd < end && (songs[discEnd].disc || 0) === (songs[d].disc || 0)) discEnd += 1;
      const lengths = songs.slice(d, discEnd).map((s) => Math.max(0, Number(s.duration) || 0));
      const total = lengths.reduce((a, b) => a + b, 0);
      // More than one side's worth is pressed on two sides at least, shared out evenly.
      const count = total <= SIDE_LENGTH ? 1 : Math.max(2, Math.ceil(total / SIDE_MOST));
      let before = 0;
      let last = 0;
      for (const l of lengths) {
        // A song goes on the side where its middle falls.
        const at = Math.min(count - 1, Math.floor(((before + l / 2) / (total || 1)) * count));
        last = Math.max(last, at);
        out.push({ album, side: side + last });
        before += l;
      }
      side += last + 1;
      d = discEnd;
    }
    i = end;
  }
  return out;
}

/** The letter of a side: A, B, … */
const sideName = (n) => String.fromCharCode(65 + (n % 26));

let serial = 0;
const entry = (song) => ({ key: ++serial, song });

const state = {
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

function keep() {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ after: state.after, saver: state.saver,
      sides: state.sides, spinfx: state.spinfx, scratch: state.scratch }));
  } catch {
    // kept for this page only
  }
}

/** The stream of a song; a live transcode (the data saver) cannot seek by range, so it starts at `offset`. */
function source(id, offset = 0) {
  if (!state.saver) return streamUrl(id);
  return streamUrl(id, offset > 0 ? { maxBitRate: SAVER_RATE, timeOffset: offset } : { maxBitRate: SAVER_RATE });
}

/** Where an element is in its song: a transcode started at an offset counts from there. */
const offsetOf = (a) => Number(a.dataset.offset) || 0;
const live = (a) => a.dataset.live === 'true';
const pos = (a = audio()) => offsetOf(a) + (a.currentTime || 0);

/** Give an element a song's stream, from `offset` seconds on (whole seconds, for a transcode). */
function feed(a, e, offset = 0) {
  a.dataset.key = String(e.key);
  a.dataset.live = String(state.saver);
  a.dataset.offset = String(state.saver ? offset : 0);
  a.src = source(e.song.id, state.saver ? offset : 0);
}

const audios = [new Audio(), new Audio()];
let turn = 0;
const audio = () => audios[turn];
const spare = () => audios[1 - turn];
audios.forEach((a, i) => {
  a.id = `audio-${i}`;
  a.preload = 'auto';
  a.hidden = true;
  document.body.append(a);
});
const listeners = new Set();

function current() {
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

function changed() {
  paint();
  remember();
  for (const fn of listeners) fn(playerState());
}

/* ---- The queue outlives a reload of the page (the app's Reload, a phone waking a tab) ---- */

const QUEUE_KEY = 'groovance.queue';
const KEPT_SONGS = 1000;
let rememberedAt = 0;

function remember() {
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

/* ---- The bar ---- */

const els = {};

function button(id, name, label, onclick, cls = 'ctl') {
  return h('button', { type: 'button', id, class: cls, 'aria-label': label, title: label, onclick },
    icon(name));
}

function build() {
  els.cover = h('span', { id: 'now-record', class: 'player-art record' });
  els.title = h('span', { id: 'now-title', class: 'now-title' });
  els.artist = h('span', { id: 'now-artist', class: 'now-artist' });
  els.song = h('a', { id: 'now-song', class: 'now-song', href: '/', 'data-link': true, 'aria-label': 'Now playing' },
    els.cover, h('span', { class: 'now-text' }, els.title, els.artist));
  els.play = button('play', 'play', 'Play', () => toggle(), 'ctl ctl-play');
  els.prev = button('prev', 'prev', 'Previous song', () => prev());
  els.next = button('next', 'next', 'Next song', () => next());
  els.shuffle = button('shuffle', 'shuffle', 'Shuffle', () => setShuffle(!state.shuffle), 'ctl ctl-toggle');
  els.repeat = button('repeat', 'repeat', 'Repeat', () => setRepeat(REPEATS[(REPEATS.indexOf(state.repeat) + 1) % 3]),
    'ctl ctl-toggle');
  els.repeatOne = h('span', { class: 'repeat-one', 'aria-hidden': 'true' }, '1');
  els.repeat.append(els.repeatOne);
  els.seek = h('input', { id: 'seek', type: 'range', min: '0', max: '0', step: '0.1', value: '0',
    'aria-label': 'Position in the song', class: 'seek' });
  els.seek.addEventListener('input', () => {
    els.seeking = true;
    els.now.textContent = clock(els.seek.value);
  });
  els.seek.addEventListener('change', () => {
    els.seeking = false;
    seek(Number(els.seek.value));
  });
  els.now = h('span', { id: 'time-now', class: 'time' }, '0:00');
  els.total = h('span', { id: 'time-total', class: 'time' }, '0:00');
  els.volume = h('input', { id: 'volume', type: 'range', min: '0', max: '1', step: '0.05',
    'aria-label': 'Volume', class: 'volume' });
  els.volume.addEventListener('input', () => setVolume(Number(els.volume.value)));
  els.queueButton = button('queue-toggle', 'queue', 'Up next', () => showQueue(els.queue.hidden), 'ctl ctl-toggle');
  els.like = button('like', 'star', 'Add to favourites', () => like(), 'ctl ctl-toggle ctl-like');
  els.lyricsButton = button('lyrics-toggle', 'lyrics', 'Lyrics', () => showLyrics(els.lyrics.hidden), 'ctl ctl-toggle');
  els.lyricsBody = h('div', { id: 'lyrics-body', class: 'lyrics-body' });
  els.lyrics = h('section', { id: 'lyrics', class: 'queue lyrics', 'aria-labelledby': 'lyrics-title', hidden: true },
    h('div', { class: 'queue-head' },
      h('h2', { id: 'lyrics-title', tabindex: '-1' }, 'Lyrics'),
      button('lyrics-close', 'close', 'Close the lyrics', () => showLyrics(false), 'ctl')),
    els.lyricsBody);
  els.optionsButton = button('options-toggle', 'more', 'More for this song and the player',
    () => showOptions(els.options.hidden), 'ctl ctl-toggle');
  els.options = buildOptions();
  els.creditsBody = h('div', { id: 'credits-body', class: 'lyrics-body' });
  els.credits = h('section', { id: 'credits', class: 'queue lyrics', 'aria-labelledby': 'credits-title', hidden: true },
    h('div', { class: 'queue-head' },
      h('h2', { id: 'credits-title', tabindex: '-1' }, 'Song credits'),
      button('credits-close', 'close', 'Close the credits', () => showCredits(false), 'ctl')),
    els.creditsBody);
  els.more = button('player-more', 'up', 'Show the whole player', () => expand(!els.bar.classList.contains('open')),
    'ctl player-more');
  els.note = h('p', { id: 'player-note', class: 'player-note', role: 'status' });
  els.reach = h('p', { id: 'reach', class: 'reach', role: 'alert', hidden: true });
  els.list = h('ol', { id: 'queue-list', class: 'queue-list' });
  els.clear = h('button', { type: 'button', id: 'queue-clear', class: 'quiet', onclick: () => clearQueue() },
    'Clear');
  els.queue = h('section', { id: 'queue', class: 'queue', 'aria-labelledby': 'queue-title', hidden: true },
    h('div', { class: 'queue-head' },
      h('h2', { id: 'queue-title' }, 'Up next'),
      els.clear,
      button('queue-close', 'close', 'Close the list', () => showQueue(false), 'ctl')),
    els.list);
  els.bar = h('section', { id: 'player', class: 'player', 'aria-label': 'Player', hidden: true },
    els.reach,
    h('div', { class: 'player-seek' }, els.now, els.seek, els.total),
    h('div', { class: 'player-row' },
      els.song,
      h('div', { class: 'player-buttons' }, els.shuffle, els.prev, els.play, els.next, els.repeat),
      h('div', { class: 'player-side' }, els.like, els.lyricsButton, els.queueButton, els.optionsButton,
        h('label', { class: 'volume-box' }, icon('volume'), els.volume), els.more)),
    els.note);
  document.body.append(els.queue, els.lyrics, els.options, els.credits, els.bar);
  onReach((message) => {
    els.reach.textContent = message || '';
    els.reach.hidden = !message;
    // The bar also shows when nothing is loaded, so the message is seen on any page.
    els.bar.hidden = !current() && !message;
    document.body.classList.toggle('with-player', !els.bar.hidden);
    if (!message && state.resumeAt) resume();
  });
  let volume = 1;
  try {
    const kept = Number(localStorage.getItem(VOLUME_KEY));
    if (localStorage.getItem(VOLUME_KEY) !== null && kept >= 0 && kept <= 1) volume = kept;
  } catch {
    // no stored volume
  }
  setVolume(volume);
}

function expand(open) {
  els.bar.classList.toggle('open', open);
  document.body.classList.toggle('player-open', open);
  els.more.setAttribute('aria-expanded', String(open));
  els.more.setAttribute('aria-label', open ? 'Show the small player' : 'Show the whole player');
}

let notedAt = 0;
function note(text) {
  els.note.textContent = text;
  const at = ++notedAt;
  if (text) setTimeout(() => { if (at === notedAt) els.note.textContent = ''; }, 6000);
}

function paint() {
  const e = current();
  els.bar.hidden = !e && !els.reach.textContent;
  document.body.classList.toggle('with-player', !els.bar.hidden);
  const playing = Boolean(e) && !audio().paused;
  if (navigator.mediaSession) navigator.mediaSession.playbackState = !e ? 'none' : playing ? 'playing' : 'paused';
  els.cover.classList.toggle('turning', playing);
  els.play.replaceChildren(icon(playing ? 'pause' : 'play'));
  els.play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  els.play.title = playing ? 'Pause' : 'Play';
  els.shuffle.setAttribute('aria-pressed', String(state.shuffle));
  els.repeat.setAttribute('aria-pressed', String(state.repeat !== 'off'));
  els.repeat.dataset.mode = state.repeat;
  els.repeat.setAttribute('aria-label', REPEAT_LABEL[state.repeat]);
  els.repeat.title = REPEAT_LABEL[state.repeat];
  els.queueButton.setAttribute('aria-pressed', String(!els.queue.hidden));
  els.lyricsButton.setAttribute('aria-pressed', String(!els.lyrics.hidden));
  els.optionsButton.setAttribute('aria-pressed', String(!els.options.hidden));
  paintOptions(e);
  const liked = Boolean(e?.song.starred);
  els.like.setAttribute('aria-pressed', String(liked));
  els.like.setAttribute('aria-label', liked ? 'Remove from favourites' : 'Add to favourites');
  els.like.title = els.like.getAttribute('aria-label');
  els.like.disabled = !e;
  els.lyricsButton.disabled = !e;
  const last = state.at >= state.queue.length - 1 && state.repeat === 'off';
  els.next.disabled = !e || last;
  els.prev.disabled = !e;
  if (!e) {
    els.title.textContent = '';
    els.artist.textContent = '';
    els.cover.replaceChildren();
    paintQueue();
    return;
  }
  const { song } = e;
  if (els.shown !== e.key) {
    els.shown = e.key;
    els.title.textContent = song.title;
    els.artist.textContent = [song.artist, song.album].filter(Boolean).join(' · ');
    els.song.href = song.albumId ? `/library/album/${encodeURIComponent(song.albumId)}` : '/';
    els.song.setAttribute('aria-label', `Now playing: ${song.title}${song.artist ? `, ${song.artist}` : ''}`);
    const art = coverUrl(song.coverArt, 120);
    if (!els.lyrics.hidden) lyrics();
    if (!els.credits.hidden) credits();
    els.cover.replaceChildren(art ? h('img', { src: art, alt: '', width: '56', height: '56', decoding: 'async' })
      : h('span', { class: 'cover-none player-none' }));
  }
  paintTime();
  paintQueue();
}

function length() {
  // A transcode's element knows only the part it was sent; the song's record knows the whole.
  if (live(audio()) && current()?.song.duration) return current().song.duration;
  const d = audio().duration;
  if (Number.isFinite(d) && d > 0) return d;
  return current()?.song.duration || 0;
}

function paintTime() {
  const d = length();
  els.seek.max = String(d || 0);
  if (!els.seeking) {
    els.seek.value = String(pos());
    els.now.textContent = clock(pos());
  }
  els.total.textContent = clock(d);
  els.seek.setAttribute('aria-valuetext', `${clock(pos())} of ${clock(d)}`);
}

function paintQueue() {
  if (els.queue.hidden) return;
  els.clear.disabled = state.queue.length <= 1 && !current();
  if (!state.queue.length) {
    fill(els.list, h('li', { class: 'empty-line' }, 'Nothing to play yet: pick an album or a song.'));
    return;
  }
  fill(els.list, state.queue.map((e, i) => h('li', {
    class: `queue-item${i === state.at ? ' now' : ''}`, 'data-id': e.song.id,
    'aria-current': i === state.at ? 'true' : null,
  },
  h('button', { type: 'button', class: 'queue-song', onclick: () => jump(i) },
    h('span', { class: 'row-text' },
      h('span', { class: 'row-title' }, e.song.title),
      e.song.artist ? h('span', { class: 'row-sub' }, e.song.artist) : null),
    h('span', { class: 'row-time' }, clock(e.song.duration))))));
}

/** The floating panels (queue, lyrics, options, credits): one shows at a time. */
function only(panel, open) {
  for (const other of [els.queue, els.lyrics, els.options, els.credits]) {
    if (other !== panel && open) other.hidden = true;
  }
  panel.hidden = !open;
}

export function showQueue(open) {
  only(els.queue, open);
  paint();
  if (open) els.queue.querySelector('h2').setAttribute('tabindex', '-1');
  if (open) els.queue.querySelector('h2').focus();
  else els.queueButton.focus();
}

/* ---- Lyrics and favourites ---- */

let lyricsFor = null;

/** Fill the lyrics panel for the song playing (once per song). */
async function lyrics() {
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

function markLine() {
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
function followLyrics() {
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

/* ---- More: what else can be done with the song, and the player's switches ---- */

const AFTER_LABEL = { stop: 'Stop', library: 'Shuffle the whole library', artist: 'Play the artist’s next album' };

function buildOptions() {
  const check = (id, label, hint, set) => {
    const box = h('input', { type: 'checkbox', id, onchange: () => set(box.checked) });
    return h('label', { class: 'option', for: id }, box,
      h('span', { class: 'option-text' }, h('span', {}, label), hint ? h('span', { class: 'option-hint' }, hint) : null));
  };
  const act = (id, label, what) => h('button', { type: 'button', id, class: 'option-action',
    onclick: () => { showOptions(false); run(what); } }, label);
  els.songActions = h('div', { class: 'option-group', role: 'group', 'aria-label': 'This song' },
    act('opt-addto', 'Add to a playlist…', 'addto'),
    act('opt-radio', 'Start radio from this song', 'radio'),
    act('opt-credits', 'Song credits', 'credits'),
    canShowInFinder() ? act('opt-finder', 'Show in folder', 'finder') : null);
  els.afterChoices = AFTERS.map((mode) => {
    const radio = h('input', { type: 'radio', name: 'after', id: `opt-after-${mode}`, value: mode,
      onchange: () => radio.checked && setAfter(mode) });
    return h('label', { class: 'option', for: radio.id }, radio, h('span', { class: 'option-text' }, AFTER_LABEL[mode]));
  });
  return h('section', { id: 'options', class: 'queue options', 'aria-labelledby': 'options-title', hidden: true },
    h('div', { class: 'queue-head' },
      h('h2', { id: 'options-title', tabindex: '-1' }, 'More'),
      button('options-close', 'close', 'Close', () => showOptions(false), 'ctl')),
    h('div', { class: 'lyrics-body options-body' },
      els.songActions,
      h('fieldset', { class: 'option-group' }, h('legend', {}, 'Record player'),
        check('opt-sides', 'Stop at the end of each side', 'A pause where a record would be turned over', setSides),
        check('opt-spinfx', 'Spin up and down', 'The platter speeds up when it starts and slows when it stops', setSpinFx),
        check('opt-scratch', 'Scratch sound', 'A needle’s scratch when you skip', setScratch)),
      h('fieldset', { class: 'option-group' }, h('legend', {}, 'When the music ends'), els.afterChoices),
      h('div', { class: 'option-group' },
        check('opt-saver', 'Data saver', `Songs come at ${SAVER_RATE} kbit/s, for slow or metered connections`, setSaver))));
}

function paintOptions(e) {
  if (!els.options || els.options.hidden) return;
  for (const b of els.songActions.querySelectorAll('button')) b.disabled = !e;
  els.options.querySelector('#opt-sides').checked = state.sides;
  els.options.querySelector('#opt-spinfx').checked = state.spinfx;
  els.options.querySelector('#opt-scratch').checked = state.scratch;
  els.options.querySelector('#opt-saver').checked = state.saver;
  for (const label of els.afterChoices) {
    const radio = label.querySelector('input');
    radio.checked = radio.value === state.after;
  }
}

export function showOptions(open) {
  only(els.options, open);
  paint();
  if (open) els.options.querySelector('h2').focus();
  else els.optionsButton.focus();
}

/* ---- Song credits: who made the song, and the file it comes from ---- */

let creditsFor = null;

async function credits() {
  const e = current();
  if (!e || creditsFor === e.key) return;
  creditsFor = e.key;
  fill(els.creditsBody, h('p', { class: 'loading-line' }, 'Loading…'));
  try {
    const song = (await sub('getSong', { id: e.song.id })).song || {};
    if (creditsFor !== e.key) return;
    const names = (xs) => list(xs).map((a) => a.name).filter(Boolean).join(', ');
    const rows = [
      ['Artist', names(song.artists) || song.artist],
      ['Album artist', names(song.albumArtists) || song.displayAlbumArtist],
      ['Composer', song.displayComposer],
    ];
    // Every other role the tags name (producer, lyricist, performer…), one line per role.
    const roles = new Map();
    for (const c of list(song.contributors)) {
      if (!c?.role || ['artist', 'albumartist', 'composer'].includes(c.role) || !c.artist?.name) continue;
      const role = c.subRole ? `${c.role} (${c.subRole})` : c.role;
      roles.set(role, [...(roles.get(role) || []), c.artist.name]);
    }
    for (const [role, who] of roles) rows.push([role[0].toUpperCase() + role.slice(1), who.join(', ')]);
    const format = [song.suffix ? song.suffix.toUpperCase() : null, song.bitRate ? `${song.bitRate} kbit/s` : null,
      song.samplingRate ? `${(song.samplingRate / 1000).toLocaleString()} kHz` : null,
      song.bitDepth ? `${song.bitDepth}-bit` : null].filter(Boolean).join(' · ');
    rows.push(
      ['Album', song.album],
      ['Track', song.track ? (song.discNumber > 1 ? `${song.discNumber}-${song.track}` : String(song.track)) : null],
      ['Year', song.year ? String(song.year) : null],
      ['Genre', names(song.genres) || song.genre],
      ['Length', song.duration ? clock(song.duration) : null],
      ['ISRC', list(song.isrc).join(', ')],
      ['File', format]);
    fill(els.creditsBody,
      h('p', { class: 'lyrics-song' }, song.title || e.song.title),
      h('dl', { id: 'credits-list', class: 'credits' },
        rows.filter(([, v]) => v).map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])));
  } catch (err) {
    if (creditsFor !== e.key) return;
    creditsFor = null;
    fill(els.creditsBody, h('p', { class: 'alert', role: 'alert' }, err.message));
  }
}

export function showCredits(open) {
  only(els.credits, open);
  paint();
  if (open) {
    credits();
    els.credits.querySelector('h2').focus();
  } else {
    els.optionsButton.focus();
  }
}

/** Star or unstar the song playing in Navidrome. */
export async function like() {
  const e = current();
  if (!e) return;
  const on = !e.song.starred;
  try {
    await sub(on ? 'star' : 'unstar', { id: e.song.id });
    markStarred(e.song.id, on);
  } catch (err) {
    note(err.message);
  }
}

/* ---- Playing ---- */

function wire(a) {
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
audios.forEach(wire);

function load(e, at = 0) {
  const a = audio();
  if (a.dataset.key !== String(e.key)) feed(a, e, Math.floor(at));
  else if (live(a) && at) feed(a, e, Math.floor(at));
  if (at && !live(a)) a.currentTime = at;
}

async function start(at = 0, { paused = false } = {}) {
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
function following() {
  if (state.repeat === 'one') return null;
  if (state.at + 1 < state.queue.length) return state.queue[state.at + 1];
  return state.repeat === 'all' ? state.queue[0] || null : null;
}

function fetchAhead() {
  const e = following();
  const s = spare();
  if (!e || s.dataset.key === String(e.key)) return;
  feed(s, e);
  s.load();
}

/** Move to the entry at index i and play it; the spare element is used when it holds it. */
function go(i, { at = 0, paused = false } = {}) {
  audio().pause();
  state.at = i;
  const e = current();
  if (e && spare().dataset.key === String(e.key) && !spare().error) {
    turn = 1 - turn;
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

function resume() {
  const { key, at } = state.resumeAt;
  state.resumeAt = null;
  const e = current();
  if (!e || e.key !== key) return;
  delete audio().dataset.key;
  start(at);
}

/* ---- Scrobbles: now playing at the start, a play after half the song or four minutes ---- */

function scrobble(id, submission) {
  const params = { id, submission: String(submission) };
  if (submission) params.time = String(Date.now());
  sub('scrobble', params, { quiet: true }).catch(() => {});
}

function startListening() {
  const e = current();
  if (!e || !state.heard || state.heard.key !== e.key || state.heard.now) return;
  state.heard.now = true;
  scrobble(e.song.id, false);
}

function listen() {
  const e = current();
  const heard = state.heard;
  if (!e || !heard || heard.key !== e.key || heard.done) return;
  const d = length();
  if (d > 0 && pos() >= Math.min(d / 2, 240)) scrobbleDone();
}

function scrobbleDone() {
  const e = current();
  const heard = state.heard;
  if (!e || !heard || heard.key !== e.key || heard.done) return;
  heard.done = true;
  scrobble(e.song.id, true);
}

/* ---- Media Session: the system's own controls and lock screen ---- */

function mediaSession(song) {
  const ms = navigator.mediaSession;
  if (!ms || typeof MediaMetadata === 'undefined') return;
  const art = song.coverArt ? [96, 256, 512].map((size) => ({
    src: new URL(coverUrl(song.coverArt, size), location.origin).href, sizes: `${size}x${size}`,
  })) : [];
  ms.metadata = new MediaMetadata({ title: song.title, artist: song.artist, album: song.album, artwork: art });
}

function mediaHandlers() {
  const ms = navigator.mediaSession;
  if (!ms) return;
  const set = (action, fn) => {
    try {
      ms.setActionHandler(action, fn);
    } catch {
      // an action this browser does not know
    }
  };
  set('play', () => play());
  set('pause', () => pause());
  set('nexttrack', () => next());
  set('previoustrack', () => prev());
  set('seekto', (d) => seek(d.seekTime));
  set('seekbackward', (d) => seek(pos() - (d.seekOffset || 10)));
  set('seekforward', (d) => seek(pos() + (d.seekOffset || 10)));
}

/* ---- What the page and the menus ask for ---- */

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

/* ---- The record player: the platter's spin and the needle's scratch ---- */

const SPIN_FROM = 0.6;
const SPIN_MS = 600;
let spinning = null;

/** Move an element's speed from `from` to `to` over SPIN_MS, the pitch following as on a turntable. */
function spin(a, from, to, done) {
  clearInterval(spinning);
  a.preservesPitch = false;
  a.playbackRate = from;
  const began = performance.now();
  spinning = setInterval(() => {
    const k = Math.min(1, (performance.now() - began) / SPIN_MS);
    a.playbackRate = from + (to - from) * k;
    if (k < 1) return;
    clearInterval(spinning);
    spinning = null;
    done?.();
  }, 30);
}

function steady(a) {
  clearInterval(spinning);
  spinning = null;
  a.playbackRate = 1;
  a.preservesPitch = true;
}

let scratchContext = null;

/** A short scratch made on the spot: a burst of noise through a sweeping band-pass filter. */
function scratchSound() {
  const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!Context) return;
  try {
    scratchContext ||= new Context();
    const ctx = scratchContext;
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const seconds = 0.25;
    const buffer = ctx.createBuffer(1, Math.floor(ctx.sampleRate * seconds), ctx.sampleRate);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < data.length; i += 1) data[i] = (Math.random() * 2 - 1) * (1 - i / data.length);
    const noise = ctx.createBufferSource();
    noise.buffer = buffer;
    const band = ctx.createBiquadFilter();
    band.type = 'bandpass';
    band.Q.value = 3;
    const t = ctx.currentTime;
    band.frequency.setValueAtTime(2400, t);
    band.frequency.exponentialRampToValueAtTime(500, t + seconds * 0.6);
    band.frequency.exponentialRampToValueAtTime(1800, t + seconds);
    const gain = ctx.createGain();
    gain.gain.value = 0.35 * (audio().volume ?? 1);
    noise.connect(band).connect(gain).connect(ctx.destination);
    noise.start(t);
  } catch {
    // no sound to make here
  }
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
function dropAhead() {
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

function jump(i) {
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

/** The favourite mark of the song playing changed elsewhere. */
export function markStarred(id, starred) {
  for (const e of state.queue) if (e.song.id === id) e.song.starred = starred;
  changed();
}

export function expandPlayer() {
  expand(true);
  els.play.focus();
}

function editable(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

function keys(e) {
  if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || !current()) return;
  const t = e.target;
  if (e.key === 'Escape') {
    // A panel closes first, then the whole player.
    const panel = [els.queue, els.lyrics, els.options, els.credits].find((p) => !p.hidden);
    if (panel) {
      panel.hidden = true;
      paint();
      (els.bar.classList.contains('open') ? els.more : els.play).focus();
    } else if (els.bar.classList.contains('open')) {
      expand(false);
      els.more.focus();
    }
  } else if (e.key === ' ' || e.code === 'Space') {
    // Space on a button or a link belongs to it.
    if (editable(t) || t.closest?.('button, a, [role=button]')) return;
    e.preventDefault();
    toggle();
  } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    if (editable(t)) return;
    e.preventDefault();
    const forward = e.key === 'ArrowRight';
    if (e.shiftKey) {
      if (forward) next();
      else prev();
    } else {
      seek(pos() + (forward ? 10 : -10));
    }
  }
}

build();
mediaHandlers();
document.addEventListener('keydown', keys);
paint();

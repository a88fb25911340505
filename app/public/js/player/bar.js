// The bar: the song playing, its buttons, the seek line and the volume; and the floating panels
// beside it (the queue, lyrics, More, credits), one at a time.

import { h, fill } from '../dom.js';
import { clock, icon } from '../kit.js';
import { coverUrl, onReach } from '../subsonic.js';
import { REPEATS, VOLUME_KEY, current, state } from './state.js';
import { audio, length, pos } from './audio.js';
import { clearQueue, jump, setRepeat, setShuffle } from './queue.js';
import { next, prev, seek, setVolume, toggle } from './controls.js';
import { resume } from './playing.js';
import { like } from './favourites.js';
import { lyrics, showLyrics } from './lyrics.js';
import { buildOptions, paintOptions, showOptions } from './options.js';
import { credits, showCredits } from './credits.js';

const REPEAT_LABEL = { off: 'Repeat is off', all: 'Repeating the list', one: 'Repeating this song' };

export const els = {};

export function button(id, name, label, onclick, cls = 'ctl') {
  return h('button', { type: 'button', id, class: cls, 'aria-label': label, title: label, onclick },
    icon(name));
}

export function build() {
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

export function expand(open) {
  els.bar.classList.toggle('open', open);
  document.body.classList.toggle('player-open', open);
  els.more.setAttribute('aria-expanded', String(open));
  els.more.setAttribute('aria-label', open ? 'Show the small player' : 'Show the whole player');
}

let notedAt = 0;
export function note(text) {
  els.note.textContent = text;
  const at = ++notedAt;
  if (text) setTimeout(() => { if (at === notedAt) els.note.textContent = ''; }, 6000);
}

export function paint() {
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

export function paintTime() {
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
export function only(panel, open) {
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

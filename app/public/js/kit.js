// The widget kit the whole page shares: labelled fields, the alert line, busy buttons, icons, covers,
// tiles and rows, and the words for times and counts.

import { h } from './dom.js';

/** A labelled input; id names both the input and, through for=, its label. */
export function field({ id, label, type = 'text', autocomplete, hint }) {
  const hintId = hint ? `${id}-hint` : null;
  return h('div', { class: 'field' },
    h('label', { for: id }, label),
    h('input', {
      id, name: id, type, autocomplete, spellcheck: 'false', autocapitalize: 'none',
      'aria-describedby': hintId,
    }),
    hint ? h('p', { class: 'hint', id: hintId }, hint) : null);
}

/** The one alert line of a view: empty until there is something to say. */
export function alertLine() {
  const el = h('p', { class: 'alert', role: 'alert' });
  return {
    el,
    say(message) { el.textContent = message; },
    clear() { el.textContent = ''; },
  };
}

/** A short note at the foot of the screen that goes by itself (what was just done). */
let toastTimer = 0;
export function toast(message) {
  let el = document.getElementById('toast');
  if (!el) {
    el = h('p', { id: 'toast', class: 'toast', role: 'status' });
    document.body.append(el);
  }
  el.textContent = message;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; el.textContent = ''; }, 5000);
}

/** Disable a button while work runs, showing busyText; restores it afterwards. */
export async function busy(button, busyText, work) {
  const idle = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.textContent = idle;
  }
}

/** Password length as a person counts it (code points, not UTF-16 units). */
export function length(text) {
  return [...text].length;
}

const SVG = 'http://www.w3.org/2000/svg';
const ICONS = {
  search: 'M10.5 4a6.5 6.5 0 1 0 4.03 11.6l4.43 4.43 1.41-1.41-4.43-4.43A6.5 6.5 0 0 0 10.5 4zm0 2a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9z',
  go: 'M5 11h10.6l-4.3-4.3 1.4-1.4L19.4 12l-6.7 6.7-1.4-1.4 4.3-4.3H5z',
  check: 'M9.2 16.6 4.9 12.3l-1.4 1.4 5.7 5.7L20.5 8.1l-1.4-1.4z',
  heart: 'M12 20.3 10.6 19C5.6 14.5 2.5 11.7 2.5 8.2 2.5 5.4 4.7 3.2 7.5 3.2c1.6 0 3.1.7 4.5 2 1.4-1.3 2.9-2 4.5-2 2.8 0 5 2.2 5 5 0 3.5-3.1 6.3-8.1 10.8z',
  bag: 'M7 7V6a5 5 0 0 1 10 0v1h3l-1 14H5L4 7zm2 0h6V6a3 3 0 0 0-6 0z',
  close: 'm6.4 5 5.6 5.6L17.6 5 19 6.4 13.4 12l5.6 5.6-1.4 1.4-5.6-5.6L6.4 19 5 17.6l5.6-5.6L5 6.4z',
  play: 'M8 5v14l11-7z',
  pause: 'M6 5h4v14H6zm8 0h4v14h-4z',
  next: 'M6 6l8.5 6L6 18zM16 6h2v12h-2z',
  prev: 'M6 6h2v12H6zm3.5 6L18 6v12z',
  shuffle: 'M10.6 9.2 5.4 4 4 5.4l5.2 5.2zM14.5 4l2 2L4 18.6 5.4 20 18 7.5l2 2V4zm.3 9.4-1.4 1.4 3.1 3.1-2 2.1H20v-5.5l-2 2z',
  repeat: 'M7 7h10v3l4-4-4-4v3H5v6h2zm10 10H7v-3l-4 4 4 4v-3h12v-6h-2z',
  queue: 'M3 6h13v2H3zm0 5h13v2H3zm0 5h9v2H3zm14-2v-3h2v3h3v2h-3v3h-2v-3h-3v-2z',
  volume: 'M3 9v6h4l5 5V4L7 9zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4zM14 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z',
  star: 'M12 17.3 18.2 21l-1.6-7 5.4-4.8-7.2-.6L12 2 9.2 8.6 2 9.2 7.5 14l-1.7 7z',
  more: 'M6 10a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm6 0a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm6 0a2 2 0 1 0 0 4 2 2 0 0 0 0-4z',
  up: 'M7.4 15.4 12 10.8l4.6 4.6L18 14l-6-6-6 6z',
  lyrics: 'M4 5h16v2H4zm0 4h16v2H4zm0 4h10v2H4zm0 4h10v2H4z',
  folder: 'M3 6a2 2 0 0 1 2-2h5l2 2h7a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z',
  upload: 'M11 16V7.8l-3.3 3.3-1.4-1.4L12 4l5.7 5.7-1.4 1.4L13 7.8V16zm-6 2h14v2H5z',
  warn: 'M12 2 1 21h22zm-1 7h2v6h-2zm0 8h2v2h-2z',
  trash: 'M9 3h6l1 1h4v2H4V4h4zM6 8h12l-1 13H7z',
  undo: 'M12.5 8c-2.65 0-5.05 1-6.9 2.6L2 7v9h9l-3.6-3.6A8 8 0 0 1 20.1 16l2.35-.77A10.5 10.5 0 0 0 12.5 8z',
  download: 'M11 4h2v8.2l3.3-3.3 1.4 1.4L12 16l-5.7-5.7 1.4-1.4 3.3 3.3zM5 18h14v2H5z',
  disc: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 13.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7zm0-5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z',
};

/** A small decorative icon (hidden from screen readers: the text beside it says the same). */
export function icon(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', `icon icon-${name}`);
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

/** A catalogue id as one path segment; the ":" of Spotify ids stays as it is for the routes. */
export function seg(id) {
  return encodeURIComponent(String(id)).replace(/%3A/gi, ':');
}

/** A cover or picture; without a URL, a plain record sleeve stands in. alt="" when decorative. */
export function cover(url, { alt = '', size = 'tile', round = false } = {}) {
  const cls = `cover cover-${size}${round ? ' round' : ''}`;
  if (!url) {
    return h('span', { class: `${cls} cover-none`, role: alt ? 'img' : null, 'aria-label': alt || null,
      'aria-hidden': alt ? null : 'true' });
  }
  const img = h('img', { class: cls, src: url, alt, loading: 'lazy', decoding: 'async',
    referrerpolicy: 'no-referrer' });
  // A picture that does not load leaves the sleeve, not a broken-image icon.
  img.addEventListener('error', () => img.replaceWith(cover('', { alt, size, round })), { once: true });
  return img;
}

/** Seconds as m:ss, or h:mm:ss from an hour on. */
export function clock(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return hours ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${minutes}:${rest}`;
}

/** A running time as words: "47 min", "1 h 12 min". */
export function runningTime(seconds) {
  const minutes = Math.round((Number(seconds) || 0) / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

const counts = new Intl.NumberFormat('en');

/** "1 song", "12 songs". */
export function plural(n, one, many = `${one}s`) {
  return `${counts.format(n)} ${n === 1 ? one : many}`;
}

export function fans(n) {
  return plural(n, 'fan');
}

const TYPES = { album: 'Album', ep: 'EP', single: 'Single', compile: 'Compilation' };

/** A record type as people say it. */
export function recordType(type) {
  return TYPES[type] || '';
}

/** A day from Unix milliseconds, e.g. "3 Mar 2026". */
export function day(ms) {
  return new Date(ms).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
}

/** The "In your library" mark of an album. */
export function inLibraryMark() {
  return h('span', { class: 'mark mark-have' }, 'In your library');
}

/** Catalogue results that came from Spotify say so, quietly. */
export function sourceNote(source) {
  return source === 'spotify' ? h('p', { class: 'source' }, 'Results from Spotify') : null;
}

/**
 * Where an artist's name leads: the catalogue page when its id is known (`ids` maps names to
 * ids, from the same answer), else a search for the name.
 */
export function artistHref(name, ids) {
  const id = ids && ids.get(name);
  return id !== undefined ? `/artist/${seg(id)}` : `/search?q=${encodeURIComponent(name)}`;
}

function artistName(name, ids, cls) {
  return h('a', { class: cls, href: artistHref(name, ids), 'data-link': true }, name);
}

/**
 * One album as a cover tile that opens its page; withArtist false on an artist's own page.
 * Year, type and song count tell apart editions that share a title and an artist.
 */
export function albumTile(album, withArtist = true, ids = null) {
  const facts = [album.year, recordType(album.type),
    album.tracks ? plural(album.tracks, 'song') : null].filter(Boolean).join(' · ');
  return h('li', { class: 'tile' },
    h('a', { class: 'tile-link', href: `/album/${seg(album.id)}`, 'data-link': true,
      'data-id': album.id },
    h('span', { class: 'tile-art' },
      cover(album.coverSmall || album.cover),
      album.inLibrary ? inLibraryMark() : null),
    h('span', { class: 'tile-title' }, album.title)),
    withArtist && album.artist ? artistName(album.artist, ids, 'tile-sub tile-artist') : null,
    facts ? h('span', { class: 'tile-sub tile-facts' }, facts) : null);
}

/** A grid of album tiles. */
export function albumGrid(albums, attrs = {}, withArtist = true, ids = null) {
  return h('ul', { class: 'tiles', ...attrs }, albums.map((a) => albumTile(a, withArtist, ids)));
}

/** One song (a `topTrack`): album cover, title (opens its album), artist (opens the artist), length. */
export function songRow(track, ids = null) {
  const album = track.album || {};
  const title = album.id
    ? h('a', { href: `/album/${seg(album.id)}`, 'data-link': true }, track.title) : track.title;
  const sub = [track.artist ? artistName(track.artist, ids, 'row-artist') : null,
    track.artist && album.title ? ' · ' : null, album.title || null].filter(Boolean);
  return h('li', { class: 'row' },
    h('span', { class: 'row-link' },
      cover(album.cover, { size: 'small' }),
      h('span', { class: 'row-text' },
        h('span', { class: 'row-title' }, title),
        sub.length ? h('span', { class: 'row-sub' }, sub) : null),
      h('span', { class: 'row-time' },
        h('span', { class: 'visually-hidden' }, 'Length '), clock(track.duration))));
}

/** A section of a page: its heading and what it holds. */
export function group(id, title, content) {
  return h('section', { class: 'group', 'aria-labelledby': id },
    h('h2', { id }, title),
    content);
}

/** Sets the window title while a page fills in. */
export function pageTitle(text) {
  document.title = text ? `${text} · Groovance` : 'Groovance';
}

/** A page that just filled in takes the focus from the page frame, as a new page would. */
function settleFocus(holder) {
  const at = document.activeElement;
  if (!holder.isConnected || (at && at !== document.body && at.id !== 'view')) return;
  holder.querySelector('h1')?.focus({ preventScroll: true });
}

/**
 * Fill holder from an API call: a loading line first, then render(answer), or the server's
 * message in the alert line (under the heading failTitle, for pages that have none of their own
 * without the answer). Calls that were abandoned (the page was left) do nothing.
 */
export async function load(holder, call, render, { alert = alertLine(), failTitle = '' } = {}) {
  holder.replaceChildren(h('p', { class: 'loading-line' }, 'Loading…'));
  try {
    const answer = await call();
    holder.replaceChildren();
    const el = render(answer);
    if (el) holder.append(el);
    settleFocus(holder);
    return answer;
  } catch (err) {
    if (err.name === 'AbortError') return undefined;
    holder.replaceChildren();
    if (failTitle) {
      pageTitle(failTitle);
      holder.append(h('section', { class: 'card narrow failed', 'aria-labelledby': 'failed-title' },
        h('h1', { id: 'failed-title', tabindex: '-1' }, failTitle), alert.el,
        h('p', {}, h('a', { href: '/search', 'data-link': true }, 'Find records online'))));
      settleFocus(holder);
    } else if (!alert.el.isConnected) {
      // A view that placed its alert line somewhere keeps it there.
      holder.append(alert.el);
    }
    alert.say(err.message);
    return undefined;
  }
}

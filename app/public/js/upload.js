// Sending music files to the server: one batch per import (a catalogue album, its missing songs,
// or loose files), each file PUT on its own so its bytes can be followed, at most three at once
// for the whole page. Batches live here, not in a view, so leaving a page never stops an upload;
// views subscribe to what they show.

import { api, credsText } from './api.js';
import { session } from './session.js';

/** What the server takes as music (by extension, lower-cased). */
export const AUDIO = ['flac', 'mp3', 'm4a', 'aac', 'ogg', 'opus', 'wav', 'aiff', 'aif', 'alac'];
/** The pictures an add job keeps beside its songs. */
const PICTURE = /^(cover|folder|front)\.(jpe?g|png)$/i;
/** Disc folders inside an album folder, as the Import folder knows them. */
const DISC = /^(cd|disc|disk|disque|disco)\s*[-_.]?\s*\d+\b/i;

/** The accept= of a files picker: browsers know some of these types only by extension. */
export const ACCEPT_AUDIO = ['audio/*', ...AUDIO.map((e) => `.${e}`)].join(',');
export const ACCEPT_ADD = `${ACCEPT_AUDIO},.jpg,.jpeg,.png`;

const AT_ONCE = 3;

function extension(name) {
  const m = /\.([A-Za-z0-9]+)$/.exec(name);
  return m ? m[1].toLowerCase() : '';
}

/** The folder a picked file came from, relative to what was picked ("" for a plain file). */
function folderOf(file) {
  const path = file.webkitRelativePath || '';
  const at = path.lastIndexOf('/');
  return at > 0 ? path.slice(0, at) : '';
}

/**
 * The files of a pick the server will take, with the name and folder each is sent under, and
 * how many were left aside. Hidden files (the "._" copies macOS leaves on other drives) never
 * count. For an album, files of disc folders are named "2-01.flac", as the Import folder does,
 * so two discs' "01.flac" do not collide and the matcher still sees the disc.
 */
export function pickable(fileList, { add = false } = {}) {
  const take = [];
  let skipped = 0;
  for (const file of fileList) {
    const name = file.name;
    const music = AUDIO.includes(extension(name));
    if (name.startsWith('.') || !(music || (add && PICTURE.test(name)))) {
      skipped += 1;
      continue;
    }
    const dir = folderOf(file);
    let sendAs = name;
    const parts = dir.split('/');
    const parent = parts.length > 1 ? parts[parts.length - 1] : '';
    if (!add && DISC.test(parent)) sendAs = `${/\d+/.exec(parent)[0]}-${name}`;
    take.push({ file, name: sendAs, dir: add ? dir : '', size: file.size });
  }
  return { take, skipped };
}

/** "1.2 MB", "830 KB". */
export function bytes(n) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, Number(n) || 0);
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u += 1;
  }
  return u === 0 ? `${Math.round(v)} ${v === 1 ? 'byte' : 'bytes'}` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

const batches = [];
const watchers = new Set();
const waiting = [];
let sending = 0;
let counter = 0;

function tell() {
  for (const fn of watchers) fn();
}

/** Call fn whenever any batch moves; returns the way to stop. */
export function watchBatches(fn) {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

/** The batches of this page, newest first. */
export function allBatches() {
  return batches.slice();
}

/** Forget a batch that is over (its job lives on in the jobs list). */
export function dismiss(batch) {
  if (batch.sending()) return;
  const at = batches.indexOf(batch);
  if (at >= 0) batches.splice(at, 1);
  tell();
}

function pump() {
  while (sending < AT_ONCE && waiting.length) {
    const one = waiting.shift();
    if (one.state !== 'waiting') continue;
    sending += 1;
    one.batch.put(one).finally(() => {
      sending -= 1;
      pump();
    });
  }
}

/** The server's JSON answer of an XHR, or null. */
function answerOf(xhr) {
  try {
    return xhr.responseText ? JSON.parse(xhr.responseText) : null;
  } catch {
    return null;
  }
}

class Batch {
  constructor(kind, label, files, { albumId = null, tracks = null, addName = '', skipped = 0 } = {}) {
    counter += 1;
    this.key = `b${counter}`;
    this.kind = kind; // 'album' (also its missing songs) or 'add'
    this.label = label;
    this.albumId = albumId;
    this.tracks = tracks;
    this.addName = addName;
    this.skipped = skipped; // files of the pick the server would not take
    this.state = 'starting'; // starting, sending, finishing, finished, failed
    this.error = '';
    this.job = null;
    this.files = files.map((f, i) => ({ ...f, id: `${this.key}-${i}`, sent: 0, state: 'waiting', error: '', batch: this }));
    this.total = files.reduce((sum, f) => sum + f.size, 0);
  }

  /** Bytes of the files that landed (a file still on its way or refused does not count). */
  landed() {
    return this.files.reduce((sum, f) => sum + (f.state === 'done' ? f.size : 0), 0);
  }

  count(state) {
    return this.files.filter((f) => f.state === state).length;
  }

  sending() {
    return this.state === 'starting' || this.files.some((f) => f.state === 'waiting' || f.state === 'sending');
  }

  async start() {
    try {
      this.job = this.kind === 'add'
        ? await api.post('/api/imports/add', { name: this.addName, count: this.files.length })
        : await api.post('/api/imports', this.tracks ? { albumId: this.albumId, tracks: this.tracks } : { albumId: this.albumId });
    } catch (err) {
      this.state = 'failed';
      this.error = err.message;
      tell();
      return;
    }
    this.state = 'sending';
    tell();
    for (const f of this.files) waiting.push(f);
    pump();
  }

  put(f) {
    f.state = 'sending';
    f.sent = 0;
    f.error = '';
    tell();
    return new Promise((done) => {
      const q = new URLSearchParams({ name: f.name, of: String(this.files.length) });
      if (f.dir) q.set('dir', f.dir);
      const xhr = new XMLHttpRequest();
      xhr.open('PUT', `/api/imports/${encodeURIComponent(this.job.id)}/file?${q}`);
      const creds = session.get();
      if (creds) xhr.setRequestHeader('X-Groovance', credsText(creds));
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      xhr.upload.onprogress = (e) => {
        f.sent = e.lengthComputable ? e.loaded : Math.min(e.loaded, f.size);
        tell();
      };
      const over = (error) => {
        if (error) {
          f.state = 'failed';
          f.error = error;
        } else {
          f.state = 'done';
          f.sent = f.size;
        }
        tell();
        done();
        this.settle();
      };
      xhr.onload = () => {
        const body = answerOf(xhr);
        if (xhr.status >= 200 && xhr.status < 300) {
          if (body && body.id) this.job = body;
          over('');
        } else {
          over(body && typeof body.error === 'string' && body.error ? body.error : `Something went wrong (${xhr.status})`);
        }
      };
      xhr.onerror = () => over('The file did not reach Groovance: is it running?');
      xhr.onabort = () => over('Stopped');
      xhr.send(f.file);
    });
  }

  /** Send a refused file once more. */
  retry(f) {
    if (f.state !== 'failed' || this.state !== 'sending') return;
    f.state = 'waiting';
    f.error = '';
    waiting.push(f);
    tell();
    pump();
  }

  /** Every file in: have them matched. With refused files left, the person decides (goOn). */
  settle() {
    if (this.state !== 'sending' || this.sending()) return;
    if (this.count('failed') === 0) this.finish();
  }

  /** Finish with the files that arrived, leaving the refused ones out. */
  goOn() {
    if (this.state !== 'sending' || this.sending() || !this.count('done')) return;
    for (const f of this.files) if (f.state === 'failed') f.state = 'dropped';
    this.finish();
  }

  async finish() {
    this.state = 'finishing';
    tell();
    try {
      this.job = await api.post(`/api/imports/${encodeURIComponent(this.job.id)}/finish`);
      this.state = 'finished';
    } catch (err) {
      this.state = 'failed';
      this.error = err.message;
    }
    tell();
  }
}

function begin(batch) {
  batches.unshift(batch);
  tell();
  batch.start();
  return batch;
}

/** Import picked files into a catalogue album; tracks: the positions wanted (null: all). */
export function importAlbum(album, picked, { tracks = null, skipped = 0 } = {}) {
  return begin(new Batch('album', album.title, picked, { albumId: album.id, tracks, skipped }));
}

/** Add loose files; folder names the batch after the picked folder. */
export function addLoose(picked, { folder = '', skipped = 0 } = {}) {
  const label = folder || (picked.length === 1 ? picked[0].name : `${picked.length} files`);
  return begin(new Batch('add', label, picked, { addName: folder, skipped }));
}

// Saving an album's songs, or one song, from the library folder: the server lists the album's
// files, and each is fetched (with the credentials, which a plain link cannot send) and saved as a
// download of its own, one after another, so at most one song is held in memory at a time.

import { h } from './dom.js';
import { api, fetchFile, ApiError } from './api.js';
import { seg } from './kit.js';

/** The file name the server gave: the encoded filename* when there is one, else filename. */
export function fileName(disposition, fallback) {
  const text = disposition || '';
  const encoded = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(text);
  if (encoded) {
    try {
      return decodeURIComponent(encoded[1].trim());
    } catch {
      // a broken encoding falls back to the plain name
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"/i.exec(text);
  return (plain && plain[1]) || fallback;
}

/** The addresses of an album's songs in the library, in the folder's name order. */
export async function albumFiles(catalogueId, { signal } = {}) {
  const answer = await api.get(`/dl/album/${seg(catalogueId)}`, { signal });
  return Array.isArray(answer?.files) ? answer.files : [];
}

async function save(path, fallback, signal) {
  const res = await fetchFile(path, { signal });
  const name = fileName(res.headers.get('content-disposition'), fallback);
  const url = URL.createObjectURL(await res.blob());
  try {
    const a = h('a', { href: url, download: name, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    // The browser has taken the file once the click's task is done; a moment more for slow ones.
    await new Promise((done) => setTimeout(done, 250));
  } finally {
    URL.revokeObjectURL(url);
  }
  return name;
}

/**
 * Save every song of the album, one at a time; progress(done, total) after each. Resolves to the
 * number saved; throws ApiError with the server's words (the songs saved so far stay saved).
 */
export async function downloadAlbum(catalogueId, { progress = () => {}, signal } = {}) {
  const files = await albumFiles(catalogueId, { signal });
  if (!files.length) throw new ApiError(404, 'No songs of this album are in the library folder');
  progress(0, files.length);
  for (let i = 0; i < files.length; i += 1) {
    await save(files[i], `song-${i + 1}`, signal);
    progress(i + 1, files.length);
  }
  return files.length;
}

const fold = (s) => String(s || '').normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase()
  .replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

/** A file name's words without the extension and the leading track number ("1-03 Title"). */
function nameKey(name) {
  return fold(name.replace(/\.[^.]+$/, '').replace(/^(\d+-)?\d+[\s.-]+/, ''));
}

function leadingNumber(name) {
  const m = /^(?:\d+-)?(\d+)[\s.-]/.exec(name);
  return m ? Number(m[1]) : 0;
}

/** The names of an album's files, asked once per album with a one-byte read of each. */
const namesOf = new Map();

async function fileNames(catalogueId, signal) {
  const key = String(catalogueId);
  if (!namesOf.has(key)) {
    const asking = (async () => {
      const files = await albumFiles(catalogueId, { signal });
      const names = [];
      for (const path of files) {
        const res = await fetchFile(path, { signal, headers: { Range: 'bytes=0-0' } });
        names.push(fileName(res.headers.get('content-disposition'), ''));
        await res.arrayBuffer();
      }
      return files.map((path, i) => ({ path, name: names[i] }));
    })();
    namesOf.set(key, asking);
    asking.catch(() => namesOf.delete(key));
  }
  return namesOf.get(key);
}

/** Save one song of an album whose catalogue id is known: its file is found by title, else by number. */
export async function downloadSong(catalogueId, song, { signal } = {}) {
  const files = await fileNames(catalogueId, signal);
  const title = fold(song.title);
  const found = files.find((f) => nameKey(f.name) === title) ||
    files.find((f) => title && nameKey(f.name).includes(title)) ||
    (song.track ? files.find((f) => leadingNumber(f.name) === Number(song.track)) : null);
  if (!found) throw new ApiError(404, `The file of “${song.title}” was not found in the album’s folder`);
  return save(found.path, found.name || 'song', signal);
}

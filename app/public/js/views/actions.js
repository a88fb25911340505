// What can be done with the music of the library besides playing it: delete a song, an album or
// an artist (for those who may delete here), copy to another person's library (the owner), and
// save an album's or a song's files.

import { h } from '../dom.js';
import { askDelete, undoDelete, waiting } from '../deletes.js';
import { copyBox, copyTargets } from '../copies.js';
import { downloadAlbum, downloadSong } from '../downloads.js';
import { alertLine, icon } from '../kit.js';

/** Whether the person may delete in the library looked at (the server says so in /api/me). */
export const mayDelete = (me) => Boolean(me && me.mayDelete);

/**
 * The Delete button of an item ({ kind, id, name, sub, cover }): it asks at once and then turns
 * into the Undo button for as long as the request waits; onChange(state) hears every state,
 * onGone() is called once it is done.
 */
export function deleteControl(item, { id, label = 'Delete', onGone = () => {}, onChange = () => {} } = {}) {
  const alert = alertLine();
  const button = h('button', { type: 'button', class: 'toggle danger del-ask', id });
  let req = null;
  let sending = false;

  function paint() {
    const state = req ? req.state : '';
    button.dataset.state = state || 'idle';
    if (state === 'pending') {
      button.replaceChildren(icon('undo'), 'Undo',
        h('span', { class: 'visually-hidden' }, ` deleting “${item.name}”`));
      button.removeAttribute('aria-disabled');
    } else if (state === 'working' || state === 'done') {
      button.replaceChildren(icon('trash'), state === 'done' ? 'Deleted' : 'Deleting…');
      button.setAttribute('aria-disabled', 'true');
    } else {
      button.replaceChildren(icon('trash'), label);
      button.removeAttribute('aria-disabled');
    }
    onChange(state);
  }

  function onState(r) {
    req = r;
    paint();
    if (r.state === 'failed') alert.say(`Could not be deleted: ${r.note || 'something went wrong'}`);
    if (r.state === 'done' && button.isConnected) onGone(r);
  }

  button.addEventListener('click', async () => {
    if (sending || button.getAttribute('aria-disabled') === 'true') return;
    sending = true;
    alert.clear();
    try {
      if (req && req.state === 'pending') {
        onState(await undoDelete(req.id));
      } else {
        const r = await askDelete(item, { onState });
        req = r;
        paint();
        if (!waiting(r)) onState(r);
      }
    } catch (err) {
      alert.say(err.message);
    } finally {
      sending = false;
    }
  });
  paint();
  return { button, alert: alert.el };
}

/** The page on screen made again, as a fresh visit would (the library's data has changed). */
export function showAnew() {
  dispatchEvent(new PopStateEvent('popstate'));
}

let boxes = 0;

/**
 * What the ⋯ of a library song row offers: delete, copy to another library, save the file
 * (when catalogueId() knows the album in the catalogue). Null when there is nothing to offer.
 */
export function songMore(me, { catalogueId = () => null, saving = false, signal } = {}) {
  const deleting = mayDelete(me);
  const copying = copyTargets(me).length > 0;
  if (!deleting && !copying && !saving) return null;
  return (song, row) => {
    const parts = [];
    const alert = alertLine();
    const n = ++boxes;
    if (deleting) {
      const del = deleteControl({ kind: 'song', id: song.id, name: song.title,
        sub: [song.artist, song.album].filter(Boolean).join(' · '), cover: song.coverArt || '' },
      { label: 'Delete song',
        onGone: () => { if (row?.isConnected) showAnew(); },
        // The row itself shows that its song is on its way out.
        onChange: (state) => row?.classList.toggle('going', ['pending', 'working', 'done'].includes(state)) });
      parts.push(del.button, del.alert);
    }
    const cat = catalogueId();
    if (cat) {
      const save = h('button', { type: 'button', class: 'toggle song-save' }, icon('download'), 'Download',
        h('span', { class: 'visually-hidden' }, ` “${song.title}”`));
      save.addEventListener('click', async () => {
        alert.clear();
        save.disabled = true;
        try {
          await downloadSong(cat, song, { signal });
        } catch (err) {
          if (err.name !== 'AbortError') alert.say(err.message);
        } finally {
          save.disabled = false;
        }
      });
      parts.push(save);
    }
    if (copying) {
      parts.push(copyBox(me, { kind: 'song', id: song.id, title: song.title, album: song.album || '',
        artist: song.artist || '' }, { idBase: `copy-song-${n}`, signal }));
    }
    if (!parts.length) parts.push(h('p', { class: 'hint' }, 'Nothing more to do with this song here.'));
    parts.push(alert.el);
    return parts;
  };
}

/** The Download button of an album whose catalogue id is known, with its "2 of 12". */
export function downloadControl(catalogueId, { signal } = {}) {
  const alert = alertLine();
  const status = h('span', { class: 'hint download-status', id: 'download-status', role: 'status' });
  const button = h('button', { type: 'button', id: 'download-album', class: 'toggle' }, icon('download'), 'Download');
  button.addEventListener('click', async () => {
    alert.clear();
    button.disabled = true;
    try {
      const saved = await downloadAlbum(catalogueId, {
        signal,
        progress: (done, total) => { status.textContent = `${done} of ${total}`; },
      });
      status.textContent = `${saved} of ${saved}: every song saved`;
      status.dataset.state = 'done';
    } catch (err) {
      if (err.name !== 'AbortError') alert.say(err.message);
    } finally {
      button.disabled = false;
    }
  });
  return { button, status, alert: alert.el };
}

// One catalogue album against the library being looked at: which of its songs are there, the
// wish and "bought" marks, and the latest import for it.

import { h } from '../dom.js';
import { api } from '../api.js';
import {
  alertLine, artistHref, clock, cover, group, icon, load, pageTitle, plural, recordType, runningTime, seg,
} from '../kit.js';
import { jobBox } from './imports.js';
import { allBatches, importAlbum, watchBatches } from '../upload.js';
import { batchPanel, followJobs, isActive, pickers, skippedLine } from './uploads.js';
import { albumPath, libraryTwin } from './library.js';
import { downloadControl } from './actions.js';

/** Saving the songs the library folder holds of this record. */
function downloadArea(album, signal) {
  if (!album.downloadable) return null;
  const dl = downloadControl(album.id, { signal });
  return h('div', { class: 'download-box' }, h('div', { class: 'actions' }, dl.button), dl.status, dl.alert);
}

function haveLine(album, total) {
  if (!album.trackState) return album.inLibrary ? 'In your library' : 'Not in your library yet';
  if (total && album.haveCount === total) return `All ${plural(total, 'song')} are in your library`;
  return `${album.haveCount} of ${plural(total, 'song')} in your library`;
}

function trackRow(track, state, albumArtist) {
  const have = state === 'have';
  return h('li', { class: `track ${have ? 'have' : 'missing'}`, 'data-state': state },
    h('span', { class: 'track-n', 'aria-hidden': 'true' }, track.n),
    h('span', { class: 'track-text' },
      h('span', { class: 'track-title' },
        h('span', { class: 'visually-hidden' }, `${track.n}. `),
        track.title,
        track.explicit ? h('abbr', { class: 'explicit', title: 'Explicit' }, 'E') : null),
      track.artist && track.artist !== albumArtist
        ? h('a', { class: 'track-artist', href: artistHref(track.artist), 'data-link': true }, track.artist)
        : null),
    h('span', { class: 'track-time' }, h('span', { class: 'visually-hidden' }, 'Length '),
      clock(track.duration)),
    have
      ? h('span', { class: 'mark mark-have track-mark' }, icon('check'),
        h('span', { class: 'visually-hidden' }, 'In your library'))
      : h('span', { class: 'mark mark-missing track-mark' }, 'Missing'));
}

/** The wish and "I bought this" buttons, kept in step with the server's answer. */
function wishControls(album, me) {
  const alert = alertLine();
  let state = { wished: Boolean(album.wished), bought: Boolean(album.bought) };
  const wish = h('button', { type: 'button', id: 'wish', class: 'toggle' });
  const bought = h('button', { type: 'button', id: 'bought', class: 'toggle' });
  const note = h('p', { id: 'wish-note', class: 'hint' });

  function paint() {
    wish.replaceChildren(icon('heart'), state.wished ? 'Wished' : 'Wish for this');
    wish.setAttribute('aria-pressed', String(state.wished));
    bought.replaceChildren(icon('bag'), 'I bought this');
    bought.setAttribute('aria-pressed', String(state.bought));
    if (state.bought) {
      note.textContent = me.all ? 'Marked bought: it waits among the requests until it is in the library.'
        : 'Marked bought: the owner will add it to your library.';
    } else if (state.wished) {
      note.textContent = 'On your wish list.';
    } else {
      note.textContent = '';
    }
  }

  async function send(button, body) {
    alert.clear();
    wish.disabled = true;
    bought.disabled = true;
    try {
      const answer = await api.post('/api/wishes', { AlbumID: album.id, ...body });
      state = { wished: Boolean(answer.wished), bought: Boolean(answer.bought) };
    } catch (err) {
      alert.say(err.message);
    } finally {
      wish.disabled = false;
      bought.disabled = false;
      paint();
      button.focus();
    }
  }

  wish.addEventListener('click', () => send(wish, { On: !state.wished }));
  bought.addEventListener('click', () => send(bought, { On: true, Bought: !state.bought }));
  paint();
  return h('div', { class: 'wish' },
    h('div', { class: 'actions' }, wish, bought),
    note,
    alert.el);
}

function byline(album) {
  const name = h('span', {}, album.artist);
  const face = album.artistPicture ? cover(album.artistPicture, { size: 'face', round: true }) : null;
  if (album.artistId !== undefined && album.artistId !== null && album.artistId !== '') {
    return h('p', { class: 'byline' },
      h('a', { id: 'album-artist', href: `/artist/${seg(album.artistId)}`, 'data-link': true },
        face, name));
  }
  return h('p', { class: 'byline' },
    h('a', { id: 'album-artist', href: artistHref(album.artist), 'data-link': true }, face, name));
}

/** Where the library holds this record, a link to play it there. */
async function twinLink(album, slot, signal) {
  try {
    const twin = await libraryTwin(album.title, album.artist, signal);
    if (twin) {
      slot.append(h('a', { id: 'album-library', class: 'button-link', href: albumPath(twin.id), 'data-link': true },
        icon('play'), 'Play it from your library'));
    }
  } catch {
    // the catalogue page stands without it
  }
}

/** What to offer: the whole record when the library lacks it, else its missing songs. */
function offerOf(album, me) {
  if (me.wishOnly) return null;
  const states = album.trackState;
  if (!states) return { id: 'import', label: 'Import', tracks: null };
  const missing = states.flatMap((s, i) => (s === 'missing' ? [i] : []));
  // The server makes any import of a record it holds part of into one of the missing songs.
  return missing.length ? { id: 'import-missing', label: 'Import missing songs', tracks: missing } : null;
}

function offerBox(album, offer) {
  const panelId = `${offer.id}-pick`;
  const alert = alertLine();
  const pick = pickers({ id: offer.id, onPicked: (picked, skipped) => {
    alert.clear();
    if (!picked.length) {
      alert.say(skipped ? `No music files there. ${skippedLine(skipped)}` : 'No music files there');
      return;
    }
    importAlbum(album, picked, { tracks: offer.tracks, skipped });
  } });
  const n = offer.tracks ? offer.tracks.length : 0;
  const panel = h('div', { id: panelId, class: 'import-pick', hidden: true },
    h('p', { class: 'hint' }, offer.tracks
      ? `Pick the files of the ${plural(n, 'missing song')}, or a folder that holds them. Other files are left out.`
      : 'Pick the record’s files, or its folder. Files that are not songs of this record are left out.'),
    pick.el,
    alert.el);
  const button = h('button', { type: 'button', id: offer.id, class: 'primary import-button', 'aria-expanded': 'false',
    'aria-controls': panelId }, icon('upload'), offer.label);
  button.addEventListener('click', () => {
    const opening = panel.hidden;
    panel.hidden = !opening;
    button.setAttribute('aria-expanded', String(opening));
    if (opening) pick.filesButton.focus();
  });
  return h('div', { class: 'import-offer' }, h('div', { class: 'actions' }, button), panel);
}

/**
 * The album's import: the offer to import (for those who may), the files of an upload from this
 * page on their way, and the latest job, followed until it ends; then the page is shown anew.
 */
function importArea(album, me, signal, reload) {
  const area = h('div', { id: 'album-import', class: 'import-area' });
  const offer = offerOf(album, me);
  const mine = () => allBatches().find((b) => b.kind === 'album' && String(b.albumId) === String(album.id));
  let followed = null;
  let follow = null;
  let panel = null;
  let panelKey = '';
  let phase = '';

  const jobNow = () => {
    const batch = mine();
    let job = batch ? (batch.state === 'finished' ? batch.job : null) : album.job;
    // The page's own answer is newer than the batch's once that job has ended.
    if (job && album.job?.id === job.id && !isActive(album.job)) job = album.job;
    if (job && followed?.id === job.id) job = followed;
    return job;
  };

  function startFollowing(job) {
    if (follow || !job || !isActive(job)) return;
    let wasActive = true;
    follow = followJobs(signal, (jobs) => {
      const found = jobs.find((j) => j.id === job.id);
      if (!found) return;
      followed = found;
      if (wasActive && !isActive(found)) {
        wasActive = false;
        reload();
        return;
      }
      paint();
    }, (jobs) => {
      const found = jobs.find((j) => j.id === job.id);
      return Boolean(found && isActive(found));
    });
    follow.later();
  }

  let shown = false;
  function paint() {
    if (signal?.aborted) return;
    // A page shown anew leaves this one behind.
    if (area.isConnected) shown = true;
    else if (shown) {
      unwatch();
      follow?.stop();
      return;
    }
    const batch = mine();
    const job = jobNow();
    const busy = (batch && (batch.state === 'starting' || batch.state === 'sending' || batch.state === 'finishing')) ||
      (job && isActive(job));
    const key = `${batch ? batch.key : ''}|${busy ? 'busy' : 'idle'}|${batch ? '' : job?.state || ''}|${batch ? '' : job?.note || ''}`;
    if (batch && panelKey !== batch.key) {
      panelKey = batch.key;
      panel = batchPanel(batch, { signal, headingLevel: 'h2', latestJob: jobNow });
    }
    if (key !== phase) {
      phase = key;
      area.replaceChildren(...[
        offer && !busy ? offerBox(album, offer) : null,
        batch ? panel.el : job ? jobBox(job, { heading: 'h2' }) : null].filter(Boolean));
    } else if (panel) {
      panel.paint();
    }
    if (job) startFollowing(job);
  }

  const unwatch = watchBatches(paint);
  signal?.addEventListener('abort', unwatch);
  paint();
  return area;
}

function albumPage(album, me, signal, reload) {
  pageTitle(`${album.title} · ${album.artist}`);
  const list = album.trackList || [];
  const states = album.trackState || [];
  const total = album.trackState ? album.trackState.length : list.length;
  const facts = [album.year, album.label, list.length ? plural(list.length, 'song') : null,
    album.duration ? runningTime(album.duration) : null].filter(Boolean);
  const genres = album.genres || [];
  const twin = h('p', { class: 'album-links' });
  if (album.haveCount || album.inLibrary) twinLink(album, twin, signal);
  return h('div', { class: 'page' },
    h('section', { class: 'card head album-head', 'aria-labelledby': 'album-title' },
      cover(album.cover || album.coverSmall, { alt: `Cover of ${album.title}`, size: 'hero' }),
      h('div', { class: 'hero-text' },
        h('p', { class: 'kicker' }, recordType(album.type) || 'Record'),
        h('h1', { id: 'album-title', tabindex: '-1' }, album.title),
        byline(album),
        facts.length ? h('p', { class: 'facts' }, facts.join(' · ')) : null,
        genres.length ? h('ul', { class: 'chips', 'aria-label': 'Genres' },
          genres.map((g) => h('li', { class: 'chip' }, g))) : null,
        h('p', { id: 'album-have', class: `have-line${album.haveCount ? ' some' : ''}` },
          haveLine(album, total)),
        twin,
        downloadArea(album, signal),
        wishControls(album, me),
        importArea(album, me, signal, reload))),
    group('album-tracks-title', 'Songs', list.length
      ? h('ol', { id: 'album-tracks', class: 'tracks' },
        list.map((t, i) => trackRow(t, states[i] === 'have' ? 'have' : 'missing', album.artist)))
      : h('p', { class: 'empty-line' }, 'The catalogue lists no songs for this record.')));
}

export function albumView({ me, params, signal }) {
  pageTitle('Album');
  const holder = h('div', { class: 'page-holder' });
  // Once an import of it ends, the page is shown anew: its songs are in the library now.
  const show = () => load(holder, () => api.get(`/api/album/${seg(params.id)}`, { signal }),
    (album) => albumPage(album, me, signal, show), { failTitle: 'This record could not be opened' });
  show();
  return holder;
}

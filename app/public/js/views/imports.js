// Imports of the library being looked at: files on their way from this page, each job with what
// it is doing and how far it got (followed until it ends), removing the finished ones, adding
// loose files, and, for the owner, the Import folder with a way to pick each folder's album.

import { h } from '../dom.js';
import { api } from '../api.js';
import { addLoose, allBatches, watchBatches } from '../upload.js';
import { alertLine, cover, icon, pageTitle, plural, seg, toast } from '../kit.js';
import {
  batchPanel, followJobs, isActive, matchResult, pickers, skippedLine, stateMark, travelling,
} from './uploads.js';

export { isActive };

function progressBar(job) {
  const fraction = Math.min(1, Math.max(0, Number(job.progress) || 0));
  const percent = Math.round(fraction * 100);
  const id = `progress-${job.id}`;
  return h('div', { class: 'progress' },
    h('label', { for: id, class: 'visually-hidden' }, `Progress of ${job.title}`),
    h('progress', { id, max: '1', value: String(fraction) }, `${percent}%`),
    h('span', { class: 'progress-text' },
      `${percent}%`, job.got ? ` · ${plural(job.got, 'file')} received` : null));
}

/** A job's state, note, progress and matching; the album page shows it for the album's latest job. */
export function jobBox(job, { heading = 'h3' } = {}) {
  return h('div', { class: `job-box state-box-${job.state}`, id: 'album-job', 'data-state': job.state },
    h(heading, { class: 'job-head' }, 'Import ', stateMark(job)),
    job.note ? h('p', { class: 'job-note' }, job.note) : null,
    isActive(job) || job.progress ? progressBar(job) : null,
    matchResult(job));
}

function albumLink(job) {
  // Loose-file batches have no catalogue album to open.
  const id = String(job.albumId ?? '');
  if (!id || id.startsWith('add:')) return h('span', {}, job.title);
  return h('a', { href: `/album/${seg(id)}`, 'data-link': true }, job.title);
}

function jobItem(job, { mayRemove, remove }) {
  const removable = mayRemove && !isActive(job);
  return h('li', { class: `job state-box-${job.state}`, 'data-id': job.id, 'data-state': job.state, 'data-kind': job.kind },
    cover(job.coverSmall || job.cover, { size: 'medium' }),
    h('div', { class: 'job-text' },
      h('p', { class: 'row-title' }, albumLink(job)),
      job.artist ? h('p', { class: 'row-sub' }, job.artist) : null,
      h('p', { class: 'job-line' }, stateMark(job),
        job.note ? h('span', { class: 'job-note' }, job.note) : null),
      isActive(job) || job.progress ? progressBar(job) : null,
      matchResult(job, { compact: true })),
    removable
      ? h('button', { type: 'button', class: 'quiet remove', 'data-remove': job.id,
        'aria-label': `Remove ${job.title} from the list`, onclick: (e) => remove(job, e.currentTarget) },
      icon('close'), h('span', { class: 'remove-text' }, 'Remove'))
      : null);
}

/** Start adding loose files from a pick; says what was skipped. */
export function startAdding(picked, skipped, folder, say) {
  if (!picked.length) {
    say(skipped ? `No music files there. ${skippedLine(skipped, true)}` : 'No music files there');
    return null;
  }
  return addLoose(picked, { folder, skipped });
}

/* ---- The Import folder ---- */

function guessOf(item) {
  return [item.artist, item.album].filter(Boolean).join(' – ');
}

function albumChoice(album, choose) {
  const facts = [album.artist, album.year, album.tracks ? plural(album.tracks, 'song') : null].filter(Boolean).join(' · ');
  return h('li', { class: 'pick-album' },
    h('button', { type: 'button', class: 'choice', 'data-album': album.id, onclick: (e) => choose(album, e.currentTarget) },
      cover(album.coverSmall || album.cover, { size: 'small' }),
      h('span', { class: 'row-text' },
        h('span', { class: 'row-title' }, album.title),
        facts ? h('span', { class: 'row-sub' }, facts) : null),
      h('span', { class: 'choice-go' }, 'Import')));
}

function inboxItem(item, index, { onImported, signal }) {
  const id = `inbox-${index}`;
  const guess = guessOf(item);
  const alert = alertLine();
  const found = h('div', { class: 'inbox-found', 'aria-live': 'polite' });
  const input = h('input', { id: `${id}-q`, type: 'search', name: 'q', autocomplete: 'off', spellcheck: 'false',
    value: [item.artist, item.album].filter(Boolean).join(' ') || item.name, maxlength: '100' });
  const form = h('form', { class: 'search inbox-search', role: 'search', 'aria-label': `Find the album of ${item.name}`, hidden: true },
    h('label', { for: `${id}-q` }, 'Find its album in the catalogue'),
    h('span', { class: 'search-box' }, icon('search'), input,
      h('button', { type: 'submit', class: 'quiet search-go' }, h('span', { class: 'search-go-text' }, 'Search'), icon('go'))),
    found);
  const open = h('button', { type: 'button', class: 'quiet pick-open', 'aria-expanded': 'false',
    'aria-controls': `${id}-form`, disabled: item.busy }, 'Choose the album');
  form.id = `${id}-form`;

  async function choose(album, button) {
    alert.clear();
    button.disabled = true;
    try {
      await api.post('/api/inbox', { folder: item.folder, albumId: album.id }, { signal });
      toast(`Importing ${item.name} as “${album.title}”.`);
      onImported();
    } catch (err) {
      if (err.name === 'AbortError') return;
      button.disabled = false;
      alert.say(err.message);
    }
  }

  async function search() {
    const q = input.value.trim();
    if (!q) return;
    alert.clear();
    found.replaceChildren(h('p', { class: 'loading-line' }, 'Searching…'));
    try {
      const answer = await api.get(`/api/search?q=${encodeURIComponent(q)}`, { signal });
      const albums = answer?.albums || [];
      found.replaceChildren(albums.length
        ? h('ul', { class: 'choices', 'aria-label': `Albums for ${item.name}` }, albums.map((a) => albumChoice(a, choose)))
        : h('p', { class: 'empty-line' }, `No album found for “${q}”.`));
    } catch (err) {
      found.replaceChildren();
      if (err.name !== 'AbortError') alert.say(err.message);
    }
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  open.addEventListener('click', () => {
    const opening = form.hidden;
    form.hidden = !opening;
    open.setAttribute('aria-expanded', String(opening));
    if (opening) {
      input.focus();
      if (!found.childElementCount) search();
    }
  });
  const where = item.folder && item.folder !== item.name ? item.folder : '';
  return h('li', { class: 'inbox-item', 'data-folder': item.folder },
    h('div', { class: 'inbox-head' },
      h('span', { class: 'inbox-icon', 'aria-hidden': 'true' }, icon('folder')),
      h('div', { class: 'job-text' },
        h('p', { class: 'row-title' }, item.name),
        h('p', { class: 'row-sub' }, [where, plural(item.count, 'file')].filter(Boolean).join(' · ')),
        h('p', { class: 'marks' },
          guess ? h('span', { class: 'guess' }, `Looks like ${guess}`) : h('span', { class: 'guess' }, 'No guess'),
          item.busy ? h('span', { class: 'mark state state-importing', 'data-busy': 'true' }, 'Importing…') : null)),
      open),
    form,
    alert.el);
}

function inboxSection({ signal, onImported }) {
  const alert = alertLine();
  const holder = h('div', { class: 'inbox-holder' });
  let asking = false;

  async function refresh() {
    if (asking) return;
    asking = true;
    if (!holder.childElementCount) holder.append(h('p', { class: 'loading-line' }, 'Looking in the Import folder…'));
    try {
      const items = (await api.get('/api/inbox', { signal })) || [];
      alert.clear();
      // An open album search stays open while the list is looked at again.
      const open = holder.querySelector('.pick-open[aria-expanded="true"]')?.closest('li')?.dataset.folder;
      const same = open !== undefined && items.some((i) => i.folder === open && !i.busy);
      if (same) {
        holder.querySelector('.loading-line')?.remove();
      } else {
        holder.replaceChildren(items.length
          ? h('ul', { id: 'inbox', class: 'inbox' }, items.map((item, i) => inboxItem(item, i, {
            signal, onImported: () => { onImported(); refresh(); } })))
          : h('p', { id: 'inbox-none', class: 'empty-line' },
            'Nothing in the Import folder. Drop album folders there and they show here.'));
      }
    } catch (err) {
      if (err.name === 'AbortError') return;
      holder.querySelector('.loading-line')?.remove();
      alert.say(err.message);
    } finally {
      asking = false;
    }
  }

  refresh();
  return {
    el: h('section', { class: 'group', 'aria-labelledby': 'inbox-title' },
      h('div', { class: 'group-head' },
        h('h2', { id: 'inbox-title' }, 'Import folder'),
        h('button', { type: 'button', class: 'quiet', id: 'inbox-again', onclick: () => refresh() }, 'Look again')),
      h('p', { class: 'muted' }, 'Folders dropped into Import, with a guess of what each is. Pick the album and it is imported.'),
      alert.el,
      holder),
    refresh,
  };
}

/* ---- The page ---- */

export function importsView({ me, signal }) {
  pageTitle('Imports');
  const alert = alertLine();
  const holder = h('div', { class: 'jobs-holder' },
    h('p', { class: 'loading-line' }, 'Loading…'));
  const uploads = h('div', { id: 'uploads', class: 'uploads' });
  const mayImport = !me.wishOnly;
  let inbox = null;
  let lastJobs = [];

  async function remove(job, button) {
    alert.clear();
    button.disabled = true;
    try {
      await api.del(`/api/jobs/${encodeURIComponent(job.id)}`, { signal });
      const item = button.closest('li');
      // Focus moves on to the next job rather than falling back to the page.
      const next = item?.nextElementSibling || item?.previousElementSibling;
      item?.remove();
      (next?.querySelector('button, a') || document.getElementById('imports-title'))?.focus();
      follow.now();
    } catch (err) {
      if (err.name === 'AbortError') return;
      button.disabled = false;
      alert.say(err.message);
    }
  }

  function list(jobs) {
    if (!jobs.length) {
      return h('p', { id: 'jobs-none', class: 'empty-line' },
        'No imports yet. Records you add show here while they are filed.');
    }
    return h('ul', { id: 'jobs', class: 'jobs' },
      jobs.map((job) => jobItem(job, { mayRemove: mayImport, remove })));
  }

  function showJobs(jobs) {
    // An Import-folder job that ended changes what the folder holds.
    const ended = lastJobs.some((old) => isActive(old) && old.inbox !== undefined &&
      jobs.some((j) => j.id === old.id && !isActive(j)));
    lastJobs = jobs;
    // A refresh keeps the keyboard where it was.
    const focused = document.activeElement?.closest?.('#jobs [data-id]')?.dataset.id;
    holder.replaceChildren(list(jobs));
    if (focused) holder.querySelector(`[data-id="${CSS.escape(focused)}"] button, [data-id="${CSS.escape(focused)}"] a`)?.focus();
    if (ended) inbox?.refresh();
  }

  // Jobs are asked for while any runs, and while files of this page are still on their way.
  const follow = followJobs(signal, showJobs,
    (jobs) => jobs.some(isActive) || allBatches().some((b) => b.state !== 'finished' && b.state !== 'failed'),
    (err) => {
      holder.querySelector('.loading-line')?.remove();
      alert.say(err.message);
    });

  let shownKeys = '';
  let finishedKeys = new Set(allBatches().filter((b) => b.state === 'finished').map((b) => b.key));
  function showUploads() {
    const now = travelling();
    const keys = now.map((b) => b.key).join(' ');
    if (keys !== shownKeys) {
      shownKeys = keys;
      uploads.replaceChildren(...now.map((b) => batchPanel(b, { signal, onDismiss: showUploads }).el));
    }
    // A batch just matched: its job (with the matching) is in the list now.
    const finished = allBatches().filter((b) => b.state === 'finished' && !finishedKeys.has(b.key));
    if (finished.length) {
      for (const b of finished) finishedKeys.add(b.key);
      follow.now();
    }
  }
  const unwatch = watchBatches(showUploads);
  signal?.addEventListener('abort', unwatch);
  showUploads();
  follow.now();

  const say = (text) => alert.say(text);
  const adding = mayImport ? pickers({ id: 'add', add: true, filesLabel: 'Add files', folderLabel: 'Add folder',
    onPicked: (picked, skipped, folder) => {
      alert.clear();
      if (startAdding(picked, skipped, folder, say)) follow.now();
    } }) : null;
  if (me.all) inbox = inboxSection({ signal, onImported: () => follow.now() });

  return h('div', { class: 'page' },
    h('section', { class: 'intro', 'aria-labelledby': 'imports-title' },
      h('h1', { id: 'imports-title', tabindex: '-1' }, 'Imports'),
      h('p', { class: 'muted' }, `Records on their way into ${me.name}.`),
      adding ? h('div', { class: 'add-loose' },
        adding.el,
        h('p', { class: 'hint' }, 'Songs that belong to no record in the catalogue are filed as they are.')) : null,
      alert.el),
    uploads,
    holder,
    inbox ? inbox.el : null);
}

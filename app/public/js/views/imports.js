// Import jobs of the library being looked at: what each is doing, how far it got, and removing
// the finished ones. The list refreshes by itself while a job is still running.

import { h } from '../dom.js';
import { api } from '../api.js';
import { alertLine, cover, icon, pageTitle, plural, seg } from './parts.js';

const POLL_MS = 3000;

const STATES = {
  downloading: 'Receiving files',
  importing: 'Importing',
  in_library: 'In your library',
  needs_review: 'Needs a look',
  failed: 'Failed',
  deleted: 'Deleted',
};

export function isActive(job) {
  return job.state === 'downloading' || job.state === 'importing';
}

function stateMark(job) {
  return h('span', { class: `mark state state-${job.state}` }, STATES[job.state] || job.state);
}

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

/** A job's state, note and progress; the album page shows it for the album's latest job. */
export function jobBox(job, { heading = 'h3' } = {}) {
  return h('div', { class: `job-box state-box-${job.state}`, id: 'album-job' },
    h(heading, { class: 'job-head' }, 'Import ', stateMark(job)),
    job.note ? h('p', { class: 'job-note' }, job.note) : null,
    isActive(job) || job.progress ? progressBar(job) : null);
}

function albumLink(job) {
  // Loose-file batches have no catalogue album to open.
  const id = String(job.albumId ?? '');
  if (!id || id.startsWith('add:')) return h('span', {}, job.title);
  return h('a', { href: `/album/${seg(id)}`, 'data-link': true }, job.title);
}

function jobItem(job, { mayRemove, remove }) {
  const removable = mayRemove && !isActive(job);
  return h('li', { class: `job state-box-${job.state}`, 'data-id': job.id, 'data-state': job.state },
    cover(job.coverSmall || job.cover, { size: 'medium' }),
    h('div', { class: 'job-text' },
      h('p', { class: 'row-title' }, albumLink(job)),
      job.artist ? h('p', { class: 'row-sub' }, job.artist) : null,
      h('p', { class: 'job-line' }, stateMark(job),
        job.note ? h('span', { class: 'job-note' }, job.note) : null),
      isActive(job) || job.progress ? progressBar(job) : null),
    removable
      ? h('button', { type: 'button', class: 'quiet remove', 'data-remove': job.id,
        'aria-label': `Remove ${job.title} from the list`, onclick: (e) => remove(job, e.currentTarget) },
      icon('close'), h('span', { class: 'remove-text' }, 'Remove'))
      : null);
}

export function importsView({ me, signal }) {
  pageTitle('Imports');
  const alert = alertLine();
  const holder = h('div', { class: 'jobs-holder' },
    h('p', { class: 'loading-line' }, 'Loading…'));
  let timer = 0;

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
      refresh();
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
      jobs.map((job) => jobItem(job, { mayRemove: !me.wishOnly, remove })));
  }

  async function refresh() {
    clearTimeout(timer);
    let jobs;
    try {
      jobs = (await api.get('/api/jobs', { signal })) || [];
    } catch (err) {
      if (err.name === 'AbortError') return;
      holder.querySelector('.loading-line')?.remove();
      alert.say(err.message);
      return;
    }
    if (!holder.isConnected) return;
    // A refresh keeps the keyboard where it was.
    const focused = document.activeElement?.closest?.('[data-id]')?.dataset.id;
    holder.replaceChildren(list(jobs));
    if (focused) holder.querySelector(`[data-id="${CSS.escape(focused)}"] button, [data-id="${CSS.escape(focused)}"] a`)?.focus();
    // Keep watching only while this page is shown and something is still moving.
    if (jobs.some(isActive)) {
      timer = setTimeout(() => {
        if (holder.isConnected && !signal?.aborted) refresh();
      }, POLL_MS);
    }
  }

  signal?.addEventListener('abort', () => clearTimeout(timer));
  refresh();
  return h('div', { class: 'page' },
    h('section', { class: 'intro', 'aria-labelledby': 'imports-title' },
      h('h1', { id: 'imports-title', tabindex: '-1' }, 'Imports'),
      h('p', { class: 'muted' }, `Records on their way into ${me.name}.`),
      alert.el),
    holder);
}

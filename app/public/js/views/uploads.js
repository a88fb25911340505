// What an import looks like while its files travel: the pickers, a bar per file and one for the
// whole batch (in bytes), the server's word on a refused file with a way to send it again, and
// then the matching: which songs were matched, which files were left out, which were matched by
// position only. Also the small dialog the app's "Add Files…" and "Add Folder…" open.

import { h } from '../dom.js';
import { api } from '../api.js';
import {
  ACCEPT_ADD, ACCEPT_AUDIO, addLoose, allBatches, bytes, dismiss, pickable, watchBatches,
} from '../upload.js';
import { icon, plural } from '../kit.js';

const FOLLOW_MS = 2000;

export function isActive(job) {
  return job.state === 'downloading' || job.state === 'importing';
}

/**
 * Two buttons, "Choose files…" and "Choose a folder…", with their hidden pickers. The button
 * press is what lets the browser open a picker. onPicked(picked, skipped, folderName).
 */
export function pickers({ id, add = false, onPicked, filesLabel = 'Choose files…', folderLabel = 'Choose a folder…' }) {
  const files = h('input', { id: `${id}-files`, type: 'file', multiple: true, accept: add ? ACCEPT_ADD : ACCEPT_AUDIO,
    hidden: true, 'aria-label': filesLabel, 'data-pick': 'files' });
  const folder = h('input', { id: `${id}-folder`, type: 'file', webkitdirectory: true, multiple: true, hidden: true,
    'aria-label': folderLabel, 'data-pick': 'folder' });
  const picked = (input, isFolder) => () => {
    const list = [...(input.files || [])];
    input.value = ''; // the same files may be picked again later
    if (!list.length) return;
    const { take, skipped } = pickable(list, { add });
    const top = isFolder ? (list[0].webkitRelativePath || '').split('/')[0] : '';
    onPicked(take, skipped, top);
  };
  files.addEventListener('change', picked(files, false));
  folder.addEventListener('change', picked(folder, true));
  const filesButton = h('button', { type: 'button', id: `${id}-files-button`, class: 'quiet pick',
    onclick: () => files.click() }, icon('disc'), filesLabel);
  const folderButton = h('button', { type: 'button', id: `${id}-folder-button`, class: 'quiet pick',
    onclick: () => folder.click() }, icon('folder'), folderLabel);
  return {
    el: h('div', { class: 'actions pickers' }, filesButton, folderButton, files, folder),
    openFiles: () => files.click(),
    openFolder: () => folder.click(),
    filesButton,
    folderButton,
  };
}

/** "2 files were skipped: they are not music." — or nothing. */
export function skippedLine(skipped, add = false) {
  if (!skipped) return '';
  const what = add ? 'not music or a cover picture' : 'not music';
  return skipped === 1 ? `1 file was skipped: it is ${what}.` : `${plural(skipped, 'file')} were skipped: they are ${what}.`;
}

/**
 * What the matching gave, as far as the job tells it: how many songs were matched, the files
 * left out, and a flag on pairings made by position only.
 */
export function matchResult(job, { compact = false } = {}) {
  const songs = job.songs || [];
  const left = job.left || [];
  const matched = Number(job.matched) || 0;
  const byOrder = Number(job.byOrder) || 0;
  if (!matched && !left.length) return null;
  if (compact) {
    // In a list of jobs: the same facts as lines (no nested list items), less what the job's
    // own note says already once it has an outcome.
    const note = job.note || '';
    return h('div', { class: 'match compact', 'data-match': job.id },
      h('p', { class: 'match-count' }, songs.length ? `${matched} of ${plural(songs.length, 'song')} matched`
        : `${plural(matched, 'file')} matched`),
      left.length && !note.includes('left out:') ? h('p', { class: 'match-left' }, `Left out: ${left.join(', ')}`) : null,
      byOrder && !note.includes('worth a check') ? h('p', { class: 'match-order' }, icon('warn'),
        `${plural(byOrder, 'song')} matched by order only, worth a check`) : null);
  }
  return h('div', { class: 'match', 'data-match': job.id },
    h('p', { class: 'match-count' }, icon('check'),
      songs.length ? `${matched} of ${plural(songs.length, 'song')} matched` : `${plural(matched, 'file')} matched`),
    songs.length ? h('details', { class: 'match-songs' },
      h('summary', {}, 'Songs this import brings'),
      h('ol', { class: 'match-list' }, songs.map((s) => h('li', {}, s)))) : null,
    left.length ? h('div', { class: 'match-left' },
      h('p', { class: 'match-head' }, `Left out (${left.length}): not a song of this record`),
      h('ul', { class: 'match-list left-list' }, left.map((name) => h('li', { 'data-left': name }, name)))) : null,
    byOrder ? h('p', { class: 'match-order' }, icon('warn'),
      `${plural(byOrder, 'song')} matched by order only, worth a check`) : null);
}

function fileRow(f) {
  const pid = `up-${f.id}`;
  const bar = h('progress', { id: pid, max: String(Math.max(1, f.size)), value: '0' });
  const amount = h('span', { class: 'progress-text' });
  const status = h('span', { class: 'up-status' });
  const retry = h('button', { type: 'button', class: 'quiet retry', hidden: true, 'data-retry': f.name,
    'aria-label': `Send ${f.name} again`, onclick: () => f.batch.retry(f) }, 'Retry');
  const row = h('li', { class: 'up-file', 'data-file': f.name },
    h('label', { for: pid, class: 'up-name' }, f.dir ? h('span', { class: 'up-dir' }, `${f.dir}/`) : null, f.name),
    h('div', { class: 'progress' }, bar, amount),
    h('p', { class: 'up-line' }, status, retry));
  let was = '';
  return {
    row,
    paint() {
      bar.value = f.state === 'done' ? Math.max(1, f.size) : Math.min(f.sent, f.size);
      amount.textContent = f.state === 'done' ? bytes(f.size) : `${bytes(f.sent)} of ${bytes(f.size)}`;
      row.dataset.state = f.state;
      if (was === f.state + f.error) return;
      was = f.state + f.error;
      status.textContent = { waiting: 'Waiting', sending: 'Sending…', done: 'Received', dropped: 'Left out' }[f.state]
        || f.error;
      status.className = `up-status${f.state === 'failed' ? ' alert' : ''}`;
      const wasFocused = document.activeElement === retry;
      retry.hidden = f.state !== 'failed' || f.batch.state !== 'sending';
      // The next refused file, or the batch's own line, takes the keyboard when Retry goes.
      if (wasFocused && retry.hidden) row.closest('.upload')?.querySelector('.retry:not([hidden]), h3')?.focus();
    },
  };
}

function batchStatus(batch) {
  const n = batch.files.length;
  const done = batch.count('done');
  const failed = batch.count('failed');
  switch (batch.state) {
    case 'starting': return 'Starting the import…';
    case 'failed': return batch.error;
    case 'finishing': return 'All files in. Matching them to the songs…';
    case 'finished': return `${done === n ? 'All files' : plural(done, 'file')} in and matched.`;
    default:
      if (!batch.sending() && failed) {
        return `${plural(failed, 'file')} could not be sent. Retry, or go on without ${failed === 1 ? 'it' : 'them'}.`;
      }
      return `Sending ${done} of ${plural(n, 'file')}…`;
  }
}

/**
 * One batch on its way: file rows, the whole-batch bar, status, and after the matching its
 * result and the job's line. job(): the latest word on the batch's job (the view follows it).
 */
export function batchPanel(batch, { signal = null, headingLevel = 'h3', latestJob = () => batch.job, onDismiss = null } = {}) {
  const total = Math.max(1, batch.total);
  const barId = `up-${batch.key}-all`;
  const bar = h('progress', { id: barId, max: String(total), value: '0', class: 'all' });
  const amount = h('span', { class: 'progress-text' });
  const status = h('p', { class: 'up-state', role: 'status' });
  const rows = batch.files.map(fileRow);
  const goOn = h('button', { type: 'button', class: 'quiet go-on', hidden: true, onclick: () => batch.goOn() },
    'Go on without them');
  const result = h('div', { class: 'up-result' });
  const list = h('ol', { class: 'up-files' }, rows.map((r) => r.row));
  const heading = h(headingLevel, { class: 'up-title', tabindex: '-1' },
    batch.kind === 'add' ? `Adding ${batch.label}` : `Importing ${batch.label}`);
  const done = onDismiss ? h('button', { type: 'button', class: 'quiet dismiss', hidden: true,
    onclick: () => { dismiss(batch); onDismiss(); } }, 'Done') : null;
  const el = h('section', { class: 'upload card', 'data-batch': batch.key, 'aria-label': heading.textContent },
    heading,
    h('div', { class: 'up-all' },
      h('label', { for: barId, class: 'up-name' }, 'All files'),
      h('div', { class: 'progress' }, bar, amount)),
    status,
    batch.skipped ? h('p', { class: 'hint up-skipped' }, skippedLine(batch.skipped, batch.kind === 'add')) : null,
    h('div', { class: 'actions' }, goOn, done),
    list,
    result);
  let shownJob = '';
  let said = '';

  function paint() {
    for (const r of rows) r.paint();
    const landed = batch.landed();
    bar.value = landed;
    amount.textContent = `${bytes(landed)} of ${bytes(batch.total)} · ${batch.count('done')} of ${plural(batch.files.length, 'file')}`;
    el.dataset.state = batch.state;
    const line = batchStatus(batch);
    if (line !== said) {
      said = line;
      status.textContent = line;
      status.className = `up-state${batch.state === 'failed' ? ' alert' : ''}`;
    }
    goOn.hidden = !(batch.state === 'sending' && !batch.sending() && batch.count('failed') && batch.count('done'));
    if (done) done.hidden = batch.state !== 'failed' && batch.state !== 'finished';
    const job = batch.state === 'finished' ? latestJob() : null;
    // The followed job comes anew every 2 seconds: only a change is shown (an open list stays open).
    if (job && JSON.stringify(job) !== shownJob) {
      shownJob = JSON.stringify(job);
      if (job.state === 'in_library') heading.textContent = `${batch.kind === 'add' ? 'Added' : 'Imported'} ${batch.label}`;
      result.replaceChildren(...[jobLine(job), matchResult(job)].filter(Boolean));
    }
  }

  let shown = false;
  const stop = watchBatches(() => {
    // A panel that left the page stops listening.
    if (el.isConnected) shown = true;
    else if (shown || signal?.aborted) {
      stop();
      return;
    }
    paint();
  });
  signal?.addEventListener('abort', () => stop());
  paint();
  return { el, paint };
}

const STATES = {
  downloading: 'Receiving files',
  importing: 'Importing',
  in_library: 'In your library',
  needs_review: 'Needs a look',
  failed: 'Failed',
  deleted: 'Deleted',
};

export function stateMark(job) {
  return h('span', { class: `mark state state-${job.state}`, 'data-job-state': job.state }, STATES[job.state] || job.state);
}

function jobLine(job) {
  return h('p', { class: 'job-line up-job', 'data-job': job.id }, stateMark(job),
    job.note && job.note !== STATES[job.state] ? h('span', { class: 'job-note' }, job.note) : null);
}

/**
 * Ask for the jobs every 2 seconds while one of the given ids is still running, calling
 * onJobs(jobs) with each answer; stops with signal (the page was left) or when all are over.
 */
export function followJobs(signal, onJobs, stillRunning = (jobs) => jobs.some(isActive), onError = () => {}) {
  let timer = 0;
  let stopped = false;
  async function look() {
    if (stopped || signal?.aborted) return;
    let jobs = null;
    try {
      jobs = (await api.get('/api/jobs', { signal })) || [];
    } catch (err) {
      if (err.name === 'AbortError') return;
      onError(err);
    }
    if (stopped || signal?.aborted) return;
    if (jobs) onJobs(jobs);
    if (!jobs || stillRunning(jobs)) timer = setTimeout(look, FOLLOW_MS);
  }
  signal?.addEventListener('abort', () => { stopped = true; clearTimeout(timer); });
  return {
    now() { clearTimeout(timer); look(); },
    later() { clearTimeout(timer); timer = setTimeout(look, FOLLOW_MS); },
    stop() { stopped = true; clearTimeout(timer); },
  };
}

/** The batches still travelling (finished ones live on as jobs). */
export function travelling() {
  return allBatches().filter((b) => b.state !== 'finished');
}

/**
 * The dialog of the app's "Add Files to Library…" / "Add Folder to Library…": a browser opens
 * a picker only from a press, so the dialog offers the button to press. onStarted(batch).
 */
export function openAddDialog(folder, onStarted) {
  document.getElementById('add-dialog')?.remove();
  const title = folder ? 'Add a folder to your library' : 'Add files to your library';
  const note = h('p', { class: 'alert', role: 'alert' });
  let dialog = null;
  const pick = pickers({ id: 'add-dialog', add: true, filesLabel: 'Choose files…', folderLabel: 'Choose a folder…',
    onPicked: (picked, skipped, top) => {
      if (!picked.length) {
        note.textContent = skipped ? 'No music files there' : '';
        return;
      }
      dialog.close();
      onStarted(addLoose(picked, { folder: top, skipped }));
    } });
  const choose = folder ? pick.folderButton : pick.filesButton;
  choose.classList.replace('quiet', 'primary');
  choose.setAttribute('autofocus', '');
  (folder ? pick.filesButton : pick.folderButton).hidden = true;
  dialog = h('dialog', { id: 'add-dialog', class: 'dialog', 'aria-labelledby': 'add-dialog-title' },
    h('h2', { id: 'add-dialog-title' }, title),
    h('p', { class: 'muted' }, folder
      ? 'Pick a folder: its songs and cover pictures are filed as they are, folders and all.'
      : 'Pick songs: they are filed as they are, each by its own tags.'),
    pick.el,
    note,
    h('div', { class: 'actions dialog-actions' },
      h('button', { type: 'button', class: 'quiet', id: 'add-dialog-cancel', onclick: () => dialog.close() }, 'Cancel')));
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  choose.focus();
  return dialog;
}

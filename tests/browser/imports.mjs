// Importing in a real browser: the owner imports an album's files through the picker (a refused
// file shows the server's words and is sent again), sees the bars reach the end and the matching
// result, follows the job to its outcome once the import side took the files; picks the album of
// a folder in the Import folder; adds a loose file through the app's add dialog; imports the missing
// songs of a record the library holds part of.
// Usage: node imports.mjs <base url> <screenshot folder> <owner>:<password> <picked folder> <queue folder>
// The catalogue's album 305 has four songs; the picked folder holds them (one known by position
// only), an extra song and a text file. The Import folder holds "Oro Blanco - Mareas".
import { mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkAxe, DESKTOP, expect, fail, launch, newPage, shoot as shootAt, signIn, text, ownerOf } from './harness.mjs';

const [base, shots, ownerArg, pickedDir, queue] = process.argv.slice(2);
const owner = ownerOf(ownerArg);
mkdirSync(shots, { recursive: true });

const WIDE = { width: 1920, height: 1080 };
const SONGS = ['01 Night Shift.flac', '02 - sodium lamps.mp3', 'untitled.mp3', 'clocking.m4a', 'Backstage Chat.mp3'];
const REFUSED = '02 - sodium lamps.mp3';
const sizeOf = (name) => statSync(join(pickedDir, name)).size;
const total = SONGS.reduce((sum, name) => sum + sizeOf(name), 0);

/** Phone and 1920 px wide, light and dark. */
async function shoot(page, name) {
  await page.setViewportSize(WIDE);
  await shootAt(page, shots, name, { dark: true });
  await page.setViewportSize(WIDE);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${shots}/${name}-wide-dark.png`, fullPage: true });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(DESKTOP);
}

const browser = await launch();
try {
  const page = await newPage(browser);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, owner);

  // ---- An album from the catalogue, imported through the files picker ----
  await page.goto(`${base}album/305`);
  await page.waitForSelector('#album-tracks');
  if (await page.$('#import-missing')) fail('"Import missing songs" offered for an album the library lacks');
  await page.click('#import');
  await page.waitForSelector('#import-pick:not([hidden])');
  // The first try of one file is refused, as a full drive would.
  let refusedOnce = false;
  await page.route('**/api/imports/*/file?*', (route) => {
    const name = new URL(route.request().url()).searchParams.get('name');
    if (name === REFUSED && !refusedOnce) {
      refusedOnce = true;
      return route.fulfill({ status: 507, contentType: 'application/json',
        body: JSON.stringify({ error: 'Not enough room on the music drive' }) });
    }
    return route.continue();
  });
  await page.setInputFiles('#import-files', [...SONGS, 'notes.txt'].map((n) => join(pickedDir, n)));
  await page.waitForSelector('.upload');
  expect(await text(page, '.upload .up-skipped'), '1 file was skipped: it is not music.', 'skipped files');
  expect(await page.$$eval('.up-file', (rows) => rows.map((r) => r.dataset.file)), SONGS, 'files sent');

  const refused = `.up-file[data-file="${REFUSED}"]`;
  await page.waitForSelector(`${refused}[data-state="failed"]`);
  await page.waitForFunction(() => document.querySelectorAll('.up-file[data-state="done"]').length === 4);
  if (!(await text(page, refused)).includes('Not enough room on the music drive')) fail('the server\'s words on a refused file');
  const bar = await page.$eval('.up-all progress', (p) => ({ value: p.value, max: p.max }));
  expect(bar, { value: total - sizeOf(REFUSED), max: total }, 'album bar without the refused file');
  for (const row of await page.$$eval('.up-file[data-state="done"] progress', (ps) => ps.map((p) => p.value === p.max))) {
    if (!row) fail('a file that landed shows a bar short of its end');
  }
  if (!(await text(page, '.upload .up-state')).includes('could not be sent')) fail('status of a refused file');
  await page.click(`${refused} .retry`);

  await page.waitForSelector('.upload[data-state="finished"]', { timeout: 30000 });
  expect(await page.$eval('.up-all progress', (p) => p.value), total, 'album bar at the end');
  expect(await page.$$eval('.up-file', (rows) => rows.map((r) => r.dataset.state)), Array(5).fill('done'), 'every file in');
  expect(await text(page, '.upload .match-count'), '4 of 4 songs matched', 'matched songs');
  expect(await page.$$eval('.upload [data-left]', (li) => li.map((l) => l.dataset.left)), ['Backstage Chat.mp3'], 'left out');
  expect(await text(page, '.upload .match-order'), '1 song matched by order only, worth a check', 'order flag');
  expect(await page.getAttribute('.upload [data-job-state]', 'data-job-state'), 'importing', 'job after the matching');
  if (await page.$('#import:not([hidden])')) fail('a second import offered while one runs');
  await shoot(page, 'import-album');

  // ---- The imports page follows the job; the import side takes the files ----
  await page.click('#nav-imports');
  const ep = '#jobs > li:has(a[href="/album/305"])';
  await page.waitForSelector(`${ep}[data-state="importing"]`);
  if (!(await text(page, ep)).includes('Left out: Backstage Chat.mp3')) fail('left-out file on the imports page');
  if (!(await text(page, ep)).includes('1 song matched by order only, worth a check')) fail('order flag on the imports page');
  if (await page.$(`${ep} [data-remove]`)) fail('a running job may be removed');
  const ready = join(queue, 'ready');
  const handed = readdirSync(ready);
  expect(handed.length, 1, 'hand-off folders');
  expect(readdirSync(join(ready, handed[0])).sort(), SONGS.filter((n) => n !== 'Backstage Chat.mp3').sort(),
    'files handed to the import side');
  rmSync(join(ready, handed[0]), { recursive: true });
  await page.waitForSelector(`${ep}[data-state="in_library"]`, { timeout: 15000 });
  const outcome = await text(page, ep);
  if (!outcome.includes('In your library · left out: Backstage Chat.mp3 · 1 song matched by order only, worth a check')) {
    fail(`outcome: ${outcome}`);
  }
  await page.waitForSelector(`${ep} [data-remove]`);

  // ---- The Import folder: its guess, a search prefilled with it, the album picked ----
  const mareas = '#inbox li[data-folder="Oro Blanco - Mareas"]';
  await page.waitForSelector(mareas);
  if (!(await text(page, mareas)).includes('Looks like Oro Blanco – Mareas')) fail(`guess: ${await text(page, mareas)}`);
  await page.click(`${mareas} .pick-open`);
  expect(await page.inputValue(`${mareas} input[type=search]`), 'Oro Blanco Mareas', 'search prefilled with the guess');
  await page.waitForSelector(`${mareas} button[data-album="307"]`);
  await shoot(page, 'import-folder');
  await page.click(`${mareas} button[data-album="307"]`);
  await page.waitForSelector('#jobs > li:has(a[href="/album/307"])');
  await page.waitForSelector('#jobs > li:has(a[href="/album/307"])[data-state="importing"]', { timeout: 20000 });

  // ---- The app's add dialog: Escape closes it; its button opens the picker ----
  await page.evaluate(() => globalThis.groovanceAdd(true));
  await page.waitForSelector('dialog#add-dialog[open]');
  expect(await page.evaluate(() => document.activeElement?.id), 'add-dialog-folder-button', 'focus in the folder dialog');
  if (await page.isVisible('#add-dialog-files-button')) fail('the folder dialog offers files');
  await checkAxe(page, 'add dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#add-dialog', { state: 'detached' });
  await page.evaluate(() => globalThis.groovanceAdd(false));
  await page.waitForSelector('dialog#add-dialog[open]');
  expect(await page.evaluate(() => document.activeElement?.id), 'add-dialog-files-button', 'focus in the files dialog');
  await page.setViewportSize(WIDE);
  await page.screenshot({ path: `${shots}/import-dialog-wide.png` });
  await page.setViewportSize(DESKTOP);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#add-dialog-files-button')]);
  await chooser.setFiles([join(pickedDir, 'Backstage Chat.mp3'), join(pickedDir, 'notes.txt')]);
  await page.waitForSelector('#add-dialog', { state: 'detached' });
  const loose = '#jobs > li[data-kind="add"]';
  await page.waitForSelector(`${loose}[data-state="importing"]`, { timeout: 20000 });
  const id = await page.getAttribute(loose, 'data-id');
  expect(await text(page, `${loose} .row-title`), '1 file', 'title of a loose file');
  // The import side files it and says so.
  writeFileSync(join(queue, 'add', id, 'result.json'), JSON.stringify({ added: 1, already: 0, unreadable: [], paths: [],
    albums: ['The Quiet Engines - Backstage'], error: '' }));
  await page.waitForSelector(`#jobs > li[data-id="${id}"][data-state="in_library"]`, { timeout: 15000 });
  if (!(await text(page, `#jobs > li[data-id="${id}"]`)).includes('Added 1 song')) fail('add outcome');
  await shoot(page, 'import-jobs');

  // ---- A record the library holds two songs of: only its missing songs are imported ----
  await page.goto(`${base}album/302`);
  await page.waitForSelector('#album-tracks');
  if (await page.$('#import:not([hidden])')) fail('the whole record offered although the library holds part of it');
  await page.click('#import-missing');
  await page.waitForSelector('#import-missing-pick:not([hidden])');
  await page.setInputFiles('#import-missing-files', [join(pickedDir, '03 Paper Boats.mp3')]);
  await page.waitForSelector('.upload[data-state="finished"]', { timeout: 30000 });
  expect(await text(page, '.upload .match-count'), '1 of 10 songs matched', 'songs of a fill');
  expect(await page.getAttribute('.upload [data-job-state]', 'data-job-state'), 'importing', 'fill job after matching');

  if (errors.length) fail(`errors in the page: ${errors.join('; ')}`);
  await page.close();
  console.log('imports ok');
} finally {
  await browser.close();
}

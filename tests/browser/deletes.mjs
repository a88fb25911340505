// Deleting, copying and saving in a real browser: the owner deletes a song and undoes it in its
// 8 seconds, deletes an album and sees it go, copies an album to Anna's library and sees it
// arrive, and saves an album's songs and one song as downloads; someone without the rights sees
// none of the delete and copy controls.
// Usage: node deletes.mjs <base url> <screenshot folder> <owner>:<password> <guest>:<password> <args as JSON>
// The JSON holds album ids ({name: id}), the folder of "Night Shift EP" in the main library, Anna's
// copy queue folder and Anna's music folder (the test plays the import side by moving the copy there).
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, fail, launch, newPage, ownerOf, shoot, signIn, text } from './harness.mjs';

const [base, shots, ownerArg, guestArg, argsJSON] = process.argv.slice(2);
const args = JSON.parse(argsJSON);
mkdirSync(shots, { recursive: true });
const url = (path) => base.replace(/\/$/, '') + path;
const EP = args.albums['Night Shift EP'];
const WIND = args.albums['Second Wind'];

const browser = await launch();
try {
  const page = await newPage(browser);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, ownerOf(ownerArg));

  // ---- A song deleted and undone in its 8 seconds ----
  await page.goto(url(`/library/album/${EP}`));
  await page.waitForSelector('#lib-tracks .song');
  await page.waitForSelector('#download-album'); // the record was found in the catalogue
  const row = '#lib-tracks .song:nth-child(2)';
  await page.click(`${row} .song-more`);
  await page.waitForSelector(`${row} .song-extra:not([hidden]) .del-ask`);
  await shoot(page, shots, 'library-album-keep');
  await page.click(`${row} .del-ask`);
  await page.waitForSelector('#deletes-bar .del-entry[data-state="pending"]');
  if (!(await text(page, '#deletes-bar')).includes('“Sodium Lamps”')) fail('the bar names the song');
  if (!(await page.$eval(row, (li) => li.classList.contains('going')))) fail('the row shows its song on the way out');
  // The keyboard reaches the bar's Undo.
  await page.focus('#deletes-bar .del-undo');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#deletes-bar .del-entry[data-state="undone"]');
  expect(await text(page, '#deletes-bar .del-message'), 'Kept: the deletion was undone', 'after undo');
  expect(await text(page, `${row} .del-ask`), 'Delete song', 'the row\'s button after undo');
  if (await page.$eval(row, (li) => li.classList.contains('going'))) fail('an undone song still looks deleted');

  // ---- One song saved ----
  const saved = mkdtempSync(join(tmpdir(), 'groovance-dl-'));
  const same = (a, b) => readFileSync(a).equals(readFileSync(b));
  const [single] = await Promise.all([page.waitForEvent('download'), page.click(`${row} .song-save`)]);
  expect(single.suggestedFilename(), '02 Sodium Lamps.mp3', 'the song\'s file name');
  await single.saveAs(join(saved, 'single.mp3'));
  if (!same(join(saved, 'single.mp3'), join(args.epFolder, '02 Sodium Lamps.mp3'))) fail('bytes of the song');

  // ---- The whole album saved, one file after another ----
  const files = readdirSync(args.epFolder).filter((n) => !n.startsWith('.')).sort();
  const got = [];
  page.on('download', (d) => got.push(d));
  await page.click('#download-album');
  await page.waitForFunction((n) => document.getElementById('download-status')?.textContent.startsWith(`${n} of ${n}`),
    files.length, { timeout: 30000 });
  expect(got.map((d) => d.suggestedFilename()), files, 'files saved, in order');
  for (const d of got) await d.saveAs(join(saved, d.suggestedFilename()));
  const differ = files.filter((n) => !same(join(saved, n), join(args.epFolder, n)));
  if (differ.length) fail(`bytes of ${differ.join(', ')}`);
  rmSync(saved, { recursive: true, force: true });

  // ---- Copied to Anna's library: on its way, then there ----
  await page.selectOption('#copy-album-to', 'anna');
  await page.click('#copy-album-go');
  await page.waitForSelector('#copy-album-status[data-state]');
  expect(await text(page, '#copy-album-status'), "On its way to Anna's crate…", 'after the copy');
  let handed = [];
  for (let i = 0; i < 50 && !handed.length; i += 1) {
    handed = readdirSync(args.annaCopy).filter((n) => !n.startsWith('.'));
    if (!handed.length) await page.waitForTimeout(100);
  }
  expect(handed.length, 1, 'folders handed to Anna\'s import');
  if (!handed[0].startsWith('The Quiet Engines - Night Shift EP (')) fail(`hand-over folder ${handed[0]}`);
  // The import side files it.
  mkdirSync(join(args.annaMusic, 'The Quiet Engines'), { recursive: true });
  renameSync(join(args.annaCopy, handed[0]), join(args.annaMusic, 'The Quiet Engines', 'Night Shift EP'));
  await page.waitForSelector('#copy-album-status[data-state="arrived"]', { timeout: 30000 });
  expect(await text(page, '#copy-album-status'), "Now in Anna's crate", 'once filed');
  await page.click('#copy-album-go');
  await page.waitForFunction(() => document.querySelector('.copy-box .alert')?.textContent);
  expect(await text(page, '.copy-box .alert'), 'Already in Anna\'s crate', 'a second copy');

  // ---- An album deleted: the bar counts down, then the album is gone ----
  await page.goto(url(`/library/album/${WIND}`));
  await page.waitForSelector('#delete-album');
  const artistPage = await page.$eval('#lib-album-artist', (a) => a.getAttribute('href'));
  const polls = [];
  page.on('request', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === '/api/deletes') polls.push(Date.now());
  });
  await page.click('#delete-album');
  await page.waitForSelector('#deletes-bar .del-entry[data-state="pending"] .del-undo');
  if (!/To be deleted in \d s/.test(await text(page, '#deletes-bar .del-message'))) fail('the countdown');
  await shoot(page, shots, 'delete-pending');
  await page.waitForURL((u) => u.pathname === artistPage, { timeout: 60000 });
  await page.waitForSelector('#deletes-bar .del-entry[data-state="done"]');
  expect(await text(page, '#deletes-bar .del-message'), '2 songs deleted', 'what was done');
  // Asked once a second while it waited and ran, then not at all.
  const asked = polls.length;
  await page.waitForTimeout(2500);
  expect(polls.length, asked, 'asks after the deletion was done');
  const gaps = polls.slice(1).map((t, i) => t - polls[i]);
  if (asked < 5 || gaps.some((g) => g < 900)) fail(`asked ${asked} times, gaps ${gaps.join(', ')} ms`);
  await page.goto(url('/library/albums'));
  await page.waitForSelector('#lib-albums .tile');
  if (await page.$(`#lib-albums .tile[data-id="${WIND}"]`)) fail('the deleted album is still listed');

  // ---- The list of recent deletions ----
  await page.click('#nav-home');
  await page.click('#home-deletions');
  await page.waitForSelector('#deletions .del-row');
  const rows = await page.$$eval('#deletions .del-row', (lis) => lis.map((li) => [li.dataset.state,
    li.querySelector('.row-title').textContent, li.querySelector('.del-what').textContent]));
  expect(rows, [['done', 'Second Wind', '2 songs deleted'], ['undone', 'Sodium Lamps', 'Kept: the deletion was undone']],
    'recent deletions');
  await shoot(page, shots, 'deletions', { dark: true });

  // ---- The catalogue's page of a record in the library offers its songs too ----
  await page.goto(url('/album/305'));
  await page.waitForSelector('#album-tracks');
  if (!(await page.$('#download-album'))) fail('no Download on the catalogue page of a record in the library');

  if (errors.length) fail(`page errors: ${errors.join('; ')}`);

  // ---- Someone who may neither delete nor copy here ----
  const guest = await newPage(browser);
  await signIn(guest, base, ownerOf(guestArg));
  await guest.goto(url(`/library/album/${EP}`));
  await guest.waitForSelector('#lib-tracks .song');
  await guest.waitForSelector('#download-album');
  for (const sel of ['#delete-album', '#copy-album-to', '.del-ask']) {
    if (await guest.$(sel)) fail(`${sel} shown to someone who may not use it`);
  }
  await guest.goto(url('/'));
  await guest.waitForSelector('#lib-title');
  if (await guest.$('#home-deletions')) fail('recent deletions offered to someone who may not delete');
  console.log('deletes: ok');
} finally {
  await browser.close();
}

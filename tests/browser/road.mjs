// The whole road in a real browser: the owner imports an album from its catalogue page, follows the
// job until it is in the library (beets, FFmpeg and the worker for real), sees the songs held on the
// same page, then plays the album from the library.
// Usage: node road.mjs <base url> <screenshot folder> <owner>:<password> <album id> <file>...
import { mkdirSync } from 'node:fs';
import { expect, fail, launch, newPage, shoot, signIn, text, ownerOf } from './harness.mjs';

const [base, shots, ownerArg, albumId, ...files] = process.argv.slice(2);
const owner = ownerOf(ownerArg);
mkdirSync(shots, { recursive: true });

const browser = await launch();
try {
  const page = await newPage(browser);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, owner);
  await page.goto(`${base}album/${albumId}`);
  await page.waitForSelector('#album-tracks');
  expect(await page.$$eval('#album-tracks .track', (rows) => rows.map((r) => r.dataset.state)),
    Array(files.length).fill('missing'), 'songs before the import');
  await page.click('#import');
  await page.waitForSelector('#import-pick:not([hidden])');
  await page.setInputFiles('#import-files', files);
  await page.waitForSelector('.upload[data-state="finished"]', { timeout: 30000 });
  // The job is followed through beets to its outcome, then the page shows the songs held.
  await page.waitForSelector('[data-job-state="in_library"]', { timeout: 90000 })
    .catch(async () => fail(`the job did not reach the library: ${await text(page, 'main')}`));
  await page.waitForFunction((n) => document.querySelectorAll('#album-tracks .track[data-state="have"]').length === n,
    files.length, { timeout: 20000 }).catch(async () => fail(`songs held after the import: ${await text(page, '#album-tracks')}`));
  expect(await text(page, '#album-have'), `All ${files.length} songs are in your library`, 'held line');
  await shoot(page, shots, 'road-album-held');

  // Played from the library, through Navidrome (which noticed the new songs by itself).
  await page.waitForSelector('#album-library', { timeout: 20000 });
  await page.click('#album-library');
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#play-album');
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > 0.3),
    null, { timeout: 15000 }).catch(() => fail('the imported album does not play'));
  if (errors.length) fail(`page errors: ${errors.join('; ')}`);
  console.log('ok');
} finally {
  await browser.close();
}

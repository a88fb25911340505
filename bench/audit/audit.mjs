// Lighthouse 12 on pages of the web interface, signed in, in Debian's chromium: the mobile and
// the desktop preset. Prints one line of scores a page and preset, writes each full report.
// Usage: node audit.mjs <base url> <session json> <report folder> <path>...
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import puppeteer from 'puppeteer-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';

const [base, session, reports, ...paths] = process.argv.slice(2);
mkdirSync(reports, { recursive: true });
const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox'); // chromium will not start as root without it
const browser = await puppeteer.launch({ executablePath, headless: true, args, defaultViewport: null });
const page = await browser.newPage();
// The page keeps its sign-in in localStorage; Lighthouse is told not to clear it.
await page.goto(base + '/manifest.webmanifest');
await page.evaluate((value) => localStorage.setItem('groovance.session', value), session);

const results = [];
for (const [preset, config] of [['mobile', undefined], ['desktop', desktopConfig]]) {
  for (const path of paths) {
    const run = await lighthouse(base + path, {
      output: 'json', logLevel: 'error', disableStorageReset: true,
      onlyCategories: ['performance', 'accessibility', 'best-practices'],
    }, config, page);
    const c = run.lhr.categories;
    const score = (k) => Math.round((c[k]?.score ?? 0) * 100);
    const row = { preset, path, performance: score('performance'), accessibility: score('accessibility'),
                  bestPractices: score('best-practices') };
    const failed = Object.values(run.lhr.audits)
      .filter((a) => a.score !== null && a.score < 0.9 && a.scoreDisplayMode !== 'informative' &&
                     a.scoreDisplayMode !== 'manual' && a.scoreDisplayMode !== 'notApplicable')
      .map((a) => a.id);
    row.below = failed;
    results.push(row);
    const name = `${preset}-${path.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_|_$/g, '') || 'home'}.json`;
    writeFileSync(`${reports}/${name}`, run.report);
    console.log(JSON.stringify(row));
  }
}
await browser.close();

// The shell offline: on 127.0.0.1 the page registers its service worker and can be installed; the
// worker keeps the shell and never the server's answers, the relay or the music; once the server
// is stopped, a reload still shows the page, saying the server is not answering.
// Usage: node offline.mjs <base url> <screenshot folder> <owner>:<password>
// It prints "stop the server" and waits for a line on its input before the part without a server.
import { mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { DESKTOP, expect, fail, launch, signIn, text } from './harness.mjs';

const [base, shots, ownerArg] = process.argv.slice(2);
const at = ownerArg.indexOf(':');
const owner = { name: ownerArg.slice(0, at), password: ownerArg.slice(at + 1) };
mkdirSync(shots, { recursive: true });

const input = createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();
const browser = await launch();

try {
  const context = await browser.newContext({ viewport: DESKTOP });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, owner);

  // The worker takes charge of the page.
  expect(await page.evaluate(() => window.isSecureContext), true, 'secure context on 127.0.0.1');
  const scope = await page.evaluate(() => Promise.race([navigator.serviceWorker.ready.then((r) => r.scope),
    new Promise((done) => setTimeout(() => done('no worker is ready'), 10000))]));
  expect(scope, base, 'scope of the service worker');
  await page.reload();
  await page.waitForSelector('#me');
  expect(await page.evaluate(() => Boolean(navigator.serviceWorker.controller)), true, 'page controlled by the worker');

  // Installable: a manifest with what an installed app needs, and no installability error (a
  // context of its own is like a private window, which can never install).
  const cdp = await context.newCDPSession(page);
  const manifest = await cdp.send('Page.getAppManifest');
  expect(manifest.errors, [], 'manifest errors');
  const parsed = JSON.parse(manifest.data);
  expect([parsed.name, parsed.start_url, parsed.display], ['Groovance', '/', 'standalone'], 'manifest');
  const sizes = parsed.icons.map((i) => i.sizes);
  for (const size of ['192x192', '512x512']) if (!sizes.includes(size)) fail(`no ${size} icon in the manifest`);
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  expect(installabilityErrors.map((e) => e.errorId).filter((id) => id !== 'in-incognito'), [], 'installability errors');

  // What the worker keeps: the shell, never the server's answers, the relay or the music.
  await page.evaluate(async () => {
    const c = JSON.parse(localStorage.getItem('groovance.session'));
    const q = new URLSearchParams({ u: c.u, s: c.s, t: c.t, v: '1.16.1', c: 'groovance', f: 'json' });
    await fetch(`/nd/rest/ping?${q}`);
    await fetch('/api/me');
  });
  const keptPaths = await page.evaluate(async () => {
    const paths = [];
    for (const name of await caches.keys()) {
      for (const r of await (await caches.open(name)).keys()) paths.push(new URL(r.url).pathname);
    }
    return paths;
  });
  for (const path of ['/index.html', '/js/app.js', '/js/player/index.js', '/style.css', '/manifest.webmanifest', '/icon-192.png']) {
    if (!keptPaths.includes(path)) fail(`the shell file ${path} is not kept: ${keptPaths.join(' ')}`);
  }
  const wrong = keptPaths.filter((p) => /^\/(api|dl|nd)\//.test(p));
  expect(wrong, [], 'answers of the server or the relay that were kept');
  expect((await page.evaluate(() => caches.keys())).length, 1, 'caches of the worker');

  // The server goes away; a reload still shows the page, which says so.
  console.log('stop the server');
  await lines.next();
  input.close();
  await page.goto(`${base}library/albums`).catch(() => {});
  await page.waitForSelector('#problem-title', { timeout: 10000 }).catch(async () => fail(`offline page: ${await text(page, 'body')}`));
  expect(await text(page, '#problem-title + .alert'), 'Groovance is not answering. Is it running?', 'message offline');
  await page.screenshot({ path: `${shots}/offline-desktop.png` });

  if (errors.length) fail(`errors in the page: ${errors.join('; ')}`);
  console.log('offline ok');
} finally {
  await browser.close();
}

// The web interface over a large library, in Debian's chromium through playwright-core (the
// browser tests' node_modules): first cover on the home page, the artists scrolled to the end,
// search as you type, and the gap between two songs. Prints one JSON line of figures.
// Usage: node library_bench.mjs '{"base", "session": {u, s, t}, "album", "loads", "gaps", "artists"}'
import { DESKTOP, launch } from '../tests/browser/harness.mjs';

const config = JSON.parse(process.argv[2]);
const { base, album, loads, gaps } = config;
const session = JSON.stringify(config.session);
const QUERIES = ['blue', 'night river', 'golden 12', 'velvet ocean', 'the'];
const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
const log = (...a) => console.error(...a);

/** A fresh context (cold cache), signed in before any script of the page runs. */
async function signedIn() {
  const context = await browser.newContext({ viewport: DESKTOP });
  await context.addInitScript((s) => localStorage.setItem('groovance.session', s), session);
  const page = await context.newPage();
  page.on('pageerror', (e) => log('page error:', e.message));
  return { context, page };
}

/** Navigation start to the first shelf cover loaded: the image's responseEnd, else the moment seen. */
async function firstCover() {
  const { context, page } = await signedIn();
  await page.goto(base + '/', { waitUntil: 'commit' });
  const ms = await page.evaluate(() => new Promise((done, fail) => {
    const give = setTimeout(() => fail(new Error('no shelf cover within 30 s')), 30000);
    const look = () => {
      const img = [...document.querySelectorAll('#shelves .tile img')].find((i) => i.complete && i.naturalWidth > 0);
      if (!img) return requestAnimationFrame(look);
      clearTimeout(give);
      const entry = performance.getEntriesByName(img.currentSrc)[0];
      done(entry && entry.responseEnd > 0 ? entry.responseEnd : performance.now());
    };
    look();
  }));
  await context.close();
  return ms;
}

/** Scroll the artists from top to bottom with wheel steps, timing every frame while it goes. */
async function scrollArtists() {
  const { context, page } = await signedIn();
  await page.goto(base + '/library/artists');
  await page.waitForSelector('#lib-artists .row', { timeout: 30000 });
  // The frame time of this browser, measured while nothing moves.
  const frameMs = await page.evaluate(() => new Promise((done) => {
    const t = [];
    const tick = (now) => {
      t.push(now);
      if (t.length < 61) requestAnimationFrame(tick);
      else done(t.slice(1).map((x, i) => x - t[i]).sort((a, b) => a - b)[30]);
    };
    requestAnimationFrame(tick);
  }));
  await page.evaluate(() => {
    window.frames_ = [];
    const tick = (now) => { window.frames_.push(now); if (!window.stopFrames) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await page.mouse.move(DESKTOP.width / 2, DESKTOP.height / 2);
  let steps = 0;
  for (let still = 0; still < 20 && steps < 5000; steps += 1) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(16);
    const at = await page.evaluate(() => ({
      bottom: scrollY + innerHeight >= document.documentElement.scrollHeight - 2,
      rows: document.querySelectorAll('#lib-artists .row').length,
    }));
    still = at.bottom && at.rows >= config.artists ? still + 1 : 0;
  }
  const r = await page.evaluate(() => {
    window.stopFrames = true;
    const f = window.frames_;
    return { intervals: f.slice(1).map((x, i) => x - f[i]), rows: document.querySelectorAll('#lib-artists .row').length };
  });
  await context.close();
  if (r.rows < config.artists) throw new Error(`the artists list shows ${r.rows} rows, want ${config.artists}`);
  const dropped = r.intervals.filter((x) => x > 1.5 * frameMs).length;
  return { rows: r.rows, steps, frames: r.intervals.length, frameMs, dropped, longest: Math.max(...r.intervals) };
}

/** For each query: the last keystroke's input event to the frame after the results replaced the hint. */
async function search() {
  const { context, page } = await signedIn();
  await page.goto(base + '/library/search');
  await page.waitForSelector('#lib-q');
  const out = [];
  for (const q of QUERIES) {
    await page.fill('#lib-q', '');
    await page.waitForSelector('#lib-found .hint-line');
    await page.evaluate(() => {
      const box = document.getElementById('lib-q');
      const found = document.getElementById('lib-found');
      window.searchTimes = { last: 0, shown: 0 };
      performance.clearResourceTimings(); // the buffer holds 250 entries, and each answer brings covers
      box.addEventListener('input', () => { window.searchTimes.last = performance.now(); window.searchTimes.shown = 0; });
      new MutationObserver((_, obs) => {
        const want = box.value.trim();
        const asked = new URLSearchParams(location.search).get('q');
        if (!want || asked !== want) return;
        if (!found.querySelector('#lib-found-artists, #lib-found-albums, #lib-found-songs, #lib-found-none')) return;
        obs.disconnect();
        requestAnimationFrame(() => { window.searchTimes.shown = performance.now(); });
      }).observe(found, { childList: true, subtree: true });
    });
    await page.focus('#lib-q');
    await page.keyboard.type(q, { delay: 90 });
    await page.waitForFunction(() => window.searchTimes.shown > 0, null, { timeout: 15000 });
    // Where the time went: the wait before the request, the request through the relay, the drawing.
    const t = await page.evaluate(() => {
      const asks = performance.getEntriesByType('resource').filter((e) => e.name.includes('/search3'));
      const ask = asks[asks.length - 1];
      return { ...window.searchTimes, sent: ask?.startTime ?? NaN, answered: ask?.responseEnd ?? NaN };
    });
    const none = await page.$('#lib-found-none');
    out.push({ q, ms: t.shown - t.last, wait: t.sent - t.last, answer: t.answered - t.sent, draw: t.shown - t.answered,
      found: !none });
  }
  await context.close();
  return out;
}

/** Waits in the page for the next song to advance, from `from` on; resolves to the ms it took. */
const PLAYS = `(from, key) => new Promise((done, fail) => {
  const give = setTimeout(() => { clearInterval(poll); fail(new Error('the next song did not play within 15 s')); }, 15000);
  const poll = setInterval(() => {
    const a = [...document.querySelectorAll('audio')].find((x) => x.dataset.key && x.dataset.key !== key &&
      !x.paused && x.currentTime > 0);
    if (!a) return;
    clearInterval(poll);
    clearTimeout(give);
    done(performance.now() - from());
  }, 1);
})`;

/** "next" clicked while a song plays, and songs left to end on their own. */
async function gapsBetweenSongs() {
  const { context, page } = await signedIn();
  await page.goto(base + `/library/album/${encodeURIComponent(album)}`);
  await page.waitForSelector('#play-album:not([disabled])', { timeout: 30000 });
  await page.click('#play-album');
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > 0.2),
    null, { timeout: 15000 });
  const key = () => page.evaluate(() => [...document.querySelectorAll('audio')].find((a) => !a.paused)?.dataset.key || '');
  const next = [];
  for (let i = 0; i < gaps; i += 1) {
    const was = await key();
    next.push(await page.evaluate(`(async () => {
      const plays = ${PLAYS};
      const t0 = performance.now();
      const wait = plays(() => t0, ${JSON.stringify(was)});
      document.getElementById('next').click();
      return wait;
    })()`));
    await page.waitForTimeout(400); // into the song, before the next change
  }
  // Back to the first song, then let each one end by itself.
  await page.click('#play-album');
  const ends = [];
  for (let i = 0; i < gaps; i += 1) {
    await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > 0.1),
      null, { timeout: 15000 });
    const was = await key();
    ends.push(await page.evaluate(`(async () => {
      const plays = ${PLAYS};
      const old = [...document.querySelectorAll('audio')].find((a) => a.dataset.key === ${JSON.stringify(was)});
      let end = 0;
      let last = 0;
      let seen = -1;
      // The end is the "ended" event, or the old song's last advance if it is stopped before that.
      old.addEventListener('ended', () => { end = performance.now(); }, { once: true });
      const watch = setInterval(() => { if (old.currentTime !== seen) { seen = old.currentTime; last = performance.now(); } }, 1);
      try {
        return await plays(() => end || last, ${JSON.stringify(was)});
      } finally {
        clearInterval(watch);
      }
    })()`));
  }
  await context.close();
  return { next, ends };
}

try {
  const covers = [];
  for (let i = 0; i < loads; i += 1) covers.push(await firstCover());
  log('first cover', covers);
  const scroll = await scrollArtists();
  log('scroll', JSON.stringify(scroll));
  const found = await search();
  log('search', JSON.stringify(found));
  const { next, ends } = await gapsBetweenSongs();
  log('gaps', JSON.stringify({ next, ends }));
  console.log(JSON.stringify({ covers, scroll, search: found, next, ends }));
} finally {
  await browser.close();
}

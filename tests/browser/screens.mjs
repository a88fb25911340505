// Every page and panel of the web interface, photographed at phone width (390x844) and on a wide
// desktop (1920x1080), in the light and the dark scheme, with a song playing. Each view is checked
// first: nothing wider than the screen, finger-sized controls on the phone, no serious or critical
// axe violation in either scheme, and at 1920 a content column that is neither a thin strip nor
// lines of text stretched across the screen. The widths seen at 1920 are printed for review.
// Usage: node screens.mjs <base url> <screenshot folder> <owner>:<password> <ids as JSON>
// The ids are {album: {name: id}, artist: {name: id}, song: {title: id}, playlist: id} of the library
// made by tests/test_browser_screens.py; "South" on "Second Wind" has lyrics in a file beside it.
import { mkdirSync } from 'node:fs';
import { checkAxe, checkPhone, fail, launch, PHONE, settle, signIn } from './harness.mjs';

const [base, shots, ownerArg, idsArg] = process.argv.slice(2);
const at = ownerArg.indexOf(':');
const owner = { name: ownerArg.slice(0, at), password: ownerArg.slice(at + 1) };
const ids = JSON.parse(idsArg);
mkdirSync(shots, { recursive: true });

const WIDE = { width: 1920, height: 1080 };
const SIZES = [['phone', PHONE], ['wide', WIDE]];
const SCHEMES = ['light', 'dark'];
// At 1920 the page's content must be at least this wide, and no line of text wider than this.
const THINNEST = 600;
const LONGEST_LINE = 1100;

const tap = (selector) => (page) => page.click(selector);
const run = (what) => (page) => page.evaluate((c) => window.groovanceDo(c), what);

/** Go to a page as a link in the page would, so the music goes on. */
const visit = (page, path) => page.evaluate((p) => {
  history.pushState(null, '', p);
  dispatchEvent(new PopStateEvent('popstate'));
}, path);

/**
 * The views, in the order they are visited. A view is a page (`path`) or a panel opened over the
 * page before it (`open`, and `close` when done); `ready` is what shows once it is filled in.
 * Panels are photographed as the screen shows them, pages whole; `narrow` pages are narrow by design.
 */
const VIEWS = [
  { name: 'home', path: '/', ready: '#home-newest .tile' },
  { name: 'catalogue-search', path: '/search?q=Marta%20Vell', ready: '#found-albums .tile' },
  { name: 'catalogue-artist', path: '/artist/27', ready: '#artist-top li' },
  { name: 'catalogue-album', path: '/album/302', ready: '#album-tracks li' },
  { name: 'wishes', path: '/wishes', ready: '#wishes li' },
  { name: 'requests', path: '/requests', ready: '#requests li' },
  { name: 'imports', path: '/imports', ready: '#jobs li' },
  { name: 'library-albums', path: '/library/albums', ready: '#lib-albums .tile' },
  { name: 'library-artists', path: '/library/artists', ready: '#lib-artists .row' },
  { name: 'library-artist', path: `/library/artist/${ids.artist['Marta Vell']}`, ready: '#lib-artist-albums .tile' },
  { name: 'library-album', path: `/library/album/${ids.album['Second Wind']}`, ready: '#lib-tracks .song.now' },
  { name: 'record-player', open: run('player'), ready: '#player.open', close: null },
  { name: 'more', open: tap('#options-toggle'), ready: '#options:not([hidden])', close: tap('#options-close') },
  { name: 'credits', open: run('credits'), ready: '#credits-list', close: tap('#credits-close') },
  { name: 'queue', open: run('upnext'), ready: '#queue-list .queue-item', close: tap('#queue-close') },
  { name: 'lyrics', open: run('lyrics'), ready: '#lyrics-body > :not(.loading-line)', close: tap('#lyrics-close') },
  { name: 'library-search', path: '/library/search?q=harbour', ready: '#lib-found-songs .song' },
  { name: 'favourites', path: '/library/favourites', ready: '#fav-songs .song' },
  { name: 'genres', path: '/library/genres', ready: '#lib-genres .row' },
  { name: 'genre', path: '/library/genre/Folk', ready: '#genre-songs .song' },
  { name: 'playlists', path: '/library/playlists', ready: '#lib-playlists .tile' },
  { name: 'playlist', path: `/library/playlist/${ids.playlist}`, ready: '#playlist-songs .song' },
  { name: 'sign-in', open: tap('#signout'), ready: '#signin-form', narrow: true },
];

/** A page whole is taken with the screen made as tall as the page, so that the player bar sits at
 * its foot and not across the middle; a panel is taken as the screen shows it. */
async function photograph(page, path, whole) {
  const screen = page.viewportSize();
  const height = whole ? await page.evaluate(() => document.documentElement.scrollHeight) : screen.height;
  if (height > screen.height) {
    await page.setViewportSize({ width: screen.width, height });
    await settle(page);
  }
  await page.screenshot({ path });
  if (height > screen.height) await page.setViewportSize(screen);
}

/** What sticks out sideways, and at 1920 how wide the content and its longest line of text are. */
const measure = (page) => page.evaluate(() => {
  const out = [];
  const over = document.documentElement.scrollWidth - innerWidth;
  if (over > 0) out.push(`the page is ${over}px wider than the screen`);
  // Parts of a strip that scrolls sideways by itself (the page list) may run past the edge.
  const scrolled = (el) => {
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflowX !== 'visible') return true;
    }
    return false;
  };
  for (const el of document.querySelectorAll('body *')) {
    const box = el.getBoundingClientRect();
    if (box.width && box.height && getComputedStyle(el).visibility !== 'hidden' && box.right > innerWidth + 1
      && !scrolled(el) && out.length < 6) {
      out.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${el.className} ends at ${Math.round(box.right)}px`);
    }
  }
  const view = document.getElementById('view');
  let left = Infinity;
  let right = -Infinity;
  for (const child of view.children) {
    const box = child.getBoundingClientRect();
    if (!box.width) continue;
    left = Math.min(left, box.left);
    right = Math.max(right, box.right);
  }
  // The longest line of text as drawn (each line box of each text), not the width of its block.
  let line = 0;
  const texts = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let n = texts.nextNode(); n; n = texts.nextNode()) {
    if (!n.textContent.trim()) continue;
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) line = Math.max(line, r.width);
  }
  return { out, content: Math.round(right - left), left: Math.round(left), line: Math.round(line) };
});

const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
const seen = [];
// Every view is seen whatever an earlier one showed; the faults of all are told at the end.
const faults = [];
try {
  const context = await browser.newContext({ viewport: WIDE, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await signIn(page, base, owner).catch((e) => fail(`${e.message}\nerrors in the page: ${errors.join('; ')}`));

  // The song with lyrics plays throughout (it lasts longer than the run).
  await visit(page, `/library/album/${ids.album['Second Wind']}`);
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await page.waitForFunction(() => document.getElementById('now-title')?.textContent === 'South');
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > 0.3),
    null, { timeout: 15000 }).catch(() => fail('the song does not play'));

  for (const view of VIEWS) {
    if (view.path) await visit(page, view.path);
    else await view.open(page);
    await page.waitForSelector(view.ready, { timeout: 15000 })
      .catch(async () => {
        await page.screenshot({ path: `${shots}/${view.name}-failed.png` });
        fail(`${view.name}: ${view.ready} does not show; the screen says: `
          + `${(await page.innerText('body')).replace(/\s+/g, ' ').slice(0, 600)}`);
      });
    for (const [size, viewport] of SIZES) {
      await page.setViewportSize(viewport);
      for (const scheme of SCHEMES) {
        await page.emulateMedia({ colorScheme: scheme });
        await settle(page);
        const name = `${view.name}-${size}-${scheme}`;
        const m = await measure(page);
        if (m.out.length) faults.push(`${name}: ${m.out.join('; ')}`);
        await (size === 'phone' && scheme === 'light' ? checkPhone(page, name) : checkAxe(page, name))
          .catch((e) => faults.push(e.message));
        if (size === 'wide' && scheme === 'light') {
          seen.push(`${view.name}: content ${m.content}px from x=${m.left}, longest text ${m.line}px`);
          if (!view.narrow && !view.open && m.content < THINNEST) faults.push(`${name}: the content is a ${m.content}px strip`);
          if (m.line > LONGEST_LINE) faults.push(`${name}: a line of text ${m.line}px long`);
        }
        await photograph(page, `${shots}/${name}.png`, !view.open);
      }
    }
    // The record player is left as the phone's button leaves it.
    if (view.name === 'record-player') {
      await page.setViewportSize(PHONE);
      await page.click('#player-more');
      await page.waitForSelector('#player:not(.open)');
    } else if (view.close) {
      await view.close(page);
    }
    await page.setViewportSize(WIDE);
  }
  console.log(`${VIEWS.length * 4} screenshots in ${shots}\nat 1920:\n  ${seen.join('\n  ')}`);
  if (errors.length) faults.push(`errors in the page: ${errors.join('; ')}`);
  if (faults.length) fail(`${faults.length} faults:\n${faults.join('\n')}`);
} finally {
  await browser.close();
}

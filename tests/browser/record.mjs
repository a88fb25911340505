// The record player and the data saver in a real browser: a seek in a live transcode, the cover
// turning as a record, the platter spinning up and down, the scratch, and the pause at the end of
// a side; each switch through the app's commands and the state the page tells the app.
// Usage: node record.mjs <base url> <screenshot folder> <owner>:<password> <albums as JSON {name: id}>
// The library is the one of tests/test_browser_player.py: "First Light" holds Morning, Noon and
// Evening, 8-second tones.
import { mkdirSync } from 'node:fs';
import { DESKTOP, expect, fail, launch, signIn, text } from './harness.mjs';

const [base, shots, ownerArg, albumsArg] = process.argv.slice(2);
const at = ownerArg.indexOf(':');
const owner = { name: ownerArg.slice(0, at), password: ownerArg.slice(at + 1) };
const albums = JSON.parse(albumsArg);
mkdirSync(shots, { recursive: true });

const browser = await launch(['--autoplay-policy=no-user-gesture-required']);

/** The audio element of the song in the bar (the one whose source is set and not paused first). */
const element = (page) => page.evaluate(() => {
  const all = [...document.querySelectorAll('audio')].filter((a) => a.src);
  const a = all.find((x) => !x.paused) || all[0];
  return a ? { time: a.currentTime, paused: a.paused, rate: a.playbackRate, src: new URL(a.src).searchParams.toString() }
    : null;
});

async function nowTitle(page, title) {
  await page.waitForFunction((t) => document.getElementById('now-title')?.textContent === t, title, { timeout: 10000 })
    .catch(async () => fail(`now playing: got ${await page.textContent('#now-title')}, want ${title}`));
}

async function playFrom(page, album, n) {
  // By way of the home page, so the album page is made (and asked for) afresh.
  for (const p of ['/', `/library/album/${album}`]) {
    await page.evaluate((to) => {
      history.pushState(null, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
    }, p);
  }
  await page.waitForSelector('#lib-tracks .song');
  await page.click(`#lib-tracks .song:nth-child(${n}) .song-play`);
}

try {
  const context = await browser.newContext({ viewport: DESKTOP });
  await context.addInitScript(() => {
    window.posted = [];
    window.webkit = { messageHandlers: { app: { postMessage: (m) => window.posted.push(m) } } };
    // Every sound made in the page by Web Audio is counted.
    window.sounds = 0;
    const started = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function counted(...args) {
      window.sounds += 1;
      return started.apply(this, args);
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, owner);
  const told = () => page.evaluate(() => window.posted[window.posted.length - 1]);

  // Data saver: a seek restarts the transcode at the whole second, and the bar shows the song's own
  // position and length, not those of the stream.
  await page.evaluate(() => window.groovanceDo('saver'));
  await playFrom(page, albums['First Light'], 1);
  await nowTitle(page, 'Morning');
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > 0.3),
    null, { timeout: 15000 }).catch(() => fail('the transcode does not play'));
  await page.evaluate(() => {
    const seek = document.getElementById('seek');
    seek.value = '4.6';
    seek.dispatchEvent(new Event('input'));
    seek.dispatchEvent(new Event('change'));
  });
  const seeked = await element(page);
  const params = new URLSearchParams(seeked.src);
  expect([params.get('maxBitRate'), params.get('timeOffset')], ['128', '4'], 'stream after a seek with the data saver');
  await page.waitForFunction(() => {
    const a = [...document.querySelectorAll('audio')].find((x) => !x.paused);
    return a && a.currentTime > 0.5 && Number(document.getElementById('seek').value) >= 4.5;
  }, null, { timeout: 15000 }).catch(async () => fail(`after the seek: ${JSON.stringify(await element(page))}, `
    + `shown ${await text(page, '#time-now')}`));
  const shown = await page.evaluate(() => {
    const a = [...document.querySelectorAll('audio')].find((x) => !x.paused);
    return { seek: Number(document.getElementById('seek').value), element: a.currentTime };
  });
  if (shown.seek - shown.element < 3.5) fail(`the position shown is the stream's, not the song's: ${JSON.stringify(shown)}`);
  expect(await text(page, '#time-total'), '0:08', 'length with the data saver');
  await page.evaluate(() => window.groovanceDo('saver'));

  // The switches of the record player, told to the app and kept for the next visit.
  const switches = async () => {
    const m = await told();
    return { sides: m.sides, spinfx: m.spinfx, scratch: m.scratch };
  };
  expect(await switches(), { sides: false, spinfx: false, scratch: false }, 'record player switches at first');
  for (const [name, want] of [['sides', { sides: true, spinfx: false, scratch: false }],
    ['spinfx', { sides: true, spinfx: true, scratch: false }], ['scratch', { sides: true, spinfx: true, scratch: true }]]) {
    await page.evaluate((c) => window.groovanceDo(c), name);
    expect(await switches(), want, `switches after "${name}"`);
  }
  await page.reload();
  await page.waitForSelector('#me');
  await page.waitForFunction(() => window.posted.some((m) => m.signedIn));
  expect(await switches(), { sides: true, spinfx: true, scratch: true }, 'switches after a reload');

  // The cover turns while the music plays, and stands still when paused or when motion is unwelcome.
  await playFrom(page, albums['First Light'], 1);
  await nowTitle(page, 'Morning');
  await page.waitForFunction(() => window.posted[window.posted.length - 1].playing);
  const turning = () => page.$eval('#now-record > *', (el) => {
    const css = getComputedStyle(el);
    return `${css.animationName} ${css.animationPlayState}`;
  });
  expect(await turning(), 'record-turn running', 'the cover while playing');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await turning(), 'none running', 'the cover with reduced motion');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.screenshot({ path: `${shots}/record-playing-desktop.png` });

  // Spin down on pausing: slower first, then paused at the normal speed; spin up on playing.
  await page.evaluate(() => window.groovanceDo('play'));
  await page.waitForTimeout(250);
  const down = await element(page);
  if (down.paused || down.rate > 0.95) fail(`pausing with spin does not slow down first: ${JSON.stringify(down)}`);
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].filter((a) => a.src).every((a) => a.paused),
    null, { timeout: 3000 }).catch(() => fail('the spin down does not end in a pause'));
  expect(await turning(), 'record-turn paused', 'the cover when paused');
  await page.evaluate(() => window.groovanceDo('play'));
  const up = await element(page);
  if (up.paused || up.rate >= 0.9) fail(`playing with spin does not start slow: ${JSON.stringify(up)}`);
  await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.playbackRate === 1),
    null, { timeout: 3000 }).catch(() => fail('the spin up does not reach the normal speed'));

  // The scratch: one sound on next, none once the switch is off.
  expect(await page.evaluate(() => window.sounds), 0, 'sounds before next');
  await page.evaluate(() => window.groovanceDo('next'));
  await nowTitle(page, 'Noon');
  expect(await page.evaluate(() => window.sounds), 1, 'sounds after next with the scratch on');
  await page.evaluate(() => window.groovanceDo('scratch'));
  await page.evaluate(() => window.groovanceDo('prev'));
  await nowTitle(page, 'Morning');
  expect(await page.evaluate(() => window.sounds), 1, 'sounds after previous with the scratch off');
  await page.evaluate(() => window.groovanceDo('spinfx'));

  // How an album is split into sides: by discs, and by length at about 22 minutes a side.
  const split = await page.evaluate(async () => {
    const { sides } = await import('/js/player/index.js');
    const song = (albumId, duration, disc = 0) => ({ albumId, duration, disc });
    const letters = (songs) => sides(songs).map((s) => `${s.album}${String.fromCharCode(65 + s.side)}`).join(' ');
    return [
      letters([song('a', 300), song('a', 300), song('a', 300)]),
      letters(Array.from({ length: 10 }, () => song('a', 270))),
      letters([song('a', 300, 1), song('a', 300, 1), song('a', 300, 2), song('a', 300, 2)]),
      letters([song('a', 1500), song('a', 1500), song('b', 200)]),
      letters(Array.from({ length: 12 }, () => song('a', 360))),
    ];
  });
  expect(split, ['0A 0A 0A', '0A 0A 0A 0A 0A 0B 0B 0B 0B 0B', '0A 0A 0B 0B', '0A 0B 1A',
    '0A 0A 0A 0A 0B 0B 0B 0B 0C 0C 0C 0C'], 'sides of albums');

  // The end of a side: the album's first disc ends, and the second waits, paused, to be played.
  // "First Light" as a record of two discs: Morning and Noon on the first, Evening on the second.
  await playFrom(page, albums['First Light'], 1);
  await nowTitle(page, 'Morning');
  await page.evaluate(async () => {
    const { playSongs } = await import('/js/player/index.js');
    const rows = [...document.querySelectorAll('#lib-tracks .song')];
    const albumId = location.pathname.split('/').pop();
    playSongs(rows.map((r, i) => ({ id: r.dataset.id, title: r.querySelector('.track-title').textContent.replace('Play ', ''),
      albumId, duration: 8, discNumber: i < 2 ? 1 : 2 })), 1);
  });
  await nowTitle(page, 'Noon');
  const discs = await page.evaluate(() => JSON.parse(localStorage.getItem('groovance.queue')).songs.map((x) => x.disc));
  expect(discs, [1, 1, 2], 'disc numbers of the songs playing');
  await page.evaluate(() => {
    const seek = document.getElementById('seek');
    seek.value = '6.5';
    seek.dispatchEvent(new Event('change'));
  });
  await nowTitle(page, 'Evening');
  expect(await text(page, '#player-note'), 'End of side A. Press play for side B.', 'note at the end of a side');
  await page.waitForTimeout(500);
  const waiting = await element(page);
  if (!waiting.paused || waiting.time > 0.3) fail(`the second side does not wait: ${JSON.stringify(waiting)}`);
  expect((await told()).playing, false, 'playing at the end of a side');
  await page.evaluate(() => window.groovanceDo('sides'));

  if (errors.length) fail(`errors in the page: ${errors.join('; ')}`);
  console.log('record player ok');
} finally {
  await browser.close();
}

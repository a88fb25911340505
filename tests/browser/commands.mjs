// Every command of the desktop app's menus, as the app sends it: groovanceDo(what) in the page,
// with a fake webkit.messageHandlers ({app, finder}) that records what the page posts. Each
// command's effect is checked in the page and in the state posted to the app; what it changes in
// Navidrome is checked by tests/test_browser_commands.py afterwards.
// Usage: node commands.mjs <base url> <screenshot folder> <owner>:<password> <albums as JSON {name: id}> <music folder>
// The library (3-second songs): Lena Holm "Early Days" (Dawn, Field) and "Late Hours" (Dusk,
// Ember), Piet Ravel "Open Road" (Mile, Bridge), all Folk; Tova Lund "Quiet Room" (Hum), Ambient.
import { mkdirSync } from 'node:fs';
import { DESKTOP, expect, fail, launch, signIn, text } from './harness.mjs';

const [base, shots, ownerArg, albumsArg, music] = process.argv.slice(2);
const at = ownerArg.indexOf(':');
const owner = { name: ownerArg.slice(0, at), password: ownerArg.slice(at + 1) };
const albums = JSON.parse(albumsArg);
mkdirSync(shots, { recursive: true });

const COMMANDS = ['signout', 'newplaylist', 'find', 'go:#/', 'go:#/library/artists', 'go:#/library/playlists',
  'go:#/library/genres', 'go:#/library/favourites', 'go:#/search', 'go:#/downloads', 'player', 'upnext', 'play',
  'next', 'prev', 'shuffle', 'repeat:off', 'repeat:all', 'repeat:one', 'like', 'addto', 'radio', 'lyrics', 'credits',
  'finder', 'sides', 'spinfx', 'scratch', 'saver', 'after:stop', 'after:library', 'after:artist'];
const SWITCHES = ['sides', 'spinfx', 'scratch', 'saver'];
// The members the app reads, and nothing else.
const BOOLEANS = ['signedIn', 'wishOnly', 'owner', 'song', 'playing', 'liked', 'shuffle', 'sides', 'spinfx', 'scratch',
  'saver'];

/** A state as the app must get it: signed out it is {signedIn: false}; signed in, exactly its members. */
function checkState(s, what) {
  if (!s || typeof s !== 'object') fail(`${what}: state ${JSON.stringify(s)}`);
  if (s.signedIn === false) return expect(s, { signedIn: false }, `${what}: state signed out`);
  expect(Object.keys(s).sort(), [...BOOLEANS, 'repeat', 'after'].sort(), `${what}: members of the state`);
  for (const k of BOOLEANS) if (typeof s[k] !== 'boolean') fail(`${what}: ${k} is ${JSON.stringify(s[k])}`);
  if (!['off', 'all', 'one'].includes(s.repeat)) fail(`${what}: repeat is ${JSON.stringify(s.repeat)}`);
  if (!['stop', 'library', 'artist'].includes(s.after)) fail(`${what}: after is ${JSON.stringify(s.after)}`);
  return s;
}

/** An object with its keys in order, for comparing states whatever order the page made them in. */
const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => a.localeCompare(b)));

const browser = await launch(['--autoplay-policy=no-user-gesture-required']);

/** The menu command, as the app sends it; its promise is waited for. */
const run = (page, what) => page.evaluate((w) => window.groovanceDo(w), what);

/** The last state the page posted to the app, checked. */
const told = async (page, what) => checkState(await page.evaluate(() => window.posted.at(-1)), what);

/** Waits until the last state posted has these members. */
async function tells(page, want, what) {
  await page.waitForFunction((w) => {
    const s = window.posted.at(-1);
    return s && Object.entries(w).every(([k, v]) => s[k] === v);
  }, want, { timeout: 10000 }).catch(async () => fail(`${what}: state ${JSON.stringify(await page.evaluate(() => window.posted.at(-1)))}, want ${JSON.stringify(want)}`));
  return told(page, what);
}

/** Go to a page as a link in the page would: the music goes on. */
const visit = (page, path) => page.evaluate((p) => {
  history.pushState(null, '', p);
  dispatchEvent(new PopStateEvent('popstate'));
}, path);

async function nowTitle(page, title) {
  await page.waitForFunction((t) => document.getElementById('now-title')?.textContent === t, title, { timeout: 10000 })
    .catch(async () => fail(`now playing: got ${await page.textContent('#now-title')}, want ${title}`));
}

/** The song plays: the audio element that plays moves past `after` seconds. */
async function advances(page, after = 0.3) {
  await page.waitForFunction((t) => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > t),
    after, { timeout: 10000 }).catch(() => fail('the audio does not play'));
}

const paused = (page) => page.evaluate(() => [...document.querySelectorAll('audio')].every((a) => a.paused));
const visible = (page, selector) => page.isVisible(selector);
const queueTitles = (page) => page.$$eval('#queue-list .queue-item .row-title', (t) => t.map((x) => x.textContent));

/** The playlists in Navidrome, asked with the page's own credentials: {name: songCount}. */
const playlists = (page) => page.evaluate(async () => {
  const c = JSON.parse(localStorage.getItem('groovance.session'));
  const q = new URLSearchParams({ u: c.u, s: c.s, t: c.t, v: '1.16.1', c: 'groovance', f: 'json' });
  const answer = await (await fetch(`/nd/rest/getPlaylists?${q}`)).json();
  return Object.fromEntries((answer['subsonic-response'].playlists.playlist || []).map((p) => [p.name, p.songCount])
    .sort(([a], [b]) => a.localeCompare(b)));
});

async function hasPlaylists(page, want, what) {
  for (let i = 0; i < 50; i += 1) {
    if (JSON.stringify(await playlists(page)) === JSON.stringify(want)) return;
    await page.waitForTimeout(100);
  }
  expect(await playlists(page), want, what);
}

/** Answers the page's prompts in turn; any other dialog is a fault. */
function dialogs(page) {
  const answers = [];
  const unexpected = [];
  page.on('dialog', async (d) => {
    const a = answers.shift();
    if (!a) {
      unexpected.push(`${d.type()}: ${d.message()}`);
      await d.dismiss();
      return;
    }
    a.message = d.message();
    await d.accept(a.text);
  });
  return {
    answer(text) {
      const a = { text };
      answers.push(a);
      return a;
    },
    check() {
      if (answers.length) fail(`prompts that never came: ${answers.map((a) => a.text).join(', ')}`);
      if (unexpected.length) fail(`dialogs: ${unexpected.join('; ')}`);
    },
  };
}

/** Without anyone signed in every command does nothing: no throw, no dialog, no page, no
 * switch, and the app hears only that nobody is signed in. */
async function harmless(page, what) {
  await page.waitForSelector('#signin-form');
  const before = await page.evaluate(() => ({ path: location.pathname, player: localStorage.getItem('groovance.player') }));
  for (const c of COMMANDS) {
    try {
      await run(page, c);
    } catch (err) {
      fail(`${what}: "${c}" throws: ${err.message}`);
    }
  }
  await page.waitForTimeout(300); // what a command would start has begun by now
  await page.waitForSelector('#signin-form');
  const after = await page.evaluate(() => ({ path: location.pathname, player: localStorage.getItem('groovance.player') }));
  expect(after, before, `${what}: page and player settings after every command`);
  const posted = await page.evaluate(() => window.posted);
  if (!posted.length) fail(`${what}: nothing posted to the app`);
  for (const s of posted) expect(s, { signedIn: false }, `${what}: state posted`);
  expect(await page.evaluate(() => window.found), [], `${what}: paths posted to the finder`);
  if (await visible(page, '#player')) fail(`${what}: the player shows`);
  if (!(await paused(page))) fail(`${what}: something plays`);
}

try {
  const context = await browser.newContext({ viewport: DESKTOP });
  // Stands in for the desktop app's handlers: the page's states and the paths it shows, in order.
  await context.addInitScript(() => {
    window.posted = [];
    window.found = [];
    window.webkit = { messageHandlers: {
      app: { postMessage: (m) => window.posted.push(JSON.parse(JSON.stringify(m))) },
      finder: { postMessage: (p) => window.found.push(p) },
    } };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const asks = dialogs(page);

  await page.goto(base);
  await harmless(page, 'before signing in');

  await signIn(page, base, owner);
  expect(sorted(await tells(page, { signedIn: true }, 'signed in')), sorted({ signedIn: true, wishOnly: false, owner: true,
    song: false, playing: false, liked: false, shuffle: false, sides: false, spinfx: false, scratch: false, saver: false,
    repeat: 'off', after: 'stop' }), 'state after signing in');

  // The pages of the Go menu, by their old addresses.
  for (const [c, path, title] of [['go:#/library/artists', '/library/artists', 'Artists'],
    ['go:#/library/playlists', '/library/playlists', 'Playlists'], ['go:#/library/genres', '/library/genres', 'Genres'],
    ['go:#/library/favourites', '/library/favourites', 'Favourites'], ['go:#/search', '/search', 'Find records online'],
    ['go:#/downloads', '/imports', 'Imports'], ['go:#/', '/', 'Groovance']]) {
    await run(page, c);
    await page.waitForFunction(([p, t]) => location.pathname === p && document.querySelector('#view h1')?.textContent === t,
      [path, title], { timeout: 5000 }).catch(async () => fail(`"${c}": at ${await page.evaluate(() => location.pathname)} `
        + `with heading ${await page.evaluate(() => document.querySelector('#view h1')?.textContent)}, want ${path}, ${title}`));
  }

  // Find: the library's search page, and on it, its box.
  await run(page, 'find');
  await page.waitForFunction(() => location.pathname === '/library/search', null, { timeout: 5000 })
    .catch(() => fail('"find" does not open the library search'));
  await page.waitForSelector('#lib-q');
  await page.focus('#view h1');
  await run(page, 'find');
  expect(await page.evaluate(() => [location.pathname, document.activeElement?.id]), ['/library/search', 'lib-q'],
    '"find" on the search page');

  // A new playlist, named at the prompt, is made and opened.
  const named = asks.answer('Night drive');
  await run(page, 'newplaylist');
  if (!/^\/library\/playlist\/[^/]+$/.test(await page.evaluate(() => location.pathname))) fail(`"newplaylist" opens ${page.url()}`);
  await page.waitForSelector('#playlist-title');
  expect(await text(page, '#playlist-title'), 'Night drive', '"newplaylist" opens the playlist');
  expect(named.message, 'Name of the new playlist', '"newplaylist" asks');
  await hasPlaylists(page, { 'Night drive': 0 }, 'playlists after "newplaylist"');

  // Repeat takes each mode; "one" stays, so the song playing stays the same while its commands are checked.
  for (const mode of ['all', 'off', 'one']) {
    await run(page, `repeat:${mode}`);
    expect((await told(page, `repeat:${mode}`)).repeat, mode, `state after "repeat:${mode}"`);
    expect(await page.getAttribute('#repeat', 'data-mode'), mode, `repeat button after "repeat:${mode}"`);
  }

  await visit(page, `/library/album/${albums['Early Days']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#play-album');
  await nowTitle(page, 'Dawn');
  await advances(page);
  await tells(page, { song: true, playing: true }, 'playing');

  // Play pauses and plays again.
  await run(page, 'play');
  await tells(page, { playing: false }, 'after "play" while playing');
  if (!(await paused(page))) fail('"play" while playing does not pause the audio');
  await run(page, 'play');
  await tells(page, { playing: true }, 'after "play" while paused');
  await advances(page);

  // Shuffle on and off.
  for (const on of [true, false]) {
    await run(page, 'shuffle');
    expect((await told(page, 'shuffle')).shuffle, on, '"shuffle" in the state');
    expect(await page.getAttribute('#shuffle', 'aria-pressed'), String(on), '"shuffle" on the button');
  }

  // Next and previous song.
  await run(page, 'next');
  await nowTitle(page, 'Field');
  await advances(page, 0.1);
  await run(page, 'prev');
  await nowTitle(page, 'Dawn');
  await advances(page, 0.1);

  // The whole player, then the queue.
  await run(page, 'player');
  if (!(await page.evaluate(() => document.getElementById('player').classList.contains('open')))) fail('"player" does not open the whole player');
  await page.click('#player-more');
  await run(page, 'upnext');
  if (!(await visible(page, '#queue'))) fail('"upnext" does not show the queue');
  expect(await queueTitles(page), ['Dawn', 'Field'], 'queue');
  await page.click('#queue-close');

  // Like stars the song playing.
  await run(page, 'like');
  expect((await told(page, 'like')).liked, true, '"liked" after "like"');
  expect(await page.getAttribute('#like', 'aria-pressed'), 'true', 'star after "like"');

  // Lyrics and credits of the song playing, each in its panel.
  await run(page, 'lyrics');
  if (!(await visible(page, '#lyrics'))) fail('"lyrics" does not show the lyrics');
  await page.click('#lyrics-close');
  await run(page, 'credits');
  if (!(await visible(page, '#credits'))) fail('"credits" does not show the credits');
  await page.waitForSelector('#credits-list');
  const credits = Object.fromEntries(await page.$$eval('#credits-list dt', (dts) => dts.map((dt) => [dt.textContent,
    dt.nextElementSibling.textContent])));
  expect([credits.Artist, credits.Album, credits.Genre], ['Lena Holm', 'Early Days', 'Folk'], 'credits');
  await page.click('#credits-close');

  // The file of the song playing, to the finder.
  await run(page, 'finder');
  expect(await page.evaluate(() => window.found), [`${music}/Lena Holm/Early Days/01 Dawn.mp3`], '"finder" posts');

  // Add to a playlist: an existing one by the menu, a new one by the More panel's button.
  const existing = asks.answer('Night drive');
  await run(page, 'addto');
  expect(existing.message, 'Add “Dawn” to which playlist? (yours: Night drive)', '"addto" asks');
  await hasPlaylists(page, { 'Night drive': 1 }, 'playlists after "addto"');
  await page.click('#options-toggle');
  for (const id of ['opt-addto', 'opt-radio', 'opt-credits', 'opt-finder']) {
    if (!(await visible(page, `#${id}`))) fail(`#${id} is not in the More panel`);
  }
  const fresh = asks.answer('Sunday');
  await page.click('#opt-addto');
  await hasPlaylists(page, { 'Night drive': 1, Sunday: 1 }, 'playlists after the panel\'s "Add to a playlist"');
  if (!fresh.message) fail('the panel\'s "Add to a playlist" does not ask');

  // The switches: each command turns one on (state and checkbox), its checkbox turns it off.
  await page.click('#options-toggle');
  const off = { sides: false, spinfx: false, scratch: false, saver: false };
  for (const sw of SWITCHES) {
    await run(page, sw);
    const s = await told(page, `"${sw}"`);
    expect(SWITCHES.map((k) => s[k]), SWITCHES.map((k) => k === sw), `switches after "${sw}"`);
    expect(await page.isChecked(`#opt-${sw}`), true, `#opt-${sw} after "${sw}"`);
    await page.click(`#opt-${sw}`);
    await tells(page, off, `after unticking #opt-${sw}`);
    expect(await page.isChecked(`#opt-${sw}`), false, `#opt-${sw} after unticking it`);
  }
  // What follows the end of the list.
  for (const mode of ['library', 'artist', 'stop']) {
    await run(page, `after:${mode}`);
    expect((await told(page, `after:${mode}`)).after, mode, `state after "after:${mode}"`);
    expect(await page.$$eval('#options [name=after]', (r) => r.filter((x) => x.checked).map((x) => x.id)),
      [`opt-after-${mode}`], `choice after "after:${mode}"`);
  }
  await page.screenshot({ path: `${shots}/commands-options.png` });
  await page.click('#options-close');

  // Radio: the song playing, then the rest of its artist, then its genre (the stand-in, like
  // Navidrome without an outside agent, knows no similar songs); Hum is of another genre.
  await run(page, 'radio');
  await run(page, 'upnext');
  const radio = await queueTitles(page);
  expect(radio[0], 'Dawn', 'first song of the radio');
  expect(radio.slice(1).sort(), ['Bridge', 'Dusk', 'Ember', 'Field', 'Mile'], 'songs of the radio after Dawn');
  expect(await text(page, '#queue-list [aria-current="true"] .row-title'), 'Dawn', 'song playing on the radio');
  await nowTitle(page, 'Dawn');
  await page.click('#queue-close');

  // The album page: its songs to a playlist, its folder to the finder.
  await visit(page, `/library/album/${albums['Late Hours']}`);
  await page.waitForSelector('#lib-album-title:text("Late Hours")');
  const album = asks.answer('Night drive');
  await page.click('#playlist-album');
  await hasPlaylists(page, { 'Night drive': 3, Sunday: 1 }, 'playlists after the album\'s "Add to a playlist"');
  if (!album.message?.startsWith('Add 2 songs to which playlist?')) fail(`the album's prompt: ${album.message}`);
  await page.click('#finder-album');
  await page.waitForFunction(() => window.found.length === 2, null, { timeout: 5000 }).catch(() => fail('#finder-album posts nothing'));
  expect(await page.evaluate(() => window.found[1]), `${music}/Lena Holm/Late Hours`, '#finder-album posts');

  // When the list runs out, by itself: the artist's next album, then some song of the library, then nothing.
  await run(page, 'repeat:off');
  await run(page, 'after:artist');
  await visit(page, `/library/album/${albums['Early Days']}`);
  await page.waitForSelector('#lib-album-title:text("Early Days")');
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await nowTitle(page, 'Field');
  await nowTitle(page, 'Dusk');
  await advances(page);

  await run(page, 'after:library');
  await visit(page, `/library/album/${albums['Late Hours']}`);
  await page.waitForSelector('#lib-album-title:text("Late Hours")');
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await nowTitle(page, 'Ember');
  await run(page, 'upnext');
  await page.waitForFunction(() => {
    const items = [...document.querySelectorAll('#queue-list .queue-item')];
    return items.length > 2 && items.findIndex((x) => x.getAttribute('aria-current') === 'true') === 2;
  }, null, { timeout: 10000 }).catch(() => fail('"after:library": nothing follows the end of the list'));
  await advances(page);
  await page.click('#queue-close');

  await run(page, 'after:stop');
  await visit(page, `/library/album/${albums['Early Days']}`);
  await page.waitForSelector('#lib-album-title:text("Early Days")');
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await nowTitle(page, 'Field');
  await advances(page);
  const last = await page.evaluate(() => [...document.querySelectorAll('audio')].find((a) => !a.paused).id);
  await page.waitForFunction((id) => document.getElementById(id).ended, last, { timeout: 10000 })
    .catch(() => fail('"after:stop": the last song does not end'));
  await page.waitForTimeout(1000); // long enough for a next song to have started
  await tells(page, { song: true, playing: false }, 'after the end with "after:stop"');
  if (!(await paused(page))) fail('"after:stop": something plays after the end');
  await nowTitle(page, 'Field');

  // Every state posted on the way had the app's members, of the app's types.
  const posted = await page.evaluate(() => window.posted);
  posted.forEach((s, i) => checkState(s, `state ${i + 1} of ${posted.length}`));

  // Signing out stops the music and tells the app; the commands are then harmless again.
  await run(page, 'signout');
  await page.waitForSelector('#signin-form');
  expect(await page.evaluate(() => window.posted.at(-1)), { signedIn: false }, 'state after "signout"');
  if (!(await paused(page))) fail('music plays after "signout"');
  await page.evaluate(() => { window.posted = []; window.found = []; });
  await harmless(page, 'after signing out');

  asks.check();
  if (errors.length) fail(`errors in the page: ${errors.join('; ')}`);
  await context.close();

  // In a plain browser nothing can show a folder: no "Show in folder" anywhere.
  const plain = await browser.newContext({ viewport: DESKTOP });
  const bare = await plain.newPage();
  bare.on('pageerror', (e) => errors.push(e.message));
  await signIn(bare, base, owner);
  await visit(bare, `/library/album/${albums['Early Days']}`);
  await bare.waitForSelector('#playlist-album');
  expect(await bare.$$eval('#finder-album, #opt-finder', (x) => x.length), 0, '"Show in folder" buttons in a plain browser');
  expect(await bare.$$eval('#opt-addto', (x) => x.length), 1, 'the More panel in a plain browser');
  if (errors.length) fail(`errors in the plain page: ${errors.join('; ')}`);
  await plain.close();
  console.log(`commands ok: ${COMMANDS.length} commands`);
} finally {
  await browser.close();
}

// The library and its player in a real browser: the owner signs in, finds the albums on the home
// page and among the artists, opens one, plays it (real audio through the relay), moves between
// songs, seeks, sees and clears the queue, and finds a song by typing.
// Usage: node player.mjs <base url> <screenshot folder> <owner>:<password> <albums as JSON {name: id}>
// The library holds "Juno Vale/First Light" (Morning, Noon, Evening) and "Oro Blanco/Second Wind"
// (North, Static, South), 8-second tones made by tests/test_browser_player.py; Static is not audio.
// Steps that need a Subsonic method the Navidrome stand-in does not answer yet (HTTP 404) are
// skipped and named in the output.
import { mkdirSync } from 'node:fs';
import { checkPhone, DESKTOP, expect, fail, launch, PHONE, shoot as shootAt, signIn, text } from './harness.mjs';

const [base, shots, ownerArg, albumsArg] = process.argv.slice(2);
const at = ownerArg.indexOf(':');
const owner = { name: ownerArg.slice(0, at), password: ownerArg.slice(at + 1) };
const albums = JSON.parse(albumsArg);
mkdirSync(shots, { recursive: true });

const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
const skipped = [];

const shoot = (page, name) => shootAt(page, shots, name, { dark: true });

/** Whether the Navidrome behind the relay knows a Subsonic method (404 means it does not). */
async function knows(page, method) {
  const status = await page.evaluate(async (m) => {
    const c = JSON.parse(localStorage.getItem('groovance.session'));
    const q = new URLSearchParams({ u: c.u, s: c.s, t: c.t, v: '1.16.1', c: 'groovance', f: 'json' });
    return (await fetch(`/nd/rest/${m}?${q}`)).status;
  }, method);
  if (status === 404) skipped.push(method);
  return status !== 404;
}

/** Go to a page as a link in the page would: the music goes on (a page.goto would reload it all). */
async function visit(page, path) {
  await page.evaluate((p) => {
    history.pushState(null, '', p);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

/** The audio element that plays now, as the page sees it. */
const playing = (page) => page.evaluate(() => {
  const a = [...document.querySelectorAll('audio')].find((x) => !x.paused);
  return a ? { time: a.currentTime, src: a.src } : null;
});

async function nowTitle(page, title) {
  await page.waitForFunction((t) => document.getElementById('now-title')?.textContent === t, title, { timeout: 10000 })
    .catch(async () => fail(`now playing: got ${await page.textContent('#now-title')}, want ${title}`));
}

/** The song plays: some audio element's time moves past `after` seconds. */
async function advances(page, after = 0.5) {
  await page.waitForFunction((t) => [...document.querySelectorAll('audio')].some((a) => !a.paused && a.currentTime > t),
    after, { timeout: 15000 }).catch(async () => fail(`the audio does not play: ${JSON.stringify(await playing(page))}`));
}

try {
  const context = await browser.newContext({ viewport: DESKTOP });
  // Stands in for the desktop app's "app" handler: the page's states, in order.
  await context.addInitScript(() => {
    window.posted = [];
    window.webkit = { messageHandlers: { app: { postMessage: (m) => window.posted.push(m) } } };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, base, owner);

  // Home: the newest albums, with their covers.
  if (await knows(page, 'getAlbumList2')) {
    await page.waitForSelector('#home-newest .tile');
    const names = await page.$$eval('#home-newest .tile-title', (t) => t.map((x) => x.textContent).sort());
    expect(names, ['First Light', 'Harbour Lights', 'Second Wind'], 'recently added albums');
    if (await page.isVisible('#home-starred-title')) fail('an empty favourites shelf is shown');
    await shoot(page, 'lib-home');
  }

  // Artists A–Z, then one artist's albums.
  if (await knows(page, 'getArtists')) {
    await page.click('#nav-artists');
    await page.waitForSelector('#lib-artists .row');
    expect(await page.$$eval('#lib-artists .row-title', (t) => t.map((x) => x.textContent)), ['Juno Vale', 'Marta Vell', 'Oro Blanco'],
      'artists');
    await shoot(page, 'lib-artists');

    // Thousands of artists: rows are made a page at a time, and a letter jumps ahead.
    const many = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((l) => ({ name: l,
      artist: Array.from({ length: 200 }, (_, i) => ({ id: `${l}${i}`, name: `${l} Artist ${String(i).padStart(3, '0')}`,
        albumCount: 1, coverArt: `ar-${l}${i}` })) }));
    await page.route(/\/nd\/rest\/getArtists/, (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ 'subsonic-response': { status: 'ok', version: '1.16.1', artists: { index: many } } }) }));
    // The rest is made while the browser is idle; held back here so that the count is of the
    // rows made at once, not of how idle this machine happened to be.
    await page.evaluate(() => { window.heldIdle = window.requestIdleCallback; window.requestIdleCallback = undefined; });
    await visit(page, '/library/artists');
    await page.waitForSelector('#lib-artists .row-title:text("A Artist 000")');
    const made = await page.$$eval('#lib-artists .row', (r) => r.length);
    await page.evaluate(() => { window.requestIdleCallback = window.heldIdle; });
    if (made > 300) fail(`${made} of 5200 artist rows made at once`);
    await page.click('.letter-jump:text("Q")');
    await page.waitForSelector('#letter-Q');
    if (!(await page.isVisible('#lib-artists .row-title:text("Q Artist 000")'))) fail('the jump to Q shows no Q artist');
    await page.unroute(/\/nd\/rest\/getArtists/);
    await visit(page, '/library/artists');
    await page.waitForSelector('#lib-artists .row-title:text("Juno Vale")');
    if (await knows(page, 'getArtist')) {
      await page.click('#lib-artists .row-link:has-text("Juno Vale")');
      await page.waitForSelector('#lib-artist-albums .tile');
      expect(await text(page, '#lib-artist-name'), 'Juno Vale', 'artist page');
      expect(await page.$$eval('#lib-artist-albums .tile-title', (t) => t.map((x) => x.textContent)), ['First Light'],
        'the artist\'s albums');
      await shoot(page, 'lib-artist');
      await page.click('#lib-artist-albums .tile-link');
    }
  }
  if (!page.url().includes('/library/album/')) await page.goto(`${base}library/album/${albums['First Light']}`);

  // The album and its songs; the artist's name leads to the artist.
  await page.waitForSelector('#lib-tracks .song');
  expect(await text(page, '#lib-album-title'), 'First Light', 'album title');
  expect(await page.$$eval('#lib-tracks .track-title', (t) => t.map((x) => x.textContent.replace('Play ', ''))),
    ['Morning', 'Noon', 'Evening'], 'album songs');
  const artistHref = await page.getAttribute('#lib-album-artist', 'href');
  if (!/^\/library\/artist\/[^/]+$/.test(artistHref || '')) fail(`album artist link: ${artistHref}`);
  await shoot(page, 'lib-album');

  // Playing: real audio through the relay, the bar shows the song, the row is marked.
  await page.click('#play-album');
  await nowTitle(page, 'Morning');
  await advances(page);
  await page.waitForSelector('#lib-tracks .song.now[data-id]');
  expect(await text(page, '#lib-tracks .song.now .track-title'), 'Play Morning', 'row of the song playing');
  expect(await page.getAttribute('#play', 'aria-label'), 'Pause', 'play button while playing');
  expect(await page.evaluate(() => navigator.mediaSession.metadata?.title), 'Morning', 'media session title');
  // The next song is fetched ahead by the other audio element.
  const ids = await page.$$eval('#lib-tracks .song', (li) => li.map((l) => l.dataset.id));
  await page.waitForFunction((id) => [...document.querySelectorAll('audio')]
    .some((a) => a.paused && new URL(a.src || location.href).searchParams.get('id') === id), ids[1], { timeout: 5000 })
    .catch(() => fail('the next song is not fetched ahead'));

  // The app's menus learn what plays, and their commands drive the player.
  const told = async () => page.evaluate(() => window.posted[window.posted.length - 1]);
  await page.waitForFunction(() => window.posted.some((m) => m.playing));
  expect(await told(), { signedIn: true, wishOnly: false, owner: true, song: true, playing: true, liked: false,
    shuffle: false, repeat: 'off', after: 'stop', saver: false, sides: false, spinfx: false, scratch: false }, 'state told to the app');
  await page.evaluate(() => window.groovanceDo('play'));
  await page.waitForFunction(() => window.posted[window.posted.length - 1].playing === false);
  await page.evaluate(() => window.groovanceDo('play'));
  await advances(page, 0.3);

  // Next and previous change the song; each one plays.
  await page.click('#next');
  await nowTitle(page, 'Noon');
  await advances(page, 0.3);
  await page.click('#prev');
  await nowTitle(page, 'Morning');
  await advances(page, 0.3);

  // Seeking moves the song on.
  await page.evaluate(() => {
    const seek = document.getElementById('seek');
    seek.value = '5';
    seek.dispatchEvent(new Event('input'));
    seek.dispatchEvent(new Event('change'));
  });
  await advances(page, 5);

  // The end of a song starts the next one by itself.
  await nowTitle(page, 'Noon');
  await advances(page, 0.3);

  // Keyboard: space pauses and plays again when the focus is not on a control.
  await page.focus('#lib-album-title');
  await page.keyboard.press('Space');
  await page.waitForSelector('#play[aria-label="Play"]', { timeout: 5000 }).catch(() => fail('space does not pause'));
  expect(await page.evaluate(() => [...document.querySelectorAll('audio')].every((a) => a.paused)), true,
    'audio after space');
  await page.keyboard.press('Space');
  await advances(page, 0.3);

  // The data saver asks Navidrome for a lower rate for the songs that start from then on.
  await page.evaluate(() => window.groovanceDo('saver'));
  await page.waitForFunction(() => [...document.querySelectorAll('audio')]
    .some((a) => new URL(a.src || location.href).searchParams.get('maxBitRate') === '128'), null, { timeout: 5000 })
    .catch(() => fail('the data saver does not lower the rate of the next song'));
  await page.evaluate(() => window.groovanceDo('saver'));

  // The queue shows the album's songs, the one playing marked; clearing keeps only that one.
  await page.click('#queue-toggle');
  await page.waitForSelector('#queue-list .queue-item');
  expect(await page.$$eval('#queue-list .row-title', (t) => t.map((x) => x.textContent)), ['Morning', 'Noon', 'Evening'],
    'queue');
  expect(await text(page, '#queue-list [aria-current="true"] .row-title'), 'Noon', 'song playing in the queue');
  await shoot(page, 'player-queue');
  await page.click('#queue-clear');
  expect(await page.$$eval('#queue-list .row-title', (t) => t.map((x) => x.textContent)), ['Noon'], 'queue after clearing');
  await page.click('#queue-close');

  // Long lists come a page at a time.
  if (await knows(page, 'getAlbumList2')) {
    const sizes = [];
    const log = (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/nd/rest/getAlbumList2')) sizes.push([u.searchParams.get('size'), u.searchParams.get('offset')]);
    };
    page.on('request', log);
    await visit(page, '/library/albums');
    await page.waitForSelector('#lib-albums .tile');
    page.off('request', log);
    expect(sizes, [['40', '0']], 'pages of albums asked for');
    expect(await page.$$eval('#lib-albums .tile-title', (t) => t.map((x) => x.textContent)),
      ['First Light', 'Harbour Lights', 'Second Wind'], 'albums A–Z');
  }

  // Shuffle keeps the song playing first and the same songs after it; off puts the album order back.
  await visit(page, `/library/album/${albums['First Light']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#lib-tracks .song:nth-child(1) .song-play');
  await nowTitle(page, 'Morning');
  await page.click('#shuffle');
  expect(await page.getAttribute('#shuffle', 'aria-pressed'), 'true', 'shuffle switch');
  await page.click('#queue-toggle');
  const mixed = await page.$$eval('#queue-list .row-title', (t) => t.map((x) => x.textContent));
  expect(mixed[0], 'Morning', 'first song after shuffling');
  expect(mixed.slice().sort(), ['Evening', 'Morning', 'Noon'], 'songs after shuffling');
  await page.click('#shuffle');
  expect(await page.$$eval('#queue-list .row-title', (t) => t.map((x) => x.textContent)), ['Morning', 'Noon', 'Evening'],
    'queue after shuffle is off');
  await page.click('#queue-close');

  // Favourites: the star of the player marks the song in Navidrome.
  await page.click('#like');
  await page.waitForSelector('#like[aria-pressed="true"]');
  if (await knows(page, 'getStarred2')) {
    await visit(page, `/library/favourites`);
    await page.waitForSelector('#fav-songs .song');
    expect(await page.$$eval('#fav-songs .track-title', (t) => t.map((x) => x.textContent.replace('Play ', ''))),
      ['Morning'], 'favourite songs');
    await nowTitle(page, 'Morning');
  }

  // Repeat goes off → the list → this song, and the menus' command does the same.
  expect(await page.getAttribute('#repeat', 'data-mode'), 'off', 'repeat at first');
  await page.click('#repeat');
  expect(await page.getAttribute('#repeat', 'data-mode'), 'all', 'repeat after one press');
  await page.evaluate(() => window.groovanceDo('repeat:one'));
  expect(await page.getAttribute('#repeat', 'data-mode'), 'one', 'repeat after the menu command');
  await page.evaluate(() => window.groovanceDo('repeat:off'));

  // A song that is not audio is skipped with a note, and the next one plays.
  await visit(page, `/library/album/${albums['Second Wind']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await nowTitle(page, 'South');
  await advances(page, 0.3);
  expect(await text(page, '#player-note'), '“Static” could not be played, so it was skipped.', 'note of the skip');

  // A library album links to its record in the catalogue, and that page back to the library.
  await visit(page, `/library/album/${albums['Harbour Lights']}`);
  await page.waitForSelector('#album-catalogue');
  await page.click('#album-catalogue');
  await page.waitForURL(/\/album\/\d+$/);
  await page.waitForSelector('#album-tracks');
  if (await knows(page, 'search3')) {
    await page.click('#album-library');
    await page.waitForURL(new RegExp(`/library/album/${albums['Harbour Lights']}$`));
    await page.waitForSelector('#lib-tracks .song');
  }

  // Two editions of one record say what tells them apart.
  await visit(page, `/search?q=Harbour%20Lights`);
  await page.waitForSelector('#found-albums');
  expect(await text(page, '#found-albums [data-id="302"] ~ .tile-facts'), '1999 · Album · 12 songs', 'first edition');
  expect(await text(page, '#found-albums [data-id="304"] ~ .tile-facts'), '1999 · Album · 10 songs', 'second edition');
  // An artist the search did not list by itself is looked up by name.
  expect(await page.getAttribute('#found-albums li:has([data-id="302"]) .tile-artist', 'href'), '/search?q=Marta%20Vell',
    'artist of a found album');

  // Lyrics of the song playing: none from LRCLIB for an 8-second song, the Genius page linked.
  await visit(page, `/library/album/${albums['Harbour Lights']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#lib-tracks .song:nth-child(1) .song-play');
  await nowTitle(page, 'Harbour Lights');
  await page.click('#lyrics-toggle');
  await page.waitForSelector('#lyrics-genius');
  expect(await text(page, '#lyrics-none'), 'No lyrics found for this song.', 'lyrics line');
  if (!(await page.getAttribute('#lyrics-genius', 'href')).includes('harbour-lights')) fail('Genius link');
  // A song with lyrics beside it in the library shows those, and the panel follows the song.
  await visit(page, `/library/album/${albums['Second Wind']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.click('#lib-tracks .song:nth-child(3) .song-play');
  await nowTitle(page, 'South');
  if (await knows(page, 'getLyricsBySongId')) {
    // The .lrc file's lines are timed: the one being sung is marked as the song goes, and a line seeks.
    await page.waitForSelector('#lyrics-lines .lyric-line');
    expect(await page.$$eval('#lyrics-lines .lyric-line', (l) => l.map((x) => x.textContent)),
      ['Down south the river bends', 'And so do I'], 'lyrics from the file');
    expect(await page.textContent('#lyrics .lyrics-source'), 'Lyrics from the song’s own file', 'source of the lyrics');
    await page.waitForSelector('#lyrics-lines li:nth-child(2) .lyric-line[aria-current="true"]', { timeout: 8000 });
    await page.click('#lyrics-lines li:nth-child(1) .lyric-line');
    await page.waitForSelector('#lyrics-lines li:nth-child(1) .lyric-line[aria-current="true"]', { timeout: 3000 });
    const at = (await playing(page)).time;
    if (at < 0.9 || at > 3.5) fail(`a click on the first line seeks to ${at} s, want about 1 s`);
    await shoot(page, 'player-lyrics');
  }
  await page.click('#lyrics-close');

  // The music playing survives moving between pages.
  await page.click('#nav-home');
  await page.waitForSelector('#lib-title');
  await advances(page, 1);
  await nowTitle(page, 'South');

  // Navidrome out of reach: one message, gone again once it answers.
  await page.route('**/nd/rest/**', (route) => route.abort());
  await page.click('#home-favourites');
  await page.waitForSelector('#reach:not([hidden])');
  expect(await text(page, '#reach'), 'Your music is out of reach: Groovance or Navidrome is not answering. Trying again…',
    'message while out of reach');
  await page.waitForSelector('.waiting');
  expect(await page.locator('text=/out of reach/').count(), 1, 'messages saying the music is out of reach');
  await page.screenshot({ path: `${shots}/player-out-of-reach-desktop.png` });
  await page.unroute('**/nd/rest/**');
  await page.waitForSelector('#reach', { state: 'hidden', timeout: 10000 });
  // The page that could not fill in does so by itself.
  await page.waitForSelector('.waiting', { state: 'detached', timeout: 5000 });
  if (await knows(page, 'getStarred2')) await page.waitForSelector('#fav-songs .song');

  // A song that cannot load because the server is away is not skipped: it plays once it is back.
  await visit(page, `/library/album/${albums['Harbour Lights']}`);
  await page.waitForSelector('#lib-tracks .song');
  await page.route('**/nd/rest/**', (route) => route.abort());
  await page.click('#lib-tracks .song:nth-child(2) .song-play');
  await page.waitForSelector('#reach:not([hidden])');
  await nowTitle(page, 'Salt Road');
  await page.unroute('**/nd/rest/**');
  await page.waitForSelector('#reach', { state: 'hidden', timeout: 10000 });
  await advances(page, 0.3);
  await nowTitle(page, 'Salt Road');

  // Search as you type finds a song, and the song found plays.
  if (await knows(page, 'search3')) {
    await page.click('#nav-find');
    await page.waitForSelector('#lib-q');
    const asked = [];
    const log = (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/nd/rest/search3')) asked.push(u.searchParams.get('query'));
    };
    page.on('request', log);
    // An answer that comes late, for what was typed before, must not replace the newer one.
    await page.route(/\/nd\/rest\/search3.*query=salt/i, async (route) => {
      await new Promise((done) => setTimeout(done, 1500));
      await route.continue().catch(() => {});
    });
    await page.type('#lib-q', 'salt', { delay: 40 });
    await page.waitForTimeout(400);
    await page.fill('#lib-q', '');
    await page.type('#lib-q', 'nort', { delay: 40 });
    await page.waitForSelector('#lib-found-songs .song');
    await page.waitForTimeout(1600);
    await page.unroute(/\/nd\/rest\/search3.*query=salt/i);
    page.off('request', log);
    // Typing waits for a pause: one question per word typed, not one per letter.
    expect(asked, ['salt', 'nort'], 'searches sent while typing');
    expect(await page.$$eval('#lib-found-songs .track-title', (t) => t.map((x) => x.textContent.replace('Play ', ''))),
      ['North'], 'songs found');
    if (!page.url().endsWith('/library/search?q=nort')) fail(`address while searching: ${page.url()}`);
    await shoot(page, 'lib-search');
    await page.click('#lib-found-songs .song-play');
    await nowTitle(page, 'North');
    await advances(page, 0.3);
  }

  // Genres list the library's genres; one genre's songs play.
  if (await knows(page, 'getGenres') && await knows(page, 'getSongsByGenre')) {
    await visit(page, '/library/genres');
    await page.waitForSelector('#lib-genres .row');
    expect(await page.$$eval('#lib-genres .row-title', (t) => t.map((x) => x.textContent)), ['Ambient', 'Folk'], 'genres');
    await page.click('#lib-genres .row-link:has-text("Folk")');
    await page.waitForSelector('#genre-songs .song');
    expect((await page.$$eval('#genre-songs .track-title', (t) => t.map((x) => x.textContent.replace('Play ', '')))).sort(),
      ['Evening', 'Harbour Lights', 'Morning', 'Noon', 'Salt Road'], 'songs of a genre');
    await shoot(page, 'lib-genre');
  }

  // The menu's "Add to Playlist…" puts the song playing on a new playlist, which plays.
  if (await knows(page, 'getPlaylists') && await knows(page, 'createPlaylist')) {
    page.once('dialog', (d) => d.accept('Road trip'));
    await page.evaluate(() => window.groovanceDo('addto'));
    await visit(page, '/library/playlists');
    await page.waitForSelector('#lib-playlists .tile');
    expect(await text(page, '#lib-playlists .tile-title'), 'Road trip', 'playlists');
    await page.click('#lib-playlists .tile-link');
    await page.waitForSelector('#playlist-songs .song');
    expect(await page.$$eval('#playlist-songs .track-title', (t) => t.map((x) => x.textContent.replace('Play ', ''))),
      ['North'], 'songs of the playlist');
  }

  // A reload of the page keeps the queue, paused at the song that played, which plays on.
  const before = await page.textContent('#now-title');
  await page.reload();
  await page.waitForSelector('#me');
  await nowTitle(page, before);
  expect(await page.getAttribute('#play', 'aria-label'), 'Play', 'play button after a reload');
  await page.click('#play');
  await advances(page, 0.3);

  // The whole player on a phone.
  await page.setViewportSize(PHONE);
  await page.click('#player-more');
  await page.waitForSelector('#player.open #shuffle', { state: 'visible' });
  await checkPhone(page, 'player');
  await page.screenshot({ path: `${shots}/player-open-phone.png` });
  await page.setViewportSize(DESKTOP);

  await knows(page, 'scrobble');
  if (errors.length) fail(`errors in the page: ${errors.join('; ')}`);
  await page.close();
  console.log(skipped.length ? `player ok; skipped, the stand-in does not answer: ${skipped.join(', ')}` : 'player ok');
} finally {
  await browser.close();
}

// Finding records and keeping wishes in a real browser: a person who may only wish searches,
// opens an artist and an album, wishes for it and marks it bought; the owner sees the request,
// the album's songs against the library, and the import jobs.
// Usage: node catalogue.mjs <base url> <screenshot folder> <owner>:<password> <person>:<password>
// The server holds "Marta Vell/Harbour Lights" with songs 1, 2, 5 and 7 in the owner's library,
// nothing in the person's, and the jobs written by tests/test_browser_catalogue.py.
import { mkdirSync } from 'node:fs';
import { expect, fail, launch, newPage, shoot as shootAt, signIn as signInAt, text } from './harness.mjs';

const [base, shots, ownerArg, personArg] = process.argv.slice(2);
const account = (arg) => {
  const at = arg.indexOf(':');
  return { name: arg.slice(0, at), password: arg.slice(at + 1) };
};
const owner = account(ownerArg);
const person = account(personArg);
mkdirSync(shots, { recursive: true });

const browser = await launch();

const shoot = (page, name) => shootAt(page, shots, name);

async function signIn(page, who) {
  await signInAt(page, base, who);
  expect(await text(page, '#me'), who.name, 'signed in as');
}

async function pressed(page, selector, want) {
  await page.waitForSelector(`${selector}[aria-pressed="${want}"]:not([disabled])`);
}

try {
  // A person who may only wish, in a library that holds nothing yet.
  {
    const page = await newPage(browser);
    await signIn(page, person);
    if (await page.$('#nav-requests')) fail('requests offered to someone who is not the owner');
    await page.fill('#home-q', 'Marta Vell');
    await page.press('#home-q', 'Enter');
    await page.waitForURL(/\/search\?q=Marta%20Vell$/);
    await page.waitForSelector('#found-artists');
    expect(await text(page, '#found-artists li'), 'Marta Vell 48,210 fans', 'artist found');
    const tiles = await page.$$eval('#found-albums .tile-link', (as) => as.map((a) => a.dataset.id));
    for (const id of ['302', '303', '304']) if (!tiles.includes(id)) fail(`album ${id} not found: ${tiles}`);
    expect(await page.$$eval('#found-albums .mark-have', (m) => m.length), 0, 'albums marked as in an empty library');
    const song = await text(page, '#found-tracks li:has-text("Paper Boats")');
    if (!song.includes('3:07')) fail(`song without its length: ${song}`);
    await shoot(page, 'search');

    await page.click('#found-artists a');
    await page.waitForSelector('#artist-name');
    expect(await text(page, '#artist-name'), 'Marta Vell', 'artist page');
    if (!(await text(page, '.artist-head .facts')).includes('48,210 fans')) fail('artist page without fans');
    if (!(await page.$$('#artist-top li')).length) fail('artist page without top songs');
    await shoot(page, 'artist');

    await page.click('#artist-albums [data-id="302"]');
    await page.waitForURL(/\/album\/302$/);
    await page.waitForSelector('#album-title');
    expect(await page.$$eval('#album-tracks li', (li) => li.map((l) => l.dataset.state)),
      Array(12).fill('missing'), 'songs of an album the library lacks');
    expect(await text(page, '#album-have'), 'Not in your library yet', 'library line');
    expect(await page.getAttribute('#album-artist', 'href'), '/artist/27', 'link to the artist');
    expect(await text(page, '#wish'), 'Wish for this', 'wish button');
    await page.click('#wish');
    await pressed(page, '#wish', 'true');
    expect(await text(page, '#wish'), 'Wished', 'wish button once wished');
    await page.click('#bought');
    await pressed(page, '#bought', 'true');
    await pressed(page, '#wish', 'true');

    // The server's own message reaches the person, also after a reload of a deep address.
    await page.goto(`${base}album/999999`);
    await page.waitForSelector('[role=alert]:has-text("Deezer: no data")');

    await page.click('#nav-wishes');
    await page.waitForSelector('#wishes');
    const wish = await text(page, '#wishes li[data-id="302"]');
    if (!wish.includes('Harbour Lights') || !wish.includes('Bought') || wish.includes('In your library')) {
      fail(`wish list entry: ${wish}`);
    }
    await shoot(page, 'wishes');

    // What only Spotify knows says where it came from, and its albums open by their "sp:" ids.
    await page.fill('#header-q', 'Lonely Signal');
    await page.press('#header-q', 'Enter');
    await page.waitForSelector('#found-albums');
    expect(await page.textContent('.source'), 'Results from Spotify', 'source of the results');
    await page.click('#found-albums .tile-link');
    await page.waitForURL(/\/album\/sp:[A-Za-z0-9]+$/);
    await page.waitForSelector('#album-tracks');

    // Someone who may only wish sees the imports of their library but may not remove them.
    await page.click('#nav-imports');
    await page.waitForSelector('#jobs li');
    expect(await page.$$eval('#jobs li', (li) => li.map((l) => l.dataset.state)), ['failed'], 'the person\'s jobs');
    if (await page.$('[data-remove]')) fail('a wish-only person may remove jobs');
    await page.click('#signout');
    await page.waitForSelector('#signin-form');
    await page.close();
  }

  // The owner: their own library holds part of the album.
  {
    const page = await newPage(browser);
    await signIn(page, owner);
    await shoot(page, 'library');

    await page.click('#nav-requests');
    await page.waitForSelector('#requests');
    const request = await text(page, '#requests li[data-id="302"]');
    if (!request.includes('Harbour Lights') || !request.includes('Wanted in Anna')) fail(`request: ${request}`);
    await shoot(page, 'requests');

    // The header's search box, then the album as the owner's library has it.
    await page.fill('#header-q', 'Harbour Lights');
    await page.press('#header-q', 'Enter');
    await page.waitForSelector('#found-albums');
    if (!(await page.$('#found-albums [data-id="302"] .mark-have'))) fail('album in the library not marked');
    await page.click('#found-albums [data-id="302"]');
    await page.waitForSelector('#album-tracks');
    const have = ['have', 'have', 'missing', 'missing', 'have', 'missing', 'have', 'missing', 'missing',
      'missing', 'missing', 'missing'];
    expect(await page.$$eval('#album-tracks li', (li) => li.map((l) => l.dataset.state)), have, 'songs in the library');
    expect(await text(page, '#album-have'), '4 of 12 songs in your library', 'library line');
    const job = await text(page, '#album-job');
    if (!job.includes('In your library') || !job.includes('12 songs in your library')) fail(`album job: ${job}`);
    expect(await text(page, '#wish'), 'Wish for this', 'the owner\'s own wish');
    await shoot(page, 'album');

    // A request opens in the library that asked for it.
    await page.click('#nav-requests');
    await page.click('#requests li[data-id="302"] .row-title a');
    await page.waitForURL(/\/album\/302$/);
    await page.waitForSelector('#album-tracks');
    expect(await text(page, '#lib-name'), 'Anna\'s', 'library after opening a request');
    await pressed(page, '#bought', 'true');
    expect(await page.$$eval('#album-tracks li.have', (li) => li.length), 0, 'songs in Anna\'s library');
    await page.click('#nav-home');
    await page.click('button.lib[data-key="main"]');
    await page.waitForSelector('#lib-name:has-text("Groovance")');

    // Import jobs: the running one is watched until it ends; finished ones can be removed.
    await page.click('#nav-imports');
    await page.waitForSelector('#jobs li');
    expect(await page.$$eval('#jobs li', (li) => li.map((l) => l.dataset.state)),
      ['importing', 'in_library', 'failed'], 'the owner\'s jobs');
    expect(await page.$$eval('#jobs [data-remove]', (b) => b.map((x) => x.dataset.remove)),
      ['mq0done00abc124', 'mp9fail00abc125'], 'removable jobs');
    expect(await page.getAttribute('#jobs li[data-state="importing"] progress', 'value'), '0.6', 'progress');
    await shoot(page, 'imports');
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/jobs', { timeout: 10000 })
      .catch(() => fail('the jobs page does not refresh while a job runs'));
    await page.click('[data-remove="mp9fail00abc125"]');
    await page.waitForSelector('#jobs li[data-id="mp9fail00abc125"]', { state: 'detached' });
    await page.reload();
    await page.waitForSelector('#jobs li');
    expect(await page.$$eval('#jobs li', (li) => li.map((l) => l.dataset.id)),
      ['mq1active0abc123', 'mq0done00abc124'], 'jobs after removing one');
    // Leaving the page ends its watching (a refresh comes every 3 seconds while it is open).
    await page.click('#nav-home');
    await page.waitForSelector('#libs');
    const late = await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/jobs', { timeout: 4500 })
      .then(() => true, () => false);
    if (late) fail('the jobs page keeps asking after it was left');
    await page.close();
  }
  console.log('catalogue ok');
} finally {
  await browser.close();
}

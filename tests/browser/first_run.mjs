// A new user's first visit: create the first account, see yourself and your library, sign out, sign in.
// Usage: node first_run.mjs <base url> <screenshot folder>
import { mkdirSync } from 'node:fs';
import { DESKTOP, PHONE, checkAxe, fail, launch } from './harness.mjs';

const [base, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const browser = await launch();

try {
  for (const [name, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    const page = await (await browser.newContext({ viewport })).newPage();
    await page.goto(base);
    if (name === 'desktop') {
      await page.waitForSelector('#first-form');
      await checkAxe(page, `first account on a ${name}`);
      await page.screenshot({ path: `${shots}/first-${name}.png`, fullPage: true });
      // The page checks the rule before asking the server.
      await page.fill('#first-name', 'Owner');
      await page.fill('#first-password', 'short');
      await page.click('#first-form button[type=submit]');
      const alert = await page.textContent('#first-form [role=alert]');
      if (!alert.includes('at least 8 characters')) fail(`no rule shown: ${alert}`);
      await page.fill('#first-password', 'a long password');
      await page.click('#first-form button[type=submit]');
    } else {
      await page.waitForSelector('#signin-form');
      await checkAxe(page, `sign-in on a ${name}`);
      await page.screenshot({ path: `${shots}/signin-${name}.png`, fullPage: true });
      await page.fill('#signin-name', 'Owner');
      await page.fill('#signin-password', 'wrong password');
      await page.click('#signin-form button[type=submit]');
      await page.waitForSelector('#signin-form [role=alert]:not(:empty)');
      await page.fill('#signin-password', 'a long password');
      await page.click('#signin-form button[type=submit]');
    }
    await page.waitForSelector('#me');
    const me = (await page.textContent('#me')).trim();
    if (me !== 'Owner') fail(`signed in as "${me}"`);
    const libs = await page.textContent('#libs');
    if (!libs.includes('Groovance')) fail(`libraries: ${libs}`);
    await page.screenshot({ path: `${shots}/home-${name}.png`, fullPage: true });
    // Credentials survive a reload; signing out forgets them.
    await page.reload();
    await page.waitForSelector('#me');
    await page.click('#signout');
    await page.waitForSelector('#signin-form');
    await page.close();
  }
  console.log('first run ok');
} finally {
  await browser.close();
}

// What every browser test shares: Debian's chromium, the checks each page must pass at desktop
// and phone width (names on controls, nothing sticking out sideways, finger-sized targets,
// axe-core with no serious or critical violation), and the screenshots.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { checkAxe } from './axe.mjs';

export { checkAxe };

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

/** Debian's chromium (or $CHROMIUM), with the machine's closed network in mind. */
export function launch(extraArgs = []) {
  const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

/** A page in a context of its own (axe-core needs one made by newContext). */
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: DESKTOP });
  return context.newPage();
}

/** Signs in through the page's own form and waits until the page knows who it is. */
export async function signIn(page, base, who) {
  await page.goto(base);
  await page.waitForSelector('#signin-form');
  await page.fill('#signin-name', who.name);
  await page.fill('#signin-password', who.password);
  await page.click('#signin-form button[type=submit]');
  await page.waitForSelector('#me');
}

export const fail = (why) => { throw new Error(why); };
/** "name:password" from the command line as the account to sign in with. */
export const ownerOf = (arg) => ({ name: arg.slice(0, arg.indexOf(':')), password: arg.slice(arg.indexOf(':') + 1) });
export const expect = (got, want, what) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
};
export const text = async (page, selector) => (await page.innerText(selector)).replace(/\s+/g, ' ').trim();

/** What a page must hold at any width: alt on every image, names on controls. */
export async function checkAccessible(page, name) {
  const faults = await page.evaluate(() => {
    const found = [];
    for (const img of document.querySelectorAll('img:not([alt])')) found.push(`image without alt: ${img.src}`);
    for (const el of document.querySelectorAll('button, a[href]')) {
      const label = (el.getAttribute('aria-label') || el.textContent || '').trim();
      if (!label && el.getAttribute('aria-hidden') !== 'true') found.push(`unnamed ${el.tagName}: ${el.outerHTML.slice(0, 80)}`);
    }
    for (const input of document.querySelectorAll('input')) {
      if (!input.labels.length && !input.getAttribute('aria-label')) found.push(`unlabelled input #${input.id}`);
    }
    return found;
  });
  if (faults.length) fail(`${name}: ${faults.join('; ')}`);
  await checkAxe(page, name);
}

/** At phone width nothing may stick out sideways, and buttons, inputs and tabs stay finger-sized. */
export async function checkPhone(page, name) {
  const faults = await page.evaluate(() => {
    const found = [];
    const wide = document.documentElement.scrollWidth - innerWidth;
    if (wide > 0) found.push(`${wide}px wider than the screen`);
    for (const el of document.querySelectorAll('button, input, .nav a')) {
      // A check box or radio button is touched through its label, which must be finger-sized instead.
      const target = el.matches('[type=checkbox], [type=radio]') && el.labels?.length ? el.labels[0] : el;
      const box = target.getBoundingClientRect();
      if (box.width && box.height < 40) found.push(`${el.id || el.textContent.trim() || el.tagName} is ${box.height}px tall`);
    }
    return found;
  });
  if (faults.length) fail(`${name} on a phone: ${faults.join('; ')}`);
  await checkAxe(page, `${name} on a phone`);
}

/** Until the page has its data and its pictures, and has painted them. */
export async function settle(page) {
  await page.waitForSelector('.loading-line', { state: 'detached' });
  await page.evaluate(async () => {
    for (const img of document.images) {
      img.loading = 'eager';
      if (img.dataset.src) img.src = img.dataset.src; // covers waiting for the scrolling to settle
    }
    await Promise.all([...document.images].map((img) => (img.complete ? null
      : new Promise((done) => { img.addEventListener('load', done); img.addEventListener('error', done); }))));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
}

/** Screenshots of the page at desktop and phone width, once its pictures are in; with `dark`,
 * also the phone width in the dark scheme. Each width is checked first. */
export async function shoot(page, shots, name, { dark = false } = {}) {
  await settle(page);
  await checkAccessible(page, name);
  await page.screenshot({ path: `${shots}/${name}-desktop.png`, fullPage: true });
  await page.setViewportSize(PHONE);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await checkPhone(page, name);
  await page.screenshot({ path: `${shots}/${name}-phone.png`, fullPage: true });
  if (dark) {
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForTimeout(300); // colours ease over .15 s
    await checkAxe(page, `${name} in the dark`);
    await page.screenshot({ path: `${shots}/${name}-phone-dark.png` });
    await page.emulateMedia({ colorScheme: 'light' });
  }
  await page.setViewportSize(DESKTOP);
}

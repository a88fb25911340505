// The web interface's start: who is signed in decides between the first-account form, the
// sign-in form and the pages of the app; the router picks the page.

import { h, fill } from './dom.js';
import { api, onSignedOut, ApiError } from './api.js';
import { session } from './session.js';
import { route, fallback, resolve, currentPath, start } from './router.js';
import { command, postState } from './bridge.js';
import { firstView } from './views/first.js';
import { signinView } from './views/signin.js';
import { homeView } from './views/home.js';
import { missingView } from './views/missing.js';
import { problemView } from './views/problem.js';

const view = document.getElementById('view');
const account = document.getElementById('account');

/** The answer of /api/me while signed in, else null. */
let me = null;

route('/', homeView);
fallback(missingView);

function show(el, title) {
  fill(view, el);
  document.title = title ? `${title} · Groovance` : 'Groovance';
  const target = el.querySelector('input') || el.querySelector('h1') || view;
  target.focus({ preventScroll: true });
}

function showAccount() {
  if (!me) {
    account.hidden = true;
    account.replaceChildren();
    return;
  }
  fill(account,
    h('span', { class: 'who' },
      h('span', { id: 'me', class: 'me' }, me.user),
      h('span', { class: 'sep', 'aria-hidden': 'true' }, '·'),
      h('span', { id: 'lib-name', class: 'lib-current' }, me.name)),
    h('button', { id: 'signout', type: 'button', class: 'quiet', onclick: () => signOut() },
      'Sign out'));
  account.hidden = false;
}

function tellApp() {
  postState(me ? { signedIn: true, wishOnly: Boolean(me.wishOnly), owner: Boolean(me.all) }
    : { signedIn: false });
}

/** Ask the server who we are; null when the stored credentials no longer work. */
async function fetchMe() {
  const answer = await api.get('/api/me');
  return answer && answer.user ? answer : null;
}

function render() {
  if (!me) return;
  const { view: page, params } = resolve(currentPath());
  const el = page({ me, params, switchLib });
  show(el, page === homeView ? null : el.querySelector('h1')?.textContent);
}

async function switchLib(key) {
  session.setLib(key === me.own ? null : key);
  const answer = await fetchMe();
  if (!answer) return signOut('Sign in again to go on');
  me = answer;
  showAccount();
  tellApp();
  render();
}

function signedInAs(answer) {
  me = answer;
  showAccount();
  tellApp();
  render();
}

/** After Navidrome accepted a name and password: keep its token and enter the app. */
async function onSignedIn(payload, typed) {
  session.save(payload.username || typed, payload.subsonicSalt, payload.subsonicToken);
  const answer = await fetchMe().catch((err) => {
    session.clear();
    throw err;
  });
  if (!answer) {
    session.clear();
    throw new ApiError(502, 'Navidrome let you in, but Groovance could not check it: try again');
  }
  signedInAs(answer);
}

function signOut(note) {
  session.clear();
  me = null;
  showAccount();
  tellApp();
  return gate(note);
}

/** Nobody is signed in: the first-account form while there is no account, else sign-in. */
async function gate(note) {
  let first;
  try {
    first = Boolean((await api.get('/api/first')).first);
  } catch (err) {
    show(problemView({ message: err.message, retry: () => gate(note) }), 'Problem');
    return;
  }
  if (first) show(firstView({ onSignedIn }), 'Create the first account');
  else show(signinView({ onSignedIn, note }), 'Sign in');
}

async function boot() {
  me = null;
  if (session.get()) {
    try {
      const answer = await fetchMe();
      if (answer) return signedInAs(answer);
      session.clear();
    } catch (err) {
      if (err.status !== 401) {
        show(problemView({ message: err.message, retry: boot }), 'Problem');
        return;
      }
    }
  }
  showAccount();
  tellApp();
  await gate();
}

onSignedOut(() => {
  if (me) signOut('Sign in again to go on');
});
command('signout', () => signOut());
// Another tab signed in or out: follow it.
addEventListener('storage', (e) => {
  if (e.key === session.KEY) boot();
});
start(render);
boot();

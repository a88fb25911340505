// Signing in with a Navidrome account.

import { h } from '../dom.js';
import { login } from '../api.js';
import { alertLine, busy, field } from '../kit.js';

export function signinView({ onSignedIn, note }) {
  const alert = alertLine();
  const submit = h('button', { type: 'submit', class: 'primary' }, 'Sign in');
  const form = h('form', { id: 'signin-form', class: 'stack', novalidate: true },
    field({ id: 'signin-name', label: 'Name', autocomplete: 'username' }),
    field({ id: 'signin-password', label: 'Password', type: 'password',
      autocomplete: 'current-password' }),
    alert.el,
    submit);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    alert.clear();
    const username = form.elements['signin-name'].value.trim();
    const password = form.elements['signin-password'].value;
    if (!username || !password) {
      alert.say('Enter your name and password');
      (username ? form.elements['signin-password'] : form.elements['signin-name']).focus();
      return;
    }
    await busy(submit, 'Signing in…', async () => {
      try {
        await onSignedIn(await login(username, password), username);
      } catch (err) {
        alert.say(err.message);
        form.elements['signin-password'].select();
      }
    });
  });

  return h('section', { class: 'card narrow', 'aria-labelledby': 'signin-title' },
    h('h1', { id: 'signin-title', tabindex: '-1' }, 'Sign in'),
    note ? h('p', { class: 'note', role: 'status' }, note) : null,
    form);
}

// First start: nobody has an account yet, so the person at the Mac creates the owner's.

import { h } from '../dom.js';
import { api, login } from '../api.js';
import { alertLine, busy, field, length } from '../kit.js';

const RULE = 'Choose a name, and a password of at least 8 characters';

export function firstView({ onSignedIn }) {
  const alert = alertLine();
  const submit = h('button', { type: 'submit', class: 'primary' }, 'Create account');
  const form = h('form', { id: 'first-form', class: 'stack', novalidate: true },
    field({ id: 'first-name', label: 'Your name', autocomplete: 'username' }),
    field({ id: 'first-password', label: 'Password', type: 'password',
      autocomplete: 'new-password', hint: 'At least 8 characters.' }),
    alert.el,
    submit);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    alert.clear();
    const username = form.elements['first-name'].value.trim();
    const password = form.elements['first-password'].value;
    if (!username || length(password) < 8) {
      alert.say(RULE);
      (username ? form.elements['first-password'] : form.elements['first-name']).focus();
      return;
    }
    await busy(submit, 'Creating…', async () => {
      try {
        await api.post('/api/first', { username, password });
        await onSignedIn(await login(username, password), username);
      } catch (err) {
        alert.say(err.message);
      }
    });
  });

  return h('section', { class: 'card narrow', 'aria-labelledby': 'first-title' },
    h('h1', { id: 'first-title', tabindex: '-1' }, 'Create the first account'),
    h('p', { class: 'muted' },
      'This account owns Groovance: it can add music and share it with others.'),
    form);
}

// Groovance cannot go on (the server or Navidrome is not answering): say why, offer a retry.

import { h } from '../dom.js';

export function problemView({ message, retry }) {
  const button = h('button', { type: 'button', class: 'primary', onclick: retry }, 'Try again');
  return h('section', { class: 'card narrow', 'aria-labelledby': 'problem-title' },
    h('h1', { id: 'problem-title', tabindex: '-1' }, 'Groovance can’t start this page'),
    h('p', { class: 'alert', role: 'alert' }, message),
    button);
}

// An address the interface has no page for.

import { h } from '../dom.js';

export function missingView() {
  return h('section', { class: 'card narrow', 'aria-labelledby': 'missing-title' },
    h('h1', { id: 'missing-title', tabindex: '-1' }, 'Nothing here'),
    h('p', { class: 'muted' }, 'This page does not exist.'),
    h('p', {}, h('a', { href: '/', 'data-link': true }, 'Back to your library')));
}

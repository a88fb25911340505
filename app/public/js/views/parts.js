// Small pieces the views share: labelled fields, the alert line, busy buttons.

import { h } from '../dom.js';

/** A labelled input; id names both the input and, through for=, its label. */
export function field({ id, label, type = 'text', autocomplete, hint }) {
  const hintId = hint ? `${id}-hint` : null;
  return h('div', { class: 'field' },
    h('label', { for: id }, label),
    h('input', {
      id, name: id, type, autocomplete, spellcheck: 'false', autocapitalize: 'none',
      'aria-describedby': hintId,
    }),
    hint ? h('p', { class: 'hint', id: hintId }, hint) : null);
}

/** The one alert line of a view: empty until there is something to say. */
export function alertLine() {
  const el = h('p', { class: 'alert', role: 'alert' });
  return {
    el,
    say(message) { el.textContent = message; },
    clear() { el.textContent = ''; },
  };
}

/** Disable a button while work runs, showing busyText; restores it afterwards. */
export async function busy(button, busyText, work) {
  const idle = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.textContent = idle;
  }
}

/** Password length as a person counts it (code points, not UTF-16 units). */
export function length(text) {
  return [...text].length;
}

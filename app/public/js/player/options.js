// More: what else can be done with the song, and the player's switches.

import { h } from '../dom.js';
import { run, canShowInFinder } from '../bridge.js';
import { AFTERS, SAVER_RATE, state } from './state.js';
import { setAfter, setSaver, setScratch, setSides, setSpinFx } from './settings.js';
import { button, els, only, paint } from './bar.js';

const AFTER_LABEL = { stop: 'Stop', library: 'Shuffle the whole library', artist: 'Play the artist’s next album' };

export function buildOptions() {
  const check = (id, label, hint, set) => {
    const box = h('input', { type: 'checkbox', id, onchange: () => set(box.checked) });
    return h('label', { class: 'option', for: id }, box,
      h('span', { class: 'option-text' }, h('span', {}, label), hint ? h('span', { class: 'option-hint' }, hint) : null));
  };
  const act = (id, label, what) => h('button', { type: 'button', id, class: 'option-action',
    onclick: () => { showOptions(false); run(what); } }, label);
  els.songActions = h('div', { class: 'option-group', role: 'group', 'aria-label': 'This song' },
    act('opt-addto', 'Add to a playlist…', 'addto'),
    act('opt-radio', 'Start radio from this song', 'radio'),
    act('opt-credits', 'Song credits', 'credits'),
    canShowInFinder() ? act('opt-finder', 'Show in folder', 'finder') : null);
  els.afterChoices = AFTERS.map((mode) => {
    const radio = h('input', { type: 'radio', name: 'after', id: `opt-after-${mode}`, value: mode,
      onchange: () => radio.checked && setAfter(mode) });
    return h('label', { class: 'option', for: radio.id }, radio, h('span', { class: 'option-text' }, AFTER_LABEL[mode]));
  });
  return h('section', { id: 'options', class: 'queue options', 'aria-labelledby': 'options-title', hidden: true },
    h('div', { class: 'queue-head' },
      h('h2', { id: 'options-title', tabindex: '-1' }, 'More'),
      button('options-close', 'close', 'Close', () => showOptions(false), 'ctl')),
    h('div', { class: 'lyrics-body options-body' },
      els.songActions,
      h('fieldset', { class: 'option-group' }, h('legend', {}, 'Record player'),
        check('opt-sides', 'Stop at the end of each side', 'A pause where a record would be turned over', setSides),
        check('opt-spinfx', 'Spin up and down', 'The platter speeds up when it starts and slows when it stops', setSpinFx),
        check('opt-scratch', 'Scratch sound', 'A needle’s scratch when you skip', setScratch)),
      h('fieldset', { class: 'option-group' }, h('legend', {}, 'When the music ends'), els.afterChoices),
      h('div', { class: 'option-group' },
        check('opt-saver', 'Data saver', `Songs come at ${SAVER_RATE} kbit/s, for slow or metered connections`, setSaver))));
}

export function paintOptions(e) {
  if (!els.options || els.options.hidden) return;
  for (const b of els.songActions.querySelectorAll('button')) b.disabled = !e;
  els.options.querySelector('#opt-sides').checked = state.sides;
  els.options.querySelector('#opt-spinfx').checked = state.spinfx;
  els.options.querySelector('#opt-scratch').checked = state.scratch;
  els.options.querySelector('#opt-saver').checked = state.saver;
  for (const label of els.afterChoices) {
    const radio = label.querySelector('input');
    radio.checked = radio.value === state.after;
  }
}

export function showOptions(open) {
  only(els.options, open);
  paint();
  if (open) els.options.querySelector('h2').focus();
  else els.optionsButton.focus();
}

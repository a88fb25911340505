// The player's keys: space plays and pauses, the arrows seek (with shift, skip), Escape closes a
// panel, then the whole player.

import { current } from './state.js';
import { pos } from './audio.js';
import { next, prev, seek, toggle } from './controls.js';
import { els, expand, paint } from './bar.js';

function editable(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

export function keys(e) {
  if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || !current()) return;
  const t = e.target;
  if (e.key === 'Escape') {
    // A panel closes first, then the whole player.
    const panel = [els.queue, els.lyrics, els.options, els.credits].find((p) => !p.hidden);
    if (panel) {
      panel.hidden = true;
      paint();
      (els.bar.classList.contains('open') ? els.more : els.play).focus();
    } else if (els.bar.classList.contains('open')) {
      expand(false);
      els.more.focus();
    }
  } else if (e.key === ' ' || e.code === 'Space') {
    // Space on a button or a link belongs to it.
    if (editable(t) || t.closest?.('button, a, [role=button]')) return;
    e.preventDefault();
    toggle();
  } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    if (editable(t)) return;
    e.preventDefault();
    const forward = e.key === 'ArrowRight';
    if (e.shiftKey) {
      if (forward) next();
      else prev();
    } else {
      seek(pos() + (forward ? 10 : -10));
    }
  }
}

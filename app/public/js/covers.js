// Covers in long lists load once scrolling settles. Fetching and decoding hundreds of pictures
// while a list flies past is what makes scrolling stutter; the rows themselves are cheap.

const SETTLE_MS = 120; // no scroll for this long counts as settled
const waiting = new Set();
let lastScroll = -Infinity;
let timer = 0;

function flush() {
  clearTimeout(timer);
  const quiet = performance.now() - lastScroll;
  if (quiet < SETTLE_MS) {
    timer = setTimeout(flush, SETTLE_MS - quiet + 1);
    return;
  }
  for (const img of waiting) {
    seen.unobserve(img);
    if (img.isConnected && img.dataset.src) img.src = img.dataset.src;
    delete img.dataset.src;
  }
  waiting.clear();
}

const seen = typeof IntersectionObserver === 'function' ? new IntersectionObserver((entries) => {
  for (const e of entries) {
    if (e.isIntersecting) {
      waiting.add(e.target);
    } else {
      waiting.delete(e.target);
      if (!e.target.isConnected) seen.unobserve(e.target);
    }
  }
  if (waiting.size) flush();
}, { rootMargin: '400px 0px' }) : null;

addEventListener('scroll', () => { lastScroll = performance.now(); }, { passive: true, capture: true });

/** Give img its picture when it comes near the screen and scrolling has settled. */
export function loadSoon(img, url) {
  if (!seen) {
    img.src = url;
    return;
  }
  img.dataset.src = url;
  seen.observe(img);
}

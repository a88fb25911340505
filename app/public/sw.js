// Keeps the shell of the web interface (the page, its scripts, styles and icons) at hand, so with
// the server away the page still opens and says so. Always the network first: a page that is
// updated on disk is seen at once; the copy kept here is only for when the network fails. The
// server's own answers, the relay to Navidrome and the music are never kept.

const VERSION = 'groovance-shell-7';
const SHELL = [
  '/', '/index.html', '/style.css', '/manifest.webmanifest', '/icon.svg', '/icon-192.png', '/icon-512.png',
  '/js/app.js', '/js/api.js', '/js/bridge.js', '/js/copies.js', '/js/covers.js', '/js/deletes.js', '/js/dom.js', '/js/downloads.js', '/js/kit.js', '/js/router.js', '/js/session.js',
  '/js/subsonic.js', '/js/upload.js',
  '/js/player/index.js', '/js/player/audio.js', '/js/player/bar.js', '/js/player/controls.js', '/js/player/credits.js',
  '/js/player/favourites.js', '/js/player/keyboard.js', '/js/player/lyrics.js', '/js/player/media-session.js',
  '/js/player/options.js', '/js/player/playing.js', '/js/player/queue.js', '/js/player/saved-queue.js',
  '/js/player/scrobbles.js', '/js/player/settings.js', '/js/player/sides.js', '/js/player/state.js',
  '/js/player/track.js', '/js/player/turntable.js',
  '/js/views/actions.js', '/js/views/album.js', '/js/views/artist.js', '/js/views/deletions.js', '/js/views/first.js', '/js/views/home.js',
  '/js/views/imports.js', '/js/views/library.js', '/js/views/missing.js',
  '/js/views/problem.js', '/js/views/search.js', '/js/views/signin.js', '/js/views/uploads.js', '/js/views/wishes.js',
];
const SHELL_FILE = /\.(js|css|svg|png|webmanifest)$/;
const NEVER = ['/api/', '/dl/', '/nd/'];

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(VERSION);
    // One file that will not come does not keep the others out.
    await Promise.all(SHELL.map((path) => cache.add(new Request(path, { cache: 'no-cache' })).catch(() => {})));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== VERSION) await caches.delete(name);
    await self.clients.claim();
  })());
});

function kept(request) {
  if (request.method !== 'GET' || request.headers.has('range')) return false;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return false;
  if (NEVER.some((p) => url.pathname.startsWith(p))) return false;
  if (request.destination === 'audio' || request.destination === 'video') return false;
  return request.mode === 'navigate' || SHELL.includes(url.pathname) || SHELL_FILE.test(url.pathname);
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (!kept(request)) return;
  event.respondWith((async () => {
    const cache = await caches.open(VERSION);
    try {
      const answer = await fetch(request);
      if (answer.ok && answer.type === 'basic') {
        // Every address of the page answers with the same shell: the newest is kept as the page.
        if (request.mode !== 'navigate') cache.put(request, answer.clone());
        else if ((answer.headers.get('content-type') || '').includes('text/html')) cache.put('/index.html', answer.clone());
      }
      return answer;
    } catch (err) {
      // Any address of the page is the same shell, which finds its way from the address itself.
      const copy = request.mode === 'navigate' ? await cache.match('/index.html') || await cache.match('/')
        : await cache.match(request, { ignoreSearch: true });
      if (copy) return copy;
      throw err;
    }
  })());
});

// The signed-in person's Subsonic credentials, kept in localStorage: {"u", "s", "t"} and "lib"
// when the owner switched library. The password itself is never stored.

const KEY = 'groovance.session';
let memory = null; // used when localStorage is unavailable (private windows, blocked storage)

function load() {
  let text = memory;
  try {
    text = localStorage.getItem(KEY);
  } catch {
    // fall back to the in-memory copy
  }
  if (!text) return null;
  try {
    const c = JSON.parse(text);
    if (c && typeof c.u === 'string' && c.u && typeof c.s === 'string' && c.s &&
        typeof c.t === 'string' && c.t) {
      const creds = { u: c.u, s: c.s, t: c.t };
      if (typeof c.lib === 'string' && c.lib) creds.lib = c.lib;
      return creds;
    }
  } catch {
    // broken text counts as signed out
  }
  return null;
}

function store(creds) {
  const text = creds ? JSON.stringify(creds) : null;
  memory = text;
  try {
    if (text) localStorage.setItem(KEY, text);
    else localStorage.removeItem(KEY);
  } catch {
    // the in-memory copy still holds for this page
  }
}

export const session = {
  KEY,
  /** The credentials, or null when signed out. */
  get: load,
  /** Keep what Navidrome's sign-in answered. */
  save(username, salt, token) {
    store({ u: username, s: salt, t: token });
  },
  /** Act on another library (owners only; the server ignores it for anybody else). */
  setLib(key) {
    const creds = load();
    if (!creds) return;
    if (key) creds.lib = key;
    else delete creds.lib;
    store(creds);
  },
  clear() {
    store(null);
  },
};

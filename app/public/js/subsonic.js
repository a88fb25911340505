// The music library through the server's relay to Navidrome: Subsonic calls answered as JSON,
// cover and stream addresses, and one watch on whether Navidrome and the server still answer.

import { ApiError, subsonicUrl } from './api.js';

const OFFLINE = 'Your music is out of reach: Groovance or Navidrome is not answering. Trying again…';

let down = false;
let watcher = null;
const listeners = new Set();

/** fn(message or null) is told when the music goes out of reach and when it is back. */
export function onReach(fn) {
  listeners.add(fn);
  fn(down ? OFFLINE : null);
  return () => listeners.delete(fn);
}

function tell() {
  for (const fn of listeners) fn(down ? OFFLINE : null);
}

/** Something failed in a way that means the relay or Navidrome is gone: watch until it is back. */
export function lost() {
  if (down) return;
  down = true;
  tell();
  const probe = async () => {
    try {
      await sub('ping', {}, { quiet: true });
      down = false;
      clearInterval(watcher);
      watcher = null;
      tell();
    } catch {
      // still away; the next tick asks again
    }
  };
  watcher = setInterval(probe, 3000);
}

export function reachable() {
  return !down;
}

/**
 * One Subsonic call; resolves to the inner answer (the object under "subsonic-response").
 * Throws ApiError: status 404 for a method Navidrome does not know, the Subsonic code as `code`
 * for its own errors.
 */
export async function sub(method, params = {}, { signal, quiet = false } = {}) {
  let res;
  try {
    res = await fetch(subsonicUrl(method, params), { signal, headers: { Accept: 'application/json' } });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    if (!quiet) lost();
    throw new ApiError(0, OFFLINE);
  }
  if (res.status === 502 || res.status === 503 || res.status === 504) {
    if (!quiet) lost();
    throw new ApiError(res.status, OFFLINE);
  }
  if (!res.ok) throw new ApiError(res.status, `Navidrome could not do that (${res.status})`);
  let body;
  try {
    body = (await res.json())['subsonic-response'];
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(502, 'Navidrome gave an answer Groovance does not understand');
  }
  if (!body) throw new ApiError(502, 'Navidrome gave an answer Groovance does not understand');
  if (body.status !== 'ok') {
    const err = new ApiError(200, body.error?.message || 'Navidrome could not do that');
    err.code = body.error?.code;
    throw err;
  }
  return body;
}

/** A cover at about `size` pixels; art is the coverArt of an album, song or artist. */
export function coverUrl(art, size = 300) {
  if (!art) return '';
  return subsonicUrl('getCoverArt', { id: art, size });
}

/** The audio of one song, as Navidrome sends it. */
export function streamUrl(id, params = {}) {
  return subsonicUrl('stream', { id, ...params });
}

/** An array from a Subsonic list field, which Navidrome leaves out when it is empty. */
export function list(value) {
  if (Array.isArray(value)) return value;
  return value ? [value] : [];
}

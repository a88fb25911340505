// Talking to groovance-server: JSON calls that carry the credentials, the sign-in through the
// Navidrome relay, and URLs for media elements that cannot send headers.

import { session } from './session.js';

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

const NOT_ANSWERING = 'Groovance is not answering. Is it running?';
const SUBSONIC_VERSION = '1.16.1';
const CLIENT = 'groovance';

let signedOut = () => {};

/** Called when the server answers 401: the credentials are no longer good. */
export function onSignedOut(fn) {
  signedOut = fn;
}

/** The credentials as JSON text, non-ASCII characters escaped so it fits in a header. */
export function credsText(creds) {
  return JSON.stringify(creds).replace(/[\u007f-\uffff]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

async function readJSON(res) {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function messageOf(res, body) {
  if (body && typeof body.error === 'string' && body.error) return body.error;
  return `Something went wrong (${res.status})`;
}

/** The credentials header, for the library `lib` instead of the one looked at when given. */
function credsHeader(headers, lib) {
  const creds = session.get();
  if (!creds) return;
  if (lib) creds.lib = lib;
  headers.set('X-Groovance', credsText(creds));
}

/**
 * One JSON call to the server's API; throws ApiError with the server's own message. `lib` asks
 * about another library than the one looked at (owners only).
 */
export async function request(method, path, { body, signal, lib } = {}) {
  const headers = new Headers({ Accept: 'application/json' });
  credsHeader(headers, lib);
  const init = { method, headers, signal };
  if (body !== undefined) {
    headers.set('Content-Type', 'application/json');
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, NOT_ANSWERING);
  }
  const data = await readJSON(res);
  if (!res.ok) {
    const err = new ApiError(res.status, messageOf(res, data), data);
    if (res.status === 401) signedOut(err);
    throw err;
  }
  return data;
}

/**
 * A plain GET that carries the credentials (a file, not JSON), answered as the Response;
 * throws ApiError with the server's own message when it is refused.
 */
export async function fetchFile(path, { signal, headers: extra = {} } = {}) {
  const headers = new Headers(extra);
  credsHeader(headers);
  let res;
  try {
    res = await fetch(path, { headers, signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, NOT_ANSWERING);
  }
  if (!res.ok) {
    const data = await readJSON(res);
    const err = new ApiError(res.status, messageOf(res, data), data);
    if (res.status === 401) signedOut(err);
    throw err;
  }
  return res;
}

export const api = {
  get: (path, opts) => request('GET', path, opts),
  post: (path, body, opts) => request('POST', path, { ...opts, body }),
  put: (path, body, opts) => request('PUT', path, { ...opts, body }),
  del: (path, opts) => request('DELETE', path, opts),
};

/**
 * Sign in to Navidrome through the relay. Resolves to its answer (username, subsonicSalt,
 * subsonicToken, isAdmin, …); throws ApiError with a message for the person.
 */
export async function login(username, password) {
  let res;
  try {
    res = await fetch('/nd/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ username, password }),
    });
  } catch {
    throw new ApiError(0, NOT_ANSWERING);
  }
  const data = await readJSON(res);
  if (res.status === 401) throw new ApiError(401, 'Wrong name or password', data);
  if (res.status === 429) throw new ApiError(429, 'Too many tries, wait a moment', data);
  if (!res.ok) throw new ApiError(res.status, messageOf(res, data), data);
  if (!data || typeof data.subsonicSalt !== 'string' || typeof data.subsonicToken !== 'string') {
    throw new ApiError(502, 'Navidrome gave an answer Groovance does not understand', data);
  }
  return data;
}

/** A server URL that carries the credentials in the query (for img src, audio src, downloads). */
export function withCreds(path, params = {}) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, String(v));
  const creds = session.get();
  if (creds) url.searchParams.set('x', JSON.stringify(creds));
  return url.pathname + url.search;
}

/** A Subsonic API URL through the relay, e.g. subsonicUrl('getCoverArt', {id, size: 300}). */
export function subsonicUrl(method, params = {}) {
  const creds = session.get() || {};
  const q = new URLSearchParams({
    u: creds.u || '', s: creds.s || '', t: creds.t || '',
    v: SUBSONIC_VERSION, c: CLIENT, f: 'json',
  });
  for (const [k, v] of Object.entries(params)) {
    // Subsonic repeats a parameter for a list (songIdToAdd=1&songIdToAdd=2).
    if (Array.isArray(v)) {
      q.delete(k);
      for (const one of v) q.append(k, String(one));
    } else {
      q.set(k, String(v));
    }
  }
  return `/nd/rest/${method}.view?${q}`;
}

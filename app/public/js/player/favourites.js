// Favourites: the song playing starred or unstarred in Navidrome.

import { sub } from '../subsonic.js';
import { changed, current, state } from './state.js';
import { note } from './bar.js';

/** Star or unstar the song playing in Navidrome. */
export async function like() {
  const e = current();
  if (!e) return;
  const on = !e.song.starred;
  try {
    await sub(on ? 'star' : 'unstar', { id: e.song.id });
    markStarred(e.song.id, on);
  } catch (err) {
    note(err.message);
  }
}

/** The favourite mark of the song playing changed elsewhere. */
export function markStarred(id, starred) {
  for (const e of state.queue) if (e.song.id === id) e.song.starred = starred;
  changed();
}

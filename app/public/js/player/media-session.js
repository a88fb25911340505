// Media Session: the system's own controls and lock screen.

import { coverUrl } from '../subsonic.js';
import { pos } from './audio.js';
import { next, pause, play, prev, seek } from './controls.js';

export function mediaSession(song) {
  const ms = navigator.mediaSession;
  if (!ms || typeof MediaMetadata === 'undefined') return;
  const art = song.coverArt ? [96, 256, 512].map((size) => ({
    src: new URL(coverUrl(song.coverArt, size), location.origin).href, sizes: `${size}x${size}`,
  })) : [];
  ms.metadata = new MediaMetadata({ title: song.title, artist: song.artist, album: song.album, artwork: art });
}

export function mediaHandlers() {
  const ms = navigator.mediaSession;
  if (!ms) return;
  const set = (action, fn) => {
    try {
      ms.setActionHandler(action, fn);
    } catch {
      // an action this browser does not know
    }
  };
  set('play', () => play());
  set('pause', () => pause());
  set('nexttrack', () => next());
  set('previoustrack', () => prev());
  set('seekto', (d) => seek(d.seekTime));
  set('seekbackward', (d) => seek(pos() - (d.seekOffset || 10)));
  set('seekforward', (d) => seek(pos() + (d.seekOffset || 10)));
}

// The one player of the page: it lives outside the views, so music keeps playing while the person
// moves between pages. This is what the rest of the page imports; the player's parts are the
// files beside it.

import { audios } from './audio.js';
import { wire } from './playing.js';
import { build, paint } from './bar.js';
import { mediaHandlers } from './media-session.js';
import { keys } from './keyboard.js';

export { track } from './track.js';
export { sides } from './sides.js';
export { playerState, onPlayer } from './state.js';
export { restore } from './saved-queue.js';
export { showQueue } from './bar.js';
export { showLyrics } from './lyrics.js';
export { showOptions } from './options.js';
export { showCredits } from './credits.js';
export { like, markStarred } from './favourites.js';
export { playSongs, enqueue, setShuffle, setRepeat, clearQueue, stopAll, nowPlaying } from './queue.js';
export { setAfter, setSaver, setSides, setSpinFx, setScratch } from './settings.js';
export { play, pause, toggle, next, prev, seek, setVolume, expandPlayer } from './controls.js';

audios.forEach(wire);
build();
mediaHandlers();
document.addEventListener('keydown', keys);
paint();

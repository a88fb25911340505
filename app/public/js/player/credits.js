// Song credits: who made the song, and the file it comes from.

import { h, fill } from '../dom.js';
import { clock } from '../kit.js';
import { sub, list } from '../subsonic.js';
import { current } from './state.js';
import { els, only, paint } from './bar.js';

let creditsFor = null;

export async function credits() {
  const e = current();
  if (!e || creditsFor === e.key) return;
  creditsFor = e.key;
  fill(els.creditsBody, h('p', { class: 'loading-line' }, 'Loading…'));
  try {
    const song = (await sub('getSong', { id: e.song.id })).song || {};
    if (creditsFor !== e.key) return;
    const names = (xs) => list(xs).map((a) => a.name).filter(Boolean).join(', ');
    const rows = [
      ['Artist', names(song.artists) || song.artist],
      ['Album artist', names(song.albumArtists) || song.displayAlbumArtist],
      ['Composer', song.displayComposer],
    ];
    // Every other role the tags name (producer, lyricist, performer…), one line per role.
    const roles = new Map();
    for (const c of list(song.contributors)) {
      if (!c?.role || ['artist', 'albumartist', 'composer'].includes(c.role) || !c.artist?.name) continue;
      const role = c.subRole ? `${c.role} (${c.subRole})` : c.role;
      roles.set(role, [...(roles.get(role) || []), c.artist.name]);
    }
    for (const [role, who] of roles) rows.push([role[0].toUpperCase() + role.slice(1), who.join(', ')]);
    const format = [song.suffix ? song.suffix.toUpperCase() : null, song.bitRate ? `${song.bitRate} kbit/s` : null,
      song.samplingRate ? `${(song.samplingRate / 1000).toLocaleString()} kHz` : null,
      song.bitDepth ? `${song.bitDepth}-bit` : null].filter(Boolean).join(' · ');
    rows.push(
      ['Album', song.album],
      ['Track', song.track ? (song.discNumber > 1 ? `${song.discNumber}-${song.track}` : String(song.track)) : null],
      ['Year', song.year ? String(song.year) : null],
      ['Genre', names(song.genres) || song.genre],
      ['Length', song.duration ? clock(song.duration) : null],
      ['ISRC', list(song.isrc).join(', ')],
      ['File', format]);
    fill(els.creditsBody,
      h('p', { class: 'lyrics-song' }, song.title || e.song.title),
      h('dl', { id: 'credits-list', class: 'credits' },
        rows.filter(([, v]) => v).map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])));
  } catch (err) {
    if (creditsFor !== e.key) return;
    creditsFor = null;
    fill(els.creditsBody, h('p', { class: 'alert', role: 'alert' }, err.message));
  }
}

export function showCredits(open) {
  only(els.credits, open);
  paint();
  if (open) {
    credits();
    els.credits.querySelector('h2').focus();
  } else {
    els.optionsButton.focus();
  }
}

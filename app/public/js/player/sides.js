// Songs as they would lie on records: which side of which LP each one would be on.

// A side of an LP holds about 22 minutes of music, at most some 26 (seconds).
const SIDE_LENGTH = 22 * 60;
const SIDE_MOST = 26 * 60;

/**
 * The sides the songs would be on as records: each run of one album's songs is split by its disc
 * numbers, and each disc into sides of about SIDE_LENGTH. One {album, side}
 * per song; `side` counts from 0 within the album (A, B, C…).
 */
export function sides(songs) {
  const out = [];
  let album = -1;
  for (let i = 0; i < songs.length;) {
    album += 1;
    let end = i + 1;
    while (end < songs.length && songs[end].albumId && songs[end].albumId === songs[i].albumId) end += 1;
    let side = 0;
    for (let d = i; d < end;) {
      let discEnd = d + 1;
      while (discEnd < end && (songs[discEnd].disc || 0) === (songs[d].disc || 0)) discEnd += 1;
      const lengths = songs.slice(d, discEnd).map((s) => Math.max(0, Number(s.duration) || 0));
      const total = lengths.reduce((a, b) => a + b, 0);
      // More than one side's worth is pressed on two sides at least, shared out evenly.
      const count = total <= SIDE_LENGTH ? 1 : Math.max(2, Math.ceil(total / SIDE_MOST));
      let before = 0;
      let last = 0;
      for (const l of lengths) {
        // A song goes on the side where its middle falls.
        const at = Math.min(count - 1, Math.floor(((before + l / 2) / (total || 1)) * count));
        last = Math.max(last, at);
        out.push({ album, side: side + last });
        before += l;
      }
      side += last + 1;
      d = discEnd;
    }
    i = end;
  }
  return out;
}

/** The letter of a side: A, B, … */
export const sideName = (n) => String.fromCharCode(65 + (n % 26));

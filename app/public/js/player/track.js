// The player's record of a song.

/** Songs as the player keeps them: what a Subsonic Child gives, under stable keys. */
export function track(child) {
  return {
    id: child.id,
    title: child.title || 'Untitled',
    artist: child.displayArtist || child.artist || '',
    artistId: child.artistId || '',
    album: child.album || '',
    albumId: child.albumId || child.parent || '',
    genre: child.genre || '',
    coverArt: child.coverArt || '',
    duration: Number(child.duration) || 0,
    disc: Number(child.discNumber) || 0,
    starred: Boolean(child.starred),
  };
}

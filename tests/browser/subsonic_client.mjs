// A Subsonic client library (npm subsonic-api) against Navidrome through the server's relay:
// every method the web interface calls, and the ones other clients call first, with the
// shapes and error codes Navidrome gives. Prints one line per check and exits 1 if any failed.
//
//   node subsonic_client.mjs <server>/nd <user> <password> <facts JSON>
//
// facts: {albums: {name: id}, songs: {title: id}, sizes: {title: bytes}}
import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { SubsonicAPI } from 'subsonic-api';

const [base, username, password, factsJson] = process.argv.slice(2);
const facts = JSON.parse(factsJson);
const albums = facts.albums;
const songs = facts.songs;

// Node 18 has no global WebCrypto, which the library looks for to make its salts.
const crypto = webcrypto;
// Token and salt, a new salt on every request (the library's default), by GET.
const api = new SubsonicAPI({ url: base, auth: { username, password }, crypto });
// One salt for every request, by form POST (the formPost extension).
const posting = new SubsonicAPI({ url: base, auth: { username, password }, reuseSalt: true, post: true, crypto });
const stranger = new SubsonicAPI({ url: base, auth: { username, password: 'not the password' }, crypto });

const MISSING = 'AAAAAAAAAAAAAAAAAAAAAA';

function ok(answer) {
  assert.equal(answer.status, 'ok', JSON.stringify(answer.error));
  assert.equal(answer.version, '1.16.1');
  assert.equal(answer.type, 'navidrome');
  assert.equal(answer.openSubsonic, true);
  assert.match(answer.serverVersion, /^0\.63\.2 /);
  return answer;
}

function failed(answer, code, message) {
  assert.equal(answer.status, 'failed');
  assert.deepEqual(answer.error, { code, message });
}

const names = (list) => (list || []).map((item) => item.name ?? item.title);

/** Keys present in an object that must stay out (Navidrome drops empty lists). */
function empty(value) {
  assert.deepEqual(Object.keys(value), []);
}

async function bytes(response) {
  assert.equal(response.status, 200);
  return Buffer.from(await response.arrayBuffer());
}

// Raw calls for what the library cannot say: plain-password credentials and XML.
async function raw(method, params) {
  const url = new URL(`${base}/rest/${method}`);
  for (const [k, v] of Object.entries({ v: '1.16.1', c: 'raw-client', ...params })) url.searchParams.set(k, v);
  const response = await fetch(url);
  assert.equal(response.status, 200);
  return response.text();
}

const CHECKS = [
  ['ping, token and salt by GET', async () => ok(await api.ping())],
  ['ping, one salt by form POST', async () => ok(await posting.ping())],
  ['wrong password is code 40', async () => failed(await stranger.ping(), 40, 'Wrong username or password')],
  ['plain and enc: password', async () => {
    const hex = Buffer.from(password).toString('hex');
    for (const p of [password, `enc:${hex}`]) {
      const answer = JSON.parse(await raw('ping', { u: username, p, f: 'json' }))['subsonic-response'];
      ok(answer);
    }
  }],
  ['XML by default', async () => {
    const salt = 'c0ffee';
    const t = createHash('md5').update(password + salt).digest('hex');
    const text = await raw('getLicense.view', { u: username, t, s: salt });
    assert.ok(text.startsWith('<?xml version="1.0" encoding="UTF-8"?><subsonic-response '
      + 'xmlns="http://subsonic.org/restapi" status="ok" version="1.16.1" type="navidrome"'), text);
    assert.match(text, /<license valid="true"><\/license>/);
    const genres = await raw('getGenres', { u: username, t, s: salt });
    assert.match(genres, /<genre songCount="5" albumCount="2">Folk<\/genre>/);
  }],
  ['XML asked through the library', async () => {
    const text = await (await api.custom('getAlbum.view', { id: albums['First Light'], f: 'xml' })).text();
    assert.match(text, /<album id="[^"]+" name="First Light"/);
    assert.equal((text.match(/<song /g) || []).length, 3);
  }],
  ['navidromeSession through the relay', async () => {
    const session = await api.navidromeSession();
    assert.equal(session.username, username);
    assert.match(session.subsonicSalt, /^[0-9a-f]{6}$/);
    assert.equal(session.subsonicToken, createHash('md5').update(password + session.subsonicSalt).digest('hex'));
  }],
  ['getLicense and getOpenSubsonicExtensions', async () => {
    assert.deepEqual(ok(await api.getLicense()).license, { valid: true });
    const extensions = ok(await api.getOpenSubsonicExtensions()).openSubsonicExtensions;
    assert.deepEqual(extensions.find((e) => e.name === 'songLyrics'), { name: 'songLyrics', versions: [1, 2] });
    assert.ok(extensions.some((e) => e.name === 'formPost'));
  }],
  ['getUser and getMusicFolders', async () => {
    const { user } = ok(await api.getUser({ username }));
    assert.equal(user.username, username);
    assert.equal(user.adminRole, true);
    assert.equal(user.streamRole, true);
    assert.deepEqual(user.folder, [1]);
    failed(await api.getUser({ username: 'somebody-else' }), 50, 'User is not authorized for the given operation');
    assert.deepEqual(ok(await api.getMusicFolders()).musicFolders, { musicFolder: [{ id: 1, name: 'Music Library' }] });
  }],
  ['getAlbumList2 by type', async () => {
    const list = async (args) => ok(await api.getAlbumList2(args)).albumList2;
    assert.deepEqual(names((await list({ type: 'alphabeticalByName' })).album),
      ['First Light', 'Harbour Lights', 'Second Wind']);
    assert.deepEqual(names((await list({ type: 'byYear', fromYear: 2000, toYear: 2030 })).album),
      ['Second Wind', 'First Light']);
    assert.deepEqual(names((await list({ type: 'byGenre', genre: 'Folk' })).album).sort(),
      ['First Light', 'Harbour Lights']);
    assert.equal((await list({ type: 'newest', size: 2 })).album.length, 2);
    assert.equal((await list({ type: 'random' })).album.length, 3);
    assert.deepEqual(names((await list({ type: 'alphabeticalByArtist', size: 1, offset: 1 })).album),
      ['Harbour Lights']);
    empty(await list({ type: 'starred' }));
    failed(await api.getAlbumList2({ type: 'nonsense' }), 0, "type 'nonsense' not implemented");
    failed(await api.getAlbumList2({ type: 'newest', musicFolderId: 9 }), 70, 'Library 9 not found or not accessible');
    const album = (await list({ type: 'alphabeticalByName', size: 1 })).album[0];
    assert.equal(album.id, albums['First Light']);
    assert.equal(album.artist, 'Juno Vale');
    assert.equal(album.songCount, 3);
    assert.equal(album.year, 2021);
    assert.match(album.coverArt, new RegExp(`^al-${album.id}_[0-9a-f]+$`));
    assert.ok(album.created instanceof Date && !Number.isNaN(album.created.getTime()));
    assert.deepEqual(album.genres, [{ name: 'Folk' }]);
  }],
  ['getArtists, getArtist', async () => {
    const { artists } = ok(await api.getArtists());
    assert.deepEqual(artists.index.map((i) => i.name), ['J', 'M', 'O']);
    assert.equal(typeof artists.ignoredArticles, 'string');
    const juno = artists.index[0].artist[0];
    assert.equal(juno.name, 'Juno Vale');
    assert.equal(juno.albumCount, 1);
    assert.match(juno.id, /^[0-9A-Za-z]{22}$/);
    const { artist } = ok(await api.getArtist({ id: juno.id }));
    assert.deepEqual(names(artist.album), ['First Light']);
    failed(await api.getArtist({ id: MISSING }), 70, 'Artist not found');
  }],
  ['getAlbum, getSong', async () => {
    const { album } = ok(await api.getAlbum({ id: albums['First Light'] }));
    assert.deepEqual(album.song.map((s) => s.title), ['Morning', 'Noon', 'Evening']);
    assert.deepEqual(album.song.map((s) => s.track), [1, 2, 3]);
    failed(await api.getAlbum({ id: MISSING }), 70, 'Album not found');
    const { song } = ok(await api.getSong({ id: songs.Morning }));
    assert.equal(song.id, songs.Morning);
    assert.equal(song.isDir, false);
    assert.equal(song.albumId, albums['First Light']);
    assert.equal(song.parent, albums['First Light']);
    assert.equal(song.suffix, 'mp3');
    assert.equal(song.contentType, 'audio/mpeg');
    assert.equal(song.size, facts.sizes.Morning);
    assert.equal(song.type, 'music');
    assert.equal(song.mediaType, 'song');
    failed(await api.getSong({ id: MISSING }), 70, 'Song not found');
  }],
  ['getRandomSongs, getGenres, getSongsByGenre', async () => {
    assert.equal(ok(await api.getRandomSongs({ size: 3 })).randomSongs.song.length, 3);
    const ambient = ok(await api.getRandomSongs({ size: 5, genre: 'Ambient' })).randomSongs.song;
    assert.ok(ambient.length > 0 && ambient.every((s) => s.genre === 'Ambient'));
    const genres = ok(await api.getGenres()).genres.genre;
    assert.deepEqual(genres.find((g) => g.value === 'Folk'), { value: 'Folk', songCount: 5, albumCount: 2 });
    assert.equal(ok(await api.getSongsByGenre({ genre: 'Folk', count: 10 })).songsByGenre.song.length, 5);
    const page = ok(await api.getSongsByGenre({ genre: 'Folk', count: 2, offset: 1 })).songsByGenre;
    assert.deepEqual(names(page.song), ['Harbour Lights', 'Morning']);
    empty(ok(await api.getSongsByGenre({ genre: 'Polka' })).songsByGenre);
  }],
  ['search3 and search2', async () => {
    const found = ok(await api.search3({ query: 'harb' })).searchResult3;
    assert.deepEqual(names(found.album), ['Harbour Lights']);
    assert.deepEqual(names(found.song), ['Harbour Lights', 'Salt Road']);
    assert.equal(found.artist, undefined);
    assert.deepEqual(names(ok(await api.search3({ query: 'juno mor' })).searchResult3.song), ['Morning']);
    const artists = ok(await api.search3({ query: 'juno', songCount: 0, albumCount: 0 })).searchResult3;
    assert.deepEqual(artists, { artist: [artists.artist[0]] });
    assert.equal(artists.artist[0].name, 'Juno Vale');
    empty(ok(await api.search3({ query: 'zzz' })).searchResult3);
    const everything = ok(await api.search3({ query: '', songCount: 100 })).searchResult3;
    assert.equal(everything.album.length, 3);
    assert.equal(everything.artist.length, 3);
    const older = ok(await api.search2({ query: 'harb' })).searchResult2;
    assert.equal(older.album[0].isDir, true);
    assert.equal(older.album[0].title, 'Harbour Lights');
    assert.deepEqual(names(older.song), ['Harbour Lights', 'Salt Road']);
  }],
  ['stream sends the file', async () => {
    const response = await api.stream({ id: songs.Morning });
    assert.equal(response.headers.get('content-type'), 'audio/mpeg');
    const body = await bytes(response);
    assert.equal(body.length, facts.sizes.Morning);
    assert.ok(body.subarray(0, 3).toString() === 'ID3' || body[0] === 0xff);
    const missing = (await (await api.stream({ id: MISSING })).json())['subsonic-response'];
    assert.equal(missing.status, 'failed');
    assert.equal(missing.error.code, 70);
  }],
  ['getCoverArt sends an image', async () => {
    const { album } = ok(await api.getAlbum({ id: albums['First Light'] }));
    for (const id of [album.coverArt, album.song[0].coverArt]) {
      const response = await api.getCoverArt({ id, size: 64 });
      assert.match(response.headers.get('content-type'), /^image\//);
      assert.ok((await bytes(response)).length > 0);
    }
    const unknown = await (await api.getCoverArt({ id: MISSING })).json();
    failed(unknown['subsonic-response'], 70, 'Artwork not found');
  }],
  ['star, getStarred2, getStarred, unstar', async () => {
    ok(await api.star({ id: songs.Noon, albumId: albums['Second Wind'] }));
    const starred = ok(await api.getStarred2()).starred2;
    assert.deepEqual(names(starred.song), ['Noon']);
    assert.deepEqual(names(starred.album), ['Second Wind']);
    assert.ok(starred.song[0].starred instanceof Date);
    assert.deepEqual(names(ok(await api.getAlbumList2({ type: 'starred' })).albumList2.album), ['Second Wind']);
    const older = ok(await api.getStarred()).starred;
    assert.equal(older.album[0].isDir, true);
    ok(await api.unstar({ id: songs.Noon, albumId: albums['Second Wind'] }));
    empty(ok(await api.getStarred2()).starred2);
    failed(await api.star({}), 10, 'Required id parameter is missing');
  }],
  ['scrobble, getNowPlaying, frequent and recent', async () => {
    ok(await api.scrobble({ id: songs.Evening, submission: false }));
    const playing = ok(await api.getNowPlaying()).nowPlaying.entry;
    assert.equal(playing.length, 1);
    assert.equal(playing[0].id, songs.Evening);
    assert.equal(playing[0].username, username);
    assert.equal(playing[0].minutesAgo, 0);
    empty(ok(await api.getAlbumList2({ type: 'frequent' })).albumList2);
    ok(await api.scrobble({ id: songs.Evening, time: Date.now() }));
    assert.equal(ok(await api.getSong({ id: songs.Evening })).song.playCount, 1);
    assert.deepEqual(names(ok(await api.getAlbumList2({ type: 'frequent' })).albumList2.album), ['First Light']);
    assert.deepEqual(names(ok(await api.getAlbumList2({ type: 'recent' })).albumList2.album), ['First Light']);
  }],
  ['setRating', async () => {
    ok(await api.setRating({ id: albums['Harbour Lights'], rating: 4 }));
    assert.equal(ok(await api.getAlbum({ id: albums['Harbour Lights'] })).album.userRating, 4);
    assert.deepEqual(names(ok(await api.getAlbumList2({ type: 'highest' })).albumList2.album), ['Harbour Lights']);
    ok(await api.setRating({ id: songs.North, rating: 2 }));
    assert.equal(ok(await api.getSong({ id: songs.North })).song.userRating, 2);
    failed(await api.setRating({ id: MISSING, rating: 3 }), 70, 'data not found');
  }],
  ['playlists: create, update, get, delete', async () => {
    const created = ok(await api.createPlaylist({ name: 'Road', songId: [songs.Morning, songs.Noon] })).playlist;
    assert.match(created.id, /^[0-9A-Za-z]{22}$/);
    assert.equal(created.songCount, 2);
    assert.equal(created.owner, username);
    assert.equal(created.readonly, false);
    assert.equal(created.public, undefined);
    assert.deepEqual(created.entry.map((e) => e.id), [songs.Morning, songs.Noon]);
    ok(await api.updatePlaylist({ playlistId: created.id, name: 'Road 2', public: true,
      songIdToAdd: songs.South, songIndexToRemove: 0 }));
    const got = ok(await api.getPlaylist({ id: created.id })).playlist;
    assert.equal(got.name, 'Road 2');
    assert.equal(got.public, true);
    assert.deepEqual(got.entry.map((e) => e.title), ['Noon', 'South']);
    assert.deepEqual(ok(await api.getPlaylists()).playlists.playlist.map((p) => p.name), ['Road 2']);
    ok(await api.deletePlaylist({ id: created.id }));
    empty(ok(await api.getPlaylists()).playlists);
    failed(await api.getPlaylist({ id: created.id }), 70, 'playlist not found');
  }],
  ['lyrics, similar songs, top songs', async () => {
    const lyrics = ok(await api.getLyricsBySongId({ id: songs.South })).lyricsList.structuredLyrics;
    assert.equal(lyrics.length, 1);
    assert.equal(lyrics[0].synced, true);
    assert.equal(lyrics[0].lang, 'xxx');
    assert.deepEqual(lyrics[0].line[0], { start: 1000, value: 'Down south the river bends' });
    empty(ok(await api.getLyricsBySongId({ id: songs.Morning })).lyricsList);
    empty(ok(await api.getSimilarSongs2({ id: songs.Morning })).similarSongs2);
    empty(ok(await api.getTopSongs({ artist: 'Juno Vale' })).topSongs);
    failed(await api.getSimilarSongs2({ id: MISSING }), 70, 'data not found');
  }],
  ['getScanStatus, startScan', async () => {
    const status = ok(await api.getScanStatus()).scanStatus;
    assert.equal(status.scanning, false);
    assert.equal(status.count, 8);
    assert.equal(typeof ok(await api.startScan()).scanStatus.scanning, 'boolean');
  }],
  ['getIndexes, getMusicDirectory, getAlbumList', async () => {
    const { indexes } = ok(await api.getIndexes());
    const juno = indexes.index[0].artist[0];
    assert.equal(juno.name, 'Juno Vale');
    assert.equal(juno.albumCount, undefined);
    const artistDir = ok(await api.getMusicDirectory({ id: juno.id })).directory;
    assert.equal(artistDir.name, 'Juno Vale');
    assert.deepEqual(artistDir.child.map((c) => [c.title, c.isDir]), [['First Light', true]]);
    const albumDir = ok(await api.getMusicDirectory({ id: artistDir.child[0].id })).directory;
    assert.equal(albumDir.parent, juno.id);
    assert.deepEqual(albumDir.child.map((c) => c.title), ['Morning', 'Noon', 'Evening']);
    failed(await api.getMusicDirectory({ id: songs.Morning }), 70, 'Directory not found');
    const list = ok(await api.getAlbumList({ type: 'alphabeticalByName' })).albumList.album;
    assert.deepEqual(list.map((a) => [a.title, a.isDir, a.mediaType]),
      [['First Light', true, 'album'], ['Harbour Lights', true, 'album'], ['Second Wind', true, 'album']]);
  }],
  ['getArtistInfo2, getAlbumInfo2 without an agent', async () => {
    const juno = ok(await api.getArtists()).artists.index[0].artist[0];
    const info = ok(await api.getArtistInfo2({ id: juno.id })).artistInfo2;
    assert.deepEqual(Object.keys(info).sort(), ['largeImageUrl', 'mediumImageUrl', 'smallImageUrl']);
    assert.match(info.mediumImageUrl, /\?size=600$/);
    const album = ok(await api.getAlbumInfo2({ id: albums['First Light'] })).albumInfo;
    assert.match(album.largeImageUrl, /\?size=1200$/);
    failed(await api.getArtistInfo2({ id: MISSING }), 70, 'data not found');
  }],
  ['savePlayQueue, getPlayQueue', async () => {
    assert.deepEqual(ok(await api.getPlayQueue()).playQueue,
      { username, changed: '0001-01-01T00:00:00Z', changedBy: '' });
    ok(await api.savePlayQueue({ id: [songs.Noon, songs.South], current: songs.South, position: 1500 }));
    const queue = ok(await api.getPlayQueue()).playQueue;
    assert.deepEqual(queue.entry.map((e) => e.id), [songs.Noon, songs.South]);
    assert.equal(queue.current, songs.South);
    assert.equal(queue.position, 1500);
    assert.equal(queue.changedBy, 'subsonic-api');
    assert.equal(queue.username, username);
    ok(await api.savePlayQueue({ position: 0 }));
    assert.equal(ok(await api.getPlayQueue()).playQueue.entry, undefined);
  }],
  ['getBookmarks, getInternetRadioStations are empty', async () => {
    empty(ok(await api.getBookmarks()).bookmarks);
    empty(ok(await api.getInternetRadioStations()).internetRadioStations);
  }],
];

let failures = 0;
for (const [name, check] of CHECKS) {
  try {
    await check();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures += 1;
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}
process.exit(failures ? 1 : 0);

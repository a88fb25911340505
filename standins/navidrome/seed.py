#!/usr/bin/python3
"""Fills a stand-in database with a generated library for the large-library figures: artists,
albums and songs whose rows all point at a few short real files (made with FFmpeg in the music
folder), so that every song streams and a restart's scan keeps the rows.

    /usr/bin/python3 standins/navidrome/seed.py --data /tmp/nd-data --music /tmp/nd-music \\
        --artists 2000 --albums 10000 --songs 100000 --admin-password secret

Then start the stand-in with the same ND_DATAFOLDER and ND_MUSICFOLDER."""

import argparse
import json
import os
import random
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import db  # noqa: E402
from standin.scanner import _artist_order, _full_text, _order  # noqa: E402

GENRES = ["Rock", "Jazz", "Pop", "Classical", "Electronic", "Folk", "Hip-Hop", "Blues",
          "Metal", "Soul", "Reggae", "Ambient"]
WORDS = ["Blue", "Night", "River", "Golden", "Echo", "Stone", "Silver", "Morning", "Wild",
         "Paper", "Glass", "Summer", "Winter", "Electric", "Quiet", "Velvet", "Ocean", "Fire",
         "Northern", "Hollow", "Crystal", "Lost", "Neon", "Distant"]
SEED_FOLDER = "_seed"


def _name(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def make_files(music, count, ffmpeg):
    """`count` short MP3s of different tones in <music>/_seed; returns their relative paths."""
    paths = []
    for i in range(count):
        rel = f"{SEED_FOLDER}/tone {i + 1:02d}.mp3"
        path = os.path.join(music, rel)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            f"sine=frequency={220 + 110 * i}:duration=2", "-c:a", "libmp3lame",
                            "-b:a", "128k", path], check=True)
        paths.append(rel)
    return paths


def seed(conn, music, files, artists, albums, songs, seed_value=1):
    rng = random.Random(seed_value)
    stats = {rel: os.stat(os.path.join(music, rel)) for rel in files}
    now = db.time_text()
    folder = db.hash_id("folder", 1, SEED_FOLDER)
    artist_rows = []
    for i in range(artists):
        name = f"{_name(rng, 2)} {i + 1}"
        if i % 10 == 0:
            name = "The " + name
        artist_rows.append((db.hash_id("seed-artist", i), name))
    per_album = [songs // albums + (1 if i < songs % albums else 0) for i in range(albums)]
    media, album_values, counts = [], [], {}
    for a in range(albums):
        artist_ident, artist = artist_rows[a % artists]
        album_ident = db.hash_id("seed-album", a)
        album = f"{_name(rng, 3)} {a + 1}"
        year, genre = rng.randint(1960, 2025), rng.choice(GENRES)
        created = db.time_text(1_600_000_000 + a * 600)
        duration = size = 0
        for t in range(per_album[a]):
            rel = files[(a + t) % len(files)]
            st = stats[rel]
            title = f"{_name(rng, 2)} {t + 1}"
            ident = db.hash_id("seed-song", a, t)
            media.append((ident, rel, title, album, artist, artist_ident, artist, album_ident,
                          t + 1, 1, year, st.st_size, "mp3", 2.0, 128, genre, created,
                          db.time_text(st.st_mtime), _full_text(title, album, artist),
                          artist_ident, str(year), _order(album), _artist_order(artist),
                          _artist_order(artist), _order(title), 2, 44100, 1, folder, ident,
                          json.dumps({"albumartist": [{"id": artist_ident, "name": artist}],
                                      "artist": [{"id": artist_ident, "name": artist}]})))
            duration, size = duration + 2.0, size + st.st_size
        album_values.append((album_ident, album, artist, year, year, per_album[a], duration,
                             genre, created, created, _full_text(album, artist), artist_ident,
                             size, str(year), _order(album), _artist_order(artist), 1,
                             json.dumps([folder])))
        entry = counts.setdefault(artist_ident, {"a": 0, "s": 0, "z": 0})
        entry["a"] += 1
        entry["s"] += per_album[a]
        entry["z"] += size
    conn.execute("BEGIN IMMEDIATE")
    try:
        conn.executemany(
            "INSERT OR REPLACE INTO media_file (id, path, title, album, artist, artist_id, "
            "album_artist, album_id, track_number, disc_number, year, size, suffix, duration, "
            "bit_rate, genre, created_at, updated_at, full_text, album_artist_id, date, "
            "order_album_name, order_album_artist_name, order_artist_name, order_title, "
            "channels, sample_rate, library_id, folder_id, pid, participants) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?)", media)
        conn.executemany(
            "INSERT OR REPLACE INTO album (id, name, album_artist, min_year, max_year, "
            "song_count, duration, genre, created_at, updated_at, full_text, album_artist_id, "
            "size, date, order_album_name, order_album_artist_name, library_id, folder_ids) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", album_values)
        conn.executemany(
            "INSERT OR REPLACE INTO artist (id, name, full_text, order_artist_name, stats, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            [(ident, name, _full_text(name), _artist_order(name),
              json.dumps({role: counts.get(ident, {"a": 0, "s": 0, "z": 0})
                          for role in ("albumartist", "artist")}), now, now)
             for ident, name in artist_rows])
        conn.executemany("INSERT OR IGNORE INTO library_artist (library_id, artist_id) "
                         "VALUES (1, ?)", [(ident,) for ident, _ in artist_rows])
        conn.execute(
            "UPDATE library SET total_songs = (SELECT count(*) FROM media_file "
            "WHERE library_id = 1 AND NOT missing), total_albums = (SELECT count(*) FROM album WHERE library_id = 1 "
            "AND NOT missing), total_artists = ?, last_scan_at = ? WHERE id = 1", (artists, now))
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=os.environ.get("ND_DATAFOLDER", "."),
                        help="the stand-in's ND_DATAFOLDER")
    parser.add_argument("--music", default=os.environ.get("ND_MUSICFOLDER", "./music"),
                        help="the stand-in's ND_MUSICFOLDER (library 1)")
    parser.add_argument("--artists", type=int, default=2000)
    parser.add_argument("--albums", type=int, default=10000)
    parser.add_argument("--songs", type=int, default=100000)
    parser.add_argument("--files", type=int, default=4, help="real files the rows point at")
    parser.add_argument("--admin-password", default="",
                        help="creates the admin 'admin' when the database has no user")
    parser.add_argument("--ffmpeg", default="/usr/bin/ffmpeg")
    args = parser.parse_args(argv)
    if min(args.artists, args.albums, args.files) < 1 or args.songs < args.albums:
        parser.error("needs at least one artist, album and file, and a song per album")
    music, data = os.path.abspath(args.music), os.path.abspath(args.data)
    os.makedirs(music, exist_ok=True)
    files = make_files(music, args.files, args.ffmpeg)
    path = os.path.join(data, "navidrome.db")
    db.initialise(path)
    conn = db.connect(path)
    try:
        db.sync_libraries(conn, music, [])
        if args.admin_password and db.user_count(conn) == 0:
            db.add_user(conn, "admin", args.admin_password, admin=True)
        seed(conn, music, files, args.artists, args.albums, args.songs)
    finally:
        conn.close()
    print(f"seeded {path}: {args.artists} artists, {args.albums} albums, {args.songs} songs")
    return 0


if __name__ == "__main__":
    sys.exit(main())

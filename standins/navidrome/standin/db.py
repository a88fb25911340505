"""The stand-in's SQLite database: Navidrome's tables and columns, its ids, timestamps and accounts."""

import datetime
import hashlib
import os
import secrets
import sqlite3

from .config import DEFAULT_LIBRARY_NAME

# Navidrome's own DDL for these tables, column for column. The artist, library_artist and property
# tables carry the columns the stand-in uses.
SCHEMA = """
CREATE TABLE IF NOT EXISTS user (
  id varchar(255) primary key not null,
  user_name varchar(255) not null default '',
  name varchar(255) not null default '' collate NOCASE,
  email varchar(255) not null default '',
  password varchar(255) not null default '',  -- plaintext here; Navidrome keeps it AES-GCM encrypted (recoverable, not hashed)
  is_admin bool not null default FALSE,
  last_login_at datetime,
  last_access_at datetime,
  created_at datetime not null,
  updated_at datetime not null,
  unique (user_name)
);

CREATE TABLE IF NOT EXISTS library (
  id integer primary key,
  name text not null,
  path text not null,
  remote_path text default '',
  last_scan_at datetime not null default '0000-00-00 00:00:00',
  updated_at datetime not null default current_timestamp,
  created_at datetime not null default current_timestamp,
  last_scan_started_at datetime not null default '0000-00-00 00:00:00',
  full_scan_in_progress boolean not null default false,
  total_songs integer not null default 0,
  total_albums integer not null default 0,
  total_artists integer not null default 0,
  total_folders integer not null default 0,
  total_files integer not null default 0,
  total_missing_files integer not null default 0,
  total_size integer not null default 0,
  total_duration real default 0,
  default_new_users boolean default false,
  unique (path),
  unique (name)
);

CREATE TABLE IF NOT EXISTS user_library (
  user_id varchar(255) not null references user(id) on delete cascade,
  library_id integer not null references library(id) on delete cascade,
  primary key (user_id, library_id)
);

CREATE TABLE IF NOT EXISTS media_file (
  id varchar(255) primary key not null,
  path varchar(255) not null default '',  -- relative to library.path, "/" separators
  title varchar(255) not null default '',
  album varchar(255) not null default '',
  artist varchar(255) not null default '',
  artist_id varchar(255) not null default '',
  album_artist varchar(255) not null default '',
  album_id varchar(255) not null default '',
  has_cover_art bool not null default FALSE,
  track_number integer not null default 0,
  disc_number integer not null default 0,
  year integer not null default 0,
  size integer not null default 0,
  suffix varchar(255) not null default '',
  duration real not null default 0,
  bit_rate integer not null default 0,
  genre varchar(255) not null default '',
  compilation bool not null default FALSE,
  created_at datetime,
  updated_at datetime,
  full_text varchar(255) default '',
  album_artist_id varchar(255) default '',
  date varchar(255) not null default '',
  original_year int not null default 0,
  original_date varchar(255) not null default '',
  release_year int not null default 0,
  release_date varchar(255) not null default '',
  order_album_name varchar not null default '',
  order_album_artist_name varchar not null default '',
  order_artist_name varchar not null default '',
  sort_album_name varchar not null default '',
  sort_artist_name varchar not null default '',
  sort_album_artist_name varchar not null default '',
  sort_title varchar not null default '',
  disc_subtitle varchar not null default '',
  catalog_num varchar not null default '',
  comment varchar not null default '',
  order_title varchar not null default '',
  mbz_recording_id varchar not null default '',
  mbz_album_id varchar not null default '',
  mbz_artist_id varchar not null default '',
  mbz_album_artist_id varchar not null default '',
  mbz_album_type varchar not null default '',
  mbz_album_comment varchar not null default '',
  mbz_release_track_id varchar not null default '',
  channels integer not null default 0,
  lyrics jsonb not null default '[]',
  sample_rate integer not null default 0,
  library_id integer not null default 1 references library(id) on delete cascade,
  folder_id varchar not null default '',
  pid varchar not null default '',
  missing boolean not null default false,  -- 1 = file gone from disk; the row is kept
  mbz_release_group_id varchar not null default '',
  tags jsonb not null default '{}',
  participants jsonb not null default '{}',
  explicit_status varchar not null default '',
  birth_time datetime not null default current_timestamp,
  rg_album_gain real,
  rg_album_peak real,
  rg_track_gain real,
  rg_track_peak real,
  average_rating real not null default 0,
  search_participants text not null default '',
  search_normalized text not null default '',
  codec varchar(255) not null default '',
  probe_data text not null default '',
  bpm integer,
  bit_depth integer
);

CREATE TABLE IF NOT EXISTS album (
  id varchar(255) primary key not null,
  name varchar(255) not null default '',
  embed_art_path varchar(255) not null default '',
  album_artist varchar(255) not null default '',
  min_year int not null default 0,
  max_year integer not null default 0,
  compilation bool not null default FALSE,
  song_count integer not null default 0,
  duration real not null default 0,
  genre varchar(255) not null default '',
  created_at datetime,
  updated_at datetime,
  full_text varchar(255) default '',
  album_artist_id varchar(255) default '',
  size integer not null default 0,
  description varchar(255) not null default '',
  small_image_url varchar(255) not null default '',
  medium_image_url varchar(255) not null default '',
  large_image_url varchar(255) not null default '',
  external_url varchar(255) not null default '',
  external_info_updated_at datetime,
  date varchar(255) not null default '',
  min_original_year int not null default 0,
  max_original_year int not null default 0,
  original_date varchar(255) not null default '',
  release_date varchar(255) not null default '',
  releases integer not null default 0,
  order_album_name varchar not null default '',
  order_album_artist_name varchar not null default '',
  sort_album_name varchar not null default '',
  sort_album_artist_name varchar not null default '',
  catalog_num varchar not null default '',
  comment varchar not null default '',
  mbz_album_id varchar not null default '',
  mbz_album_artist_id varchar not null default '',
  mbz_album_type varchar not null default '',
  mbz_album_comment varchar not null default '',
  discs jsonb not null default '{}',
  library_id integer not null default 1 references library(id) on delete cascade,
  imported_at datetime not null default '0000-00-00 00:00:00',
  missing boolean not null default false,
  mbz_release_group_id varchar not null default '',
  tags jsonb not null default '{}',
  participants jsonb not null default '{}',
  folder_ids jsonb not null default '[]',
  explicit_status varchar not null default '',
  average_rating real not null default 0,
  search_participants text not null default '',
  search_normalized text not null default ''
);

CREATE TABLE IF NOT EXISTS folder (
  id varchar primary key not null,
  library_id integer not null references library(id) on delete cascade,
  path varchar not null default '',
  name varchar not null default '',
  missing boolean not null default false,
  parent_id varchar not null default '',
  num_audio_files integer not null default 0,
  num_playlists integer not null default 0,
  image_files jsonb not null default '[]',
  images_updated_at datetime not null default '0000-00-00 00:00:00',
  updated_at datetime not null default (datetime(current_timestamp, 'localtime')),
  created_at datetime not null default (datetime(current_timestamp, 'localtime')),
  hash varchar not null default ''
);

CREATE TABLE IF NOT EXISTS annotation (
  user_id varchar(255) not null references user(id) on delete cascade,
  item_id varchar(255) not null default '',
  item_type varchar(255) not null default '',
  play_count integer default 0,
  play_date datetime,
  rating integer default 0,
  starred bool not null default FALSE,
  starred_at datetime,
  rated_at datetime,
  unique (user_id, item_id, item_type)
);

CREATE TABLE IF NOT EXISTS artist (
  id varchar(255) primary key not null,
  name varchar(255) not null default '',
  full_text varchar(255) default '',
  biography varchar(255) not null default '',
  small_image_url varchar(255) not null default '',
  medium_image_url varchar(255) not null default '',
  large_image_url varchar(255) not null default '',
  external_url varchar(255) not null default '',
  external_info_updated_at datetime,
  similar_artists varchar not null default '',
  order_artist_name varchar not null default '',
  sort_artist_name varchar not null default '',
  mbz_artist_id varchar not null default '',
  missing boolean not null default false,
  stats jsonb not null default '{}',
  created_at datetime,
  updated_at datetime
);

CREATE TABLE IF NOT EXISTS library_artist (
  library_id integer not null default 1 references library(id) on delete cascade,
  artist_id varchar not null default '' references artist(id) on delete cascade,
  stats text not null default '{}',
  unique (library_id, artist_id)
);

-- Navidrome's playlist tables as its migrations leave them (owner_id since 0.47, track ids from 1).
CREATE TABLE IF NOT EXISTS playlist (
  id varchar(255) not null primary key,
  name varchar(255) default '' not null collate NOCASE,
  comment varchar(255) default '' not null,
  duration real default 0 not null,
  song_count integer default 0 not null,
  public bool default FALSE not null,
  created_at datetime,
  updated_at datetime,
  path string default '' not null,
  sync bool default false not null,
  size integer default 0 not null,
  rules varchar,
  evaluated_at datetime,
  owner_id varchar(255) not null references user(id) on update cascade on delete cascade
);

CREATE TABLE IF NOT EXISTS playlist_tracks (
  id integer default 0 not null,
  playlist_id varchar(255) not null references playlist(id) on delete cascade,
  media_file_id varchar(255) not null
);

CREATE TABLE IF NOT EXISTS property (
  id varchar(255) not null primary key,
  value varchar(255) default '' not null
);

CREATE INDEX IF NOT EXISTS media_file_library_path ON media_file (library_id, path);
CREATE INDEX IF NOT EXISTS media_file_album_id ON media_file (album_id);
CREATE INDEX IF NOT EXISTS album_library_id ON album (library_id);
CREATE INDEX IF NOT EXISTS folder_library_id ON folder (library_id);
CREATE UNIQUE INDEX IF NOT EXISTS playlist_tracks_pos ON playlist_tracks (playlist_id, id);
CREATE INDEX IF NOT EXISTS playlist_name ON playlist (name);
CREATE INDEX IF NOT EXISTS annotation_item ON annotation (item_type, item_id);
-- search3 walks these in answer order and tests full_text without reading the wide rows, so a
-- page of a large library is found long before the end of the index.
CREATE INDEX IF NOT EXISTS media_file_search
  ON media_file (order_title, id, library_id, missing, full_text);
CREATE INDEX IF NOT EXISTS album_search
  ON album (order_album_name, id, library_id, missing, full_text);
CREATE INDEX IF NOT EXISTS artist_search ON artist (order_artist_name, id, missing, full_text);

-- Every word of each item's full_text (standin/search.py), rebuilt when a row was added or its
-- full_text changed, which these triggers note for any writer.
CREATE TABLE IF NOT EXISTS search_word (
  kind varchar not null,
  word varchar not null,
  id varchar not null,
  primary key (kind, word, id)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS artist_words_added AFTER INSERT ON artist BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
CREATE TRIGGER IF NOT EXISTS artist_words_changed AFTER UPDATE OF full_text ON artist
WHEN old.full_text IS NOT new.full_text BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
CREATE TRIGGER IF NOT EXISTS album_words_added AFTER INSERT ON album BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
CREATE TRIGGER IF NOT EXISTS album_words_changed AFTER UPDATE OF full_text ON album
WHEN old.full_text IS NOT new.full_text BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
CREATE TRIGGER IF NOT EXISTS media_file_words_added AFTER INSERT ON media_file BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
CREATE TRIGGER IF NOT EXISTS media_file_words_changed AFTER UPDATE OF full_text ON media_file
WHEN old.full_text IS NOT new.full_text BEGIN
  INSERT OR REPLACE INTO property (id, value) VALUES ('SearchWordsStale', '1');
END;
"""

SEARCH_WORDS_STALE = "SearchWordsStale"  # property: "0" once search_word matches the rows
_BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
NEVER = "0000-00-00 00:00:00"


def connect(path):
    """One connection in autocommit mode; each thread opens its own."""
    conn = sqlite3.connect(path, timeout=15.0, isolation_level=None)
    conn.row_factory = sqlite3.Row
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA busy_timeout = 15000")
    conn.execute("PRAGMA synchronous = NORMAL")
    return conn


def initialise(path):
    """Creates the data folder, the database in WAL mode and any missing table."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    conn = connect(path)
    try:
        conn.execute("PRAGMA journal_mode = WAL")
        conn.executescript(SCHEMA)
    finally:
        conn.close()


def truth(value):
    """A bool column as Navidrome writes it (0/1), also read right when written as text."""
    if isinstance(value, str):
        return value.strip().lower() in ("1", "t", "true")
    return bool(value)


# --- ids: 22 characters of base62, like Navidrome's

def _base62(number):
    text = ""
    while number:
        number, digit = divmod(number, 62)
        text = _BASE62[digit] + text
    return text.rjust(22, "0")


def random_id():
    return _base62(secrets.randbits(128))


def hash_id(*parts):
    """A stable id for the same parts, so rescans and restarts keep ids."""
    digest = hashlib.md5("\x1f".join(str(p) for p in parts).encode("utf-8")).digest()
    return _base62(int.from_bytes(digest, "big"))


# --- timestamps: TEXT "YYYY-MM-DD HH:MM:SS+00:00"

def time_text(when=None):
    """`when` is Unix seconds; None means now."""
    if when is None:
        when = datetime.datetime.now(datetime.timezone.utc)
    else:
        when = datetime.datetime.fromtimestamp(int(when), datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M:%S+00:00")


def precise_time_text(when=None):
    """Like time_text, with the fraction Navidrome keeps for play and star times, so that
    "most recent first" orders events of the same second."""
    if when is None:
        when = datetime.datetime.now(datetime.timezone.utc)
    else:
        when = datetime.datetime.fromtimestamp(when, datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


def parse_time(text):
    """Aware datetime from either stored form (also RFC 3339 "…T…Z"); None for empty or never."""
    if not text or str(text).startswith("0000-00-00"):
        return None
    text = str(text).strip().replace("T", " ")
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    head, dot, rest = text.partition(".")
    if dot:  # Python wants at most six digits of fraction
        digits = "".join(c for c in rest if c.isdigit())
        zone = rest[len(digits):]
        text = head + "." + digits[:6].ljust(6, "0") + zone
    try:
        when = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return when


def unix_time(text):
    when = parse_time(text)
    return int(when.timestamp()) if when else 0


def rfc3339(text):
    """Go's RFC 3339 rendering of a stored time; the zero time for never."""
    when = parse_time(text)
    if when is None:
        return "0001-01-01T00:00:00Z"
    when = when.astimezone(datetime.timezone.utc)
    text = when.strftime("%Y-%m-%dT%H:%M:%S")
    if when.microsecond:
        text += (".%06d" % when.microsecond).rstrip("0")
    return text + "Z"


# --- properties

def get_property(conn, key):
    row = conn.execute("SELECT value FROM property WHERE id = ?", (key,)).fetchone()
    return row["value"] if row else None


def set_property(conn, key, value):
    conn.execute("INSERT INTO property (id, value) VALUES (?, ?) "
                 "ON CONFLICT(id) DO UPDATE SET value = excluded.value", (key, value))


def jwt_secret(conn):
    """The signing secret of this database, made on first use (Navidrome's "JWTSecret")."""
    secret = get_property(conn, "JWTSecret")
    if not secret:
        set_property(conn, "JWTSecret", secrets.token_hex(32))
        secret = get_property(conn, "JWTSecret")
    return secret


# --- libraries

def _free_name(conn, name, library_id):
    candidate, n = name, 2
    while conn.execute("SELECT 1 FROM library WHERE name = ? AND id != ?",
                       (candidate, library_id)).fetchone():
        candidate, n = f"{name} ({n})", n + 1
    return candidate


def _grant_admins(conn, library_id):
    conn.execute("INSERT OR IGNORE INTO user_library (user_id, library_id) "
                 "SELECT id, ? FROM user WHERE is_admin", (library_id,))


def sync_libraries(conn, music_folder, extra_folders):
    """Makes library 1 the music folder and gives every extra folder its row, reusing the row
    that already has its path. Returns the configured (id, path) pairs. Raises ValueError when
    the music folder is already another library's folder."""
    now = time_text()
    row = conn.execute("SELECT path FROM library WHERE id = 1").fetchone()
    if row is None or row["path"] != music_folder:
        other = conn.execute("SELECT id FROM library WHERE path = ? AND id != 1",
                             (music_folder,)).fetchone()
        if other:
            raise ValueError(f"music folder {music_folder} is already library {other['id']}")
        if row is None:
            conn.execute("INSERT INTO library (id, name, path, default_new_users, created_at, "
                         "updated_at) VALUES (1, ?, ?, true, ?, ?)",
                         (_free_name(conn, DEFAULT_LIBRARY_NAME, 1), music_folder, now, now))
        else:
            conn.execute("UPDATE library SET path = ?, updated_at = ? WHERE id = 1",
                         (music_folder, now))
        _grant_admins(conn, 1)
    configured = [(1, music_folder)]
    for folder in extra_folders:
        row = conn.execute("SELECT id FROM library WHERE path = ?", (folder,)).fetchone()
        if row:
            configured.append((row["id"], folder))
            continue
        next_id = conn.execute("SELECT max(2, coalesce(max(id), 0) + 1) FROM library").fetchone()[0]
        name = _free_name(conn, os.path.basename(folder.rstrip(os.sep)) or folder, next_id)
        conn.execute("INSERT INTO library (id, name, path, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?)", (next_id, name, folder, now, now))
        _grant_admins(conn, next_id)
        configured.append((next_id, folder))
    return configured


# --- users

def user_count(conn):
    return conn.execute("SELECT count(*) FROM user").fetchone()[0]


def find_user(conn, username):
    """The user whose name matches, letters compared without regard to case, or None."""
    return conn.execute("SELECT * FROM user WHERE user_name = ? COLLATE NOCASE",
                        (username,)).fetchone()


def add_user(conn, username, password, admin):
    """Creates a user. Admins get every library; others the libraries marked for new users."""
    now = time_text()
    user_id = random_id()
    name = " ".join(w[:1].upper() + w[1:] for w in username.split(" "))
    conn.execute("INSERT INTO user (id, user_name, name, password, is_admin, created_at, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 (user_id, username, name, password, 1 if admin else 0, now, now))
    where = "" if admin else " WHERE default_new_users"
    conn.execute("INSERT OR IGNORE INTO user_library (user_id, library_id) "
                 f"SELECT ?, id FROM library{where}", (user_id,))
    return conn.execute("SELECT * FROM user WHERE id = ?", (user_id,)).fetchone()


def touch_login(conn, user_id):
    conn.execute("UPDATE user SET last_login_at = ? WHERE id = ?", (time_text(), user_id))


def library_ids(conn, user):
    """Libraries the user may see: all of them for an admin, else those in user_library."""
    if truth(user["is_admin"]):
        rows = conn.execute("SELECT id FROM library ORDER BY id")
    else:
        rows = conn.execute("SELECT library_id FROM user_library WHERE user_id = ? "
                            "ORDER BY library_id", (user["id"],))
    return [r[0] for r in rows]

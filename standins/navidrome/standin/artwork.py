"""Cover art: finding an image for an al-/mf-/ar- id, and the built-in placeholders."""

import os
import struct
import zlib

from . import db
from .media import embedded_picture

KINDS = ("al", "mf", "ar", "pl", "dc", "ra")
IMAGE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".webp", ".gif")
# Navidrome's default CoverArtPriority: image files by name first, then embedded art.
COVER_NAMES = ("cover", "folder", "front")


def _png(width, height, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


ALBUM_PLACEHOLDER = _png(32, 32, (0x9e, 0x9e, 0x9e))
ARTIST_PLACEHOLDER = _png(32, 32, (0x75, 0x75, 0x75))


def sniff(data):
    """The content type Go's http.DetectContentType finds for an image."""
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data[:4] == b"RIFF" and data[8:14] == b"WEBPVP":
        return "image/webp"
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return "image/gif"
    if data.startswith(b"BM"):
        return "image/bmp"
    return "application/octet-stream"


def split_id(raw):
    """(kind, entity id) of "al-<id>_<suffix>"; kind is "" for a plain id."""
    kind, dash, rest = raw.partition("-")
    if dash and kind in KINDS:
        return kind, rest.split("_", 1)[0]
    return "", raw


def _folder_image(folders):
    for folder in folders:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for wanted in COVER_NAMES:
            for name in names:
                stem, ext = os.path.splitext(name)
                if stem.lower() == wanted and ext.lower() in IMAGE_EXTENSIONS:
                    path = os.path.join(folder, name)
                    try:
                        with open(path, "rb") as f:
                            return f.read(), int(os.stat(path).st_mtime)
                    except OSError:
                        continue
    return None


def _tracks(conn, where, args, libraries):
    marks = ",".join("?" for _ in libraries) or "NULL"
    return conn.execute(
        "SELECT mf.path, mf.has_cover_art, mf.updated_at, l.path AS root FROM media_file mf "
        f"JOIN library l ON l.id = mf.library_id WHERE {where} AND mf.library_id IN ({marks}) "
        "ORDER BY mf.missing, mf.disc_number, mf.track_number, mf.path",
        (*args, *libraries)).fetchall()


def _absolute(row):
    return os.path.join(row["root"], *row["path"].split("/"))


def _embedded(rows):
    for row in rows:
        if db.truth(row["has_cover_art"]):
            data = embedded_picture(_absolute(row))
            if data:
                return data, db.unix_time(row["updated_at"])
    return None


def _album_art(conn, album, libraries):
    rows = _tracks(conn, "mf.album_id = ?", (album,), libraries)
    folders = []
    for row in rows:
        folder = os.path.dirname(_absolute(row))
        if folder not in folders:
            folders.append(folder)
    return _folder_image(folders) or _embedded(rows)


def find(conn, raw_id, libraries):
    """(image bytes, modified Unix time) for the id; a placeholder when its art cannot be found.
    None only for a plain id that names nothing."""
    kind, ident = split_id(raw_id)
    if raw_id and not kind:
        marks = ",".join("?" for _ in libraries) or "NULL"
        for table, name in (("album", "al"), ("media_file", "mf")):
            if conn.execute(f"SELECT 1 FROM {table} WHERE id = ? AND library_id IN ({marks})",
                            (ident, *libraries)).fetchone():
                kind = name
                break
        else:
            if not conn.execute("SELECT 1 FROM artist WHERE id = ?", (ident,)).fetchone():
                return None
            kind = "ar"
    found = None
    if kind == "al":
        found = _album_art(conn, ident, libraries)
    elif kind == "mf":
        rows = _tracks(conn, "mf.id = ?", (ident,), libraries)
        if rows:
            found = _embedded(rows)
            if found is None:
                album = conn.execute("SELECT album_id FROM media_file WHERE id = ?",
                                     (ident,)).fetchone()
                found = _album_art(conn, album["album_id"], libraries)
    elif kind == "ar":
        return ARTIST_PLACEHOLDER, 0
    return found or (ALBUM_PLACEHOLDER, 0)

"""Audio work for the import worker: reading tags, converting to 256k MP3, writing tags and covers.

Every song is filed as MP3 at 256 kbit/s. An MP3 already at or under that rate is copied as it is
(re-encoding would only lose quality); anything else goes through FFmpeg. Tags are written after
the audio, with mediafile, so that every format ends with the same ID3 tags.
"""

import errno
import os
import re
import shutil
import subprocess
import urllib.request

import mediafile

import filetags
import textrules

BITRATE = 256000
# An MP3 this close above 256k (VBR rounding, a Xing header) is left as it is.
BITRATE_SLACK = 1000
CONVERT_LIMIT = float(os.environ.get("GROOVANCE_CONVERT_TIMEOUT") or 600)
COVER_LIMIT = 20 * 1024 * 1024
COVER_NAMES = ("cover", "folder", "front", "album", "art")
IMAGE_EXT = {"jpg": "jpg", "jpeg": "jpg", "png": "png"}

# Audio properties and pictures are the file's own; every other field travels with the song.
NOT_TAGS = {"length", "samplerate", "bitdepth", "channels", "bitrate", "bitrate_mode",
            "encoder_info", "encoder_settings", "format", "images", "art", "filesize",
            # composed from year, month and day, or lists mirroring a single field
            "date", "original_date", "albumartists", "artists", "genres", "catalognums",
            "languages", "albumtypes", "mb_artistids", "mb_albumartistids"}
TAG_FIELDS = sorted(set(mediafile.MediaFile.fields()) - NOT_TAGS)


class Unreadable(Exception):
    """A file that is not audio: FFmpeg (or the tag reader) turns it down."""


class Trouble(Exception):
    """A failure that is no fault of the song (a full or failing drive, an FFmpeg killed): the
    whole batch fails and every original stays. full: the drive had no room left; signal: the
    one that ended FFmpeg."""

    def __init__(self, reason, full=False, signal=None):
        super().__init__(reason)
        self.full = full
        self.signal = signal


FULL = "The music drive is full"
# errno -> what the owner is told; strerror's words are also how FFmpeg reports them.
SYSTEM_ERRORS = {errno.ENOSPC: FULL, errno.EDQUOT: FULL,
                 errno.EIO: "The music drive could not be read or written",
                 errno.EROFS: "The music drive is read-only", errno.ENOMEM: "Out of memory"}


def trouble_of(error):
    """A Trouble for an exception caused, anywhere in its chain, by one of SYSTEM_ERRORS (others,
    such as a seek before the start of a tiny file, say nothing of the drive); else None."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        reason = SYSTEM_ERRORS.get(getattr(error, "errno", None))
        if isinstance(error, OSError) and reason:
            return Trouble(reason, full=reason == FULL)
        error = error.__cause__ or error.__context__
    return None


def told_trouble(text, folder):
    """A Trouble for FFmpeg's error text when it names a system error, or when the output's
    drive has no room left (FFmpeg may end well having written nothing); else None."""
    for code, reason in SYSTEM_ERRORS.items():
        if os.strerror(code) in text:
            return Trouble(reason, full=reason == FULL)
    try:
        if os.statvfs(folder).f_bavail == 0:
            return Trouble(FULL, full=True)
    except OSError:
        pass
    return None


def image_kind(data):
    """'jpg' or 'png' for the bytes of a JPEG or PNG picture, else None."""
    if data[:3] == b"\xff\xd8\xff":
        return "jpg"
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return "png"
    return None


def read_tags(path):
    """The song's tags as mediafile fields (empty values left out) and its bit rate and length.
    Raises Unreadable when the file cannot be opened as audio at all."""
    try:
        f = mediafile.MediaFile(path)
    except (mediafile.UnreadableFileError, OSError) as e:
        raise trouble_of(e) or Unreadable(str(e) or "not an audio file") from e
    tags = {}
    for field in TAG_FIELDS:
        try:
            value = getattr(f, field)
        except Exception:  # a malformed frame spoils that field only
            continue
        if value not in (None, "", 0, [], False):
            tags[field] = value
    # WAV INFO chunks and AIFF NAME chunks that mediafile does not read.
    try:
        extra, _ = filetags.read_tags(path)
    except Exception:
        extra = {}
    for field in ("title", "artist", "album"):
        if not tags.get(field) and extra.get(field):
            tags[field] = extra[field]
    return tags, (f.bitrate or 0), (f.length or 0), (f.type or "")


def embedded_picture(path):
    """The bytes of the first picture embedded in a song, or None."""
    try:
        f = mediafile.MediaFile(path)
        for image in f.images or ():
            if image.data and image_kind(image.data):
                return image.data
    except Exception:
        pass
    return None


def folder_picture(folder):
    """The bytes of a cover picture lying in the folder (cover, folder, front… first), or None."""
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    pictures = [n for n in names if not n.startswith(".")
                and IMAGE_EXT.get(textrules.ext_of(n)) and os.path.isfile(os.path.join(folder, n))]
    pictures.sort(key=lambda n: (0 if os.path.splitext(n)[0].lower() in COVER_NAMES else 1, n))
    for name in pictures:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read(COVER_LIMIT + 1)
        except OSError:
            continue
        if len(data) <= COVER_LIMIT and image_kind(data):
            return data
    return None


def fetch_picture(url, timeout=15):
    """The picture at an http(s) address, or None when it cannot be had or is no JPEG or PNG."""
    if not isinstance(url, str) or not re.match(r"(?i)^https?://", url):
        return None
    try:
        request = urllib.request.Request(url, headers={"User-Agent": "Groovance"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            data = answer.read(COVER_LIMIT + 1)
    except Exception:
        return None
    if len(data) > COVER_LIMIT or not image_kind(data):
        return None
    return data


def _last_line(text):
    lines = [l.strip() for l in text.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1] if lines else ""


def convert(source, dest, bitrate, kind):
    """Writes the song at source as a 256k MP3 at dest (created; dest must not exist). Raises
    Unreadable with FFmpeg's reason when the file is not audio, Trouble when the failure is not
    the file's (no room, a drive error, FFmpeg stopped or stuck)."""
    if kind == "mp3" and 0 < bitrate <= BITRATE + BITRATE_SLACK:
        try:
            shutil.copyfile(source, dest)
        except OSError as e:
            raise (trouble_of(e) or Trouble(str(e))) from e
        return
    argv = ["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", source,
            "-map", "0:a:0", "-vn", "-map_metadata", "-1", "-c:a", "libmp3lame",
            "-b:a", "256k", "-f", "mp3", dest]
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        _, err = child.communicate(timeout=CONVERT_LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise Trouble("FFmpeg took longer than %d s" % CONVERT_LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode < 0:
        raise Trouble("FFmpeg was stopped by signal %d" % -child.returncode,
                      signal=-child.returncode)
    wrote = os.path.exists(dest) and os.path.getsize(dest) > 0
    if child.returncode == 0 and wrote:
        return
    text = err.decode("utf-8", "replace")
    trouble = told_trouble(text, os.path.dirname(dest))
    if trouble:
        raise trouble
    if child.returncode != 0:
        raise Unreadable(_last_line(err) or "FFmpeg failed with status %d" % child.returncode)
    raise Unreadable("FFmpeg wrote no audio")


def write_tags(path, tags, picture):
    """Writes the tags (mediafile fields) and the cover picture into the MP3 at path. Raises
    Trouble when a system error stops it."""
    try:
        _write_tags(path, tags, picture)
    except Exception as e:
        trouble = trouble_of(e)
        if trouble:
            raise trouble from e
        raise


def _write_tags(path, tags, picture):
    f = mediafile.MediaFile(path)
    for field, value in tags.items():
        if field in TAG_FIELDS:
            try:
                setattr(f, field, value)
            except Exception:  # a value of the wrong type for that field is dropped, not fatal
                pass
    if picture:
        f.images = [mediafile.Image(data=picture, type=mediafile.ImageType.front)]
    f.save()

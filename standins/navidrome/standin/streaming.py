"""Media methods: stream (the raw file with ranges, or a live FFmpeg transcode) and getCoverArt
(with `size` scaling through FFmpeg)."""

import os
import subprocess

from . import artwork, db
from .media import content_type
from .subsonic import Failure, method, song_row
from .web import Answer, Stream, http_date, not_found, serve_file

CHUNK = 64 << 10
# Navidrome's default transcodings: target format -> (FFmpeg output arguments, default kbps).
TRANSCODINGS = {
    "mp3": (["-f", "mp3"], 192),
    "opus": (["-c:a", "libopus", "-f", "opus"], 128),
    "aac": (["-c:a", "aac", "-f", "adts"], 256),
}
# What a bare maxBitRate transcodes to (Navidrome's DefaultDownsamplingFormat here).
DOWNSAMPLING_FORMAT = "mp3"


def transcode_choice(row, wanted_format, max_bit_rate):
    """(format, kbps) of the transcode the request asks for, or None for the raw file."""
    suffix, bit_rate = row["suffix"].lower(), row["bit_rate"] or 0
    fmt, rate = wanted_format.lower(), max_bit_rate
    if fmt == "raw":
        return None
    if not fmt:
        if not (0 < rate < bit_rate):
            return None
        fmt = DOWNSAMPLING_FORMAT
    if fmt not in TRANSCODINGS:
        return None
    if fmt == suffix and (rate == 0 or rate >= bit_rate):
        return None
    return fmt, rate or TRANSCODINGS[fmt][1]


def _ffmpeg(call, path, fmt, rate, offset):
    args = [call.app.config.ffmpeg_path, "-nostdin", "-v", "0", "-i", path]
    if offset > 0:
        args += ["-ss", str(offset)]
    args += ["-map", "0:a:0", "-b:a", f"{rate}k", *TRANSCODINGS[fmt][0], "-"]
    try:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    except OSError as e:
        raise Failure(0, f"Internal Server Error: {args[0]}: {(e.strerror or str(e)).lower()}")


def _transcode(call, row, path, fmt, rate, headers):
    head = [*headers, ("Accept-Ranges", "none"), ("Content-Type", content_type(fmt))]
    if call.flag("estimateContentLength"):
        head.append(("Content-Length", str(int(float(row["duration"] or 0) * rate / 8 * 1024))))
    if call.request.method == "HEAD":
        return Answer(200, head, [Stream(iter(()))])
    proc = _ffmpeg(call, path, fmt, rate, max(0, call.integer("timeOffset")))

    def chunks():
        while True:
            data = proc.stdout.read1(CHUNK)
            if not data:
                return
            yield data

    def close():
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()

    return Answer(200, head, [Stream(chunks(), close)])


@method("stream")
def stream(call):
    row = song_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "Song not found")
    root = call.conn.execute("SELECT path FROM library WHERE id = ?",
                             (row["library_id"],)).fetchone()["path"]
    path = os.path.join(root, *row["path"].split("/"))
    headers = [("X-Content-Type-Options", "nosniff"),
               ("X-Content-Duration", "%.7g" % float(row["duration"] or 0))]
    choice = transcode_choice(row, call.param("format"), max(0, call.integer("maxBitRate")))
    if choice is not None:
        if not os.path.isfile(path):
            raise Failure(0, f"Internal Server Error: open {path}: no such file or directory")
        return _transcode(call, row, path, *choice, headers)
    try:
        return serve_file(call.request, path, content_type(row["suffix"]),
                          db.unix_time(row["updated_at"]), headers)
    except OSError as e:
        raise Failure(0, f"Internal Server Error: open {path}: {(e.strerror or str(e)).lower()}")


def scaled(ffmpeg, data, size):
    """The image fitted within size x size (never enlarged), PNG kept as PNG and anything else
    as JPEG, as Navidrome re-encodes; the original when FFmpeg cannot do it."""
    fit = (f"scale='if(gte(iw,ih),min({size},iw),-2)':'if(gte(iw,ih),-2,min({size},ih))'")
    if artwork.sniff(data) == "image/png":
        codec = ["-c:v", "png"]
    else:
        codec = ["-c:v", "mjpeg", "-q:v", "3"]
    try:
        done = subprocess.run([ffmpeg, "-nostdin", "-v", "0", "-i", "pipe:0", "-vf", fit,
                               "-frames:v", "1", *codec, "-f", "image2pipe", "pipe:1"],
                              input=data, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return data
    return done.stdout if done.returncode == 0 and done.stdout else data


def _image(app, found, size):
    data, modified = found
    placeholder = data in (artwork.ALBUM_PLACEHOLDER, artwork.ARTIST_PLACEHOLDER)
    if size > 0 and not placeholder:
        data = scaled(app.config.ffmpeg_path, data, size)
    return Answer(200, [("Content-Type", artwork.sniff(data)),
                        ("Cache-Control", "public, max-age=315360000"),
                        ("Last-Modified", http_date(modified or app.started))], [data])


@method("getCoverArt")
def get_cover_art(call):
    found = artwork.find(call.conn, call.param("id"), call.libraries)
    if found is None:
        raise Failure(70, "Artwork not found")
    return _image(call.app, found, call.integer("size"))


def public_image(app, request, ident):
    """/share/img/<cover id>, the artistImageUrl of ArtistID3, without credentials. (Navidrome
    wraps the id in a signed token; the stand-in's URL carries the cover id itself.)"""
    try:
        size = int(request.param("size") or 0)
    except ValueError:
        size = 0
    with app.db() as conn:
        libraries = [r[0] for r in conn.execute("SELECT id FROM library")]
        found = artwork.find(conn, ident, libraries)
    if found is None:
        return not_found()
    return _image(app, found, size)

"""import/match.py run as the server runs it, on small files made with ffmpeg."""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import mutagen
import mutagen.id3
import mutagen.mp4
import mutagen.wave
import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "import" / "match.py"
PYTHON = "/usr/bin/python3"

CODEC = {
    "flac": ["-c:a", "flac"],
    "mp3": ["-c:a", "libmp3lame", "-b:a", "32k"],
    "m4a": ["-c:a", "aac", "-b:a", "32k"],
    "alac": ["-c:a", "alac", "-f", "ipod"],  # ALAC in an .m4a file
    "aac": ["-c:a", "aac", "-b:a", "32k", "-f", "adts"],  # raw ADTS: no tags at all
    "ogg": ["-c:a", "libvorbis"],
    "opus": ["-c:a", "libopus", "-b:a", "16k"],
    "wav": ["-c:a", "pcm_s16le"],  # tags in a RIFF INFO chunk
    "aiff": ["-c:a", "pcm_s16be", "-write_id3v2", "1", "-f", "aiff"],
    "aiff-chunks": ["-c:a", "pcm_s16be", "-f", "aiff"],  # the title in a NAME chunk, no ID3
}
TAG = {"title": "title", "artist": "artist", "albumartist": "album_artist", "album": "album",
       "track": "track", "disc": "disc", "isrc": "ISRC"}


def recipe(name, seconds=1, **tags):
    """What a file is made of: its extension, length and tags. Tags beyond TAG: codec ("alac"),
    broken (bytes no decoder reads), id3 (a WAV tagged with an ID3 chunk by mutagen), cut (the
    file truncated to its first that many bytes; below zero, that many bytes taken off its end)."""
    ext = name.rsplit(".", 1)[1].lower()
    return ext, seconds, tuple(sorted(tags.items()))


def make(path, ext, seconds, tags):
    tags = dict(tags)
    if tags.pop("broken", False):
        path.write_bytes(b"\x00not audio\xff" * 50)
        return
    codec = tags.pop("codec", None) or {"aif": "aiff"}.get(ext, ext)
    id3 = tags.pop("id3", False)
    cut = tags.pop("cut", None)
    isrc = tags.get("isrc") if ext == "m4a" else None  # FFmpeg writes no ISRC into MP4
    meta = []
    for key, value in tags.items():
        if not id3:
            meta += ["-metadata", f"{TAG[key]}={value}"]
    subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}:sample_rate=8000", "-ac", "1",
                    *CODEC[codec], *meta, "-y", str(path)], check=True)
    if isrc:
        f = mutagen.mp4.MP4(path)
        f["----:com.apple.iTunes:ISRC"] = [mutagen.mp4.MP4FreeForm(isrc.encode())]
        f.save()
    if id3:
        f = mutagen.wave.WAVE(path)
        f.add_tags()
        f.tags.add(mutagen.id3.TIT2(encoding=3, text=tags["title"]))
        if "track" in tags:
            f.tags.add(mutagen.id3.TRCK(encoding=3, text=tags["track"]))
        f.save()
    if cut is not None:
        data = path.read_bytes()
        path.write_bytes(data[:cut])


class Sounds:
    """Each distinct file is made once per module, in a cache folder, and copied where needed."""

    def __init__(self, folder):
        self.folder = folder

    def source(self, s):
        ext, seconds, tags = s
        key = hashlib.sha1(repr(s).encode()).hexdigest()[:16]
        return self.folder / f"{key}.{ext}", (ext, seconds, tags)

    def build(self, recipes):
        todo = {}
        for s in recipes:
            path, args = self.source(s)
            if not path.exists():
                todo[path] = args
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(make, p, *a) for p, a in todo.items()]:
                f.result()

    def put(self, folder, name, seconds=1, **tags):
        s = recipe(name, seconds, **tags)
        path, args = self.source(s)
        if not path.exists():
            make(path, *args)
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(path, folder / name)
        return folder / name


def run(command, folder, data=b"", env=None):
    return subprocess.run([PYTHON, str(SCRIPT), command, str(folder)], input=data,
                          capture_output=True, timeout=60, env=env)


def tracklist(titles, total=None, n=None):
    """Wanted tracks from (title, duration, isrc) or plain titles; positions i from 0. The keys the
    catalogue lacks go as null, as the server writes them."""
    tracks = []
    for k, t in enumerate(titles):
        title, duration, isrc = (t, None, None) if isinstance(t, str) else (t + (None, None))[:3]
        i = n[k] - 1 if n else k
        tracks.append({"i": i, "n": i + 1, "title": title, "artist": "Band", "isrc": isrc,
                       "duration": duration})
    return {"total": total or len(titles), "tracks": tracks}


def matched(folder, wanted):
    p = run("match", folder, json.dumps(wanted).encode())
    assert p.returncode == 0, p.stderr.decode()
    answer = json.loads(p.stdout)
    files = {m["file"]: (m["i"], m["how"]) for m in answer["files"]}
    assert len(files) == len(answer["files"]), "a file matched twice"
    assert len({i for i, _ in files.values()}) == len(files), "a track matched twice"
    return files, answer["left"]


# Each case: files (name, seconds, tags), wanted tracks, expected {file: (i, how)} and left.
CASES = {
    "every format by its tags, untagged raw AAC and WAV by their names": (
        [("a.flac", 1, dict(title="Five")), ("b.mp3", 1, dict(title="Four")),
         ("c.m4a", 1, dict(title="Three")), ("d.m4a", 1, dict(title="Two", codec="alac")),
         ("e.ogg", 1, dict(title="One")), ("f.opus", 1, dict(title="Six")),
         ("g.wav", 1, dict(title="Seven")), ("h.aiff", 1, dict(title="Eight")),
         ("09 Nine.aac", 1, {}), ("i.aif", 1, dict(title="Ten")),
         ("j.wav", 1, dict(title="Eleven", id3=True)), ("12 - Twelve.wav", 1, {}),
         ("k.ogg", 1, dict(title="Thirteen", codec="opus")),
         ("l.aiff", 1, dict(title="Fourteen", codec="aiff-chunks")),
         ("m.alac", 1, dict(title="Fifteen", codec="alac"))],
        ["One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten", "Eleven",
         "Twelve", "Thirteen", "Fourteen", "Fifteen"],
        {"e.ogg": (0, "tags"), "d.m4a": (1, "tags"), "c.m4a": (2, "tags"), "b.mp3": (3, "tags"),
         "a.flac": (4, "tags"), "f.opus": (5, "tags"), "g.wav": (6, "tags"),
         "h.aiff": (7, "tags"), "09 Nine.aac": (8, "name"), "i.aif": (9, "tags"),
         "j.wav": (10, "tags"), "12 - Twelve.wav": (11, "name"), "k.ogg": (12, "tags"),
         "l.aiff": (13, "tags"), "m.alac": (14, "tags")},
        []),
    "version words, a wrong number, a generic title, an extra file": (
        [("x1.flac", 1, dict(title="Song (Live)", track="1")),
         ("x2.flac", 1, dict(title="Song (Remastered 2011)", track="2")),
         ("x3.mp3", 1, dict(title="Track 3", track="3/3")),
         ("bonus.flac", 1, dict(title="Bonus Jam", track="9"))],
        ["Song", "Song (Live)", "Other"],
        {"x1.flac": (1, "tags"), "x2.flac": (0, "tags"), "x3.mp3": (2, "tags")},
        ["bonus.flac"]),
    "ISRC over wrong titles, in Vorbis, ID3 and MP4 tags": (
        [("a.flac", 1, dict(title="Wrong", isrc="GB-AAA-11-00002")),
         ("b.mp3", 1, dict(title="Wrong too", isrc="GBAAA1100001")),
         ("c.m4a", 1, dict(title="First", isrc="gbaaa1100003"))],
        [("First", None, "GBAAA1100001"), ("Second", None, "GBAAA1100002"),
         ("Third", None, "GBAAA1100003")],
        {"b.mp3": (0, "isrc"), "a.flac": (1, "isrc"), "c.m4a": (2, "isrc")},
        []),
    "two discs by their tags": (
        [("a.flac", 1, dict(disc="2/2", track="1/2")), ("b.flac", 1, dict(disc="1", track="2")),
         ("c.m4a", 1, dict(disc="1/2", track="1")), ("d.mp3", 1, dict(disc="2", track="2/2"))],
        ["A1", "A2", "B1", "B2"],
        {"c.m4a": (0, "tags"), "b.flac": (1, "tags"), "a.flac": (2, "tags"),
         "d.mp3": (3, "tags")},
        []),
    "two discs by their names": (
        [("2-01.mp3", 1, {}), ("1-02.mp3", 1, {}), ("CD2_02.mp3", 1, {}),
         ("Disc 1 - 01.mp3", 1, {})],
        ["A1", "A2", "B1", "B2"],
        {"Disc 1 - 01.mp3": (0, "name"), "1-02.mp3": (1, "name"), "2-01.mp3": (2, "name"),
         "CD2_02.mp3": (3, "name")},
        []),
    "disc folders merged into 2-01 names, the same title on both discs": (
        [("1-01 Intro.flac", 1, {}), ("1-02 Song.flac", 1, {}), ("2-01 Intro.flac", 1, {}),
         ("2-02 Other.flac", 1, {})],
        ["Intro", "Song", "Intro", "Other"],
        {"1-01 Intro.flac": (0, "name"), "1-02 Song.flac": (1, "name"),
         "2-01 Intro.flac": (2, "name"), "2-02 Other.flac": (3, "name")},
        []),
    "disc folders merged as 2-1 and 2-Track 01: the disc, then the file's own number": (
        [("1-1.mp3", 1, {}), ("1-2.mp3", 1, {}), ("2-Track 01.wav", 1, {}),
         ("2-Track 02.wav", 1, {})],
        ["A1", "A2", "B1", "B2"],
        {"1-1.mp3": (0, "name"), "1-2.mp3": (1, "name"), "2-Track 01.wav": (2, "name"),
         "2-Track 02.wav": (3, "name")},
        []),
    "disc folders with track tags but no disc tags, the first song missing": (
        [("1-02.flac", 1, dict(track="2")), ("2-01.flac", 1, dict(track="1")),
         ("2-02.flac", 1, dict(track="2"))],
        ["A1", "A2", "B1", "B2"],
        {"1-02.flac": (1, "tags"), "2-01.flac": (2, "tags"), "2-02.flac": (3, "tags")},
        []),
    "a disc short of its last song gives the next disc no numbers": (
        [("1-01.flac", 1, {}), ("1-02.flac", 1, {}), ("2-01.flac", 4, {}), ("2-02.flac", 8, {})],
        ["A1", "A2", ("A3", 20), ("B1", 4), ("B2", 8)],
        {"1-01.flac": (0, "name"), "1-02.flac": (1, "name"), "2-01.flac": (3, "duration"),
         "2-02.flac": (4, "duration")},
        []),
    "titles and numbers in file names, broken files": (
        [("Band - Second Song.flac", 1, {}), ("01 First Song.flac", 1, {}),
         ("03.flac", 1, {}), ("Track 4.flac", 1, {}), ("05 Fifth.mp3", 1, dict(broken=True)),
         ("Band - 06 Sixth.mp3", 1, {}), ("junk.mp3", 1, dict(broken=True))],
        ["First Song", "Second Song", "Third", "Fourth", "Fifth", "Sixth"],
        {"01 First Song.flac": (0, "name"), "Band - Second Song.flac": (1, "name"),
         "03.flac": (2, "name"), "Track 4.flac": (3, "name"), "05 Fifth.mp3": (4, "name"),
         "Band - 06 Sixth.mp3": (5, "name")},
        ["junk.mp3"]),
    "truncated and empty files are read as far as they go, or as untagged": (
        [("01.flac", 1, dict(title="Alpha", cut=-1000)),
         ("02 Beta.m4a", 1, dict(title="x", cut=-100)), ("03.ogg", 1, dict(title="x", cut=40)),
         ("04 Delta.mp3", 1, dict(title="x", cut=20)),
         ("05 Epsilon.aiff", 1, dict(title="x", cut=30)), ("06 Zeta.wav", 1, dict(cut=50)),
         ("junk.flac", 1, dict(broken=True)), ("empty.opus", 1, dict(cut=0))],
        ["Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"],
        {"01.flac": (0, "tags"), "02 Beta.m4a": (1, "name"), "03.ogg": (2, "name"),
         "04 Delta.mp3": (3, "name"), "05 Epsilon.aiff": (4, "name"), "06 Zeta.wav": (5, "name")},
        ["empty.opus", "junk.flac"]),
    "Cyrillic, Japanese and accented titles": (
        [("a.flac", 1, dict(title="другая")), ("b.mp3", 1, dict(title="夜に駆ける")),
         ("c.m4a", 1, dict(title="Cafe")), ("d.ogg", 1, dict(title="Песня")),
         ("e.flac", 1, dict(title="Чужая")), ("f.opus", 1, dict(title="Песня (Live)")),
         ("Straße.mp3", 1, {})],
        ["Песня", "Café", "夜に駆ける", "Другая", "Strasse", "Песня (Live)"],
        {"d.ogg": (0, "tags"), "c.m4a": (1, "tags"), "b.mp3": (2, "tags"), "a.flac": (3, "tags"),
         "Straße.mp3": (4, "name"), "f.opus": (5, "tags")},
        ["e.flac"]),
    "durations, then order, never against a plainly different length": (
        [("a.wav", 5, {}), ("b.wav", 1, {}), ("c.wav", 9, {}), ("x.wav", 1, {}),
         ("y.wav", 1, {}), ("z.wav", 1, {})],
        [("Long", 9), ("Short", 1), ("Middle", 5), "Unknown", ("Four minutes", 240),
         "Unknown too"],
        {"c.wav": (0, "duration"), "a.wav": (2, "duration"), "b.wav": (1, "order"),
         "x.wav": (3, "order"), "y.wav": (5, "order")},
        ["z.wav"]),
    "order goes by the file's own numbers when its title names nothing wanted": (
        [("a.flac", 1, dict(title="One", track="1")), ("x.flac", 1, dict(title="Thre", track="3")),
         ("y.flac", 1, dict(title="Tvo", track="2"))],
        ["One", "Two", "Three"],
        {"a.flac": (0, "tags"), "y.flac": (1, "order"), "x.flac": (2, "order")},
        []),
    "a second copy of a song is left out": (
        [("01 One.flac", 1, {}), ("01 One (1).flac", 1, {}), ("two.mp3", 1, dict(title="Two"))],
        ["One", "Two"],
        {"01 One.flac": (0, "name"), "two.mp3": (1, "tags")},
        ["01 One (1).flac"]),
}

EXTRA = [recipe("01.flac"), recipe("01 First Song.flac")]


@pytest.fixture(scope="module")
def sounds(tmp_path_factory):
    s = Sounds(tmp_path_factory.mktemp("sounds"))
    s.build([recipe(name, seconds, **tags) for files, *_ in CASES.values()
             for name, seconds, tags in files] + EXTRA)
    return s


@pytest.mark.parametrize("name", CASES)
def test_match(sounds, tmp_path, name):
    files, wanted, expected, left = CASES[name]
    for file, seconds, tags in files:
        sounds.put(tmp_path, file, seconds, **tags)
    # Neither other files nor subfolders are the matcher's business.
    (tmp_path / "cover.jpg").write_bytes(b"not audio")
    sounds.put(tmp_path / "sub", "01 First Song.flac")
    assert matched(tmp_path, tracklist(wanted)) == (expected, left)


def test_fill_job_leaves_songs_the_library_has(sounds, tmp_path):
    # Wanted: tracks 3 and 7 of 8. Files 01 to 06 arrive; 07 is missing, and no other file may
    # stand in for it by order, since each says by its number which song it is.
    for k in range(1, 7):
        sounds.put(tmp_path, f"{k:02}.flac")
    files, left = matched(tmp_path, tracklist(["Third", "Seventh"], total=8, n=[3, 7]))
    assert files == {"03.flac": (2, "name")}
    assert left == ["01.flac", "02.flac", "04.flac", "05.flac", "06.flac"]


def test_empty_folder_matches_nothing(tmp_path):
    assert matched(tmp_path, tracklist(["One"])) == ({}, [])


# Titles that take Python's backtracking patterns minutes each, and numbers int() refuses to read.
HOSTILE = {
    "titles": [dict(title=t) for t in ("x(" * 40000, "(feat " * 13000, "a" + " " * 80000 + "b",
                                       "a - " * 20000 + "\nb", "[" * 80000)],
    "numbers": [dict(track="1" * 5000), dict(track="3/" + "9" * 5000), dict(disc="2" * 5000),
                dict(track="0" * 5000 + "4"), dict(track="1" * 4000, title="Fifth")],
}


@pytest.mark.parametrize("kind", HOSTILE)
def test_hostile_tags_neither_fail_nor_stall_the_matcher(sounds, tmp_path, kind):
    wanted = ["One", "Two", "Three", "Four", "Five", "y(" * 40000]
    for k, tags in enumerate(HOSTILE[kind]):
        sounds.put(tmp_path, f"{k + 1:02} {wanted[k]}.flac", **tags)
    sounds.put(tmp_path, "06.flac")
    # The time limit says only "does not hang": the titles took Python minutes.
    p = subprocess.run([PYTHON, str(SCRIPT), "match", str(tmp_path)],
                       input=json.dumps(tracklist(wanted)).encode(), capture_output=True, timeout=10)
    assert p.returncode == 0, p.stderr.decode()
    answer = json.loads(p.stdout)
    files = {m["file"]: (m["i"], m["how"]) for m in answer["files"]}
    assert files["06.flac"] == (5, "name")
    assert [files[f"{k + 1:02} {t}.flac"][0] for k, t in enumerate(wanted[:5])] == [0, 1, 2, 3, 4]
    assert answer["left"] == []


@pytest.mark.parametrize("command,folder,data,reason", [
    ("match", "here", b"not json", "not JSON"),
    ("match", "here", b"\xff\xfe", "not JSON"),
    ("match", "here", b"[1, 2]", "not a JSON object"),
    ("match", "here", b'{"total": 1, "tracks": {}}', "\"tracks\""),
    ("match", "here", b'{"total": 1, "tracks": [{"title": "x"}]}', "\"i\""),
    ("match", "gone", b'{"total": 0, "tracks": []}', "No such folder"),
    ("match", "file.flac", b'{"total": 0, "tracks": []}', "No such folder"),
    ("inspect", "gone", b"", "No such folder"),
    ("sort", "here", b"", "usage"),
])
def test_failures_end_with_one_clear_line(tmp_path, command, folder, data, reason):
    (tmp_path / "here").mkdir()
    (tmp_path / "file.flac").write_bytes(b"")
    p = run(command, tmp_path / folder, data)
    err = p.stderr.decode()
    assert p.returncode == 1 and p.stdout == b""
    assert "Traceback" not in err and reason in err.strip().splitlines()[-1]


def test_inspect(sounds, tmp_path):
    inbox = tmp_path / "Import"
    env = dict(os.environ, GROOVANCE_INBOX=str(inbox))

    tagged = inbox / "stuff"
    sounds.put(tagged, "1.mp3", albumartist="The Band", artist="Singer", album="Record")
    sounds.put(tagged, "2.flac", albumartist="The Band", artist="Other", album="Record")
    sounds.put(tagged, "3.flac", artist="Third", album="Single")
    sounds.put(tagged, "4.flac", broken=True)
    artists = inbox / "no album artist"
    sounds.put(artists, "1.m4a", artist="Кино", album="Группа крови")
    sounds.put(artists, "2.ogg", artist="Кино", album="Группа крови")
    sounds.put(artists, "3.opus", artist="Guest", album="Группа крови")
    named = inbox / "Some Artist - Some Album (2011) [FLAC]"
    sounds.put(named, "01.flac")
    half = inbox / "Half Tagged - From Folder"
    sounds.put(half, "01.flac", artist="Tagged Artist")
    nested = inbox / "Artist" / "Album" / "CD1"
    sounds.put(nested, "01.flac")
    sounds.put(inbox, "loose.flac")

    for folder, want in [(tagged, ("The Band", "Record")),
                         (artists, ("Кино", "Группа крови")),
                         (named, ("Some Artist", "Some Album")),
                         (half, ("Tagged Artist", "From Folder")),
                         (nested, ("Artist", "Album")),
                         (nested.parent, ("Artist", "Album")),
                         (inbox, ("", ""))]:
        p = run("inspect", folder, env=env)
        assert p.returncode == 0, p.stderr.decode()
        assert json.loads(p.stdout) == {"artist": want[0], "album": want[1]}, folder

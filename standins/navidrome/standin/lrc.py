"""Lyrics texts into Navidrome's structured lyrics: LRC ("[mm:ss.xx] line", with [ar:], [ti:] and
[offset:] tags) gives synced lines, any other text unsynced ones."""

import re

_TIME = re.compile(r"\[(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?\]")
_TAG = re.compile(r"^\[(ar|ti|offset|la|lang):(.*)\]\s*$", re.IGNORECASE)


def _millis(match):
    minutes, seconds, fraction = match.group(1), match.group(2), match.group(3) or "0"
    fraction = int(fraction.ljust(3, "0")[:3])  # "5" is 500 ms, "05" is 50 ms
    return (int(minutes) * 60 + int(seconds)) * 1000 + fraction


def parse(text, lang="xxx"):
    """One structured lyric (Navidrome's model.Lyrics as JSON), or None for an empty text."""
    lyric = {"lang": lang, "line": [], "synced": False}
    timed, plain = [], []
    for raw in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        line = raw.strip()
        tag = _TAG.match(line)
        if tag:
            key, value = tag.group(1).lower(), tag.group(2).strip()
            if key == "ar" and value:
                lyric["displayArtist"] = value
            elif key == "ti" and value:
                lyric["displayTitle"] = value
            elif key == "offset":
                try:
                    lyric["offset"] = int(value)
                except ValueError:
                    pass
            elif value and lang == "xxx":
                lyric["lang"] = value
            continue
        starts, pos = [], 0
        while True:
            match = _TIME.match(line, pos)
            if not match:
                break
            starts.append(_millis(match))
            pos = match.end()
        if starts:
            value = line[pos:].strip()
            timed.extend((start, value) for start in starts)
        elif line or plain:
            plain.append(line)
    if timed:
        timed.sort(key=lambda t: t[0])
        lyric["line"] = [{"start": start, "value": value} for start, value in timed]
        lyric["synced"] = True
    else:
        while plain and not plain[-1]:
            plain.pop()
        if not plain:
            return None
        lyric["line"] = [{"value": value} for value in plain]
    return lyric

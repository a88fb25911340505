"""The MusicBrainz web service under /ws/2, in its XML: release and recording search and
lookup, the calls an import makes."""

import re
import time
import xml.etree.ElementTree as ET

from catalogue_standin.web import Answer, fold, number

from .releases import BY_ID, RECORDINGS, RELEASES

XML = "application/xml; charset=UTF-8"
MBID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
# key:(words) as a field search sends it, key:"words" as a strict one does.
FIELD_RE = re.compile(r'([A-Za-z_-]+):(?:\(((?:\\.|[^\\)])*)\)|"((?:\\.|[^\\"])*)"|(\S+))')
WORD_RE = re.compile(r"\w+")
OFFICIAL = "4e304316-386d-3409-af2e-78857eec5cfe"  # MusicBrainz's id of the status


def error(status, text):
    root = ET.Element("error")
    for line in (text, "For usage, please see: https://musicbrainz.org/development/mmd"):
        ET.SubElement(root, "text").text = line
    return Answer(status, ET.tostring(root, encoding="utf-8", xml_declaration=True), XML)


def words(text):
    return WORD_RE.findall(fold(text))


def parse_query(query):
    """{field: [words]} of a Lucene query as a client escapes it; free words under ""."""
    fields = {}

    def take(m):
        value = next(v for v in m.groups()[1:] if v is not None)
        value = re.sub(r"\\(.)", r"\1", value)
        fields.setdefault(m.group(1).lower(), []).extend(words(value))
        return " "
    rest = FIELD_RE.sub(take, query)
    free = [w for w in words(re.sub(r"\\(.)", r"\1", rest)) if w not in ("and", "or", "not")]
    if free:
        fields[""] = free
    return fields


def has_all(wanted, *texts):
    have = set()
    for t in texts:
        have.update(words(t))
    return all(w in have for w in wanted)


def credit_text(credit):
    return "".join(a["name"] + join for a, join in credit)


# ---- XML pieces -------------------------------------------------------------------------

def text(parent, tag, value):
    el = ET.SubElement(parent, tag)
    el.text = str(value)
    return el


def metadata():
    return ET.Element("metadata", {"xmlns": "http://musicbrainz.org/ns/mmd-2.0#",
                                   "xmlns:ns2": "http://musicbrainz.org/ns/ext#-2.0"})


def reply(root):
    return Answer(200, ET.tostring(root, encoding="utf-8", xml_declaration=True), XML)


def artist_credit(parent, credit):
    ac = ET.SubElement(parent, "artist-credit")
    for a, join in credit:
        nc = ET.SubElement(ac, "name-credit", {"joinphrase": join} if join else {})
        el = ET.SubElement(nc, "artist", id=a["id"], type=a["type"])
        text(el, "name", a["name"])
        text(el, "sort-name", a["sort-name"])


def recording_el(parent, r, t, score=None):
    el = ET.SubElement(parent, "recording", id=t["recording"])
    if score is not None:
        el.set("ns2:score", str(score))
    text(el, "title", t["title"])
    text(el, "length", t["ms"])
    artist_credit(el, t["credit"])
    return el


def release_el(parent, r, score=None):
    """A release as a lookup gives it, or as a search lists it when score is given: the
    search leaves out the tracks but counts them."""
    el = ET.SubElement(parent, "release", id=r["id"])
    if score is not None:
        el.set("ns2:score", str(score))
    text(el, "title", r["title"])
    text(el, "status", "Official").set("id", OFFICIAL)
    text(el, "quality", "normal")
    text(ET.SubElement(el, "text-representation"), "script", "Latn")
    artist_credit(el, r["credit"])
    g = r["group"]
    group = ET.SubElement(el, "release-group", id=g["id"], type=g["type"])
    text(group, "title", g["title"])
    text(group, "first-release-date", g["first"])
    text(group, "primary-type", g["primary"])
    if g["secondary"]:
        secondary = ET.SubElement(group, "secondary-type-list")
        for kind in g["secondary"]:
            text(secondary, "secondary-type", kind)
    text(el, "date", r["date"])
    text(el, "country", r["country"])
    events = ET.SubElement(el, "release-event-list", count="1")
    event = ET.SubElement(events, "release-event")
    text(event, "date", r["date"])
    area = ET.SubElement(event, "area", id="525d4e18-3d00-31b9-a58b-a146a916de8f")
    text(area, "name", "[Worldwide]")
    text(area, "sort-name", "[Worldwide]")
    text(ET.SubElement(area, "iso-3166-1-code-list"), "iso-3166-1-code", "XW")
    text(el, "barcode", r["barcode"])
    if score is None:
        caa = ET.SubElement(el, "cover-art-archive")
        for tag, value in (("artwork", r["art"]), ("count", int(r["art"])), ("front", r["art"]),
                           ("back", False)):
            text(caa, tag, str(value).lower())
    if r["label"]:
        labels = ET.SubElement(el, "label-info-list", count="1")
        label = ET.SubElement(ET.SubElement(labels, "label-info"), "label", id=r["label"]["id"])
        text(label, "name", r["label"]["name"])
    media = ET.SubElement(el, "medium-list", count="1")
    if score is not None:
        text(media, "track-count", len(r["tracks"]))
    medium = ET.SubElement(media, "medium")
    text(medium, "position", 1)
    text(medium, "format", "Digital Media")
    tracks = ET.SubElement(medium, "track-list", count=str(len(r["tracks"])), offset="0")
    if score is None:
        for n, t in enumerate(r["tracks"], 1):
            track = ET.SubElement(tracks, "track", id=t["id"])
            text(track, "position", n)
            text(track, "number", n)
            text(track, "title", t["title"])
            text(track, "length", t["ms"])
            artist_credit(track, t["credit"])
            recording_el(track, r, t)
    return el


# ---- routes -----------------------------------------------------------------------------

def handle(request):
    parts = request.path[len("/ws/2/"):].split("/")
    entity, key = parts[0], "/".join(parts[1:])
    if request.method not in ("GET", "HEAD"):
        return error(405, "Method not allowed.")
    if entity not in ("release", "recording") or "/" in key:
        return error(404, "Not Found")
    if not key:
        return search(request, entity)
    if not MBID_RE.match(key):
        return error(400, "Invalid mbid.")
    root = metadata()
    if entity == "release" and key in BY_ID:
        release_el(root, BY_ID[key])
        return reply(root)
    if entity == "recording" and key in RECORDINGS:
        recording_el(root, *RECORDINGS[key])
        return reply(root)
    return error(404, "Not Found")


def search(request, entity):
    query = request.param("query")
    if not query.strip():
        return error(400, "You must specify a query parameter.")
    fields = parse_query(query)
    limit = number(request.param("limit"), 25, least=1, most=100)
    offset = number(request.param("offset"), 0)
    found = release_hits(fields) if entity == "release" else recording_hits(fields)
    found.sort(key=lambda hit: -hit[0])  # stable: fixture order among equals
    root = metadata()
    root.set("created", time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()))
    listing = ET.SubElement(root, entity + "-list", count=str(len(found)), offset=str(offset))
    for score, *hit in found[offset:offset + limit]:
        if entity == "release":
            release_el(listing, hit[0], score)
        else:
            recording_el(listing, *hit, score=score)
    return reply(root)


def release_hits(fields):
    """(score, release) for every release whose title holds the release words, whose artist
    holds the artist words and whose title or artist holds the free words. A track count
    only lowers the score of the others, as it does on MusicBrainz."""
    named = [fields.get(k) for k in ("release", "artist", "")]
    if not any(named) and "arid" not in fields:
        return []
    hits = []
    for r in RELEASES:
        artist = credit_text(r["credit"])
        if not (has_all(fields.get("release", []), r["title"])
                and has_all(fields.get("artist", []), artist)
                and has_all(fields.get("", []), r["title"], artist)):
            continue
        if "arid" in fields and "-".join(fields["arid"]) != r["credit"][0][0]["id"]:
            continue
        tracks = fields.get("tracks")
        hits.append((100 if not tracks or tracks == [str(len(r["tracks"]))] else 86, r))
    return hits


def recording_hits(fields):
    named = [fields.get(k) for k in ("recording", "artist", "")]
    if not any(named):
        return []
    return [(100, r, t) for r, t in RECORDINGS.values()
            if has_all(fields.get("recording", []), t["title"])
            and has_all(fields.get("artist", []), credit_text(t["credit"]))
            and has_all(fields.get("", []), t["title"], credit_text(t["credit"]))]

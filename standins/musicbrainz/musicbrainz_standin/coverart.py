"""The Cover Art Archive under /coverart: a release's image list and its front image, which,
as on the archive, is a redirect to the image file itself."""

import re

from catalogue_standin.images import png
from catalogue_standin.web import Answer, as_json

from .releases import BY_ID

SIZES = {"": 500, "250": 250, "500": 500, "1200": 1200}
FRONT_RE = re.compile(r"^front(?:-(250|500|1200))?$")
IMAGE_RE = re.compile(r"^([0-9a-f-]{36})/front(?:-(250|500|1200))?\.png$")
TEXT = "text/plain; charset=utf-8"


def image_url(base, mbid, size=""):
    return "%s/coverart/image/%s/front%s.png" % (base, mbid, "-" + size if size else "")


def handle(request):
    """/coverart/release/<mbid> and /coverart/release/<mbid>/front[-250|-500|-1200]."""
    parts = request.path[len("/coverart/"):].split("/")
    if request.method not in ("GET", "HEAD"):
        return Answer(405, b"Method not allowed\n", TEXT)
    if len(parts) not in (2, 3) or parts[0] != "release":
        return Answer(404, b"Not found\n", TEXT)
    mbid = parts[1]
    if not re.match(r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$", mbid):
        return Answer(400, b"invalid MBID specified\n", TEXT)
    release = BY_ID.get(mbid)
    if release is None or not release["art"]:
        return Answer(404, ("No cover art found for release %s\n" % mbid).encode(), TEXT)
    if len(parts) == 2:
        return as_json({"images": [{
            "approved": True, "back": False, "comment": "", "edit": 1,
            "front": True, "id": 1, "types": ["Front"],
            "image": image_url(request.base, mbid),
            "thumbnails": {"250": image_url(request.base, mbid, "250"),
                           "500": image_url(request.base, mbid, "500"),
                           "1200": image_url(request.base, mbid, "1200"),
                           "small": image_url(request.base, mbid, "250"),
                           "large": image_url(request.base, mbid, "500")}}],
            "release": "https://musicbrainz.org/release/" + mbid})
    m = FRONT_RE.match(parts[2])
    if not m:
        return Answer(404, b"Not found\n", TEXT)
    where = image_url(request.base, mbid, m.group(1) or "")
    return Answer(307, ("See: %s\n" % where).encode(), TEXT, {"Location": where})


def image(request):
    """/coverart/image/<mbid>/front[-size].png: the file a front redirect leads to."""
    m = IMAGE_RE.match(request.path[len("/coverart/image/"):])
    release = BY_ID.get(m.group(1)) if m else None
    if request.method not in ("GET", "HEAD") or release is None or not release["art"]:
        return Answer(404, b"Not found\n", TEXT)
    return Answer(200, png("coverart-" + release["id"], SIZES[m.group(2) or ""]), "image/png",
                  {"Cache-Control": "max-age=86400"})

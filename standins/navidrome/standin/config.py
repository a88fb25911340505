"""Settings of the stand-in, read from Navidrome's own ND_* environment variables."""

import os
import re
import shutil
from dataclasses import dataclass

DEFAULT_LIBRARY_NAME = "Music Library"


@dataclass
class Config:
    address: str
    port: int
    data_folder: str
    music_folder: str
    extra_folders: list
    auth_request_limit: int
    auth_window: float  # seconds
    session_timeout: float  # seconds
    dev_admin_password: str
    enable_artwork_upload: bool
    log_level: str
    ffmpeg_path: str
    watcher_wait: float  # seconds; 0 turns the folder watcher off

    @property
    def db_path(self):
        return os.path.join(self.data_folder, "navidrome.db")


_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
_PART = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|ms|s|m|h)")


def parse_duration(text):
    """Go's time.ParseDuration ("20s", "1m30s", "500ms"), in seconds. A bare number counts as
    nanoseconds, as Navidrome's configuration loader reads it. Raises ValueError."""
    text = text.strip()
    if re.fullmatch(r"\d+", text):
        return int(text) * 1e-9
    sign = 1.0
    if text[:1] in "+-":
        sign = -1.0 if text[0] == "-" else 1.0
        text = text[1:]
    if text == "0":
        return 0.0
    pos, total = 0, 0.0
    while pos < len(text):
        m = _PART.match(text, pos)
        if not m:
            raise ValueError(f"time: invalid duration {text!r}")
        total += float(m.group(1)) * _UNITS[m.group(2)]
        pos = m.end()
    if pos == 0:
        raise ValueError(f"time: invalid duration {text!r}")
    return sign * total


def _bool(text, default):
    if text is None or text == "":
        return default
    return text.strip().lower() in ("1", "t", "true", "yes", "on")


def from_env(env=None):
    """Builds the configuration; raises ValueError on a malformed number or duration."""
    env = os.environ if env is None else env
    music = os.path.abspath(env.get("ND_MUSICFOLDER") or "./music")
    extras = []
    for folder in (env.get("ND_EXTRAFOLDERS") or "").split(os.pathsep):
        if not folder.strip():
            continue
        folder = os.path.abspath(folder)
        if folder != music and folder not in extras:
            extras.append(folder)
    try:
        port = int(env.get("ND_PORT") or "4533")
        limit = int(env.get("ND_AUTHREQUESTLIMIT") or "5")
    except ValueError as e:
        raise ValueError(f"invalid number: {e}") from None
    return Config(
        address=env.get("ND_ADDRESS") or "127.0.0.1",
        port=port,
        data_folder=os.path.abspath(env.get("ND_DATAFOLDER") or "."),
        music_folder=music,
        extra_folders=extras,
        auth_request_limit=limit,
        auth_window=parse_duration(env.get("ND_AUTHWINDOWLENGTH") or "20s"),
        session_timeout=parse_duration(env.get("ND_SESSIONTIMEOUT") or "48h"),
        dev_admin_password=env.get("ND_DEVAUTOCREATEADMINPASSWORD") or "",
        enable_artwork_upload=_bool(env.get("ND_ENABLEARTWORKUPLOAD"), True),
        log_level=(env.get("ND_LOGLEVEL") or "info").lower(),
        ffmpeg_path=env.get("ND_FFMPEGPATH") or shutil.which("ffmpeg") or "/usr/bin/ffmpeg",
        watcher_wait=max(0.0, parse_duration(env.get("ND_SCANNER_WATCHERWAIT") or "5s")),
    )

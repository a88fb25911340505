"""Whole-file writes of state and crate files, for run.py and the import side alike.

A reader sees the old file or the new one, never half of either, and after a crash or a power
cut the file on disk is one of the two as well.
"""

import errno
import os


def write(path, text, mode=None):
    """Writes text (UTF-8) as the whole file at path: into path + ".tmp", synced, renamed over
    path, and the rename synced with the folder. mode, when given, is the file's permission
    bits; else a new file gets the umask's. Raises OSError; a failed write leaves no .tmp behind
    and path as it was (or, when only the folder's sync failed, already the new file)."""
    tmp = path + ".tmp"
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        with open(fd, "w", encoding="utf-8") as f:
            if mode is not None:
                os.fchmod(fd, mode)
            f.write(text)
            f.flush()
            os.fsync(fd)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    sync_folder(os.path.dirname(path) or ".")


def sync_folder(folder):
    """Puts the folder's entries on disk: a rename is durable only once its folder is synced."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:  # a file system that cannot sync folders has nothing to sync
            raise
    finally:
        os.close(fd)

"""Rescans the libraries soon after their folders change, as Navidrome's folder watcher does.

Every folder below each library folder gets an inotify watch, except hidden ones (names beginning
with "."), which the scanner skips as well. A change starts a quick scan once the wait has passed
without further change, and no later than three waits after the first change, so a steady trickle
is still scanned. When inotify is unavailable or its watch limit is reached, the folders'
modification times are polled every wait instead."""

import ctypes
import errno
import os
import select
import struct
import sys
import threading
import time

IN_ATTRIB = 0x4
IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_UNMOUNT = 0x2000
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x01000000
IN_ISDIR = 0x40000000

# Content writes count once, when the file is closed, not at every write of a long copy.
MASK = (IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
        | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
_EVENT = struct.Struct("iIII")
_LIMIT_ERRORS = (errno.ENOSPC, errno.ENOMEM)  # the watch limit, or the kernel's memory


class _Inotify:
    """The three libc calls, through ctypes; raises OSError when they are not there."""

    def __init__(self):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            self._init = libc.inotify_init1
            self._add = libc.inotify_add_watch
            self._rm = libc.inotify_rm_watch
        except (OSError, AttributeError) as e:
            raise OSError(errno.ENOSYS, f"inotify is not available: {e}") from None
        self._add.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32)
        self._rm.argtypes = (ctypes.c_int, ctypes.c_int)
        fd = self._init(os.O_NONBLOCK | os.O_CLOEXEC)
        if fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, f"inotify_init1: {os.strerror(err)}")
        self.fd = fd

    def add(self, path):
        """The watch descriptor; raises OSError."""
        wd = self._add(self.fd, os.fsencode(path), MASK)
        if wd < 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), path)
        return wd

    def remove(self, wd):
        self._rm(self.fd, wd)  # fails only for a watch the kernel already dropped

    def read(self, timeout):
        """(wd, mask, name) of the events that arrive within timeout seconds."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        if not poller.poll(max(0, int(timeout * 1000))):
            return []
        try:
            data = os.read(self.fd, 64 * 1024)
        except BlockingIOError:
            return []
        events, offset = [], 0
        while offset + _EVENT.size <= len(data):
            wd, mask, _cookie, length = _EVENT.unpack_from(data, offset)
            offset += _EVENT.size
            name = data[offset:offset + length].split(b"\0", 1)[0]
            offset += length
            events.append((wd, mask, os.fsdecode(name)))
        return events

    def close(self):
        os.close(self.fd)


def _hidden(name):
    return name.startswith(".")


class Watcher:
    """Follows the library folders in a thread of its own and calls scan() after changes."""

    def __init__(self, roots, wait, scan, log=None, verbose=False, skip=()):
        self._roots = [os.path.abspath(r) for r in roots]
        # The database and its folder, should they lie in a library: their writes start no scans.
        self._skip = {os.path.abspath(s) for s in skip}
        self._wait = wait
        self._scan = scan
        self._log = log or (lambda text: print(text, file=sys.stderr, flush=True))
        self._verbose = verbose
        self._stop = threading.Event()
        self._thread = None
        self._inotify = None
        self._paths = {}  # watch descriptor -> folder
        self._unwatched = set()  # library folders without a watch (gone, or not there yet)
        self._retry_at = 0.0
        self.polling = False
        self._snapshot = None
        self._poll_at = 0.0
        self._first = self._last = None  # monotonic times of the first and latest change unscanned

    # --- life

    def start(self):
        """Watches every library folder now, so that nothing changed after this call is missed,
        then follows them in the background."""
        try:
            self._inotify = self._open()
        except OSError as e:
            self._fall_back(str(e))
        if not self.polling:
            for root in self._roots:
                self._watch_root(root)
        self._thread = threading.Thread(target=self._loop, name="watcher", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(2.0)
            if self._thread.is_alive():  # still scanning; the process ends it
                return
        if self._inotify is not None:
            self._inotify.close()
            self._inotify = None

    def _open(self):
        return _Inotify()

    # --- the loop

    def _loop(self):
        while not self._stop.is_set():
            timeout = 0.5  # so that stop() is noticed soon
            if self._first is not None:
                due = min(self._last + self._wait, self._first + 3 * self._wait)
                left = due - time.monotonic()
                if left <= 0:
                    self._run_scan()
                    continue
                timeout = min(timeout, left)
            try:
                if self.polling:
                    self._poll(timeout)
                else:
                    self._retry_roots()
                    for wd, mask, name in self._inotify.read(timeout):
                        self._event(wd, mask, name)
            except Exception as e:  # the watcher must outlive any surprise; polling never stops
                self._fall_back(f"watching failed: {e}")

    def _changed(self):
        now = time.monotonic()
        if self._first is None:
            self._first = now
        self._last = now

    def _run_scan(self):
        self._first = self._last = None
        if self._verbose:
            self._log("watcher: library folders changed, scanning")
        try:
            self._scan()
        except Exception as e:
            self._log(f"watcher: scan failed: {e}")

    # --- inotify

    def _event(self, wd, mask, name):
        if mask & IN_Q_OVERFLOW:  # events were lost: watch everything afresh and rescan
            self._changed()
            for root in self._roots:
                self._unwatch(root)
                self._watch_root(root)
            return
        folder = self._paths.get(wd)
        if folder is None:
            return
        if mask & IN_IGNORED:
            del self._paths[wd]
            if folder in self._roots:
                self._unwatched.add(folder)
            return
        if mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT):
            # Below a library folder the parent's own event tells; a library folder itself is
            # looked for again until it is back.
            if folder in self._roots:
                self._unwatch(folder)
                self._unwatched.add(folder)
                self._changed()
            return
        if not name or _hidden(name):
            return
        path = os.path.join(folder, name)
        if path in self._skip:
            return
        if mask & IN_ISDIR:
            if mask & IN_MOVED_FROM:
                self._unwatch(path)
            elif mask & (IN_CREATE | IN_MOVED_TO):
                self._watch_tree(path)  # a moved-in tree arrives whole, with its subfolders
        self._changed()

    def _watch_root(self, root):
        if self._watch_tree(root):
            self._unwatched.discard(root)
        elif not self.polling:
            self._unwatched.add(root)

    def _retry_roots(self):
        if not self._unwatched or time.monotonic() < self._retry_at:
            return
        self._retry_at = time.monotonic() + self._wait
        for root in sorted(self._unwatched):
            if self._watch_tree(root):
                self._unwatched.discard(root)
                self._changed()

    def _watch_tree(self, top):
        """Watches top and every folder below it that is not hidden; False when top has none."""
        stack, watched_top = [top], False
        while stack and not self.polling:
            folder = stack.pop()
            try:
                wd = self._inotify.add(folder)
            except OSError as e:
                if e.errno in _LIMIT_ERRORS:
                    self._fall_back(f"cannot watch {folder}: {e.strerror} (fs.inotify.max_user_watches)")
                continue  # gone already, or not a folder, or unreadable
            if self._paths.get(wd, folder) != folder:
                continue  # a link back to a folder already watched
            self._paths[wd] = folder
            watched_top = watched_top or folder == top
            try:
                with os.scandir(folder) as entries:
                    stack.extend(e.path for e in entries if self._followed(e))
            except OSError:
                pass
        return watched_top

    def _unwatch(self, top):
        inside = top + os.sep
        for wd, folder in list(self._paths.items()):
            if folder == top or folder.startswith(inside):
                del self._paths[wd]
                self._inotify.remove(wd)

    def _followed(self, entry):
        return not _hidden(entry.name) and entry.path not in self._skip and _is_dir(entry)

    # --- polling

    def _fall_back(self, reason):
        if self.polling:
            return
        self.polling = True
        wait = f"{self._wait:g}s"
        self._log(f"watcher: {reason}; polling the library folders every {wait} instead")
        if self._inotify is not None:
            self._inotify.close()
            self._inotify = None
        self._paths.clear()
        self._unwatched.clear()
        self._changed()  # whatever the lost watches would have seen
        self._snapshot = self._take_snapshot()
        self._poll_at = time.monotonic() + self._wait

    def _poll(self, timeout):
        left = self._poll_at - time.monotonic()
        if left > 0:
            self._stop.wait(min(timeout, left))
            return
        snapshot = self._take_snapshot()
        self._poll_at = time.monotonic() + self._wait
        if snapshot != self._snapshot:
            self._snapshot = snapshot
            self._changed()

    def _take_snapshot(self):
        """Modification time of every folder that is not hidden: adding, removing or renaming an
        entry changes its folder's."""
        times, seen = {}, set()
        for root in self._roots:
            stack = [root]
            while stack:
                folder = stack.pop()
                try:
                    st = os.stat(folder)
                except OSError:
                    continue
                if (st.st_dev, st.st_ino) in seen:
                    continue
                seen.add((st.st_dev, st.st_ino))
                times[folder] = st.st_mtime_ns
                try:
                    with os.scandir(folder) as entries:
                        stack.extend(e.path for e in entries if self._followed(e))
                except OSError:
                    pass
        return times


def _is_dir(entry):
    try:
        return entry.is_dir()  # links to folders count, as the scanner follows them
    except OSError:
        return False

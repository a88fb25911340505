"""What every request shares: configuration, database path, scanner, folder watcher, rate limiter,
JWT secret."""

import contextlib
import sys
import threading
import time

from . import db
from .auth import RateLimiter
from .scanner import Scanner
from .watcher import Watcher


def _log(text):
    print(text, file=sys.stderr, flush=True)


class App:
    def __init__(self, config, log=_log):
        self.config = config
        self.db_path = config.db_path
        self.log = log
        self.verbose = config.log_level in ("debug", "trace")
        self.scanner = Scanner(self.db_path, log, verbose=self.verbose)
        self.watcher = None
        self.limiter = RateLimiter(config.auth_request_limit, config.auth_window)
        self.account_lock = threading.Lock()  # count-then-create of the first admin
        self.started = int(time.time())
        self.secret = ""
        # user id -> (song id, Unix time, user name), set by scrobble submission=false
        self.now_playing = {}
        # user id -> (song ids, current index, position ms, client, changed), set by savePlayQueue
        self.play_queues = {}

    def open(self):
        """Creates or opens the database and brings its library rows in line with the folders.
        Raises ValueError, OSError or sqlite3.Error."""
        db.initialise(self.db_path)
        with self.db() as conn:
            conn.execute("BEGIN IMMEDIATE")
            try:
                db.sync_libraries(conn, self.config.music_folder, self.config.extra_folders)
                self.secret = db.jwt_secret(conn)
                if self.config.dev_admin_password and db.user_count(conn) == 0:
                    db.add_user(conn, "admin", self.config.dev_admin_password, admin=True)
                conn.execute("COMMIT")
            except BaseException:
                conn.execute("ROLLBACK")
                raise

    def start_watcher(self):
        """Watches every library folder and rescans after changes, unless the wait is 0."""
        if self.config.watcher_wait <= 0:
            return
        with self.db() as conn:
            roots = [r["path"] for r in conn.execute("SELECT path FROM library ORDER BY id")]
        database = [self.db_path + end for end in ("", "-wal", "-shm", "-journal")]
        self.watcher = Watcher(roots, self.config.watcher_wait, self.scanner.scan, self.log,
                               self.verbose, skip=[self.config.data_folder, *database])
        self.watcher.start()

    def stop_watcher(self):
        if self.watcher is not None:
            self.watcher.stop()

    @contextlib.contextmanager
    def db(self):
        """A connection of its own for the caller, closed afterwards."""
        conn = db.connect(self.db_path)
        try:
            yield conn
        finally:
            conn.close()

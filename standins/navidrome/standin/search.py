"""The word table behind search3 and search2: every word of each item's full_text, so that a
query word's items are found by prefix in an index instead of by reading every row.

Triggers in db's schema mark the table stale whenever a row is added or its full_text changes,
by any writer (the scanner, seed.py, a test writing rows itself); the next scan or search
rebuilds it. A removed row can stay in the table: the table only proposes items, and the search
still checks each against its row, so it only has to hold at least every word that is there."""

from . import db

KINDS = (("artist", "artist"), ("album", "album"), ("song", "media_file"))
LAST = chr(0x10FFFF)  # sorts after every character: [w, w + LAST) holds the words starting with w


def refresh(conn):
    """Rebuilds the word table if a row was added or changed since it was built (or never was)."""
    if db.get_property(conn, db.SEARCH_WORDS_STALE) == "0":
        return
    conn.execute("BEGIN IMMEDIATE")  # no writer can slip in between reading rows and "fresh"
    try:
        if db.get_property(conn, db.SEARCH_WORDS_STALE) != "0":
            conn.execute("DELETE FROM search_word")
            for kind, table in KINDS:
                # The words are what follows each space, as LIKE '% word%' sees them, lower case
                # as LIKE folds ASCII; in key order, so each insert appends to the index.
                conn.execute(
                    "INSERT OR IGNORE INTO search_word (kind, word, id) "
                    "WITH RECURSIVE split(id, word, rest) AS ("
                    f"  SELECT id, '', lower(full_text) || ' ' FROM {table}"
                    "  UNION ALL SELECT id, substr(rest, 1, instr(rest, ' ') - 1),"
                    "    substr(rest, instr(rest, ' ') + 1) FROM split WHERE rest != ''"
                    ") SELECT ?, word, id FROM split WHERE word != '' ORDER BY word, id", (kind,))
            db.set_property(conn, db.SEARCH_WORDS_STALE, "0")
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise


def word_count(conn, kind, word, limit):
    """How many (item, word) pairs of the kind have a word starting with `word`, counted up to
    limit + 1: 0 means no item can match."""
    return conn.execute(
        "SELECT count(*) FROM (SELECT 1 FROM search_word WHERE kind = ? AND word >= ? "
        "AND word < ? LIMIT ?)", (kind, word, word + LAST, limit + 1)).fetchone()[0]

"""The text rules by which two titles are taken to mean the same song, and natural order.

They are the server's rules (base/text.cpp) written again for the matcher; the cases both must
give are kept once, in tests/data/text_rules.json, which the tests of both sides read. `wide`,
`foreign`, `same_title` and `title_key` are the matcher's own: they also tell apart titles
written in letters outside a-z.
"""

import functools
import re
import unicodedata

IGNORED = set("feat ft featuring with remaster remastered explicit clean deluxe edition expanded "
              "bonus track version album single mono stereo the and from".split())

# The server's rules run on RE2, whose \s, \d and \b are ASCII; re.ASCII keeps them so here.
SPACE = "[\t\n\x0b\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]"
SPACES = frozenset("\t\n\x0b\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff"
                   + "".join(map(chr, range(0x2000, 0x200b))))
# Python's re backtracks where RE2 does not: a pattern that can fail after scanning far is run
# only where it cannot fail that way, or replaced by a scan (see drop_bracket_parts, dash_tail).
OPENER = re.compile(r"[(\[]")
CLOSER_OR_LINE_END = re.compile(r"[)\]\n]")
FEATURED = re.compile(r"(?i)[(\[]" + SPACE + r"*(feat|ft|featuring|with)\b[^)\]]*[)\]]", re.ASCII)
BRACKET_INSIDE = re.compile(r"[(\[]([^)\]]*)[)\]]", re.ASCII)
MARKS = re.compile("[\u0300-\u036f]")
NOT_KEY = re.compile("[^a-z0-9]+")


def plain(s):
    s = MARKS.sub("", unicodedata.normalize("NFKD", s)).lower().replace("&", " and ")
    return NOT_KEY.sub(" ", s).strip()


def wide(s):
    """plain for titles in other scripts: plain drops Cyrillic or CJK letters altogether."""
    s = unicodedata.normalize("NFC", MARKS.sub("", unicodedata.normalize("NFKD", s)))
    s = s.casefold().replace("&", " and ")
    out = []
    for c in s:
        word = c.isalnum() or unicodedata.category(c) in ("Mn", "Mc")
        out.append(c if word else " ")
    return " ".join("".join(out).split())


def drop_bracket_parts(s):
    """s without each bracketed part, round or square, and the space before it (the server's
    space, an opening bracket, the fewest characters of one line, a closing bracket). A part
    never spans lines, so an opener left unclosed on its line ends the search on that line."""
    out, kept, i = [], 0, 0
    while (opener := OPENER.search(s, i)) is not None:
        end = CLOSER_OR_LINE_END.search(s, opener.end())
        if end is None:
            break
        i = end.end()
        if end.group() == "\n":
            continue
        start = opener.start()
        while start > kept and s[start - 1] in SPACES:
            start -= 1
        out.append(s[kept:start])
        kept = i
    out.append(s[kept:])
    return "".join(out)


def dash_tail(s):
    """The first dash with space on both sides that is followed, after its space, by one line to
    the end: where the space before it begins, and that line; None without one."""
    last_line = s.rfind("\n")
    d = s.find("-", 1)
    while d != -1:
        if s[d - 1] not in SPACES or d + 1 == len(s) or s[d + 1] not in SPACES:
            d = s.find("-", d + 1)
            continue
        after = d + 1
        while after < len(s) and s[after] in SPACES:
            after += 1
        if after > last_line:  # (.*) reaches the end without a line feed
            start = d - 1
            while start > 0 and s[start - 1] in SPACES:
                start -= 1
            return start, s[after:]
        d = s.find("-", after)
    return None


def closed_part(s):
    """s up to its last closing bracket: a bracketed part ends there at the latest, and an opener
    after it would have every pattern scan to the end of s in vain."""
    return s[:max(s.rfind(")"), s.rfind("]")) + 1]


def core_title(title, key=plain):
    s = drop_bracket_parts(title)
    tail = dash_tail(s)
    if tail:
        s = s[:tail[0]]
    return key(s) or key(title)


def version_words(title, key=plain):
    head = closed_part(title)
    s = FEATURED.sub("", head) + title[len(head):]
    parts = BRACKET_INSIDE.findall(closed_part(s))
    tail = dash_tail(s)
    if tail:
        parts.append(tail[1])
    words = []
    for w in key(" ".join(parts)).split(" "):
        if len(w) >= 3 and not w.isdigit() and w not in IGNORED and w not in words:
            words.append(w)
    return words


def foreign(s):
    """Whether s holds letters that plain would drop."""
    return any(c.isalnum() and not c.isascii()
               for c in MARKS.sub("", unicodedata.normalize("NFKD", s)))


@functools.lru_cache(maxsize=None)  # every file's titles meet every track's
def same_title(a, b):
    """The server's sameAlbum rule. Titles with letters outside a-z are compared by `wide` keys,
    since plain keys would make every Cyrillic or Japanese title the same as every other; and a
    title whose key is empty names nothing."""
    if not a or not b:
        return False
    key = wide if foreign(a) or foreign(b) else plain
    ka, kb = key(a), key(b)
    if not ka or not kb:
        return False
    if ka == kb:
        return True
    if core_title(a, key) != core_title(b, key):
        return False
    return sorted(version_words(a, key)) == sorted(version_words(b, key))


def title_key(s):
    return wide(s) if foreign(s) else plain(s)


def simple_lower(s):
    """Lower case letter by letter, as the server does: "İ" is "i", not "i" and a dot above."""
    return "".join(c.lower()[:1] for c in s)


def natural_less(a, b):
    x, y = simple_lower(a).encode(), simple_lower(b).encode()
    i = j = 0
    while True:
        if i == len(x) or j == len(y):
            return (len(x) - i) - (len(y) - j)
        if x[i:i + 1].isdigit() and y[j:j + 1].isdigit():
            ie, je = i, j
            while ie < len(x) and x[ie:ie + 1].isdigit():
                ie += 1
            while je < len(y) and y[je:je + 1].isdigit():
                je += 1
            ra, rb = x[i:ie].lstrip(b"0"), y[j:je].lstrip(b"0")
            if len(ra) != len(rb):
                return len(ra) - len(rb)
            if ra != rb:
                return -1 if ra < rb else 1
            i, j = ie, je
            continue
        if x[i] != y[j]:
            return x[i] - y[j]
        i += 1
        j += 1


def ext_of(name):
    m = re.search(r"(?i)\.([a-z0-9]+)\Z", name, re.ASCII)
    return m.group(1).lower() if m else ""

"""The matcher's text rules (import/textrules.py) give the server's answers: the cases of both are
kept once, in data/text_rules.json, which the server's unit tests read too."""

import importlib.util
import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CASES = json.loads((ROOT / "tests" / "data" / "text_rules.json").read_text(encoding="utf-8"))


def load_text_rules():
    loader = importlib.util.spec_from_file_location("textrules", ROOT / "import" / "textrules.py")
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


RULES = load_text_rules()


def text(value):
    """A case's text as the matcher gets it: bytes that are not UTF-8 decoded with U+FFFD."""
    if isinstance(value, str):
        return value
    return b"".join(p.encode() if isinstance(p, str) else bytes([p]) for p in value) \
        .decode("utf-8", "replace")


@pytest.mark.parametrize("rule,function", [
    ("plain", RULES.plain), ("coreTitle", RULES.core_title), ("versionWords", RULES.version_words),
    ("lower", RULES.simple_lower), ("extOf", RULES.ext_of)])
def test_keys_are_the_servers(rule, function):
    assert CASES[rule]
    got = [(c["in"], function(text(c["in"]))) for c in CASES[rule]]
    assert got == [(c["in"], c["want"]) for c in CASES[rule]]


def test_same_title_is_the_servers_same_album_but_where_it_means_to_differ():
    assert CASES["sameAlbum"]
    for c in CASES["sameAlbum"]:
        a, b, want = text(c["a"]), text(c["b"]), c.get("matcher", c["want"])
        assert (RULES.same_title(a, b), RULES.same_title(b, a)) == (want, want), (a, b)


def test_natural_order_is_the_servers():
    assert CASES["naturalLess"]
    for c in CASES["naturalLess"]:
        a, b = text(c["a"]), text(c["b"])
        n, back = RULES.natural_less(a, b), RULES.natural_less(b, a)
        assert ((n > 0) - (n < 0), (back > 0) - (back < 0)) == (c["sign"], -c["sign"]), (a, b)
        if "value" in c:
            assert n == c["value"], (a, b)

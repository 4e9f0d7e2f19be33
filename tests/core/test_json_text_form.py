"""The JSON text form of structured values stays standard JSON for odd values: the
database parses what it is sent, so a status or count write cannot fail on them."""

import json
import math

import pytest

from session_support import query_rows
from velmora import _proccall as pc


def strict_loads(text):
    """json.loads that refuses NaN and infinities, as standard JSON does."""
    def refuse(constant):
        raise ValueError(f"not standard JSON: {constant}")
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("value, text, parsed", [
    (float("nan"), "null", None),
    (float("inf"), "null", None),
    (-math.inf, "null", None),
    (1.5, "1.5", 1.5),
    # A float subclass is written as its value, as json.dumps writes it.
    (__import__("numpy").float64(1.5), "1.5", 1.5),
    # Unpaired surrogates are kept visibly as the text \uXXXX.
    ("a\ud800b", '"a\\\\ud800b"', "a\\ud800b"),
    ("\udfff", '"\\\\udfff"', "\\udfff"),
    ("\udc00\ud800", '"\\\\udc00\\\\ud800"', "\\udc00\\ud800"),
    # A pair held as two code points is the character it encodes.
    ("\ud83d\ude00", '"\\ud83d\\ude00"', "\U0001F600"),
    ("\U0001F600", '"\\ud83d\\ude00"', "\U0001F600"),
])
def test_odd_values_give_standard_json(value, text, parsed):
    written = pc.to_json([value])
    assert written == "[" + text + "]"
    assert written.isascii()
    assert strict_loads(written) == [parsed]


def test_keys_keep_their_text_form():
    assert pc.to_json({float("nan"): 1, "\ud800": 2}) == '{"NaN": 1, "\\\\ud800": 2}'


def test_the_database_accepts_payloads_with_odd_values(metacon):
    payload = [{"file": "x\ud800.csv", "rows": float("nan"), "ratio": float("-inf"),
                "emoji": "\ud83d\ude00"}]
    (parsed,) = query_rows(metacon, "select (?::jsonb)::text", pc.to_json(payload))[0]
    assert json.loads(parsed) == [{"file": "x\\ud800.csv", "rows": None, "ratio": None,
                                   "emoji": "\U0001F600"}]

"""Lines for the differential check of the control protocol's decoder against Python's json.

`lines()` makes JSON text the way agents write it (json.dumps in its spellings, values with
big integers, -0.0, escapes, lone surrogates, repeated names) and near-JSON text made from it
by small edits (the bytes a parser trips on), plus the literals json.loads takes beyond JSON.
`check(line)` asserts that the decoder gives json.loads' value and that the classifier takes
as JSON exactly the lines that are strict JSON within its depth limit.
"""

from __future__ import annotations

import json
import math

from hypothesis import strategies as st

import palisk_sdk._palisk_sdk as m

MAX_DEPTH = 128

_chars = st.one_of(
    st.characters(),
    st.sampled_from('"\\/\b\f\n\r\t\x00\x1f\x7f\u2028\ufeff'),
    st.integers(0xD800, 0xDFFF).map(chr),  # lone surrogates: json.dumps writes them as \u escapes
)
_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63), 2**64 - 1),
    st.integers(-(2**80), 2**80),
    st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from([0.0, -0.0, 5e-324, 1.7976931348623157e308, 0.1, 1e22, 2.2250738585072011e-308]),
    st.text(_chars, max_size=12),
)
values = st.recursive(
    _scalars,
    lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(_chars, max_size=6), kids, max_size=4),
    max_leaves=16,
)


@st.composite
def _dumped(draw) -> str:
    value = draw(values)
    separators = draw(st.sampled_from([(",", ":"), (", ", ": "), (" ,", " : ")]))
    line = json.dumps(value, ensure_ascii=draw(st.booleans()), separators=separators)
    try:
        line.encode()
    except UnicodeEncodeError:  # a raw lone surrogate: no agent can write it as UTF-8
        line = json.dumps(value, separators=separators)
    return line


_edit_chars = st.sampled_from(list('[]{}",:\\/0123456789-+.eEtrufalsnNIy u\x01\t') + ["\\u", "\\ud800", "1e400"])


@st.composite
def _edited(draw) -> str:
    line = draw(_dumped())
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(line)))
        cut = draw(st.integers(0, 2))
        line = line[:at] + draw(st.one_of(st.just(""), _edit_chars)) + line[at + cut :]
    return line


_literals = st.sampled_from(
    ["NaN", "-Infinity", "[Infinity]", "1e400", "-1e400", "1E309", "-0", "-0.0", "0e0", '{"a":1,"a":2}',
     '{"a":{"b":1},"a":[2]}', "[" * 128 + "]" * 128, "[" * 129 + "]" * 129, "[" * 128 + "0" + "]" * 128,
     '"\\ud83d\\ude00"', '"\\ude00\\ud83d"', "\ufeff[]", "[1,]", "tru", "nul", "[01]", "[-]", "[1.]", "[.5]"]
)  # fmt: skip
lines = st.one_of(_dumped(), _edited(), _literals).map(str.strip).filter(bool)


def same(a, b) -> bool:
    """Equal values of equal types: repr tells 1 from 1.0 and True, -0.0 from 0.0, keeps nan and
    shows the order of a dict's keys."""
    return type(a) is type(b) and repr(a) == repr(b)


def loads_or_text(line: str):
    """What ControlChannel.messages() yields for a line: json.loads' value, or the line itself."""
    try:
        return json.loads(line)
    except ValueError:
        return line


def _refuse(name: str):
    raise ValueError(name)


def _finite(text: str) -> float:
    x = float(text)
    if math.isinf(x):
        raise ValueError(text)
    return x


def _within(v, depth: int = 0) -> bool:
    """No container deeper than MAX_DEPTH and no lone surrogate in any str."""
    if isinstance(v, str):
        try:
            v.encode()
        except UnicodeEncodeError:
            return False
        return True
    if isinstance(v, (list, dict)):
        if depth + 1 > MAX_DEPTH:
            return False
        items = list(v.items()) if isinstance(v, dict) else [(None, x) for x in v]
        return all((k is None or _within(k)) and _within(x, depth + 1) for k, x in items)
    return True


def strict_json(line: str) -> bool:
    """JSON as the classifier takes it: RFC 8259 text (no NaN or Infinity, no number beyond a
    double), UTF-8 all through (no lone surrogate) and no deeper than its limit."""
    try:
        v = json.loads(line, parse_constant=_refuse, parse_float=_finite)
    except (ValueError, RecursionError):
        return False
    return _within(v)


def _big_int(v) -> bool:
    """Whether an int beyond 64 bits is in `v` (the payload text holds it as a double)."""
    if isinstance(v, bool):
        return False
    if isinstance(v, int):
        return not -(2**63) <= v < 2**64
    if isinstance(v, dict):
        return any(_big_int(x) for x in v.values())
    return isinstance(v, list) and any(_big_int(x) for x in v)


def _has_float(v) -> bool:
    """Floats are spelled by the payload's writer its own way (1e+100 where Python has 1e100)."""
    if isinstance(v, float):
        return True
    if isinstance(v, dict):
        return any(_has_float(x) for x in v.values())
    return isinstance(v, list) and any(_has_float(x) for x in v)


def check(line: str) -> None:
    value, native = m._testing.decode_control_line(line)
    expected = loads_or_text(line)
    assert same(value, expected), (line, value, expected)
    kind = m._testing.classify_control_line(line)
    assert (kind[0] != "not json") == strict_json(line), (line, kind)
    if kind[0] == "control":
        assert kind[1:3] == (expected["request_id"], expected["subtype"])
        data = expected.get("data", {})
        assert kind[3] == json.dumps(json.loads(kind[3]), ensure_ascii=False, separators=(",", ":"),
                                     sort_keys=True) or _has_float(data), kind  # compact, sorted
        assert _big_int(data) or json.loads(kind[3]) == data, (line, kind)

#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/, one input a file,
named by the SHA-1 of its content) from the ACP example lines and the lines the tests use.

Usage: python tests/fuzz/make_corpus.py [ACP_EXAMPLES_JSONL]
Seeds are small (at most 4 KiB), so that libFuzzer's default input length stays small too.
"""

from __future__ import annotations

import ast
import hashlib
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
# The shared protocol material beside the checkout (a worktree sits one level deeper).
CANDIDATES = [up / "shared" / "acp" / "examples.jsonl" for up in TESTS.parents[1:3]]
MAX_SEED = 4096


def test_values(module: str, *names: str) -> list:
    """Module-level assignments of the test module, evaluated without importing it."""
    tree = ast.parse((TESTS / module).read_text(encoding="utf-8"))
    scope: dict = {}
    for node in tree.body:  # in order, so that a table may use the constants before it
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                scope[node.targets[0].id] = eval(compile(ast.Expression(node.value), module, "eval"), scope)  # noqa: S307
            except Exception:  # noqa: BLE001 - an assignment that needs the module's imports
                pass
    return [scope[n] for n in names]


def write(target: str, seeds: list[bytes]) -> int:
    out = HERE / "corpus" / target
    out.mkdir(parents=True, exist_ok=True)
    n = 0
    for seed in seeds:
        if len(seed) > MAX_SEED:
            continue
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        n += 1
    return n


def session_channel_seeds() -> list[bytes]:
    """Turns for fuzz_session_channel: each line is three bytes (what it is, a choice within
    that, where its piece of output is cut). Below 144 an update the client reads (14 kinds),
    below 240 a line it refuses (11 kinds: not read, or ending the connection), else another line."""

    def valid(kind: int, arg: int = 0, cut: int = 0) -> bytes:
        return bytes([kind, arg, cut])

    def hostile(kind: int, arg: int = 1, cut: int = 0) -> bytes:
        return bytes([144 + (kind - 144) % 11, arg, cut])  # the byte whose remainder by 11 is `kind`

    def other(kind: int) -> bytes:
        return bytes([240 + kind, 0, 0])

    every_valid = b"".join(valid(k, k) for k in range(14))
    seeds = [every_valid, b"".join(valid(k, 1, 0xC0 | k) for k in range(14))]
    # Each line the client refuses between two it reads, and at the end of a turn.
    for k in range(11):
        for arg in (1, 2, 3, 6, 7, 25):
            seeds.append(valid(0) + hostile(k, arg) + valid(4, 0, 0x90) + valid(12))
    seeds.append(b"".join(hostile(1, arg) for arg in range(20, 30)) + valid(0))  # about the nesting limit
    seeds.append(hostile(8, 0) + valid(0) + valid(1))  # a line too long (only first in a short input)
    seeds.append(b"".join(other(k) + valid(k) for k in range(4)))
    seeds.append(b"".join(valid(k % 14, k, 0xBF) + hostile(k % 9, k) for k in range(30)))
    seeds.append(b"")
    return seeds


def main(argv: list[str]) -> None:
    examples_path = Path(argv[1]) if len(argv) > 1 else next((c for c in CANDIDATES if c.exists()), CANDIDATES[0])
    examples = [line.encode() for line in examples_path.read_text(encoding="utf-8").splitlines() if line.strip()]
    control, conversation, payloads = test_values("test_control.py", "CONTROL_LINES", "CONVERSATION_LINES", "PAYLOADS")
    (client_lines,) = test_values("test_client.py", "LINES")
    texts = [
        "", "a", "é", "a\"b\\c", "tab\there", "nul\0x", "\r\n", "\u00ad", "\u200b", "\u2028", "\U0001f600",
        "e\u0301", "\ufeff", " \u3000wide\u2003", "\x7f\x85", "\ue000", "ClientConfig", "\U000e0001",
    ]  # fmt: skip
    invalid = [b"\xff", b"\xfe\xff", b"\xc0\xaf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc3",
               b"\xe2\x82", bytes.fromhex("7b22ff227d"), b"ok\n\xff\xfe\nnever"]  # fmt: skip
    lines = [x[0].encode() for x in control] + [x.encode() for x in conversation] + [x.encode() for x, _ in client_lines]
    payload_seeds = [p.encode() for p, _ in payloads]
    outgoing = [b"sdk_1\x01can_use_tool\x01" + p for p in payload_seeds + [b'{"deep":' + b"[" * 127 + b"]" * 127 + b"}"]]
    # The channel's own edge cases: escaped and repeated member names, ids at their limits, numbers
    # the two parsers read differently, nesting about the depth limit, answers and errors.
    channel = [
        '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{}}}',
        '{"method":"session/update","params":{"a":1},"method":"x"}',
        '{"\\u006dethod":"session/update","params":{}}',
        '{"method":"m","params":{"k":[1,-0,1e400,1.5e-7,18446744073709551616]}}',
        '{"method":"m","params":{},"jsonrpc":2}',
        '{"method":"m","params":{},"id":18446744073709551615}',
        '{"method":"m","params":{"\\ud83d\\ude00":"\\u0000"},"id":"\\u00e9"}',
        '{"method":"m","params":[],"id":null}',
        '{"method":"m","params":null}',
        '{"method":"m","params":{"a":' + "[" * 254 + "]" * 254 + "}}",
        '{"method":"m","params":{"a":' + "[" * 255 + "]" * 255 + "}}",
        '{"jsonrpc":"2.0","result":{"b":[true,false,null]},"id":"x"}',
        '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":null},"id":7}',
        '{"error":{"code":2147483647,"message":""},"result":1}',
        '{"id":"a","error":{"code":-2147483648,"message":"m","data":{"z":1}}}',
    ]  # fmt: skip
    counts = {
        "session_channel": write("session_channel", session_channel_seeds()),
        "control_lines": write("control_lines", lines + payload_seeds + outgoing + examples),
        "utf8": write("utf8", [t.encode() for t in texts] + invalid + examples[:8] + lines[:8]),
        "channel_lines": write("channel_lines", examples + [x.encode() for x, _ in client_lines]
                               + [x.encode() for x in channel] + [x.encode() for x in conversation]),
        "quote": write("quote", [t.encode() for t in texts] + invalid + [json.dumps(t).encode() for t in texts]),
    }
    for target, n in counts.items():
        print(f"{target}: {n} seeds")


if __name__ == "__main__":
    main(sys.argv)

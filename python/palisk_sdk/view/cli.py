"""`palisk view TRACE.jsonl --out PAGE.html` / `palisk view RESULTS.db --out DIR`."""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
from typing import IO, Any

__all__ = ["add_parser", "handle"]

SQLITE_MAGIC = b"SQLite format 3\x00"


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "view", help="write a trace or a results database as static HTML",
        description="Write the timeline of a wire trace (JSON Lines) as one static HTML page, or the tasks of a "
                    "results database as an index page linking to each task's timeline.")  # fmt: skip
    p.add_argument("source", metavar="TRACE.jsonl|RESULTS.db", help="a wire trace or a results database")
    p.add_argument("--out", required=True, metavar="PAGE.html|DIR",
                   help="the page to write (for a trace) or the folder of pages (for a database)")  # fmt: skip
    p.set_defaults(run_alone=handle)  # runs its own event loop (see palisk_sdk.cli.main)
    return p


def _is_database(path: str) -> bool:
    with open(path, "rb") as f:
        return f.read(len(SQLITE_MAGIC)) == SQLITE_MAGIC


def handle(args: argparse.Namespace, out: IO[str] | None = None) -> int:
    from ..replay import TraceError
    from .render import write_database_pages, write_trace_page

    out = out or sys.stdout
    try:
        if _is_database(args.source):
            written = write_database_pages(args.source, args.out)
        else:
            target = args.out
            if os.path.isdir(target):
                target = os.path.join(target, os.path.splitext(os.path.basename(args.source))[0] + ".html")
            written = write_trace_page(args.source, target)
    except (TraceError, OSError, sqlite3.Error) as exc:
        print(f"palisk: error: {exc}", file=sys.stderr)
        return 1
    out.write(f"{written}\n")
    return 0

"""The `palisk` command: stream a turn of an agent, chat with one, run the demo, or look at one.

    palisk run [--agent CMD] [--cwd DIR] [--mode M] [--allow | --deny | --ask] [--json] [--workspace DIR]
               [--dry-run] [--terminals] [--auth METHOD] PROMPT [-- CMD ARGS...]
    palisk chat [--agent CMD] [--resume ID] [--allow | --deny | --ask] [--workspace DIR] [--dry-run]
                [--terminals] [--auth METHOD] [-- CMD ARGS...]
    palisk demo [PROMPT]
    palisk info --agent CMD        (or: palisk info -- CMD ARGS...)

The agent's command line is given either as one string with --agent (split like a shell would)
or as everything after "--". Without either, `run`, `chat` and `info` use $PALISK_AGENT.

Each subcommand is a module with `register(subparsers)`, which adds its parser and sets its
`handler` (an async function of the parsed arguments, the command line after "--", stdout,
stderr and the `Console`). `SUBCOMMANDS` below is the one list of them.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
from collections.abc import Sequence
from typing import IO

from .. import __version__, exceptions
from . import chat, demo, info, run
from .common import EXIT_CODES, EXIT_ERROR, EXIT_USAGE, Console, TerminalAsk, UsageError
from .terminal import Interrupts, read_line

__all__ = ["main", "EXIT_CODES", "SUBCOMMANDS", "TerminalAsk", "read_line"]

#: The subcommands, in the order `palisk --help` lists them: modules with `register(subparsers)`.
SUBCOMMANDS = [run, chat, demo, info]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="palisk", description="Drive coding agents over the Agent Client Protocol.")
    parser.add_argument("--version", action="version", version=f"palisk {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    for module in SUBCOMMANDS:
        module.register(sub)
    # The fleet commands run their own event loop (and their own signal handling).
    from ..batch import cli as batch_cli
    from ..view import cli as view_cli

    batch_cli.add_parser(sub)
    view_cli.add_parser(sub)
    return parser


async def _main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str]) -> int:
    me = asyncio.current_task()
    with Interrupts(fallback=me) as interrupts:
        console = Console(interrupts)
        try:
            status: int = await args.handler(args, tail, out, err, console)
            return status
        finally:
            console.keyboard.restore()


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `palisk` console script; returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    tail: list[str] = []
    if "--" in argv:
        cut = argv.index("--")
        argv, tail = argv[:cut], argv[cut + 1:]
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "run_alone", None) is not None:  # batch, view
        return int(args.run_alone(args))
    try:
        return asyncio.run(_main(args, tail, sys.stdout, sys.stderr))
    except UsageError as exc:
        parser.print_usage(sys.stderr)
        print(f"palisk: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:  # the reader of our output went away (`palisk run ... | head`)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so the flush at exit does not fail again
        return EXIT_ERROR
    except (KeyboardInterrupt, asyncio.CancelledError):  # Ctrl-C outside a turn
        print("palisk: cancelled", file=sys.stderr)
        return EXIT_CODES["cancelled"]
    except exceptions.PaliskError as exc:
        print(f"palisk: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except (OSError, ValueError) as exc:
        print(f"palisk: error: {exc}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())

"""An agent for the batch tests: does one thing first, then runs the command after "--" in its
place (the demo agent).

    fleet_agent.py [--kill-parent-once MARKER] [--kill-parent COUNTER] [--append FILE TEXT] [--linger S] -- CMD ARGS...

--kill-parent-once: the first agent to create MARKER writes its parent's pid there and kills
the parent (SIGKILL), as a worker that dies mid-task; later ones go on.
--kill-parent: every agent kills its parent, appending a line to COUNTER first.
--append: appends TEXT and a newline to FILE (relative to the working directory).
--linger: runs CMD as a child on the same standard streams instead, and lives S seconds more
once it has ended (an agent that does not end when its input closes).
"""

import os
import signal
import subprocess
import sys
import time

args = sys.argv[1:]
linger = None
while args and args[0] != "--":
    if args[0] == "--kill-parent-once":
        marker, args = args[1], args[2:]
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            continue
        os.write(fd, str(os.getppid()).encode())
        os.close(fd)
        os.kill(os.getppid(), signal.SIGKILL)
        sys.exit(1)
    elif args[0] == "--kill-parent":
        with open(args[1], "a", encoding="utf-8") as f:
            f.write(f"{os.getppid()}\n")
        os.kill(os.getppid(), signal.SIGKILL)
        sys.exit(1)
    elif args[0] == "--append":
        with open(args[1], "a", encoding="utf-8") as f:
            f.write(args[2] + "\n")
        args = args[3:]
    elif args[0] == "--linger":
        linger, args = float(args[1]), args[2:]
    else:
        sys.exit(f"fleet_agent: unknown option {args[0]}")
if linger is None:
    os.execvp(args[1], args[1:])
subprocess.run(args[1:])
time.sleep(linger)

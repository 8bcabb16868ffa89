"""`python -m palisk_sdk`: the `palisk` command."""

import sys

from .cli import main

sys.exit(main())

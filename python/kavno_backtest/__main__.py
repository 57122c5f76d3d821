"""python -m kavno_backtest FILES... --strategy FILE (kavno_backtest.cli says what it reads)."""

import sys

from .cli import main

sys.exit(main())

"""The demo engine against the Python backtest, in instructions per bar: python benchmarks/engine.py HOST -o IR.json

Both replay the same CSV bars through examples/strategy.py with the same fills: the engine (C++, records made
through the producer API) and examples/backtest.py (a Python loop over kavno_feed.candles of the file). Each runs
whole under callgrind over N and 3N bars; the difference over 2N is one bar's cost, reading included on both sides
(the same CSV reader), start-up excluded. The row joins the instruction counts of this interpreter in IR.json.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cases import KAVNO  # noqa: E402
from ir import CHILD_ENVIRONMENT  # noqa: E402

PYTHON_BACKTEST = "examples/backtest.py"


def write_bars(path, count):
    """A random walk with crossings enough for the strategy to trade (the bars of the engine's own tests)."""
    price, lines = 100.0, ["open_time_ms,open,high,low,close,volume"]
    for i in range(count):
        close = price * (1 + (0.01 if (i // 37) % 2 else -0.008) + ((i * 7919) % 13 - 6) * 0.0004)
        lines.append(f"{1_704_067_200_000 + i * 60_000},{price!r},{max(price, close) * 1.001!r},"
                     f"{min(price, close) * 0.999!r},{close!r},5.0")
        price = close
    path.write_text("\n".join(lines) + "\n")


def instructions(command, directory):
    """The instructions of the command's main thread: the worker threads of pyarrow's and NumPy's pools run when
    they like, and would add what they spin to whatever is measured."""
    out = os.path.join(directory, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--separate-threads=yes",
                             *command], capture_output=True, text=True, env=CHILD_ENVIRONMENT)
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed under callgrind:\n{result.stderr[-4000:]}")
    files = list(pathlib.Path(directory).glob("callgrind.out*"))
    total = sum(int(re.search(r"^(?:totals|summary):\s+(\d+)", path.read_text(), re.M).group(1))
                for path in files if path.name.endswith("-01"))
    for path in files:
        path.unlink()
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host", help="the demo engine, built against this interpreter")
    parser.add_argument("-o", "--output", type=pathlib.Path, required=True, help="the ir-X.Y.json to join")
    parser.add_argument("--bars", type=int, default=20_000)
    args = parser.parse_args()
    counts = {KAVNO: [], PYTHON_BACKTEST: []}
    with tempfile.TemporaryDirectory() as folder:
        for bars in (args.bars, 3 * args.bars):
            csv = pathlib.Path(folder) / f"bars-{bars}.csv"
            write_bars(csv, bars)
            counts[KAVNO].append(instructions([args.host, "--csv", str(csv), "--log", "0"], folder))
            counts[PYTHON_BACKTEST].append(instructions(
                [sys.executable, str(ROOT / PYTHON_BACKTEST), str(csv), "--log", "0"], folder))
    per_bar = {name: round((large - small) / (2 * args.bars), 1) for name, (small, large) in counts.items()}
    row = {"operation": "a backtest of CSV bars", "label": "per bar", "ir": per_bar,
           "notes": {KAVNO: "the demo engine (C++): records made through the producer API, the strategy called",
                     PYTHON_BACKTEST: "the same strategy and fills in a Python loop over kavno_feed.candles"},
           "targets": [(PYTHON_BACKTEST, 0.8)]}
    results = json.loads(args.output.read_text()) if args.output.exists() else {"kind": "instructions", "rows": []}
    results["rows"] = [r for r in results["rows"] if (r["operation"], r["label"]) != (row["operation"], row["label"])]
    results["rows"].append(row)
    args.output.write_text(json.dumps(results, indent=1))
    print(f"{row['operation']} {row['label']}: " + "  ".join(f"{name} {value:.0f}" for name, value in per_bar.items()))


if __name__ == "__main__":
    main()

"""The demo engine against the Python backtest, per bar: python benchmarks/engine.py HOST -o IR.json [--time]

Both replay the same CSV bars through examples/strategy.py with the same fills: the engine (C++, records made
through the producer API) and examples/backtest.py (a Python loop over kavno_feed.candles of the file); a second row
runs both through a strategy that does nothing (benchmarks/idle_strategy.py), which leaves what each loop does
around a strategy. Each runs whole over N and 3N bars; the difference over 2N is one bar's cost, reading included on
both sides (the same CSV reader), start-up excluded. Counted under callgrind, the rows join the instruction counts
of this interpreter in IR.json; with --time, the runs are timed on the wall clock instead, the two contenders taking
turns in rounds, and the rows join the timings (TIMING.json).
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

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


def seconds(command):
    """The wall-clock time of the whole command, start-up included (the difference of two runs drops it)."""
    started = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, env=CHILD_ENVIRONMENT)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed:\n{result.stderr[-4000:]}")
    return elapsed


# What each row runs: the strategy of the examples, which the target is set for, and a strategy that does nothing,
# which leaves what each loop does around a strategy.
ROWS = [("per bar", ROOT / "examples" / "strategy.py", "the strategy called", [(PYTHON_BACKTEST, 0.8)]),
        ("per bar, a strategy that does nothing", ROOT / "benchmarks" / "idle_strategy.py",
         "a strategy called that does nothing", [])]


def commands(host, csv, strategy):
    options = ["--strategy", str(strategy), "--log", "0"]
    return {KAVNO: [host, "--csv", str(csv), *options],
            PYTHON_BACKTEST: [sys.executable, str(ROOT / PYTHON_BACKTEST), str(csv), *options]}


def counted(host, bars, folder, strategy):
    """Instructions per bar of each contender."""
    counts = {KAVNO: [], PYTHON_BACKTEST: []}
    for size in (bars, 3 * bars):
        for name, command in commands(host, folder / f"bars-{size}.csv", strategy).items():
            counts[name].append(instructions(command, folder))
    return {name: round((large - small) / (2 * bars), 1) for name, (small, large) in counts.items()}


def timed(host, bars, folder, rounds, strategy):
    """Nanoseconds per bar of each contender (the median of its rounds) and the engine's ratio to the Python
    backtest (the median of the per-round ratios); each round runs both, starting with each in turn."""
    per_round = {KAVNO: [], PYTHON_BACKTEST: []}
    for round_index in range(rounds):
        order = list(per_round) if round_index % 2 == 0 else list(reversed(per_round))
        for name in order:
            small, large = (seconds(commands(host, folder / f"bars-{size}.csv", strategy)[name])
                            for size in (bars, 3 * bars))
            per_round[name].append((large - small) / (2 * bars) * 1e9)
    ns = {name: statistics.median(values) for name, values in per_round.items()}
    ratio = statistics.median(a / b for a, b in zip(per_round[KAVNO], per_round[PYTHON_BACKTEST]))
    return ns, {PYTHON_BACKTEST: ratio}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host", help="the demo engine, built against this interpreter")
    parser.add_argument("-o", "--output", type=pathlib.Path, required=True,
                        help="the ir-X.Y.json to join (timing-X.Y.json with --time)")
    parser.add_argument("--bars", type=int, help="N (20,000 counted, 200,000 timed)")
    parser.add_argument("--time", action="store_true", help="time the runs instead of counting their instructions")
    parser.add_argument("--rounds", type=int, default=11, help="timed rounds")
    args = parser.parse_args()
    bars = args.bars or (200_000 if args.time else 20_000)
    kind = "time" if args.time else "instructions"
    results = json.loads(args.output.read_text()) if args.output.exists() else {"kind": kind, "rows": []}
    with tempfile.TemporaryDirectory() as directory:
        folder = pathlib.Path(directory)
        for size in (bars, 3 * bars):
            write_bars(folder / f"bars-{size}.csv", size)
        for label, strategy, called, targets in ROWS:
            if args.time:
                ns, ratios = timed(args.host, bars, folder, args.rounds, strategy)
                measured = {"ns": ns, "ratios": ratios, "time_limit_ns": None}
            else:
                measured = {"ir": counted(args.host, bars, folder, strategy)}
            row = {"operation": "a backtest of CSV bars", "label": label, **measured,
                   "notes": {KAVNO: f"the demo engine (C++): records made through the producer API, {called}",
                             PYTHON_BACKTEST: "same output: the same strategy and fills in a Python loop over "
                                              "kavno_feed.candles"},
                   "targets": targets}
            results["rows"] = [r for r in results["rows"] if (r["operation"], r["label"]) != (row["operation"], label)]
            results["rows"].append(row)
            figures = row.get("ns") or row["ir"]
            unit = "ns" if args.time else "instructions"
            print(f"{row['operation']} {label}: " + "  ".join(f"{name} {value:.0f} {unit}"
                                                             for name, value in figures.items()))
    args.output.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()

"""python -m kavno_backtest.sweep DATA --strategy FILE --out FOLDER: one backtest per instrument and parameter set.

    python -m kavno_backtest.sweep DATA --strategy FILE --out FOLDER [--grid NAME=V1,V2,...]...
                                   [--threads N | --processes N | --scheduler ADDRESS | --workers N]
                                   [--cash X] [--fee X] [--fill next_open|close] [--plot FILE.png]

DATA is a folder with one Parquet file per instrument (CODE.parquet). Every instrument with every combination of the
--grid values is one task: the strategy file's create(**parameters) run by kavno_backtest.run() over the
instrument's bars. --threads N runs the tasks in N threads of this process over one series per instrument, read once
(at once on a free-threaded CPython); --processes N in N processes, each reading the file of its task; --scheduler
on a running dask.distributed scheduler, --workers N on a local dask cluster of N processes.

Each row is written to FOLDER/rows.jsonl the moment its task finishes, so that whatever ends the sweep (a scheduler
that dies, a strategy that ends its process, Ctrl-C with a task that never returns, the folder removed) every row
finished before is kept. At the end the rows are FOLDER/sweep.parquet too. A task that fails keeps its row, with
the error in the column `error`, and the exit status is 1.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import json
import os
import pathlib
import signal
import sys
import tempfile
import threading
import time
import traceback
import types
from collections.abc import Callable, Iterable, Sequence
from typing import Any

ROW_COLUMNS = ["bars", "orders", "trades", "total_return", "sharpe", "max_drawdown", "fees", "pnl", "seconds",
               "error"]


class Rows:
    """The rows of a sweep, each appended to FOLDER/rows.jsonl and flushed to disk as it arrives. Should the folder
    go, the rows so far and those still to come go to a file of the temporary folder instead, said on standard
    error, and the sweep ends with status 1."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.folder = folder
        self.path = folder / "rows.jsonl"
        self.rows: list[dict[str, Any]] = []
        self.lost_folder = False
        self.lock = threading.Lock()
        self.file = self.path.open("w", encoding="utf-8")

    def add(self, row: dict[str, Any]) -> None:
        with self.lock:
            self.rows.append(row)
            try:
                if not self.lost_folder and not self.folder.is_dir():
                    raise FileNotFoundError(self.folder)
                self.file.write(json.dumps(row) + "\n")
                self.file.flush()
                os.fsync(self.file.fileno())
            except OSError:
                self.move_elsewhere()

    def move_elsewhere(self) -> None:
        self.lost_folder = True
        descriptor, name = tempfile.mkstemp(prefix="kavno-sweep-", suffix=".jsonl")
        self.file = os.fdopen(descriptor, "w", encoding="utf-8")
        self.path = pathlib.Path(name)
        print(f"sweep: the output folder {self.folder} is gone (removed during the run?); its rows, and the rest, go "
              f"to {self.path}", file=sys.stderr)
        for row in self.rows:
            self.file.write(json.dumps(row) + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self) -> None:
        self.file.close()


def read_strategy(path: pathlib.Path) -> tuple[str, str]:
    return str(path), path.read_text()


def make_strategy(strategy: tuple[str, str], parameters: dict[str, Any]) -> Any:
    """The strategy of the file's text (it travels as text, so that a worker needs no shared file system)."""
    name, source = strategy
    module = types.ModuleType(pathlib.Path(name).stem)
    module.__file__ = name
    exec(compile(source, name, "exec"), module.__dict__)
    return module.create(**parameters)


def read_series(path: str, code: str) -> Any:
    """The instrument's bars, read as the command line reads a file (names matched, the interval told)."""
    import kavno_feed

    from . import cli

    file = pathlib.Path(path)
    table = cli.read_table(file)
    names = cli.column_names(table, {})
    return kavno_feed.candles(table, code=code, interval=cli.interval_of(table, names, None, file),
                              columns=names or None)


def backtest(series: Any, strategy: tuple[str, str], parameters: dict[str, Any], settings: dict[str, Any]) -> dict:
    """One task's row; whatever the strategy raises is its row (sys.exit and KeyboardInterrupt too)."""
    import kavno_backtest

    started = time.perf_counter()
    try:
        result = kavno_backtest.run(make_strategy(strategy, parameters), series, **settings)
        stats = result.stats
        return {"bars": len(series), "orders": len(result.orders), "trades": stats["trades"],
                "total_return": stats["total_return"], "sharpe": stats["sharpe"],
                "max_drawdown": stats["max_drawdown"], "fees": stats["fees"],
                "pnl": stats["final_equity"] - settings["cash"], "seconds": time.perf_counter() - started,
                "error": None}
    except BaseException as error:  # noqa: BLE001  # a task's failure is its row
        if isinstance(error, KeyboardInterrupt) and CTRL_C.pressed:
            raise
        return dict.fromkeys(ROW_COLUMNS) | {"error": "".join(traceback.format_exception_only(error)).strip()}


def task_in_worker(path: str, code: str, strategy: tuple[str, str], parameters: dict[str, Any],
                   settings: dict[str, Any]) -> dict:
    """A task where it runs on its own (a process or a dask worker): it reads its own file."""
    try:
        series = read_series(path, code)
    except Exception as error:  # noqa: BLE001
        return dict.fromkeys(ROW_COLUMNS) | {"error": "".join(traceback.format_exception_only(error)).strip()}
    return backtest(series, strategy, parameters, settings)


CTRL_C = types.SimpleNamespace(pressed=False)


def tasks(data: pathlib.Path, grid: dict[str, list[Any]]) -> list[tuple[str, str, dict[str, Any]]]:
    files = sorted(path for path in data.iterdir() if path.suffix == ".parquet")
    if not files:
        raise SystemExit(f"sweep: {data} holds no CODE.parquet file")
    names = sorted(grid)
    return [(path.stem, str(path), dict(zip(names, values)))
            for path in files for values in itertools.product(*(grid[name] for name in names))]


def parse_grid(items: Sequence[str]) -> dict[str, list[Any]]:
    grid: dict[str, list[Any]] = {}
    for item in items:
        name, equals, values = item.partition("=")
        if not equals or not name.isidentifier() or not values:
            raise SystemExit(f"sweep: --grid {item!r}: expected NAME=V1,V2,...")
        grid[name] = [json.loads(value) if value.replace(".", "", 1).lstrip("-").isdigit() else value
                      for value in values.split(",")]
    return grid


def run_all(work: list[tuple[str, str, dict[str, Any]]], submit: Callable[[tuple[str, str, dict[str, Any]]], Any],
            wait: Callable[[list[Any]], Iterable[Any]], result: Callable[[Any], dict | None], rows: Rows) -> None:
    """Every task submitted; each row written the moment its task finishes, by the thread that finished it (a
    pool's thread takes its next task only after), then every task waited for."""
    futures = []
    written = threading.Semaphore(0)

    def write(done: Any, code: str, parameters: dict[str, Any]) -> None:
        try:
            row = result(done)
            if row is not None:  # None: the task never ran to its end (cancelled, its scheduler gone)
                rows.add({"instrument": code, **parameters, **row})
        finally:
            written.release()

    for task in work:
        code, _path, parameters = task
        future = submit(task)
        future.add_done_callback(lambda done, code=code, parameters=parameters: write(done, code, parameters))
        futures.append(future)
    for _ in wait(futures):
        pass
    for _ in futures:  # the last callbacks may still be writing once the last future is done
        written.acquire()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kavno_backtest.sweep", description=__doc__.split("\n\n")[0])
    parser.add_argument("data", type=pathlib.Path)
    parser.add_argument("--strategy", type=pathlib.Path, required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True, metavar="FOLDER")
    parser.add_argument("--grid", action="append", default=[], metavar="NAME=V1,V2,...")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--threads", type=int)
    where.add_argument("--processes", type=int)
    where.add_argument("--scheduler", metavar="ADDRESS")
    where.add_argument("--workers", type=int)
    parser.add_argument("--cash", type=float, default=10_000.0)
    parser.add_argument("--fee", type=float, default=0.001)
    parser.add_argument("--fill", choices=["next_open", "close"], default="next_open")
    parser.add_argument("--plot", type=pathlib.Path, metavar="FILE.png")
    args = parser.parse_args(argv)
    if not args.data.is_dir():
        parser.error(f"{args.data} is not a folder")
    if not args.strategy.is_file():
        parser.error(f"--strategy {args.strategy}: no such file")
    args.out.mkdir(parents=True, exist_ok=True)
    work = tasks(args.data, parse_grid(args.grid) if args.grid else {"fast": [5, 10, 20], "slow": [40, 80]})
    strategy = read_strategy(args.strategy)
    settings = {"cash": args.cash, "fee": args.fee, "fill": args.fill}
    rows = Rows(args.out)

    def interrupted(signum: int, frame: Any) -> None:
        CTRL_C.pressed = True
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    failure = None
    try:
        if args.threads is not None or args.processes is not None:
            run_in_pool(work, strategy, settings, rows, args.threads, args.processes)
        else:
            run_on_dask(work, strategy, settings, rows, args.scheduler, args.workers or 2)
    except KeyboardInterrupt:
        rows.close()
        print(f"sweep: interrupted; the {len(rows.rows)} of {len(work)} rows finished are in {rows.path}",
              file=sys.stderr)
        sys.stderr.flush()
        sys.stdout.flush()
        os._exit(130)  # a task that never returns keeps no thread of this process waiting
    except Exception as error:  # noqa: BLE001  # the cluster's: a scheduler lost, a connection closed
        failure = f"{type(error).__name__}: {error}"
    rows.close()
    if failure is None and len(rows.rows) < len(work):
        failure = f"{len(work) - len(rows.rows)} of {len(work)} tasks did not finish: their scheduler was lost, or " \
                  "they were cancelled"
    if failure is not None:
        print(f"sweep: the sweep ended early ({failure}); the {len(rows.rows)} of {len(work)} rows finished are in "
              f"{rows.path}", file=sys.stderr)
        return 1
    return finish(args, rows, len(work))


def run_in_pool(work, strategy, settings, rows, threads, processes) -> None:
    if threads is not None:
        # One series per instrument, read once and shared by every thread: a series never changes.
        series = {}
        for code, path, _parameters in work:
            if path not in series:
                try:
                    series[path] = read_series(path, code)
                except Exception as error:  # noqa: BLE001  # every task of the instrument keeps this row
                    series[path] = error
        pool: concurrent.futures.Executor = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="sweep")

        def submit(task):
            code, path, parameters = task
            if isinstance(series[path], Exception):
                error = series[path]
                return pool.submit(lambda: dict.fromkeys(ROW_COLUMNS) | {"error": f"{type(error).__name__}: {error}"})
            return pool.submit(backtest, series[path], strategy, parameters, settings)
    else:
        pool = concurrent.futures.ProcessPoolExecutor(processes)

        def submit(task):
            code, path, parameters = task
            return pool.submit(task_in_worker, path, code, strategy, parameters, settings)

    def result(future) -> dict | None:
        if future.cancelled():
            return None
        try:
            return future.result()
        except BaseException as error:  # noqa: BLE001  # a process that died: its task's row says so
            return dict.fromkeys(ROW_COLUMNS) | {"error": f"{type(error).__name__}: {error}"}

    try:
        run_all(work, submit, concurrent.futures.as_completed, result, rows)
    finally:
        pool.shutdown(wait=False, cancel_futures=True)


def run_on_dask(work, strategy, settings, rows, scheduler, workers) -> None:
    import dask
    import distributed

    with dask.config.set({"distributed.comm.timeouts.connect": "10s", "distributed.scheduler.allowed-failures": 2}):
        if scheduler:
            client = distributed.Client(scheduler, timeout=10)
            cluster = None
        else:
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                                               dashboard_address="127.0.0.1:0")
            client = distributed.Client(cluster)
        try:
            # Each result is fetched the moment its task finishes (as_completed with its results), not when the
            # sweep ends: a scheduler that dies afterwards takes no finished row with it.
            futures, task_of = [], {}
            for code, path, parameters in work:
                future = client.submit(task_in_worker, path, code, strategy, parameters, settings, pure=False)
                futures.append(future)
                task_of[future.key] = (code, parameters)
            for future, value in distributed.as_completed(futures, with_results=True, raise_errors=False):
                if future.status == "cancelled":  # the scheduler lost, or the task cancelled: it has no row
                    continue
                code, parameters = task_of[future.key]
                row = value if isinstance(value, dict) else dict.fromkeys(ROW_COLUMNS) | {
                    "error": f"{type(value).__name__}: {value}"}  # a worker lost (KilledWorker): the task's row
                rows.add({"instrument": code, **parameters, **row})
        finally:
            client.close(timeout=5)
            if cluster is not None:
                cluster.close(timeout=5)


def finish(args: argparse.Namespace, rows: Rows, tasks_count: int) -> int:
    import pyarrow as pa
    import pyarrow.parquet

    table = pa.Table.from_pylist(sorted(rows.rows, key=lambda row: json.dumps(row, sort_keys=True)))
    if rows.lost_folder:
        print(f"sweep: {tasks_count} backtests; the output folder {args.out} was removed during the run, so the rows "
              f"are in {rows.path} alone", file=sys.stderr)
        return 1
    pyarrow.parquet.write_table(table, args.out / "sweep.parquet")
    failed = [row for row in rows.rows if row["error"] is not None]
    print(f"sweep: {tasks_count} backtests, {len(failed)} failed; the rows are in {args.out / 'sweep.parquet'} and "
          f"{rows.path}")
    for row in failed:
        print(f"sweep: {row['instrument']} failed: {row['error']}", file=sys.stderr)
    if args.plot is not None:
        plot(table, args.plot)
    return 1 if failed else 0


def plot(table: Any, path: pathlib.Path) -> None:
    """A heat map of the PnL over the first two parameters, one panel per instrument, centred on zero."""
    import matplotlib.colors
    import matplotlib.figure
    import numpy as np

    parameters = [name for name in table.column_names if name not in ("instrument", *ROW_COLUMNS)][:2]
    rows = table.to_pylist()
    codes = sorted({row["instrument"] for row in rows})
    xs = sorted({row[parameters[0]] for row in rows})
    ys = sorted({row[parameters[1]] for row in rows}) if len(parameters) > 1 else [None]
    figure = matplotlib.figure.Figure(figsize=(4 * len(codes), 3.2), layout="constrained")
    panels = np.atleast_1d(figure.subplots(1, len(codes), squeeze=False)).ravel()
    values = [row["pnl"] for row in rows if row["pnl"] is not None]
    reach = max((abs(v) for v in values), default=1.0) or 1.0
    norm = matplotlib.colors.CenteredNorm(0.0, reach)  # a loss is never painted as a gain
    for axes, code in zip(panels, codes):
        grid = np.full((len(ys), len(xs)), np.nan)
        for row in rows:
            if row["instrument"] == code and row["pnl"] is not None:
                grid[ys.index(row[parameters[1]]) if len(parameters) > 1 else 0, xs.index(row[parameters[0]])] = \
                    row["pnl"]
        image = axes.imshow(grid, cmap="RdYlGn", norm=norm, origin="lower", aspect="auto")
        axes.set_title(code)
        axes.set_xticks(range(len(xs)), [str(x) for x in xs])
        axes.set_yticks(range(len(ys)), [str(y) for y in ys])
    figure.colorbar(image, ax=list(panels), label="PnL")
    figure.savefig(path)


if __name__ == "__main__":
    sys.exit(main())

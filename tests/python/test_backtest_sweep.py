"""python -m kavno_backtest.sweep keeps every finished row, whatever ends it: a strategy that ends its process, Ctrl-C
with a task that never returns, the output folder removed, the scheduler gone."""

import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.tooling
pa = pytest.importorskip("pyarrow")
import pyarrow.parquet  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
# fast=5 and fast=10 finish; what fast=20 does is the test's
STRATEGY = """
import os, shutil, threading, time
import sys
sys.path.insert(0, {examples!r})
import strategy

def create(fast, slow):
    if fast == 20:
        {action}
    return strategy.create(fast=fast, slow=slow)
"""


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bars")
    for code, drift in (("AAA", 0.01), ("BBB", -0.01)):  # waves the crossover trades
        closes = [100.0 + 5 * math.sin(i / 15) + drift * i for i in range(600)]
        pyarrow.parquet.write_table(pa.table({
            "open_time": [1_704_067_200_000 + i * 60_000 for i in range(600)], "open": closes,
            "high": [c * 1.01 for c in closes], "low": [c * 0.99 for c in closes], "close": closes,
            "volume": [1.0] * 600}), folder / f"{code}.parquet")
    return folder


def sweep(tmp_path, data, action, *arguments, wait=True):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY.format(examples=str(ROOT / "examples"), action=action))
    command = [sys.executable, "-m", "kavno_backtest.sweep", str(data), "--strategy", str(strategy), "--out",
               str(tmp_path / "out"), "--grid", "fast=5,10,20", "--grid", "slow=40", *arguments]
    if not wait:
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def rows_in(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_a_sweep_on_threads_and_on_processes_gives_the_same_rows(tmp_path, data):
    tables = []
    for mode in (["--threads", "2", "--plot", str(tmp_path / "sweep.png")], ["--processes", "2"]):
        result = sweep(tmp_path, data, "pass", *mode)
        assert result.returncode == 0, result.stderr
        table = pyarrow.parquet.read_table(tmp_path / "out" / "sweep.parquet").drop_columns(["seconds"])
        tables.append(table.sort_by([("instrument", "ascending"), ("fast", "ascending")]))
    assert tables[0].num_rows == 6 and tables[0].equals(tables[1])
    assert min(tables[0].column("trades").to_pylist()) > 0
    assert (tmp_path / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_strategy_that_ends_its_process_leaves_the_rows_finished_before(tmp_path, data):
    result = sweep(tmp_path, data, "os._exit(3)", "--threads", "1")
    assert result.returncode == 3
    rows = rows_in(tmp_path / "out" / "rows.jsonl")
    assert [(row["instrument"], row["fast"]) for row in rows] == [("AAA", 5), ("AAA", 10)]
    assert all(row["error"] is None and row["bars"] == 600 for row in rows)


def test_ctrl_c_with_a_task_that_never_returns_ends_the_sweep_with_its_rows(tmp_path, data):
    process = sweep(tmp_path, data, "threading.Event().wait()", "--threads", "2", wait=False)
    rows = tmp_path / "out" / "rows.jsonl"
    deadline = time.monotonic() + 60
    while len(rows_in(rows)) < 4 and time.monotonic() < deadline:  # all but the two that hang
        time.sleep(0.1)
    process.send_signal(signal.SIGINT)
    _out, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert f"sweep: interrupted; the 4 of 6 rows finished are in {rows}" in err
    assert len(rows_in(rows)) == 4


def test_the_output_folder_removed_during_the_run_is_said_and_no_row_is_lost(tmp_path, data):
    result = sweep(tmp_path, data, f"shutil.rmtree({str(tmp_path / 'out')!r}, ignore_errors=True)", "--threads", "1")
    assert result.returncode == 1
    moved = [line for line in result.stderr.splitlines() if line.startswith("sweep: the output folder")]
    assert moved and moved[0].startswith(f"sweep: the output folder {tmp_path / 'out'} is gone (removed during the "
                                         "run?); its rows, and the rest, go to ")
    elsewhere = pathlib.Path(moved[0].rpartition(" go to ")[2])
    try:
        assert len(rows_in(elsewhere)) == 6
    finally:
        elsewhere.unlink()


def test_a_scheduler_that_dies_leaves_the_rows_finished_before(tmp_path, data):
    pytest.importorskip("distributed")
    port = 30_000 + os.getpid() % 20_000
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--dashboard-address", ":0"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", f"tcp://127.0.0.1:{port}",
                               "--nthreads", "1", "--nworkers", "1", "--no-dashboard"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # the scheduler dies once the two tasks before have finished (at most 30 s on: a sweep that keeps its rows
        # until the end shows none by then, and loses them)
        rows = tmp_path / "out" / "rows.jsonl"
        wait = (f"deadline = time.time() + 30\n        while time.time() < deadline and "
                f"(not os.path.exists({str(rows)!r}) or len(open({str(rows)!r}).readlines()) < 2):\n"
                f"            time.sleep(0.05)\n        os.kill({scheduler.pid}, 9); time.sleep(30)")
        result = sweep(tmp_path, data, wait, "--scheduler",
                       f"tcp://127.0.0.1:{port}")
        assert result.returncode == 1, result.stderr
        # one worker thread takes the tasks in turn: the two before AAA's fast=20 finished and are kept
        assert [(row["instrument"], row["fast"], row["error"]) for row in rows_in(rows)] == [("AAA", 5, None),
                                                                                           ("AAA", 10, None)]
        ended = [line for line in result.stderr.splitlines() if line.startswith("sweep: the sweep ended early (")]
        assert ended and ended[0].endswith(f"; the 2 of 6 rows finished are in {rows}")
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()

"""python -m kavno_backtest over files as they are downloaded: the README's four layouts word for word, and what the
command line says of a file it cannot read or a run without orders."""

import gzip
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.tooling
pa = pytest.importorskip("pyarrow")
import pyarrow.parquet  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
STRATEGY = str(ROOT / "examples" / "strategy.py")


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    """The four files of the README's layouts, of generated bars."""
    folder = tmp_path_factory.mktemp("downloads")
    count, price, rows = 3000, 100.0, []
    for i in range(count):
        close = price * (1 + (0.004 if (i // 97) % 2 else -0.0035) + ((i * 7919) % 13 - 6) * 0.0004)
        rows.append((1_704_067_200_000 + i * 60_000, price, max(price, close) * 1.001, min(price, close) * 0.999, close))
        price = close
    with gzip.open(folder / "BTCUSDT-1m.csv.gz", "wt") as file:
        file.write("open_time_ms,open,high,low,close,volume\n")
        file.writelines(f"{t},{o!r},{h!r},{lo!r},{c!r},1.5\n" for t, o, h, lo, c in rows)
    (folder / "ETHUSDT-1m-2024-01.csv").write_text("".join(
        f"{t},{o!r},{h!r},{lo!r},{c!r},1.5,{t + 59_999},100.0,7,0.5,50.0,0\n" for t, o, h, lo, c in rows))
    pyarrow.parquet.write_table(pa.table({"timestamp": [r[0] * 1000 for r in rows], "o": [r[1] for r in rows],
                                          "h": [r[2] for r in rows], "l": [r[3] for r in rows],
                                          "c": [r[4] for r in rows], "v": [1.0] * count}), folder / "SOLUSDT.parquet")
    lines = ["Date,Open,High,Low,Close,Adj Close,Volume"]
    day = pa.scalar(19_724, pa.date32()).as_py()  # 2024-01-02, a Tuesday
    import datetime as dt
    for i, (_t, o, h, lo, c) in enumerate(rows[:300]):
        when = day + dt.timedelta(days=i + (i // 5) * 2)  # weekdays only
        lines.append(f"{when},{o:.2f},{h:.2f},{lo:.2f},{c:.2f},{c:.2f},1000000")
    (folder / "AAPL.csv").write_text("\n".join(lines) + "\n")
    (folder / "examples").symlink_to(ROOT / "examples")
    return folder


def backtest(folder, *arguments):
    return subprocess.run([sys.executable, "-m", "kavno_backtest", *arguments], cwd=folder, capture_output=True,
                          text=True, timeout=120)


def test_the_readmes_four_layouts_run_word_for_word(downloads):
    text = (ROOT / "README.md").read_text()
    block = re.search(r"From the command line: files as they were downloaded.*?```sh\n(.*?)```", text, re.S).group(1)
    commands = block.strip().splitlines()
    assert len(commands) == 4
    for command, (code, interval) in zip(commands, [("BTCUSDT", "Min1"), ("ETHUSDT", "Min1"), ("SOLUSDT", "Min1"),
                                                    ("AAPL", "Day1")]):
        result = subprocess.run(["bash", "-c", command.replace("python ", f"{sys.executable} ", 1)], cwd=downloads,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, f"{command}\n{result.stderr}"
        first = result.stdout.splitlines()[0]
        assert re.fullmatch(rf"1 instrument \({code}\), [\d,]+ bars of {interval}, \d{{4}}-\d\d-\d\d \d\d:\d\d to "
                            rf"\d{{4}}-\d\d-\d\d \d\d:\d\d UTC", first), first
        assert re.search(r"^  trades +[1-9]\d*$", result.stdout, re.M), result.stdout


@pytest.mark.parametrize(("arguments", "message"), [
    (["SOLUSDT.parquet"], "kavno_backtest: SOLUSDT.parquet: bars 6e+07 ms apart are of no interval kavno knows (Min1, "
                          "Min5, Min15, Hour1, Day1); if the times are not milliseconds, say their unit with "
                          "--time-unit s|us|ns, or resample them first"),
    (["SOLUSDT.parquet", "--time-unit", "us"], "; on the command line: --columns NAME=THE_FILE'S_COLUMN"),
    (["missing.csv"], "kavno_backtest: missing.csv: no such file"),
    (["AAPL.csv", "--param", "speed=3"], "kavno_backtest: --param speed: strategy.py's create() takes no such "
                                         "parameter (it takes fast, slow, budget)"),
])
def test_a_file_or_option_that_cannot_be_used_names_the_fix(downloads, arguments, message):
    result = backtest(downloads, *arguments, "--strategy", STRATEGY)
    assert result.returncode == 2 and result.stdout == ""
    assert message in result.stderr.strip(), result.stderr


def test_a_run_without_orders_says_so_and_why(downloads):
    result = backtest(downloads, "AAPL.csv", "--strategy", STRATEGY, "--param", "slow=400", "--param", "fast=300")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == ("the strategy placed no order over 300 bars of Day1: check that it "
                                              "trades bars of that interval, and that its windows fit in the data")


def test_the_reports_are_written_where_asked(downloads, tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("plotly")
    result = backtest(downloads, "AAPL.csv", "--strategy", STRATEGY, "--plot", str(tmp_path / "run.png"), "--html",
                      str(tmp_path / "run.html"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == [f"picture: {tmp_path / 'run.png'}", f"page: {tmp_path / 'run.html'}"]
    assert (tmp_path / "run.png").read_bytes()[:4] == b"\x89PNG" and "Plotly" in (tmp_path / "run.html").read_text()

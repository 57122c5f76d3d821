"""The benchmark report judges its targets on what was measured and draws its charts from any results it is given."""

import json
import pathlib
import sys

import pytest

pytestmark = pytest.mark.tooling

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "benchmarks"))
import engine  # noqa: E402
import report  # noqa: E402


def row(operation, label, measured, targets=(), notes=None, **extra):
    return {"operation": operation, "label": label, "targets": [list(t) for t in targets], "notes": notes or {},
            **measured, **extra}


def write(directory, kind, version, rows):
    (directory / f"{kind}-{version}.json").write_text(json.dumps({"python": version, "kind": kind, "rows": rows}))


@pytest.fixture
def results(tmp_path):
    step = ("per bar: a series step", "over 1000 bars")
    targets = [("floor", 1.5), ("polars", 0.5)]
    notes = {"polars": "a dict per row"}
    for version, kavno_ir in (("3.13", 1200), ("3.14t", 1700), ("3.14", 1100)):
        write(tmp_path, "ir", version, [row(*step, {"ir": {"kavno": kavno_ir, "floor": 1000, "polars": 17000}},
                                            targets, notes)])
    # Timed only: judged on its time ratio, and on the time limit of its own.
    write(tmp_path, "timing", "3.13", [
        row(*step, {"ns": {"kavno": 80.0, "floor": 60.0, "polars": 1500.0},
                    "ratios": {"floor": 80 / 60, "polars": 80 / 1500}}, targets, notes),
        row("candles()", "1,000,000 rows", {"ns": {"kavno": 6e6}, "ratios": {}}, time_limit_ns=30e6),
    ])
    write(tmp_path, "ir", "3.12.bak", [])  # not a result of its own
    return report.load(tmp_path)


def test_newest_cpython_first_and_a_free_threaded_build_after_its_twin(results):
    assert list(results) == ["3.14", "3.14t", "3.13"]


@pytest.mark.parametrize("version, expected", [
    ("3.13", [("at most 1.5x floor", "1.20x", "1.33x", True), ("at most 0.5x polars", "0.07x", "0.05x", True),
              ("at most 30 ms a call", "", "6.0 ms", True)]),
    ("3.14t", [("at most 1.5x floor", "1.70x", "", False), ("at most 0.5x polars", "0.10x", "", True)]),
])
def test_targets_are_judged_on_instructions_where_counted(results, version, expected):
    lines = [line for title in report.titles({version: results[version]})
             for line in report.target_lines(results[version], title)]
    assert lines == expected


def test_a_chart_row_shows_the_cheapest_peer_marked_when_none_gives_the_same_output(results):
    (title, by_kind), = report.chart_rows(results["3.13"], r"^per bar")
    assert title == "per bar: a series step over 1000 bars"
    assert by_kind == {"ir": (1200, ("polars", 17000, False), 1000), "time": (80.0, ("polars", 1500.0, False), 60.0)}


def test_a_family_is_drawn_for_every_cpython_that_measured_it(results, tmp_path):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "chart.png"
    assert report.draw_family(results, "the per-bar path", r"^per bar", chart)
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not report.draw_family(results, "nothing", r"^no such row", tmp_path / "none.png")
    assert not (tmp_path / "none.png").exists()


@pytest.mark.parametrize("notes, same", [({}, True), ({"peer": "a dict per row"}, False),
                                         ({"peer": "same output: a Python loop"}, True)])
def test_a_peer_gives_the_same_output_unless_its_note_says_otherwise(notes, same):
    assert report.gives_same_output(row("op", "", {}, notes=notes), "peer") is same


def test_the_engine_is_timed_per_bar_from_two_lengths_in_alternating_rounds(monkeypatch, tmp_path):
    # Start-up 0.3 s; the engine 500 ns a bar, the Python loop 400 then 1000 (a slow round).
    cost = {engine.KAVNO: [500e-9] * 3, engine.PYTHON_BACKTEST: [400e-9, 1000e-9, 400e-9]}
    ran = []

    def seconds(command):
        name = engine.KAVNO if command[0] == "host" else engine.PYTHON_BACKTEST
        assert command[3:5] == ["--strategy", "idle.py"]
        bars = int(pathlib.Path(command[2]).stem.split("-")[1])
        ran.append((name, bars))
        return 0.3 + bars * cost[name][sum(1 for n, b in ran if n == name and b == bars) - 1]

    monkeypatch.setattr(engine, "seconds", seconds)
    ns, ratios = engine.timed("host", 1000, tmp_path, rounds=3, strategy="idle.py")
    assert [name for name, _ in ran[::2]] == [engine.KAVNO, engine.PYTHON_BACKTEST, engine.PYTHON_BACKTEST,
                                              engine.KAVNO, engine.KAVNO, engine.PYTHON_BACKTEST]
    assert ns == pytest.approx({engine.KAVNO: 500.0, engine.PYTHON_BACKTEST: 400.0})
    assert ratios == pytest.approx({engine.PYTHON_BACKTEST: 1.25})  # the median of 1.25, 0.5, 1.25


@pytest.mark.parametrize("value, text", [(1.4503, "1.450x"), (1.4497, "1.45x"), (1.47, "1.47x"), (None, "")])
def test_a_missed_target_never_shows_as_its_limit(value, text):
    assert report.judged_text(value, 1.45) == text

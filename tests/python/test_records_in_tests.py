"""Records in tests: kavno_feed.fields and kavno_feed.same, and the pytest plugin that shows records' fields when an
assertion on them fails."""

import math
import subprocess
import sys

import pytest

import kavno_feed as feed
from kavno import OrderStatus, TradeKind, TradeSide


def candle(**changes):
    return feed.make_candle(**{"code": "BTCUSDT", "open_time": 60_000, "close": 10.0, **changes})


def test_fields_are_the_records_fields_in_order():
    position = feed.make_position(code="X", side=TradeSide.Long, volume=2.0, price=3.0)
    assert feed.fields(position) == {"kind": TradeKind.Spot, "code": "X", "side": TradeSide.Long, "volume": 2.0,
                                     "price": 3.0, "leverage": 1}
    assert list(feed.fields(candle()))[:3] == ["kind", "code", "interval"]


@pytest.mark.parametrize("left, right, expected", [
    (candle(), candle(), True),
    (candle(), candle(close=11.0), False),
    (candle(close=math.nan, check=False), candle(close=math.nan, check=False), True),  # NaN is the same as NaN
    (feed.make_pair(code="X", base="B", quote="Q"), feed.make_pair(code="X", base="B", quote="Q", min_price=0.1), False),
    (candle(), feed.make_position(code="X", side=0, volume=1.0, price=1.0), False),
])
def test_same_compares_every_field(left, right, expected):
    plugin = sys.modules.get("kavno_pytest")
    if plugin is not None:
        plugin._noted.pair = None
    assert feed.same(left, right) is expected
    if plugin is not None:  # the plugin is told of each pair found different, to show it if an assertion fails
        assert plugin._noted.pair == (None if expected else (left, right))


def test_a_plugin_that_fails_to_take_note_changes_no_answer(monkeypatch):
    plugin = pytest.importorskip("kavno_pytest")
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(plugin, "note_difference", lambda left, right: 1 / 0)
    assert feed.same(candle(), candle(close=11.0)) is False
    assert [type(u.exc_value) for u in unraisable] == [ZeroDivisionError]


@pytest.mark.parametrize("call, message", [
    (lambda: feed.fields(1), "fields(): expected a kavno record (Pair, Candle, Order or Position), not int"),
    (lambda: feed.same(candle(), "x"), "same(): expected a kavno record (Pair, Candle, Order or Position), not str"),
    (lambda: feed.same(candle()), "same() takes 2 arguments (two records) but 1 were given"),
])
def test_what_is_no_record_is_refused(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.args == (message,)


def run_pytest(tmp_path, test_file, content, *options):
    """pytest, with kavno's plugin as installed, over a test file of `content`, in a process of its own."""
    pytest.importorskip("kavno_pytest")
    (tmp_path / test_file).write_text(content)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", *options, test_file],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)


FAILING = '''
import kavno_feed
from kavno import OrderStatus

def test_orders():
    made = kavno_feed.make_order(id="o-1", code="BTCUSDT", side=0, price=100.0, volume=1.0, create_time=0,
                                 status=OrderStatus.Filled)
    expected = kavno_feed.make_order(id="o-1", code="BTCUSDT", side=0, price=101.0, volume=1.0, create_time=0,
                                     status=OrderStatus.Filled)
    assert made == expected
'''


@pytest.mark.tooling
def test_the_plugin_shows_the_fields_that_differ(tmp_path):
    result = run_pytest(tmp_path, "test_orders.py", FAILING)
    assert result.returncode == 1
    shown = [line for line in result.stdout.splitlines() if line.startswith("E ")]
    assert shown[:3] == [
        "E       AssertionError: assert Order == Order: kavno records compare by identity; kavno_feed.same(a, b) "
        "compares their fields",
        "E         fields that differ:",
        "E           price: 100.0 != 101.0",
    ], result.stdout
    assert shown[3].startswith("E         fields that agree: id='o-1', kind=TradeKind.Spot, type=TradeType.Limit,")


def test_the_plugin_explains_a_record_against_anything_else():
    plugin = pytest.importorskip("kavno_pytest")
    lines = plugin.explain("==", candle(), 5)
    assert lines[0] == "Candle == int: kavno records compare by identity; kavno_feed.same(a, b) compares their fields"
    assert "  close = 10.0" in lines and "  code = 'BTCUSDT'" in lines
    order = feed.make_order(id="o", code="X", side=0, price=1.0, volume=1.0, create_time=0, status=OrderStatus.Filled)
    assert plugin.explain("!=", candle(), order)[1] == "different classes: Candle and Order"
    assert plugin.explain("<", candle(), candle()) is None and plugin.explain("==", 1, 2) is None
    same_values = plugin.explain("==", candle(), candle())
    assert same_values[1] == "every field is the same (the two are different objects)"


@pytest.mark.parametrize("left, right, lines", [
    ([candle(), candle(open=10.0, high=13.0, close=11.0)], [candle(), candle(open=10.0, high=13.0, close=12.0)],
     ["at index 1:", "fields that differ:", "  close: 11.0 != 12.0"]),
    ((candle(), 5), (candle(), 6), ["at index 1: 5 != 6"]),
    ([candle()], [candle(), candle()], ["every item of the first 1 is the same; the lengths differ: 1 and 2"]),
])
def test_the_plugin_explains_lists_of_records_at_the_first_index_that_differs(left, right, lines):
    plugin = pytest.importorskip("kavno_pytest")
    explained = plugin.explain("==", left, right)
    kind = type(left).__name__
    assert explained[0] == (f"{kind} == {kind} of kavno records, which compare by identity; kavno_feed.same(a, b) "
                            "compares their fields")
    assert explained[1:len(lines) + 1] == lines
    assert plugin.explain("==", [1, 2], [1, 3]) is None


SAME = '''
import kavno_feed

def test_candles():
    bar = dict(code="X", open_time=0, open=10.0, high=11.0, low=9.0, close=10.0)
    made = kavno_feed.make_candle(**bar)
    assert kavno_feed.same(made, kavno_feed.make_candle(**bar))
    assert not kavno_feed.same(made, kavno_feed.make_candle(**{**bar, "code": "Y"}))
    assert kavno_feed.same(made, kavno_feed.make_candle(**{**bar, "close": 10.5, "volume": 2.0}))
'''


@pytest.mark.tooling
def test_a_failing_same_shows_the_fields_that_differ(tmp_path):
    result = run_pytest(tmp_path, "test_same.py", SAME)
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if "kavno_feed.same(a, b) is False" in line)
    assert lines[start + 1:start + 4] == ["fields that differ:", "  close: 10.0 != 10.5", "  volume: 0.0 != 2.0"]
    assert lines[start + 4].startswith("fields that agree: kind=TradeKind.Spot, code='X',"), result.stdout


ANYTHING_ELSE = '''
import sys


def test_numbers():
    assert [1, 2] == [1, 3]


def test_kavno_was_not_imported():
    assert "kavno" not in sys.modules
'''


@pytest.mark.tooling
@pytest.mark.parametrize("test_file, content, options, last_line, shown", [
    ("test_orders.py", FAILING, [], "1 failed", True),
    ("test_orders.py", FAILING, ["-p", "no:kavno_pytest"], "1 failed", False),
    ("test_other.py", ANYTHING_ELSE, [], "1 failed, 1 passed", False),
], ids=["on", "turned off by its name", "other objects import nothing"])
def test_the_plugin_by_its_name_and_for_other_objects(tmp_path, test_file, content, options, last_line, shown):
    result = run_pytest(tmp_path, test_file, content, *options)
    assert result.stdout.splitlines()[-1].startswith(last_line), result.stdout
    assert ("fields that differ:" in result.stdout) is shown

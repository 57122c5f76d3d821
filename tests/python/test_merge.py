"""merge(): the bars of several series as one stream in order of close time, ties in the order the series were
given, views of every kind, and what it refuses."""

import gc
import random

import pytest

import kavno_feed as feed
from conftest import taken_by_threads
from kavno import CandleInterval

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.leak_check

MINUTE, HOUR = 60_000, 3_600_000


def bars(code, first, count, *, step=MINUTE, interval=CandleInterval.Min1):
    """`count` bars from `first` (ms), `step` apart; each bar's close is its number, to tell them apart."""
    times = np.arange(first, first + count * step, step, dtype=np.int64)
    prices = np.arange(count, dtype=np.float64)
    return feed.candles({"open_time": times, "open": prices, "high": prices, "low": prices, "close": prices,
                         "volume": np.ones(count)}, code=code, interval=interval)


def shown(candles):
    return [(c.code, c.close) for c in candles]


def test_bars_come_in_order_of_close_time_and_an_hour_after_its_last_minute():
    minutes = bars("M", 0, 121)
    hours = bars("H", 0, 2, step=HOUR, interval=CandleInterval.Hour1)
    merged = list(feed.merge(minutes, hours))
    assert [c.close_time for c in merged] == sorted(c.close_time for c in merged)
    # The hourly bar closes with its last minute: it is known only then, and comes after it.
    assert shown(merged[58:62]) == [("M", 58.0), ("M", 59.0), ("H", 0.0), ("M", 60.0)]
    assert shown(merged[-3:]) == [("M", 119.0), ("H", 1.0), ("M", 120.0)]


def test_bars_of_one_instant_come_in_the_order_given_or_together():
    a, b, c = bars("A", 0, 3), bars("B", MINUTE, 2), bars("C", 0, 1)
    assert shown(feed.merge(a, b, c)) == [("A", 0.0), ("C", 0.0), ("A", 1.0), ("B", 0.0), ("A", 2.0), ("B", 1.0)]
    assert shown(feed.merge(c, b, a)) == [("C", 0.0), ("A", 0.0), ("B", 0.0), ("A", 1.0), ("B", 1.0), ("A", 2.0)]
    groups = list(feed.merge(a, b, c, groups=True))
    assert [shown(group) for group in groups] == [[("A", 0.0), ("C", 0.0)], [("A", 1.0), ("B", 0.0)],
                                                  [("A", 2.0), ("B", 1.0)]]
    assert all(type(group) is tuple for group in groups)


def test_any_rising_view_merges_and_gaps_make_no_bars():
    whole = bars("A", 0, 10)
    views = [whole[2:6], whole[::3], whole.between(7 * MINUTE, 10 * MINUTE)]
    merged = shown(feed.merge(*views))
    assert merged == [("A", 0.0), ("A", 2.0), ("A", 3.0), ("A", 3.0), ("A", 4.0), ("A", 5.0), ("A", 6.0),
                      ("A", 7.0), ("A", 8.0), ("A", 9.0), ("A", 9.0)]


def test_candles_by_children_merge_back_into_table_order():
    rng = random.Random(3)
    codes = [rng.choice("XYZ") for _ in range(60)]
    times = []
    last = {}
    for i, code in enumerate(codes):  # each instrument rising on its own, instants shared across them
        last[code] = last.get(code, -MINUTE) + MINUTE * rng.choice([1, 1, 2])
        times.append(last[code])
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"code": codes, "open_time": pa.array(times, pa.timestamp("ms", "UTC")),
                      **{name: [float(i) for i in range(60)] for name in ("open", "high", "low", "close", "volume")}})
    split = feed.candles_by(table, by="code", interval=0)
    merged = shown(feed.merge(*split.values()))
    order = list(split)
    expected = sorted(zip(times, [order.index(c) for c in codes], codes, range(60)))
    assert merged == [(code, float(row)) for _, _, code, row in expected]


@pytest.mark.parametrize("arguments, keywords, error, message", [
    ((1,), {}, TypeError, "merge(): argument 1 is int, not a CandleSeries"),
    (("bars", "more"), {}, TypeError, "merge(): argument 1 is str, not a CandleSeries"),
    ((), {"group": True}, TypeError, "merge() got an unexpected keyword argument 'group'"),
])
def test_what_is_no_series_is_refused(arguments, keywords, error, message):
    with pytest.raises(error) as info:
        feed.merge(*arguments, **keywords)
    assert info.value.args == (message,)


def test_a_reversed_view_is_refused():
    series = bars("A", 0, 3)
    with pytest.raises(ValueError) as info:
        feed.merge(series, series[::-1])
    assert info.value.args == ("merge(): argument 2 is a reversed view, whose bars fall in time; merge() takes series "
                               "that rise",)
    assert shown(feed.merge(series[:1][::-1])) == [("A", 0.0)]  # one bar rises as well as it falls


def test_nothing_to_merge_and_the_length_left():
    assert list(feed.merge()) == [] and list(feed.merge(bars("A", 0, 3)[5:], groups=True)) == []
    merged = feed.merge(bars("A", 0, 3), bars("B", 0, 2))
    assert merged.__length_hint__() == 5
    next(merged)
    assert merged.__length_hint__() == 4 and iter(merged) is merged
    with pytest.raises(TypeError):
        type(merged)()


def test_the_merge_keeps_its_series_alive():
    merged = feed.merge(bars("A", 0, 3), bars("B", 0, 3))
    gc.collect()
    assert len(list(merged)) == 6


def test_threads_sharing_one_merge_take_each_bar_once():
    merged = feed.merge(*[bars(code, 0, 2000) for code in "ABCD"])
    assert sorted(taken_by_threads(merged)) == sorted((code, float(i)) for code in "ABCD" for i in range(2000))


def test_merge_matches_a_stable_sort_by_close_time():
    rng = random.Random(11)
    series = []
    for code in "ABCDEFGH":
        step = rng.choice([MINUTE, 5 * MINUTE, HOUR])
        interval = {MINUTE: CandleInterval.Min1, 5 * MINUTE: CandleInterval.Min5, HOUR: CandleInterval.Hour1}[step]
        series.append(bars(code, step * rng.randint(0, 30), rng.randint(0, 50), step=step, interval=interval))
    merged = [(c.close_time, c.code, c.close) for c in feed.merge(*series)]
    every = [(c.close_time, index, c.code, c.close) for index, s in enumerate(series) for c in s]
    assert merged == [(time, code, close) for time, _, code, close in sorted(every)]

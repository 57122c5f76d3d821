"""SeriesBuilder: bars appended one at a time, each checked against the rules and the bar before, and snapshots
that never change, taken while another thread appends."""

import datetime as dt
import math
import threading

import pytest

import kavno_feed as feed
from kavno import CandleInterval, TradeKind

MINUTE = 60_000


def builder(**options):
    return feed.SeriesBuilder(code="BTCUSDT", interval=CandleInterval.Min1, **options)


@pytest.mark.leak_check
def test_snapshots_hold_what_was_appended_before_them_and_never_change():
    made = builder(kind=TradeKind.Future)
    snapshots = []
    for i in range(3000):  # over several blocks
        made.append(open_time=i * MINUTE, close=100.0 + i)
        if i in (0, 1023, 1024, 2999):
            snapshots.append(made.series())
    assert [len(s) for s in snapshots] == [1, 1024, 1025, 3000] and len(made) == 3000
    assert [s[-1].close for s in snapshots] == [100.0, 1123.0, 1124.0, 3099.0]
    last = snapshots[-1][-1]
    assert (last.code, last.kind, last.interval, last.open_time) == (
        "BTCUSDT", TradeKind.Future, CandleInterval.Min1, dt.datetime(1970, 1, 3, 1, 59, tzinfo=dt.timezone.utc))
    assert last.close_time - last.open_time == dt.timedelta(milliseconds=59_999)
    assert [c.close for c in snapshots[0]] == [100.0]  # still one bar, after 2,999 more were appended


def test_a_candle_or_make_candles_keywords():
    made = builder()
    made.append(feed.make_candle(code="BTCUSDT", open_time=0, open=1.0, high=3.0, low=0.5, close=2.0, volume=4.0,
                                 amount=8.0, trades=5))
    made.append(open_time=MINUTE, close=2.5, open=2.0, high=2.6, low=1.9, volume=1.0, amount=2.5, trades=1,
                close_time=2 * MINUTE - 1)
    assert [feed.fields(c) for c in made.series()] == [
        feed.fields(feed.make_candle(code="BTCUSDT", open_time=0, open=1.0, high=3.0, low=0.5, close=2.0, volume=4.0,
                                     amount=8.0, trades=5)),
        feed.fields(feed.make_candle(code="BTCUSDT", open_time=MINUTE, close=2.5, open=2.0, high=2.6, low=1.9,
                                     volume=1.0, amount=2.5, trades=1))]


@pytest.mark.leak_check
@pytest.mark.parametrize("bar, message", [
    ({"open_time": 0, "close": 1.0}, "append(): column 'open_time', row 1: 1970-01-01T00:00:00Z does not come after "
                                     "the bar before, which closes at 1970-01-01T00:00:59.999Z; append a feed's bars "
                                     "in time order"),
    ({"open_time": MINUTE, "close": math.nan}, "append(): column 'open', row 1: nan is not a finite number; drop or "
                                               "fill such bars before reading them"),
    ({"open_time": MINUTE, "close": 1.0, "volume": -1.0}, "append(): column 'volume', row 1: -1 is not a finite "
                                                          "number of at least 0"),
    ({"open_time": MINUTE, "close": 1.0, "high": 0.5}, "append(): column 'high', row 1: 0.5 is below max(open, close) "
                                                       "= 1; make the builder with check_high_low=False for bars that "
                                                       "break this rule"),
])
def test_a_bar_that_breaks_a_rule_is_refused_and_not_added(bar, message):
    made = builder()
    made.append(open_time=0, close=1.0)
    with pytest.raises(ValueError) as info:
        made.append(**bar)
    assert info.value.args == (message,)
    assert len(made) == 1
    made.append(open_time=MINUTE, close=2.0)  # the builder goes on from the bar before
    assert [c.close for c in made.series()] == [1.0, 2.0]


@pytest.mark.leak_check
@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.append(feed.make_candle(code="ETHUSDT", open_time=0, close=1.0)), ValueError,
     "append(): the Candle is of another instrument, interval or kind than the builder's"),
    (lambda b: b.append(3), TypeError, "append(): expected a Candle or make_candle's keywords, not int"),
    (lambda b: b.append(close=1.0), TypeError, "append() missing 1 required keyword-only argument: 'open_time'"),
    (lambda b: feed.SeriesBuilder(code="X"), TypeError,
     "SeriesBuilder() missing 1 required keyword-only argument: 'interval'"),
])
def test_what_is_no_bar_of_the_builder_is_refused(call, error, message):
    with pytest.raises(error) as info:
        call(builder())
    assert info.value.args == (message,)


def test_check_high_low_false_takes_such_bars():
    made = builder(check_high_low=False)
    made.append(open_time=0, close=1.0, high=0.5)
    assert made.series()[0].high == 0.5


def test_snapshots_taken_while_another_thread_appends_are_whole():
    made = builder()
    appended = 20_000
    seen = [[] for _ in range(3)]  # each reader's snapshot lengths, in the order it took them
    done = threading.Event()

    def append():
        for i in range(appended):
            made.append(open_time=i * MINUTE, close=float(i))
        done.set()

    def snapshot(lengths):
        while not done.is_set():
            series = made.series()
            if len(series):
                assert series[-1].close == len(series) - 1.0 and series[0].close == 0.0
                lengths.append(len(series))

    threads = [threading.Thread(target=append)] + [threading.Thread(target=snapshot, args=(l,)) for l in seen]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    final = made.series()
    assert len(final) == appended and [c.close for c in final[::4999]] == [0.0, 4999.0, 9998.0, 14997.0, 19996.0]
    assert all(lengths == sorted(lengths) for lengths in seen)

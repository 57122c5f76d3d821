"""CandleSeries.resample(): coarser bars in buckets aligned to the epoch, equal bar for bar to pandas' resample on
minute data as files hold it, the open last bucket left out, and no look-ahead when merged with its source."""

import datetime as dt
import random

import pytest

import kavno_feed as feed
from kavno import CandleInterval

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

MINUTE = 60_000
START = 1_748_563_200_000  # 2025-05-30T00:00:00Z


def minutes(count=3 * 1440 + 37, *, seed=1, gaps=0.1):
    """Minute bars from START with some missing, as columns: times in ms and sound prices."""
    rng = random.Random(seed)
    kept = [i for i in range(count) if rng.random() >= gaps]
    opens = np.array([100 + rng.uniform(-5, 5) for _ in kept])
    closes = np.array([o + rng.uniform(-1, 1) for o in opens])
    return {"open_time": np.array([START + i * MINUTE for i in kept], dtype=np.int64), "open": opens,
            "high": np.maximum(opens, closes) + np.array([rng.uniform(0, 1) for _ in kept]),
            "low": np.minimum(opens, closes) - np.array([rng.uniform(0, 1) for _ in kept]), "close": closes,
            "volume": np.array([rng.uniform(0, 10) for _ in kept]),
            "trades": np.array([rng.randint(0, 50) for _ in kept], dtype=np.int64)}


def as_text(milliseconds):
    return [dt.datetime.fromtimestamp(ms / 1000, dt.timezone.utc).isoformat(sep=" ") for ms in milliseconds]


# The three kinds of minute files: klines (integer milliseconds), text times, Parquet in nanoseconds.
KINDS = {
    "klines": lambda c: pa.table({**c}),
    "text times": lambda c: pa.table({**c, "open_time": pa.array(as_text(c["open_time"]))}),
    "ns timestamps": lambda c: pa.table({**c, "open_time": pa.array(c["open_time"] * 1_000_000,
                                                                      pa.timestamp("ns", "UTC"))}),
}
# kavno's enumeration members are not hashable: the coarser intervals with pandas' rule and their length
RULES = [(CandleInterval.Min5, "5min", 300_000), (CandleInterval.Min15, "15min", 900_000),
         (CandleInterval.Hour1, "1h", 3_600_000), (CandleInterval.Day1, "24h", 86_400_000)]  # "1D" follows the index's zone, not the epoch


@pytest.mark.parametrize("interval, rule, length", RULES, ids=[rule for _, rule, _ in RULES])
@pytest.mark.parametrize("kind", KINDS)
def test_resample_equals_pandas_bar_for_bar(kind, interval, rule, length):
    pd = pytest.importorskip("pandas")
    columns = minutes()
    series = feed.candles(KINDS[kind](columns), code="X", interval=CandleInterval.Min1)
    frame = pd.DataFrame({name: values for name, values in columns.items() if name != "open_time"},
                         index=pd.to_datetime(columns["open_time"], unit="ms", utc=True))
    expected = frame.resample(rule, origin="epoch", closed="left", label="left").agg(
        {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum", "trades": "sum"}
    ).dropna(subset=["open"])
    made = series.resample(interval, partial=True)
    assert made.interval == interval and made.code == "X"
    assert [c.open_time for c in made] == [t.to_pydatetime() for t in expected.index]
    for name in ("open", "high", "low", "close", "trades"):
        assert [getattr(c, name) for c in made] == expected[name].tolist(), name
    assert [c.volume for c in made] == pytest.approx(expected["volume"].tolist(), rel=1e-12)
    assert {c.close_time - c.open_time for c in made} == {dt.timedelta(milliseconds=length - 1)}


@pytest.mark.leak_check
def test_the_last_bucket_waits_for_the_bar_that_closes_it():
    bars = minutes(count=120, gaps=0)

    def hours(count):
        return feed.candles({name: values[:count] for name, values in bars.items()}, code="X",
                            interval=CandleInterval.Min1).resample(CandleInterval.Hour1)

    assert len(hours(119)) == 1 and len(hours(120)) == 2  # the 120th minute closes the second hour
    series = feed.candles({name: values[:119] for name, values in bars.items()}, code="X", interval=0)
    partial = series.resample(CandleInterval.Hour1, partial=True)
    assert len(partial) == 2 and partial[-1].volume == pytest.approx(sum(c.volume for c in series[60:]))


def test_merged_with_its_minutes_an_hour_comes_after_its_last_minute():
    series = feed.candles(minutes(gaps=0), code="X", interval=CandleInterval.Min1)
    merged = list(feed.merge(series, series.resample(CandleInterval.Hour1)))
    for index, bar in enumerate(merged):
        if bar.interval == CandleInterval.Hour1:
            before = merged[index - 1]
            assert before.interval == CandleInterval.Min1 and before.close_time == bar.close_time
            assert all(later.open_time > bar.close_time for later in merged[index + 1:index + 3])


def test_views_of_every_kind_resample():
    series = feed.candles(minutes(gaps=0), code="X", interval=CandleInterval.Min1)
    middle = series.between(START + 90 * MINUTE, START + 300 * MINUTE)
    assert [c.open_time.hour for c in middle.resample(CandleInterval.Hour1)] == [1, 2, 3, 4]
    every_other = series[::2].resample(CandleInterval.Min15)
    assert every_other[0].volume == pytest.approx(sum(c.volume for c in series[:15:2]))
    fives = series.resample(CandleInterval.Min5)
    assert [c.close for c in fives.resample(CandleInterval.Hour1)] == [c.close for c in
                                                                       series.resample(CandleInterval.Hour1)]
    assert len(series[:0].resample(CandleInterval.Day1)) == 0


@pytest.mark.leak_check
@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.resample(CandleInterval.Min1), ValueError,
     "resample(): the interval must be coarser than the series' (60000 ms), not 60000 ms"),
    (lambda s: s[::-1].resample(CandleInterval.Hour1), ValueError,
     "resample(): the series is a reversed view, whose bars fall in time; resample the series and reverse the result"),
    (lambda s: s.resample("1h"), TypeError, "resample.interval: expected a CandleInterval member or an int, not str"),
    (lambda s: s.resample(CandleInterval.Hour1, closed="left"), TypeError,
     "resample() got an unexpected keyword argument 'closed'"),
    (lambda s: s.resample(), TypeError, "resample() missing required argument 'interval'"),
])
def test_what_cannot_be_resampled_is_refused(call, error, message):
    with pytest.raises(error) as info:
        call(feed.candles(minutes(count=10), code="X", interval=CandleInterval.Min1))
    assert info.value.args == (message,)

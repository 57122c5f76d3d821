"""The statistics of a run against an independent implementation (empyrical, from PyPI) on the same equity curve."""

import pathlib
import sys

import pytest

import kavno_backtest
import kavno_feed
from kavno import CandleInterval

pytestmark = pytest.mark.tooling
empyrical = pytest.importorskip("empyrical", reason="empyrical-reloaded comes with the tooling extras")
np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def result():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import strategy
    finally:
        sys.path.remove(str(EXAMPLES))
    rng = np.random.default_rng(7)
    closes = 100 * np.exp(np.cumsum(rng.normal(0.0001, 0.004, 5_000)))
    opens = np.concatenate([[100.0], closes[:-1]])
    table = pa.table({"open_time": np.arange(5_000, dtype=np.int64) * 3_600_000 + 1_700_006_400_000,
                      "open": opens, "high": np.maximum(opens, closes), "low": np.minimum(opens, closes),
                      "close": closes, "volume": np.ones(5_000)})
    series = kavno_feed.candles(table, code="R", interval=CandleInterval.Hour1)
    return kavno_backtest.run(strategy.MovingAverageCrossover(fast=5, slow=20), series, allow_short=True)


def returns_of(result):
    equity = np.array(pa.table(result.equity).column("equity").to_pylist())
    return np.diff(np.concatenate([[10_000.0], equity])) / np.concatenate([[10_000.0], equity[:-1]])


@pytest.mark.parametrize(("name", "reference"), [
    ("sharpe", lambda r, n: empyrical.sharpe_ratio(r, annualization=n)),
    ("sortino", lambda r, n: empyrical.sortino_ratio(r, annualization=n)),
    ("annual_return", lambda r, n: empyrical.annual_return(r, annualization=n)),
    ("annual_volatility", lambda r, n: empyrical.annual_volatility(r, annualization=n)),
    ("calmar", lambda r, n: empyrical.annual_return(r, annualization=n) / -empyrical.max_drawdown(np.r_[0.0, r])),
    # the starting cash is the first high: a return of 0 before the first bar puts it in the curve
    ("max_drawdown", lambda r, n: empyrical.max_drawdown(np.r_[0.0, r])),
    ("total_return", lambda r, n: empyrical.cum_returns_final(r)),
])
def test_a_statistic_matches_the_independent_implementation(result, name, reference):
    assert result.stats["trades"] > 50  # a curve with many round trips, long and short
    assert result.stats[name] == pytest.approx(reference(returns_of(result), result.periods_per_year), rel=1e-9)


def test_hourly_bars_on_every_day_make_a_year_of_their_hours():
    ones = np.ones(100)  # from a Thursday to the Monday after: a market open on weekends
    series = kavno_feed.candles(pa.table({"open_time": np.arange(100, dtype=np.int64) * 3_600_000, "open": ones,
                                          "high": ones, "low": ones, "close": ones, "volume": ones}),
                                code="R", interval=CandleInterval.Hour1)

    class Idle:
        def on_candle(self, bar):
            return None

    assert kavno_backtest.run(Idle(), series).periods_per_year == 365 * 24

"""A portfolio backtest over kavno's records: one strategy, one or many instruments, shared cash, orders that fill
by a stated model, and the statistics of the run.

    result = kavno_backtest.run(strategy, series)   # or a dict of series, candles_by()'s dict, a stream
    result.stats["sharpe"], pa.table(result.trades)

The bars come in order of close time (several series merged as kavno_feed.merge() merges them). For each bar, the
open orders of its instrument fill against it, then the strategy sees it. A strategy has `on_candle(bar)`, which may
return (TradeSide, volume) for a market order on the bar's instrument, and may have `on_order(order)` and
`on_position(position)`, which are handed every order's record as its status changes and the position after each
fill; one with `on_start(broker)` is handed the Broker first, through which it places market and limit orders on any
instrument (`broker.order(code, side, volume, price=None)`), cancels them and reads the cash, the equity and its
positions.

The fill model: a market order fills at the next bar's open of its instrument (fill="next_open"), or at the close of
the bar during which it was placed (fill="close"); a limit order fills on a later bar that trades through its price,
at the better of the open and the price. Slippage moves each fill price against the order, and the fee is a fraction
of each fill's value. An order whose volume is not a finite number above 0, on an instrument the data does not hold,
selling what is not held while shorting is off, or needing more margin than is free (a position's value over the
leverage) is Rejected, with the reason in `Result.orders`. An order still open after the last bar never fills.
"""

from __future__ import annotations

import datetime as _dt
import functools as _functools
import math as _math
import types as _types
from collections.abc import Iterable, Mapping
from typing import Any, Protocol

import kavno as _kavno
import kavno_feed as _feed

from ._engine import Broker, ResultTable

__all__ = ["Broker", "Result", "ResultTable", "STATISTICS", "Strategy", "run"]

# Each statistic's name, and what it is. Returns and drawdowns are fractions (0.05 is 5%; a drawdown is negative).
# r is the return of the equity from one instant to the next, the first from the starting cash; n the instants.
STATISTICS: Mapping[str, str] = _types.MappingProxyType({
    "start": "the close time of the first bar (datetime, UTC)",
    "end": "the close time of the last bar (datetime, UTC)",
    "periods": "the rows of the equity curve: one per instant, the bars that close together",
    "final_equity": "the cash and the value of every position at its last close, after the last bar",
    "total_return": "final_equity / cash - 1",
    "annual_return": "(1 + total_return) ** (periods_per_year / n) - 1",
    "buy_and_hold_return": "the mean over the instruments of last close / first close - 1",
    "annual_volatility": "the sample standard deviation of r times sqrt(periods_per_year)",
    "sharpe": "mean(r) / sample standard deviation(r) * sqrt(periods_per_year), a risk-free rate of 0",
    "sortino": "mean(r) * periods_per_year / (sqrt(mean(min(r, 0) ** 2)) * sqrt(periods_per_year))",
    "calmar": "annual_return / -max_drawdown",
    "max_drawdown": "the lowest equity / (the highest before it, the starting cash included) - 1",
    "max_drawdown_duration": "the longest time from a high of the equity to the first instant back at it, or to the "
                             "end (timedelta)",
    "trades": "the round trips closed: from flat to a position and back to flat (a reversal closes one)",
    "win_rate": "the share of round trips with a positive PnL",
    "profit_factor": "the PnL of the winning round trips over that of the losing ones, as a positive number",
    "average_trade": "the mean return of the round trips (PnL over the value of their entries)",
    "best_trade": "the highest return of a round trip",
    "worst_trade": "the lowest return of a round trip",
    "exposure": "the share of instants with a position open",
    "fees": "the fees paid",
})


class Strategy(Protocol):
    """What run() calls: on_candle for every bar. on_order, on_position and on_start(broker) are optional."""

    def on_candle(self, bar: _kavno.Candle) -> tuple[_kavno.TradeSide, float] | None: ...


class Result:
    """What run() gives: the tables of the run (Arrow, through the PyCapsule interface: pa.table(result.trades),
    pl.DataFrame(result.equity)) and its statistics, each made when it is first read."""

    def __init__(self, broker: Broker, periods_per_year: float, cash: float = 10_000.0,
                 series: Mapping[str, Any] | None = None) -> None:
        self._broker = broker
        #: The starting cash.
        self.cash: float = cash
        #: The series the run went over, by code (empty for a stream, whose bars are gone): what reports draw.
        self.series: Mapping[str, Any] = dict(series or {})
        #: Periods in a year, by which returns are annualised: as given to run(), or what the bars say (365 days
        #: where some bar falls on a weekend, 252 otherwise, times the instants of the median day; a bar of a day
        #: or longer counts its share of those days).
        self.periods_per_year: float = periods_per_year

    @_functools.cached_property
    def orders(self) -> ResultTable:
        """Every order: id, code, type, side, status, volume, price (0 for a market order), filled_volume,
        filled_price, fee, create_time, done_time (when filled, canceled or rejected; null while open) and reason
        (why it was rejected)."""
        return self._broker._table("orders")

    @_functools.cached_property
    def positions(self) -> ResultTable:
        """The position after each fill: time, code, side, volume, price (average entry), leverage."""
        return self._broker._table("positions")

    @_functools.cached_property
    def trades(self) -> ResultTable:
        """The round trips: code, side, volume (the most held), entry_time, exit_time, entry_price, exit_price
        (averages), pnl (after fees), return (pnl over the value of the entries), fees and duration."""
        return self._broker._table("trades")

    @_functools.cached_property
    def equity(self) -> ResultTable:
        """One row per instant: time, cash, equity."""
        return self._broker._table("equity")

    @_functools.cached_property
    def stats(self) -> Mapping[str, Any]:
        """Each statistic of STATISTICS by its name."""
        raw = self._broker._statistics(self.periods_per_year)
        raw["start"] = _kavno.ms_to_date(raw["start"])
        raw["end"] = _kavno.ms_to_date(raw["end"])
        raw["max_drawdown_duration"] = _dt.timedelta(milliseconds=raw["max_drawdown_duration"])
        return _types.MappingProxyType({name: raw[name] for name in STATISTICS})

    def __repr__(self) -> str:
        s = self.stats
        return (f"Result({s['start']:%Y-%m-%d %H:%M} to {s['end']:%Y-%m-%d %H:%M}, return {s['total_return']:.2%}, "
                f"buy and hold {s['buy_and_hold_return']:.2%}, {s['trades']} trades)")


def _bars(data: Any) -> tuple[Iterable[_kavno.Candle], tuple[tuple[str, _kavno.TradeKind], ...], dict[str, Any]]:
    """The bars of `data` in order of close time, and the instruments it is known to hold (a stream's show up as
    its bars come)."""
    if isinstance(data, _feed.CandleSeries):
        return data, ((data.code, data.kind),), {data.code: data}
    if isinstance(data, Mapping):
        data = list(data.values())
    if isinstance(data, (list, tuple)):
        if not data:
            raise ValueError("run(): the data holds no series")
        series_type = _feed.CandleSeries
        if not all(isinstance(item, series_type) for item in data):
            place, item = next((p, i) for p, i in enumerate(data) if not isinstance(i, series_type))
            raise TypeError(f"run(): item {place} of the data is {type(item).__name__}, not a CandleSeries")
        instruments = tuple((series.code, series.kind) for series in data)
        return (data[0] if len(data) == 1 else _feed.merge(*data)), instruments, \
            {series.code: series for series in data}
    if isinstance(data, Iterable):
        return data, (), {}
    raise TypeError(f"run(): the data is {type(data).__name__}; it is a CandleSeries, a dict or list of them "
                    "(candles_by() gives one), or an iterable of Candles in time (stream() gives one)")


def _number(name: str, value: object, low: float, high: float = _math.inf, *, low_open: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"run(): {name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not _math.isfinite(number) or number < low or (low_open and number == low) or number >= high:
        bounds = f"above {low:g}" if low_open else f"at least {low:g}"
        bounds += f" and below {high:g}" if high != _math.inf else ""
        raise ValueError(f"run(): {name} must be a finite number {bounds}, not {value!r}")
    return number


def run(strategy: Strategy, data: Any, *, cash: float = 10_000.0, fee: float = 0.001, slippage: float = 0.0,
        fill: str = "next_open", allow_short: bool = False, periods_per_year: float | None = None,
        leverage: int = 1) -> Result:
    """Runs `strategy` over `data`: a CandleSeries, a dict or list of them (merged in time), or an iterable of
    Candles in order of close time (kavno_feed.stream()). cash is the starting cash; fee a fraction of each fill's
    value; slippage a fraction of each fill's price, against the order; fill "next_open" or "close"; allow_short
    lets a position go short; leverage is the multiple of the equity that positions may reach; periods_per_year
    (by default what the bars say) annualises the returns."""
    cash = _number("cash", cash, 0.0, low_open=True)
    fee = _number("fee", fee, 0.0, 1.0)
    slippage = _number("slippage", slippage, 0.0, 1.0)
    if fill not in ("next_open", "close"):
        raise ValueError(f"run(): fill must be 'next_open' or 'close', not {fill!r}")
    if not isinstance(allow_short, bool):
        raise TypeError(f"run(): allow_short must be True or False, not {type(allow_short).__name__}")
    if isinstance(leverage, bool) or not isinstance(leverage, int) or not 1 <= leverage <= 1000:
        raise ValueError(f"run(): leverage must be a whole number from 1 to 1000, not {leverage!r}")
    if periods_per_year is not None:
        periods_per_year = _number("periods_per_year", periods_per_year, 0.0, low_open=True)
    if not callable(getattr(strategy, "on_candle", None)):
        raise TypeError(f"run(): the strategy ({type(strategy).__name__}) has no on_candle(bar) method")
    bars, instruments, series = _bars(data)
    broker = Broker(cash, fee, slippage, fill, allow_short, leverage)
    broker._run(strategy, bars, instruments)
    if not broker._instants():
        raise ValueError("run(): the data holds no bars")
    return Result(broker, periods_per_year if periods_per_year is not None else broker._periods_per_year(), cash,
                  series)

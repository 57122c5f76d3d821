"""kavno_backtest beside two backtesting libraries from PyPI, backtrader and backtesting.py, on the same work: one
moving-average crossover (10 and 40 bars of the close: buy 1 unit when the fast average crosses above the slow one
while flat, sell it when it crosses back below), market orders filled at the next bar's open, no fee, over the same
generated minute bars. Each runs from bars already in memory in its own format (a CandleSeries; a pandas DataFrame
for both others) to its list of fills; the fills are compared, and the bars per second given.

    python benchmarks/peers.py [--bars 1000000] [--rounds 3] [-o peers.md]
"""

from __future__ import annotations

import argparse
import collections
import sys
import time

import numpy as np
import pyarrow as pa

import kavno_backtest
import kavno_feed
from kavno import CandleInterval, TradeSide

FAST, SLOW = 10, 40


def generated(count: int) -> pa.Table:
    rng = np.random.default_rng(42)
    close = 42_000 * np.exp(np.cumsum(rng.normal(0, 0.0008, count)))
    open_ = np.concatenate([[42_000.0], close[:-1]])
    spread = np.abs(rng.normal(0, 0.0004, count))
    return pa.table({"open_time": 1_704_067_200_000 + np.arange(count, dtype=np.int64) * 60_000, "open": open_,
                     "high": np.maximum(open_, close) * (1 + spread), "low": np.minimum(open_, close) * (1 - spread),
                     "close": close, "volume": np.ones(count)})


class Crossover:
    """The crossover against kavno: running sums of the last FAST and SLOW closes."""

    def __init__(self) -> None:
        self.closes: collections.deque[float] = collections.deque(maxlen=SLOW)
        self.fast = self.slow = 0.0
        self.above: bool | None = None
        self.held = False

    def on_candle(self, bar):
        close = bar.close
        if len(self.closes) == SLOW:
            self.slow -= self.closes[0]
        if len(self.closes) >= FAST:
            self.fast -= self.closes[-FAST]
        self.closes.append(close)
        self.fast += close
        self.slow += close
        if len(self.closes) < SLOW:
            return None
        above = self.fast / FAST > self.slow / SLOW
        crossed = self.above is not None and above != self.above
        self.above = above
        if crossed and above and not self.held:
            self.held = True
            return TradeSide.Long, 1.0
        if crossed and not above and self.held:
            self.held = False
            return TradeSide.Short, 1.0
        return None


def run_kavno(table: pa.Table) -> list[tuple[int, float]]:
    series = kavno_feed.candles(table, code="BTCUSDT", interval=CandleInterval.Min1)
    result = kavno_backtest.run(Crossover(), series, cash=1e12, fee=0.0)
    orders = pa.table(result.orders).filter(pa.compute.equal(pa.table(result.orders).column("status"),
                                                             "OrderStatus.Filled"))
    times = orders.column("done_time").cast(pa.int64()).to_pylist()
    return list(zip(times, orders.column("filled_price").to_pylist()))


def run_backtrader(frame) -> list[tuple[int, float]]:
    import backtrader as bt

    fills: list[tuple[int, float]] = []

    class Cross(bt.Strategy):
        def __init__(self):
            self.cross = bt.indicators.CrossOver(bt.indicators.SMA(self.data.close, period=FAST),
                                                 bt.indicators.SMA(self.data.close, period=SLOW))

        def next(self):
            if self.cross[0] > 0 and not self.position:
                self.buy(size=1)
            elif self.cross[0] < 0 and self.position:
                self.close()

        def notify_order(self, order):
            if order.status == order.Completed:
                when = bt.num2date(order.executed.dt)  # UTC, without a zone
                fills.append((int(np.datetime64(when, "ms").astype(np.int64)), order.executed.price))

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.PandasData(dataname=frame, timeframe=bt.TimeFrame.Minutes))
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1e12)
    cerebro.run()
    return fills


def run_backtesting(frame) -> list[tuple[int, float]]:
    import warnings

    import pandas as pd
    from backtesting import Backtest, Strategy
    from backtesting.lib import crossover

    def sma(values, n):
        return pd.Series(values).rolling(n).mean()

    class Cross(Strategy):
        def init(self):
            self.fast = self.I(sma, self.data.Close, FAST)
            self.slow = self.I(sma, self.data.Close, SLOW)

        def next(self):
            if crossover(self.fast, self.slow) and not self.position:
                self.buy(size=1)
            elif crossover(self.slow, self.fast) and self.position:
                self.position.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stats = Backtest(frame, Cross, cash=1e12, commission=0.0, finalize_trades=True).run()
    fills = []
    for trade in stats["_trades"].itertuples():
        fills.append((int(pd.Timestamp(trade.EntryTime).value // 1_000_000), trade.EntryPrice))
        fills.append((int(pd.Timestamp(trade.ExitTime).value // 1_000_000), trade.ExitPrice))
    return fills


def agreement(ours: list[tuple[int, float]], theirs: list[tuple[int, float]]) -> str:
    same = len(set(ours) & set(theirs))
    return f"{len(theirs):,} fills, {same:,} of them ours ({same / max(len(ours), 1):.1%} of our {len(ours):,})"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("-o", "--output")
    args = parser.parse_args(argv)
    table = generated(args.bars)
    frame = table.to_pandas()
    frame.index = frame.pop("open_time").astype("datetime64[ms]")
    frame = frame.rename(columns=str.capitalize)
    contenders = {"kavno_backtest": (run_kavno, table), "backtrader": (run_backtrader, frame),
                  "backtesting.py": (run_backtesting, frame)}
    best: dict[str, float] = {}
    fills: dict[str, list[tuple[int, float]]] = {}
    for _ in range(args.rounds):  # interleaved, the best of each
        for name, (function, data) in contenders.items():
            started = time.perf_counter()
            fills[name] = function(data)
            best[name] = min(best.get(name, float("inf")), time.perf_counter() - started)
    lines = [f"kavno_backtest beside its peers: {args.bars:,} minute bars, best of {args.rounds}, Python "
             f"{sys.version.split()[0]}", "", "| backtest | seconds | bars per second | time against kavno_backtest | "
             "fills |", "|---|---|---|---|---|"]
    for name, seconds in best.items():
        ours = name == "kavno_backtest"
        against = "1.0x" if ours else f"{seconds / best['kavno_backtest']:.1f}x"
        said = f"{len(fills[name]):,} fills" if ours else agreement(fills["kavno_backtest"], fills[name])
        lines.append(f"| {name} | {seconds:.2f} | {args.bars / seconds:,.0f} | {against} | {said} |")
    print("\n".join(lines))
    if args.output:
        with open(args.output, "w") as out:
            out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

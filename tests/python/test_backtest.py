"""kavno_backtest.run() as a strategy author meets it: when and at what price orders fill, what is refused and why,
several instruments in time, the records handed to the strategy, the result tables, and the arguments refused."""

import datetime as dt
import math
import pathlib
import sys

import pytest

import kavno
import kavno_backtest
import kavno_feed
from kavno import CandleInterval, OrderStatus, TradeSide

pa = pytest.importorskip("pyarrow")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
MINUTE = 60_000
START = 1_700_000_040_000  # a Tuesday, 22:14 UTC


def series(bars, code="X", start=START, interval=CandleInterval.Min1):
    """A series of (open, high, low, close) bars, one a minute."""
    return kavno_feed.candles(pa.table({
        "open_time": [start + i * MINUTE for i in range(len(bars))],
        "open": [b[0] for b in bars], "high": [b[1] for b in bars], "low": [b[2] for b in bars],
        "close": [b[3] for b in bars], "volume": [1.0] * len(bars)}), code=code, interval=interval)


def flat(*closes, code="X"):
    return series([(c, c, c, c) for c in closes], code=code)


class Script:
    """A strategy that places the orders it is told to on the bars it is told to, and notes what it is handed."""

    def __init__(self, plan=None):
        self.plan = plan or {}  # bar index -> [(code, side, volume, price), ...]
        self.seen = 0
        self.orders, self.positions, self.ids = [], [], []

    def on_start(self, broker):
        self.broker = broker

    def on_candle(self, bar):
        for code, side, volume, price in self.plan.get(self.seen, ()):
            self.ids.append(self.broker.order(code or bar.code, side, volume, price=price))
        self.seen += 1

    def on_order(self, order):
        self.orders.append((order.id, order.status, order.filled_price))

    def on_position(self, position):
        self.positions.append((position.code, position.side, position.volume, position.price))


def rows(table):
    return pa.table(table).to_pylist()


def test_a_market_order_fills_at_the_next_open_with_fee_and_slippage():
    bars = series([(100, 100, 100, 100), (110, 120, 105, 115), (90, 95, 85, 92)])
    script = Script({0: [(None, TradeSide.Long, 10, None)]})
    result = kavno_backtest.run(script, bars, cash=10_000, fee=0.001, slippage=0.01)
    price = 110 * 1.01
    assert script.orders == [("1", OrderStatus.Submitted, 0.0), ("1", OrderStatus.Filled, price)]
    assert script.positions == [("X", TradeSide.Long, 10.0, price)]
    [order] = rows(result.orders)
    assert order["fee"] == 0.001 * 10 * price and order["status"] == "OrderStatus.Filled"
    assert order["done_time"] == dt.datetime.fromtimestamp((START + MINUTE) / 1000, dt.timezone.utc)
    cash = 10_000 - 10 * price - order["fee"]
    assert [(r["cash"], r["equity"]) for r in rows(result.equity)] == [
        (10_000.0, 10_000.0), (cash, cash + 10 * 115), (cash, cash + 10 * 92)]


def test_the_close_rule_fills_at_the_close_of_the_bar_it_was_placed_on():
    script = Script({0: [(None, TradeSide.Long, 10, None)], 1: [(None, TradeSide.Short, 10, None)]})
    result = kavno_backtest.run(script, flat(100, 105, 90), fill="close", fee=0.0)
    assert [o[2] for o in script.orders if o[1] == OrderStatus.Filled] == [100.0, 105.0]
    assert result.stats["final_equity"] == 10_000 + 50


@pytest.mark.parametrize(("side", "limit", "bars", "filled_on", "price"), [
    (TradeSide.Long, 95.0, [(99, 99, 96, 97), (97, 98, 94, 95)], 1, 95.0),   # trades through on the second
    (TradeSide.Long, 95.0, [(93, 94, 92, 93)], 0, 93.0),                     # opens below: the open is better
    (TradeSide.Long, 95.0, [(99, 99, 96, 97)], None, None),                  # never down to it: never filled
    (TradeSide.Short, 105.0, [(104, 106, 103, 104)], 0, 105.0),
])
def test_a_limit_order_fills_on_a_later_bar_that_trades_through_it(side, limit, bars, filled_on, price):
    plan = {0: [(None, TradeSide.Long, 1, None)]} if side == TradeSide.Short else {}
    plan.setdefault(1, []).append((None, side, 1, limit))
    data = series([(100, 100, 100, 100), (100, 100, 100, 100)] + bars)
    result = kavno_backtest.run(Script(plan), data, fee=0.0)
    order = rows(result.orders)[-1]
    if filled_on is None:
        assert (order["status"], order["done_time"]) == ("OrderStatus.Submitted", None)  # open after the last bar
    else:
        assert (order["status"], order["filled_price"]) == ("OrderStatus.Filled", price)
        assert order["done_time"].timestamp() * 1000 == START + (2 + filled_on) * MINUTE


@pytest.mark.parametrize(("order", "reason"), [
    ((None, TradeSide.Long, math.nan, None), "the volume must be a finite number above 0, not nan"),
    ((None, TradeSide.Long, math.inf, None), "the volume must be a finite number above 0, not inf"),
    ((None, TradeSide.Long, 0, None), "the volume must be a finite number above 0, not 0.0"),
    ((None, TradeSide.Long, 1, 0.0), "the limit price must be a finite number above 0, not 0.0"),
    (("NOPE", TradeSide.Long, 1, None), "unknown instrument 'NOPE'"),
    ((None, TradeSide.Long, 101, None), "needs 10110.10 of margin and fees, and 10000.00 is free"),
    ((None, TradeSide.Short, 1, None), "sells 1.0 X but 0.0 are held, and short selling is off (allow_short=False)"),
])
def test_an_order_that_cannot_be_filled_is_rejected_with_its_reason(order, reason):
    script = Script({0: [order]})
    result = kavno_backtest.run(script, flat(100, 100, 100))
    [row] = rows(result.orders)
    assert (row["status"], row["reason"], row["filled_volume"]) == ("OrderStatus.Rejected", reason, 0.0)
    assert script.orders == [("1", OrderStatus.Rejected, 0.0)] and script.positions == []
    assert result.stats["final_equity"] == 10_000.0


def test_an_infinite_volume_from_on_candle_is_rejected_not_filled():
    class Legacy:
        def on_candle(self, bar):
            return TradeSide.Long, math.inf

    result = kavno_backtest.run(Legacy(), flat(100, 101), fill="close")
    assert {r["status"] for r in rows(result.orders)} == {"OrderStatus.Rejected"}
    assert math.isfinite(result.stats["final_equity"]) and result.stats["trades"] == 0


def test_cash_runs_out_instead_of_going_negative():
    class BuyEveryBar:
        def on_candle(self, bar):
            return TradeSide.Long, 40.0

    result = kavno_backtest.run(BuyEveryBar(), flat(100, 90, 80, 70, 60), fee=0.0, fill="close")
    statuses = [r["status"] for r in rows(result.orders)]
    assert statuses[:3] == ["OrderStatus.Filled", "OrderStatus.Filled", "OrderStatus.Rejected"]
    assert min(r["cash"] for r in rows(result.equity)) >= 0


def test_a_canceled_order_never_fills():
    class PlaceThenCancel(Script):
        def on_candle(self, bar):
            if self.seen == 0:
                self.ids.append(self.broker.order("X", TradeSide.Long, 1, price=50.0))
            elif self.seen == 1:
                self.canceled = (self.broker.cancel(self.ids[0]), self.broker.cancel(self.ids[0]),
                                 self.broker.cancel("nope"))
            self.seen += 1

    script = PlaceThenCancel()
    result = kavno_backtest.run(script, series([(100, 100, 100, 100), (100, 100, 100, 100), (40, 40, 40, 40)]))
    assert script.canceled == (True, False, False)
    assert [r["status"] for r in rows(result.orders)] == ["OrderStatus.Canceled"]


def test_a_short_position_and_its_reversal_are_round_trips():
    script = Script({0: [(None, TradeSide.Short, 2, None)], 1: [(None, TradeSide.Long, 4, None)],
                     2: [(None, TradeSide.Short, 2, None)]})
    result = kavno_backtest.run(script, flat(100, 100, 90, 95, 95), allow_short=True, fee=0.0)
    assert script.positions == [("X", TradeSide.Short, 2.0, 100.0), ("X", TradeSide.Long, 2.0, 90.0),
                                ("X", TradeSide.Long, 0.0, 0.0)]
    trades = rows(result.trades)
    assert [(t["side"], t["entry_price"], t["exit_price"], t["pnl"]) for t in trades] == [
        ("TradeSide.Short", 100.0, 90.0, 20.0), ("TradeSide.Long", 90.0, 95.0, 10.0)]
    assert trades[0]["duration"] == dt.timedelta(minutes=1)
    assert result.stats["win_rate"] == 1.0 and result.stats["profit_factor"] == math.inf


def test_several_instruments_come_in_time_and_share_the_cash():
    a = flat(100, 100, 100, code="A")
    b = series([(10, 10, 10, 10), (12, 12, 12, 12)], code="B", start=START + MINUTE)
    seen = []

    class Both(Script):
        def on_candle(self, bar):
            seen.append((bar.code, bar.close_time))
            if len(seen) == 1:
                self.broker.order("B", TradeSide.Long, 500)  # B has no bar yet: it fills at B's first open
                self.broker.order("A", TradeSide.Long, 30)
                self.broker.order("A", TradeSide.Long, 50)  # A's bar opens first: B then finds 2,000 left

    script = Both()
    result = kavno_backtest.run(script, {"A": a, "B": b}, fee=0.0)
    assert [code for code, _ in seen] == ["A", "A", "B", "A", "B"]
    orders = rows(result.orders)
    assert [r["status"] for r in orders] == ["OrderStatus.Rejected", "OrderStatus.Filled", "OrderStatus.Filled"]
    assert orders[0]["reason"] == "needs 5000.00 of margin and fees, and 2000.00 is free"
    assert len(result.equity) == 3  # one row per instant
    assert rows(result.equity)[-1]["equity"] == 10_000.0
    assert result.stats["buy_and_hold_return"] == pytest.approx((0.0 + 0.2) / 2)


def test_a_stream_runs_as_its_bars_come():
    table = pa.table({"open_time": [START + i * MINUTE for i in range(4)], "open": [1.0, 2.0, 3.0, 4.0],
                      "high": [1.0, 2.0, 3.0, 4.0], "low": [1.0, 2.0, 3.0, 4.0], "close": [1.0, 2.0, 3.0, 4.0],
                      "volume": [1.0] * 4})
    result = kavno_backtest.run(Script({0: [("S", TradeSide.Long, 1, None)]}),
                                kavno_feed.stream(table, code="S", interval=CandleInterval.Min1), fee=0.0)
    assert result.stats["final_equity"] == 10_000 - 2 + 4


def test_the_examples_strategy_with_the_close_rule_keeps_the_demo_numbers():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import backtest as demo
        import strategy
    finally:
        sys.path.remove(str(EXAMPLES))
    closes = [100 + 10 * math.sin(i / 7) + i / 50 for i in range(600)]
    data = flat(*closes)
    report = demo.backtest(strategy.create(), data)
    result = kavno_backtest.run(strategy.create(), data, fill="close", cash=1e9)  # cash that never runs out
    assert len(result.orders) == report.trades > 0
    assert result.stats["final_equity"] - 1e9 == pytest.approx(report.pnl, rel=1e-6)
    assert result.stats["fees"] == pytest.approx(report.fees, rel=1e-12)


@pytest.mark.parametrize(("keyword", "value", "error", "message"), [
    ("cash", 0, ValueError, "run(): cash must be a finite number above 0, not 0"),
    ("cash", "1", TypeError, "run(): cash must be a number, not str"),
    ("fee", -0.1, ValueError, "run(): fee must be a finite number at least 0 and below 1, not -0.1"),
    ("slippage", math.nan, ValueError, "run(): slippage must be a finite number at least 0 and below 1, not nan"),
    ("fill", "open", ValueError, "run(): fill must be 'next_open' or 'close', not 'open'"),
    ("allow_short", 1, TypeError, "run(): allow_short must be True or False, not int"),
    ("leverage", 0, ValueError, "run(): leverage must be a whole number from 1 to 1000, not 0"),
    ("periods_per_year", -1, ValueError, "run(): periods_per_year must be a finite number above 0, not -1"),
])
def test_arguments_out_of_their_range_are_refused(keyword, value, error, message):
    with pytest.raises(error) as raised:
        kavno_backtest.run(Script(), flat(1.0), **{keyword: value})
    assert str(raised.value) == message


@pytest.mark.parametrize(("data", "error", "message"), [
    ([], ValueError, "run(): the data holds no series"),
    ([1], TypeError, "run(): item 0 of the data is int, not a CandleSeries"),
    (5, TypeError, "run(): the data is int; it is a CandleSeries, a dict or list of them (candles_by() gives one), "
                   "or an iterable of Candles in time (stream() gives one)"),
    (iter([]), ValueError, "run(): the data holds no bars"),
    ([object()], TypeError, "run(): item 0 of the data is object, not a CandleSeries"),
    (iter([1]), TypeError, "expected a kavno.Candle, not int"),
])
def test_data_that_is_no_bars_is_refused(data, error, message):
    with pytest.raises(error) as raised:
        kavno_backtest.run(Script(), data)
    assert str(raised.value) == message


def test_what_a_strategy_does_wrong_is_raised_from_run():
    class Raises:
        def on_candle(self, bar):
            raise ZeroDivisionError("in the strategy")

    class Junk:
        def on_candle(self, bar):
            return "buy"

    with pytest.raises(ZeroDivisionError, match="in the strategy"):
        kavno_backtest.run(Raises(), flat(1.0))
    with pytest.raises(TypeError) as raised:
        kavno_backtest.run(Junk(), flat(1.0))
    assert str(raised.value) == "on_candle() returned str; it returns None or (TradeSide, volume)"
    with pytest.raises(TypeError) as raised:
        kavno_backtest.run(object(), flat(1.0))
    assert str(raised.value) == "run(): the strategy (object) has no on_candle(bar) method"


def test_the_broker_places_orders_only_while_its_backtest_runs():
    script = Script()
    kavno_backtest.run(script, flat(1.0))
    with pytest.raises(RuntimeError) as raised:
        script.broker.order("X", TradeSide.Long, 1)
    assert str(raised.value) == ("order(): the backtest is not running; a strategy places and cancels orders from "
                                 "its callbacks (on_start, on_candle, on_order, on_position)")
    assert script.broker.cash == 10_000.0 and script.broker.position("X").volume == 0.0
    with pytest.raises(KeyError):
        script.broker.position("Y")


def test_the_tables_have_arrow_types_and_the_stats_their_documented_names():
    result = kavno_backtest.run(Script({0: [(None, TradeSide.Long, 1, None)], 1: [(None, TradeSide.Short, 1, None)]}),
                                flat(1.0, 2.0, 3.0))
    assert pa.table(result.trades).schema.field("duration").type == pa.duration("ms")
    assert pa.table(result.equity).schema.field("time").type == pa.timestamp("ms", tz="UTC")
    assert result.orders.column_names == tuple(pa.table(result.orders).column_names)
    assert list(result.stats) == list(kavno_backtest.STATISTICS)
    assert result.stats["start"] == kavno.ms_to_date(START + MINUTE - 1)
    assert result.periods_per_year == 252 * 3.0  # no bar on a weekend; the one day holds 3 instants
    assert repr(result).startswith("Result(2023-11-14 22:14 to 2023-11-14 22:16, return ")

"""The benchmark cases: every operation with its input, its contenders, its floor and kavno's targets.

An operation holds kavno and the peers a user would otherwise pick, all given the same values. A peer either gives
the same output as kavno or carries a note saying what it does differently ("keeps the offset", "rounds half to
even"), so that no ratio compares unequal work unlabelled. The floor is the matching call of the `_kavno_floors`
C extension: the same calling convention, reading the same arguments and returning the same kind of object, with no
work in between; for records, a C type of its own with kavno's layout.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import enum
import importlib.util
import json
import pathlib
import sys
import time
import typing
from decimal import ROUND_HALF_UP, Decimal

import kavno

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))  # the strategy of the loops
UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
KAVNO = "kavno"
FLOOR = "floor"


@dataclasses.dataclass
class Contender:
    name: str
    statement: str
    namespace: dict
    note: str = ""  # empty: the same output as kavno's


@dataclasses.dataclass
class Operation:
    name: str
    label: str
    contenders: list[Contender]
    floor: Contender | None = None
    # (reference contender or FLOOR, the largest ratio of kavno to it), in instructions and in time
    targets: list[tuple[str, float]] = dataclasses.field(default_factory=list)
    # the longest a call of kavno may take, in nanoseconds (a target of its own, in time only)
    time_limit_ns: float | None = None
    # calls per callgrind loop; statements that do much work in one call take fewer
    ir_calls: int = 2000
    # what one run of the statement does many times over (1000 bars): its figures are given per one of them
    per: int = 1
    # for inputs that take long to make (a million rows): makes (contenders, floor) when they are first asked for,
    # so that a run of one operation (each runs in its own process under callgrind) makes only its own
    build: typing.Callable[[], tuple[list[Contender], Contender | None]] | None = None

    @property
    def title(self):
        return f"{self.name} {self.label}".strip()

    def everyone(self):
        if self.build is not None:
            self.contenders, self.floor = self.build()
            self.build = None
        return self.contenders + ([self.floor] if self.floor else [])


def write_results(path, result, merge=False):
    """Writes a run's results as JSON; with `merge`, into the rows an earlier run wrote there, each row counted now
    replacing its earlier self in place."""
    path = pathlib.Path(path)
    if merge and path.exists():
        counted = {(row["operation"], row["label"]): row for row in result["rows"]}
        merged = [counted.pop((row["operation"], row["label"]), row) for row in json.loads(path.read_text())["rows"]]
        result = {**result, "rows": merged + list(counted.values())}
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(result, indent=1))


def installed(name):
    try:
        return __import__(name)
    except ImportError:
        return None


CANDLE_FIELDS = [("kind", kavno.TradeKind), ("code", str), ("interval", kavno.CandleInterval),
                 ("open_time", dt.datetime), ("close_time", dt.datetime), ("open", float), ("high", float),
                 ("low", float), ("close", float), ("volume", float), ("amount", float), ("trades", int)]
FrozenCandle = dataclasses.make_dataclass("FrozenCandle", CANDLE_FIELDS, frozen=True, slots=True)
SlottedCandle = dataclasses.make_dataclass("SlottedCandle", CANDLE_FIELDS, slots=True)


TupleCandle = typing.NamedTuple("TupleCandle", CANDLE_FIELDS)


class SlotsCandle:
    __slots__ = tuple(name for name, _ in CANDLE_FIELDS)

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)


class IntStatus(enum.IntEnum):
    Created = 0
    Submitted = 1
    PartialFilled = 2
    Filled = 3
    Canceled = 4
    Rejected = 5


def operations():
    """Every operation, in report order; rows whose modules are missing are left out and said so."""
    ciso8601, pendulum, whenever = installed("ciso8601"), installed("pendulum"), installed("whenever")
    floors, testing, feed = installed("_kavno_floors"), installed("_kavno_testing"), installed("kavno_feed")
    for name, module in (("ciso8601", ciso8601), ("pendulum", pendulum), ("whenever", whenever),
                         ("_kavno_floors", floors), ("_kavno_testing", testing), ("kavno_feed", feed)):
        if module is None:
            print(f"note: {name} is not installed; its rows are left out")

    def floor(name, statement, **namespace):
        """The C floor `name`, given the same arguments as kavno."""
        if floors is None:
            return None
        return Contender(FLOOR, statement, {"f": getattr(floors, name), **namespace}, f"_kavno_floors.{name}")

    out = []
    texts = {"Z": "2024-03-15T10:30:00Z", "+08:00": "2024-03-15T10:30:00+08:00",
             ".123456+08:00": "2024-03-15T10:30:00.123456+08:00"}
    for label, text in texts.items():
        offset = label != "Z"
        contenders = [Contender(KAVNO, "f(s)", {"f": kavno.str_to_date, "s": text})]
        if ciso8601:
            contenders.append(Contender("ciso8601+astimezone", "f(s).astimezone(utc)",
                                        {"f": ciso8601.parse_datetime, "s": text, "utc": UTC}))
            contenders.append(Contender("ciso8601", "f(s)", {"f": ciso8601.parse_datetime, "s": text},
                                        "keeps the offset" if offset else ""))
        contenders.append(Contender("fromisoformat+astimezone", "f(s).astimezone(utc)",
                                    {"f": dt.datetime.fromisoformat, "s": text, "utc": UTC}))
        if whenever:
            contenders.append(Contender("whenever", "f(s).to_stdlib()", {"f": whenever.Instant.parse_iso, "s": text}))
        if pendulum:
            contenders.append(Contender("pendulum.parse", "f(s)", {"f": pendulum.parse, "s": text},
                                        "returns its own DateTime subclass"))
        targets = [(FLOOR, 1.3), ("ciso8601", 0.92), ("ciso8601", 0.85)] if not offset else [(FLOOR, 1.45)]
        out.append(Operation("str_to_date", label, contenders, floor("datetime_from_str", "f(s)", s=text), targets))

    for label, value, floor_name in (("no fraction", dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), "str25"),
                                     ("microseconds", dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC), "str32")):
        contenders = [Contender(KAVNO, "f(d)", {"f": kavno.date_to_str, "d": value}),
                      Contender("isoformat", "d.isoformat()", {"d": value})]
        if whenever:
            contenders.append(Contender("whenever", "I(d).format_iso()", {"I": whenever.Instant, "d": value},
                                        "writes Z for the offset"))
        out.append(Operation("date_to_str", label, contenders, floor(floor_name, "f(d)", d=value), [(FLOOR, 1.15)]))

    ts = 1_700_000_000_123
    contenders = [Contender(KAVNO, "f(ts)", {"f": kavno.ms_to_date, "ts": ts}),
                  Contender("epoch+timedelta", "epoch + td(milliseconds=ts)",
                            {"epoch": EPOCH, "td": dt.timedelta, "ts": ts}),
                  Contender("fromtimestamp", "f(ts / 1000, utc)", {"f": dt.datetime.fromtimestamp, "ts": ts, "utc": UTC},
                            "through a double: inexact for large timestamps")]
    if whenever:
        contenders.append(Contender("whenever", "f(ts, unit='millisecond').to_stdlib()",
                                    {"f": whenever.Instant.from_timestamp, "ts": ts}))
    out.append(Operation("ms_to_date", str(ts), contenders, floor("datetime_from_int", "f(ts)", ts=ts), [(FLOOR, 1.3)]))

    day = dt.datetime(2024, 5, 17, 13, 45, 12, 345678, tzinfo=UTC)
    out.append(Operation("truncate_to_day", "13:45:12.345678", [
        Contender(KAVNO, "f(d)", {"f": kavno.truncate_to_day, "d": day}),
        Contender("replace", "d.replace(hour=0, minute=0, second=0, microsecond=0)", {"d": day}),
    ], floor("datetime_from_datetime", "f(d)", d=day), [(FLOOR, 1.3)]))

    out.append(Operation("now_ms", "", [
        Contender(KAVNO, "f()", {"f": kavno.now_ms}),
        Contender("time_ns()//10**6", "f() // 1_000_000", {"f": time.time_ns}),
    ], floor("clock_int", "f()")))
    out.append(Operation("now_date", "", [
        Contender(KAVNO, "f()", {"f": kavno.now_date}),
        Contender("datetime.now", "f(utc)", {"f": dt.datetime.now, "utc": UTC}),
    ], floor("clock_datetime", "f()")))

    quantum = Decimal("0.01")
    for value in (2.675, 1234.56789):
        out.append(Operation("safe_float", f"{value!r}, 2", [
            Contender(KAVNO, "f(x, 2)", {"f": kavno.safe_float, "x": value}),
            Contender("Decimal.quantize", "float(D(repr(x)).quantize(q, h))",
                      {"D": Decimal, "x": value, "q": quantum, "h": ROUND_HALF_UP}),
            Contender("round", "round(x, 2)", {"x": value}, "rounds the binary value half to even"),
        ], floor("new_float", "f(x, 2)", x=value), [(FLOOR, 3.0)]))

    status = kavno.OrderStatus.Filled
    out.append(Operation("enum ==", "member == member", [
        Contender(KAVNO, "a == b", {"a": status, "b": kavno.OrderStatus.Filled}),
        Contender("IntEnum", "a == b", {"a": IntStatus.Filled, "b": IntStatus.Filled}),
        Contender("int", "a == b", {"a": 3, "b": int("3")}, "a plain int, specialised by the interpreter"),
    ]))
    out.append(Operation("enum ==", "member == 3", [
        Contender(KAVNO, "a == 3", {"a": status}),
        Contender("IntEnum", "a == 3", {"a": IntStatus.Filled}),
        Contender("int", "a == 3", {"a": int("3")}, "a plain int, specialised by the interpreter"),
    ]))

    if testing is not None:
        bar = testing.make_candle(kind=0, code=b"BTCUSDT", interval=0, open_time=1_710_498_600_000,
                                  close_time=1_710_498_659_999, open=71000.0, high=71250.5, low=70990.0,
                                  close=71200.0, volume=12.5, amount=889000.0, trades=1204)
        fields = {name: getattr(bar, name) for name in SlotsCandle.__slots__}
        slots, frozen = SlotsCandle(**fields), FrozenCandle(**fields)
        held = "hands back the object it holds"
        for name, kind in (("close", "float"), ("trades", "int"), ("code", "str"), ("interval", "enum"),
                           ("open_time", "datetime")):
            contenders = [Contender(KAVNO, f"bar.{name}", {"bar": bar}),
                          Contender("__slots__", f"bar.{name}", {"bar": slots}, held),
                          Contender("frozen dataclass", f"bar.{name}", {"bar": frozen}, held)]
            if name == "close":
                contenders.append(Contender("complex.real", "c.real", {"c": complex(71200.0, 1.0)}))
            out.append(Operation("attribute read", f"{name} ({kind})", contenders))
        out.append(Operation("record creation", "Candle", [
            Contender(KAVNO, "make(1)", {"make": testing.create_candles}),
        ], floor("new_candles", "f(1)"), [(FLOOR, 1.3)]))
        if feed is not None and floors is not None:
            out += feed_operations(feed, fields, floors)
    return out


KEYWORDS = ("make(kind=kind, code=code, interval=interval, open_time=open_time, close_time=close_time, open=open, "
            "high=high, low=low, close=close, volume=volume, amount=amount, trades=trades)")


def feed_operations(feed, fields, floors):
    """kavno_feed: a Candle from Python's keywords, a series over a pyarrow Table, a step of a series, and a
    strategy's loop over bars, each beside what users write instead."""
    factory = Contender(FLOOR, KEYWORDS, {"make": floors.make_candle, **fields},
                        "a C factory: the same keywords converted and copied into a record of kavno's layout")
    out = [Operation("record creation from Python", "make_candle, keywords written out",
                     [Contender(KAVNO, KEYWORDS, {"make": feed.make_candle, **fields}), *keyword_peers(fields)],
                     factory, [(FLOOR, 1.3), ("msgspec.Struct", 1.4)])]
    if importlib.util.find_spec("pyarrow") is None:
        return out
    # pyarrow and NumPy are imported by the operations that use them, when they are built.

    def columns(rows):
        import numpy as np

        start = 1_704_067_200_000
        prices = 42_000.0 + (np.arange(rows) % 977) * 0.5
        made = {"open_time": np.arange(start, start + rows * 60_000, 60_000, dtype=np.int64), "open": prices,
                "high": prices + 1.0, "low": prices - 1.0, "close": prices, "volume": np.ones(rows)}
        for column in made.values():
            column.flags.writeable = False
        return made

    def table(made):
        import pyarrow as pa

        return pa.table({"open_time": pa.array(made["open_time"], pa.timestamp("ms", "UTC")),
                         **{name: made[name] for name in ("open", "high", "low", "close", "volume")}})

    def big():
        return table(columns(1_000_000))

    def reading():
        return [Contender(KAVNO, "f(t, code='BTCUSDT', interval=0)", {"f": feed.candles, "t": big()})], None

    def exporting():
        import pyarrow as pa

        rows = big()
        return [Contender(KAVNO, "table(s)", {"table": pa.table, "s": feed.candles(rows, code="BTCUSDT", interval=0)}),
                Contender("candles()", "f(t, code='BTCUSDT', interval=0)", {"f": feed.candles, "t": rows},
                          "the other way: reads and checks the same rows")], None

    def tabling():
        import pyarrow as pa

        orders = [feed.make_order(id=f"o-{i}", code="BTCUSDT", side=i % 2, price=100.0 + i, volume=1.0,
                                  create_time=60_000 * i, status=3, fee=0.1) for i in range(100_000)]
        dicts = [{name: (str(value) if type(value).__name__ in ("TradeKind", "TradeType", "TradeSide", "OrderStatus")
                         else value) for name, value in feed.fields(order).items()} for order in orders]
        return [Contender(KAVNO, "pa.table(table(o))", {"pa": pa, "table": feed.table, "o": orders}),
                Contender("pa.Table.from_pylist", "pa.Table.from_pylist(d)", {"pa": pa, "d": dicts},
                          "from dicts of the same values, enumerations as plain strings")], None

    out.append(Operation("candles() over a pyarrow Table", "1,000,000 rows", [], time_limit_ns=30e6, ir_calls=4,
                         build=reading))
    out.append(Operation("a CandleSeries into pyarrow", "1,000,000 rows", [], targets=[("candles()", 1.0)],
                         ir_calls=4, build=exporting))
    def column():
        import pyarrow as pa

        series = feed.candles(big(), code="BTCUSDT", interval=0)[1:]
        return [Contender(KAVNO, "s.column('close')", {"s": series}),
                Contender("pa.table(s).column", "pa.table(s).column('close').to_numpy()", {"pa": pa, "s": series},
                          "exports every column, then takes one")], None

    out.append(Operation("a column for NumPy", "1,000,000 rows", [], targets=[("pa.table(s).column", 1.0)],
                         ir_calls=200, build=column))
    out.append(Operation("records to a table", "100,000 Orders", [], targets=[("pa.Table.from_pylist", 2.0)],
                         ir_calls=2, build=tabling))
    out += feed_input_operations(feed, floors, columns, table)
    out += per_bar_operations(feed, floors, lambda: columns(1000), table)
    return out


def feed_input_operations(feed, floors, columns, table):
    """kavno_feed's inputs as users have them, per row: times as text, a pickled series, a CSV file of bars, and a
    table of many instruments, each beside the route a user takes otherwise."""
    rows = 200_000

    def text_times():
        import pyarrow as pa

        bars = table(columns(rows))
        milliseconds = bars.column("open_time").cast(pa.int64())
        # as pandas and many exchanges' files write them: "2024-01-01 00:00:00+00:00"
        text = pa.compute.strftime(bars.column("open_time").cast(pa.timestamp("s", "UTC")),
                                   format="%Y-%m-%d %H:%M:%S+00:00")
        return [Contender(KAVNO, "f(t, code='X', interval=0)", {"f": feed.candles, "t": bars.set_column(0, "open_time", text)}),
                Contender("int64 milliseconds", "f(t, code='X', interval=0)",
                          {"f": feed.candles, "t": bars.set_column(0, "open_time", milliseconds)},
                          "the same rows with the times as integers")], None

    def pickled(direction):
        import pickle

        def build():
            bars = table(columns(rows))
            series = feed.candles(bars, code="X", interval=0)
            statement = "dumps(s, protocol=5)" if direction == "dumps" else "loads(d)"
            # pickle's own part: the same nine columns as bytes, copied into the pickle and out of it
            columns_only = {name: bytes(8 * rows) for name in ("open_time", "close_time", "open", "high", "low",
                                                               "close", "volume", "amount", "trades")}
            return [Contender(KAVNO, statement, {"dumps": pickle.dumps, "loads": pickle.loads, "s": series,
                                                 "d": pickle.dumps(series, protocol=5)}),
                    Contender("candles()", "f(t, code='X', interval=0)", {"f": feed.candles, "t": bars},
                              "reads and checks the same rows from a pyarrow Table"),
                    Contender("pickle of the columns' bytes", statement,
                              {"dumps": pickle.dumps, "loads": pickle.loads, "s": columns_only,
                               "d": pickle.dumps(columns_only, protocol=5)},
                              "a dict of nine bytes objects as long as the series' columns: what pickle itself "
                              "copies, with nothing made or checked")], None
        return build

    def csv_file():
        import tempfile

        made = columns(rows)
        path = pathlib.Path(tempfile.mkdtemp()) / "bars.csv"
        with path.open("w") as out:
            out.write("open_time_ms,open,high,low,close,volume\n")
            for i in range(rows):
                out.write(",".join([str(made["open_time"][i])] + [repr(float(made[name][i])) for name in
                                                                  ("open", "high", "low", "close", "volume")]) + "\n")
        path = str(path)
        contenders = [Contender(KAVNO, "f(p, code='X', interval=0)", {"f": feed.candles, "p": path})]
        parses = "parses the file into a table; no bar rules"
        for name, statement, module in (("pyarrow.csv", "m.csv.read_csv(p)", "pyarrow"),
                                         ("polars.read_csv", "m.read_csv(p)", "polars"),
                                         ("duckdb.read_csv", "m.read_csv(p).arrow()", "duckdb")):
            loaded = installed(module)
            if loaded is not None:
                if module == "pyarrow":
                    import pyarrow.csv  # noqa: F401
                contenders.append(Contender(name, statement, {"m": loaded, "p": path},
                                            parses + "; with its own threads, whose instructions are not counted"))
        floor = None if floors is None else Contender(
            FLOOR, "f(p)", {"f": floors.csv_from_chars, "p": path},
            "the file read a block at a time and each field parsed by std::from_chars; nothing checked or kept")
        return contenders, floor

    def by_instrument(instruments):
        def build():
            import numpy as np
            import pyarrow as pa

            made = columns(rows)
            per = rows // instruments
            codes = np.tile(np.array([f"S{i:05d}" for i in range(instruments)]), per)
            times = np.repeat(made["open_time"][:per], instruments)
            bars = pa.table({"symbol": codes, "open_time": pa.array(times, pa.timestamp("ms", "UTC")),
                             **{name: made[name] for name in ("open", "high", "low", "close", "volume")}})
            contenders = [Contender(KAVNO, "f(t, by='symbol', interval=0)", {"f": feed.candles_by, "t": bars})]
            pl = installed("polars")
            if pl is not None:
                contenders.append(Contender(
                    "polars partition_by + candles()",
                    "{p['symbol'][0]: f(p.drop('symbol'), code=p['symbol'][0], interval=0) "
                    "for p in df.partition_by('symbol', maintain_order=True)}",
                    {"f": feed.candles, "df": pl.from_arrow(bars)},
                    "partition_by runs on polars' threads too, whose instructions are not counted"))
            return contenders, None
        return build

    def resampling():
        bars = table(columns(rows))
        series = feed.candles(bars, code="X", interval=0)
        contenders = [Contender(KAVNO, "s.resample(hour)", {"s": series, "hour": kavno.CandleInterval.Hour1})]
        pl = installed("polars")
        if pl is not None:
            statement = ("f(df.group_by_dynamic('open_time', every='1h', closed='left', label='left').agg("
                         "pl.col('open').first(), pl.col('high').max(), pl.col('low').min(), pl.col('close').last(), "
                         "pl.col('volume').sum()), code='X', interval=hour)")
            contenders.append(Contender("polars group_by_dynamic + candles()", statement,
                                        {"f": feed.candles, "df": pl.from_arrow(bars), "pl": pl,
                                         "hour": kavno.CandleInterval.Hour1},
                                        "keeps the last hour even while it is open; on polars' threads too"))
        return contenders, None

    return [
        Operation("resample() to hours", "per row", [], targets=[("polars group_by_dynamic + candles()", 1.0)],
                  ir_calls=2, per=rows, build=resampling),
        Operation("candles() over text times", "per row", [], targets=[("int64 milliseconds", 2.0)], ir_calls=2,
                  per=rows, build=text_times),
        Operation("pickle.dumps(series)", "per row", [], targets=[("candles()", 1.5)], ir_calls=2, per=rows,
                  build=pickled("dumps")),
        Operation("pickle.loads(series)", "per row", [], targets=[("candles()", 1.5)], ir_calls=2, per=rows,
                  build=pickled("loads")),
        Operation("candles() over a CSV file", "per row", [], targets=[(FLOOR, 1.1)], ir_calls=2, per=rows,
                  build=csv_file),
        Operation("candles_by(), 100 instruments", "per row", [],
                  targets=[("polars partition_by + candles()", 1.0)], ir_calls=2, per=rows, build=by_instrument(100)),
        Operation("candles_by(), 10,000 instruments", "per row", [],
                  targets=[("polars partition_by + candles()", 1.0)], ir_calls=1, per=rows,
                  build=by_instrument(10_000)),
    ]


def keyword_peers(fields):
    """What a user could make a candle of instead, each called with the twelve keywords written out."""
    peers = []
    msgspec = installed("msgspec")
    if msgspec is not None:
        struct = msgspec.defstruct("CandleStruct", [(name, kind) for name, kind in CANDLE_FIELDS])
        peers.append(Contender("msgspec.Struct", KEYWORDS, {"make": struct, **fields},
                               "holds the objects it is given; types are checked only when decoding"))
    peers.append(Contender("NamedTuple", KEYWORDS, {"make": TupleCandle, **fields}, "holds the objects it is given"))
    peers.append(Contender("dataclass(slots=True)", KEYWORDS, {"make": SlottedCandle, **fields},
                           "holds the objects it is given"))
    return peers


def per_bar_operations(feed, floors, columns_of, table):
    """What a backtest pays once a bar: one step of a series and a read of the close, and the strategy's loop, each
    over 1000 bars and given per bar; beside them the loops users write over other libraries' rows."""
    rows_note = "a dict of Python objects per row, every row converted before the first"

    def inputs():
        import pyarrow as pa

        bars = table(columns_of())
        return bars, bars.append_column("interval", pa.array([0] * bars.num_rows, pa.int8())), \
            feed.candles(bars, code="BTCUSDT", interval=0), installed("polars"), installed("pandas")

    def stepping():
        bars, _, series, pl, pd = inputs()
        step = [Contender(KAVNO, "for bar in s: bar.close", {"s": series}),
                Contender("pyarrow to_pylist()", "for row in t.to_pylist(): row['close']", {"t": bars}, rows_note)]
        if pl is not None:
            step.append(Contender("polars iter_rows(named=True)", "for row in df.iter_rows(named=True): row['close']",
                                  {"df": pl.from_arrow(bars)}, "a dict of Python objects per row"))
        if pd is not None:
            step.append(Contender("pandas itertuples()", "for row in df.itertuples(): row.close",
                                  {"df": bars.to_pandas()}, "a namedtuple of Python objects per row"))
        columns = columns_of()
        same_layout = floors.Series(columns["open_time"], columns["open"], columns["high"], columns["low"],
                                    columns["close"], columns["volume"], "BTCUSDT")
        return step, Contender(FLOOR, "for bar in s: bar.close", {"s": same_layout},
                               "a C type of kavno's Candle layout over the same columns: a new record a step, both "
                               "times broken into calendar fields, the code copied")

    def looping():
        _, with_interval, series, pl, pd = inputs()
        loop = [Contender(KAVNO, "for bar in s: on_candle(bar)", {"s": series, "on_candle": crossover().on_candle}),
                Contender("pyarrow to_pylist()", "for row in t.to_pylist(): on_candle(row)",
                          {"t": with_interval, "on_candle": dict_row_strategy().on_candle},
                          rows_note + "; the strategy reads row['close']")]
        if pl is not None:
            loop.append(Contender("polars iter_rows(named=True)", "for row in df.iter_rows(named=True): on_candle(row)",
                                  {"df": pl.from_arrow(with_interval), "on_candle": dict_row_strategy().on_candle},
                                  "a dict of Python objects per row; the strategy reads row['close']"))
        if pd is not None:
            loop.append(Contender("pandas itertuples()", "for row in df.itertuples(): on_candle(row)",
                                  {"df": with_interval.to_pandas(), "on_candle": crossover().on_candle},
                                  "a namedtuple of Python objects per row, the same strategy"))
        return loop, None

    def merging(count):
        def build():
            import heapq
            import operator

            bars = table(columns_of())
            # the same 1000 bars in all, dealt out to `count` series in turn
            many = [feed.candles(bars, code=f"S{i}", interval=0)[i::count] for i in range(count)]
            return [Contender(KAVNO, "for bar in merge(*m): bar.close", {"merge": feed.merge, "m": many}),
                    Contender("a series step", "for bar in s: bar.close", {"s": feed.candles(bars, code="A",
                                                                                              interval=0)}),
                    Contender("heapq.merge", "for bar in merge(*m, key=key): bar.close",
                              {"merge": heapq.merge, "m": many, "key": operator.attrgetter("close_time")},
                              "ties in the order given too, by a key read from each Candle")], None
        return build

    def streaming():
        import pyarrow as pa

        bars = table(columns_of())
        batches = bars.to_batches(max_chunksize=250)
        return [Contender(KAVNO, "for bar in stream(reader(schema, batches), code='X', interval=0): bar.close",
                          {"stream": feed.stream, "reader": pa.RecordBatchReader.from_batches, "schema": bars.schema,
                           "batches": batches}),
                Contender("a series step", "for bar in s: bar.close", {"s": feed.candles(bars, code="X", interval=0)},
                          "over a series made beforehand")], None

    def building():
        made = columns_of()
        rows = [(int(made["open_time"][i]), float(made["close"][i])) for i in range(1000)]
        statement = ("b = builder(code='X', interval=0)\nfor t, c in rows:\n    b.append(open_time=t, close=c)\n"
                     "    b.series()[-1].close")
        return [Contender(KAVNO, statement, {"builder": feed.SeriesBuilder, "rows": rows}),
                Contender("make_candle", "for t, c in rows:\n    make(code='X', open_time=t, close=c).close",
                          {"make": feed.make_candle, "rows": rows}, "a Candle alone: nothing kept or checked against "
                                                                    "the bar before"),
                Contender("candles() again each bar", "times, closes = [], []\nfor t, c in rows:\n"
                          "    times.append(t); closes.append(c)\n"
                          "    f({'open_time': np.array(times), 'open': np.array(closes), 'high': np.array(closes), "
                          "'low': np.array(closes), 'close': np.array(closes), 'volume': np.zeros(len(times))}, "
                          "code='X', interval=0)[-1].close",
                          {"f": feed.candles, "rows": rows, "np": __import__("numpy")},
                          "the route without a builder: the whole history read and checked again for each bar")], None

    def backtesting(count):
        def build():
            import kavno_backtest

            class Idle:
                def on_candle(self, bar):
                    return None

            import numpy as np
            import pyarrow as pa

            # 100 bars an instrument: the same 1000 bars for one, ten times as many (in time) for 100
            made = table(columns_of())
            rows = made.num_rows * (1 if count == 1 else 10)
            step = int(made.column("open_time")[1].as_py().timestamp() * 1000 - made.column("open_time")[0]
                       .as_py().timestamp() * 1000) if count != 1 else 0
            bars = made if count == 1 else pa.table({
                "open_time": pa.array(made.column("open_time")[0].as_py().timestamp() * 1000 + np.arange(rows) * step,
                                      pa.int64()),
                **{name: np.tile(made.column(name).to_numpy(), 10) for name in ("open", "high", "low", "close",
                                                                                 "volume")}})
            one = feed.candles(bars, code="A", interval=0)
            data = one if count == 1 else [feed.candles(bars, code=f"S{i}", interval=0)[i::count] for i in range(count)]
            return [Contender(KAVNO, "run(idle, data)", {"run": kavno_backtest.run, "idle": Idle(), "data": data},
                              "the whole run: its loop and fills, the equity curve (the result's tables and "
                              "statistics are made when read)"
                              + ("" if count == 1 else "; 10,000 bars dealt out to 100 series, merged in time")),
                    Contender("a bare loop", "for bar in s: idle.on_candle(bar)", {"s": one, "idle": Idle()},
                              "a series stepped and the strategy called, nothing else")], None
        return build

    return [Operation("per bar: a series step and bar.close", "over 1000 bars", [], targets=[(FLOOR, 1.5)],
                      ir_calls=20, per=1000, build=stepping),
            Operation("per bar: SeriesBuilder append and series()[-1]", "over 1000 bars", [],
                      targets=[("make_candle", 2.0)], ir_calls=10, per=1000, build=building),
            Operation("per bar: stream() of 4 batches", "over 1000 bars", [], targets=[("a series step", 1.2)],
                      ir_calls=20, per=1000, build=streaming),
            Operation("per bar: merge() of 2 series", "over 1000 bars", [], targets=[("a series step", 1.2)],
                      ir_calls=20, per=1000, build=merging(2)),
            Operation("per bar: merge() of 100 series", "over 1000 bars", [], targets=[("a series step", 1.2)],
                      ir_calls=20, per=1000, build=merging(100)),
            Operation("per bar: the strategy's on_candle", "over 1000 bars", [], ir_calls=10, per=1000,
                      build=looping),
            Operation("per bar: kavno_backtest.run() of an idle strategy, 1 instrument", "over 1000 bars", [],
                      targets=[("a bare loop", 1.5)], ir_calls=10, per=1000, build=backtesting(1)),
            Operation("per bar: kavno_backtest.run() of an idle strategy, 100 instruments", "over 10,000 bars", [],
                      targets=[("a bare loop", 2.0)], ir_calls=2, per=10_000, build=backtesting(100))]


def crossover():
    """The moving-average strategy of examples/strategy.py, as the demo engine and the backtests run it."""
    import strategy

    return strategy.create()


def dict_row_strategy():
    """examples/strategy.py's strategy with its reads of the bar written for rows that are dicts (bar["close"]), as a
    user of to_pylist() or iter_rows() writes it: made from the strategy's own source, so the work is the same."""
    import inspect
    import textwrap

    import strategy

    source = textwrap.dedent(inspect.getsource(strategy.MovingAverageCrossover.on_candle))
    for field in ("interval", "close"):
        source = source.replace(f"bar.{field}", f'bar["{field}"]')
    namespace = dict(vars(strategy))
    exec(source.replace("def on_candle(self, bar: Candle)", "def on_candle(self, bar: dict)"), namespace)
    made = type("DictRowCrossover", (strategy.MovingAverageCrossover,), {"on_candle": namespace["on_candle"]})
    return made()

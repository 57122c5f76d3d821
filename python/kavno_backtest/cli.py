"""python -m kavno_backtest FILES... --strategy FILE: a backtest of files of bars as they were downloaded.

Each FILE is a CSV file (gzip-compressed too: .csv.gz), a Parquet file or a folder of Parquet files. A CSV file may
have a header or none: a headerless one of 6 columns is open_time,open,high,low,close,volume and one of 12 an
exchange's klines (open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,
taker_buy_quote_volume,ignore); the columns of any other are named 1, 2, 3... Column names are matched without regard
to case (Open is open), a time column named open_time(_ms), time, timestamp, date, datetime or ts is the open time, and
--columns names the others (kavno's name = the file's: open_time=ts,amount=quote_volume). The code is --code, or the
file name up to its first - or . (BTCUSDT-1m-2024-01.csv is BTCUSDT); the interval is --interval, or the one the
bars are apart most often.
"""

from __future__ import annotations

import argparse
import collections
import gzip
import importlib.util
import inspect
import math
import pathlib
import sys
from collections.abc import Sequence
from typing import Any

import kavno
import kavno_feed

from . import STATISTICS, Result, run

KLINE_COLUMNS = ["open_time", "open", "high", "low", "close", "volume", "close_time", "quote_volume", "count",
                 "taker_buy_volume", "taker_buy_quote_volume", "ignore"]
BAR_COLUMNS = ["open_time", "open", "high", "low", "close", "volume"]
TIME_NAMES = ("open_time", "open_time_ms", "time", "timestamp", "date", "datetime", "ts")
INTERVAL_MS = {"Min1": 60_000, "Min5": 300_000, "Min15": 900_000, "Hour1": 3_600_000, "Day1": 86_400_000}
PERCENT = {"total_return", "annual_return", "buy_and_hold_return", "annual_volatility", "max_drawdown", "win_rate",
           "average_trade", "best_trade", "worst_trade", "exposure"}


class Refused(Exception):
    """A file or an option that cannot be used, said as the command line says it."""


def first_line(path: pathlib.Path) -> str:
    opener = gzip.open if path.suffix == ".gz" else open
    try:
        with opener(path, "rt", encoding="utf-8-sig", errors="replace") as file:
            return file.readline().strip()
    except (OSError, EOFError) as error:
        raise Refused(f"{path}: {error}") from None


def is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_table(path: pathlib.Path) -> Any:
    """The file as a pyarrow Table."""
    import pyarrow.csv
    import pyarrow.dataset
    import pyarrow.parquet

    if path.is_dir():
        return pyarrow.dataset.dataset(path, format="parquet").to_table()
    if not path.exists():
        raise Refused(f"{path}: no such file")
    if path.suffix == ".parquet":
        return pyarrow.parquet.read_table(path)
    fields = first_line(path).split(",")
    options = pyarrow.csv.ReadOptions()
    if fields and all(is_number(field) for field in fields if field):  # no header
        names = {6: BAR_COLUMNS, 12: KLINE_COLUMNS}.get(len(fields), [str(i + 1) for i in range(len(fields))])
        options = pyarrow.csv.ReadOptions(column_names=names)
    try:
        return pyarrow.csv.read_csv(path, read_options=options)
    except pyarrow.ArrowInvalid as error:
        raise Refused(f"{path}: not a CSV file of bars ({error})") from None


def column_names(table: Any, given: dict[str, str]) -> dict[str, str]:
    """kavno's name -> the table's, for the columns named otherwise: --columns first, then names matched without
    regard to case, and the first time column of a known name as open_time."""
    names = dict(given)
    lower = {name.lower(): name for name in table.column_names}
    for field in ("open", "high", "low", "close", "volume", "amount", "trades", "close_time"):
        if field not in names and field not in table.column_names and field in lower:
            names[field] = lower[field]
    if "open_time" not in names and "open_time" not in table.column_names:
        for candidate in TIME_NAMES:
            if candidate in lower:
                names["open_time"] = lower[candidate]
                break
    return names


def interval_of(table: Any, names: dict[str, str], time_unit: str | None, path: pathlib.Path) -> kavno.CandleInterval:
    """The interval the bars are apart most often."""
    import pyarrow as pa
    import pyarrow.compute as pc

    time_name = names.get("open_time", "open_time")
    if time_name not in table.column_names:
        raise Refused(f"{path}: no time column ({', '.join(TIME_NAMES)}) among {', '.join(table.column_names)}; name it "
                      "with --columns open_time=THE_FILE'S_COLUMN")
    if table.num_rows < 2:
        raise Refused(f"{path}: too few bars to tell their interval; give it with --interval")
    column = table.column(time_name)
    if pa.types.is_timestamp(column.type) or pa.types.is_date(column.type):
        values = column.cast(pa.timestamp("ms")).cast(pa.int64())
        scale: float = 1
    elif pa.types.is_integer(column.type):
        values = column
        scale = {"s": 1000, "ms": 1, "us": 0.001, "ns": 0.000001}[time_unit or "ms"]
    else:
        raise Refused(f"{path}: the times are {column.type}; give the interval with --interval")
    steps = pc.subtract(values.slice(1), values.slice(0, len(values) - 1)).to_pylist()
    common, _ = collections.Counter(steps).most_common(1)[0]
    for name, milliseconds in INTERVAL_MS.items():
        if common * scale == milliseconds:
            return getattr(kavno.CandleInterval, name)
    raise Refused(f"{path}: bars {common * scale:g} ms apart are of no interval kavno knows (Min1, Min5, Min15, Hour1, "
                  "Day1); if the times are not milliseconds, say their unit with --time-unit s|us|ns, or resample "
                  "them first")


def explain(path: pathlib.Path, error: Exception) -> str:
    """What candles() said of the file, with the option that fixes it."""
    text = str(error)
    if "has no column" in text:
        return f"{path}: {text}; on the command line: --columns NAME=THE_FILE'S_COLUMN"
    if "time" in text and ("unit" in text or "1970" in text or "year" in text):
        return f"{path}: {text}; if the times are not milliseconds, say their unit with --time-unit s|ms|us|ns"
    return f"{path}: {text}"


def load(paths: Sequence[pathlib.Path], args: argparse.Namespace) -> dict[str, Any]:
    """The series of every file, by code."""
    given = dict(pair.split("=", 1) for pair in args.columns.split(",")) if args.columns else {}
    series: dict[str, Any] = {}
    for path in paths:
        table = read_table(path)
        names = column_names(table, given)
        interval = getattr(kavno.CandleInterval, args.interval) if args.interval else \
            interval_of(table, names, args.time_unit, path)
        options: dict[str, Any] = {"interval": interval, "columns": names or None}
        if args.time_unit:
            options["time_unit"] = args.time_unit
        try:
            if args.by:
                found = kavno_feed.candles_by(table, by=args.by, **options)
            else:
                code = args.code or path.name.split("-")[0].split(".")[0]
                found = {code: kavno_feed.candles(table, code=code, **options)}
        except (ValueError, TypeError) as error:
            raise Refused(explain(path, error)) from None
        for code, bars in found.items():
            if code in series:
                raise Refused(f"{path}: {code} again (another file holds it too); give each file its own --code")
            series[str(code)] = bars.resample(getattr(kavno.CandleInterval, args.resample)) if args.resample else bars
    return series


def load_strategy(path: pathlib.Path, parameters: dict[str, Any]) -> Any:
    spec = importlib.util.spec_from_file_location(path.stem, path)
    if not path.is_file() or spec is None or spec.loader is None:
        raise Refused(f"--strategy {path}: no such Python file")
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(path.parent))
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(path.parent))
    make = getattr(module, "create", None)
    if make is None:
        raise Refused(f"--strategy {path}: the file has no create() that makes the strategy")
    accepted = inspect.signature(make).parameters
    unknown = [name for name in parameters if name not in accepted]
    if unknown and not any(p.kind == p.VAR_KEYWORD for p in accepted.values()):
        raise Refused(f"--param {unknown[0]}: {path.name}'s create() takes no such parameter "
                      f"(it takes {', '.join(accepted) or 'none'})")
    return make(**parameters)


def parameter(text: str) -> tuple[str, Any]:
    name, _, value = text.partition("=")
    if not name or not _:
        raise argparse.ArgumentTypeError(f"{text!r} is not name=value")
    for kind in (int, float):
        try:
            return name, kind(value)
        except ValueError:
            pass
    return name, value


def shown(name: str, value: Any) -> str:
    if name in PERCENT and isinstance(value, float) and math.isfinite(value):
        return f"{value:.2%}"
    if isinstance(value, float):
        return f"{value:,.4f}" if math.isfinite(value) else str(value)
    return str(value)


def report(result: Result, series: dict[str, Any], strategy: Any) -> list[str]:
    stats = result.stats
    bars = sum(len(s) for s in series.values())
    intervals = sorted({str(s.interval).rpartition(".")[2] for s in series.values()})
    lines = [f"{len(series)} instrument{'s' if len(series) != 1 else ''} ({', '.join(list(series)[:5])}"
             f"{', ...' if len(series) > 5 else ''}), {bars:,} bars of {', '.join(intervals)}, "
             f"{stats['start']:%Y-%m-%d %H:%M} to {stats['end']:%Y-%m-%d %H:%M} UTC"]
    width = max(len(name) for name in STATISTICS)
    lines += [f"  {name:<{width}}  {shown(name, stats[name])}" for name in STATISTICS if name not in ("start", "end")]
    if len(result.orders) == 0:
        wanted = getattr(strategy, "interval", None)
        given = ", ".join(intervals)
        if wanted is not None and str(wanted).rpartition(".")[2] not in intervals:
            lines.append(f"the strategy placed no order: it trades {str(wanted).rpartition('.')[2]} bars (its "
                         f"interval) and was given {given}; pass --param interval=... or --resample")
        else:
            lines.append(f"the strategy placed no order over {bars:,} bars of {given}: check that it trades bars of "
                         "that interval, and that its windows fit in the data")
    return lines


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kavno_backtest", description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("files", nargs="+", type=pathlib.Path, metavar="FILE")
    parser.add_argument("--strategy", type=pathlib.Path, required=True, help="the strategy file (its create())")
    parser.add_argument("--param", action="append", type=parameter, default=[], metavar="NAME=VALUE",
                        help="a keyword for the strategy's create(); again for each")
    parser.add_argument("--columns", help="kavno's column names = the file's: open_time=ts,amount=quote_volume")
    parser.add_argument("--time-unit", choices=["s", "ms", "us", "ns"], help="the unit of integer times (ms)")
    parser.add_argument("--by", metavar="COLUMN", help="the column that names each bar's instrument")
    parser.add_argument("--code", help="the instrument's code (the file name up to its first - or . by default)")
    parser.add_argument("--interval", choices=list(INTERVAL_MS), help="the bars' interval (what the data says)")
    parser.add_argument("--resample", choices=list(INTERVAL_MS), help="run on bars of this coarser interval")
    parser.add_argument("--cash", type=float, default=10_000.0)
    parser.add_argument("--fee", type=float, default=0.001)
    parser.add_argument("--slippage", type=float, default=0.0)
    parser.add_argument("--fill", choices=["next_open", "close"], default="next_open")
    parser.add_argument("--allow-short", action="store_true")
    parser.add_argument("--plot", type=pathlib.Path, metavar="FILE.png",
                        help="the report as a picture: equity against buy and hold, drawdown, fills, statistics")
    parser.add_argument("--html", type=pathlib.Path, metavar="FILE.html",
                        help="the report as an interactive page that needs nothing else (plotly)")
    args = parser.parse_args(argv)
    for option, path, module in (("--plot", args.plot, "matplotlib"), ("--html", args.html, "plotly")):
        if path is not None and importlib.util.find_spec(module) is None:
            parser.error(f"{option} needs {module}: pip install {module} (or the kavno[report] extra)")
        if path is not None and not path.resolve().parent.is_dir():
            parser.error(f"{option} {path}: no folder {path.parent} to write it in")
    try:
        series = load(args.files, args)
        strategy = load_strategy(args.strategy, dict(args.param))
        result = run(strategy, series, cash=args.cash, fee=args.fee, slippage=args.slippage, fill=args.fill,
                     allow_short=args.allow_short)
    except Refused as error:
        print(f"kavno_backtest: {error}", file=sys.stderr)
        return 2
    except (ValueError, TypeError) as error:
        print(f"kavno_backtest: {error}", file=sys.stderr)
        return 2
    print("\n".join(report(result, series, strategy)))
    from . import report as reports

    if args.plot is not None:
        reports.save_png(result, args.plot)
        print(f"picture: {args.plot}")
    if args.html is not None:
        reports.save_html(result, args.html)
        print(f"page: {args.html}")
    return 0

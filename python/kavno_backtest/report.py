"""Reports of a backtest that a person looks at: a PNG (matplotlib) and a self-contained interactive HTML page
(plotly, its script inside the page). Both show the equity against buy-and-hold in percent, the drawdown in percent,
the price of each instrument with its fills, and the statistics.

    kavno_backtest.report.save_png(result, "run.png")
    kavno_backtest.report.save_html(result, "run.html")   # zoom into any month; hover a fill for its order
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
from typing import Any

import numpy as np

from . import STATISTICS, Result

MOST_INSTRUMENTS = 4  # price panels drawn; the statistics cover them all
BUY, SELL = "#1a9850", "#d73027"


def _arrow(table: Any) -> Any:
    import pyarrow as pa

    return pa.table(table)


def _curves(result: Result) -> dict[str, np.ndarray]:
    """Times (ms), equity and buy-and-hold as returns in percent, and the drawdown in percent, per instant."""
    equity = _arrow(result.equity)
    times = equity.column("time").cast("int64").to_numpy()
    values = equity.column("equity").to_numpy()
    cash = result.cash
    peaks = np.maximum.accumulate(np.maximum(values, cash))
    held = np.zeros(len(times))
    series = result.series
    for bars in series.values():
        table = _arrow(bars)
        closes = table.column("close").to_numpy()
        close_times = table.column("close_time").cast("int64").to_numpy()
        at = np.searchsorted(close_times, times, side="right") - 1  # the last close at or before each instant
        known = at >= 0
        held += np.where(known, closes[np.clip(at, 0, None)] / closes[0] - 1, 0.0)
    held = held / max(len(series), 1)
    return {"times": times, "equity": (values / cash - 1) * 100, "held": held * 100,
            "drawdown": (values / peaks - 1) * 100}


@dataclasses.dataclass
class Fills:
    """One instrument's filled orders: time (ms), price, whether a buy, and the text a hover shows."""

    times: np.ndarray
    prices: np.ndarray
    buys: np.ndarray
    texts: list[str]


def _fills(result: Result) -> dict[str, Fills]:
    import pyarrow.compute as pc

    orders = _arrow(result.orders)
    filled = orders.filter(pc.equal(orders.column("status"), "OrderStatus.Filled"))
    found: dict[str, tuple[list[int], list[float], list[bool], list[str]]] = {}
    for row in filled.to_pylist():
        times, prices, buys, texts = found.setdefault(row["code"], ([], [], [], []))
        times.append(int(row["done_time"].timestamp() * 1000))
        prices.append(row["filled_price"])
        buys.append(row["side"] == "TradeSide.Long")
        texts.append(f"order {row['id']}: {row['side'].rpartition('.')[2].lower()} {row['filled_volume']:g} "
                     f"{row['code']} at {row['filled_price']:.6g}, fee {row['fee']:.4g}, "
                     f"{row['type'].rpartition('.')[2].lower()} placed {row['create_time']:%Y-%m-%d %H:%M}")
    return {code: Fills(np.asarray(times), np.asarray(prices), np.asarray(buys, dtype=bool), texts)
            for code, (times, prices, buys, texts) in found.items()}


def _stat_text(name: str, value: Any) -> str:
    if hasattr(value, "strftime"):
        return value.strftime("%Y-%m-%d %H:%M")
    if name in ("total_return", "annual_return", "buy_and_hold_return", "annual_volatility", "max_drawdown",
                "win_rate", "average_trade", "best_trade", "worst_trade", "exposure") and isinstance(value, float):
        return f"{value:.2%}" if math.isfinite(value) else str(value)
    if isinstance(value, float):
        return f"{value:,.4g}" if math.isfinite(value) else str(value)
    return str(value)


def _thinned(times: np.ndarray, values: np.ndarray, most: int) -> tuple[np.ndarray, np.ndarray]:
    """At most about `most` points: the least and greatest value of each run, which is all a picture can show."""
    if len(values) <= most:
        return times, values
    runs = len(values) // (most // 2)
    usable = len(values) // runs * runs
    shaped = values[:usable].reshape(-1, runs)
    low, high = shaped.argmin(axis=1), shaped.argmax(axis=1)
    picks = np.sort(np.concatenate([low, high]) + np.repeat(np.arange(len(shaped)) * runs, 2))
    return times[picks], values[picks]


def figure(result: Result) -> Any:
    """The report as a matplotlib Figure."""
    import matplotlib.figure

    curves = _curves(result)
    fills = _fills(result)
    codes = list(result.series)[:MOST_INSTRUMENTS]
    when = curves["times"].astype("datetime64[ms]")
    fig = matplotlib.figure.Figure(figsize=(13, 4 + 2.2 * len(codes)), layout="constrained")
    grid = fig.add_gridspec(2 + len(codes), 2, width_ratios=[3, 1], height_ratios=[2, 1] + [2] * len(codes))
    equity_axes = fig.add_subplot(grid[0, 0])
    equity_axes.plot(when, curves["equity"], color="#2166ac", linewidth=1, label="strategy", gid="equity")
    equity_axes.plot(when, curves["held"], color="#999999", linewidth=1, label="buy and hold", gid="buy_and_hold")
    equity_axes.axhline(0, color="black", linewidth=0.5)
    equity_axes.set_ylabel("return, %")
    equity_axes.legend(loc="upper left")
    drawdown_axes = fig.add_subplot(grid[1, 0], sharex=equity_axes)
    drawdown_axes.fill_between(when, curves["drawdown"], 0, color=SELL, alpha=0.4, gid="drawdown")
    drawdown_axes.set_ylabel("drawdown, %")
    for place, code in enumerate(codes):
        axes = fig.add_subplot(grid[2 + place, 0], sharex=equity_axes)
        table = _arrow(result.series[code])
        times, closes = _thinned(table.column("close_time").cast("int64").to_numpy(),
                                 table.column("close").to_numpy(), 4000)
        axes.plot(times.astype("datetime64[ms]"), closes, color="#4d4d4d", linewidth=0.8, gid=f"price {code}")
        if code in fills:
            mine = fills[code]
            for buys, marker, colour, label in ((True, "^", BUY, "buys"), (False, "v", SELL, "sells")):
                chosen = mine.buys == buys
                axes.scatter(mine.times[chosen].astype("datetime64[ms]"), mine.prices[chosen], marker=marker,
                             color=colour, s=18, zorder=3, label=f"{label} ({int(chosen.sum())})",
                             gid=f"{label} {code}")
            axes.legend(loc="upper left")
        axes.set_ylabel(code)
    table_axes = fig.add_subplot(grid[:, 1])
    table_axes.axis("off")
    cells = [[name.replace("_", " "), _stat_text(name, result.stats[name])] for name in STATISTICS]
    drawn = table_axes.table(cellText=cells, loc="upper center", colWidths=[0.6, 0.4], gid="statistics")
    drawn.auto_set_font_size(False)
    drawn.set_fontsize(9)
    fig.suptitle(f"{', '.join(result.series) or 'the bars'}: return {result.stats['total_return']:.2%}, buy and hold "
                 f"{result.stats['buy_and_hold_return']:.2%}")
    return fig


def save_png(result: Result, path: str | pathlib.Path) -> None:
    figure(result).savefig(path, dpi=100)


def html_figure(result: Result) -> Any:
    """The report as a plotly Figure: the equity and buy-and-hold, the drawdown, each instrument's price with its
    fills (hover one for its order), and the statistics, on one time axis that zooms together."""
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    curves = _curves(result)
    fills = _fills(result)
    codes = list(result.series)[:MOST_INSTRUMENTS]
    rows = 2 + len(codes)
    fig = make_subplots(rows=rows, cols=2, shared_xaxes=True, column_widths=[0.78, 0.22], vertical_spacing=0.03,
                        row_heights=[2, 1] + [2] * len(codes),
                        specs=[[{"type": "xy"}, {"type": "table", "rowspan": rows}]] + [[{"type": "xy"}, None]] *
                        (rows - 1))
    when = curves["times"]  # milliseconds on date axes: a page a third the size of one of date texts
    fig.add_trace(go.Scattergl(x=when, y=curves["equity"], name="strategy, %", line={"color": "#2166ac"}), 1, 1)
    fig.add_trace(go.Scattergl(x=when, y=curves["held"], name="buy and hold, %", line={"color": "#999999"}), 1, 1)
    fig.add_trace(go.Scattergl(x=when, y=curves["drawdown"], name="drawdown, %", fill="tozeroy",
                               line={"color": SELL}), 2, 1)
    for place, code in enumerate(codes):
        table = _arrow(result.series[code])
        times, closes = _thinned(table.column("close_time").cast("int64").to_numpy(),
                                 table.column("close").to_numpy(), 500_000)
        fig.add_trace(go.Scattergl(x=times, y=closes, name=code,
                                   line={"color": "#4d4d4d", "width": 1}), 3 + place, 1)
        if code in fills:
            mine = fills[code]
            for buys, symbol, colour, label in ((True, "triangle-up", BUY, "buys"),
                                                (False, "triangle-down", SELL, "sells")):
                chosen = mine.buys == buys
                fig.add_trace(go.Scatter(x=mine.times[chosen], y=mine.prices[chosen],
                                         mode="markers", name=f"{code} {label}",
                                         marker={"symbol": symbol, "color": colour, "size": 9},
                                         hovertext=[t for t, b in zip(mine.texts, mine.buys) if b == buys],
                                         hoverinfo="text"), 3 + place, 1)
        fig.update_yaxes(title_text=code, row=3 + place, col=1)
    fig.add_trace(go.Table(header={"values": ["statistic", "value"]},
                           cells={"values": [[name.replace("_", " ") for name in STATISTICS],
                                             [_stat_text(name, result.stats[name]) for name in STATISTICS]]}), 1, 2)
    fig.update_xaxes(type="date")
    fig.update_yaxes(title_text="return, %", row=1, col=1)
    fig.update_yaxes(title_text="drawdown, %", row=2, col=1)
    fig.update_layout(height=420 + 260 * len(codes), title=f"{', '.join(result.series) or 'the bars'}: return "
                      f"{result.stats['total_return']:.2%}, buy and hold {result.stats['buy_and_hold_return']:.2%}",
                      hovermode="closest")
    return fig


def save_html(result: Result, path: str | pathlib.Path) -> None:
    """A page that needs nothing else: plotly's script is inside it."""
    html_figure(result).write_html(path, include_plotlyjs=True, full_html=True)

"""The benchmark results as one table (`report.py table DIR`) or as docs/performance.md (`report.py markdown DIR`).

DIR holds what `make bench` and `make bench-ir` wrote: timing-X.Y.json and ir-X.Y.json for each CPython, and the
reports of the engines (host.txt and what else the benchmarks add).
"""

import argparse
import datetime as dt
import json
import pathlib
import platform
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from cases import FLOOR, KAVNO  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load(directory):
    """{version: {"time": rows by title, "ir": rows by title}}, newest version first."""
    found = {}
    for path in sorted(directory.glob("*.json")):
        match = re.fullmatch(r"(timing|ir)-(\d+\.\d+t?)\.json", path.name)
        if not match:
            continue
        data = json.loads(path.read_text())
        kind = "time" if match.group(1) == "timing" else "ir"
        rows = {f"{row['operation']} {row['label']}".strip(): row for row in data["rows"]}
        found.setdefault(match.group(2), {})[kind] = {"rows": rows, "meta": data}
    # Newest first, a free-threaded build after its GIL twin.
    order = lambda item: ([int(p) for p in item[0].rstrip("t").split(".")], not item[0].endswith("t"))  # noqa: E731
    return dict(sorted(found.items(), key=order, reverse=True))


def titles(results):
    seen = []
    for kinds in results.values():
        for measured in kinds.values():
            for title in measured["rows"]:
                if title not in seen:
                    seen.append(title)
    return seen


def ratio_text(value):
    return f"{value:.2f}x" if value is not None else ""


def judged_text(value, limit):
    """A ratio against its limit, with a third decimal where two would show a missed target as the limit itself."""
    if value is not None and value > limit and round(value, 2) <= limit:
        return f"{value:.3f}x"
    return ratio_text(value)


def ir_of(kinds, title):
    row = kinds.get("ir", {}).get("rows", {}).get(title)
    return row["ir"] if row else {}


def time_of(kinds, title):
    row = kinds.get("time", {}).get("rows", {}).get(title)
    return (row["ns"], row["ratios"]) if row else ({}, {})


def row_of(kinds, title):
    return kinds.get("ir", {}).get("rows", {}).get(title) or kinds.get("time", {}).get("rows", {}).get(title)


def verdicts(kinds, title):
    """(reference, limit, instruction ratio, time ratio, met) for each target of the row, judged on instructions
    where they were counted and on time otherwise."""
    row = row_of(kinds, title)
    ir = ir_of(kinds, title)
    _, time_ratios = time_of(kinds, title)
    out = []
    for reference, limit in (row or {}).get("targets", []):
        ir_ratio = ir[KAVNO] / ir[reference] if KAVNO in ir and reference in ir else None
        time_ratio = time_ratios.get(reference)
        # Instructions judge where they were counted; a run with timings alone is judged on its time ratio.
        judged = ir_ratio if ir_ratio is not None else time_ratio
        met = judged is not None and judged <= limit
        out.append((reference, limit, ir_ratio, time_ratio, met))
    return out


def time_limit(kinds, title):
    """(limit, measured) in nanoseconds for a row whose kavno call has a time limit of its own, else None."""
    row = kinds.get("time", {}).get("rows", {}).get(title)
    if not row or not row.get("time_limit_ns"):
        return None
    return row["time_limit_ns"], row["ns"][KAVNO]


def target_lines(kinds, title):
    """(target, instructions measured, time measured, met) as texts for every target of the row, a time limit
    included."""
    for reference, limit, ir_ratio, time_ratio, met in verdicts(kinds, title):
        yield f"at most {limit}x {reference}", judged_text(ir_ratio, limit), judged_text(time_ratio, limit), met
    if limited := time_limit(kinds, title):
        limit, measured = limited
        yield f"at most {limit / 1e6:.0f} ms a call", "", f"{measured / 1e6:.1f} ms", measured <= limit


def contender_lines(kinds, title):
    row = row_of(kinds, title)
    ns, time_ratios = time_of(kinds, title)
    ir = ir_of(kinds, title)
    names = list(ir or ns)
    for name in names:
        note = row["notes"].get(name, "same output" if name not in (KAVNO, FLOOR) else "")
        ir_value = ir.get(name)
        ir_ratio = ir[KAVNO] / ir_value if ir_value and KAVNO in ir and name != KAVNO else None
        yield name, note, ns.get(name), time_ratios.get(name), ir_value, ir_ratio


def table(results):
    lines = []
    for version, kinds in results.items():
        lines.append(f"== CPython {version}")
        lines.append(f"{'operation':34} {'contender':26} {'ns':>8} {'kavno/it':>9} {'Ir':>8} {'kavno/it':>9}")
        for title in titles({version: kinds}):
            for i, (name, note, ns, time_ratio, ir, ir_ratio) in enumerate(contender_lines(kinds, title)):
                ns_text = f"{ns:8.1f}" if ns is not None else " " * 8
                ir_text = f"{ir:8.0f}" if ir is not None else " " * 8
                lines.append(f"{title if i == 0 else '':34} {name:26} {ns_text} {ratio_text(time_ratio):>9} "
                             f"{ir_text} {ratio_text(ir_ratio):>9}")
            for target, ir_text, time_text, met in target_lines(kinds, title):
                measured = [f"{text} in {unit}" for text, unit in
                            ((ir_text, "instructions"), (time_text, "time")) if text]
                lines.append(f"{'':34} target: {target}: {', '.join(measured)}: {'met' if met else 'MISSED'}")
    return "\n".join(lines)


# The report's charts: which rows each family holds (a regular expression on the row's title), and its file in docs/.
FAMILIES = [
    ("date entries", r"^(str_to_date|date_to_str|ms_to_date|truncate_to_day|now_ms|now_date|safe_float)",
     "performance-dates.png"),
    ("the per-bar path", r"^(per bar|a backtest of CSV bars|record creation Candle)", "performance-per-bar.png"),
    ("records and series from Python data", r"^(record creation from Python|candles\(\)|a CandleSeries into|records to)",
     "performance-feed.png"),
]
KAVNO_COLOUR, PEER_COLOUR, FLOOR_COLOUR = "#2166ac", "#d6604d", "#969696"


def gives_same_output(row, name):
    """A peer without a note gives kavno's output; one whose note says what it does gives other output, unless the
    note begins by saying that the output is the same."""
    note = row["notes"].get(name, "")
    return not note or note.startswith("same output")


def chart_rows(kinds, pattern):
    """(title, kavno, (peer name, value, same output), floor) in instructions and in time for each row of a family:
    the peer is the cheapest that gives the same output, or the cheapest of all (marked) where none does."""
    rows = []
    for title in titles({"": kinds}):
        if not re.search(pattern, title):
            continue
        row = row_of(kinds, title)
        ns, _ = time_of(kinds, title)
        by_kind = {}
        for kind, values in (("ir", ir_of(kinds, title)), ("time", ns)):
            if KAVNO not in values:
                continue
            peers = {name: value for name, value in values.items() if name not in (KAVNO, FLOOR)}
            same = {name: value for name, value in peers.items() if gives_same_output(row, name)}
            pool = same or peers
            best = min(pool, key=pool.get) if pool else None
            by_kind[kind] = (values[KAVNO], (best, pool[best], bool(same)) if best else None, values.get(FLOOR))
        if by_kind:
            rows.append((title, by_kind))
    return rows


def draw_family(results, family, pattern, path):
    """One chart of a family: for each CPython, instructions and interleaved time side by side, each row's kavno,
    best peer and floor as bars relative to kavno's (log scale), with their figures written on them."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    versions = [v for v, kinds in results.items() if chart_rows(kinds, pattern)]
    if not versions:
        return False
    height = max(len(chart_rows(results[v], pattern)) for v in versions)
    inches = 0.75 + max(0.62 * height, 2.0) * len(versions)  # a panel of one row still has room for its labels
    figure, axes = plt.subplots(len(versions), 2, figsize=(13, inches), squeeze=False)
    for line, version in enumerate(versions):
        rows = chart_rows(results[version], pattern)
        for column, (kind, unit) in enumerate((("ir", "instructions"), ("time", "ns"))):
            axis = axes[line][column]
            axis.set_title(f"CPython {version}: {'instructions (callgrind)' if kind == 'ir' else 'time, interleaved'}",
                           fontsize=10)
            labels, largest = [], 1.0
            for y, (title, by_kind) in enumerate(rows):
                labels.append(title.replace(" over 1000 bars", "").replace(", keywords written out", " (keywords)")
                              .replace("a backtest of CSV bars per bar", "a backtest per bar: demo engine")
                              .replace(", a strategy that does nothing", ", idle strategy"))
                if kind not in by_kind:
                    axis.text(1.04, y, "counted only, not timed", va="center", fontsize=7, style="italic")
                    continue
                ours, peer, floor = by_kind[kind]
                bars = [("kavno", ours, KAVNO_COLOUR, "")]
                if peer:
                    name, value, same = peer
                    bars.append((name if same else f"{name}*", value, PEER_COLOUR, "" if same else "//"))
                if floor:
                    bars.append(("floor", floor, FLOOR_COLOUR, ""))
                for offset, (name, value, colour, hatch) in enumerate(bars):
                    at = y + (offset - 1) * 0.27
                    largest = max(largest, value / ours)
                    axis.barh(at, value / ours, height=0.25, color=colour, hatch=hatch, edgecolor="white")
                    shown = f"{value:,.0f}" if value >= 10 else f"{value:.1f}"
                    axis.text(value / ours * 1.04, at, f"{name} {shown} {unit if offset == 0 else ''}".rstrip(),
                              va="center", fontsize=7)
            axis.set_yticks(range(len(rows)), labels, fontsize=8)
            axis.invert_yaxis()
            axis.set_xscale("log")
            axis.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}x"))
            axis.axvline(1.0, color=KAVNO_COLOUR, linewidth=0.6)
            axis.set_xlabel("relative to kavno (1x = kavno; shorter is cheaper)", fontsize=8)
            axis.tick_params(axis="x", labelsize=7)
            axis.grid(axis="x", alpha=0.3)
            axis.set_xlim(0.3, max(largest, 10) * 250)  # room for the figures written after the longest bar
    figure.suptitle(f"kavno: {family} (kavno, its best peer, the floor; * a peer that gives other output)",
                    fontsize=11)
    figure.tight_layout(rect=(0, 0, 1, 1 - 0.4 / inches))  # the title above the first panels, not over them
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def markdown(results, directory):
    newest = next(iter(results))
    kinds = results[newest]
    meta = (kinds.get("time") or kinds.get("ir"))["meta"]
    lines = [
        "# kavno performance",
        "",
        f"Measured on {dt.date.today().isoformat()} with `make bench` (time) and `make bench-ir` (instructions), "
        f"CPython {' and '.join(results)}, {meta.get('machine', platform.platform())}.",
        "",
        "- **Time** is nanoseconds per call with the contenders of a row interleaved in rounds inside one process; "
        "a ratio is the median of the per-round ratios, so that the machine's drift (two shared cores) falls on "
        "every contender alike.",
        "- **Instructions** (Ir) per call are counted by valgrind's callgrind: (Ir(2N) - Ir(N)) / N for the "
        "statement, less the same for an empty loop. They do not depend on the machine's load, so they are what "
        "the targets are judged on; the time ratios confirm them.",
        "- **Peers** give the same output as kavno unless the row says what they do differently.",
        "- **floor** is the least an entry of that kind can cost: a call to the `_kavno_floors` C extension with the "
        "same calling convention that reads its arguments as any implementation must (the text's bytes, the int's "
        "value, the datetime's fields and zone) and returns the same kind of object, doing nothing else (a UTC "
        "datetime from the datetime C API, a new 25- or 32-character str, a new float, `clock_gettime` and an int). "
        "For records it is a C type of its own with kavno's Candle layout: a series over the same columns that makes "
        "one such record a step (both times broken into calendar fields, the code copied), and a factory that "
        "converts and copies the same keywords as `make_candle`; it shares no code with kavno.",
        "- A row **per bar** runs its statement over 1000 bars and gives the figures per bar.",
        "",
        "## Targets",
        "",
        "Judged on instructions where they were counted (the time ratios stand in the tables below), on every "
        "CPython measured.",
        "",
        "| operation | target | " + " | ".join(f"CPython {version}" for version in results) + " |",
        "|---|---|" + "---:|" * len(results),
    ]
    for title in titles(results):
        verdict_texts = {}
        for version, version_kinds in results.items():
            for target, ir_text, time_text, met in target_lines(version_kinds, title):
                shown = ir_text or time_text
                verdict_texts.setdefault(target, {})[version] = f"{shown} met" if met else f"**{shown} missed**"
        for target, by_version in verdict_texts.items():
            cells = " | ".join(by_version.get(version, "") for version in results)
            lines.append(f"| {title} | {target} | {cells} |")
    lines += ["", "## Charts", ""]
    for family, pattern, name in FAMILIES:
        if draw_family(results, family, pattern, ROOT / "docs" / name):
            lines += [f"![{family}: kavno, its best peer and the floor, instructions and time]({name})", ""]
    for version, version_kinds in results.items():
        lines += ["", f"## CPython {version}", "",
                  "| operation | contender | what it does | ns | kavno / it | Ir | kavno / it |",
                  "|---|---|---|---:|---:|---:|---:|"]
        for title in titles({version: version_kinds}):
            for i, (name, note, ns, time_ratio, ir, ir_ratio) in enumerate(contender_lines(version_kinds, title)):
                ns_text = f"{ns:.1f}" if ns is not None else ""
                ir_text = f"{ir:.0f}" if ir is not None else ""
                lines.append(f"| {title if i == 0 else ''} | {name} | {note} | {ns_text} | {ratio_text(time_ratio)} | "
                             f"{ir_text} | {ratio_text(ir_ratio)} |")
    host = directory / "host.txt"
    if host.exists() and (rate := re.search(r"candles per second: (\d+)", host.read_text())):
        lines += ["", "## The demo engine", "",
                  f"`make demo`'s engine ran the moving-average strategy at **{int(rate.group(1)):,} candles per "
                  "second** (each candle made through the producer API, handed to Python, read and compared there)."]
    for extra in sorted(directory.glob("*.md")):
        lines += ["", extra.read_text().rstrip()]
    lines += changes_since_baseline(results)
    notes = ROOT / "benchmarks" / "NOTES.md"
    if notes.exists():
        lines += ["", notes.read_text().rstrip()]
    (ROOT / "docs" / "performance.md").write_text("\n".join(lines) + "\n")
    print(f"wrote {ROOT / 'docs' / 'performance.md'}")


def changes_since_baseline(results):
    """kavno's instructions per call now against the committed counts of 0.1.0, for each CPython that has both."""
    lines = []
    for path in sorted((ROOT / "benchmarks").glob("ir-0.1.0-*.json")):
        version = path.stem.removeprefix("ir-0.1.0-")
        now = results.get(version, {}).get("ir", {}).get("rows", {})
        before = {f"{row['operation']} {row['label']}".strip(): row["ir"].get(KAVNO)
                  for row in json.loads(path.read_text())["rows"]}
        rows = [(title, before[title], now[title]["ir"][KAVNO]) for title in now
                if before.get(title) and KAVNO in now[title]["ir"]]
        if not rows:
            continue
        lines += ["", f"## Changes since 0.1.0 (CPython {version}, kavno's instructions per call)", "",
                  "| operation | 0.1.0 | now | change |", "|---|---:|---:|---:|"]
        lines += [f"| {title} | {old:.0f} | {new:.0f} | {(new - old) / old:+.0%} |" for title, old, new in rows]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["table", "markdown"])
    parser.add_argument("directory", type=pathlib.Path)
    args = parser.parse_args()
    results = load(args.directory)
    if not results:
        raise SystemExit(f"no results in {args.directory}: run make bench and make bench-ir first")
    print(table(results)) if args.what == "table" else markdown(results, args.directory)


if __name__ == "__main__":
    main()

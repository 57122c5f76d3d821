"""Where each test runs. A test is in one tier, said by its marker (none for the native tier); `make test` runs the
native and child-process tiers under every CPython and the engine and tooling tiers once, under the newest, while
the sanitizer and memcheck runs take only the tiers whose native code they can watch.

KAVNO_TIERS=native,child_process selects tiers (all of them when unset); KAVNO_SHARD=K/N keeps every Nth test from
the Kth, for runs split over processes that pytest-xdist cannot start (memcheck); KAVNO_TEST_SUMMARY=FILE writes
what ran per tier as JSON; KAVNO_TEST_BUDGET=KIND holds each tier's summed test time against its budget of that
kind in the pyproject.toml of pytest's root ([tool.kavno.test-budget]) and fails the run when a tier takes more than half as long again.
"""

import json
import os
import pathlib
import tomllib

import pytest

TIERS = {
    "native": "reaches kavno's or kavno_feed's native code in this process: every CPython, ASan, memcheck",
    "child_process": "runs kavno's native code in child processes of the same CPython (fatal stops, shutdown, "
                     "allocation failures, other interpreters): every CPython and ASan (the children inherit its "
                     "runtime); memcheck follows no child",
    "engine": "runs the demo engine, which is built against the newest CPython: under it, and under ASan with the "
              "engine built for ASan",
    "tooling": "pure-Python tooling, or builds and scripts in child processes (plots, the benchmark report, typing, "
               "the README word for word, the sweep's process handling): once, under the newest CPython",
}
MARKED = [tier for tier in TIERS if tier != "native"]
OVERRUN = 1.5  # a tier may take this much of its budget before the run fails


def tier_of(keywords):
    """The tier of a test from its keywords (an item's, or the copy a report carries across pytest-xdist)."""
    for tier in MARKED:
        if tier in keywords:
            return tier
    return "native"


# What ran, per tier: counted where reports arrive (the controller, under pytest-xdist; its workers count nothing).
RESULTS = {tier: {"passed": 0, "failed": 0, "skipped": 0, "seconds": 0.0} for tier in TIERS}
IN_WORKER = False


def pytest_configure(config):
    global IN_WORKER
    IN_WORKER = hasattr(config, "workerinput")  # what pytest-xdist gives its workers (a child pytest has none)
    for tier in MARKED:
        config.addinivalue_line("markers", f"{tier}: the {tier} tier, which {TIERS[tier]}")


def pytest_collection_modifyitems(config, items):
    chosen = os.environ.get("KAVNO_TIERS")
    wanted = set(TIERS) if not chosen else set(chosen.split(","))
    unknown = wanted - set(TIERS)
    if unknown:
        raise pytest.UsageError(f"KAVNO_TIERS names no tier {sorted(unknown)}; the tiers are {list(TIERS)}")
    keep = [item for item in items if tier_of(item.keywords) in wanted]
    shard = os.environ.get("KAVNO_SHARD")
    if shard:
        index, count = (int(part) for part in shard.split("/"))
        if not 1 <= index <= count:
            raise pytest.UsageError(f"KAVNO_SHARD={shard}: K/N with K from 1 to N")
        keep = keep[index - 1::count]
    dropped = [item for item in items if item not in set(keep)]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = keep


def pytest_runtest_logreport(report):
    if IN_WORKER:
        return
    results = RESULTS[tier_of(report.keywords)]
    results["seconds"] += report.duration
    if report.when == "call" or (report.when == "setup" and not report.passed):
        results["failed" if report.failed else "skipped" if report.skipped else "passed"] += 1
    elif report.when == "teardown" and report.failed:
        results["failed"] += 1


def budgets(config, kind):
    """The budgets of `kind` in the pyproject.toml of pytest's root; none where it keeps none (a suite a test runs
    in a child pytest, which inherits the environment)."""
    path = config.rootpath / "pyproject.toml"
    table = tomllib.loads(path.read_text()).get("tool", {}).get("kavno", {}).get("test-budget") if path.is_file() else None
    if table is None:
        return {}
    if kind not in table:
        raise pytest.UsageError(f"KAVNO_TEST_BUDGET={kind}: pyproject.toml has budgets for {sorted(table)}")
    return table[kind]


def overruns(results, budget):
    """The tiers that took more than OVERRUN times their budget, as lines to print."""
    return [f"{tier}: {results[tier]['seconds']:.1f} s of tests against a budget of {budget[tier]} s"
            for tier in TIERS if tier in budget and results[tier]["seconds"] > OVERRUN * budget[tier]]


def pytest_sessionfinish(session):
    if IN_WORKER:
        return
    summary = os.environ.get("KAVNO_TEST_SUMMARY")
    if summary:
        path = pathlib.Path(summary)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(RESULTS, indent=1))
    kind = os.environ.get("KAVNO_TEST_BUDGET")
    if kind:
        lines = overruns(RESULTS, budgets(session.config, kind))
        if lines:
            reporter = session.config.pluginmanager.get_plugin("terminalreporter")
            for line in [f"TEST TIME OVER BUDGET ({kind}): a tier took more than {OVERRUN}x its budget; make it "
                         "cheaper or raise its budget in pyproject.toml and docs/ci.md", *lines]:
                reporter.write_line(line, red=True, bold=True)
            session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if IN_WORKER:
        return
    ran = [f"{tier} {r['passed'] + r['failed']} ({r['seconds']:.0f} s)" for tier, r in RESULTS.items()
           if r["passed"] + r["failed"] + r["skipped"]]
    if ran:
        terminalreporter.write_line("tiers: " + ", ".join(ran))

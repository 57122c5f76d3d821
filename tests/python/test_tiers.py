"""The tiers say where each test runs: KAVNO_TIERS selects them, KAVNO_SHARD splits what is selected, the summary
counts each tier, and a tier whose tests take more than half again their budget fails the run loudly."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.tooling
HERE = pathlib.Path(__file__).resolve().parent
SUITE = """import time

import pytest


def test_native():
    pass


@pytest.mark.child_process
def test_in_a_child():
    pass


@pytest.mark.engine
def test_of_the_engine():
    pytest.skip("no engine here")


@pytest.mark.tooling
def test_tooling():
    time.sleep(0.3)
"""


def run_suite(tmp_path, budget="plain = {native = 60, tooling = 60}", **environment):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["tiers"]\n')
    shutil.copy(HERE / "tiers.py", tmp_path)
    (tmp_path / "test_suite.py").write_text(SUITE)
    (tmp_path / "pyproject.toml").write_text(f"[tool.pytest.ini_options]\n\n[tool.kavno.test-budget]\n{budget}\n")
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("KAVNO_TIERS", "KAVNO_SHARD", "KAVNO_TEST_"))}
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:xdist", "-q",
                           "-rs", str(tmp_path)], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env={**clean, "KAVNO_TEST_SUMMARY": str(tmp_path / "summary.json"), **environment})


def summary(tmp_path):
    results = json.loads((tmp_path / "summary.json").read_text())
    return {tier: (r["passed"], r["failed"], r["skipped"]) for tier, r in results.items()}


@pytest.mark.parametrize("environment, counts, last_line", [
    ({}, {"native": (1, 0, 0), "child_process": (1, 0, 0), "engine": (0, 0, 1), "tooling": (1, 0, 0)},
     "3 passed, 1 skipped"),
    ({"KAVNO_TIERS": "native,child_process"},
     {"native": (1, 0, 0), "child_process": (1, 0, 0), "engine": (0, 0, 0), "tooling": (0, 0, 0)},
     "2 passed, 2 deselected"),
    ({"KAVNO_TIERS": "native,child_process,tooling", "KAVNO_SHARD": "2/2"},
     {"native": (0, 0, 0), "child_process": (1, 0, 0), "engine": (0, 0, 0), "tooling": (0, 0, 0)},
     "1 passed, 3 deselected"),
])
def test_tiers_are_selected_split_and_counted(tmp_path, environment, counts, last_line):
    result = run_suite(tmp_path, **environment)
    assert result.returncode == 0, result.stdout + result.stderr
    assert summary(tmp_path) == counts
    assert result.stdout.splitlines()[-1].startswith(last_line), result.stdout


@pytest.mark.parametrize("environment, error", [
    ({"KAVNO_TIERS": "native,slow"}, "KAVNO_TIERS names no tier ['slow']"),
    ({"KAVNO_SHARD": "3/2"}, "KAVNO_SHARD=3/2: K/N with K from 1 to N"),
    ({"KAVNO_TEST_BUDGET": "valgrind"}, "KAVNO_TEST_BUDGET=valgrind: pyproject.toml has budgets for ['plain']"),
])
def test_a_wrong_setting_stops_the_run_saying_what_is_wrong(tmp_path, environment, error):
    result = run_suite(tmp_path, **environment)
    assert result.returncode == pytest.ExitCode.USAGE_ERROR, result.stdout
    assert error in result.stderr


def test_a_tier_over_half_again_its_budget_fails_the_run_loudly(tmp_path):
    within = run_suite(tmp_path, budget="plain = {tooling = 0.27}", KAVNO_TEST_BUDGET="plain")
    assert within.returncode == 0, within.stdout  # 0.3 s against 0.27: over, but within half again
    over = run_suite(tmp_path, budget="plain = {native = 60, tooling = 0.1}", KAVNO_TEST_BUDGET="plain")
    assert over.returncode == pytest.ExitCode.TESTS_FAILED, over.stdout
    assert "TEST TIME OVER BUDGET (plain): a tier took more than 1.5x its budget" in over.stdout
    assert re.search(r"^tooling: 0\.[3-9] s of tests against a budget of 0\.1 s$", over.stdout, re.M), over.stdout
    assert "native:" not in over.stdout.split("TEST TIME OVER BUDGET")[1]


def test_the_summary_lists_each_run_and_closes_with_the_totals(tmp_path):
    tier = {"passed": 0, "failed": 0, "skipped": 0, "seconds": 0.0}
    runs = {"3.12": {"native": {**tier, "passed": 5, "skipped": 1}, "child_process": {**tier, "passed": 2}},
            "asan": {"native": {**tier, "passed": 4, "failed": 1}, "engine": {**tier, "passed": 3}}}
    for name, tiers in runs.items():
        (tmp_path / f"{name}.json").write_text(json.dumps({t: tiers.get(t, tier) for t in
                                                           ("native", "child_process", "engine", "tooling")}))
        os.utime(tmp_path / f"{name}.json", (1, 1 if name == "3.12" else 2))  # listed in the order they ran
    result = subprocess.run([sys.executable, str(HERE.parents[1] / "tools" / "test-summary"), str(tmp_path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1  # a run had a failure
    assert result.stdout.splitlines() == [
        "tests 3.12: native 5, child_process 2 (7 passed, 0 failed, 1 skipped)",
        "tests asan: native 5, engine 3 (7 passed, 1 failed, 0 skipped)",
        "total: 14 passed, 1 failed, 1 skipped",
    ]

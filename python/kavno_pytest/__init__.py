"""kavno's pytest plugin, registered through the pytest11 entry point as `kavno_pytest` (`-p no:kavno_pytest` turns
it off): it needs no configuration once kavno is installed. A failing `==` or `!=` between kavno records (which
compare by identity, as kavno's records must), or between lists or tuples of them, shows the fields that differ, so
that a test can see what a record held."""

from __future__ import annotations

import math
import sys
import threading
from typing import Any

import pytest

RECORD_CLASSES = ("Pair", "Candle", "Order", "Position")


def _is_record(value: object) -> bool:
    # A record exists only once kavno is imported: a comparison of other objects imports nothing.
    kavno = sys.modules.get("kavno")
    if kavno is None or type(value).__name__ not in RECORD_CLASSES:
        return False
    return any(type(value) is getattr(kavno, name, None) for name in RECORD_CLASSES)


def _fields(record: object) -> dict[str, Any]:
    import kavno_feed

    return dict(kavno_feed.fields(record))


def _differs(left: object, right: object) -> bool:
    if isinstance(left, float) and isinstance(right, float) and math.isnan(left) and math.isnan(right):
        return False
    return bool(left != right)


def _explain_sequences(op: str, left: list[Any] | tuple[Any, ...], right: list[Any] | tuple[Any, ...]) -> list[str] | None:
    """Lists or tuples holding records: the first index whose items differ, explained as records are."""
    if not any(_is_record(item) for item in (*left, *right)):
        return None
    lines = [f"{type(left).__name__} {op} {type(right).__name__} of kavno records, which compare by identity; "
             "kavno_feed.same(a, b) compares their fields"]
    for index, (ours, theirs) in enumerate(zip(left, right)):
        if _is_record(ours) and _is_record(theirs) and type(ours) is type(theirs):
            if _fields_differ(ours, theirs):
                return lines + [f"at index {index}:"] + _explain_records(ours, theirs)[1:]
        elif ours is not theirs and bool(ours != theirs):
            return lines + [f"at index {index}: {ours!r} != {theirs!r}"]
    if len(left) != len(right):
        return lines + [f"every item of the first {min(len(left), len(right))} is the same; the lengths differ: "
                        f"{len(left)} and {len(right)}"]
    return lines + ["every item is the same record or holds the same fields"]


def _fields_differ(left: object, right: object) -> bool:
    ours, theirs = _fields(left), _fields(right)
    return any(_differs(ours[name], theirs[name]) for name in ours)


def explain(op: str, left: object, right: object) -> list[str] | None:
    """The lines pytest shows for `left op right` when either side is a kavno record, or both are lists or tuples
    holding records."""
    if op not in ("==", "!="):
        return None
    if isinstance(left, (list, tuple)) and isinstance(right, (list, tuple)):
        return _explain_sequences(op, left, right)
    if not (_is_record(left) or _is_record(right)):
        return None
    return _explain_records(left, right, op)


def _explain_records(left: object, right: object, op: str = "==") -> list[str]:
    """Two objects of which at least one is a record."""
    lines = [f"{type(left).__name__} {op} {type(right).__name__}: kavno records compare by identity; "
             "kavno_feed.same(a, b) compares their fields"]
    if not (_is_record(left) and _is_record(right)):
        side = left if _is_record(left) else right
        lines += [f"  {name} = {value!r}" for name, value in _fields(side).items()]
        return lines
    if type(left) is not type(right):
        lines.append(f"different classes: {type(left).__name__} and {type(right).__name__}")
    ours, theirs = _fields(left), _fields(right)
    names = list(ours) + [name for name in theirs if name not in ours]
    differing = [name for name in names if _differs(ours.get(name), theirs.get(name))]
    lines.append("fields that differ:" if differing else "every field is the same (the two are different objects)")
    lines += [f"  {name}: {ours.get(name)!r} != {theirs.get(name)!r}" for name in differing]
    same = [name for name in names if name not in differing]
    if same:
        lines.append("fields that agree: " + ", ".join(f"{name}={ours[name]!r}" for name in same))
    return lines


def pytest_assertrepr_compare(config: Any, op: str, left: object, right: object) -> list[str] | None:
    return explain(op, left, right)


# The last two records kavno_feed.same() found different, per thread: a failing `assert same(a, b)` names only the
# function and two addresses, and this is what its report lists instead.
_noted = threading.local()


def note_difference(left: object, right: object) -> None:
    """Called by kavno_feed.same() each time it answers False."""
    _noted.pair = (left, right)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: Any, call: Any) -> Any:
    outcome = yield
    report = outcome.get_result()
    pair, _noted.pair = getattr(_noted, "pair", None), None
    # Evaluation stops at the False that failed the assertion, so the last pair noted is that call's.
    if (pair is not None and report.failed and call.excinfo is not None
            and call.excinfo.errisinstance(AssertionError) and "<built-in function same>" in str(call.excinfo.value)):
        lines = _explain_records(*pair)[1:]
        report.sections.append(("kavno_feed.same(a, b) is False", "\n".join(lines)))

"""The symbol versions the built modules ask of the system's libraries: what decides the oldest Linux a wheel runs
on. make dist-check runs tools/symbol_versions.py over the wheels themselves; these tests hold the modules the
suite imports to the same floor, and the checker to what it is to find."""

import importlib.util
import pathlib
import sys

import pytest

pytestmark = pytest.mark.tooling
elftools = pytest.importorskip("elftools", reason="pyelftools comes with the tooling extras")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import symbol_versions  # noqa: E402

from elftools.elf.dynamic import DynamicSection  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402


def needed_libraries(path):
    with open(path, "rb") as file:
        return {tag.needed for section in ELFFile(file).iter_sections() if isinstance(section, DynamicSection)
                for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"}


@pytest.mark.parametrize("module", ["kavno", "kavno_feed", "kavno_backtest._engine"])
def test_the_modules_load_on_glibc_2_17_without_a_system_libstdcxx(module):
    path = importlib.util.find_spec(module).origin
    if "libstdc++.so.6" in needed_libraries(path):
        pytest.skip(f"{module} was built with the shared C++ runtime (KAVNO_STATIC_RUNTIME=OFF)")
    needed = symbol_versions.newest_needed(pathlib.Path(path))
    assert set(needed) <= {"GLIBC", "GCC"}, needed  # no GLIBCXX_ or CXXABI_: the runtime is inside
    assert symbol_versions.too_new(needed, symbol_versions.NEWEST_ALLOWED["manylinux_2_17"]) == []


@pytest.mark.parametrize(("tag", "needed", "faults"), [
    ("manylinux_2_17_x86_64.manylinux2014_x86_64", {"GLIBC": (2, 17), "GCC": (4, 2, 0)}, []),
    ("manylinux2014_aarch64", {"GLIBC": (2, 18)}, ["GLIBC_2.18 (at most 2.17)"]),
    ("manylinux_2_28_x86_64", {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11)}, []),
    ("manylinux_2_28_x86_64", {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 29)},
     ["GLIBC_2.34 (at most 2.28)", "GLIBCXX_3.4.29 (at most 3.4.24)"]),
])
def test_a_version_newer_than_the_tag_allows_is_a_fault(tag, needed, faults):
    _policy, allowed = symbol_versions.tag_policy(tag)
    assert symbol_versions.too_new(needed, allowed) == faults


def test_a_wheel_without_a_known_policy_or_a_module_is_refused(tmp_path):
    import zipfile
    linux = tmp_path / "kavno-0.2.0-cp314-cp314-linux_x86_64.whl"
    zipfile.ZipFile(linux, "w").close()
    empty = tmp_path / "kavno-0.2.0-cp314-cp314-manylinux_2_28_x86_64.whl"
    zipfile.ZipFile(empty, "w").close()
    assert symbol_versions.check_wheel(linux) == [f"{linux.name}: no manylinux policy known for the tag linux_x86_64"]
    assert symbol_versions.check_wheel(empty) == [f"{empty.name}: holds no extension module"]

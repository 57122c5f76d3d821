"""The newest glibc, libstdc++ and libgcc symbol versions a shared object asks for, against a wheel's platform tag.

    python tools/symbol_versions.py WHEEL...

prints, for each extension module in each wheel, the newest version it needs of each runtime library and fails
(exit 1) where one is newer than the wheel's manylinux tag allows. A wheel runs on a system only if that system's
libraries define every version its modules ask for, so the newest one needed is the wheel's real floor.
"""

from __future__ import annotations

import pathlib
import re
import sys
import tempfile
import zipfile

from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

# The newest version of each library that a manylinux tag's oldest system has (x86-64 and aarch64 alike for
# these): manylinux2014 is CentOS 7 (glibc 2.17, GCC 4.8), manylinux_2_28 AlmaLinux 8 (glibc 2.28, GCC 8).
NEWEST_ALLOWED: dict[str, dict[str, tuple[int, ...]]] = {
    "manylinux_2_17": {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)},
    "manylinux_2_28": {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},
}
ALIASES = {"manylinux2014": "manylinux_2_17"}
VERSION = re.compile(r"^(GLIBC|GLIBCXX|CXXABI|GCC)_(\d+(?:\.\d+)*)$")


def newest_needed(shared_object: pathlib.Path) -> dict[str, tuple[int, ...]]:
    """The newest version the object needs of each of GLIBC, GLIBCXX, CXXABI and GCC (absent: none needed)."""
    newest: dict[str, tuple[int, ...]] = {}
    with shared_object.open("rb") as file:
        for section in ELFFile(file).iter_sections():
            if not isinstance(section, GNUVerNeedSection):
                continue
            for _library, auxiliaries in section.iter_versions():
                for auxiliary in auxiliaries:
                    match = VERSION.match(auxiliary.name)
                    if match:
                        version = tuple(int(part) for part in match[2].split("."))
                        newest[match[1]] = max(newest.get(match[1], version), version)
    return newest


def tag_policy(platform_tag: str) -> tuple[str, dict[str, tuple[int, ...]]] | None:
    """The manylinux policy a platform tag names ("manylinux_2_28_x86_64", "manylinux2014_aarch64"), or None."""
    for name in platform_tag.split("."):
        policy = re.sub(r"_(x86_64|aarch64)$", "", name)
        policy = ALIASES.get(policy, policy)
        if policy in NEWEST_ALLOWED:
            return policy, NEWEST_ALLOWED[policy]
    return None


def too_new(needed: dict[str, tuple[int, ...]], allowed: dict[str, tuple[int, ...]]) -> list[str]:
    """Each needed version newer than allowed, as "GLIBCXX_3.4.29 (at most 3.4.24)"."""
    return [f"{library}_{'.'.join(map(str, version))} (at most {'.'.join(map(str, allowed[library]))})"
            for library, version in sorted(needed.items()) if version > allowed[library]]


def check_wheel(wheel: pathlib.Path) -> list[str]:
    """What is wrong with the wheel's modules for its tag; prints the newest versions each one needs."""
    platform_tag = wheel.name.removesuffix(".whl").split("-")[-1]
    found = tag_policy(platform_tag)
    if found is None:
        return [f"{wheel.name}: no manylinux policy known for the tag {platform_tag}"]
    policy, allowed = found
    faults = []
    with tempfile.TemporaryDirectory() as scratch, zipfile.ZipFile(wheel) as archive:
        modules = [name for name in archive.namelist() if name.endswith(".so")]
        if not modules:
            return [f"{wheel.name}: holds no extension module"]
        for name in modules:
            needed = newest_needed(pathlib.Path(archive.extract(name, scratch)))
            shown = ", ".join(f"{library}_{'.'.join(map(str, version))}" for library, version in sorted(needed.items()))
            print(f"{wheel.name}: {name} needs {shown or 'no versioned symbol'}")
            faults += [f"{wheel.name}: {name} needs {fault}, newer than {policy} allows"
                       for fault in too_new(needed, allowed)]
    return faults


def main(arguments: list[str]) -> int:
    if not arguments:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    faults = [fault for wheel in arguments for fault in check_wheel(pathlib.Path(wheel))]
    for fault in faults:
        print(f"symbol_versions: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

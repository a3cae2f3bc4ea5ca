#!/usr/bin/env python3
"""Keeps the library's layers honest.

Every file of dedar/ belongs to the CMake target that lists it (dedar/CMakeLists.txt,
read through the map the build writes: target -> the targets it links and its files).
A file may include only files of its own target and of the targets that one links,
directly or through others; never anything outside the library, and never Qt.

usage: check_layers.py SOURCE_DIR LAYERS_JSON
Prints one line per fault, naming the file and the include; exit status 1 on any.
"""
import json
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
QT_HEADER = re.compile(r'^Q[A-Za-z]')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".in"}


def reachable(targets, start):
    """The targets whose headers a file of start may include: itself and all it links."""
    seen, pending = set(), [start]
    while pending:
        target = pending.pop()
        if target in seen:
            continue
        seen.add(target)
        pending.extend(targets.get(target, {}).get("links", []))
    return seen


def faults(source_dir, targets):
    source_dir = Path(source_dir)
    owner, found = {}, []
    for target, entry in targets.items():
        for path in entry["files"]:
            if path in owner:
                found.append(f"{path} is listed in both {owner[path]} and {target}")
            owner.setdefault(path, target)

    for file in sorted((source_dir / "dedar").rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        path = file.relative_to(source_dir).as_posix()
        target = owner.get(path)
        if target is None:
            found.append(f"{path} is in no target: list it in dedar/CMakeLists.txt with the layer its includes allow")
            continue
        allowed = reachable(targets, target)
        for kind, included in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            if kind == "<":
                if QT_HEADER.match(included):
                    found.append(f"{path} includes <{included}>: the library does not use Qt")
                continue
            holder = owner.get(included)
            if holder is None:
                found.append(f'{path} includes "{included}", which no target of the library holds')
            elif holder not in allowed:
                found.append(f'{path} ({target}) includes "{included}" of {holder}, which {target} does not link '
                             f"(a layer above, or beside): move what it needs down")
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    with open(argv[2], encoding="utf-8") as layers:
        targets = json.load(layers)
    found = faults(argv[1], targets)
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

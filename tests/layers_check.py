#!/usr/bin/env python3
"""Fails when a file of the library includes a header of a layer above its own.

Usage: layers_check.py SOURCE_DIR LAYER...   (layers bottom first, as CMake builds them)

Every header of core/src is included by its folder ("mocks/mock.hpp"); a file may include
headers of its own layer and of the layers below it. The program (cli/src) sits above all.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root, layers = sys.argv[1], sys.argv[2:]
    rank = {name: i for i, name in enumerate(layers)}
    core = os.path.join(root, "core", "src")
    problems = []
    scanned = 0
    for top, own_rank in [(core, None), (os.path.join(root, "cli", "src"), len(layers))]:
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                mine = own_rank
                if mine is None:
                    layer = os.path.relpath(path, core).split(os.sep)[0]
                    if layer not in rank:
                        problems.append(f"{rel}: not inside a layer folder ({', '.join(layers)})")
                        continue
                    mine = rank[layer]
                scanned += 1
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        first = target.split("/")[0]
                        if first in rank:
                            if rank[first] > mine:
                                problems.append(f"{rel}:{number}: includes {target}, a layer above its own")
                        elif own_rank is None and not os.path.exists(os.path.join(folder, target)):
                            problems.append(f"{rel}:{number}: includes {target} without naming its layer folder")
    for p in problems:
        print(p)
    if scanned == 0:
        print("no source files found")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

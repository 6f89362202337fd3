#!/usr/bin/env python3
"""Finds circles among the tree's own sources.

Without arguments: the include graph. Every quoted include is resolved as the compiler
does (beside the including file, then from the source root); includes of files outside
the tree are ignored. A circle among files (a.h includes b.h includes a.h) fails the
check. Units that include each other (a.cpp includes b.h while b.cpp includes a.h) are
reported as notes. A unit is a header with the .cpp of the same name and the files whose
names extend its name (kit/heap/heap.h with heap_internal.h and heap_allocate.cpp,
kit/crash.h with crash_log.cpp); platform/posix/X.cpp and platform/win32/X.cpp belong to
platform/X.h. Any other .cpp without a header of its own is a unit of its own.

With --definitions BUILD_DIR: also notes on the units that need each other, from the
includes and from the objects of that build (nm): a unit needs the unit that defines a
symbol it uses, so that a header whose definitions are spread over files of other names
shows as a circle.

usage: check-includes.py [--definitions BUILD_DIR]
"""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCES = (".h", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def tree_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard"], capture_output=True, text=True, check=True).stdout
    return sorted(f for f in out.split("\n") if f.endswith(SOURCES) and os.path.isfile(os.path.join(ROOT, f)))


def includes(files):
    """file -> the tree files it includes."""
    known = set(files)
    graph = {}
    for f in files:
        targets = []
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as text:
            for line in text:
                m = INCLUDE.match(line)
                if not m:
                    continue
                beside = os.path.normpath(os.path.join(os.path.dirname(f), m.group(1)))
                for candidate in (beside, os.path.normpath(m.group(1))):
                    if candidate in known:
                        targets.append(candidate)
                        break
        graph[f] = targets
    return graph


def circles(graph):
    """The strongly connected parts of more than one node (and nodes that reach themselves)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(root):
        # Iterative Tarjan: (node, iterator over its successors).
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    part.append(n)
                    if n == node:
                        break
                if len(part) > 1 or node in graph.get(node, ()):
                    found.append(sorted(part))

    nodes = set(graph) | {n for targets in graph.values() for n in targets}
    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return sorted(found)


def stem(path):
    return os.path.splitext(path)[0]


def unit_graph(file_graph, unit_of):
    graph = collections.defaultdict(set)
    for f, targets in file_graph.items():
        for t in targets:
            if unit_of(t) != unit_of(f):
                graph[unit_of(f)].add(unit_of(t))
    return graph


def unit_function(headers):
    """file -> its unit: the header it belongs to by name, or its own name."""

    def unit_of(f):
        s = stem(f)
        m = re.match(r"platform/(posix|win32)/(\w+)$", s)
        if m and "platform/" + m.group(2) in headers:
            return "platform/" + m.group(2)
        folder, name = os.path.split(s)
        best = None
        for h in headers:
            hfolder, hname = os.path.split(h)
            if hfolder == folder and name.startswith(hname + "_") and (best is None or len(h) < len(best)):
                best = h
        return best or s

    return unit_of


def definition_edges(build, files, unit_of, graph):
    """Adds to graph: unit -> unit defining a symbol that an object of the unit uses."""
    defined, used = {}, collections.defaultdict(set)
    for folder, _, names in os.walk(build):
        for name in names:
            if not name.endswith(".o") or ".dir" not in folder:
                continue
            obj = os.path.join(folder, name)
            # .../<target>.dir/<path below the target's folder>.cpp.o
            tail = obj.split(".dir" + os.sep, 1)[1][: -len(".o")]
            source = next((f for f in files if f == tail or f.endswith("/" + tail)), None)
            if source is None or source.startswith(("tests/", "bench/")):
                continue
            out = subprocess.run(["nm", "-P", obj], capture_output=True, text=True).stdout
            for line in out.splitlines():
                parts = line.split()
                if len(parts) < 2:
                    continue
                if parts[1] == "U":
                    used[source].add(parts[0])
                elif parts[1] in ("T", "D", "B", "R"):
                    defined.setdefault(parts[0], source)
    for source, symbols in used.items():
        for s in symbols:
            owner = defined.get(s)
            if owner and unit_of(owner) != unit_of(source):
                graph[unit_of(source)].add(unit_of(owner))


def main(argv):
    build = None
    if argv[:1] == ["--definitions"] and len(argv) == 2:
        build = argv[1]
    elif argv:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 64
    files = tree_files()
    file_graph = includes(files)
    failed = False
    for part in circles(file_graph):
        print("includes: circle among files: " + " -> ".join(part + part[:1]))
        failed = True
    if not failed:
        print("includes: no circle among %d files" % len(files))
    unit_of = unit_function({stem(f) for f in files if f.endswith(".h")})
    for part in circles(unit_graph(file_graph, unit_of)):
        print("note: units that include each other: " + ", ".join(part))
    if build:
        graph = unit_graph(file_graph, unit_of)
        definition_edges(build, files, unit_of, graph)
        parts = circles(graph)
        for part in parts:
            print("note: units that need each other's definitions: " + ", ".join(part))
        if not parts:
            print("note: no units of " + build + " need each other's definitions")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

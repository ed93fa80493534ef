#!/usr/bin/env python3
"""Fails when the folders of src/ include each other in a cycle.

Each folder of src/ is a layer: it may include folders below it, never one
that (through any chain) includes it back. Reads the #include "dir/file"
lines of every source and header and prints each cycle with the files whose
includes make it, so a new upward include is caught where it was written.

Usage: scripts/check_layers.py [SRC_DIR]    (default: src/ of this checkout)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"')


def folder_edges(src):
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    edges = {}  # (from, to) -> [file:line, ...]
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c", ".hpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            here = rel.split(os.sep)[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in folders and m.group(1) != here:
                        edges.setdefault((here, m.group(1)), []).append(f"src/{rel}:{number}")
    return folders, edges


def cycles(folders, edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    graph = {f: sorted({b for (a, b) in edges if a == f}) for f in folders}
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for f in sorted(folders):
        if f not in index:
            visit(f)
    return out


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    folders, edges = folder_edges(src)
    found = cycles(folders, edges)
    if not found:
        print(f"layers: {len(folders)} folders of src/, no include cycle")
        return 0
    for component in found:
        print("layers: these folders include each other: " + ", ".join(component), file=sys.stderr)
        members = set(component)
        for (a, b), sites in sorted(edges.items()):
            if a in members and b in members:
                print(f"  {a} -> {b}: " + ", ".join(sites), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The layering of src/: every folder is a layer, and a file includes only files of its own layer
or of a layer below it. Also no file reaches itself through its includes (an include circle).

Run as a test (ctest label "layering"); prints every offending #include line and fails on any.
"""
import os
import re
import sys

# Bottom to top. A layer may include the layers to its left, never those to its right.
LAYERS = [
    "platform",     # OS seams: sockets, child processes, paths, clock, secrets, text
    "settings",     # the application settings file
    "commander",    # FT8Commander: contract, user data, ft8ctrl.yaml, targeting, process
    "engine_link",  # message codec, engine adapters, UDP proxy (relays to FT8Commander)
    "reporting",    # HTTP client, web log, QRZ and Wavelog clients and their queues
    "desktop",      # window detection, auto-clicker, transmit switch, CQ caller
    "web",          # the station's web page server
    "app",          # the station without widgets: run control, contact pipeline, update check
    "ui",           # every window: main window, settings window, help, message boxes
]
# Files directly in src/ (main.cpp) sit above every layer: main() builds the station and its
# window and connects them.

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_EXT = (".cpp", ".hpp", ".h", ".c")


def layer_of(rel):
    return rel.split("/", 1)[0]


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else src)
    rank = {name: i for i, name in enumerate(LAYERS)}
    files = {}
    for root, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_EXT):
                path = os.path.join(root, name)
                files[os.path.relpath(path, src).replace(os.sep, "/")] = path
    problems = []
    graph = {}
    for rel, path in sorted(files.items()):
        layer = layer_of(rel)
        if "/" in rel and layer not in rank:
            problems.append(f"{rel}: folder src/{layer}/ has no place in the layer list")
            continue
        edges = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target not in files:
                    # Headers of the same folder named without it, or generated ones (web page data).
                    sibling = os.path.dirname(rel) + "/" + target
                    if sibling in files:
                        target = sibling
                    else:
                        continue
                edges.append(target)
                to = layer_of(target)
                if to in rank and layer in rank and rank[to] > rank[layer]:
                    problems.append(f"{rel}:{number}: {layer} includes {target} of the higher layer {to}")
        graph[rel] = edges

    # Include circles, by depth-first search over the file graph.
    WHITE, GREY, BLACK = 0, 1, 2
    state = {f: WHITE for f in graph}
    stack = []

    def visit(node):
        state[node] = GREY
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt, BLACK) == GREY:
                circle = stack[stack.index(nxt):] + [nxt]
                problems.append("include circle: " + " -> ".join(circle))
            elif state.get(nxt) == WHITE:
                visit(nxt)
        stack.pop()
        state[node] = BLACK

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if state[node] == WHITE:
            visit(node)

    if problems:
        print("Layering of src/ broken (order, bottom to top: " + " < ".join(LAYERS) + "):")
        for p in problems:
            print("  " + p)
        return 1
    print(f"{len(files)} files in src/ keep the layer order " + " < ".join(LAYERS) + ", no include circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())

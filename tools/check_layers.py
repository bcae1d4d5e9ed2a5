#!/usr/bin/env python3
"""The layering of src/: every folder is a layer, and a file includes only files of its own layer
or of a layer below it. Also no file reaches itself through its includes (an include circle), the
layers below app/ include no Qt header, and app/ includes Qt Core alone (no widget).

Run as a test (ctest label "layering"); prints every offending #include line and fails on any.
`check_layers.py --self-test` checks the checker on small trees of its own.
"""
import glob
import os
import re
import shutil
import sys
import tempfile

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
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
QT_HEADER = re.compile(r'^(Qt[A-Za-z]+/)?Q[A-Z]\w*$|^Qt[A-Z]\w*$')
SOURCE_EXT = (".cpp", ".hpp", ".h", ".c")

# The layers that may use Qt at all, and the one of them that may use Qt Core alone.
QT_FROM = "app"
QT_CORE_ONLY = {"app"}
# Qt Core's headers, when Qt's include folder is not found (what app/ uses and a few more).
QT_CORE_FALLBACK = {"QObject", "QCoreApplication", "QTimer", "QMetaObject", "QPointer", "QString",
                    "QByteArray", "QThread", "QEventLoop", "QVariant", "QList", "QStringList"}


def qt_core_headers():
    for pattern in ("/usr/include/*/qt6/QtCore", "/usr/include/qt6/QtCore", "/usr/local/include/qt6/QtCore"):
        for folder in glob.glob(pattern):
            names = {n for n in os.listdir(folder) if re.match(r"^Q[A-Z]\w*$", n)}
            if names:
                return names
    return QT_CORE_FALLBACK


def layer_of(rel):
    return rel.split("/", 1)[0]


def check(src, out=print):
    rank = {name: i for i, name in enumerate(LAYERS)}
    core_headers = qt_core_headers()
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
                q = SYSTEM_INCLUDE.match(line)
                if q and QT_HEADER.match(q.group(1)) and layer in rank:
                    header = q.group(1)
                    if rank[layer] < rank[QT_FROM]:
                        problems.append(f"{rel}:{number}: {layer} includes the Qt header <{header}>")
                    elif layer in QT_CORE_ONLY and (header.split("/")[-1] not in core_headers or
                                                    ("/" in header and not header.startswith("QtCore/"))):
                        problems.append(f"{rel}:{number}: {layer} includes <{header}>, which is not Qt Core")
                    continue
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
        out("Layering of src/ broken (order, bottom to top: " + " < ".join(LAYERS) + "):")
        for p in problems:
            out("  " + p)
        return 1
    out(f"{len(files)} files in src/ keep the layer order " + " < ".join(LAYERS) +
        ", no include circles, Qt only from app/ up and Qt Core alone in app/")
    return 0


def self_test():
    """Small trees, each with what the check must say of it."""
    cases = [
        ("clean", {"platform/a.hpp": "", "ui/b.cpp": '#include "platform/a.hpp"\n#include <QWidget>\n',
                   "app/c.cpp": '#include "platform/a.hpp"\n#include <QObject>\n', "main.cpp": '#include "ui/b.hpp"\n'},
         True),
        ("lower includes higher", {"platform/a.cpp": '#include "ui/b.hpp"\n', "ui/b.hpp": ""}, False),
        ("app includes ui", {"app/a.cpp": '#include "ui/settings/w.hpp"\n', "ui/settings/w.hpp": ""}, False),
        ("include circle", {"commander/a.hpp": '#include "commander/b.hpp"\n',
                            "commander/b.hpp": '#include "commander/a.hpp"\n'}, False),
        ("Qt below app", {"reporting/a.cpp": "#include <QString>\n"}, False),
        ("widget in app", {"app/a.cpp": "#include <QWidget>\n"}, False),
        ("folder without a layer", {"gadgets/a.cpp": ""}, False),
    ]
    failed = 0
    for name, tree, ok in cases:
        root = tempfile.mkdtemp(prefix="layers-")
        try:
            for rel, text in tree.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            said = []
            passed = check(root, said.append) == 0
        finally:
            shutil.rmtree(root)
        if passed != ok:
            failed += 1
            print(f"self-test '{name}': expected {'pass' if ok else 'failure'}, got the other:")
            for line in said:
                print("  " + line)
    print(f"{len(cases) - failed} of {len(cases)} self-test cases as expected")
    return 1 if failed else 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    return check(os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else src))


if __name__ == "__main__":
    sys.exit(main())

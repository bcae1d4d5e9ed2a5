#!/usr/bin/env bash
# `make windows`: the whole Windows program from a fresh clone on Debian 12.
#   1. Qt 6, the C libraries and FT8Commander's Python (with OpenSSL) cross-built from Debian's
#      sources, once, into the cache (${CORVATH_CACHE:-/var/cache/corvath-lumora}; reused by every
#      later run and every clone)
#   2. corvath-lumora.exe with every layer, the demo, the stand-ins and the tests (preset windows-app)
#   3. the folder as installed (build-windows-app/deploy/CorvathLumora) and the NSIS installer
# Prints the time of each step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export JOBS=${JOBS:-$(nproc)}
step() { local t; t=$(date +%s); "$@"; echo "[windows] $(basename "$1"): $(( $(date +%s) - t )) s" >&2; }
qt_log=${CORVATH_CACHE:-/var/cache/corvath-lumora}/qt-build.log
mkdir -p "$(dirname "$qt_log")"
# Qt's build prints thousands of lines: into a log, with the tail shown when it fails.
qt() { tools/build-qt-windows.sh >"$qt_log" 2>&1 || { tail -40 "$qt_log"; echo "Qt build failed: $qt_log"; return 1; }; tail -1 "$qt_log"; }
step qt
step tools/build-libs-windows.sh
py_log=$(dirname "$qt_log")/python-build.log
python() { tools/build-python-windows.sh >"$py_log" 2>&1 || { tail -40 "$py_log"; echo "Python build failed: $py_log"; return 1; }; grep -h 'built in' "$py_log" || true; tail -1 "$py_log"; }
step python
configure() { cmake --preset windows-app >/dev/null; }
build() { cmake --build --preset windows-app -j "$JOBS"; }
step configure
step build
step tools/windows-deploy.sh
step tools/windows-installer.sh

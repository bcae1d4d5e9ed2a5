#!/usr/bin/env bash
# Gathers the Windows program into one folder, as it is installed: corvath-lumora.exe, every DLL it
# loads that is not part of Windows (Qt, libcurl, SQLite, libyaml, libsodium, the mingw runtime),
# found by following each file's import table, Qt's "windows" platform plugin and the plugins the
# windows use, the icon files, bundle/FT8Commander/ and FT8Commander's Python in bundle/python/
# (tools/build-python-windows.sh, from the cache), with the licences of what is shipped.
#   tools/windows-deploy.sh [BUILD_DIR [OUT_DIR]]   (defaults: build-windows-app, BUILD_DIR/deploy/CorvathLumora)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
build=${1:-$top/build-windows-app}
out=${2:-$build/deploy/CorvathLumora}
exe=$build/corvath-lumora.exe
[ -f "$exe" ] || { echo "$exe not built (make windows)"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
dll_dirs=("$WIN_QT_PREFIX/bin" "$WIN_LIBS_PREFIX/bin"
          "$(dirname "$(${WIN_TRIPLET}-g++-posix -print-file-name=libstdc++-6.dll)")" "/usr/$WIN_TRIPLET/lib")
imports() { ${WIN_TRIPLET}-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
# Every DLL of ours that could be shipped, by lower-case name; one of Windows' own is not there.
declare -A available=()
for d in "${dll_dirs[@]}"; do
  for f in "$d"/*.dll; do
    [ -f "$f" ] || continue
    n=$(basename "$f" | tr 'A-Z' 'a-z')
    [ -n "${available[$n]:-}" ] || available[$n]=$f
  done
done
find_dll() { echo "${available[$(echo "$1" | tr 'A-Z' 'a-z')]:-}"; }
declare -A shipped=()
ship_deps() {  # ship_deps FILE: copies FILE's DLLs (and theirs) next to the executable
  local dll path
  for dll in $(imports "$1"); do
    [ -n "${shipped[$dll]:-}" ] && continue
    shipped[$dll]=1
    path=$(find_dll "$dll")
    [ -n "$path" ] || continue
    cp -p "$path" "$out/"
    ship_deps "$path"
  done
}

cp -p "$exe" "$out/"
ship_deps "$exe"
# Plugins: the platform (without it no window opens), the native widget style, the ICO reader.
for p in platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll; do
  src=$WIN_QT_PREFIX/plugins/$p
  [ -f "$src" ] || { [ "$p" = platforms/qwindows.dll ] && { echo "missing $src"; exit 1; }; continue; }
  mkdir -p "$out/$(dirname "$p")"
  cp -p "$src" "$out/$p"
  ship_deps "$src"
done
for f in ft8dunmarrow.ico ft8dunmarrow_256.png; do
  [ -f "$build/$f" ] && cp -p "$build/$f" "$out/"
done
mkdir -p "$out/bundle"
cp -rp "$build/bundle/FT8Commander" "$out/bundle/"
find "$out/bundle/FT8Commander" -name __pycache__ -prune -exec rm -rf {} +
# FT8Commander's interpreter: the whole Python tree as built and checked (it carries its own DLLs).
[ -f "$WIN_PYTHON_PREFIX/.corvath-stamp" ] || { echo "no Python for Windows in $WIN_PYTHON_PREFIX (tools/build-python-windows.sh)"; exit 1; }
rm -rf "$out/bundle/python"
cp -rp "$WIN_PYTHON_PREFIX" "$out/bundle/python"
rm -f "$out/bundle/python/.corvath-stamp"
# Licences of what the installation carries beside our own program.
mkdir -p "$out/licenses"
cp -p "$WIN_PYTHON_PREFIX"/licenses/* "$out/licenses/"
# Debug information stays in the build tree; the shipped files are stripped. strip writes the time
# into the PE header: the file's own time instead, so the same build deploys the same bytes (and
# tools/windows-installer.sh can keep an installer made from them).
find "$out" -name '*.exe' -o -name '*.dll' | while read -r f; do
  SOURCE_DATE_EPOCH=$(stat -c %Y "$f") ${WIN_TRIPLET}-strip --strip-debug "$f"
done
echo "deployed $(find "$out" -type f | wc -l) files ($(du -sh "$out" | cut -f1)) into $out"

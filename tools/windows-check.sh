#!/usr/bin/env bash
# Compiles the OS seams (platform/, engine_link/, desktop/) for Windows with mingw-w64, syntax only,
# so a change that breaks the Windows branches is caught on Linux too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "$cxx not found (Debian package g++-mingw-w64-x86-64-posix)"; exit 1; }
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# libsodium's headers are portable; take only them from the host, never the rest of /usr/include.
cp -r /usr/include/sodium.h /usr/include/sodium "$inc/"
failed=0
# app/instance_lock.cpp is the one Qt-free file of app/ with a Windows branch (LockFileEx).
for f in "$top"/src/platform/*.cpp "$top"/src/engine_link/*.cpp "$top"/src/desktop/*.cpp "$top"/src/app/instance_lock.cpp; do
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$top/src" -I"$inc" "$f"; then
    echo "Windows build fails: ${f#$top/}"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "Windows syntax check: platform, engine_link and desktop compile for x86_64-w64-mingw32."
exit $failed

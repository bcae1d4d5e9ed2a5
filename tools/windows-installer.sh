#!/usr/bin/env bash
# Makes the NSIS installer from the deployed folder (tools/windows-deploy.sh):
# BUILD_DIR/CorvathLumora-<version>-setup.exe. The file lists for installing and for uninstalling
# are generated from the folder, so the uninstaller removes exactly what was installed.
#   tools/windows-installer.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-windows-app}
deploy=$build/deploy/CorvathLumora
[ -f "$deploy/corvath-lumora.exe" ] || { echo "$deploy is not deployed (tools/windows-deploy.sh)"; exit 1; }
command -v makensis >/dev/null || { echo "makensis not found (Debian package nsis)"; exit 1; }
version=$(sed -n 's/^project(CorvathLumora VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
lists=$build/installer-lists
mkdir -p "$lists"
out=$build/CorvathLumora-$version-setup.exe
# Compressing takes most of a minute: an installer made from the same files and script is kept.
key=$( (cd "$deploy" && find . -type f -print0 | sort -z | xargs -0 sha256sum; sha256sum "$top/installer/corvath-lumora.nsi"; echo "$version") | sha256sum | cut -d' ' -f1)
if [ -f "$out" ] && [ "$(cat "$lists/.made-from" 2>/dev/null)" = "$key" ]; then
  echo "installer: $out ($(du -h "$out" | cut -f1)), unchanged"
  exit 0
fi
rm -f "$lists/.made-from"
win() { echo "${1//\//\\}"; }
(
  cd "$deploy"
  find . -mindepth 1 -type d | sed 's|^\./||' | sort | while read -r d; do
    echo "CreateDirectory \"\$INSTDIR\\$(win "$d")\""
  done
  find . -type f | sed 's|^\./||' | sort | while read -r f; do
    dir=$(dirname "$f")
    if [ "$dir" = . ]; then echo "SetOutPath \"\$INSTDIR\""; else echo "SetOutPath \"\$INSTDIR\\$(win "$dir")\""; fi
    echo "File \"$deploy/$f\""
  done
  echo "SetOutPath \"\$INSTDIR\""
) > "$lists/install-files.nsh"
(
  cd "$deploy"
  find . -type f | sed 's|^\./||' | sort | while read -r f; do echo "Delete \"\$INSTDIR\\$(win "$f")\""; done
  # Python leaves its byte-code caches next to FT8Commander's files.
  find . -mindepth 1 -type d | sed 's|^\./||' | sort -r | while read -r d; do
    echo "RMDir /r \"\$INSTDIR\\$(win "$d")\\__pycache__\""
    echo "RMDir \"\$INSTDIR\\$(win "$d")\""
  done
) > "$lists/uninstall-files.nsh"
makensis -V2 -DVERSION="$version" -DDEPLOY="$deploy" -DLISTS="$lists" -DOUTFILE="$out" \
  "$top/installer/corvath-lumora.nsi"
echo "$key" >"$lists/.made-from"
echo "installer: $out ($(du -h "$out" | cut -f1))"

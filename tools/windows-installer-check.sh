#!/usr/bin/env bash
# The NSIS installer under wine, silently (/S): it installs into Program Files with its Start-menu
# entry, and its uninstaller removes the program but leaves the operator's data
# (%LOCALAPPDATA%\CorvathLumora) alone. Checked by the files present and absent.
#   tools/windows-installer-check.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
build=${1:-$top/build-windows-app}
setup=$(ls "$build"/CorvathLumora-*-setup.exe 2>/dev/null | head -1)
[ -n "$setup" ] || { echo "no installer in $build (make windows)"; exit 1; }
source "$top/tools/windows-wine.sh"
unset DISPLAY WAYLAND_DISPLAY
# A fresh prefix each time, so "absent after uninstall" means something.
rm -rf "$build/wine-prefix-install"
wine_prefix_ready "$build/wine-prefix-install" null
trap 'wineserver -k 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*"; exit 1; }
c=$WINEPREFIX/drive_c
dir="$c/Program Files/Corvath Lumora"
menu="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvath Lumora/Corvath Lumora.lnk"
data="$c/users/$(id -un)/AppData/Local/CorvathLumora"

# The operator's data from an earlier run, which must survive the uninstall.
mkdir -p "$data"
echo '{"kept": true}' >"$data/settings.json"

timeout 300 wine "$setup" /S || fail "the installer failed"
wineserver -w
for f in corvath-lumora.exe Qt6Core.dll Qt6Widgets.dll platforms/qwindows.dll libcurl.dll libsqlite3-0.dll \
         libstdc++-6.dll ft8dunmarrow.ico bundle/FT8Commander/ft8ctrl.py bundle/python/python.exe \
         bundle/python/python311.dll bundle/python/DLLs/_ssl.pyd bundle/python/Lib/site-packages/yaml/__init__.py \
         licenses/Python-LICENSE.txt licenses/OpenSSL-LICENSE.txt uninstall.exe; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
[ -f "$menu" ] || fail "no Start-menu entry ($menu)"
installed=$(find "$dir" -type f | wc -l)
echo "installed: $installed files in C:\\Program Files\\Corvath Lumora, Start-menu entry present"

timeout 300 wine "$dir/uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller copies itself to %TEMP% and runs from there: wait for it.
wineserver -w
[ -e "$dir" ] && fail "left behind after uninstall: $(cd "$dir" && find . | head -5 | tr '\n' ' ')"
[ -e "$menu" ] && fail "Start-menu entry left behind"
[ "$(cat "$data/settings.json" 2>/dev/null)" = '{"kept": true}' ] || fail "the uninstaller touched %LOCALAPPDATA%\\CorvathLumora"
echo "uninstalled: program folder and Start-menu entry gone, %LOCALAPPDATA%\\CorvathLumora kept"

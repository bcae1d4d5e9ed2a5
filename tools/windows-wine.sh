# wine for the Windows build's programs (sourced): a private prefix, no Mono/Gecko installers, no
# debugger, no menu builder (at every install it would write .desktop, .menu and icon files into
# the host user's own folders, and nothing removes them), and the DLL folders (Qt, the libraries,
# the mingw runtime) on WINEPATH.
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe,winemenubuilder.exe=d"
win_runtime_dirs() {
  dirname "$(${WIN_TRIPLET}-g++-posix -print-file-name=libstdc++-6.dll)"
  dirname "$(${WIN_TRIPLET}-g++-posix -print-file-name=libgcc_s_seh-1.dll)"
  echo /usr/$WIN_TRIPLET/lib
}
winepath_list() {  # Unix folders -> one WINEPATH (Z: is the Unix root in every wine prefix)
  local out= d
  for d in "$@"; do out="$out${out:+;}Z:${d//\//\\}"; done
  echo "$out"
}
export WINEPATH=$(winepath_list "$WIN_QT_PREFIX/bin" "$WIN_LIBS_PREFIX/bin" $(win_runtime_dirs | sort -u))

# wine_prefix_ready DIR [null]: makes the prefix once (about half a minute), then reuses it. With
# "null", wine's null graphics driver: windows exist but need no X server (the test suite).
wine_prefix_ready() {
  export WINEPREFIX=$1
  if [ ! -f "$WINEPREFIX/.corvath-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    timeout 180 wine wineboot --init >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log"; return 1; }
    if [ "${2:-}" = null ]; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$WINEPREFIX.log" 2>&1
    fi
    wineserver -w
    touch "$WINEPREFIX/.corvath-ready"
  fi
}

# wine_session_up: starts this prefix's wineserver and wine's own background programs (services,
# explorer) before a test runner starts test programs. Otherwise the first test program starts
# them, they inherit its output pipe, and the runner waits on that pipe until the wineserver ends:
# the first tests then seem to take as long as the whole run and could reach their time limit.
# End it with `wineserver -k`.
wine_session_up() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

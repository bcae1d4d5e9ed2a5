# Shared settings of the Windows build scripts (sourced, not run).
# Every cross-built prefix sits in a cache outside the clone, keyed by what it was built from and
# with, so a second build (or a second clone) reuses it.
CORVATH_CACHE=${CORVATH_CACHE:-/var/cache/corvath-lumora}
WIN_TRIPLET=x86_64-w64-mingw32
WIN_GCC_MAJOR=$(${WIN_TRIPLET}-gcc-posix -dumpversion 2>/dev/null | cut -d. -f1 | cut -d- -f1)
WIN_TOOLCHAIN_KEY=mingw-w64-x86_64-posix-gcc${WIN_GCC_MAJOR:-unknown}
WIN_QT_VERSION=6.4.2
# Our patches to Qt (tools/patches/qt6-base, applied in name order): their names and contents are
# part of the Qt prefix's name, so a changed patch builds a new prefix beside the old one.
WIN_QT_PATCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches/qt6-base
WIN_QT_PATCH_KEY=$(cd "$WIN_QT_PATCH_DIR" 2>/dev/null && for p in $(ls *.patch 2>/dev/null | LC_ALL=C sort); do
  echo "$p"; cat "$p"; done | sha256sum | cut -c1-8)
WIN_QT_PREFIX=$CORVATH_CACHE/qt-$WIN_QT_VERSION-$WIN_TOOLCHAIN_KEY-p$WIN_QT_PATCH_KEY
WIN_LIBS_PREFIX=$CORVATH_CACHE/libs-$WIN_TOOLCHAIN_KEY
# FT8Commander's interpreter (tools/build-python-windows.sh) and the OpenSSL its ssl module uses.
WIN_PYTHON_VERSION=3.11
WIN_PYTHON_PREFIX=$CORVATH_CACHE/python-$WIN_PYTHON_VERSION-$WIN_TOOLCHAIN_KEY
WIN_OPENSSL_PREFIX=$CORVATH_CACHE/openssl-3-$WIN_TOOLCHAIN_KEY
WIN_SRC_DIR=$CORVATH_CACHE/src
WIN_TOOLCHAIN_FILE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64-x86_64-posix.cmake

# apt-get source needs deb-src in APT's sources; add it to the Debian entry once.
win_enable_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && ! grep -q '^Types:.*deb-src' "$f"; then
    echo "adding deb-src to $f" >&2
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    apt-get update -q >/dev/null
  fi
}

# win_fetch_source PACKAGE: unpacks Debian's source of PACKAGE under $WIN_SRC_DIR once and prints
# the directory.
win_fetch_source() {
  local pkg=$1 dir
  mkdir -p "$WIN_SRC_DIR"
  dir=$(ls -d "$WIN_SRC_DIR/$pkg"-[0-9]*/ 2>/dev/null | head -1)
  if [ -z "$dir" ]; then
    win_enable_deb_src
    if ! (cd "$WIN_SRC_DIR" && apt-get source -q "$pkg" >&2); then
      # The Debian part of a source package can be missing from a mirror while the upstream
      # tarball (.orig) it is made from came down: build from that.
      local orig
      orig=$(ls "$WIN_SRC_DIR/${pkg}"_*.orig.tar.* 2>/dev/null | head -1)
      [ -n "$orig" ] || return 1
      echo "using the upstream tarball $orig" >&2
      tar -xf "$orig" -C "$WIN_SRC_DIR" || return 1
    fi
    dir=$(ls -d "$WIN_SRC_DIR/$pkg"-[0-9]*/ | head -1)
  fi
  echo "${dir%/}"
}

#!/usr/bin/env bash
# Cross-builds Qt 6 (Core, Gui, Widgets and the "windows" platform plugin) for 64-bit Windows from
# Debian's own qt6-base source (the same 6.4.2 the Linux build uses), with mingw-w64 (posix threads).
# The moc, rcc and uic of the build are the host's (Debian's qt6-base-dev-tools), as Qt's
# cross-build wants. Our patches (tools/patches/qt6-base/*.patch, in name order) are applied to a
# copy of the source; Debian's unpacked source stays as it is. The result goes to a cache prefix
# outside the clone, keyed by the Qt version, the toolchain and the patches; a finished prefix
# carries a stamp and is reused as it is.
#   tools/build-qt-windows.sh          # build once, print the prefix
#   JOBS=8 tools/build-qt-windows.sh
set -euo pipefail
source "$(dirname "$0")/windows-env.sh"
JOBS=${JOBS:-$(nproc)}
stamp=$WIN_QT_PREFIX/.corvath-stamp
# Only what the program uses. Every third-party library is Qt's bundled copy (the dfsg tarball
# keeps zlib, pcre2, libpng, libjpeg, freetype, harfbuzz, double-conversion, md4c), so nothing
# from the host's pkg-config can leak in. No OpenGL: the widgets draw with the raster engine. No
# tablet input: the dfsg tarball drops the Wintab header it needs. Direct2D stays: the DirectWrite
# font engine needs it.
features=(
  -DFEATURE_pkg_config=OFF
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_dbus=OFF
  -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=ON
  -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_tabletevent=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_textmarkdownreader=OFF
)
# What the prefix was built from: a change in any of these builds it again.
key="qt6-base $WIN_QT_VERSION; $(${WIN_TRIPLET}-g++-posix --version | head -1); ${features[*]}; patches $WIN_QT_PATCH_KEY"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "$WIN_QT_PREFIX"
  exit 0
fi

host_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)").*/\1/p' /usr/lib/x86_64-linux-gnu/cmake/Qt6/Qt6ConfigVersionImpl.cmake 2>/dev/null || true)
if [ "$host_version" != "$WIN_QT_VERSION" ]; then
  echo "the host Qt tools are ${host_version:-missing}, need $WIN_QT_VERSION (qt6-base-dev-tools)" >&2
  exit 1
fi

debian_src=$(win_fetch_source qt6-base)
build=$CORVATH_CACHE/build/$(basename "$WIN_QT_PREFIX")
src=$build-src
rm -rf "$WIN_QT_PREFIX" "$src"
start=$(date +%s)
cp -a "$debian_src" "$src"
for p in $(ls "$WIN_QT_PATCH_DIR"/*.patch 2>/dev/null | LC_ALL=C sort); do
  echo "applying $(basename "$p")" >&2
  patch -d "$src" -p1 --forward --batch --no-backup-if-mismatch <"$p" >&2 ||
    { echo "$(basename "$p") does not apply to $(basename "$debian_src")" >&2; exit 1; }
done
mkdir -p "$build"
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN_FILE" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$WIN_QT_PREFIX" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DBUILD_SHARED_LIBS=ON \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  "${features[@]}"
cmake --build "$build" -j "$JOBS"
cmake --install "$build"
echo "$key" > "$stamp"
echo "Qt $WIN_QT_VERSION for Windows built in $(( $(date +%s) - start )) s" >&2
rm -rf "$build" "$src"
echo "$WIN_QT_PREFIX"

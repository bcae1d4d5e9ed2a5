#!/usr/bin/env bash
# Cross-builds the Python that runs FT8Commander on Windows (bundle\python\ of the installation):
# CPython 3.11 from Debian's own python3.11 source, with mingw-w64 (posix threads), into a cache
# prefix outside the clone, keyed by the sources and the toolchain; a finished prefix carries a
# stamp and is reused as it is.
#
# CPython's ./configure does not know a mingw host, so the interpreter is built the way CPython's
# own Windows project builds it: the file list of PCbuild/pythoncore.vcxproj compiled against the
# Windows configuration header PC/pyconfig.h. The frozen modules (importlib's bootstrap, getpath)
# are made by Debian's /usr/bin/python3.11, the same 3.11 and the same byte code. Around it:
#   OpenSSL  (openssl):  its own "mingw64" target, for _ssl and _hashlib; certificates come from
#                        the Windows certificate store (ssl.create_default_context on Windows)
#   libffi   (libffi):   its autotools build, for ctypes
#   SQLite   (sqlite3):  the amalgamation made on the host, compiled into _sqlite3
#   zlib:                Debian's libz-mingw-w64-dev, linked into python311.dll
#   PyYAML, tabulate:    the pure-Python packages of Debian's python3-yaml and python3-tabulate
# The result is checked under wine: every module FT8Commander and DXEntity import must import,
# or the build fails.
#   tools/build-python-windows.sh          # build once, print the prefix
#   JOBS=8 tools/build-python-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
JOBS=${JOBS:-$(nproc)}
CC="${WIN_TRIPLET}-gcc-posix"
compiler="$($CC --version | head -1)"
builds=$CORVATH_CACHE/build/python-$WIN_PYTHON_VERSION-$WIN_TOOLCHAIN_KEY
for t in ninja /usr/bin/python3.11 wine; do command -v $t >/dev/null || { echo "$t missing" >&2; exit 1; }; done
[ -f /usr/$WIN_TRIPLET/lib/libz.a ] || { echo "zlib for mingw-w64 missing (libz-mingw-w64-dev)" >&2; exit 1; }
[ -f /usr/lib/python3/dist-packages/yaml/__init__.py ] || { echo "PyYAML missing (python3-yaml)" >&2; exit 1; }
[ -f /usr/lib/python3/dist-packages/tabulate/__init__.py ] || [ -f /usr/lib/python3/dist-packages/tabulate.py ] \
  || { echo "tabulate missing (python3-tabulate)" >&2; exit 1; }

# The Debian version of a source package, from its .dsc (the folder name drops the revision).
debian_version() { basename "$(ls "$WIN_SRC_DIR/$1"_*.dsc | head -1)" .dsc; }
log_or_fail() {  # log_or_fail LOG COMMAND...: runs COMMAND into LOG, shows the tail when it fails
  local log=$1; shift
  "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; echo "failed: $* (log: $log)" >&2; return 1; }
}
mkdir -p "$builds"

# ---------------------------------------------------------------- OpenSSL
ossl_src=$(win_fetch_source openssl)
ossl_key="$(debian_version openssl); $compiler; mingw64 shared; v1"
ossl_prefix=$WIN_OPENSSL_PREFIX
if [ "$(cat "$ossl_prefix/.corvath-stamp" 2>/dev/null)" != "$ossl_key" ]; then
  echo "building OpenSSL for Windows from $ossl_src" >&2
  t=$(date +%s)
  b=$builds/openssl
  rm -rf "$b" "$ossl_prefix" && mkdir -p "$b"
  : >"$b.log"
  # OpenSSL builds in its source tree: a copy of it, so the unpacked source stays clean.
  cp -a "$ossl_src/." "$b/"
  (cd "$b" && log_or_fail "$b.log" ./Configure mingw64 shared no-tests \
      --cross-compile-prefix=${WIN_TRIPLET}- CC=gcc-posix CXX=g++-posix \
      --prefix="$ossl_prefix" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL")
  (cd "$b" && log_or_fail "$b.log" make -j "$JOBS" build_libs)
  (cd "$b" && log_or_fail "$b.log" make install_dev install_runtime_libs)
  cp "$b/LICENSE.txt" "$ossl_prefix/LICENSE.txt"
  echo "$ossl_key" >"$ossl_prefix/.corvath-stamp"
  echo "OpenSSL for Windows built in $(( $(date +%s) - t )) s" >&2
  rm -rf "$b"
fi

# ---------------------------------------------------------------- libffi
ffi_src=$(win_fetch_source libffi)
ffi_key="$(debian_version libffi); $compiler; v1"
ffi_prefix=$CORVATH_CACHE/libffi-$WIN_TOOLCHAIN_KEY
if [ "$(cat "$ffi_prefix/.corvath-stamp" 2>/dev/null)" != "$ffi_key" ]; then
  echo "building libffi for Windows from $ffi_src" >&2
  t=$(date +%s)
  b=$builds/libffi
  rm -rf "$b" "$ffi_prefix" && mkdir -p "$b"
  : >"$b.log"
  (cd "$b" && log_or_fail "$b.log" "$ffi_src/configure" --host=$WIN_TRIPLET --prefix="$ffi_prefix" \
      --enable-static --disable-shared --disable-docs --disable-multi-os-directory CC="$CC")
  (cd "$b" && log_or_fail "$b.log" make -j "$JOBS" && log_or_fail "$b.log" make install)
  cp "$ffi_src/LICENSE" "$ffi_prefix/LICENSE"
  echo "$ffi_key" >"$ffi_prefix/.corvath-stamp"
  echo "libffi for Windows built in $(( $(date +%s) - t )) s" >&2
  rm -rf "$b"
fi

# ---------------------------------------------------------------- CPython
py_src=$(win_fetch_source python3.11)
sqlite_src=$(win_fetch_source sqlite3)
script_sum=$(sha256sum "$0" | cut -c1-16)
key="$(debian_version python3.11); $(debian_version sqlite3); $ossl_key; $ffi_key; $compiler; $script_sum"
stamp=$WIN_PYTHON_PREFIX/.corvath-stamp
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "$WIN_PYTHON_PREFIX"
  exit 0
fi
echo "building Python $WIN_PYTHON_VERSION for Windows from $py_src" >&2
t=$(date +%s)
b=$builds/cpython
rm -rf "$b" "$WIN_PYTHON_PREFIX"
mkdir -p "$b"
: >"$b.log"
# A copy of the parts that are compiled, so the fixes below never touch the unpacked source.
s=$b/src
mkdir -p "$s"
cp -a "$py_src"/{Include,Modules,Objects,Parser,PC,PCbuild,Programs,Python,Tools,LICENSE} "$s/"
ln -s "$py_src/Lib" "$s/Lib"

# Fixes for gcc and mingw, whose headers and predefines differ from Microsoft's compiler.
python3 - "$s" <<'PY'
import re, sys
s = sys.argv[1]
def edit(path, old, new, count=1):
    p = f"{s}/{path}"
    text = open(p, encoding="utf-8").read()
    if old not in text:
        sys.exit(f"{path}: expected text not found: {old[:60]!r}")
    open(p, "w", encoding="utf-8").write(text.replace(old, new, count))
# The python3.dll check: its prototype in a shared header has no "static".
edit("Python/dynload_win.c", "extern HMODULE PyWin_DLLhModule;\nstatic int\n_Py_CheckPython3(void)",
     "extern HMODULE PyWin_DLLhModule;\nint\n_Py_CheckPython3(void)")
# socketmodule.c defines each IPPROTO_* to itself for Microsoft's enum; mingw has them as macros.
edit("Modules/socketmodule.c", "/* Macros based on the IPPROTO enum, see: https://bugs.python.org/issue29515 */\n#ifdef MS_WINDOWS",
     "/* Macros based on the IPPROTO enum, see: https://bugs.python.org/issue29515 */\n#if defined(MS_WINDOWS) && !defined(__MINGW32__)")
# Any socket can be select()-ed on Windows, whatever the compiler: without this every socket with
# a time-out fails with "unable to select on socket".
edit("Include/fileobject.h", "#ifdef _MSC_VER\n    /* On Windows, any socket fd", "#ifdef MS_WINDOWS\n    /* On Windows, any socket fd")
# The Windows certificate store (ssl.enum_certificates) is Windows', not the compiler's: ssl.py
# imports it on every Windows Python, and it is how the default context trusts what Windows trusts.
edit("Modules/_ssl.c", "#ifdef _MSC_VER\n\nstatic PyObject*\ncertEncodingType", "#ifdef MS_WINDOWS\n\nstatic PyObject*\ncertEncodingType")
edit("Modules/_ssl.c", "#endif /* _MSC_VER */", "#endif /* MS_WINDOWS */")
# select.select: a Windows SOCKET is unsigned, so the Unix path's "largest descriptor" starting at
# -1 never grows and every set is passed as NULL ("[WinError 10022] Invalid argument").
edit("Modules/selectmodule.c", "#if defined(_MSC_VER)\n        max = 0;", "#if defined(MS_WINDOWS)\n        max = 0;")
p = f"{s}/Modules/clinic/_ssl.c.h"
text = open(p, encoding="utf-8").read()
text = text.replace("#if defined(_MSC_VER)", "#if defined(MS_WINDOWS)").replace("#endif /* defined(_MSC_VER) */", "#endif /* defined(MS_WINDOWS) */")
open(p, "w", encoding="utf-8").write(text)
PY

# ---- frozen modules, by the host's Python 3.11 (the same byte code)
host_py=/usr/bin/python3.11
mkdir -p "$s/Python/frozen_modules" "$s/Python/deepfreeze"
frozen=()
while read -r name path; do
  [ -n "$name" ] || continue
  (cd "$py_src" && $host_py "$s/Programs/_freeze_module.py" "$name" "$py_src/$path" "$s/Python/frozen_modules/$name.h")
  [ "$name" = getpath ] || frozen+=("$s/Python/frozen_modules/$name.h:$name")
done < <(sed -n 's|^Python/frozen_modules/\([^:]*\)\.h: \([^ ]*\.py\) .*|\1 \2|p' "$py_src/Makefile.pre.in")
[ ${#frozen[@]} -gt 10 ] || { echo "no frozen modules found in Makefile.pre.in" >&2; exit 1; }
log_or_fail "$b.log" $host_py "$s/Tools/scripts/deepfreeze.py" "${frozen[@]}" -o "$s/Python/deepfreeze/deepfreeze.c"

# ---- SQLite's amalgamation
mkdir -p "$b/sqlite"
(cd "$b/sqlite" && log_or_fail "$b.log" "$sqlite_src/configure" --disable-tcl && log_or_fail "$b.log" make -j "$JOBS" sqlite3.c)

# ---- the build, as a ninja file
core=$(python3 - "$s/PCbuild/pythoncore.vcxproj" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
files = re.findall(r'<ClCompile Include="\.\.\\([^"]+\.c)"', text)
print(" ".join(f.replace("\\", "/") for f in files))
PY
)
cflags="-O2 -g0 -DNDEBUG -D_WIN64 -DMS_WIN64 -DWIN32 -D_WIN32_WINNT=0x0602 -I$s/Include -I$s/Include/internal -I$s/PC -Wno-unused-result"
core_flags="$cflags -DPy_BUILD_CORE -DPy_BUILD_CORE_BUILTIN -DPy_ENABLE_SHARED -DMS_DLL_ID='\"$WIN_PYTHON_VERSION\"' \
 -DPY3_DLLNAME='L\"python3.dll\"' -D_Py_HAVE_ZLIB -I$s/Python"
nf=$b/build.ninja
{
  echo "cc = $CC"
  echo "rule cc"
  echo "  command = \$cc \$flags -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "rule link"
  echo "  command = \$cc -o \$out \$in \$ldflags"
  objs=()
  for f in $core; do
    o=obj/core/${f%.c}.o
    extra=
    case $f in
      Modules/getpath.c) extra="-DPREFIX=NULL -DEXEC_PREFIX=NULL -DVERSION=NULL -DVPATH='\"..\\\\..\"' -DPYDEBUGEXT='\"\"' -DPLATLIBDIR='\"DLLs\"'" ;;
      Python/sysmodule.c) extra="-DVPATH='\"..\\\\..\"'" ;;
      Modules/binascii.c) extra="-DUSE_ZLIB_CRC32" ;;
      Modules/getbuildinfo.c) extra="-DGITVERSION='\"\"' -DGITTAG='\"$(debian_version python3.11)\"' -DGITBRANCH='\"\"'" ;;
    esac
    echo "build $o: cc $s/$f"
    echo "  flags = $core_flags $extra"
    objs+=("$o")
  done
  echo "build python311.dll: link ${objs[*]}"
  echo "  ldflags = -shared -static-libgcc -Wl,--out-implib,libpython311.dll.a -l:libz.a -lversion -lws2_32 -lpathcch -lbcrypt -ladvapi32 -lshell32 -lole32 -loleaut32 -luser32"
  echo "build obj/python.o: cc $s/Programs/python.c"
  echo "  flags = $cflags"
  echo "build python.exe: link obj/python.o | python311.dll"
  echo "  ldflags = -municode -static-libgcc python311.dll"
  echo "build obj/pythonw.o: cc $s/PC/WinMain.c"
  echo "  flags = $cflags"
  echo "build pythonw.exe: link obj/pythonw.o | python311.dll"
  echo "  ldflags = -municode -mwindows -static-libgcc python311.dll"
  # Extension modules: NAME, sources, flags, libraries.
  pyd() {
    local name=$1 srcs=$2 flags=$3 libs=$4 o objs=()
    for f in $srcs; do
      case $f in /*) src=$f ;; *) src=$s/$f ;; esac
      o=obj/$name/$(basename "${f%.c}").o
      echo "build $o: cc $src"
      echo "  flags = $cflags $flags"
      objs+=("$o")
    done
    echo "build DLLs/$name.pyd: link ${objs[*]} | python311.dll"
    echo "  ldflags = -shared -static-libgcc python311.dll $libs"
  }
  pyd _socket Modules/socketmodule.c "" "-lws2_32 -liphlpapi"
  pyd select Modules/selectmodule.c "" "-lws2_32"
  pyd _overlapped Modules/overlapped.c "" "-lws2_32"
  pyd _asyncio Modules/_asynciomodule.c "" ""
  pyd _queue Modules/_queuemodule.c "" ""
  pyd _multiprocessing "Modules/_multiprocessing/multiprocessing.c Modules/_multiprocessing/semaphore.c" "" "-lws2_32"
  pyd unicodedata Modules/unicodedata.c "" ""
  pyd _uuid Modules/_uuidmodule.c "" "-lrpcrt4"
  pyd _zoneinfo Modules/_zoneinfo.c "" ""
  pyd pyexpat "Modules/pyexpat.c Modules/expat/xmlparse.c Modules/expat/xmlrole.c Modules/expat/xmltok.c" \
      "-DPy_BUILD_CORE_MODULE -DPYEXPAT_EXPORTS -DXML_STATIC -DHAVE_EXPAT_CONFIG_H -I$s/Modules/expat" ""
  pyd _elementtree Modules/_elementtree.c "-DXML_STATIC -DHAVE_EXPAT_CONFIG_H -I$s/Modules/expat" ""
  pyd _sqlite3 "$(cd "$s" && ls Modules/_sqlite/*.c | tr '\n' ' ') $b/sqlite/sqlite3.c" \
      "-I$b/sqlite -DPY_SQLITE_HAVE_SERIALIZE -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_API=" ""
  pyd _ctypes "$(cd "$s" && echo Modules/_ctypes/{_ctypes,callbacks,callproc,cfield,malloc_closure,stgdict}.c)" \
      "-I$ffi_prefix/include -DFFI_BUILDING -DUSING_MALLOC_CLOSURE_DOT_C=1" "$ffi_prefix/lib/libffi.a -lole32 -loleaut32 -luuid"
  pyd _ssl Modules/_ssl.c "-I$ossl_prefix/include" "-L$ossl_prefix/lib -lssl -lcrypto -lws2_32 -lcrypt32"
  pyd _hashlib Modules/_hashopenssl.c "-I$ossl_prefix/include" "-L$ossl_prefix/lib -lcrypto"
} >"$nf"
log_or_fail "$b.log" ninja -C "$b" -j "$JOBS"

# ---- the installed layout: python.exe, python311.dll, DLLs\, Lib\ (with site-packages), licences
p=$WIN_PYTHON_PREFIX
mkdir -p "$p/DLLs" "$p/Lib/site-packages" "$p/licenses"
cp "$b/python.exe" "$b/pythonw.exe" "$b/python311.dll" "$p/"
cp "$b"/DLLs/*.pyd "$p/DLLs/"
cp "$ossl_prefix"/bin/lib{crypto,ssl}-3-x64.dll "$p/DLLs/"
# The mingw runtime the DLLs import (posix threads).
for f in $(cd "$p" && for x in *.exe *.dll DLLs/*; do ${WIN_TRIPLET}-objdump -p "$x" | sed -n 's/^\s*DLL Name: //p'; done | sort -u); do
  case $f in libwinpthread-1.dll|libgcc_s_seh-1.dll|libstdc++-6.dll)
    src=$($CC -print-file-name=$f); [ -f "$src" ] || src=/usr/$WIN_TRIPLET/lib/$f
    cp "$src" "$p/" ;;
  esac
done
# The standard library without what a station never runs (the test suite, Tk, IDLE, pip's wheel).
(cd "$py_src/Lib" && tar -c --exclude=__pycache__ --exclude='./test' --exclude='./*/test' --exclude='./*/tests' \
   --exclude=./idlelib --exclude=./tkinter --exclude=./turtledemo --exclude=./turtle.py --exclude=./ensurepip \
   --exclude=./lib2to3 --exclude=./venv/scripts/posix --exclude=./site-packages .) | tar -x -C "$p/Lib"
# PyYAML's pure-Python half (Debian's C accelerator is for Linux) and tabulate.
cp -r /usr/lib/python3/dist-packages/yaml "$p/Lib/site-packages/"
rm -f "$p"/Lib/site-packages/yaml/_yaml*.so
if [ -d /usr/lib/python3/dist-packages/tabulate ]; then
  cp -r /usr/lib/python3/dist-packages/tabulate "$p/Lib/site-packages/"
else
  cp /usr/lib/python3/dist-packages/tabulate.py "$p/Lib/site-packages/"
fi
find "$p/Lib" -name __pycache__ -prune -exec rm -rf {} +
# Byte code once, here: the installation is read-only for the operator, so a Python started from
# it could never keep its own. Unchecked: the installer's file times do not matter.
$host_py -m compileall -q -j "$JOBS" --invalidation-mode unchecked-hash -d '' "$p/Lib" >/dev/null || true
cp "$s/LICENSE" "$p/licenses/Python-LICENSE.txt"
cp "$ossl_prefix/LICENSE.txt" "$p/licenses/OpenSSL-LICENSE.txt"
cp "$ffi_prefix/LICENSE" "$p/licenses/libffi-LICENSE.txt"
cp "$s/Modules/expat/COPYING" "$p/licenses/expat-COPYING.txt"
{ echo "SQLite $(basename "$sqlite_src" | sed 's/^sqlite3-//'), compiled into DLLs\\_sqlite3.pyd. Its authors' notice:"
  awk '/^\*\*/ {on=1} on {print} /^\*+\// && on {exit}' "$sqlite_src/src/sqlite.h.in"; } >"$p/licenses/SQLite-NOTICE.txt"
cp /usr/share/doc/python3-yaml/copyright "$p/licenses/PyYAML-copyright.txt"
cp /usr/share/doc/python3-tabulate/copyright "$p/licenses/tabulate-copyright.txt"
cp /usr/share/doc/zlib1g/copyright "$p/licenses/zlib-copyright.txt" 2>/dev/null || true
find "$p" -name '*.exe' -o -name '*.dll' -o -name '*.pyd' | xargs ${WIN_TRIPLET}-strip --strip-unneeded

# ---- the check: every module FT8Commander and DXEntity import, under wine
if ! "$top/tools/windows-python-check.sh" "$p" >>"$b.log" 2>&1; then
  tail -30 "$b.log" >&2
  echo "the Windows Python does not import what FT8Commander needs (log: $b.log)" >&2
  exit 1
fi
echo "$key" >"$stamp"
echo "Python $WIN_PYTHON_VERSION for Windows built in $(( $(date +%s) - t )) s ($(du -sh "$p" | cut -f1))" >&2
rm -rf "$b"
echo "$p"

#!/usr/bin/env bash
# Builds MSHV (LZ2HV's FT8 program, a peer the desktop tests run against) from a checkout of its
# author's repository into the cache, outside the clone: the project never carries MSHV's code.
#
#   CORVATH_MSHV_SRC=/path/to/MSHV tools/build-mshv.sh     # prints the install folder
#
# The install folder, ${CORVATH_CACHE:-/var/cache/corvath-lumora}/mshv-<version>, holds
#   bin/MSHV_x86_64         the program
#   shipped/                the checkout's own bin/ folder (its author's settings, log, databases)
#   test/                   a copy of shipped/ with the program, made fit for a test station:
#                           FT8 in standard mode (no DXpedition), no rig, PulseAudio devices
#                           (receive from the monitor of the null sink "corvath_rx", transmit to
#                           the null sink "corvath_tx"), the callsign K1ABC at FN42, an empty log,
#                           the log prompt on (prompt_log_qso=1), no QRZ/eQSL/PSK reporter upload,
#                           and the three UDP broadcast flags (Logged QSO, Logged QSO ADIF, Decoded
#                           Text) on, to 127.0.0.1:${CORVATH_MSHV_UDP_PORT:-2237}
#   .stamp                  what it was built from (commit, Qt version); a second run with the
#                           same source reuses the build
# MSHV reads and writes its settings beside its program (settings/ next to the executable), so a
# test copies test/ to a folder of its own and sets its own UDP port there.
#
# The tests find the build through CORVATH_MSHV_DIR (the install folder) or, without it, the
# newest mshv-* folder of the cache; without either they skip and say so.
#
# Needs, and installs with apt-get when missing: qtbase5-dev qt5-qmake libqt5websockets5-dev
# libasound2-dev libfftw3-dev libpulse-dev, and pulseaudio, which MSHV needs running to start.
set -euo pipefail

src=${CORVATH_MSHV_SRC:-}
if [ -z "$src" ] || [ ! -f "$src/MSHV_x86_64.pro" ] || [ ! -f "$src/src/config.h" ]; then
  echo "build-mshv: set CORVATH_MSHV_SRC to a checkout of MSHV (github.com/LZ2HV/MSHV) holding MSHV_x86_64.pro" >&2
  exit 2
fi
src=$(cd "$src" && pwd)
cache=${CORVATH_CACHE:-/var/cache/corvath-lumora}
JOBS=${JOBS:-4}
udp_port=${CORVATH_MSHV_UDP_PORT:-2237}

packages=(qtbase5-dev qt5-qmake libqt5websockets5-dev libasound2-dev libfftw3-dev libpulse-dev pulseaudio)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-mshv: installing ${missing[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2
  fi
fi

field() { sed -n "s/^#define $1 \\([0-9]*\\).*/\\1/p" "$src/src/config.h"; }
version="$(field VERSION_MAJOR).$(field VERSION_MINOR).$(field VERSION_PATCH)"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-mshv: no version in $src/src/config.h" >&2; exit 1; }
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null || echo "no-git")
dirty=$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null | head -1 || true)
[ -z "$dirty" ] || commit="$commit+local-changes"
qt=$(qmake -query QT_VERSION)
key="mshv $version; $commit; Qt $qt; port $udp_port; v1"

out=$cache/mshv-$version
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$key" ] && [ -x "$out/bin/MSHV_x86_64" ]; then
  echo "$out"
  exit 0
fi

# Built in a copy of the checkout, which is left as it was. (Not a qmake shadow build: some sources
# include their moc output, which qmake then compiles twice out of the tree.)
build=$cache/build/mshv-$version
rm -rf "$build"
mkdir -p "$build"
tar -C "$src" --exclude=.git -cf - . | tar -C "$build" -xf -
log=$build/build.log
echo "build-mshv: building MSHV $version ($commit) in $build" >&2
# One source file includes its moc output without the Makefile saying so: the moc files first.
( cd "$build" && qmake MSHV_x86_64.pro && make -j "$JOBS" mocables && make -j "$JOBS" ) >"$log" 2>&1 ||
  { tail -40 "$log" >&2; exit 1; }
[ -x "$build/bin/MSHV_x86_64" ] || { echo "build-mshv: no bin/MSHV_x86_64 after the build (see $log)" >&2; exit 1; }

rm -rf "$out.new"
mkdir -p "$out.new/bin"
cp "$build/bin/MSHV_x86_64" "$out.new/bin/"
cp -a "$src/bin" "$out.new/shipped"
rm -f "$out.new/shipped/MSHV_x86_64"  # left by an in-tree build, if any
cp -a "$src/bin" "$out.new/test"
cp "$build/bin/MSHV_x86_64" "$out.new/test/"

# set_key FILE KEY VALUE: replaces the line KEY=... (or adds it).
set_key() {
  local file=$1 k=$2 v=$3
  if grep -q "^$k=" "$file"; then
    K="$k" V="$v" perl -0pi -e 's/^\Q$ENV{K}\E=.*$/$ENV{K}=$ENV{V}/m' "$file"
  else
    printf '%s=%s\n' "$k" "$v" >>"$file"
  fi
}
settings=$out.new/test/settings
# Modes are numbered MSK144=0 ... FT8=11 ... FT2=18; the band index 8 is 14 MHz.
set_key "$settings/ms_settings" mod_identifaer 11
set_key "$settings/ms_settings" default_band 8
set_key "$settings/ms_settings" multi_answer_mod "0#0"
set_key "$settings/ms_settings" default_rig_name None
set_key "$settings/ms_settings" com_port_name None
set_key "$settings/ms_settings" com_port_name2 None
set_key "$settings/ms_settings" default_device_alsa "pulse: corvath_rx.monitor"
set_key "$settings/ms_settings" default_out_dev "pulse: corvath_tx"
set_key "$settings/ms_settings" default_bitpersample "16 bit#16 bit"
set_key "$settings/ms_settings" default_mon_startup 1
set_key "$settings/ms_settings" prompt_log_qso 1
set_key "$settings/ms_settings" info_dupe_qso 1
set_key "$settings/ms_macros" macr_my_call K1ABC
set_key "$settings/ms_macros" macr_my_loc FN42
set_key "$settings/ms_stinfonet" udp_broad_server 127.0.0.1
set_key "$settings/ms_stinfonet" udp_broad_port "$udp_port"
set_key "$settings/ms_stinfonet" udp_broad_log_all "1#1#1"
set_key "$settings/ms_stinfonet" psk_spot_val 0
set_key "$settings/ms_stinfonet" dx_spot_telnet_val 0
set_key "$settings/ms_stinfonet" tcps_qrz_log_all "logbook.qrz.com#443#api##0"
set_key "$settings/ms_stinfonet" tcp_eqsl_log_all "eqsl.cc#443#qslcard/importADIF.cfm####0#"
set_key "$settings/ms_stinfonet" tcps_club_log_all "clublog.org#443#realtime.php#putlogs.php###0"
set_key "$settings/ms_stinfonet" tcp_pass ""
set_key "$settings/ms_mesages" his_call_tx ""
# An empty log: the author's contacts would make every test call a duplicate.
: >"$out.new/test/log/mshvlog.edim"
rm -f "$out.new/test/log/mshvlog.adi"
rm -f "$out.new/test/AllTxtMonthly/"*.TXT

echo "$key" >"$out.new/.stamp"
echo "$commit" >"$out.new/.commit"
rm -rf "$out"
mv "$out.new" "$out"
echo "$out"

#!/usr/bin/env bash
# A Debian 13 (trixie) root with wine 10 and Xvfb in it, for running the Windows programs under a
# newer wine than Debian 12's 8.0 (whose UI Automation has no CUIAutomation class). Built once with
# mmdebstrap from the same Debian mirror this machine's APT uses, and cached outside the clone:
#
#   ${CORVATH_CACHE:-/var/cache/corvath-lumora}/trixie-wine10-<wine64 version>/   (+ .corvath-stamp)
#
#   tools/wine10-chroot.sh            prints the cached root's path, building it first if none is there
#   tools/wine10-chroot.sh --refresh  builds again when the mirror's wine64 is newer than the cached one
#
# Everything else goes to stderr, so `root=$(tools/wine10-chroot.sh)` works. A build that fails (the
# mirror unreachable, a package missing) fails loudly with mmdebstrap's own last lines, and leaves
# no half-built root behind that a later run could take for a good one.
set -euo pipefail
suite=trixie
cache=${CORVATH_CACHE:-/var/cache/corvath-lumora}
packages=wine,wine64,xvfb,xauth
say() { echo "wine10-chroot: $*" >&2; }
die() { say "$*"; exit 2; }

refresh=0
[ "${1:-}" = --refresh ] && refresh=1

find_cached() {
  local d
  for d in "$cache/$suite"-wine10-*/; do
    [ -f "$d.corvath-stamp" ] && { echo "${d%/}"; return 0; }
  done
  return 1
}

mkdir -p "$cache"
# One build at a time; a second run waits and then finds the first one's root.
exec 9>"$cache/.$suite-wine10.lock"
flock -w 2400 9 || die "another build of the $suite root holds $cache/.$suite-wine10.lock"

if [ $refresh -eq 0 ] && cached=$(find_cached); then
  echo "$cached"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || die "building the $suite root needs root (chroot, mounts); run as root once, then the cache serves"
command -v mmdebstrap >/dev/null || die "mmdebstrap not found (Debian 12 package mmdebstrap; make deps installs it)"

# The mirror this machine's APT already uses for Debian (deb822 or one-line form).
mirror=${CORVATH_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || die "no Debian mirror found in /etc/apt/sources.list.d/ (set CORVATH_DEBIAN_MIRROR)"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f /usr/share/keyrings/debian-archive-trixie-stable.gpg ] || die "this machine's debian-archive-keyring has no $suite keys"

work=$(mktemp -d "$cache/.build-$suite-XXXXXX")
trap 'rm -rf "$work"' EXIT
say "building the $suite root from $mirror with $packages (a few minutes, once)"
start=$(date +%s.%N)
log=$work/mmdebstrap.log
rc=0
timeout --kill-after=30 1800 mmdebstrap --mode=root --variant=apt --keyring="$keyring" \
  --include="$packages" --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  "$suite" "$work/root" "deb $mirror $suite main" >"$log" 2>&1 || rc=$?
if [ $rc -ne 0 ]; then
  tail -n 25 "$log" >&2
  [ $rc -eq 124 ] && die "mmdebstrap did not finish within 1800 s (mirror $mirror slow or unreachable)"
  die "mmdebstrap failed (exit $rc) building $suite from $mirror: see its lines above (network or mirror?)"
fi
version=$(chroot "$work/root" dpkg-query -W -f '${Version}' wine64) || die "wine64 is not installed in the new root"
end=$(date +%s.%N)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

dest=$cache/$suite-wine10-$version
if [ -f "$dest/.corvath-stamp" ]; then
  say "the mirror's wine64 $version is the cached one: keeping $dest"
  echo "$dest"
  exit 0
fi
rm -rf "$dest"
mv "$work/root" "$dest"
cat >"$dest/.corvath-stamp" <<EOF
suite=$suite
wine64=$version
mirror=$mirror
packages=$packages
built=$(date -u +%Y-%m-%dT%H:%M:%SZ)
build_seconds=$seconds
EOF
# Older roots of the same suite are superseded by this one.
for old in "$cache/$suite"-wine10-*/; do
  [ "${old%/}" = "$dest" ] || rm -rf "${old%/}"
done
say "built $dest (wine64 $version) in $seconds s"
echo "$dest"

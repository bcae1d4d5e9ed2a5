#!/bin/sh
# Runs a test program inside a network namespace of its own, where this computer has a LAN address
# (10.99.0.1 on one end of a veth pair) that no other machine can reach, and names the address in
# CORVATH_TEST_OWN_LAN_ADDRESS. Exits 77 (skipped) where no namespace can be made (not root, no
# user namespaces).
#   own_address_netns.sh PROGRAM [ARGS...]
if ! unshare -n true 2>/dev/null; then
  echo "cannot make a network namespace here: skipped"
  exit 77
fi
exec unshare -n sh -c '
  ip link set lo up &&
  ip link add lan0 type veth peer name lan1 &&
  ip addr add 10.99.0.1/24 dev lan0 &&
  ip link set lan0 up && ip link set lan1 up || exit 1
  CORVATH_TEST_OWN_LAN_ADDRESS=10.99.0.1 exec "$@"' sh "$@"

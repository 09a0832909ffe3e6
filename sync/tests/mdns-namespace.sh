#!/bin/sh
# Runs the discovery tests inside a network and mount namespace of their own, with a private bus
# and an avahi-daemon that answers only on the namespace's loopback: nothing multicasts off the
# machine, and parallel runs do not see each other.
# Usage: mdns-namespace.sh <test binary>
set -eu
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$work/avahi.conf" <<'CONF'
[server]
host-name=quorvel-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
exec unshare -n -m --propagation private sh -c '
  set -eu
  work="$1"; bin="$2"
  ip link set lo up
  ip link set lo multicast on
  mount -t tmpfs none /run
  mkdir -p /run/dbus /run/avahi-daemon
  dbus-daemon --config-file="$work/bus.conf" --nofork 2>/dev/null & bus=$!
  for i in $(seq 1 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
  avahi-daemon -f "$work/avahi.conf" --no-chroot --no-drop-root --no-rlimits >"$work/avahi.log" 2>&1 & avahi=$!
  trap "kill \$avahi \$bus 2>/dev/null; wait 2>/dev/null || true" EXIT
  # The daemon is ready once it answers on the bus.
  for i in $(seq 1 100); do
    avahi-browse -at >/dev/null 2>&1 && break
    sleep 0.1
  done
  QUORVEL_MDNS_NAMESPACE=1 "$bin" --gtest_filter="MdnsDiscovery.*" || { cat "$work/avahi.log"; exit 1; }
' sh "$work" "$bin"

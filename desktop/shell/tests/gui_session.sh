#!/usr/bin/env bash
# Runs a command the way the window tests need it: its own virtual X display and its own D-Bus
# session bus (started after the display, so services it activates see it), with the
# accessibility bridge and desktop portals out of the way. Xvfb chooses a free display itself
# (-displayfd), so any number of these can run side by side.
set -u
if [ -n "${QUORVEL_GUI_SESSION:-}" ]; then
  exec "$@"
fi
export QUORVEL_GUI_SESSION=1 NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11
unset WAYLAND_DISPLAY
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xpid=$!
for _ in $(seq 200); do
  [ -s "$tmp/display" ] && break
  sleep 0.025
done
if [ ! -s "$tmp/display" ]; then
  echo "gui_session: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  kill "$xpid" 2>/dev/null
  rm -rf "$tmp"
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
dbus-run-session -- "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
rm -rf "$tmp"
exit $rc

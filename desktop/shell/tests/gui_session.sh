#!/usr/bin/env bash
# Runs a command the way the window tests need it: its own virtual X display and its own D-Bus
# session bus without service activation (session-bus.conf), with the accessibility bridge,
# desktop portals and stored desktop settings out of the way. Xvfb chooses a free display
# itself (-displayfd), so any number of these can run side by side. -noreset: without it the
# server resets whenever its last client leaves, and a program connecting during that reset (the
# tests poll the screen with short-lived xwininfo clients) finds no display.
# The system bus is out of the way too: playerctl lists players on it as well as on the session
# bus, and gives up on every command when the machine's system bus socket is there but nobody
# answers it (a daemon that stopped without taking its socket away). A bus address that does not
# exist reads as "no system bus", which playerctl and the program both take in their stride, and
# keeps the tests off whatever a real system bus would reach.
set -u
if [ -n "${QUORVEL_GUI_SESSION:-}" ]; then
  exec "$@"
fi
export QUORVEL_GUI_SESSION=1 NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY
tmp=$(mktemp -d)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus"
Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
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
dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- "$@" 2> >(grep -v "Failed to set fd limit" >&2)
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
rm -rf "$tmp"
exit $rc

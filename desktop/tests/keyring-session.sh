#!/usr/bin/env bash
# Runs the keyring tests against gnome-keyring inside a private D-Bus session.
set -euo pipefail
# A keyring of its own, so that no user keyring (or its password) is involved.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets -d >/dev/null 2>&1
  # The login collection appears a moment after the daemon starts: wait until it takes items.
  for i in $(seq 100); do
    printf probe | secret-tool store --label=probe quorvel-probe 1 2>/dev/null && break
    sleep 0.1
  done
  secret-tool clear quorvel-probe 1 2>/dev/null || true
  QUORVEL_TEST_KEYRING=1 "$0" --gtest_filter="Keyring.*"' "$1"

#!/bin/sh
# Runs a command on a display and a D-Bus session of its own: Xvfb (1280 by 1024), a
# session bus with an unlocked gnome-keyring as the Secret Service, a temporary HOME and
# XDG_RUNTIME_DIR. The desktop tests of the program run under it (ctest runs them
# through it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/zorv-desktop.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
# GLib and GTK are built without frame pointers: leak reports must unwind slowly to name
# them, and their one-time allocations are not the program's leaks.
export LSAN_OPTIONS="suppressions=$here/../../secret/testing/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# No accessibility bus: nothing here reads it, and it would outlive the session.
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME \
  GNOME_KEYRING_CONTROL
# Xvfb picks a free display itself and reports it (-displayfd): tests that start at the
# same moment never race for one, as `xvfb-run -a` can.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
while ! grep -q '^[0-9]' "$tmp/display" 2>/dev/null; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$tmp/display")"
status=0
dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  sh "$@" || status=$?
exit "$status"

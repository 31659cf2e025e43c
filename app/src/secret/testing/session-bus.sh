#!/bin/sh
# Runs a command in a D-Bus session bus of its own, with a temporary HOME and
# XDG_RUNTIME_DIR:
#   session-bus.sh keyring CMD ARGS...  with a Secret Service: gnome-keyring, unlocked;
#                                       no display
#   session-bus.sh empty CMD ARGS...    where no service can be started (no service
#                                       dirs); no display
#   session-bus.sh desktop CMD ARGS...  as keyring, on a display of its own: Xvfb
#                                       (1280 by 1024)
# The tests of the device-token store and the program's desktop tests run under it
# (ctest runs them through it).
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
case "$mode" in
  keyring | empty | desktop) ;;
  *)
    echo "session-bus.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
tmp=$(mktemp -d /tmp/zorv-session.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
# GLib and GTK are built without frame pointers: leak reports must unwind slowly to name
# them, and their one-time allocations are not the program's leaks.
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME \
  GNOME_KEYRING_CONTROL
if [ "$mode" = desktop ]; then
  # No accessibility bus: nothing here reads it, and it would outlive the session.
  export NO_AT_BRIDGE=1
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
else
  unset DISPLAY
fi
status=0
if [ "$mode" = empty ]; then
  dbus-run-session --config-file="$here/no-services.conf" -- "$@" || status=$?
else
  dbus-run-session -- sh -c \
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    sh "$@" || status=$?
fi
exit "$status"

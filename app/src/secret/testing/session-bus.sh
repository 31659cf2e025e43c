#!/bin/sh
# Runs a command in a D-Bus session bus of its own, with a temporary HOME and
# XDG_RUNTIME_DIR and no display:
#   session-bus.sh keyring CMD ARGS...  with a Secret Service: gnome-keyring, unlocked
#   session-bus.sh empty CMD ARGS...    where no service can be started (no service dirs)
# Tests of the device-token store run under it (ctest runs them through it).
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
# GLib is built without frame pointers: leak reports must unwind slowly to name it.
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME \
  XDG_CACHE_HOME GNOME_KEYRING_CONTROL
status=0
case "$mode" in
  keyring)
    dbus-run-session -- sh -c \
      'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
      sh "$@" || status=$?
    ;;
  empty)
    dbus-run-session --config-file="$here/no-services.conf" -- "$@" || status=$?
    ;;
  *)
    echo "session-bus.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
exit "$status"

#!/bin/sh
# Runs a command on a display and a D-Bus session of its own, with an unlocked
# gnome-keyring as the Secret Service: the desktop tests and benchmarks of the program
# run under it. The session is the one of session-bus.sh's "desktop" mode.
exec "$(cd "$(dirname "$0")" && pwd)/../../secret/testing/session-bus.sh" desktop "$@"

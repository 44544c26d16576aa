#!/bin/sh
# Without a display the shell cannot run: the program must stop with its fatal text and status 101.
bin=$1
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&1 >/dev/null)
rc=$?
if [ "$rc" -ne 101 ]; then echo "exit status $rc, expected 101: $err" >&2; exit 1; fi
case "$err" in
  *"error while running QUILBANtovik: "*) echo "start-up without a display: ok" ;;
  *) echo "unexpected fatal text: $err" >&2; exit 1 ;;
esac

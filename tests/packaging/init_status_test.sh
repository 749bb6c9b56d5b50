#!/bin/sh
# The init script's "status" answers as LSB asks: 0 while the daemon runs, 3 when it is
# stopped, 1 when it died and left its pid file. The script runs with the daemon, the pid
# file and the defaults file moved into a directory of the test's own.
#
#   init_status_test.sh INIT_SCRIPT
set -u
[ -r /lib/lsb/init-functions ] || { echo "init_status_test: skipped: no /lib/lsb/init-functions"; exit 77; }
work=$(mktemp -d /tmp/kiln-init-test-XXXXXX)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
pid=
# A stand-in daemon: a copy of sleep, so that the process's executable is the script's DAEMON.
cp "$(command -v sleep)" "$work/Kilnhost"
sed -e "s|^DAEMON=.*|DAEMON=$work/Kilnhost|" -e "s|^PIDFILE=.*|PIDFILE=$work/Kilnhost.pid|" \
  -e "s|/etc/default/Kilnhost|$work/default|g" "$1" >"$work/init"

status() { sh "$work/init" status >/dev/null 2>&1; echo $?; }
fail() { echo "init_status_test: $*" >&2; exit 1; }

[ "$(status)" = 3 ] || fail "stopped: status exits $(status), not 3"
"$work/Kilnhost" 600 &
pid=$!
echo "$pid" >"$work/Kilnhost.pid"
[ "$(status)" = 0 ] || fail "running: status exits $(status), not 0"
kill "$pid"
wait "$pid" 2>/dev/null
[ "$(status)" = 1 ] || fail "dead with a pid file: status exits $(status), not 1"
echo "init_status_test: passed"

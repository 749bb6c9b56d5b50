#!/usr/bin/env bash
# Requests per second for GET /status.html (or another path of the daemon): the daemon
# (ten idle virtual writers, the page built from the live tables) against nginx serving the
# same rendered answer as a static file, measured with wrk over loopback with 50 connections
# in the same run, twice: keep-alive off (wrk asks "Connection: close", so both servers close
# after each answer) and keep-alive on (both keep the connection for the next request).
# Prints both servers and the ratio for each.
#
#   bash bench/status_page_bench.sh            (10 s per server, /status.html)
#   bash bench/status_page_bench.sh /metrics   (or /status.json)
#   DURATION=30 bash bench/status_page_bench.sh
#
# wrk and nginx are needed only here: scripts/setup.sh --with-bench installs them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
binary="${KILNHOST:-$here/build/src/daemon/Kilnhost}"
tools="${TOOLS:-$here/build/tools/bin}"
duration="${DURATION:-10}"
connections=50
target="${1:-/status.html}"
case "$target" in
  /*) ;;
  *) echo "usage: $0 [/PATH]" >&2; exit 2 ;;
esac
file="${target#/}"
port="${PORT:-12611}"
nginxPort=$((port + 1))

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh --with-bench)" >&2; exit 2; }
done
[ -x "$binary" ] || { echo "bench: build $binary first" >&2; exit 2; }
[ -x "$tools/kiln-vdrive" ] || { echo "bench: build the virtual drive ($tools) first" >&2; exit 2; }

work=$(mktemp -d)
daemonPid=""
nginxPid=""
cleanup() {
  [ -n "$daemonPid" ] && kill "$daemonPid" 2>/dev/null || true
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until something accepts on port $1.
waitForPort() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# The daemon with the installation web root and ten idle virtual writers: a sound
# configuration, so that the page is the one a visitor sees (with a configuration error every
# request would reload the configuration and show the error instead), and room for the 50
# connections beside the interpreters' limit.
mkdir -p "$work"/{conf,spool,log,home,export,www,vdrive}
# nginx workers run as an unprivileged user: the page must be readable to them.
chmod 755 "$work" "$work/www"
cp -r "$here/share/." "$work/conf/"
writers=""
for i in 0 1 2 3 4 5 6 7 8 9; do
  address="$((i / 8)),$((i % 8)),0"
  writers="${writers:+$writers;}$address"
  echo "$address writer 'KILN' 'DVD+RW VD-100' '1.00' CD-R,CD-RW,DVD+R,DVD+RW" >>"$work/vdrive/drives"
done
export KilnhostVdrive="$work/vdrive" PATH="$tools:$PATH"
kiln-vdrive reset >/dev/null
cat >"$work/conf/config" <<CONFIG
portNo=$port
spoolDir=$work/spool
logDir=$work/log
homeDir=$work/home
exportDir=$work/export
user=$(id -un)
group=$(id -gn)
simulation=true
CDwriters=$writers
mkisofsPath=$tools/mkisofs-vdrive
setSchedulerPath=$tools/setScheduler
verifyPath=$tools/Kilncheck
maxOpenConnections=$((connections + 50))
CONFIG
KilnhostConfig="$work/conf/config" pidFile="$work/pid" "$binary" --fg >"$work/daemon.out" 2>&1 &
daemonPid=$!
waitForPort "$port"

# The answer as the daemon renders it, for nginx to serve as it stands.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$target" >&3
sed '1,/^\r$/d' <&3 >"$work/www/$file"
exec 3<&-
chmod 644 "$work/www/$file"
[ -s "$work/www/$file" ] || { echo "bench: the daemon sent nothing for $target" >&2; exit 1; }
if grep -q "Server Configuration Error" "$work/www/$file"; then
  echo "bench: the daemon's configuration is in error (see $work/www/$file)" >&2
  exit 1
fi

cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  default_type text/html;
  access_log $work/nginx-access.log;
  server {
    listen 127.0.0.1:$nginxPort;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" >/dev/null 2>&1 &
nginxPid=$!
waitForPort "$nginxPort"

# Requests per second that wrk reports for $2, its whole output in $work/$1.log; further
# arguments go to wrk.
measure() {
  local log="$work/$1.log" url="$2"
  shift 2
  wrk -t 4 -c "$connections" -d "${duration}s" "$@" "$url" >"$log"
  awk '/^Requests\/sec:/ { print $2 }' "$log"
}
bytes=$(wc -c <"$work/www/$file")
echo "GET $target ($bytes bytes), $connections connections, ${duration} s each"
for mode in off on; do
  if [ "$mode" = off ]; then set -- -H "Connection: close"; else set --; fi
  ours=$(measure Kilnhost "http://127.0.0.1:$port$target" "$@")
  theirs=$(measure nginx "http://127.0.0.1:$nginxPort$target" "$@")
  echo " keep-alive $mode:"
  printf '  Kilnhost (built per request):      %10.0f requests/s\n' "$ours"
  printf '  nginx (same bytes, static file):   %10.0f requests/s\n' "$theirs"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio Kilnhost / nginx:            %10.2f (target >= 0.5)\n", a / b }'
  for server in Kilnhost nginx; do
    if grep -q "Non-2xx\|Socket errors" "$work/$server.log"; then
      echo "  wrk reported errors for $server:"
      grep "Non-2xx\|Socket errors" "$work/$server.log" | sed 's/^/    /'
    fi
  done
done

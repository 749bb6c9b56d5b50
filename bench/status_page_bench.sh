#!/usr/bin/env bash
# Requests per second for GET /status.html (or another path of the daemon): the daemon
# (templates, catalogues and live tables built for every request, one thread per connection)
# against nginx serving the same rendered answer as a static file, both closing after each
# answer (keep-alive off), measured with wrk over loopback with 50 connections in the same
# run. Prints both and the ratio.
#
#   bash bench/status_page_bench.sh            (10 s per server, /status.html)
#   bash bench/status_page_bench.sh /metrics   (or /status.json)
#   DURATION=30 bash bench/status_page_bench.sh
#
# wrk and nginx are needed only here: scripts/setup.sh --with-bench installs them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
binary="${KILNHOST:-$here/build/src/daemon/Kilnhost}"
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

# The daemon with the installation web root and one (idle) virtual writer.
mkdir -p "$work"/{conf,spool,log,home,export,www}
# nginx workers run as an unprivileged user: the page must be readable to them.
chmod 755 "$work" "$work/www"
cp -r "$here/share/." "$work/conf/"
cat >"$work/conf/config" <<CONFIG
portNo=$port
spoolDir=$work/spool
logDir=$work/log
homeDir=$work/home
exportDir=$work/export
user=$(id -un)
group=$(id -gn)
simulation=true
CDwriters=0,0,0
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

cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  default_type text/html;
  access_log $work/nginx-access.log;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginxPort;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" >/dev/null 2>&1 &
nginxPid=$!
waitForPort "$nginxPort"

# Requests per second that wrk reports for $1.
measure() {
  wrk -t 4 -c "$connections" -d "${duration}s" "$1" | tee -a "$work/wrk.log" |
    awk '/^Requests\/sec:/ { print $2 }'
}
ours=$(measure "http://127.0.0.1:$port$target")
theirs=$(measure "http://127.0.0.1:$nginxPort$target")
bytes=$(wc -c <"$work/www/$file")

echo "GET $target ($bytes bytes), $connections connections, ${duration} s each, keep-alive off"
printf '  Kilnhost (built per request):      %10.0f requests/s\n' "$ours"
printf '  nginx (same bytes, static file):   %10.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio Kilnhost / nginx:            %10.2f (target >= 0.5)\n", a / b }'
if grep -q "Non-2xx\|Socket errors" "$work/wrk.log"; then
  echo "  wrk reported errors:"
  grep "Non-2xx\|Socket errors" "$work/wrk.log" | sed 's/^/    /'
fi

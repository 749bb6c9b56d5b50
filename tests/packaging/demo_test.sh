#!/usr/bin/env bash
# The demo as a newcomer runs it: scripts/demo.sh in a directory of its own, with PORT for one
# run. It listens on 127.0.0.1 only, PORT does not stay in its configuration, a second demo in
# the same directory is refused with the way to start one beside it, and a second directory
# runs a second demo with a drive of its own. The demo serves https with the certificate it
# made, which verifies for 127.0.0.1, and its key is the user's alone.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d /tmp/kiln-demo-test-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "demo_test: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# The local address a port is listened on, from /proc/net/tcp ("0100007F" is 127.0.0.1).
listen_address() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { split($2, a, ":"); print a[1] }' /proc/net/tcp
}
# Starts a demo in the background: start_demo NAME PORT
start_demo() {
  DEMO_DIR="$work/$1" BUILD_DIR="$build_dir" PORT=$2 bash "$source_dir/scripts/demo.sh" \
    >"$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -n "$(listen_address "$2")" ] && return 0
    sleep 0.1
  done
  fail "the demo in $1 does not listen on port $2"
}

port_a=$(free_port)
start_demo a "$port_a"
[ "$(listen_address "$port_a")" = 0100007F ] ||
  fail "the demo listens on $(listen_address "$port_a"), not on 127.0.0.1 alone"
grep -q "^portNo=12411$" "$work/a/etc/config" || fail "PORT stayed in demo/etc/config: $(grep portNo "$work/a/etc/config")"

[ "$(stat -c %a "$work/a/tls/key.pem")" = 600 ] ||
  fail "the demo's key has mode $(stat -c %a "$work/a/tls/key.pem")"
page=$(printf 'GET /status.html HTTP/1.0\r\n\r\n' | timeout 20 openssl s_client -quiet \
  -verify_return_error -CAfile "$work/a/tls/cert.pem" -verify_ip 127.0.0.1 \
  -connect "127.0.0.1:$port_a" 2>&1)
echo "$page" | grep -q "HTTP/1.0 200 OK" || fail "no page over https: $page"

# A second demo in the same directory is refused, naming the way to a second one.
second=$(DEMO_DIR="$work/a" BUILD_DIR="$build_dir" PORT=$(free_port) bash "$source_dir/scripts/demo.sh" 2>&1)
rc=$?
[ "$rc" != 0 ] || fail "a second demo in the same directory started"
echo "$second" | grep -q "a demo already runs in $work/a" || fail "no reason given: $second"
echo "$second" | grep -q "DEMO_DIR=" || fail "no way to a second demo given: $second"

# Beside it, in a directory of its own: its own drive.
port_b=$(free_port)
start_demo b "$port_b"
[ -d "$work/b/vdrive" ] || fail "the second demo has no drive of its own"
grep -q "demo: Kilnhost on port $port_b" "$work/b.log" || fail "the second demo does not say its port"
echo "demo_test: passed"

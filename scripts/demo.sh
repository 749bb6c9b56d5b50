#!/usr/bin/env bash
# Runs the daemon in the foreground with a self-contained configuration in demo/ (created on
# the first run): the configuration directory demo/etc (also the web root, so it holds nothing
# but the configuration, the accounts and the pages), spool, log, home and export directories, the current user and group,
# the virtual drive (simulation=true), and a stand-in for the mail program that stores each
# mail under demo/mail instead of sending it (the password of a new account is found there).
# The virtual drive's programs, setScheduler and Kilncheck come from the build (build/tools/bin,
# first in PATH); the drive's state is demo/vdrive, with autoload on (a fresh blank medium
# whenever the daemon asks) and pace 1 (progress at the speed of a real drive). Works as an
# ordinary user and as root. The daemon listens on 127.0.0.1 only. The log goes to the
# terminal; Ctrl-C ends the daemon.
#
#   scripts/demo.sh                      demo/, port 12411
#   PORT=12500 scripts/demo.sh           demo/, port 12500 for this run only
#   DEMO_DIR=$PWD/demo2 PORT=12412 scripts/demo.sh
#                                        a second demo beside the first: its own configuration,
#                                        spool, log, pid file and virtual drive
#   BUILD_DIR=...                        the build to run (default build/)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
demo="${DEMO_DIR:-$here/demo}"
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
build="${BUILD_DIR:-$here/build}"
binary="$build/src/daemon/Kilnhost"

# One daemon a demo directory: a second one would share its drive, spool and pid file.
if [ -f "$demo/Kilnhost.pid" ]; then
  running=$(cat "$demo/Kilnhost.pid" 2>/dev/null || true)
  if [ -n "$running" ] && [ "$(cat "/proc/$running/comm" 2>/dev/null)" = Kilnhost ]; then
    echo "demo: a demo already runs in $demo (pid $running); a second one needs a directory" \
      "and a port of its own: DEMO_DIR=$here/demo2 PORT=12412 bash scripts/demo.sh" >&2
    exit 1
  fi
fi

# Build when needed: a fresh machine gets its packages and a first build from setup.sh.
if [ ! -f "$build/build.ninja" ]; then
  bash "$here/scripts/setup.sh"
fi
tools="$build/tools/bin"
targets=(Kilnhost kiln kiln-client-example)
for t in kiln-vdrive setScheduler Kilncheck; do
  if cmake --build "$build" --target help | grep -q "^$t: "; then targets+=("$t"); fi
done
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$demo"/{etc,spool,log,home,export,mail,bin}
conf="$demo/etc"
# A demo made by an earlier version of this script kept its configuration in demo/ itself,
# where the web server would have offered the mails and the drive's discs to any browser.
if [ -f "$demo/config" ] && [ ! -f "$conf/config" ]; then
  for f in config accounts greeting waitForCD; do
    [ -e "$demo/$f" ] && mv "$demo/$f" "$conf/$f"
  done
  echo "demo: moved the configuration to $conf"
fi
# The web root is the configuration's directory: the pages and catalogues of share/ (a page
# edited in demo/etc stays until share/ has a newer one).
cp -rup "$here/share/." "$conf/"

if [ ! -f "$conf/config" ]; then
  cat >"$conf/config" <<CONFIG
listenAddress=127.0.0.1
portNo=12411
spoolDir=$demo/spool
logDir=$demo/log
homeDir=$demo/home
exportDir=$demo/export
user=$(id -un)
group=$(id -gn)
simulation=true
logLevel=3
useUTF8=true
CONFIG
  echo "demo: wrote $conf/config"
fi
# The programs of this build, also in a configuration written by an earlier version of this
# script or in another clone.
for line in "mkisofsPath=$tools/mkisofs-vdrive" "setSchedulerPath=$tools/setScheduler" \
            "verifyPath=$tools/Kilncheck"; do
  key=${line%%=*}
  if grep -q "^$key=" "$conf/config"; then
    sed -i "s|^$key=.*|$line|" "$conf/config"
  else
    echo "$line" >>"$conf/config"
  fi
done
# Names on the demo's discs in UTF-8, also in a configuration written before the demo asked
# for it; a value the user set stays.
if ! grep -q "^useUTF8=" "$conf/config"; then
  echo "useUTF8=true" >>"$conf/config"
fi
# Only this machine reaches the demo, also with a configuration written before it said so.
if ! grep -q "^listenAddress=" "$conf/config"; then
  echo "listenAddress=127.0.0.1" >>"$conf/config"
fi
# TLS on both ports with a self-signed certificate for 127.0.0.1, made on the first run in
# demo/tls (outside the web root); the key is the user's alone. Clients that trust
# demo/tls/cert.pem verify the demo.
tls="$demo/tls"
if [ ! -f "$tls/cert.pem" ] || [ ! -f "$tls/key.pem" ]; then
  mkdir -p "$tls"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null)
  chmod 600 "$tls/key.pem"
  chmod 644 "$tls/cert.pem"
  echo "demo: made the self-signed certificate $tls/cert.pem"
fi
for line in "tlsCertificate=$tls/cert.pem" "tlsKey=$tls/key.pem"; do
  key=${line%%=*}
  grep -q "^$key=" "$conf/config" || echo "$line" >>"$conf/config"
done
# PORT is for this run only: the daemon reads a copy of the configuration with that port
# (config.run, beside the accounts and pages it shares), and demo/etc/config keeps its own.
config="$conf/config"
rm -f "$conf/config.run"
if [ -n "${PORT:-}" ]; then
  config="$conf/config.run"
  grep -v "^portNo=" "$conf/config" >"$config"
  echo "portNo=$PORT" >>"$config"
fi
port=$(sed -n 's/^portNo=//p' "$config" | tail -n 1)
port=${port:-12411}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: another program listens on port $port; PORT=... bash scripts/demo.sh takes" \
    "another for this run" >&2
  exit 1
fi

cat >"$demo/bin/mail" <<'MAIL'
#!/bin/sh
# Stand-in for the mail program: keeps the mail in demo/mail instead of sending it.
dir=$(dirname "$0")/../mail
file="$dir/$(date +%Y%m%d-%H%M%S)-$$.txt"
{ echo "mail $*"; echo; cat; } >"$file"
echo "demo: mail stored in $file" >&2
MAIL
chmod 755 "$demo/bin/mail"

cat <<HELP
demo: Kilnhost on port $port
  browser:        http://127.0.0.1:$port/ or https://127.0.0.1:$port/
                  (the certificate is self-signed: $tls/cert.pem)
  over TLS:       openssl s_client -connect 127.0.0.1:$port -CAfile $tls/cert.pem
                  then type KILN, and commands once the greeting has arrived
  kiln client:    KILN_SERVER=127.0.0.1:$port $build/src/client/kiln burn DIR
  native client:  $build/src/client/kiln-client-example 127.0.0.1 $port
                  (type commands such as "noop" or "quit", one per line)
  by hand:        nc 127.0.0.1 $port   then type KILN (or wait 10 s), and commands
                  once the greeting has arrived
  mails:          $demo/mail
  the drive:      KilnhostVdrive=$demo/vdrive $tools/kiln-vdrive status
                  (discs written and ejected land in $demo/vdrive/out)
HELP

export KilnhostConfig="$config"
export pidFile="$demo/Kilnhost.pid"
export PATH="$demo/bin:$tools:$PATH"
# The drive's state (demo/vdrive), outside the web root.
export KilnhostVdrive="$demo/vdrive"
if [ -x "$tools/kiln-vdrive" ]; then
  "$tools/kiln-vdrive" set autoload on >/dev/null
  "$tools/kiln-vdrive" set pace 1 >/dev/null
fi
exec "$binary" --fg --stdout

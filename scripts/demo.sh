#!/usr/bin/env bash
# Runs the daemon in the foreground with a self-contained configuration in demo/ (created on
# the first run): spool, log, home and export directories there, the current user and group,
# the virtual drive (simulation=true), and a stand-in for the mail program that stores each
# mail under demo/mail instead of sending it (the password of a new account is found there).
# The virtual drive's programs, setScheduler and Kilncheck come from the build (build/tools/bin,
# first in PATH); the drive's state is demo/vdrive, with autoload on (a fresh blank medium
# whenever the daemon asks) and pace 1 (progress at the speed of a real drive). Works as an
# ordinary user and as root. The log goes to the terminal; Ctrl-C ends the daemon.
#
#   scripts/demo.sh            port 12411
#   PORT=12500 scripts/demo.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
demo="$here/demo"
port="${PORT:-12411}"
binary="$here/build/src/server/Kilnhost"

# Build when needed: a fresh machine gets its packages and a first build from setup.sh.
if [ ! -f "$here/build/build.ninja" ]; then
  bash "$here/scripts/setup.sh"
fi
tools="$here/build/tools/bin"
targets=(Kilnhost kiln-client-example)
for t in kiln-vdrive setScheduler Kilncheck; do
  if cmake --build "$here/build" --target help | grep -q "^$t: "; then targets+=("$t"); fi
done
cmake --build "$here/build" --target "${targets[@]}"

mkdir -p "$demo"/{spool,log,home,export,mail,bin}

if [ ! -f "$demo/config" ]; then
  cat >"$demo/config" <<CONFIG
portNo=$port
spoolDir=$demo/spool
logDir=$demo/log
homeDir=$demo/home
exportDir=$demo/export
user=$(id -un)
group=$(id -gn)
simulation=true
logLevel=3
CONFIG
  echo "demo: wrote $demo/config"
fi
# The programs of this build, also in a configuration written by an earlier version of this
# script or in another clone.
for line in "mkisofsPath=$tools/mkisofs-vdrive" "setSchedulerPath=$tools/setScheduler" \
            "verifyPath=$tools/Kilncheck"; do
  key=${line%%=*}
  if grep -q "^$key=" "$demo/config"; then
    sed -i "s|^$key=.*|$line|" "$demo/config"
  else
    echo "$line" >>"$demo/config"
  fi
done
# The port of an existing configuration follows PORT when it is given.
if [ -n "${PORT:-}" ]; then
  sed -i "s/^portNo=.*/portNo=$port/" "$demo/config"
fi
port=$(sed -n 's/^portNo=//p' "$demo/config" | tail -n 1)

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
  browser:        http://127.0.0.1:$port/
  native client:  $here/build/src/client/kiln-client-example 127.0.0.1 $port
                  (type commands such as "noop" or "quit", one per line)
  by hand:        nc 127.0.0.1 $port   then type KILN (or wait 10 s), and commands
                  once the greeting has arrived
  mails:          $demo/mail
  the drive:      KilnhostConfig=$demo/config $tools/kiln-vdrive status
                  (discs written and ejected land in $demo/vdrive/out)
HELP

export KilnhostConfig="$demo/config"
export pidFile="$demo/Kilnhost.pid"
export PATH="$demo/bin:$tools:$PATH"
# The drive's state lives beside the configuration (demo/vdrive).
unset KilnhostVdrive
if [ -x "$tools/kiln-vdrive" ]; then
  "$tools/kiln-vdrive" set autoload on >/dev/null
  "$tools/kiln-vdrive" set pace 1 >/dev/null
fi
exec "$binary" --fg --stdout

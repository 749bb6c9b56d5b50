#!/usr/bin/env bash
# Installs the package from scripts/build-deb.sh into a throw-away Debian root made with
# debootstrap, starts the daemon there and checks that it answers, then removes the package
# again. Needs root and the network to a Debian mirror; takes some minutes. Not part of CI.
#
#   scripts/try-deb.sh [ROOT]      (default: a new directory below /tmp, removed afterwards)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deb=$(ls "$here"/build-deb/kilnhost_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "try-deb: run scripts/build-deb.sh first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "try-deb: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
root=${1:-$(mktemp -d /tmp/kiln-root-XXXXXX)}
# mktemp makes the directory 0700: as the root of the trial system it would keep the service
# user from every path (no log, no greeting, a configuration error), as on no real system.
mkdir -p "$root" && chmod 0755 "$root"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  [ -n "${1:-}" ] || rm -rf "$root"
}
trap 'cleanup ${1:-}' EXIT

[ -x "$root/bin/sh" ] || debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
chroot "$root" apt-get update -qq
# Without the recommended packages: the mail program's recommendation pulls in a mail
# transport agent whose set-up in a fresh root failed now and then (exim4-config found no
# user "mail"). The daemon needs no mail program to start and burn; logrotate is the other
# recommendation and is installed by name, so the trial installs the same set every time.
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "/tmp/$(basename "$deb")" logrotate
if chroot "$root" dpkg -l | grep -E '^ii +(exim4|postfix|sendmail|default-mta)' >&2; then
  echo "try-deb: a mail transport agent was installed after all" >&2
  exit 1
fi
chroot "$root" id cdwriter
# The configuration directory is root's, sticky and writable for the service group; the
# configuration and the pages are root's alone.
rights() { chroot "$root" stat -c '%a %U:%G' "$1"; }
check_rights() {
  local got
  got=$(rights "$1")
  [ "$got" = "$2" ] || { echo "try-deb: $1 is $got, not $2" >&2; exit 1; }
}
check_rights /etc/Kilnhost "1775 root:cdwriter"
check_rights /etc/Kilnhost/config "644 root:root"
check_rights /etc/Kilnhost/about.html "644 root:root"
if chroot "$root" find /etc/Kilnhost -mindepth 1 ! -user root | grep . >&2; then
  echo "try-deb: files in /etc/Kilnhost that are not root's after the installation" >&2
  exit 1
fi
chroot "$root" sh -c 'ls -ld /var/spool/Kilnhost /var/log/Kilnhost /home/Kilnhost; stat -c "%a %U:%G %n" /usr/bin/setScheduler /usr/bin/Kilncheck || true'
# No systemd runs in the root: start the daemon through its init script, as on a system.
# It listens on 12411 of this machine's network: another program there would answer in its
# place (and the daemon in the root would not come up), so the trial stops at once.
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/12411) 2>/dev/null; }
if port_taken; then
  echo "try-deb: another program listens on port 12411; stop it and run the trial again" >&2
  exit 1
fi
# The answer counts only while the daemon of the root runs.
root_daemon_runs() {
  [ -s "$root/run/Kilnhost.pid" ] && kill -0 "$(cat "$root/run/Kilnhost.pid")" 2>/dev/null
}
chroot "$root" /etc/init.d/Kilnhost start || true
for _ in $(seq 1 20); do
  # Without a drive in the root the greeting may be a configuration error: an answer still.
  greeting=$(printf 'KILN\nquit\n' | timeout 5 nc -q 2 127.0.0.1 12411 2>/dev/null || true)
  if echo "$greeting" | grep -qE '^(OK|ERR)' && root_daemon_runs; then
    echo "$greeting"
    echo "try-deb: the daemon in $root answers on port 12411"
    ok=1
    break
  fi
  sleep 1
done
chroot "$root" /etc/init.d/Kilnhost stop || true
# What the daemon wrote as the service user: the accounts file only, its own.
if chroot "$root" test -e /etc/Kilnhost/accounts; then check_rights /etc/Kilnhost/accounts "600 cdwriter:cdwriter"; fi
check_rights /etc/Kilnhost/config "644 root:root"

# Without a drive in the root, the package's virtual drive stands in: a burn with kiln, and
# the disc in the drive's output tray.
if [ "${ok:-0}" = 1 ]; then
  ok=0
  sed -i -e 's|^simulation=.*|simulation=true|' -e 's|^mkisofsPath=.*|mkisofsPath=/usr/bin/mkisofs-vdrive|' \
    "$root/etc/Kilnhost/config"
  chroot "$root" /etc/init.d/Kilnhost start || true
  sleep 2
  mkdir -p "$root/tmp/tree" && echo "from the package" >"$root/tmp/tree/hello.txt"
  if chroot "$root" env KilnhostVdrive=/var/lib/Kilnhost/vdrive kiln-vdrive set pace 0 &&
     chroot "$root" kiln burn /tmp/tree &&
     ls "$root"/var/lib/Kilnhost/vdrive/out/disc-*.iso; then
    echo "try-deb: kiln burned a disc on the package's virtual drive"
    ok=1
  fi
  grep "configuration error" "$root/var/log/Kilnhost/log" | tail -n 1 || true
  chroot "$root" /etc/init.d/Kilnhost stop || true
fi
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kilnhost
[ -z "$(chroot "$root" dpkg -l kilnhost 2>/dev/null | grep '^ii')" ] && echo "try-deb: package removed"
[ "${ok:-0}" = 1 ]

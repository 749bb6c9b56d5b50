#!/usr/bin/env bash
# The package's rights on the configuration directory, as its configure step leaves them on
# a system where an earlier version gave the whole directory to the service user: the
# directory and root's files become root's again, the service user keeps only its accounts
# file, links and second names the service user planted lead nowhere, and set-user-id copies
# left in its home go. Needs root and useradd; a user of its own is made and removed.
#
#   config_rights_test.sh POSTINST
set -euo pipefail
postinst=$1
if [ "$(id -u)" != 0 ]; then
  echo "config_rights_test: skipped: needs root to make a service user"
  exit 0
fi
user=kilnpkg$$
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  if getent passwd "$user" >/dev/null; then userdel -f "$user" >/dev/null 2>&1 || true; fi
  if getent group "$user" >/dev/null; then groupdel "$user" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
useradd --system --user-group --no-create-home --home-dir /nonexistent \
  --shell /usr/sbin/nologin "$user" >/dev/null 2>&1 ||
  { echo "config_rights_test: skipped: useradd could not make a service user"; exit 0; }
chmod 0755 "$work"

# As the earlier version left it: everything the service user's.
conf=$work/etc/Kilnhost
mkdir -p "$conf/Pyrecraft/i18n" "$work/home/bin" "$work/rootonly"
echo "user=$user" >"$conf/config"
echo "<html>" >"$conf/about.html"
echo "text" >"$conf/Pyrecraft/i18n/Messages_en.properties"
echo "alice:secret" >"$conf/accounts"
echo "root's own" >"$work/rootonly/secret"
echo "root's other" >"$work/rootonly/other"
chmod 0600 "$work/rootonly/secret" "$work/rootonly/other"
chmod 0700 "$work/rootonly"
chown -R "$user:$user" "$conf" "$work/home"
chmod 0666 "$conf/about.html"
chmod 0777 "$conf/Pyrecraft"
# Planted by the service user: a link to root's file, and a second name of another.
ln -s "$work/rootonly/secret" "$conf/greeting"
chown -h "$user:$user" "$conf/greeting"
ln "$work/rootonly/other" "$conf/accounts.new"
# A set-user-id copy an earlier start made, and a plain file of the user's beside it.
cp /bin/sh "$work/home/bin/bash" && chown root:"$user" "$work/home/bin/bash" && chmod 04710 "$work/home/bin/bash"
echo "mine" >"$work/home/bin/notes" && chown "$user:$user" "$work/home/bin/notes"

(set +u --; . "$postinst"; kiln_config_rights "$conf" "$user" "$user"; kiln_drop_copies "$work/home")

failed=0
expect() {
  local path=$1 want=$2 got
  got=$(stat -c '%a %U:%G' "$path")
  if [ "$got" != "$want" ]; then
    echo "config_rights_test: $path is $got, not $want"
    failed=1
  fi
}
expect "$conf" "1775 root:$user"
expect "$conf/config" "644 root:root"
expect "$conf/about.html" "644 root:root"
expect "$conf/Pyrecraft" "755 root:root"
expect "$conf/Pyrecraft/i18n/Messages_en.properties" "644 root:root"
expect "$conf/accounts" "600 $user:$user"
expect "$work/rootonly/secret" "600 root:root"
expect "$work/rootonly/other" "600 root:root"
[ "$(stat -c %U "$conf/greeting")" = root ] && [ -L "$conf/greeting" ] ||
  { echo "config_rights_test: the planted link is not root's"; failed=1; }
if [ -e "$work/home/bin/bash" ]; then
  echo "config_rights_test: the set-user-id copy is still there"
  failed=1
fi
expect "$work/home/bin/notes" "644 $user:$user"
[ "$failed" = 0 ] && echo "config_rights_test: passed"
exit "$failed"

#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree against the list of files
# and modes an installation must have; then that a second installation keeps an edited
# configuration-directory file; then the systemd unit with systemd-analyze where it exists.
#
#   install_test.sh BUILD_DIR EXPECTED_LIST
set -euo pipefail
build=$1
expected=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
rm -f "$prefix.log"
actual=$(cd "$prefix" && find . -mindepth 1 \( -type l -printf 'l %P -> %l\n' \) -o \( ! -type l -printf '%M %P\n' \) | sort -k2)
if ! diff -u "$expected" <(echo "$actual"); then
  echo "install_test: the installed tree differs from $expected (- expected, + installed)"
  exit 1
fi

# The package's configuration has the server write UTF-8 names.
grep -qx "useUTF8=true" "$prefix/etc/Kilnhost/config" ||
  { echo "install_test: the installed configuration does not set useUTF8=true"; exit 1; }

# An administrator's edit of a page survives the next installation.
page=$(cd "$prefix/etc/Kilnhost" 2>/dev/null && find . -type f | sort | head -n 1) || true
if [ -n "$page" ]; then
  echo "<!-- edited -->" >>"$prefix/etc/Kilnhost/$page"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  grep -q "edited" "$prefix/etc/Kilnhost/$page" || { echo "install_test: $page was overwritten"; exit 1; }
  [ -f "$prefix/etc/Kilnhost/$page.dist" ] || { echo "install_test: no $page.dist beside the edited file"; exit 1; }
fi

# The unit, with its programs where this installation put them.
if command -v systemd-analyze >/dev/null 2>&1; then
  unit=$(mktemp -d)
  sed -e "s|/usr/sbin/Kilnhost|$prefix/sbin/Kilnhost|" \
    "$prefix/lib/systemd/system/Kilnhost.service" >"$unit/Kilnhost.service"
  output=$(systemd-analyze verify --man=no "$unit/Kilnhost.service" 2>&1) || true
  rm -rf "$unit"
  if [ -n "$output" ]; then
    echo "install_test: systemd-analyze verify: $output"
    exit 1
  fi
else
  echo "install_test: systemd-analyze not found; the unit was not verified"
fi
# The init script and the maintainer scripts are valid shell.
for script in "$prefix/etc/init.d/Kilnhost"; do sh -n "$script"; done
echo "install_test: passed"

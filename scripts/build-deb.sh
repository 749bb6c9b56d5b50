#!/usr/bin/env bash
# Builds the Debian package kilnhost_VERSION_ARCH.deb in build-deb/ (a Release build laid out
# for a Debian system: /usr/sbin/Kilnhost, /etc/Kilnhost, the systemd unit, the init script).
#
#   scripts/build-deb.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-deb"
bash "$here/scripts/setup.sh" --no-build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKILN_DEB_LAYOUT=ON \
  -DCMAKE_INSTALL_PREFIX=/ -DKILN_BENCH=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB)
ls "$build"/kilnhost_*.deb

#!/usr/bin/env bash
# Fails when a source file includes a header from a folder above its own. The folders of src/
# are layers, each built on those below it only:
#   core, config, media, storage, jobs, then server (the interpreter) and web side by side,
#   then daemon; the client (client/) rests on core alone.
set -uo pipefail
cd "$(dirname "$0")/../src" || exit 2

floor() {
  case "$1" in
    core) echo 1 ;;
    config) echo 2 ;;
    media) echo 3 ;;
    storage) echo 4 ;;
    jobs) echo 5 ;;
    server | web) echo 6 ;;
    daemon) echo 7 ;;
    client) echo 2 ;;
    *) echo 0 ;;
  esac
}

status=0
for file in $(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
  own=${file%%/*}
  ownFloor=$(floor "$own")
  if [ "$ownFloor" = 0 ]; then
    echo "check-layers: $file lies in a folder that is no layer: add it to scripts/check-layers.sh"
    status=1
    continue
  fi
  while IFS= read -r included; do
    folder=${included%%/*}
    [ "$folder" = "$own" ] && continue
    if [ "$own" = client ] && [ "$folder" != core ]; then
      echo "check-layers: $file includes $included: the client rests on core alone"
      status=1
      continue
    fi
    theirs=$(floor "$folder")
    if [ "$folder" = client ] || [ "$theirs" -ge "$ownFloor" ]; then
      echo "check-layers: $file includes $included, which lies on the same floor or above"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done
[ "$status" = 0 ] && echo "check-layers: every include goes down"
exit "$status"

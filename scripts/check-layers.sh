#!/usr/bin/env bash
# Checks the include lines against the layers of the tree: the platform layer and the structured
# data library use nothing above them, and each room of the framework uses only itself and the
# rooms below it. The order is the README's "Layout"; a new room must be placed in it here too.
# Usage: check-layers.sh [SOURCE_DIR]. Exit 0 when every include keeps to the order, else 1 with
# one line per offending include.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Framework rooms, lowest first.
rooms=(sys cmd shm suitetext config chan syserr server)

status=0
rank_of() {
  local i
  for i in "${!rooms[@]}"; do
    [ "${rooms[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

# Every folder of the framework is a room of the order.
for d in framework/*/; do
  room=$(basename "$d")
  if [ "$(rank_of "$room")" -lt 0 ]; then
    echo "framework/$room: a room that has no place in the order of rooms (scripts/check-layers.sh)"
    status=1
  fi
done

# The includes of one file: "path:target" lines.
includes() {
  grep -HoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$@" 2>/dev/null |
    sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"/:\1/' || true
}
sources() { find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) | sort; }

# The two libraries below the framework.
while IFS=: read -r file target; do
  case "$target" in
    platform/*) ;;
    */*) echo "$file includes $target: the platform layer uses nothing above it"; status=1 ;;
  esac
done < <(includes $(sources platform))

while IFS=: read -r file target; do
  case "$target" in
    typedata/*) ;;
    framework/* | scanner/* | configdll/* | extdll/* | tools/* | platform/*)
      echo "$file includes $target: the structured data library uses nothing above it"; status=1 ;;
  esac
done < <(includes $(sources typedata))

while IFS=: read -r file target; do
  case "$target" in
    scanner/* | configdll/* | extdll/* | tools/*)
      echo "$file includes $target: the framework uses none of its programs"; status=1 ;;
    framework/*/*)
      own=$(echo "$file" | cut -d/ -f2)
      other=$(echo "$target" | cut -d/ -f2)
      ro=$(rank_of "$own")
      rt=$(rank_of "$other")
      if [ "$rt" -lt 0 ] || [ "$rt" -gt "$ro" ]; then
        echo "$file includes $target: room $own stands below room $other"
        status=1
      fi
      ;;
  esac
done < <(includes $(sources framework))

[ "$status" -eq 0 ] && echo "layers: every include keeps to the order (${rooms[*]})"
exit "$status"

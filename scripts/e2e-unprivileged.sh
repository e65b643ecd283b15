#!/usr/bin/env bash
# Runs the end-to-end group of a build once more as an unprivileged user (uid 65534), where the
# priority, port and permission traps are real. Root only; the build folder is the argument.
#
# A checkout below a folder that others cannot enter (/root, mode 0700) is not reachable for that
# user: its test programs and the programs they start are then copied into a temporary folder
# that is, and ctest runs the group's list there with the paths rewritten to the copy.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
jobs=${2:-$(nproc)}
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp)
list="$build/tests/test_e2e[1]_tests.cmake"
if [ ! -f "$list" ]; then
  echo "=== e2e tests as an unprivileged user: skipped (no test list in $build)"
  exit 0
fi

copy=
cleanup() { if [ -n "$copy" ]; then rm -rf "$copy"; fi; }
trap cleanup EXIT

# Reachability is checked with the absolute path: a relative one only tests the last steps.
if "${nobody[@]}" test -x "$build/bin/test_e2e"; then
  dir=$build
else
  copy=$(mktemp -d "${TMPDIR:-/tmp}/dovu-e2e.XXXXXX")
  chmod 0755 "$copy"
  mkdir "$copy/bin"
  for f in "$build/bin"/*; do
    case ${f##*/} in
      test_e2e) ;;
      test_*) continue ;;  # the other groups' programs are not needed
    esac
    cp -a "$f" "$copy/bin/"
  done
  sed -e "s|$build/bin/|$copy/bin/|g" -e "s|$build/tests|$copy|g" "$list" >"$copy/e2e_tests.cmake"
  printf 'include("%s/e2e_tests.cmake")\n' "$copy" >"$copy/CTestTestfile.cmake"
  if ! "${nobody[@]}" test -x "$copy/bin/test_e2e"; then
    echo "=== e2e tests as an unprivileged user: skipped (neither $build nor a copy in $copy is reachable for uid 65534)"
    exit 0
  fi
  echo "=== (the build folder is not reachable for uid 65534: running from a copy in $copy)"
  dir=$copy
fi

echo "=== e2e tests as an unprivileged user"
mkdir -p "$dir/Testing/Temporary"
chmod -R a+rwX "$dir/Testing"
status=0
"${nobody[@]}" ctest --test-dir "$dir" -j "$jobs" -L e2e --output-on-failure --no-tests=error || status=1
chmod -R go-w "$dir/Testing"
exit $status

#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test twice: a normal build
# and one with AddressSanitizer and UndefinedBehaviorSanitizer; then runs the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
status=0
for variant in normal asan; do
  dir=build/$variant
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVU_BENCH=OFF)
  [ "$variant" = asan ] && flags+=(-DDOVU_SANITIZE=ON)
  echo "=== $variant build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $variant tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error || status=1
done

# Root passes every permission check and may take real-time priority: the end-to-end group runs
# once more as an unprivileged user, where the priority, port and permission traps are real.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  bash scripts/e2e-unprivileged.sh build/normal "$jobs" || status=1
else
  echo "=== e2e tests as an unprivileged user: skipped (needs root and setpriv)"
fi

# Every outside input has a libFuzzer target (fuzz/): each runs briefly, all side by side, and
# any crash, leak, timeout or sanitizer report fails the run.
echo "=== fuzz targets (${DOVU_FUZZ_SECONDS:-20} s each)"
bash fuzz/run.sh --all "${DOVU_FUZZ_SECONDS:-20}" || status=1
exit $status

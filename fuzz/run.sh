#!/usr/bin/env bash
# Builds and runs fuzz targets: fuzz/run.sh NAME [SECONDS] [libFuzzer options...] runs one target
# (default 60 s); fuzz/run.sh --all SECONDS runs every target side by side on the machine's cores
# and fails when any of them finds a crash, leak, timeout or sanitizer report.
# The starting inputs under fuzz/corpus/NAME are only read; what a run adds goes to build/fuzz/corpus/NAME,
# and a finding is kept as build/fuzz/artifacts/NAME-crash-... (replay: build/fuzz/bin/fuzz_NAME FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/fuzz
jobs=${DOVU_FUZZ_JOBS:-$(nproc)}   # targets run side by side
build_jobs=${DOVU_FUZZ_BUILD_JOBS:-$(nproc)}
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

configure() {
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDOVU_FUZZ=ON -DDOVU_TESTS=OFF -DDOVU_BENCH=OFF >/dev/null
}

# run_one NAME SECONDS [options...]: one bounded run; its log is build/fuzz/logs/NAME.log.
run_one() {
  local name=$1 secs=$2
  shift 2
  local work=$dir/corpus/$name log=$dir/logs/$name.log
  mkdir -p "$work" "$dir/artifacts" "$dir/logs" "$dir/tmp"
  # Each target makes its private roots below TMPDIR: on tmpfs where there is one (the targets
  # write and map many small files), removed after the run, even when the target crashed.
  local tmp rc=0
  tmp=$(mktemp -d /dev/shm/dovu-fuzz.XXXXXX 2>/dev/null || mktemp -d "$dir/tmp/run.XXXXXX")
  TMPDIR=$tmp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/bin/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "$@" \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  rm -rf "$tmp"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$log"; then
    echo "fuzz_$name: FAILED (status $rc, ${execs:-?} executions); the end of $log:"
    tail -40 "$log"
    return 1
  fi
  printf 'fuzz_%-16s %10s executions in %s s\n' "$name" "${execs:-?}" "$secs"
}

if [ "${1:-}" = --all ]; then
  secs=${2:-20}
  configure
  cmake --build "$dir" -j "$build_jobs" --target fuzz_targets
  names=$(cd "$root/fuzz/corpus" && ls)
  for n in $names; do
    [ -x "$dir/bin/fuzz_$n" ] || { echo "fuzz_$n: not built"; exit 1; }
  done
  export -f run_one
  export dir root
  # One target per core; a failure of one does not stop the others.
  printf '%s\n' $names | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$secs"
  exit $?
fi

name=${1:?usage: fuzz/run.sh NAME [SECONDS] [libFuzzer options...] | fuzz/run.sh --all SECONDS}
secs=${2:-60}
shift $(($# >= 2 ? 2 : 1))
[ -d "$root/fuzz/corpus/$name" ] || { echo "no target $name (see fuzz/corpus/)"; exit 2; }
configure
cmake --build "$dir" -j "$build_jobs" --target "fuzz_$name"
run_one "$name" "$secs" "$@"

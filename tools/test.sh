#!/usr/bin/env bash
# Sets up, builds and runs every test twice: in the release build and in the
# sanitizer build (ASan, UBSan, LSan). Exits non-zero on any failure.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh" || exit 1
jobs=$(nproc)
status=0
# The release tree is built with profile feedback (tools/build.sh), as a
# user's build is; the other trees are plain builds.
run_suite() {
  local dir=$1; shift
  if [ "$dir" = build ]; then
    bash "$top/tools/build.sh" "$@" || return 1
  else
    cmake -S "$top" -B "$top/$dir" -G Ninja "$@" >/dev/null || return 1
    ninja -C "$top/$dir" || return 1
  fi
  MOX_FINALIZE_ON_EXIT=1 ctest --test-dir "$top/$dir" -j "$jobs" --output-on-failure --timeout 600 \
    | tee "$top/$dir/ctest.log"
  local rc=${PIPESTATUS[0]}
  local passed failed skipped
  passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' "$top/$dir/ctest.log")
  failed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)|Not Run' "$top/$dir/ctest.log")
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$top/$dir/ctest.log")
  echo "$dir: $passed passed, $failed failed ($skipped skipped)"
  return $rc
}
# Each fuzz target, built with clang and libFuzzer, runs a fixed number of
# mutations (fixed seed) after its checked-in corpus: a regression check of
# about a minute on two cores. New inputs go to a scratch directory, never
# into the corpus. Longer runs: see README.
run_fuzz() {
  local dir=build-fuzz
  CC=clang CXX=clang++ cmake -S "$top" -B "$top/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOX_FUZZ=ON -DMOX_ASAN=ON >/dev/null || return 1
  local names=() targets=()
  for f in "$top"/tests/fuzz/*.cpp; do
    local name; name=$(basename "$f" .cpp)
    [ "$name" = replay ] && continue
    names+=("$name"); targets+=("fuzz_$name")
  done
  ninja -C "$top/$dir" "${targets[@]}" || return 1
  local scratch; scratch=$(mktemp -d)
  local rc=0 pids=() name
  for name in "${names[@]}"; do
    local runs=20000  # mutations after the corpus, which counts as runs too
    case $name in eval|expr) runs=300 ;; subst) runs=3000 ;; esac
    runs=$((runs + $(ls "$top/tests/fuzz/corpus/$name" | wc -l)))
    mkdir -p "$scratch/$name"
    "$top/$dir/tests/fuzz_$name" -runs=$runs -seed=1 -timeout=20 -rss_limit_mb=2048 -max_len=2048 \
      -artifact_prefix="$top/$dir/" "$scratch/$name" "$top/tests/fuzz/corpus/$name" \
      >"$top/$dir/fuzz-$name.log" 2>&1 &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || rc=1; pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  rm -rf "$scratch"
  for name in "${names[@]}"; do
    echo "fuzz $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$top/$dir/fuzz-$name.log" | tail -1)"
    grep -q 'DONE' "$top/$dir/fuzz-$name.log" || { rc=1; tail -30 "$top/$dir/fuzz-$name.log"; }
  done
  return $rc
}
run_suite build || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DMOX_ASAN=ON || status=1
run_fuzz || status=1
exit $status

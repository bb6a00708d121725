#!/usr/bin/env bash
# Sets up, builds and runs every test twice: in the release build and in the
# sanitizer build (ASan, UBSan, LSan). Exits non-zero on any failure.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh" || exit 1
jobs=$(nproc)
status=0
run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$top/$dir" -G Ninja "$@" >/dev/null || return 1
  ninja -C "$top/$dir" || return 1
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
run_suite build -DCMAKE_BUILD_TYPE=Release || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DMOX_ASAN=ON || status=1
exit $status

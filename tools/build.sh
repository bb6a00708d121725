#!/usr/bin/env bash
# Builds the release tree build/ with profile feedback: an instrumented
# shell (build-profile/) runs the script test suite, compiled and
# uncompiled, and build/ is optimised with what it recorded. The profile is
# made again only when a source, the library or a test has changed since.
# Extra arguments go to cmake for build/.
# Usage: [MOX_BUILD_TARGETS="moxsh ..."] tools/build.sh [cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prof=$top/build-profile
stamp=$(cat "$top"/CMakeLists.txt "$top"/generic/* "$top"/unix/* "$top"/library/*.mox "$top"/tests/*.test \
  "$top"/tests/harness.mox 2>/dev/null | sha1sum | cut -c1-16)
if [ "$(cat "$prof/stamp" 2>/dev/null)" != "$stamp" ]; then
  cmake -S "$top" -B "$prof" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOX_TESTS=OFF \
    -DMOX_PROFILE=generate -DMOX_PROFILE_DIR="$prof/data" >/dev/null
  ninja -C "$prof" moxsh
  rm -rf "$prof/data"
  # A failing row only makes the profile a little different: the tests
  # proper run later, on the optimised build.
  train() {
    local dir=$(mktemp -d)
    (cd "$dir" && MOX_LIBRARY="$top/library" "$prof/moxsh" "$top/tests/harness.mox" "$1" >/dev/null 2>&1
     cd "$dir" && MOX_LIBRARY="$top/library" MOX_EVAL_COMPILED=0 "$prof/moxsh" "$top/tests/harness.mox" "$1" \
       >/dev/null 2>&1) || true
    rm -rf "$dir"
  }
  export -f train; export top prof
  printf '%s\n' "$top"/tests/*.test | xargs -P "$(nproc)" -I{} bash -c 'train {}'
  echo "$stamp" > "$prof/stamp"
fi
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOX_PROFILE=use \
  -DMOX_PROFILE_DIR="$prof/data" -DMOX_PROFILE_STAMP="$stamp" "$@" >/dev/null
ninja -C "$top/build" ${MOX_BUILD_TARGETS:-}

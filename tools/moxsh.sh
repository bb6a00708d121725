#!/usr/bin/env bash
# Sets up, builds and runs moxsh with the given arguments (a script and its
# arguments, or nothing for an interactive shell).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh" >&2
MOX_BUILD_TARGETS=moxsh bash "$top/tools/build.sh" >&2
MOX_LIBRARY="${MOX_LIBRARY:-$top/library}" exec "$top/build/moxsh" "$@"

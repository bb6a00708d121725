#!/usr/bin/env bash
# Counts the instructions moxsh executes on shortened copies of the
# programs in bench/programs (callgrind), a figure that other work on a
# shared machine does not disturb. The copies run a tenth of the loop
# iterations (fib 22, spectral n=40), so absolute counts are not comparable
# with bench/run.sh; compare two builds with each other.
# Usage: bench/icount.sh [build-dir ...]   (default: build)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
export MOX_LIBRARY=$top/library
command -v valgrind > /dev/null || { echo "icount.sh: valgrind is missing"; exit 1; }
[ $# -eq 0 ] && set -- "$top/build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$top"/bench/programs/*.mox; do
  sed -e 's/10000000/1000000/; s/3000000/300000/; s/2000000/200000/; s/fib 29/fib 22/; s/set n 190/set n 40/' \
    "$program" > "$work/$(basename "$program")"
done
k=0
for dir in "$@"; do k=$((k + 1)); echo "build $k: $dir"; done
printf '%-10s' program
for ((k = 1; k <= $#; k++)); do printf ' %14s' "build $k"; done
echo
for program in "$work"/*.mox; do
  printf '%-10s' "$(basename "$program" .mox)"
  for dir in "$@"; do
    count=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$dir/moxsh" "$program" 2>&1 \
      | awk '/Collected/ {print $4}')
    printf ' %13sM' "$((count / 1000000))"
  done
  echo
done

#!/usr/bin/env bash
# Times moxsh against Python 3 and Lua 5.4 on the same programs and reports
# each one's peak resident memory; each program prints a checksum, and every
# interpreter's checksum must agree.
# Usage: bench/run.sh [build-dir [runs]]   (Lua is skipped when lua5.4 is missing)
# Each figure is the best of `runs` runs (default 3): the machine is shared,
# and the best run is the one least disturbed by other work.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
moxsh=${1:-$top/build}/moxsh
runs=${2:-3}
export MOX_LIBRARY=$top/library
lua=$(command -v lua5.4 || true)
out=$(mktemp) measure=$(mktemp) empty=$(mktemp --suffix=.mox)
trap 'rm -f "$out" "$measure" "$empty"' EXIT

# Sets `seconds` (best wall time) and `peakKb` (largest max resident set,
# in KB) over $runs runs of the command; its output is left in $out.
run() {
  seconds= peakKb=0
  for ((k = 0; k < runs; k++)); do
    local start end m t
    start=$(date +%s%N)
    /usr/bin/time -o "$measure" -f '%M' "$@" > "$out" 2>&1
    end=$(date +%s%N)
    read -r m < "$measure"
    t=$(echo "scale=4; ($end - $start) / 1000000000" | bc)
    if [ -z "$seconds" ] || [ "$(echo "$t < $seconds" | bc)" = 1 ]; then seconds=$t; fi
    [ "$m" -gt "$peakKb" ] && peakKb=$m
  done
}
ratio() { [ "$2" = - ] || [ "$(echo "$2 == 0" | bc)" = 1 ] && { echo -; return; }; echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }

printf '%-10s %7s %7s %7s %7s %7s | %8s %8s %8s %7s\n' \
  program mox python lua mox/py mox/lua moxKB pyKB luaKB mox/py
status=0 logSum=0 count=0
for program in "$top"/bench/programs/*.mox; do
  name=$(basename "$program" .mox)
  run "$moxsh" "$program"; tMox=$seconds kbMox=$peakKb; outMox=$(cat "$out")
  run python3 "${program%.mox}.py"; tPy=$seconds kbPy=$peakKb; outPy=$(cat "$out")
  tLua=- kbLua=- outLua=$outMox
  if [ -n "$lua" ]; then run "$lua" "${program%.mox}.lua"; tLua=$(printf %.3f "$seconds") kbLua=$peakKb; outLua=$(cat "$out"); fi
  if [ "$outMox" != "$outPy" ] || [ "$outMox" != "$outLua" ]; then
    echo "$name: checksums differ: mox '$outMox' python '$outPy' lua '$outLua'"; status=1
  fi
  printf '%-10s %7.3f %7.3f %7s %7s %7s | %8s %8s %8s %7s\n' "$name" "$tMox" "$tPy" "$tLua" \
    "$(ratio "$tMox" "$tPy")" "$(ratio "$tMox" "$tLua")" "$kbMox" "$kbPy" "$kbLua" "$(ratio "$kbMox" "$kbPy")"
  logSum=$(echo "$logSum + l($tMox / $tPy)" | bc -l) count=$((count + 1))
done
echo "geometric mean mox/py: $(echo "scale=2; e($logSum / $count) / 1" | bc -l | sed 's/^\./0./')"
run "$moxsh" "$empty"; sMox=$seconds
run python3 -c pass; sPy=$seconds
sLua=-; [ -n "$lua" ] && { run "$lua" -e ''; sLua=$seconds; }
printf "start-up (empty program): mox %.3f python %.3f lua %s\n" "$sMox" "$sPy" "$sLua"
exit $status

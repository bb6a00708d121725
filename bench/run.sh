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

# One run: sets `t` (wall seconds) and `m` (max resident set, KB); the
# command's output is left in $out.
measure() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$measure" -f '%M' "$@" > "$out" 2>&1
  end=$(date +%s%N)
  read -r m < "$measure"
  t=$(echo "scale=4; ($end - $start) / 1000000000" | bc)
}
# Keeps the best time and the largest peak of slot $1 over calls.
keep() {
  local slot=$1; shift
  measure "$@"
  local best=${bestT[$slot]:-} peak=${peakM[$slot]:-0}
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then bestT[$slot]=$t; fi
  [ "$m" -gt "$peak" ] && peakM[$slot]=$m
  outputs[$slot]=$(cat "$out")
}
declare -A bestT peakM outputs
ratio() { [ "$2" = - ] || [ "$(echo "$2 == 0" | bc)" = 1 ] && { echo -; return; }; echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }

# Python's start-up alone is most of some programs' time: it is shown first.
bestT=() peakM=()
for ((k = 0; k < runs; k++)); do
  keep mox "$moxsh" "$empty"; keep py python3 -c pass
  [ -n "$lua" ] && keep lua "$lua" -e ''
done
sMox=${bestT[mox]} sPy=${bestT[py]} sLua=${bestT[lua]:-0}
printf "start-up (empty program): mox %.3f python %.3f lua %.3f\n" "$sMox" "$sPy" "$sLua"
printf '%-10s %7s %7s %7s %7s %7s | %8s %8s %8s %7s\n' \
  program mox python lua mox/py mox/lua moxKB pyKB luaKB mox/py
status=0 logSum=0 count=0
for program in "$top"/bench/programs/*.mox; do
  name=$(basename "$program" .mox)
  bestT=() peakM=()
  # The interpreters take turns, so that a change in the machine's load
  # falls on all of them alike.
  for ((k = 0; k < runs; k++)); do
    keep mox "$moxsh" "$program"; keep py python3 "${program%.mox}.py"
    [ -n "$lua" ] && keep lua "$lua" "${program%.mox}.lua"
  done
  tMox=${bestT[mox]} kbMox=${peakM[mox]} outMox=${outputs[mox]}
  tPy=${bestT[py]} kbPy=${peakM[py]} outPy=${outputs[py]}
  tLua=- kbLua=- outLua=$outMox
  if [ -n "$lua" ]; then tLua=$(printf %.3f "${bestT[lua]}") kbLua=${peakM[lua]} outLua=${outputs[lua]}; fi
  if [ "$outMox" != "$outPy" ] || [ "$outMox" != "$outLua" ]; then
    echo "$name: checksums differ: mox '$outMox' python '$outPy' lua '$outLua'"; status=1
  fi
  printf '%-10s %7.3f %7.3f %7s %7s %7s | %8s %8s %8s %7s\n' "$name" "$tMox" "$tPy" "$tLua" \
    "$(ratio "$tMox" "$tPy")" "$(ratio "$tMox" "$tLua")" "$kbMox" "$kbPy" "$kbLua" "$(ratio "$kbMox" "$kbPy")"
  logSum=$(echo "$logSum + l($tMox / $tPy)" | bc -l) count=$((count + 1))
done
echo "geometric mean mox/py: $(echo "scale=2; e($logSum / $count) / 1" | bc -l | sed 's/^\./0./')"
exit $status

#!/usr/bin/env bash
# Times moxsh against Python 3 and Lua 5.4 on the same programs; each prints
# a checksum, and every interpreter's checksum must agree.
# Usage: bench/run.sh [build-dir]   (Lua is skipped when lua5.4 is missing)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
moxsh=${1:-$top/build}/moxsh
export MOX_LIBRARY=$top/library
lua=$(command -v lua5.4 || true)
seconds() { local start end; start=$(date +%s.%N); "$@" > /tmp/moxbench.out 2>&1; end=$(date +%s.%N); echo "$end - $start" | bc; }
printf '%-10s %9s %9s %9s %8s %8s\n' program mox python lua mox/py mox/lua
status=0
for program in "$top"/bench/programs/*.mox; do
  name=$(basename "$program" .mox)
  tMox=$(seconds "$moxsh" "$program"); outMox=$(cat /tmp/moxbench.out)
  tPy=$(seconds python3 "${program%.mox}.py"); outPy=$(cat /tmp/moxbench.out)
  tLua=-; outLua=$outMox
  if [ -n "$lua" ]; then tLua=$(seconds "$lua" "${program%.mox}.lua"); outLua=$(cat /tmp/moxbench.out); fi
  if [ "$outMox" != "$outPy" ] || [ "$outMox" != "$outLua" ]; then
    echo "$name: checksums differ: mox '$outMox' python '$outPy' lua '$outLua'"; status=1
  fi
  ratioLua=-; [ "$tLua" != - ] && ratioLua=$(echo "scale=2; $tMox / $tLua" | bc)
  [ "$tLua" != - ] && tLua=$(printf '%.3f' "$tLua")
  printf '%-10s %9.3f %9.3f %9s %8s %8s\n' "$name" "$tMox" "$tPy" "$tLua" "$(echo "scale=2; $tMox / $tPy" | bc)" "$ratioLua"
done
exit $status

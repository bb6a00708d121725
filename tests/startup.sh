#!/usr/bin/env bash
# moxsh finds its script library from the build tree and from an installed
# prefix; without one it says so after the application-initialisation
# prefix and still runs the script.
set -u
buildDir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
check() {  # description, expected, actual
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1"; echo "  expected: $2"; echo "  got:      $3"; status=1
  fi
}
echo 'puts [file tail $mox_library]' > "$work/lib.mox"

check "build tree" "library" "$(env -u MOX_LIBRARY "$buildDir/moxsh" "$work/lib.mox" 2>&1)"

cmake --install "$buildDir" --prefix "$work/prefix" > /dev/null || { echo "install failed"; exit 1; }
check "installed prefix" "mox8.6" "$(env -u MOX_LIBRARY "$work/prefix/bin/moxsh" "$work/lib.mox" 2>&1)"

mkdir -p "$work/bare/bin"
cp "$work/prefix/bin/moxsh" "$work/bare/bin/"
mkdir -p "$work/bare/lib" && cp "$work/prefix/lib/libmox8.6.so" "$work/bare/lib/"
echo 'puts "script ran"' > "$work/run.mox"
out=$(env -u MOX_LIBRARY "$work/bare/bin/moxsh" "$work/run.mox" 2>"$work/err")
check "script still runs" "script ran" "$out"
check "failure prefix" "application-specific initialization failed: Can't find a usable init.mox in the following directories: " \
  "$(head -1 "$work/err")"
grep -q "This probably means that Mox wasn't installed properly." "$work/err" || { echo "FAILED: closing line"; status=1; }
exit $status

#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages; quick
# when everything is already there.
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev libtommath-dev zlib1g-dev unicode-data python3 tmux clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages only.
set -eu
pkgs="cmake ninja-build g++ clang libclang-rt-dev python3 mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      wine wine64 googletest libgtest-dev libgmock-dev libbenchmark-dev libasound2-dev libspandsp-dev
      iproute2 util-linux"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q || true
$sudo apt-get install -y -q --no-install-recommends $missing

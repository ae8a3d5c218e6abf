#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need. Idempotent: only
# missing packages are installed, and nothing at all when every one is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  clang libclang-rt-dev
  googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libxml2-dev zlib1g-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine64 libwine-dev xvfb jq
  wixl osslsigncode openssl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

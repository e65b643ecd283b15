#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root), or names the missing ones.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libxml2-dev libxml2-utils libgtest-dev libgmock-dev
      libbenchmark-dev python3 socat util-linux procps
      qt6-base-dev fonts-dejavu-core                 # the configuration plug-in and its tool stand-in
      clang-19 libfuzzer-19-dev libclang-rt-19-dev)  # the fuzz targets: clang, libFuzzer, its sanitizers
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

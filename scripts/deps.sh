#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of the build and test needs is
# missing. Quiet and quick when everything is already there.
set -euo pipefail
packages=(cmake make g++ pkg-config libcurl4-openssl-dev libssl-dev ca-certificates openssl)
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgtest-dev libgmock-dev nginx-light tmux curl time aria2 axel wget2 clang-format clang-tidy clang libclang-rt-14-dev dpkg-dev file man-db python3)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

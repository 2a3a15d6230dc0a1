#!/usr/bin/env bash
# Installs the Debian packages that kelvaro needs to build and test, when any is missing.
# Usage: scripts/install-deps.sh [more-package...] (the packaging scripts name their own tools).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev libmicrohttpd-dev
  libphonenumber-dev libasio-dev libssl-dev openssl hyperfine
  etcd-server faketime
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Builds kelvaro into a sandbox (its own settings folder and log under .demo/, never the machine's
# /etc/kelvaro or /var/log) and shows what it can do.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
sandbox="$PWD/.demo"
mkdir -p "$sandbox/etc"
[ -f "$sandbox/etc/settings.toml" ] || : > "$sandbox/etc/settings.toml"
cmake -S . -B build-demo -G Ninja -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCHMARKS=OFF \
  -DKELVARO_CONFIG_DIR="$sandbox/etc" -DKELVARO_LOG_FILE="$sandbox/kelvaro.log" >/dev/null
cmake --build build-demo --target kelvaro
./build-demo/kelvaro version
./build-demo/kelvaro --help

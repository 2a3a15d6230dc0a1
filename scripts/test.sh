#!/usr/bin/env bash
# Builds kelvaro and runs every test. Usage: scripts/test.sh [build-folder] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# etcd comes with the base packages: its tests must run, never be skipped for want of it.
export KELVARO_REQUIRE_ETCD=1
build="${1:-build}"
shift || true
cmake -S . -B "$build" -G Ninja -DKELVARO_WERROR=ON "$@" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2

#!/usr/bin/env bash
# Configures and builds vireo, its tests and benchmarks into build/; with
# target names (scripts/build.sh vireo), only those and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake --build build -j "$(nproc)" ${1:+--target "$@"}

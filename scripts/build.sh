#!/usr/bin/env bash
# Configures and builds vireo, its tests and benchmarks into build/; with
# target names (scripts/build.sh vireo), only those and what they need.
#   VIREO_TESTS=OFF   leaves the tests out (they need the full
#                     scripts/install-deps.sh)
#   VIREO_WERROR=OFF  lets warnings in vireo's libraries and binary pass (on
#                     by default: they build without any)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVIREO_TESTS="${VIREO_TESTS:-ON}" -DVIREO_WERROR="${VIREO_WERROR:-ON}"
cmake --build build -j "$(nproc)" ${1:+--target "$@"}

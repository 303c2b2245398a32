#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang tree (build-fuzz) and runs
# one: tests/fuzz/run.sh session_lines|mixdown [libFuzzer options...]
# New inputs go to build-fuzz/corpus/<target>; the seeds in
# tests/fuzz/corpus/<target> are read, never written.
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: run.sh session_lines|mixdown [options]}
shift
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIREO_FUZZ=ON -DVIREO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
mkdir -p "build-fuzz/corpus/$target" "build-fuzz/artifacts/$target"
dict=()
if [ -f "tests/fuzz/$target.dict" ]; then dict=(-dict="tests/fuzz/$target.dict"); fi
exec "build-fuzz/tests/fuzz/fuzz_$target" "${dict[@]}" -artifact_prefix="build-fuzz/artifacts/$target/" \
  "$@" "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"

#!/usr/bin/env bash
# Installs what vireo needs, builds it and runs every test under a private X
# server and PulseAudio daemon, then again under the sanitizers, then checks
# the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A warning in vireo's libraries or binary fails the build: they have none.
VIREO_TESTS=ON VIREO_WERROR=ON bash scripts/build.sh
scripts/with-test-env.sh ctest --test-dir build --output-on-failure -j 2 "$@"

# The same suite under ASan and UBSan, and the threaded parts under TSan.
bash scripts/sanitize-tests.sh

# The .deb: build, install with dpkg and run the installed binary.
scripts/with-test-env.sh bash scripts/package-check.sh

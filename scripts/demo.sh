#!/usr/bin/env bash
# Installs what vireo needs, builds it and makes a short recording: of the
# current X display when $DISPLAY is set, otherwise of a private virtual
# display with its own PulseAudio server.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building vireo and the recording need: the test desktops,
# browsers and googletest come with scripts/run-tests.sh.
bash scripts/install-deps.sh build
# The recording needs the binary only; the tests and benchmarks are built
# by scripts/run-tests.sh. A warning a newer compiler finds must not stop
# the first recording, so warnings do not fail this build.
VIREO_TESTS=OFF VIREO_WERROR=OFF bash scripts/build.sh vireo
if [ -n "${DISPLAY:-}" ]; then
  scripts/record-demo.sh "$@"
else
  scripts/with-test-env.sh scripts/record-demo.sh "$@"
fi

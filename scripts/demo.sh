#!/usr/bin/env bash
# Installs what vireo needs, builds it and runs it: on the current X display
# when $DISPLAY is set, otherwise on a private virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -n "${DISPLAY:-}" ]; then
  ./build/vireo --probe
else
  scripts/with-test-env.sh ./build/vireo --probe
fi

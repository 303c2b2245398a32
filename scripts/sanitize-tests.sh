#!/usr/bin/env bash
# Builds the project a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite there, then builds
# the tests of the threaded parts with ThreadSanitizer and runs them.
#   scripts/sanitize-tests.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
supp="$PWD/tests/sanitizers"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREO_BENCH=OFF \
    -DVIREO_SANITIZE="$2" "${launcher[@]}" >/dev/null
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      configure build-asan address,undefined
      cmake --build build-asan -j "$(nproc)"
      # _exit ends a session without running leak checks; the leak checker
      # still runs at the end of every test binary.
      ASAN_OPTIONS="detect_stack_use_after_return=1:strict_init_order=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
        scripts/with-test-env.sh ctest --test-dir build-asan --output-on-failure -j 2
      ;;
    tsan)
      configure build-tsan thread
      # The threaded parts: serial queues, recorder, writer, capture source,
      # cursor sampler, session, mixdown and the mix made while recording.
      tests=(common_serial_queue_test capture_recorder_test capture_writer_test capture_screen_capture_test
             platform_ffmpeg_media_writer_test cursor_sampler_test session_start_test session_commands_test
             session_stop_test session_mix_test mixdown_mix_test mixdown_pump_test mixdown_live_mix_test)
      cmake --build build-tsan -j "$(nproc)" --target "${tests[@]}"
      TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
        scripts/with-test-env.sh bash -c 'for t in "$@"; do echo "== $t"; build-tsan/tests/$t || exit 1; done' \
        tsan "${tests[@]}"
      ;;
    *) echo "sanitize-tests: unknown kind $kind" >&2; exit 64 ;;
  esac
done

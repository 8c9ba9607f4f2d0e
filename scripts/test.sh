#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in
# the normal build, the fuzz harnesses for a few seconds each, then the
# runtime and concurrency tests under the thread sanitizer. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
jobs="$(nproc)"

scripts/build.sh RelWithDebInfo
ctest --test-dir build/relwithdebinfo --output-on-failure -j "$jobs"

# Each reader of outside input under libFuzzer for a few seconds.
KX_FUZZ_SECONDS="${KX_FUZZ_SECONDS:-5}" scripts/fuzz.sh

if [ "${KORVEXA_SKIP_TSAN:-0}" != 1 ]; then
  scripts/build.sh Tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan
fi

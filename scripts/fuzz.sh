#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang and runs each for a
# short time (KX_FUZZ_SECONDS, 10 by default) from its seed corpus. Does
# nothing when no suitable clang is installed. Exits non-zero when a harness
# finds a crash, a leak or a broken round trip.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=""
for c in clang++-16 clang++; do
  if command -v "$c" >/dev/null && "$c" --version | grep -qE 'version (1[6-9]|[2-9][0-9])\.'; then
    cxx="$c"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang 16 or later; harnesses skipped"
  exit 0
fi

seconds="${KX_FUZZ_SECONDS:-10}"
out=build/fuzz
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
ninja -C "$out" ${KX_FUZZ_JOBS:+-j "$KX_FUZZ_JOBS"}

for harness in "$out"/*_fuzz; do
  name="$(basename "$harness" _fuzz)"
  seeds="tests/fuzz/corpus/$name"
  work="$out/corpus/$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$name-" "$work" "$seeds" 2>"$out/$name.log" ||
    { tail -40 "$out/$name.log"; echo "fuzz: $name failed" >&2; exit 1; }
  tail -1 "$out/$name.log"
done

#!/usr/bin/env bash
# Configures and builds one build type into build/<type>.
# Usage: scripts/build.sh [RelWithDebInfo|Debug|Asan|Tsan] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-RelWithDebInfo}"
shift || true
dir="build/${type,,}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type"
fi
cmake --build "$dir" -- "$@"

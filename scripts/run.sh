#!/usr/bin/env bash
# Installs what is missing, builds, and starts the korvexa program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh RelWithDebInfo korvexa
exec build/relwithdebinfo/apps/desktop/shell/korvexa "$@"

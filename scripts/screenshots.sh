#!/usr/bin/env bash
# Takes the user guide's screenshots again: runs the end-to-end tests (root
# only: they build a LAN of network namespaces) with KORVEXA_E2E_SCREENSHOTS
# set, then copies the images docs/user-guide.md shows into docs/images.
# Usage: scripts/screenshots.sh (after a build into build/relwithdebinfo).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/relwithdebinfo
shots="$(mktemp -d)"
trap 'rm -rf "$shots"' EXIT
KORVEXA_E2E_SCREENSHOTS="$shots" ctest --test-dir "$build" -L e2e --output-on-failure
mkdir -p docs/images
missing=0
for name in $(grep -o '](images/[^)]*\.png)' docs/user-guide.md | sed 's/](images\///; s/)$//' | sort -u); do
  if [ -f "$shots/$name" ]; then
    cp "$shots/$name" "docs/images/$name"
  else
    echo "no screenshot named $name was taken" >&2
    missing=1
  fi
done
exit "$missing"

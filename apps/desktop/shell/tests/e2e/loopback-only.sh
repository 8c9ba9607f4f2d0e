#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is
# loopback (a user namespace too when not root).
# Usage: loopback-only.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${KORVEXA_LOOPBACK_ONLY:-}" = inside ]; then
  ip link set lo up
  exec "$@"
fi
export KORVEXA_LOOPBACK_ONLY=inside
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
exec "${ns[@]}" "$0" "$@"

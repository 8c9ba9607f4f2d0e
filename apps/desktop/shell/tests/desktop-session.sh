#!/usr/bin/env bash
# Runs a command the way the desktop tests need it: temporary XDG folders, a
# network namespace whose only interface is loopback (so the engine reaches
# nothing but this machine's loopback), a virtual display and a session bus
# of its own. Usage: desktop-session.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${KORVEXA_DESKTOP_SESSION:-}" = inside ]; then
  ip link set lo up
  exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- "$@"
fi

root="$(mktemp -d /tmp/korvexa-desktop.XXXXXX)"
# A web process of the last test can still be writing into the cache while
# the folder goes: try again once, and never let the clean-up decide the
# test's status.
trap 'rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root" || true; }' EXIT
export KORVEXA_TEST_ROOT="$root" HOME="$root/home" XDG_DATA_HOME="$root/data"
export XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory KORVEXA_DESKTOP_SESSION=inside
export MESA_SHADER_CACHE_DISABLE=true
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS KORVEXA_DATA_DIR
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
status=0
"${ns[@]}" "$0" "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Does nothing when all of them are present. Never installs libboost-dev or
# libboost-all-dev: they would replace Boost 1.81 with 1.74.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libgcrypt20-dev
  libicu-dev libspdlog-dev libfmt-dev libglib2.0-dev libsecret-1-dev
  libnice-dev libusrsctp-dev zlib1g-dev
  # the web interface: Brotli for its embedded table
  libbrotli-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  coturn chromium firefox-esr iproute2 nftables util-linux procps time
  # an independent multicast DNS peer for the LAN discovery tests
  avahi-daemon avahi-utils
  # the share server's browser-side peers: curl, the archive checkers, nginx
  # beside it in the share benchmark
  curl unzip libarchive-tools python3 nginx-light
  # a real secret service for the keychain tests
  dbus-daemon gnome-keyring
  # desktop shell: window, web view, tray, notifications, compressed assets
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libbrotli-dev
  # desktop tests: a virtual display, a session bus and its command-line
  # client, window lookup (the notification and tray services are the tests'
  # own stand-ins)
  xvfb xauth dbus libglib2.0-bin xdotool
  # the end-to-end tests: the web view driven through WebDriver, and the
  # share page in chromium driven the same way
  webkit2gtk-driver chromium-driver
  # the fuzz harnesses (libFuzzer; clang 16 is the first with what
  # libstdc++'s std::expected needs)
  clang-16 libclang-rt-16-dev
)

# Node.js and npm build and test the web interface; Debian's own are enough.
# A machine that already has node on its PATH keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

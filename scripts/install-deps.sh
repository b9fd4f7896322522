#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# As root it installs what is missing; otherwise it prints the line to run.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev qt6-qpa-plugins
  libqt6sql6-sqlite libqcustomplot-dev
  libbenchmark-dev libxcb1-dev
  clang libclang-rt-14-dev
  xvfb xdotool x11-utils imagemagick
  fonts-liberation fonts-dejavu-core
  qt6-websockets-dev python3 python3-websockets
  libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl
  locales
  # The lab's hub: its database drivers and server, the broker and its
  # library, password hashing, and what its tests drive (a browser, an SMTP
  # sink, an MQTT client, certificates).
  libsodium-dev libmosquitto-dev mosquitto mosquitto-clients
  libqt6sql6-psql postgresql openssl
  chromium chromium-driver python3-selenium python3-aiosmtpd python3-paho-mqtt
)
# The hub's chart library comes from the npm registry at build time.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Please run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

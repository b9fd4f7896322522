#!/usr/bin/env bash
# The hub's pages at desktop and phone sizes, taken by its browser test into
# docs/screenshots/ (hub-lab-desktop.png, hub-board-desktop.png,
# hub-lab-phone.png, hub-board-phone.png).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/debug}
cmake --build "$BUILD_DIR" -j2 --target pulsaverde-hub
PV_HUB_SCREENSHOTS="$PWD/docs/screenshots" /usr/bin/python3 tests/hub/test_hub_browser.py \
  "$BUILD_DIR/src/hub/pulsaverde-hub"

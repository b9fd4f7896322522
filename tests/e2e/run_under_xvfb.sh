#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the xcb platform, so that the
# program under test gets real X input and real window placement.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$@"

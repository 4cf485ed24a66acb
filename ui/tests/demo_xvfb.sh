#!/usr/bin/env bash
# The real window under Xvfb (xcb): every demo scenario draws and saves a PNG.
#   demo_xvfb.sh <zantle_ui_demo> <output folder>
set -euo pipefail
demo=$1
out=$2
mkdir -p "$out"
unset QT_QPA_PLATFORM
for scenario in $(QT_QPA_PLATFORM=offscreen "$demo" --list); do
  timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$demo" --scenario "$scenario" --screenshot "$out/$scenario.png"
  test -s "$out/$scenario.png"
done
echo "ui_demo_xvfb: $(ls "$out" | wc -l) screenshots in $out"

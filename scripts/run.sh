#!/usr/bin/env bash
# Installs what is needed, builds, and opens the program. The program starts its own speech
# service when none answers; that service ends by itself after half an hour without requests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KANTOVA_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kantova: built in $build/bin, but there is no graphical display here (DISPLAY and" >&2
  echo "WAYLAND_DISPLAY are unset). Run this from a desktop session, or try:" >&2
  echo "  xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

exec "$build/bin/kantova"

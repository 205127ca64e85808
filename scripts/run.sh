#!/usr/bin/env bash
# Installs what is needed, builds, starts the local speech service if none is running, and opens
# the program. The service started here is stopped when the program's window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KANTOVA_BUILD_DIR:-$root/build}
port=17361

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kantova: built in $build/bin, but there is no graphical display here (DISPLAY and" >&2
  echo "WAYLAND_DISPLAY are unset). Run this from a desktop session, or try:" >&2
  echo "  xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

started=""
if ! listening; then
  "$build/bin/kantova-speechd" --port "$port" &
  started=$!
  trap '[ -n "$started" ] && kill "$started" 2>/dev/null; wait "$started" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    listening && break
    kill -0 "$started" 2>/dev/null || { echo "kantova: the speech service failed to start" >&2; exit 1; }
    sleep 0.1
  done
fi

"$build/bin/kantova"

#!/usr/bin/env bash
# Runs the AT-SPI test as a screen reader would meet the window: a private X server and D-Bus
# session, the accessibility bus and registry of at-spi2-core, the window on the xcb platform.
# usage: run_atspi.sh PROBE TEST.py
set -euo pipefail
probe=$1
test=$2
if [ -z "${KANTOVA_ATSPI_INNER:-}" ]; then
  export KANTOVA_ATSPI_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

launcher=""
for f in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$f" ] && launcher=$f && break
done
[ -n "$launcher" ] || { echo "at-spi-bus-launcher not found (at-spi2-core)" >&2; exit 1; }
"$launcher" --launch-immediately &
bus_pid=$!
trap 'kill $bus_pid 2>/dev/null || true' EXIT

export QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export NO_AT_BRIDGE=0 GTK_A11Y=none
# Debian's own interpreter: the one python3-pyatspi is installed for.
/usr/bin/python3 "$test" "$probe"

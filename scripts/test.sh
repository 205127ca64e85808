#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# Warnings are errors here, so CI fails on them.
bash "$root/scripts/build.sh" -DKANTOVA_WERROR=ON
cd "${KANTOVA_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j2 --timeout 600

#!/usr/bin/env bash
# Builds the Debian package build/kantova_<version>_amd64.deb (or in $KANTOVA_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KANTOVA_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$build"
cpack -G DEB

#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Idempotent.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-translations-l10n qt6-l10n-tools
  libqt6opengl6-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libopencc-dev opencc
  libcpp-httplib-dev libespeak-ng-dev espeak-ng-data libmp3lame-dev libssl-dev libsonic-dev
  xclip
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-noto-cjk xvfb xauth
  at-spi2-core python3-pyatspi dbus-daemon orca
  qt6-svg-dev desktop-file-utils imagemagick
  mpg123 clang libclang-rt-14-dev wrk nginx-light curl libmicrohttpd-dev
  dpkg-dev lintian clang-format
  speech-dispatcher speech-dispatcher-espeak-ng libspeechd-dev python3-speechd alsa-utils
  rime-data-terra-pinyin librime-data rime-data-jyut6ping3 golang-github-mozillazg-go-pinyin-dev
)
need=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

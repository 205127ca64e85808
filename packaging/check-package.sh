#!/usr/bin/env bash
# Builds the Debian package from an already built tree and checks it as dpkg,
# a desktop and the dynamic loader will see it once installed.
# usage: check-package.sh BUILD_DIR WORK_DIR CHANGELOG PROJECT_VERSION
set -uo pipefail
build=$1 work=$2 changelog=$3 project_version=$4

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work" || die "cannot create $work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; die "cpack failed"; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
shopt -s nullglob
debs=("$work"/kantova_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] || die "expected one kantova_*_$arch.deb in $work, found ${#debs[@]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

# ---- control fields ---------------------------------------------------------
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$(field Package)" = kantova ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version '$(field Version)' is not the changelog's '$version'"
[ "${version%-*}" = "$project_version" ] || fail "changelog version $version is not for project version $project_version"
[ "$(basename "$deb")" = "kantova_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = sound ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[ "$(field Maintainer)" = "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" ] \
  || fail "Maintainer '$(field Maintainer)' differs from the changelog's"
description=$(field Description)
synopsis=$(head -n1 <<<"$description")
[ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "Description synopsis '$synopsis'"
[ "$(wc -l <<<"$description")" -gt 2 ] || fail "Description has no extended text"
grep -qi cmake <<<"$description" && fail "Description is CMake's template"

# Depends as bare package names, one a line (versions and alternatives dropped).
depends=$(field Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:any//; s/^ +//; s/ +$//' | grep -v '^$' | sort -u)
in_depends() { grep -qxF "$1" <<<"$depends"; }

# ---- file list --------------------------------------------------------------
listing=$(dpkg-deb -c "$deb") || die "dpkg-deb -c failed"
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$mode" in
    d*) [ "$mode" = drwxr-xr-x ] || fail "directory $path has mode $mode" ;;
    l*) ;;
    -*) case "$path" in
          ./usr/bin/* | ./usr/libexec/kantova/kantova | ./usr/lib/speech-dispatcher-modules/sd_kantova) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
          *) [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode" ;;
        esac ;;
    *) fail "$path is neither file, link nor directory ($mode)" ;;
  esac
  # Only the places a desktop program's files belong; nothing in /etc but the
  # speech-dispatcher module's configuration (the unit is not enabled), nothing in
  # /usr/local, no build leftovers such as tests and headers.
  case "$path" in
    ./ | ./usr/ | ./usr/bin/kantova* | ./usr/libexec/ | ./usr/libexec/kantova/* | \
    ./usr/lib/ | ./usr/lib/systemd/ | ./usr/lib/systemd/user/ | ./usr/lib/systemd/user/kantova* | \
    ./usr/share/ | ./usr/share/kantova/* | ./usr/share/applications/ | ./usr/share/applications/kantova.desktop | \
    ./usr/share/icons/ | ./usr/share/icons/hicolor/* | ./usr/share/doc/ | ./usr/share/doc/kantova/* | ./usr/share/man/ | ./usr/share/man/man1/ | \
    ./usr/share/man/man1/kantova*.1.gz | ./usr/bin/ | ./usr/libexec/kantova/ | ./usr/share/kantova/ | ./usr/share/doc/kantova/ | \
    ./usr/lib/speech-dispatcher-modules/ | ./usr/lib/speech-dispatcher-modules/sd_kantova | \
    ./etc/ | ./etc/speech-dispatcher/ | ./etc/speech-dispatcher/modules/ | ./etc/speech-dispatcher/modules/kantova.conf) ;;
    *) fail "unexpected path in the package: $path" ;;
  esac
done < <(sed -E 's/ -> .*//' <<<"$listing")

# ---- unpacked layout ----------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x failed"

required=(
  usr/bin/kantova usr/bin/kantova-speechd
  usr/libexec/kantova/kantova usr/libexec/kantova/skinh.she usr/libexec/kantova/qv.mp3
  usr/share/applications/kantova.desktop
  usr/share/icons/hicolor/16x16/apps/kantova.png usr/share/icons/hicolor/32x32/apps/kantova.png
  usr/share/icons/hicolor/48x48/apps/kantova.png usr/share/icons/hicolor/scalable/apps/kantova.svg
  usr/lib/systemd/user/kantova-speechd.service
  usr/share/doc/kantova/copyright usr/share/doc/kantova/changelog.Debian.gz
  usr/share/man/man1/kantova.1.gz usr/share/man/man1/kantova-speechd.1.gz
  usr/lib/speech-dispatcher-modules/sd_kantova etc/speech-dispatcher/modules/kantova.conf
)
for f in "${required[@]}"; do [ -e "$root/$f" ] || fail "missing /$f"; done

link=$root/usr/bin/kantova
if [ -L "$link" ]; then
  case "$(readlink "$link")" in /*) fail "/usr/bin/kantova points at an absolute path" ;; esac
  [ "$(realpath "$link")" = "$(realpath "$root/usr/libexec/kantova/kantova")" ] \
    || fail "/usr/bin/kantova does not lead to /usr/libexec/kantova/kantova"
else
  fail "/usr/bin/kantova is not a symbolic link"
fi

# speech-dispatcher finds the module in its own module folder (pkg-config's modulebindir)
# and keeps the person's edits to its configuration across upgrades.
modulebindir=$(pkg-config --variable=modulebindir speech-dispatcher 2>/dev/null || echo /usr/lib/speech-dispatcher-modules)
[ -x "$root$modulebindir/sd_kantova" ] || fail "sd_kantova is not in speech-dispatcher's $modulebindir"
dpkg-deb -e "$deb" "$work/control" || die "dpkg-deb -e failed"
grep -qxF /etc/speech-dispatcher/modules/kantova.conf "$work/control/conffiles" 2>/dev/null \
  || fail "kantova.conf is not a conffile"
grep -q '^KantovaSoundIconFolder\|^# KantovaSoundIconFolder' "$root/etc/speech-dispatcher/modules/kantova.conf" \
  || fail "kantova.conf is not the module's configuration"
in_recommends() { dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed -E 's/^ +//; s/ .*//' | grep -qxF "$1"; }
in_recommends speech-dispatcher || in_depends speech-dispatcher || fail "speech-dispatcher is neither recommended nor a dependency"
# The module starts from the package's own files: espeak-ng and the readings in
# <prefix>/share/kantova, found from the module folder.
reply=$(printf 'INIT\nQUIT\n' | timeout 20 "$root$modulebindir/sd_kantova" /dev/null 2>&1 | sed -n 2p)
[ "$reply" = "299 OK LOADED SUCCESSFULLY" ] || fail "the packaged sd_kantova does not start: $reply"

# The program looks for the service in the bin/ of its install prefix, two levels
# above its own folder.
[ -x "$root/usr/libexec/kantova/../../bin/kantova-speechd" ] || fail "the service is not in the program's <prefix>/bin"

# Every command on the PATH has its manual page.
for cmd in "$root"/usr/bin/*; do
  page=$root/usr/share/man/man1/$(basename "$cmd").1.gz
  if [ ! -e "$page" ]; then fail "no manual page for $(basename "$cmd")"
  elif ! zcat "$page" | man -l --warnings -E UTF-8 -Tutf8 -Z - >/dev/null 2>"$work/man.err" || [ -s "$work/man.err" ]; then
    fail "manual page $(basename "$page") is broken: $(cat "$work/man.err")"
  fi
done

desktop=$root/usr/share/applications/kantova.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop entry does not validate: $out"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "desktop entry runs '$exec_cmd', which is not in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -e "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "desktop entry's icon '$icon' is not installed"

unit=$root/usr/lib/systemd/user/kantova-speechd.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/kantova-speechd ] || fail "unit starts '$exec_start'"

gzip -t "$root/usr/share/doc/kantova/changelog.Debian.gz" || fail "changelog.Debian.gz is not gzip"
zcat "$root/usr/share/doc/kantova/changelog.Debian.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] || fail "installed changelog is not this version's"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/kantova/copyright" || fail "copyright is not machine-readable"

# ---- binaries and the libraries they need --------------------------------------
mapfile -t elves < <(find "$root" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF && echo "$1"' sh {} \;)
[ ${#elves[@]} -ge 2 ] || fail "expected at least the program and the service as ELF files, found ${#elves[@]}"

# The package that owns a library path; merged /usr means dpkg may know it under /lib.
owner_of() {
  local p=$1 alt
  case "$p" in /usr/*) alt=${p#/usr} ;; *) alt=/usr$p ;; esac
  dpkg -S "$p" 2>/dev/null || dpkg -S "$alt" 2>/dev/null
}
for elf in "${elves[@]}"; do
  name=${elf#"$root"}
  sections=$(readelf -SW "$elf")
  grep -qE '\.symtab|\.debug_' <<<"$sections" && fail "$name is not stripped"
  ldd_out=$(ldd "$elf" 2>&1) || fail "ldd $name: $ldd_out"
  grep -q 'not found' <<<"$ldd_out" && fail "$name: libraries not found: $(grep 'not found' <<<"$ldd_out")"
  while read -r lib; do
    path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' <<<"$ldd_out")
    [ -n "$path" ] || { fail "$name needs $lib, which does not resolve"; continue; }
    owner=$(owner_of "$(realpath "$path")" || owner_of "$path") || { fail "$name: no package owns $path"; continue; }
    pkg=${owner%%:*}
    in_depends "$pkg" || fail "$name needs $lib from $pkg, which is not in Depends"
  done < <(readelf -dW "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# Files the programs open at run time without linking them: each must come from a
# package in Depends.
runtime_files=(
  /usr/lib/$multiarch/espeak-ng-data/phontab                    # any speech at all
  /usr/lib/$multiarch/espeak-ng-data/cmn_dict                   # Mandarin
  /usr/lib/$multiarch/espeak-ng-data/yue_dict                   # Cantonese
  /usr/share/opencc/s2t.json                                    # Traditional mapping
  /usr/share/opencc/STCharacters.ocd2
  /usr/share/qt6/translations/qtbase_zh_CN.qm                   # dialog buttons
  /usr/lib/$multiarch/qt6/plugins/platforms/libqxcb.so          # an X11 window
  /usr/lib/$multiarch/qt6/plugins/multimedia/libgstreamermediaplugin.so
  /usr/lib/$multiarch/gstreamer-1.0/libgstplayback.so           # playbin
  /usr/lib/$multiarch/gstreamer-1.0/libgstmpg123.so             # MP3 decoding
  /usr/lib/$multiarch/gstreamer-1.0/libgstaudioparsers.so       # MP3 framing
  /usr/lib/$multiarch/gstreamer-1.0/libgstpulseaudio.so         # sound output
  /usr/lib/$multiarch/gstreamer-1.0/libgstlibav.so
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc        # Chinese text
)
for f in "${runtime_files[@]}"; do
  owner=$(owner_of "$f") || { fail "no installed package owns $f"; continue; }
  pkg=${owner%%:*}
  # A library package in Depends brings its own files (the Qt plugins).
  in_depends "$pkg" || fail "$f comes from $pkg, which is not in Depends"
done

# ---- lintian ---------------------------------------------------------------------
# Information tags are shown too: the hardening ones (fortify, bindnow) are only information.
lintian --fail-on error --display-info --suppress-tags initial-upload-closes-no-bugs "$deb" >"$work/lintian.log" 2>&1 \
  || fail "lintian reports errors:
$(cat "$work/lintian.log")"
grep '^W:' "$work/lintian.log" >&2 && fail "lintian warnings (see above)"
grep 'hardening-no-' "$work/lintian.log" >&2 && fail "built without Debian's hardening flags (see above)"

echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
echo "Depends: $(field Depends)"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }

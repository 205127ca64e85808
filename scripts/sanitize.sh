#!/usr/bin/env bash
# Builds what has no Qt (the service, its readings front-end, kantova-say and their tests) once with
# AddressSanitizer + UndefinedBehaviorSanitizer (build-asan) and once with ThreadSanitizer
# (build-tsan), and runs their tests. A report from any process, the services the tests start
# included, fails the run even when the test itself passed.
# usage: sanitize.sh [asan|tsan]   (both when none is named)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
supp=$root/scripts/sanitizers
status=0

run() {
  local name=$1 sanitize=$2 build=$root/build-$1
  echo "==== $name: -fsanitize=$sanitize in $build"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKANTOVA_DESKTOP=OFF \
    -DKANTOVA_SANITIZE="$sanitize" -DKANTOVA_WERROR=ON >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; return 1; }
  cmake --build "$build" -j"$(nproc)" || return 1

  local reports=$build/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  local common="log_path=$reports/$name:log_exe_name=1:print_stacktrace=1"
  (
    export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="$common:halt_on_error=1"
    export TSAN_OPTIONS="$common:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    cd "$build"
    # Sanitized code runs several times slower; the fuzzers are sanitized builds of their own.
    # The training test runs Python and the scorer, which a build without the desktop leaves out.
    ctest --output-on-failure -j2 -L 'service|say|text' -LE 'fuzz|load' -E 'readings_training' --timeout 900
  ) || status=1
  shopt -s nullglob
  local found=("$reports"/*)
  shopt -u nullglob
  if [ ${#found[@]} -gt 0 ]; then
    echo "==== $name: sanitizer reports" >&2
    cat "${found[@]}" >&2
    status=1
  fi
}

case "${1:-both}" in
  asan) run asan address,undefined ;;
  tsan) run tsan thread ;;
  both) run asan address,undefined || status=1
        run tsan thread || status=1 ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
[ "$status" -eq 0 ] && echo "sanitizers: no reports"
exit "$status"

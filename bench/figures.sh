#!/usr/bin/env bash
# Prints, in one run, each speed figure beside its floor, as a ratio:
#   service cached requests/s            vs nginx serving the same MP3 statically
#   uncached synthesis time              vs espeak-ng + LAME alone
#   click-to-loaded (cached text)        vs the service round trip alone
#   program start-up time, peak memory   vs a bare Qt 6 window
#   launch to an enabled window          starting the service first vs it already running
#   MapToTraditional + UTF8EncodeURI     vs the opencc command-line tool, on 1 MB of text
#   readings front-end per 1000 chars    vs espeak-ng speaking the same text
#   readings right (corpus, polyphones)  vs the corpus before the context model; the 96% goal
#   kantova-say batch of 100 files       vs the same texts sent one by one with curl
#   POST to first 16 KB, 5,000 chars     vs making all of it with espeak-ng + LAME alone
#   click to W1 playing, 5,000 chars     vs POST to first 16 KB alone
#   uncached texts/s with 2 workers      vs 1 worker
#   synthesis with sentence timings      vs the same synthesis without them
#   sentence start to its highlight      vs waiting for the player's next position report
#   sd_kantova speak to BEGIN            vs Debian's sd_espeak-ng on the same sentences
#   sd_kantova stop to CANCEL, memory    vs 100 ms, 60 MB
# Usage: bench/figures.sh [build-dir]   (builds first; default ./build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KANTOVA_BUILD_DIR:-$root/build}}
KANTOVA_BUILD_DIR=$build bash "$root/scripts/build.sh" >/dev/null
bin=$build/bin
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
work=$(mktemp -d /tmp/kantova-figures-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "running the service comparison (wrk against kantova-speechd and nginx)..." >&2
bash "$root/bench/service/compare.sh" "$build" >"$work/service.txt"
echo "running click-to-loaded, start-up and text preparation..." >&2
"$bin/click_to_loaded_bench" 21 2>/dev/null >"$work/click.txt"
"$bin/startup_bench" "$bin/startup_probe" "$bin/bare_window_probe" "$bin/bare_cjk_window_probe" 15 2>/dev/null >"$work/startup.txt"
"$bin/text_prep_bench" 7 2>/dev/null >"$work/text.txt"
if [ -f "$root/bench/readings/corpus/mandarin.tsv" ]; then
  "$bin/readings-score" "$root/bench/readings/corpus/mandarin.tsv" "$root/bench/readings/corpus/cantonese.tsv" \
    2>/dev/null >"$work/readings.txt"
fi
# The polyphone development set lives beside the repository (KANTOVA_READINGS_DEV to point elsewhere).
readings_dev=${KANTOVA_READINGS_DEV:-}
for d in "$root/../shared/readings-dev" "$root/../../shared/readings-dev"; do
  [ -z "$readings_dev" ] && [ -f "$d/cpp_dev.sent" ] && readings_dev=$d
done
if [ -n "$readings_dev" ]; then
  "$bin/readings-score" --polyphones "$readings_dev/cpp_dev.sent" "$readings_dev/cpp_dev.lb" 2>/dev/null >"$work/polyphones.txt"
fi
"$bin/readings-score" --polyphones "$root/bench/readings/corpus/cantonese-polyphones.sent" \
  "$root/bench/readings/corpus/cantonese-polyphones.lb" 2>/dev/null >"$work/polyphones-cantonese.txt"
"$bin/enabled_window_bench" "$bin/enabled_window_probe" "$bin" 9 2>/dev/null >"$work/enabled.txt"
echo "running the command-line batch beside curl (100 files of 500 characters)..." >&2
bash "$root/bench/say/batch.sh" "$build" 100 500 2>/dev/null >"$work/say.txt"
echo "running the long-text figures (streaming, workers)..." >&2
"$bin/stream_bench" 5 2>/dev/null >"$work/stream.txt"
"$bin/timings_bench" 2>/dev/null >"$work/timings.txt"
echo "running the follow-along lag (plays four texts to their end)..." >&2
"$bin/follow_lag_bench" 2 2>/dev/null >"$work/follow.txt"
echo "running the speech-dispatcher module beside sd_espeak-ng..." >&2
espeak_module=$(pkg-config --variable=modulebindir speech-dispatcher)/sd_espeak-ng
"$bin/module_bench" "$bin/sd_kantova" "$espeak_module" 5 2>/dev/null >"$work/module.txt"
/usr/bin/python3 "$root/bench/module/through_speechd.py" "$bin/sd_kantova" "$root/module/kantova.conf" 5 \
  2>/dev/null >"$work/module_client.txt"

result() { awk -v k="$1" '$1 == "RESULT" && $2 == k { print $3 }' "$work"/*.txt; }
row() { # label value floor unit
  awk -v l="$1" -v v="$2" -v f="$3" -v u="$4" \
    'BEGIN { printf "| %-56s | %10.2f %-5s | %10.2f %-5s | %6.2f x |\n", l, v, u, f, u, v / f }'
}
svc() { awk -v k="$1" '$1 == k { print $2, $3 }' "$work/service.txt"; }

echo
echo "| figure (its floor)                                       |            value |            floor |    ratio |"
echo "|----------------------------------------------------------|------------------|------------------|----------|"
read -r v f <<<"$(svc "$(awk '$1 ~ /^cached_get_per_s/ { print $1 }' "$work/service.txt")")"
row "service cached GET/s (nginx, same MP3)" "$v" "$f" "req/s"
read -r v f <<<"$(svc "$(awk '$1 ~ /^cached_post_get_per_s/ { print $1 }' "$work/service.txt")")"
row "service cached POST+GET/s (nginx GET/s)" "$v" "$f" "req/s"
while read -r name v f _; do
  lang=${name##*_}
  row "service uncached, 100 chars, $lang (espeak-ng + LAME)" "$v" "$f" "ms"
done < <(awk '$1 ~ /^uncached_/' "$work/service.txt")
row "click-to-loaded, cached (service round trip)" "$(result click_cached_ms)" "$(result service_roundtrip_ms)" "ms"
row "click-to-loaded, uncached (service round trip)" "$(result click_uncached_ms)" "$(result service_roundtrip_ms)" "ms"
row "start-up to window shown (bare Qt window)" "$(result startup_ms)" "$(result startup_floor_ms)" "ms"
row "start-up peak memory (bare Qt window)" "$(result startup_rss_kb)" "$(result startup_floor_rss_kb)" "KB"
row "start-up to window shown (bare window + CJK label)" "$(result startup_ms)" "$(result startup_cjk_ms)" "ms"
row "start-up peak memory (bare window + CJK label)" "$(result startup_rss_kb)" "$(result startup_cjk_rss_kb)" "KB"
row "launch to enabled window, starting the service (running)" "$(result enabled_cold_ms)" "$(result enabled_warm_ms)" "ms"
row "map + encode 1 MB (opencc tool, less its start)" "$(result textprep_ms)" "$(result textprep_floor_ms)" "ms"
if [ -s "$work/readings.txt" ]; then
  for lang in mandarin cantonese; do
    row "readings front-end per 1000 chars, $lang (espeak-ng)" "$(result readings_${lang}_front_end_ms_per_1000)" \
      "$(result readings_${lang}_espeak_ms_per_1000)" "ms"
  done
  # Floors: the corpus as it read before the context model.
  row "readings corpus syllables right, mandarin (before)" "$(result readings_mandarin_syllables_percent)" 99.41 "%"
  row "readings corpus syllables right, cantonese (before)" "$(result readings_cantonese_syllables_percent)" 99.36 "%"
fi
if [ -s "$work/polyphones.txt" ]; then
  row "readings polyphone dev set right (the goal)" "$(result readings_polyphones_dev_percent)" 96 "%"
fi
# Floor: the set as it read before Cantonese readings took context.
row "readings Cantonese polyphone set right (before)" "$(result readings_polyphones_cantonese_percent)" 84.10 "%"
row "kantova-say batch, 100 x 500 chars (curl one by one)" "$(result say_batch_ms)" "$(result say_batch_floor_ms)" "ms"
row "POST to first 16 KB, fresh 5,000 chars (all made alone)" "$(result stream_first16k_ms)" "$(result stream_whole_ms)" "ms"
row "click to W1 playing, fresh 5,000 chars (POST to 16 KB)" "$(result click_stream_playing_ms)" "$(result stream_first16k_ms)" "ms"
row "uncached 300-char texts/s, 2 workers (1 worker)" "$(result uncached_2_workers_per_s)" "$(result uncached_1_worker_per_s)" "/s"
for lang in mandarin cantonese; do
  row "espeak-ng, 1,000 chars with sentence timings, $lang (without)" "$(result timings_timed_ms_$lang)" \
    "$(result timings_plain_ms_$lang)" "ms"
done
row "sentence start to highlight, median (at next player report)" "$(result follow_lag_ms)" \
  "$(result follow_next_report_lag_ms)" "ms"
row "sd_kantova speak to BEGIN, median (sd_espeak-ng)" "$(result module_begin_ms)" \
  "$(result espeak_module_begin_ms)" "ms"
row "sd_kantova speak to BEGIN at a client (sd_espeak-ng)" "$(result client_module_begin_ms)" \
  "$(result client_espeak_module_begin_ms)" "ms"
row "sd_kantova STOP to its 703, mid-text (100 ms)" "$(result module_stop_ms)" 100 "ms"
row "sd_kantova stop to CANCEL at a client, mid-text (100 ms)" "$(result client_module_cancel_ms)" 100 "ms"
row "sd_kantova memory while speaking (60 MB)" "$(result module_rss_kb)" 61440 "KB"

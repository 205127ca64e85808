#!/usr/bin/env bash
# kantova-speechd beside its floors, on loopback:
#   - cached requests per second against nginx serving the same MP3 from disk (nginx is started
#     here on a free loopback port, with its own temporary prefix);
#   - uncached synthesis time against espeak-ng + LAME alone on the same texts.
# Prints lines "name  value  floor  ratio" (ratio = value / floor; for */s higher is better,
# for *_ms lower is better).
#
# Usage: bench/service/compare.sh [build-dir]     (default $KANTOVA_BUILD_DIR or ./build)
#   KANTOVA_BENCH_SECONDS (default 10) and KANTOVA_BENCH_CONNECTIONS (default 16) tune wrk.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KANTOVA_BUILD_DIR:-$root/build}}" && pwd)
seconds=${KANTOVA_BENCH_SECONDS:-10}
connections=${KANTOVA_BENCH_CONNECTIONS:-16}

find_built() {
  local found
  found=$(find "$build" -type f -name "$1" -perm -u+x -print -quit)
  [ -n "$found" ] || { echo "compare.sh: $1 not built in $build" >&2; exit 1; }
  echo "$found"
}
speechd=$(find_built kantova-speechd)
bench=$(find_built speechd_bench)
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/kantova-compare-XXXXXX)
chmod 755 "$work"
svc_pid=""
nginx_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The service, on a port of its own choosing.
"$speechd" --port 0 --data-dir "$work/data" >"$work/speechd.out" 2>/dev/null &
svc_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/speechd.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "compare.sh: kantova-speechd did not start" >&2; exit 1; }

body='language=2&is_single=0&charset=big5-hkscs&text=%E6%BC%A2%E8%AA%9E%E4%BD%A0%E5%A5%BD&char=0'
path=$(curl -sf -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$body" \
  "http://127.0.0.1:$port/tool/tts_player.php")
mkdir -p "$work/www" "$work/tmp" "$work/logs"
chmod 755 "$work/www"
curl -sf -o "$work/www/speech.mp3" "http://127.0.0.1:$port/tool/$path"
chmod 644 "$work/www/speech.mp3"

# nginx with the same file, on a free loopback port (retry if another program took it).
for _ in $(seq 10); do
  nport=$((20000 + RANDOM % 40000))
  ss -Htln "sport = :$nport" 2>/dev/null | grep -q . && continue
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  types { audio/mpeg mp3; }
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
  "$nginx_bin" -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" 2>>"$work/logs/start.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$nport/speech.mp3" && break 2
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$nginx_pid" ] || { echo "compare.sh: nginx did not start" >&2; cat "$work/logs/start.log" >&2; exit 1; }

cat >"$work/roundtrip.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  if n % 2 == 1 then
    return wrk.format("POST", "/tool/tts_player.php",
      {["Content-Type"] = "application/x-www-form-urlencoded"}, "$body")
  end
  return wrk.format("GET", "/tool/$path")
end
LUA

# Requests per second from wrk; refuses a run with errors.
rps() {
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$@")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "compare.sh: errors during wrk $*" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

nginx_rps=$(rps "http://127.0.0.1:$nport/speech.mp3")
get_rps=$(rps "http://127.0.0.1:$port/tool/$path")
roundtrip_rps=$(rps -s "$work/roundtrip.lua" "http://127.0.0.1:$port")

line() { awk -v n="$1" -v v="$2" -v f="$3" 'BEGIN { printf "%s  %.2f  %.2f  %.3f\n", n, v, f, v / f }'; }
echo "name  value  floor  ratio"
line "cached_get_per_s_vs_nginx_c$connections" "$get_rps" "$nginx_rps"
line "cached_post_get_per_s_vs_nginx_c$connections" "$roundtrip_rps" "$nginx_rps"

# Uncached synthesis, beside espeak-ng + LAME alone (the benchmark starts its own service).
kill "$svc_pid" && wait "$svc_pid" 2>/dev/null || true
svc_pid=""
"$bench" --uncached-only | awk '/^uncached_/ { printf "%s  %.2f  %.2f  %.3f\n", $1, $2, $3, $4 }'

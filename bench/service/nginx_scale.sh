#!/usr/bin/env bash
# Throughput of kantova-speechd behind the nginx configuration in deploy/, with one and with two
# instances, on loopback:
#   cached_post   speech requests for texts every instance has already made
#   audio_get     GET of an audio file (after the first, from nginx's cache)
#   uncached_post speech requests for texts never seen, so every one is synthesised
# The per-client request limits in the configuration are removed here: wrk is one client.
# Prints lines "name  value" (requests per second).
#
# Usage: bench/service/nginx_scale.sh [build-dir]   (default $KANTOVA_BUILD_DIR or ./build)
#   KANTOVA_BENCH_SECONDS (default 10), KANTOVA_BENCH_CONNECTIONS (default 16) tune wrk.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KANTOVA_BUILD_DIR:-$root/build}}" && pwd)
seconds=${KANTOVA_BENCH_SECONDS:-10}
connections=${KANTOVA_BENCH_CONNECTIONS:-16}
host=speech.example.org

speechd=$(find "$build" -type f -name kantova-speechd -perm -u+x -print -quit)
[ -n "$speechd" ] || { echo "nginx_scale.sh: kantova-speechd not built in $build" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx_scale.sh: nginx is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kantova-scale-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  # The services were started in subshells: not children here, so poll rather than wait.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

start_speechd() { # name -> prints port
  "$speechd" --port 0 --data-dir "$work/$1" --public-host "$host" >"$work/$1.out" 2>/dev/null &
  echo $! >"$work/$1.pid"
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/$1.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "nginx_scale.sh: kantova-speechd did not start" >&2; exit 1; }
  echo "$port"
}

# nginx with the shipped site, upstream servers given; sets nport.
start_nginx() { # name port...
  local name=$1; shift
  local dir="$work/$name" conf
  mkdir -p "$dir/tmp" "$dir/logs" "$dir/cache"
  conf=$(sed -e '/limit_req /d' -e '/limit_conn /d' -e "s|/var/cache/nginx/kantova-speechd|$dir/cache|" \
    "$root/deploy/nginx/kantova-speechd.conf" | awk -v servers="$*" '
      /server 127\.0\.0\.1:1737[0-9]/ { if (!done) { n = split(servers, s, " ");
          for (i = 1; i <= n; i++) printf "    server 127.0.0.1:%s max_fails=1 fail_timeout=5s;\n", s[i]; done = 1 }
        next }
      { print }')
  for _ in $(seq 10); do
    nport=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$nport" 2>/dev/null | grep -q . && continue
    sed "s|listen 80;|listen 127.0.0.1:$nport;|" <<<"$conf" >"$dir/site.conf"
    cat >"$dir/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $dir/site.conf;
}
CONF
    "$nginx_bin" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" >/dev/null 2>>"$dir/logs/start.log" &
    local pid=$!
    for _ in $(seq 50); do
      if curl -sf -o /dev/null -H "Host: $host" "http://127.0.0.1:$nport/duvazode/pelto/jc.txt"; then
        pids+=("$pid")
        return
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "nginx_scale.sh: nginx did not start" >&2
  cat "$dir/logs/start.log" "$dir/logs/error.log" >&2
  exit 1
}

rps() {
  local out
  out=$(wrk -t2 -c"$1" -d"${seconds}s" -H "Host: $host" "${@:2}")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "nginx_scale.sh: errors during wrk ${*:2}" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

a=$(start_speechd a)
pids+=("$(cat "$work/a.pid")")
b=$(start_speechd b)
pids+=("$(cat "$work/b.pid")")

texts=()
for i in $(seq 8); do texts+=("%E6%BC%A2%E8%AA%9E%E4%BD%A0%E5%A5%BD$i"); done
{
  echo 'local texts = {'
  for t in "${texts[@]}"; do echo "  \"language=2&is_single=0&charset=big5-hkscs&text=$t&char=0\","; done
  echo '}'
  echo 'local n = 0'
  echo 'request = function()'
  echo '  n = n + 1'
  echo '  return wrk.format("POST", "/tool/tts_player.php",'
  echo '    {["Content-Type"] = "application/x-www-form-urlencoded"}, texts[n % #texts + 1])'
  echo 'end'
} >"$work/cached.lua"
# Each request a text never seen: a per-thread random prefix and a counter.
cat >"$work/uncached.lua" <<'LUA'
local n = 0
local prefix
request = function()
  if not prefix then prefix = tostring(math.random(1, 1000000000)) end
  n = n + 1
  local text = "%E4%BB%8A%E5%A4%A9%E5%A4%A9%E6%B0%A3%E5%BE%88%E5%A5%BD" .. prefix .. "x" .. n
  return wrk.format("POST", "/tool/tts_player.php",
    {["Content-Type"] = "application/x-www-form-urlencoded"},
    "language=2&is_single=0&charset=big5-hkscs&text=" .. text .. "&char=0")
end
init = function(args) math.randomseed(os.time() + math.floor(os.clock() * 1000000)) end
LUA

for count in 1 2; do
  if [ "$count" = 1 ]; then start_nginx one "$a"; else start_nginx two "$a" "$b"; fi
  # Every instance makes every cached text before timing.
  for port in "$a" "$b"; do
    for t in "${texts[@]}"; do
      path=$(curl -sf -H 'Content-Type: application/x-www-form-urlencoded' \
        --data-binary "language=2&is_single=0&charset=big5-hkscs&text=$t&char=0" \
        "http://127.0.0.1:$port/tool/tts_player.php")
    done
  done
  curl -sf -o /dev/null -H "Host: $host" "http://127.0.0.1:$nport/tool/$path"
  echo "cached_post_per_s_instances_$count  $(rps "$connections" -s "$work/cached.lua" "http://127.0.0.1:$nport")"
  echo "audio_get_per_s_instances_$count  $(rps "$connections" "http://127.0.0.1:$nport/tool/$path")"
  echo "uncached_post_per_s_instances_$count  $(rps 4 -s "$work/uncached.lua" "http://127.0.0.1:$nport")"
done

#!/usr/bin/env bash
# kantova-say converting a batch of files, beside the same texts sent to the service one by one
# with curl (POST, then GET of the audio): the floor, since the service does the same work.
# Both runs start from an empty cache on a fresh kantova-speechd.
# Usage: bench/say/batch.sh [build-dir] [files] [chars-per-file]   (default ./build 100 500)
# Prints "RESULT say_batch_ms <ms>" and "RESULT say_batch_floor_ms <ms>".
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${KANTOVA_BUILD_DIR:-$root/build}}
files=${2:-100}
chars=${3:-500}
bin=$build/bin
work=$(mktemp -d /tmp/kantova-say-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Distinct texts of Traditional characters (so the command line's mapping leaves them as they
# are and both runs ask for the same audio), a sentence every 12 to 30 characters; and for curl
# the request body as the window would post it.
python3 - "$work" "$files" "$chars" <<'PY'
import random, sys, pathlib
work, files, chars = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
pool = "的一是不了人我在有他這中大來上國個到說們為子和你地出道也時年得就那要下以生會自著去之過家學對可她裡後小麼心多天而能好都然沒日於起還發成事只作當想看文無開手十用主行方又如前所本見經頭面公同三已老從動兩長知民樣現分將外但身些與高意進把法此實回二理美點月明其種聲全工己話兒者向情部正名定女問力機給等幾很業最間新什打便位因重被走電四第門相次東政海口使教西再平真聽世氣信北少關並內加化由卻代軍產入先山五太水萬市眼體別處總才場師書比住員九笑性通目華報立馬命張活難神數件安表原車白應路期叫死常提感金何更反合放做系計或司利受光王果親界及今京務制解各任至清物台象記邊共風戰干接它許八特覺望直服毛林題建南度統色字請交愛讓認算論百吃義科怎元社術結六功指思非流每青管夫連遠資隊跟帶花快條院變聯言權往展該領傳近留紅治決周保達辦運武半候七必城父強步完革深區即求品士轉量空甚眾技輕程告江語英基派滿式李息寫呢識極令黃德收臉錢黨倒未持取設始版雙歷越史商千片容研像找友孩站廣改議形委早房音火際則首單據導影失拿網香似斯專石若兵弟誰校讀志飛觀爭究包組造落視濟喜離雖壞興"
rng = random.Random(13)
for i in range(files):
    out, since = [], 0
    while len(out) < chars:
        if since >= 12 and (since >= 30 or rng.random() < 0.08):
            out.append(rng.choice("。！？") if rng.random() < 0.5 else "，")
            since = 0
        else:
            out.append(rng.choice(pool))
            since += 1
    text = "".join(out[:chars - 1]) + "。"
    (work / "texts").mkdir(exist_ok=True)
    (work / "bodies").mkdir(exist_ok=True)
    (work / "texts" / f"{i:04d}.txt").write_text(text, encoding="utf-8")
    enc = "".join(c if ord(c) < 0x80 else "".join(f"%{b:02X}" for b in c.encode()) for c in text)
    body = f"language=2&is_single=0&charset=big5-hkscs&text={enc}&char=0"
    (work / "bodies" / f"{i:04d}.body").write_text(body, encoding="ascii")
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() { # data-dir -> sets pid, port
  port=$(free_port)
  "$bin/kantova-speechd" --port "$port" --data-dir "$1" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/duvazode/pelto/jc.txt" >/dev/null && return; sleep 0.1; done
  echo "kantova-speechd did not start" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }
now_ms() { date +%s%3N; }

echo "batch of $files files x $chars characters, empty cache each time" >&2
start "$work/data1"
t0=$(now_ms)
"$bin/kantova-say" --host "127.0.0.1:$port" --no-start ${SAY_ARGS:-} -f "$work/texts" --out-dir "$work/out" 2>"$work/say.log" \
  || { cat "$work/say.log" >&2; exit 1; }
t1=$(now_ms)
stop
[ "$(ls "$work/out" | wc -l)" -eq "$files" ] || { echo "kantova-say wrote $(ls "$work/out" | wc -l) files" >&2; exit 1; }

start "$work/data2"
mkdir -p "$work/curl"
t2=$(now_ms)
for body in "$work"/bodies/*.body; do
  path=$(curl -sf --data-binary "@$body" "http://127.0.0.1:$port/tool/tts_player.php")
  curl -sf -o "$work/curl/$(basename "$body" .body).mp3" "http://127.0.0.1:$port/tool/$path"
done
t3=$(now_ms)
stop

echo "RESULT say_batch_ms $((t1 - t0))"
echo "RESULT say_batch_floor_ms $((t3 - t2))"

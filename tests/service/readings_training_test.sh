#!/usr/bin/env bash
# The context model's whole path on a small input: features, training (and its cross-validation),
# compiling into a readings file, and reading with it. The new file names its readings anew.
# usage: readings_training_test.sh BIN_DIR SOURCE_DIR COMPILER RIME_DIR GO_PINYIN
set -euo pipefail
bin=$1 src=$2 compiler=$3 rime=$4 go_pinyin=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sent=$src/tests/service/data/polyphones-small.sent
lb=$src/tests/service/data/polyphones-small.lb
train=$src/service/readings/training/train_context.py

python3 "$train" --tool "$bin/readings-context-features" --data "$bin/readings.dat" --sentences "$sent" --labels "$lb" \
  --folds 2 | tee "$tmp/cv.txt"
grep -q '^2-fold: [0-9.]*% right' "$tmp/cv.txt"

mkdir "$tmp/data"
cp "$src"/service/readings/data/*.tsv "$tmp/data/"
python3 "$train" --tool "$bin/readings-context-features" --data "$bin/readings.dat" --sentences "$sent" --labels "$lb" \
  --out "$tmp/data/mandarin-context.tsv"
# Every character of the input has its prior, listing the readings it was seen with.
for c in 行 長 還 重 都; do
  grep -q "^$c	b	" "$tmp/data/mandarin-context.tsv" || { echo "no model for $c"; exit 1; }
done
grep -q "^行	b	.*hang2:.*xing2:" "$tmp/data/mandarin-context.tsv"
if grep -v '^#' "$tmp/data/mandarin-context.tsv" | grep -qvP '^[^\t]+\t[^\t]+\t([a-z]+[1-6]:-?[0-9.]+ ?)+$'; then
  echo "malformed model line"; exit 1
fi

"$compiler" --terra "$rime/terra_pinyin.dict.yaml" --essay "$rime/essay.txt" --go-pinyin "$go_pinyin" \
  --jyut-dir "$rime" --essay-cantonese "$rime/essay-cantonese.txt" --corrections "$tmp/data" \
  --out "$tmp/readings.dat"
"$bin/readings-score" --data "$tmp/readings.dat" --polyphones "$sent" "$lb" | tee "$tmp/score.txt"
"$bin/readings-score" --polyphones "$sent" "$lb" | tee "$tmp/shipped.txt"
# Trained on these very sentences, the small model reads them all right.
grep -q '^RESULT readings_polyphones_dev_percent 100.00$' "$tmp/score.txt"
new=$(sed -n 's/^readings version //p' "$tmp/score.txt")
old=$(sed -n 's/^readings version //p' "$tmp/shipped.txt")
[[ -n $new && -n $old && $new != "$old" ]] || { echo "readings version did not change: '$old' '$new'"; exit 1; }
echo "ok"

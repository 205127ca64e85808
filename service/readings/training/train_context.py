#!/usr/bin/env python3
"""Trains the readings context model: for each polyphonic character, a multinomial logistic
regression over the features readings-context-features writes (the word data's reading, the
word, the characters around it). Writes <character> TAB <feature> TAB <reading:weight ...> lines,
which the readings compiler packs into readings.dat.

Reproducible: no randomness beyond a fixed shuffle, plain Python, no network.

  train_context.py --tool build/bin/readings-context-features --data build/bin/readings.dat \\
      --sentences /work/shared/readings-dev/cpp_dev.sent --labels /work/shared/readings-dev/cpp_dev.lb \\
      --essay /usr/share/rime-data/essay.txt --out service/readings/data/mandarin-context.tsv
  train_context.py ... --folds 5      # estimate only: train on 4/5, score the rest, print it
"""

import argparse
import collections
import math
import random
import subprocess
import sys

# Features the model uses, by the prefix before "=" ("b" is the character's own prior).
GROUPS = ("b", "d", "dw", "w", "wp", "l1", "r1", "l2", "r2", "lb", "rb", "lr", "lw", "rw", "wc")


def read_features(args, path=None):
    if path or args.features:
        with open(path or args.features, encoding="utf-8") as f:
            lines = f.read().splitlines()
    else:
        cmd = [args.tool, "--data", args.data, args.sentences, args.labels]
        lines = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()
    items = []
    for line in lines:
        parts = line.split("\t")
        if len(parts) < 3:
            continue
        feats = [f for f in parts[2:] if f.split("=", 1)[0] in args.groups]
        items.append((parts[0], parts[1], feats))
    return items


def word_examples(items):
    """A word read alone says nothing about what stands around it: keep what lies inside the word,
    or every feature of the outside would learn the readings of words."""
    def inside(f):
        name, _, value = f.partition("=")
        return name not in ("lw", "rw", "x") and "^" not in value and "$" not in value
    return [(label, ch, [f for f in feats if inside(f)]) for label, ch, feats in items]


def train_char(samples, l2, epochs, prior, word_prior):
    """samples: [(features, label)]. Returns {feature: {reading: weight}}."""
    classes = sorted({label for _, label, _ in samples} |
                     {f[2:] for feats, _, _ in samples for f in feats if f.startswith("d=")})
    data = [(feats, label, weight) for feats, label, weight in samples]
    # The word data is right more often than not: one light example per reading it gave, seen
    # through its own features only, so a reading never seen marked is still possible.
    for c in classes:
        data.append((["d=" + c], c, prior))
        # Inside a word of several characters the word data is surer still: the set's handful of
        # sentences per character should not outvote a word's reading the model never saw.
        if word_prior:
            data.append((["dw=" + c + "m"], c, word_prior))
    w = collections.defaultdict(lambda: dict.fromkeys(classes, 0.0))
    g2 = collections.defaultdict(lambda: dict.fromkeys(classes, 1e-8))
    order = list(range(len(data)))
    rng = random.Random(7)
    rate = 0.5
    n = sum(x[2] for x in data)
    for _ in range(epochs):
        rng.shuffle(order)
        for i in order:
            feats, label, weight = data[i]
            scores = {c: 0.0 for c in classes}
            for f in feats:
                wf = w[f]
                for c in classes:
                    scores[c] += wf[c]
            top = max(scores.values())
            z = sum(math.exp(s - top) for s in scores.values())
            for c in classes:
                p = math.exp(scores[c] - top) / z
                err = weight * (p - (1.0 if c == label else 0.0))
                for f in feats:
                    grad = err + l2 * w[f][c] / n
                    g2[f][c] += grad * grad
                    w[f][c] -= rate * grad / math.sqrt(g2[f][c])
    return {f: dict(ws) for f, ws in w.items()}


def word_reading(feats):
    return next((f[2:] for f in feats if f.startswith("d=")), None)


def predict(model, feats):
    scores = collections.defaultdict(float)
    for f in feats:
        for c, x in model.get(f, {}).items():
            scores[c] += x
    guess = max(sorted(scores), key=lambda c: scores[c]) if scores else None
    return kept_neutral(feats, guess) if KEEP_NEUTRAL else guess


KEEP_NEUTRAL = True


def kept_neutral(feats, guess):
    """The same rule as apply_context_model: a neutral tone the word data gives inside a word
    stays when the model would only give that syllable a full tone (衣服 fu5, 孩子 zi5)."""
    d = word_reading(feats)
    multi = any(f.startswith("dw=") and f.endswith("m") for f in feats)
    if multi and d and guess and d.endswith("5") and guess[:-1] == d[:-1]:
        return d
    return guess


def train(items, args, words=()):
    by_char = collections.defaultdict(list)
    for label, ch, feats in items:
        by_char[ch].append((feats, label, 1.0))
    for label, ch, feats in words:
        if ch in by_char:
            by_char[ch].append((feats, label, args.word_weight))
    return {ch: train_char(s, args.l2, args.epochs, args.prior, args.word_prior) for ch, s in sorted(by_char.items())}


def score(models, items):
    right = base = 0
    for label, ch, feats in items:
        dict_reading = word_reading(feats)
        guess = predict(models[ch], feats) if ch in models else dict_reading
        right += guess == label
        base += dict_reading == label
    return right, base


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", help="readings-context-features")
    ap.add_argument("--data", help="readings.dat (built without a context model is fine: it is not used)")
    ap.add_argument("--sentences")
    ap.add_argument("--labels")
    ap.add_argument("--features", help="features already written by the tool, instead of running it")
    ap.add_argument("--out", help="the model, as the readings compiler reads it")
    ap.add_argument("--folds", type=int, default=0, help="cross-validate instead of writing a model")
    ap.add_argument("--l2", type=float, default=3.0)
    ap.add_argument("--epochs", type=int, default=30)
    ap.add_argument("--prior", type=float, default=0.3)
    ap.add_argument("--essay", help="word frequency list (rime's essay.txt): everyday words, read by the word data")
    ap.add_argument("--min-count", type=float, default=2000, help="words of the list at least this common")
    ap.add_argument("--word-features", help="readings-context-features --words output, instead of --essay")
    ap.add_argument("--word-weight", type=float, default=1.0)
    ap.add_argument("--word-prior", type=float, default=0.0)
    ap.add_argument("--min-weight", type=float, default=0.01)
    ap.add_argument("--groups", default=",".join(GROUPS))
    ap.add_argument("--no-keep-neutral", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    global KEEP_NEUTRAL
    KEEP_NEUTRAL = not args.no_keep_neutral
    args.groups = set(args.groups.split(","))
    if not args.features and not (args.tool and args.data and args.sentences and args.labels):
        ap.error("give --features, or --tool, --data, --sentences and --labels")
    items = read_features(args)
    words = []
    if args.word_features:
        words = word_examples(read_features(args, args.word_features))
    elif args.essay:
        cmd = [args.tool, "--data", args.data, "--words", args.essay, "--min-count", str(args.min_count)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        words = word_examples([(p[0], p[1], [f for f in p[2:] if f.split("=", 1)[0] in args.groups])
                               for p in (line.split("\t") for line in out.splitlines()) if len(p) >= 3])
    if not items:
        sys.exit("train_context.py: no examples")

    if args.folds:
        # Every k-th line: the set is sorted by character, so each fold holds every character.
        right = base = 0
        for k in range(args.folds):
            test = [x for i, x in enumerate(items) if i % args.folds == k]
            fit = [x for i, x in enumerate(items) if i % args.folds != k]
            r, b = score(train(fit, args, words), test)
            right += r
            base += b
        print(f"{args.folds}-fold: {100 * right / len(items):.2f}% right "
              f"(word data alone {100 * base / len(items):.2f}%), {len(items)} examples")
        return
    models = train(items, args, words)
    r, b = score(models, items)
    print(f"trained on {len(items)} examples: {100 * r / len(items):.2f}% of them right", file=sys.stderr)
    if not args.out:
        return
    lines = 0
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write("# Trained by service/readings/training/train_context.py; do not edit by hand.\n")
        for ch, model in models.items():
            for feat in sorted(model):
                ws = model[feat]
                kept = {c: x for c, x in ws.items() if abs(x) >= args.min_weight}
                # The prior lists every reading, so each stays a candidate.
                if feat == "b":
                    kept = ws
                elif not kept:
                    continue
                out.write(f"{ch}\t{feat}\t" + " ".join(f"{c}:{x:.3f}" for c, x in sorted(kept.items())) + "\n")
                lines += 1
    import os
    os.replace(tmp, args.out)
    print(f"wrote {lines} weights to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()

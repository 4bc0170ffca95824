#!/usr/bin/env bash
# What each of our llama.cpp patches still buys on the requests a user waits for: the base (every
# patch of third_party/llama.cpp-patches) against a build without one of them, for each patch but
# rows-alike-products.patch, whose switch Kestrive calls. Each variant's llama.cpp is built once into
# a cache of its own and its Kestrive into build-gains/NAME, both reused by later runs. Then, for each
# model, on the kernels bin/kestrive runs on this CPU and on the avx512f build it hands over to on a
# CPU without VNNI and VBMI, each variant against the base, one bench after the other, each over all
# its rounds (the base first in odd rounds, the variant in even ones): the three through the service
# with both trees' services up and warm, then, with both stopped, the long prompt:
#   name-window, arbitrate  one warm request through the service: the kestrive process's wall time
#   4 at once               4 name-window requests (4 digests) started together: until the last reply
#   long prompt             the longest segment log of bench/quality/cases, as the digest of a
#                           name-window request, in-process (kestrive-info MODEL --explain): its
#                           prompt's decoding time. The service decodes a prompt too long for a shared
#                           stream with the very generate() a request's own process runs
#                           (service_main.cpp's generateAlone); the segment task itself ran that log's
#                           reply to the 8192-token window on SmolLM2-1.7B, 230 s a run, so the log
#                           goes in as the digest of a capped task.
# Each figure is the median of the rounds' ratios, the variant's time over the base's beside it (above
# 1: the patch helps), with their middle half, and whether every reply of the variant was the same
# bytes as the base's. Other work on the machine shares its memory bandwidth and comes in bursts: a
# reply's steps, which read the weights, took up to twice as long in one round as in the next, which
# the ratio of two runs side by side mostly cancels; the requests through the service, a few seconds
# each, take more rounds (KESTRIVE_GAINS_SERVED_ROUNDS, 3 times ROUNDS unless set). Each run's times go
# to standard error.
#
#   bench/patch_gains.sh [CPUS] [ROUNDS] [MODEL...]
#   e.g. bench/patch_gains.sh 8-10 3 ~/.cache/kestrive/models/smollm2-1.7b-instruct-q8_0.gguf
# Default model: the product's (SmolLM2-1.7B-Instruct Q8_0 in ~/.cache/kestrive/models).
# KESTRIVE_GAINS_CACHE: the folder of the variants' llama.cpp caches (default
# ~/.cache/kestrive/patch-gains), one each so that no build waits on another's lock;
# KESTRIVE_BUILD_JOBS (default 3) and KESTRIVE_BUILD_CPUS (default CPUS) for the builds;
# KESTRIVE_GAINS_ONLY: the variants to time (names as printed, e.g. "without-attention-kernels").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-8-10} rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
models=("$@")
((${#models[@]})) || models=("$HOME/.cache/kestrive/models/smollm2-1.7b-instruct-q8_0.gguf")
for model in "${models[@]}"; do [[ -f $model ]] || { echo "patch_gains.sh: no model $model" >&2; exit 1; }; done
gains=${KESTRIVE_GAINS_CACHE:-$HOME/.cache/kestrive/patch-gains}
jobs=${KESTRIVE_BUILD_JOBS:-3} build_cpus=${KESTRIVE_BUILD_CPUS:-$cpus}
patches=$root/third_party/llama.cpp-patches
kept=rows-alike-products.patch
say() { echo "patch_gains.sh: $*" >&2; }
source "$root/bench/scratch_trees.sh"

KESTRIVE_CACHE=$gains/source "$root/scripts/llama.sh" --pristine-source "$work/pristine" >/dev/null
commit() { git -C "$1" add -A && git -C "$1" -c user.name=bench -c user.email=bench@localhost commit -qm "$2"; }

# The folder of every patch but $1, in the order llama.sh applies them. A patch whose context lines
# are the left-out one's is rebased onto those before it: patch(1) may let context lines go (fuzz),
# never a changed line, and the bench then holds its replies to the base's.
variant_patches() {
    local drop=$1 dir=$work/patches-$1 src=$work/src-$1 p name
    mkdir "$dir"
    git -c advice.detachedHead=false clone -q "$work/pristine" "$src"
    for p in "$patches"/*.patch; do
        name=$(basename "$p")
        [[ $name == "$drop" ]] && continue
        if git -C "$src" apply "$p" 2>/dev/null; then
            ln -s "$p" "$dir/$name"
        else
            patch -d "$src" -p1 -F3 -s --no-backup-if-mismatch <"$p" >&2 ||
                { say "without $drop, $name applies neither as it is nor rebased"; exit 1; }
            { sed '/^diff --git /,$d' "$p"; git -C "$src" add -A; git -C "$src" diff --cached; } >"$dir/$name"
            say "without $drop, $name is rebased onto the others (context lines only)"
        fi
        commit "$src" "$name"
    done
    rm -rf "$src"
    echo "$dir"
}

build_variant() {  # NAME PATCH-FOLDER
    local name=$1 dir=$2 prefix build=$root/build-gains/$1
    say "llama.cpp and kestrive for $name (cached after the first time)"
    mkdir -p "$root/build-gains"
    prefix=$(KESTRIVE_CACHE=$gains/$name KESTRIVE_LLAMA_PATCHES=$dir KESTRIVE_BUILD_JOBS=$jobs \
        taskset -c "$build_cpus" "$root/scripts/llama.sh")
    # llama_DIR and ggml_DIR as well: CMake keeps the ones it found first, whatever the prefix path says.
    taskset -c "$build_cpus" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_PREFIX_PATH="$prefix" -Dllama_DIR="$prefix/lib/cmake/llama" -Dggml_DIR="$prefix/lib/cmake/ggml" \
        >"$build.log" 2>&1 || { tail -n 30 "$build.log" >&2; exit 1; }
    taskset -c "$build_cpus" ninja -C "$build" -j "$jobs" kestrive kestrive-info kestrive-service >>"$build.log" 2>&1 ||
        { tail -n 30 "$build.log" >&2; exit 1; }
}

variants=("base=$root/build-gains/base")
build_variant base "$patches"
for p in "$patches"/*.patch; do
    name=$(basename "$p")
    [[ $name == "$kept" ]] && continue
    variant=without-${name%.patch}
    dir=$(variant_patches "$name")
    build_variant "$variant" "$dir"
    variants+=("$variant=$root/build-gains/$variant")
done

longest=$(python3 - "$root/bench/quality/cases/segment.jsonl" <<'PY'
import json, sys
logs = [json.loads(line)["request"] for line in open(sys.argv[1])]
log = max(logs, key=lambda request: len(json.dumps(request)))
print(json.dumps({"task": "name-window", "digest": log}))
PY
)

echo "patch gains on CPUs $cpus, $rounds rounds (${KESTRIVE_GAINS_SERVED_ROUNDS:-$((3 * rounds))} through the service); $(nproc) processors; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "built from $(git -C "$root" rev-parse --short HEAD); other work on the machine shares its memory bandwidth"
python3 - "$work" "$cpus" "$rounds" "${KESTRIVE_GAINS_SERVED_ROUNDS:-$((3 * rounds))}" "$root/bench" "$longest" "${KESTRIVE_GAINS_ONLY:-}" "${variants[*]}" "${models[@]}" <<'PY'
import json, os, statistics, subprocess, sys, time
work, cpus, rounds, served_rounds, bench, longest, only, variants, *models = sys.argv[1:]
sys.path.insert(0, bench)
from installed_trees import REQUESTS, tree
rounds, served_rounds = int(rounds), int(served_rounds)
variants = dict(v.split("=", 1) for v in variants.split())
timed = [v for v in variants if v != "base" and (not only or v in only.split())]
cases = os.path.join(bench, "quality", "cases", "name-window.jsonl")
four = [json.dumps(json.loads(line)["request"]).encode() for line in open(cases)][:4]
long_request = longest.encode()

def kestrive(d, request):
    start = time.perf_counter()
    out = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive"], input=request, capture_output=True, check=True).stdout
    return time.perf_counter() - start, out
def at_once(d, requests):
    start = time.perf_counter()
    started = [subprocess.Popen(["taskset", "-c", cpus, f"{d}/bin/kestrive"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
               for _ in requests]
    for p, request in zip(started, requests):
        p.stdin.write(request); p.stdin.close()
    replies = [p.stdout.read() for p in started]
    for p in started: p.wait()
    return time.perf_counter() - start, b"".join(replies)
def long_prompt(d, model):
    out = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive-info", model, "--explain", "--json"],
                         input=long_request, capture_output=True).stdout
    explained = json.loads(out)
    return explained["generation"]["promptSeconds"], explained["reply"].encode(), explained["prompt"]["tokens"]
def info(d):
    return json.loads(subprocess.run([f"{d}/bin/kestrive-info", "--json"], capture_output=True, check=True).stdout)
def served(d):
    return info(d)["service"].get("served", 0)

def stop(d):
    subprocess.run([f"{d}/bin/kestrive-info", "--stop-service"], capture_output=True)
    for _ in range(400):
        if subprocess.run(["pgrep", "-f", f"^{d}/libexec/kestrive/kestrive-service"], capture_output=True).returncode: return
        time.sleep(0.05)

# Through the service, each bench in turn over the rounds: a service idle for more than 10 s gives
# its batch's memory back, and the next request would wait for it (docs/service.md), so neither
# tree waits longer than one request of the other's between its own.
# A request the service did not serve (kestrive went in-process, most likely for want of a hello
# within 3 s while the service decoded on the cores it had left; not traced) times the fallback,
# not the engine, and leaves its round out.
served_benches = {
    "name-window": (lambda d: kestrive(d, REQUESTS["name-window"]), 1),
    "arbitrate": (lambda d: kestrive(d, REQUESTS["arbitrate"]), 1),
    "4 at once": (lambda d: at_once(d, four), len(four)),
}
def alternated(pair, run, bench, differing, rounds, asked=0):
    times, first, left_out = ([], []), None, 0
    for r in range(rounds):
        kept = True
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            before = served(pair[i]) if asked else 0
            t, reply = run(pair[i])
            if asked and served(pair[i]) != before + asked: kept = False
            times[i].append(t)
            first = reply if first is None else first  # the base's: it goes first in the first round
            if reply != first: differing.add(bench + (" (base's own)" if i == 0 else ""))
        if not kept:
            for i in (0, 1): times[i].pop()
            left_out += 1
    return times, left_out
benches = [*served_benches, "long prompt"]
print(f"each cell: the variant's time over the base's in the same round, median of {served_rounds} rounds through the "
      f"service and {rounds} of the long prompt [their middle half]; above 1, the patch helps. "
      f"same: every reply of the variant the same bytes as the base's")
for model in models:
    model_name = os.path.basename(model).removesuffix(".gguf")
    for kernels in (None, "avx512f"):
        trees = {v: tree(work, f"{model_name}-{kernels or 'own'}-{v}", variants[v], model, kernels=kernels)
                 for v in ["base"] + timed}
        runs = info(trees["base"])["cpu"]["kernels"]
        assert runs == (kernels or runs), (kernels, runs)
        prompt_tokens = long_prompt(trees["base"], model)[2]
        print(f"\n{model_name}, {runs} kernels (long prompt: {prompt_tokens} tokens)")
        print(f"{'patch left out':40} " + " ".join(f"{b:>17}" for b in benches) + "  replies")
        base_times = {b: [] for b in benches}
        for v in timed:
            pair = (trees["base"], trees[v])
            assert all(info(d)["cpu"]["kernels"] == runs for d in pair)
            times, differing, left_out = {}, set(), {}
            for bench, (run, asked) in served_benches.items():
                for d in pair:  # the service up, its batch's memory there and the task's opening warm
                    run(d); run(d)
                times[bench], left_out[bench] = alternated(pair, run, bench, differing, served_rounds, asked)
            # In-process, with neither service holding memory meanwhile.
            for d in pair: stop(d)
            times["long prompt"], _ = alternated(pair, lambda d: long_prompt(d, model)[:2], "long prompt", differing, rounds)
            cells = []
            for b in benches:
                base, without = times[b]
                if not base:
                    cells.append("no round served")
                    continue
                base_times[b] += base
                ratios = [w / a for a, w in zip(base, without)]
                q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
                cells.append(f"{statistics.median(ratios):5.3f} [{q1:.2f}-{q3:.2f}]")
                print(f"{model_name} {runs} {v} {b}: base " + " ".join(f"{t:.3f}" for t in base) +
                      " | variant " + " ".join(f"{t:.3f}" for t in without), file=sys.stderr, flush=True)
            same = "same" if not differing else "differ: " + ", ".join(sorted(differing))
            unserved = ", ".join(f"{b} {n}" for b, n in left_out.items() if n)
            if unserved: same += f"; rounds left out, a request not served: {unserved}"
            print(f"{v.removeprefix('without-'):40} " + " ".join(f"{c:>17}" for c in cells) + f"  {same}", flush=True)
        print(f"{'(base, median over all rounds)':40} " + " ".join(
            f"{statistics.median(t) if t else float('nan'):15.2f} s" for t in base_times.values()) +
            f"  long prompt {prompt_tokens / statistics.median(base_times['long prompt']):.1f} tokens/s")
PY

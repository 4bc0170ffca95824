#!/usr/bin/env bash
# Kestrive side by side with llama.cpp's own tools, built from the same pinned source, in one run.
#
#   bench/peer/run.sh [BUILD_DIR]          (default: build)
#
#   PEER_CPUS=0-3   the processors everything is pinned to. llama.cpp's tools get -t with the
#                   thread count Kestrive takes for a token of each model there (kestrive-info
#                   says which: one per 16 MiB of weights, at most one per physical core). The
#                   one-thread comparison takes the first processor.
#   PEER_RUNS=5     paired runs per figure; each figure is a median.
#
# On a machine other work keeps busy, take one processor (PEER_CPUS=0): llama.cpp's threads wait
# on one another by spinning, so several of them on contended cores measure the contention.
#
# Builds (once, into the cache beside the libraries) llama-bench and llama-completion with the
# portable and the native kernels (scripts/llama.sh --tools), configures BUILD_DIR with the
# benchmarks on, this llama.cpp and the native kernels in bin/kestrive (KESTRIVE_KERNELS=native),
# makes the random-weight models with make-gguf (once, kept in the cache), then for stories260K, a
# SmolLM2-135M shape and a Qwen2.5-0.5B-Instruct shape:
#   - whole process, name-window (cap 256): bin/kestrive on the request against llama-completion
#     given the very prompt text Kestrive lays out (peer-prompt prints it, from the scripted
#     backend's transcript of the task), the GBNF grammar of the same record (free text may follow
#     it, so that a model that closes the record early still draws every token), temperature 0.1,
#     Kestrive's seed, the same threads, 256 tokens with end-of-generation ignored;
#   - decoding: the same whole Kestrive process against llama-bench -pg PROMPT,CAP (the same
#     prompt length and token count, unguided, in a whole process too) with flash attention off
#     as Kestrive has it, and with llama-bench's default; llama-bench pp512 and tg128 for scale;
#   - kernels: llama-bench with the native kernels against the portable ones, and bin/kestrive
#     against libexec/kestrive/kestrive-portable on the name-window request;
# and stories260K's segment request (examples/segment.json), run to the end of the 8192-token
# window, against llama-completion generating as many tokens, on one thread.
# Every ratio is printed with the target it is held to. Random weights decide nothing about
# speed; they only make the replies meaningless, and run the guided replies into their caps.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-build}
cpus=${PEER_CPUS:-0-3}
runs=${PEER_RUNS:-5}
say() { echo "peer: $*" >&2; }

prefix=$("$root/scripts/llama.sh" --tools)
tools=$prefix/tools
[[ -x $tools/native/bin/llama-bench && -x $tools/portable/bin/llama-completion ]] ||
    { say "llama.cpp's tools are missing under $tools"; exit 1; }

say "building Kestrive and the bench programs in $build against $prefix"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
    -DKESTRIVE_BENCH=ON -DKESTRIVE_KERNELS=native >/dev/null
cmake --build "$build" -j 4 --target kestrive kestrive-portable kestrive-info kestrive-scripted peer-prompt make-gguf \
    >/dev/null
build=$(cd "$build" && pwd)
find_binary() {
    local found
    found=$(find "$build" -type f -name "$1" -perm -u+x -print -quit)
    [[ -n $found ]] || { say "no $1 under $build"; exit 1; }
    echo "$found"
}
make_gguf=$(find_binary make-gguf)
first_cpu=${cpus%%[,-]*}
pin() { taskset -c "$cpus" "$@"; }
seed=20240611  # Kestrive's sampler seed (src/platform/llama/generation.cpp)

chatml="{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
shape_model() {  # NAME VOCAB make-gguf options...: a random-weight model of that shape, made once
    local model=$(dirname "$prefix")/bench-$1.gguf vocab=$prefix/share/llama-vocab/ggml-vocab-$2.gguf
    shift 2
    if [[ ! -f $model ]]; then
        say "making $(basename "$model")"
        "$make_gguf" --vocab "$vocab" --out "$model.partial" --type q8_0 --tied --chat-template "$chatml" "$@" >&2
        mv "$model.partial" "$model"
    fi
    echo "$model"
}
# The same file bench/engine/run.sh makes.
smollm=$(shape_model smollm2-135m-shape-q8_0 starcoder --n-embd 576 --n-layer 30 --n-head 9 --n-head-kv 3 \
    --n-ff 1536 --n-ctx-train 8192)
qwen=$(shape_model qwen2.5-0.5b-shape-q8_0 qwen2 --n-embd 896 --n-layer 24 --n-head 14 --n-head-kv 2 \
    --n-ff 4864 --n-ctx-train 32768)
stories=${PEER_STORIES:-$root/tests/fixtures/stories260K.gguf}
[[ -f $stories ]] || { say "no stories260K at $stories (set PEER_STORIES)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An installed tree per model: bin/, libexec/kestrive/, share/kestrive/model.gguf.
tree() {
    local dir=$work/$1
    if [[ ! -d $dir ]]; then
        mkdir -p "$dir/bin" "$dir/libexec/kestrive" "$dir/share/kestrive"
        cp "$build/bin/kestrive" "$dir/bin/"
        cp "$build/libexec/kestrive/kestrive-portable" "$dir/libexec/kestrive/"
        cp "$build/bin/kestrive-info" "$dir/bin/"
        ln -s "$2" "$dir/share/kestrive/model.gguf"
    fi
    echo "$dir"
}

# What Kestrive feeds MODEL for REQUEST: prompt text and grammar into DIR, facts on stdout.
laid_out() { "$root/bench/peer/laid_out.sh" "$build" "$@"; }  # MODEL REQUEST DIR
fact() { python3 -c 'import json, sys; print(eval(sys.argv[2], {}, json.loads(sys.argv[1])))' "$1" "$2"; }
reply_of() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r.get("reason") or r["status"])' "$1"; }
completion() {  # KERNELS MODEL DIR TOKENS THREADS CONTEXT
    echo "$tools/$1/bin/llama-completion -m $2 -f $3/prompt.txt --grammar-file $3/grammar-open.gbnf --temp 0.1 -s $seed" \
         "-t $5 -tb $5 -n $4 -c $6 --ignore-eos -no-cnv --no-display-prompt --no-warmup --simple-io"
}
ratio_line() {  # WHAT VALUE TARGET
    printf '  %-62s %s   (target %s)\n' "$1" "$2" "$3"
}

echo "peer benchmark: $(nproc) processors on this machine, pinned to $cpus, $runs paired runs," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "llama.cpp $(basename "$prefix"); kernels: native '$(<"$prefix/lib/native/ggml-cpu.flags")'," \
     "portable '$(<"$prefix/lib/ggml-cpu.flags")'"

for entry in "stories260K:$stories" "smollm2-135m-shape:$smollm" "qwen2.5-0.5b-shape:$qwen"; do
    name=${entry%%:*} model=${entry#*:}
    dir=$(tree "$name" "$model")
    threads=$(pin "$dir/bin/kestrive-info" --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["threads"])')
    facts=$(laid_out "$model" "$root/examples/name-window.json" "$work/$name-nw")
    cap=$(fact "$facts" 'options["maximumResponseTokens"]')
    prompt_tokens=$(fact "$facts" 'promptTokens')
    echo
    echo "== $name: name-window, $prompt_tokens prompt tokens, cap $cap, temperature $(fact "$facts" 'options["temperature"]'), $threads threads"

    line=$(pin "$root/bench/peer/paired.py" "$runs" kestrive "$dir/bin/kestrive < $root/examples/name-window.json" \
        llama-completion "$(completion native "$model" "$work/$name-nw" "$cap" "$threads" $((prompt_tokens + cap)))" \
        --keep-a "$work/reply.json")
    echo "  whole process: $line"
    echo "  Kestrive's reply: $(reply_of "$work/reply.json") (decoding-failure: it drew all $cap tokens; ok: it" \
         "stopped when the record closed, so it drew fewer than llama-completion)"

    line=$(pin "$root/bench/peer/paired.py" "$runs" kestrive "$dir/bin/kestrive < $root/examples/name-window.json" \
        kestrive-portable "$dir/libexec/kestrive/kestrive-portable < $root/examples/name-window.json")
    echo "  kernels, whole process: $line"

    # Kestrive decodes the whole reply, its opening riding with the prompt and forced text in
    # batches; llama-bench decodes as many tokens one at a time, unguided. Both are whole processes.
    for fa in off auto; do
        line=$(pin "$root/bench/peer/paired.py" "$runs" kestrive "$dir/bin/kestrive < $root/examples/name-window.json" \
            llama-bench "$tools/native/bin/llama-bench -m $model -pg $prompt_tokens,$cap -p 0 -n 0 -t $threads -fa $fa -r 1 --no-warmup")
        echo "  against llama-bench -pg $prompt_tokens,$cap -fa $fa: $line"
    done
    echo "  (target for guided decoding against llama-bench's unguided, flash attention as Kestrive has it: <= 1.05)"

    bench=$work/$name-bench.txt kernels=$work/$name-kernels.txt
    : >"$bench" && : >"$kernels"
    for ((run = 0; run < runs; run++)); do
        pin "$tools/native/bin/llama-bench" -m "$model" -p 512 -n 128 -t "$threads" -r 1 -o jsonl >>"$bench"
        pin "$tools/portable/bin/llama-bench" -m "$model" -p 512 -n 128 -t "$threads" -r 1 -o jsonl >>"$kernels"
    done
    python3 - "$bench" "$kernels" <<'EOF'
import json, statistics, sys
def speeds(path):
    rows = [json.loads(l) for l in open(path) if l.strip()]
    pp = statistics.median(r["avg_ts"] for r in rows if r["n_prompt"] > 0)
    tg = statistics.median(r["avg_ts"] for r in rows if r["n_gen"] > 0)
    return pp, tg
pp, tg = speeds(sys.argv[1])
ppp, ptg = speeds(sys.argv[2])
print(f"  llama-bench (native kernels): pp512 {pp:.1f} tokens/s, tg128 {1000 / tg:.3f} ms/token")
print(f"  llama-bench (portable kernels): pp512 {ppp:.1f} tokens/s, tg128 {1000 / ptg:.3f} ms/token")
print(f"  {'kernels: native / portable, pp512 throughput':62} {pp / ppp:.3f}")
print(f"  {'kernels: native / portable, tg128 throughput':62} {tg / ptg:.3f}")
EOF
done

echo
facts=$(laid_out "$stories" "$root/examples/segment.json" "$work/segment")
prompt_tokens=$(fact "$facts" 'promptTokens')
window=8192  # kContextWindow, src/platform/llama/generation.h
echo "== stories260K: segment to the end of the $window-token window ($prompt_tokens prompt tokens," \
     "$((window - prompt_tokens)) generated), one thread"
dir=$(tree stories260K "$stories")
line=$(taskset -c "$first_cpu" "$root/bench/peer/paired.py" "$runs" kestrive "$dir/bin/kestrive < $root/examples/segment.json" \
    llama-completion "$(completion native "$stories" "$work/segment" $((window - prompt_tokens)) 1 $window)" \
    --keep-a "$work/reply.json" --keep-b "$work/completion.txt")
echo "  whole process: $line   (target kestrive/llama-completion <= 1.2)"
echo "  Kestrive's reply: $(reply_of "$work/reply.json") (context-window: it filled the window)"
echo "  llama-completion wrote $(wc -c <"$work/completion.txt") bytes"
echo
echo "targets for the whole process on name-window: kestrive/llama-completion <= 0.5 on the 135M and 0.5B shapes"

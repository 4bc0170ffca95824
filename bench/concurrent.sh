#!/usr/bin/env bash
# Wall time of name-window requests run 1, 2 and 4 at once on the same pinned cores, on a
# random-weight model of SmolLM2-135M's shape (made as bench/engine/run.sh makes it). Each
# request's time at N at once should stay near N times its time alone: more means the processes'
# threads are spinning against one another.
#
#   bench/concurrent.sh [BUILD_DIR] [CPUS] [ROUNDS]     e.g. bench/concurrent.sh build 6,7 3
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
cpus=${2:-0,1}
rounds=${3:-3}

prefix=$("$root/scripts/llama.sh")
model=$(dirname "$prefix")/bench-smollm2-135m-shape-q8_0.gguf
if [[ ! -f $model ]]; then
    chatml="{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
    "$build/tools/make-gguf/make-gguf" --vocab "$prefix/share/llama-vocab/ggml-vocab-starcoder.gguf" \
        --out "$model.partial" --n-embd 576 --n-layer 30 --n-head 9 --n-head-kv 3 --n-ff 1536 \
        --n-ctx-train 8192 --type q8_0 --tied --chat-template "$chatml" >&2
    mv "$model.partial" "$model"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/share/kestrive"
cp "$build/bin/kestrive" "$work/bin/"
ln -s "$model" "$work/share/kestrive/model.gguf"
echo '{"task":"name-window","digest":{"apps":["Xcode"],"titles":["main.swift"]}}' >"$work/request.json"

# One request: prints its wall time in seconds.
one() {
    local start end
    start=$(date +%s.%N)
    taskset -c "$cpus" "$work/bin/kestrive" <"$work/request.json" >"$work/reply.$1"
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

echo "cores $cpus; name-window on the 135M shape; wall seconds of each request"
for round in $(seq "$rounds"); do
    for n in 1 2 4; do
        for i in $(seq "$n"); do one "$i" >"$work/time.$i" & done
        wait
        times=$(for i in $(seq "$n"); do cat "$work/time.$i"; done | tr '\n' ' ')
        echo "round $round, $n at once: $times"
        if ! cmp -s "$work/reply.1" "$work/reply.$n"; then echo "replies differ" >&2; exit 1; fi
    done
done

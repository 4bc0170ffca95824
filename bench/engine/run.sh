#!/usr/bin/env bash
# Benchmarks the llama.cpp backend on a random-weight model of SmolLM2-135M's shape (n_embd 576,
# 30 layers, 9 heads, 3 KV heads, n_ff 1536, a 49152-token vocabulary, tied output, Q8_0, ChatML
# template). Speed does not depend on the weights' values, so random ones measure it faithfully.
#
#   bench/engine/run.sh BUILD_DIR [RUNS]
#
# BUILD_DIR is a configured and built tree holding engine-bench and make-gguf. The model is made
# once and kept beside llama.cpp's build in the cache.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:?usage: bench/engine/run.sh BUILD_DIR [RUNS]}
runs=${2:-5}

find_binary() {
    local found
    found=$(find "$build" -type f -name "$1" -perm -u+x -print -quit)
    [[ -n $found ]] || { echo "run.sh: no $1 under $build; build it first" >&2; exit 1; }
    echo "$found"
}
bench=$(find_binary engine-bench)
make_gguf=$(find_binary make-gguf)

prefix=$("$root/scripts/llama.sh")
model=$(dirname "$prefix")/bench-smollm2-135m-shape-q8_0.gguf
if [[ ! -f $model ]]; then
    chatml="{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
    "$make_gguf" --vocab "$prefix/share/llama-vocab/ggml-vocab-starcoder.gguf" --out "$model.partial" \
        --n-embd 576 --n-layer 30 --n-head 9 --n-head-kv 3 --n-ff 1536 --n-ctx-train 8192 \
        --type q8_0 --tied --chat-template "$chatml" >&2
    mv "$model.partial" "$model"
fi

"$bench" "$model" "$runs"

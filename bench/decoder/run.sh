#!/usr/bin/env bash
# Runs decoder-bench on the 49k vocabulary of SmolLM2-135M's shape (the random-weight model that
# bench/engine/run.sh makes, its decode timed too) and on Qwen2's 151k vocabulary.
#
#   bench/decoder/run.sh BUILD_DIR [RUNS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:?usage: bench/decoder/run.sh BUILD_DIR [RUNS]}
runs=${2:-5}
bench=$(find "$build" -type f -name decoder-bench -perm -u+x -print -quit)
[[ -n $bench ]] || { echo "run.sh: no decoder-bench under $build; configure with -DKESTRIVE_BENCH=ON and build" >&2; exit 1; }

prefix=$("$root/scripts/llama.sh")
model=$(dirname "$prefix")/bench-smollm2-135m-shape-q8_0.gguf
if [[ ! -f $model ]]; then
    # The same file bench/engine/run.sh makes.
    make_gguf=$(find "$build" -type f -name make-gguf -perm -u+x -print -quit)
    chatml="{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
    "$make_gguf" --vocab "$prefix/share/llama-vocab/ggml-vocab-starcoder.gguf" --out "$model.partial" \
        --n-embd 576 --n-layer 30 --n-head 9 --n-head-kv 3 --n-ff 1536 --n-ctx-train 8192 \
        --type q8_0 --tied --chat-template "$chatml" >&2
    mv "$model.partial" "$model"
fi

"$bench" --decode "$model" "$runs"
"$bench" "$prefix/share/llama-vocab/ggml-vocab-qwen2.gguf" "$runs"

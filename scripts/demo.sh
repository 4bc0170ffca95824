#!/usr/bin/env bash
# Builds everything from nothing and runs one example request of each task through the
# real `kestrive`, against the model at its location. When no model is there it puts one
# there first: the tiny trained test model when this checkout sits beside it, otherwise a
# generated random-weight model (whose answers are well-formed but meaningless).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/packages.sh cmake ninja-build g++ git openssl nlohmann-json3-dev libgtest-dev libgmock-dev >/dev/null
prefix=$(scripts/llama.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build >/dev/null

model=build/share/kestrive/model.gguf
stories=$root/../shared/models/stories260K.gguf
stories_sha256=270cba1bd5109f42d03350f60406024560464db173c0e387d91f0426d3bd256d
if [[ ! -e $model ]]; then
    mkdir -p "${model%/*}"
    if [[ -f $stories ]] && echo "$stories_sha256  $stories" | sha256sum -c --status; then
        cp "$stories" "$model"
        echo "placed the tiny trained test model (stories260K) at $model"
    else
        build/tools/make-gguf/make-gguf --vocab "$prefix/share/llama-vocab/ggml-vocab-llama-spm.gguf" \
            --out "$model" --n-embd 64 --n-layer 2 --n-head 4 --n-ff 128 --type q8_0 --tied >/dev/null
        echo "placed a generated random-weight model at $model"
    fi
fi
echo "model answering: $model ($(stat -c %s "$model") bytes, sha256 $(sha256sum "$model" | cut -c1-16)…)"

for task in segment arbitrate name-window day-summary answer; do
    echo
    echo "== $task: $(cat "examples/$task.json" | head -c 120)…"
    build/bin/kestrive <"examples/$task.json"
done

echo
echo "A story-trained or random-weight model seldom closes a record within a task's token cap,"
echo "so decoding-failure, context-window and answer-failed replies are expected from it."
echo "Install an instruction-tuned GGUF at $model for real answers (see README)."

#!/usr/bin/env bash
# Whole-process time of one name-window request on the product binary of build A against build B
# (say, this branch against main), each with the model installed beside it: the trained stories
# model, a random-weight model over StarCoder's 49k-token vocabulary (whose header and vocabulary
# are the larger part of a request on it), and the stories model followed by a sparse 1 GiB tail.
# Usage: bench/model_file.sh <build A> <build B> [runs]
set -euo pipefail
a=$(cd "$1" && pwd) b=$(cd "$2" && pwd) runs=${3:-10}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
stories=$root/tests/fixtures/stories260K.gguf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '{"task":"name-window","digest":{"apps":["Xcode"],"titles":["main.swift"]}}' >"$work/request.json"

tree() {  # tree <name> <build> <model file> [tail bytes]
    mkdir -p "$work/$1/bin" "$work/$1/share/kestrive"
    cp "$2/bin/kestrive" "$work/$1/bin/"
    cp "$3" "$work/$1/share/kestrive/model.gguf"
    if [[ -n ${4:-} ]]; then truncate -s "+$4" "$work/$1/share/kestrive/model.gguf"; fi
}
for model in stories random-bpe tail; do
    case $model in
    stories) file=$stories tail= ;;
    random-bpe) file=$a/tests/engine/random-bpe.gguf tail= ;;
    tail) file=$stories tail=1G ;;
    esac
    tree "a-$model" "$a" "$file" $tail
    tree "b-$model" "$b" "$file" $tail
    echo "== $model (reply A: $("$work/a-$model/bin/kestrive" <"$work/request.json" | cut -c1-80))"
    farm-bench -n "$runs" --timeout 900 --pin 2,3 \
        --vs "sh -c '$work/b-$model/bin/kestrive < $work/request.json > /dev/null'" \
        -- sh -c "$work/a-$model/bin/kestrive < $work/request.json > /dev/null"
done

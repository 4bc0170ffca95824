#!/usr/bin/env bash
# A request on cores that other work keeps busy: its wall time alone on CPUS, then beside one busy
# loop per core of CPUS. Threads that wait for each other by sleeping get about half of each core,
# so the second time should be near twice the first; threads that spin get far less.
# Given a second build, runs the two side by side (paired, A B A B) in each setting.
#
#   bench/busy_cores.sh BUILD_DIR [OTHER_BUILD_DIR] 
#   CPUS=4,5 MODEL=<gguf> REQUEST=examples/name-window.json RUNS=2
#
# The model defaults to the random-weight Qwen2.5-0.5B shape bench/peer/run.sh makes, which gets
# two threads.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${CPUS:-4,5}
runs=${RUNS:-2}
request=${REQUEST:-$root/examples/name-window.json}
model=${MODEL:-$HOME/.cache/kestrive/bench-qwen2.5-0.5b-shape-q8_0.gguf}
[[ -f $model ]] || { echo "busy_cores.sh: no model at $model (bench/peer/run.sh makes it, or set MODEL)" >&2; exit 1; }

work=$(mktemp -d)
loops=()
trap 'kill "${loops[@]}" 2>/dev/null; rm -rf "$work"' EXIT
tree() {  # NAME BUILD_DIR: an installed tree with the model
    mkdir -p "$work/$1/bin" "$work/$1/share/kestrive"
    cp "$2/bin/kestrive" "$work/$1/bin/"
    ln -s "$model" "$work/$1/share/kestrive/model.gguf"
    echo "taskset -c $cpus $work/$1/bin/kestrive < $request"
}
a=$(tree a "${1:?usage: bench/busy_cores.sh BUILD_DIR [OTHER_BUILD_DIR]}")
measure() {
    if [[ -n ${2:-} ]]; then
        "$root/bench/peer/paired.py" "$runs" "$(basename "$1")" "$a" "$(basename "$2")" "$(tree b "$2")"
        rm -rf "$work/b"
    else
        "$root/bench/peer/paired.py" "$runs" alone "$a" again "$a"
    fi
}
echo "$(nproc) processors; pinned to $cpus; $(basename "$model"); $(basename "$request")"
echo "idle cores:  $(measure "$@")"
for cpu in ${cpus//,/ }; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    loops+=($!)
done
echo "busy cores:  $(measure "$@")   (one busy loop per core)"

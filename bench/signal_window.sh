#!/usr/bin/env bash
# How often SIGTERM soon after the start ends kestrive with no reply line: RUNS starts per delay,
# the signal sent at once after posix_spawn returns, then 0.2 to 3 ms after. The build folder is
# used as an installed tree (bin/, libexec/kestrive/, share/kestrive/model.gguf); the model is
# linked there from MODEL when it has none, though a request still being read never loads it.
# Usage: bench/signal_window.sh [build folder] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-1000}
model=${MODEL:-$here/../tests/fixtures/stories260K.gguf}
if [[ ! -e $build/share/kestrive/model.gguf ]]; then
    mkdir -p "$build/share/kestrive"
    ln -s "$(realpath "$model")" "$build/share/kestrive/model.gguf"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/signal-window" "$here/signal_window.cpp"
"$work/signal-window" "$build/bin/kestrive" "$runs" now 0 0.2 0.5 1 2 3

#!/usr/bin/env bash
# How often SIGTERM soon after the start ends kestrive with no reply line: RUNS starts per delay,
# the signal sent at once after posix_spawn returns, then at each DELAY in ms (by default 0 to
# 4 ms), and the same for bench/preinit_hold.c, a static program that holds the signals from its
# first .preinit_array entry, side by side. The build folder is used as an installed tree (bin/,
# libexec/kestrive/, share/kestrive/model.gguf); the model is linked there from MODEL when it has
# none, though a request still being read never loads it. --same-cpu spins on the CPU the programs
# start on (signal_window.cpp says why that measures the spin more than the program).
# Usage: bench/signal_window.sh [--same-cpu] [build folder] [runs] [delay...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
options=()
if [[ ${1:-} == --same-cpu ]]; then
    options=(--same-cpu)
    shift
fi
build=$(cd "${1:-build}" && pwd)
runs=${2:-1000}
delays=("${@:3}")
[[ ${#delays[@]} -gt 0 ]] || delays=(now 0 0.2 0.5 1 1.5 2 3 4)
model=${MODEL:-$here/../tests/fixtures/stories260K.gguf}
if [[ ! -e $build/share/kestrive/model.gguf ]]; then
    mkdir -p "$build/share/kestrive"
    ln -s "$(realpath "$model")" "$build/share/kestrive/model.gguf"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/signal-window" "$here/signal_window.cpp"
cc -O2 -static -o "$work/preinit-hold" "$here/preinit_hold.c"
echo "kestrive ($build/bin/kestrive)"
"$work/signal-window" "${options[@]}" "$build/bin/kestrive" "$runs" "${delays[@]}"
echo "static program holding from .preinit_array (bench/preinit_hold.c)"
"$work/signal-window" "${options[@]}" "$work/preinit-hold" "$runs" "${delays[@]}"

#!/usr/bin/env bash
# The CPU kernels side by side: llama-bench pp512 and tg128 built with the portable (AVX2), the
# AVX-512 (bin/kestrive's default) and the native kernels, from the same pinned and patched source,
# in turn A B C A B C, on stories260K and the 135M and 0.5B shapes bench/peer/run.sh makes.
#
#   bench/kernels.sh [CPUS] [THREADS] [ROUNDS]     e.g. bench/kernels.sh 4-7 4 3
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} threads=${2:-4} rounds=${3:-3}
prefix=$("$root/scripts/llama.sh" --tools)
cache=$(dirname "$prefix")
models=("$root/../shared/models/stories260K.gguf" "$cache/bench-smollm2-135m-shape-q8_0.gguf"
        "$cache/bench-qwen2.5-0.5b-shape-q8_0.gguf")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "kernels on $cpus, $threads threads, $rounds rounds; $(nproc) processors on this machine"
for model in "${models[@]}"; do
    [[ -f $model ]] || { echo "kernels.sh: no $model (bench/peer/run.sh makes it)" >&2; exit 1; }
    for ((round = 0; round < rounds; round++)); do
        for kernels in portable avx512 native; do
            taskset -c "$cpus" "$prefix/tools/$kernels/bin/llama-bench" -m "$model" -p 512 -n 128 -t "$threads" \
                -fa 0 -r 1 -o jsonl 2>/dev/null >>"$work/$kernels.jsonl"
        done
    done
    python3 - "$(basename "$model")" "$work" <<'PY'
import json, statistics, sys
name, work = sys.argv[1:]
speed = {}
for kernels in ("portable", "avx512", "native"):
    rows = [json.loads(l) for l in open(f"{work}/{kernels}.jsonl") if l.strip()]
    speed[kernels] = (statistics.median(r["avg_ts"] for r in rows if r["n_prompt"]),
                      statistics.median(r["avg_ts"] for r in rows if r["n_gen"]))
print(f"== {name}: tokens/s pp512, tg128")
for kernels, (pp, tg) in speed.items():
    print(f"  {kernels:9} {pp:10.1f} {tg:9.1f}")
best_pp = max(speed["portable"][0], speed["native"][0])
best_tg = max(speed["portable"][1], speed["native"][1])
print(f"  avx512 / the better of portable and native: pp {speed['avx512'][0] / best_pp:.3f}, "
      f"tg {speed['avx512'][1] / best_tg:.3f}   (target >= 0.95)")
PY
    rm -f "$work"/*.jsonl
done

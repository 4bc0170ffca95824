#!/usr/bin/env bash
# The CPU kernels side by side: llama-bench pp512 and tg128 built with the portable (AVX2), the
# AVX-512 (bin/kestrive's default: F/CD/BW/DQ/VL with VBMI and VNNI) and the native kernels, from
# the same pinned and patched source, in turn A B C A B C, on stories260K, the 135M shape and the
# 0.5B shape in the formats users download (Q8_0, Q4_0, Q4_K_M). A build this CPU cannot run is
# left out; on a CPU with AVX-512 but not VBMI or VNNI (Skylake-SP, Cascade Lake) the native
# build is what a third variant for that class would be.
#
#   bench/kernels.sh [CPUS] [THREADS] [ROUNDS]     e.g. bench/kernels.sh 4-7 4 3
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} threads=${2:-4} rounds=${3:-3}
prefix=$("$root/scripts/llama.sh" --tools)
cache=$(dirname "$prefix")
make_gguf=$(find "$root/build" -type f -name make-gguf -perm -u+x -print -quit 2>/dev/null || true)
[[ -n $make_gguf ]] || { echo "kernels.sh: build make-gguf first (cmake --build build --target make-gguf)" >&2; exit 1; }

# Random-weight models of real shapes, made once and kept in the cache.
shape() {  # NAME VOCAB TYPE make-gguf options...
    local model=$cache/bench-$1.gguf vocab=$prefix/share/llama-vocab/ggml-vocab-$2.gguf type=$3
    shift 3
    if [[ ! -f $model ]]; then
        "$make_gguf" --vocab "$vocab" --out "$model.partial" --type "$type" --tied "$@" >&2
        mv "$model.partial" "$model"
    fi
    echo "$model"
}
quantized() {  # F16_MODEL NAME TYPE
    local model=$cache/bench-$2.gguf
    if [[ ! -f $model ]]; then
        "$prefix/tools/portable/bin/llama-quantize" "$1" "$model.partial" "$3" >/dev/null 2>&1
        mv "$model.partial" "$model"
    fi
    echo "$model"
}
qwen=(qwen2 --n-embd 896 --n-layer 24 --n-head 14 --n-head-kv 2 --n-ff 4864 --n-ctx-train 32768)
qwen_f16=$(shape qwen2.5-0.5b-shape-f16 "${qwen[@]:0:1}" f16 "${qwen[@]:1}")
models=("$root/tests/fixtures/stories260K.gguf"
        "$(shape smollm2-135m-shape-q8_0 starcoder q8_0 --n-embd 576 --n-layer 30 --n-head 9 --n-head-kv 3 --n-ff 1536 --n-ctx-train 8192)"
        "$(shape qwen2.5-0.5b-shape-q8_0 "${qwen[@]:0:1}" q8_0 "${qwen[@]:1}")"
        "$(quantized "$qwen_f16" qwen2.5-0.5b-shape-q4_0 Q4_0)"
        "$(quantized "$qwen_f16" qwen2.5-0.5b-shape-q4_k_m Q4_K_M)")

# Which builds this CPU runs: the AVX-512 one needs VBMI and VNNI beside AVX-512 F/BW.
builds=(portable)
flags=$(grep -m1 '^flags' /proc/cpuinfo)
if [[ $flags == *" avx512f "* && $flags == *" avx512bw "* && $flags == *" avx512_vbmi "* && $flags == *" avx512_vnni "* ]]; then
    builds+=(avx512)
fi
builds+=(native)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "kernels on $cpus, $threads threads, $rounds rounds; $(nproc) processors on this machine; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "builds this CPU runs: ${builds[*]}"
for model in "${models[@]}"; do
    [[ -f $model ]] || { echo "kernels.sh: no $model" >&2; exit 1; }
    for ((round = 0; round < rounds; round++)); do
        for kernels in "${builds[@]}"; do
            taskset -c "$cpus" "$prefix/tools/$kernels/bin/llama-bench" -m "$model" -p 512 -n 128 -t "$threads" \
                -fa 0 -r 1 -o jsonl 2>/dev/null >>"$work/$kernels.jsonl"
        done
    done
    python3 - "$(basename "$model")" "$work" "${builds[@]}" <<'PY'
import json, statistics, sys
name, work, *builds = sys.argv[1:]
speed = {}
for kernels in builds:
    rows = [json.loads(l) for l in open(f"{work}/{kernels}.jsonl") if l.strip()]
    speed[kernels] = (statistics.median(r["avg_ts"] for r in rows if r["n_prompt"]),
                      statistics.median(r["avg_ts"] for r in rows if r["n_gen"]),
                      min(r["avg_ts"] for r in rows if r["n_prompt"]), max(r["avg_ts"] for r in rows if r["n_prompt"]),
                      min(r["avg_ts"] for r in rows if r["n_gen"]), max(r["avg_ts"] for r in rows if r["n_gen"]))
print(f"== {name}: tokens/s, median (range) of the rounds")
for kernels, (pp, tg, pp_lo, pp_hi, tg_lo, tg_hi) in speed.items():
    print(f"  {kernels:9} pp512 {pp:8.1f} ({pp_lo:.1f}-{pp_hi:.1f})   tg128 {tg:7.1f} ({tg_lo:.1f}-{tg_hi:.1f})")
portable = speed["portable"]
for kernels in builds[1:]:
    print(f"  {kernels} / portable: pp {speed[kernels][0] / portable[0]:.3f}, tg {speed[kernels][1] / portable[1]:.3f}")
PY
    rm -f "$work"/*.jsonl
done

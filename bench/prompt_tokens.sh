#!/usr/bin/env bash
# Prompt tokens/s: kestrive's prompt decoding (engine-bench --prompt: calls of at most a batch, the
# request's threads, a warmed context, as a service or a second request decodes) against
# llama.cpp's llama-bench pp of the same lengths and threads, built three ways: from our patched
# source with the kernels bin/kestrive runs here (scripts/llama.sh --tools), and natively from the
# pristine source with OpenMP and without (bench/llama_cpp_tools.sh), in turn A B C D for ROUNDS
# rounds; medians, and kestrive against the best of the three.
#
#   bench/prompt_tokens.sh [CPUS] [ROUNDS] [MODEL...]     e.g. bench/prompt_tokens.sh 4-7 3
# Lengths: KESTRIVE_PROMPT_LENGTHS (default "512 4000"). KESTRIVE_BUILD: a build configured with
# -DKESTRIVE_BENCH=ON (default build).
source "$(dirname "${BASH_SOURCE[0]}")/llama_tools_run.sh"
((${#models[@]})) || models=("$cache/models/smollm2-1.7b-instruct-q8_0.gguf" "$cache/bench-qwen2.5-0.5b-shape-q8_0.gguf"
    "$cache/bench-qwen2.5-0.5b-shape-q4_0.gguf")
echo "bench/prompt_tokens.sh $cpus $rounds; $(date -u '+%F %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
python3 - "$cpus" "$rounds" "$build" "$patched" "$pristine" ${KESTRIVE_PROMPT_LENGTHS:-512 4000} -- "${models[@]}" <<'PY'
import json, os, re, statistics, subprocess, sys
cpus, rounds, build, patched, pristine, *rest = sys.argv[1:]
split = rest.index("--")
lengths, models = [int(x) for x in rest[:split]], rest[split + 1:]
rounds = int(rounds)
def pinned(*command): return ["taskset", "-c", cpus, *map(str, command)]
def facts(model): return json.loads(subprocess.run(pinned(f"{build}/bin/kestrive-info", model, "--json"), capture_output=True).stdout)
kernels = facts(models[0])["cpu"]["kernels"]
engine = f"{build}/bench/engine/engine-bench"
benches = {f"ours ({kernels})": f"{patched}/{kernels}/bin/llama-bench", "native, OpenMP": f"{pristine}/openmp/bin/llama-bench",
           "native": f"{pristine}/no-openmp/bin/llama-bench"}
print(f"kestrive: {kernels} kernels; llama-bench -fa 0 with the threads kestrive-info gives a prompt on these CPUs")
print(f"{'model':40} {'tokens':>6} {'kestrive':>9} " + " ".join(f"{n:>16}" for n in benches) + f" {'against best':>12}")
for model in models:
    threads = facts(model)["promptThreads"]
    speeds = {(n, length): [] for n in ["kestrive", *benches] for length in lengths}
    for _ in range(rounds):
        out = subprocess.run(pinned(engine, "--prompt", model, *lengths, "--runs", 2), capture_output=True, check=True).stdout.decode()
        for length, speed in re.findall(r"^ +pp(\d+) +([0-9.]+)", out, re.M):
            speeds["kestrive", int(length)].append(float(speed))
        for name, bench in benches.items():
            out = subprocess.run(pinned(bench, "-m", model, "-p", ",".join(map(str, lengths)), "-n", 0, "-t", threads,
                                        "-fa", 0, "-r", 2, "-o", "json"), capture_output=True, check=True).stdout
            for test in json.loads(out):
                speeds[name, test["n_prompt"]].append(test["avg_ts"])
    for length in lengths:
        m = {name: statistics.median(speeds[name, length]) for name in ["kestrive", *benches]}
        best = max(m[name] for name in benches)
        print(f"{os.path.basename(model):40} {length:6} {m['kestrive']:9.1f} " + " ".join(f"{m[n]:16.1f}" for n in benches)
              + f" {m['kestrive'] / best:12.2f}", flush=True)
PY

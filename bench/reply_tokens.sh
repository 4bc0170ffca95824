#!/usr/bin/env bash
# Milliseconds per reply token: kestrive's reply (kestrive-info --explain, in-process: the time from
# the prompt's last logits to the record's close, over the reply's tokens, forced ones included)
# against llama.cpp's llama-bench one-token step at the same depth and threads (tg of as many
# tokens, from the prompt's length), on each kernel build this CPU runs: bin/'s and those in
# libexec/kestrive/, each against llama-bench built with the same kernels from the same patched
# source (scripts/llama.sh --tools), and against llama-bench built natively from the pristine source
# (bench/llama_cpp_tools.sh, OpenMP), in turn A B C for ROUNDS rounds; medians.
#
#   bench/reply_tokens.sh [CPUS] [ROUNDS] [MODEL...]     e.g. bench/reply_tokens.sh 4-7 3
# Models: the default model and its Q4_0 and Q4_K_M (scripts/get-model.sh names them), unless given.
# KESTRIVE_BUILD: the build folder whose programs run (default build).
source "$(dirname "${BASH_SOURCE[0]}")/llama_tools_run.sh"
((${#models[@]})) || models=("$cache/models/smollm2-1.7b-instruct-q8_0.gguf"
    "$cache/models/HuggingFaceTB--SmolLM2-1.7B-Instruct-Q4_0.gguf" "$cache/models/smollm2-1.7b-instruct-q4_k_m.gguf")
echo "bench/reply_tokens.sh $cpus $rounds; $(date -u '+%F %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
python3 - "$cpus" "$rounds" "$build" "$patched" "$pristine/openmp/bin/llama-bench" "$root/examples" "${models[@]}" <<'PY'
import json, os, re, statistics, subprocess, sys
cpus, rounds, build, patched, pristine, examples, *models = sys.argv[1:]
rounds = int(rounds)
def pinned(*command): return ["taskset", "-c", cpus, *command]
# The kernel builds this CPU runs, with the kestrive-info that runs each.
here = json.loads(subprocess.run([f"{build}/bin/kestrive-info", "--json"], capture_output=True).stdout)["cpu"]["kernels"]
infos = {here: f"{build}/bin/kestrive-info"}
flags = open("/proc/cpuinfo").read()
for kernels in ("avx512f", "portable"):
    program = f"{build}/libexec/kestrive/kestrive-info-{kernels}"
    if kernels != here and os.path.exists(program) and (kernels == "portable" or " avx512bw " in flags):
        infos[kernels] = program
def explain(info, model, request):
    out = subprocess.run(pinned(info, model, "--explain"), input=open(request, "rb").read(), capture_output=True).stdout.decode()
    prompt = int(re.search(r"^prompt +passed: (\d+) tokens", out, re.M).group(1))
    reply = re.search(r"^reply +(\d+) tokens .* in ([0-9.]+) s, .*, (\d+) threads?", out, re.M)
    steps = int(re.search(r"^model steps +(\d+) after", out, re.M).group(1))
    return prompt, int(reply.group(1)), float(reply.group(2)), int(reply.group(3)), steps
def step_ms(bench, model, depth, tokens, threads):
    out = subprocess.run(pinned(bench, "-m", model, "-p", "0", "-n", str(tokens), "-d", str(depth), "-t", str(threads),
                                "-fa", "0", "-r", "1", "-o", "json"), capture_output=True, check=True).stdout
    return 1000 / json.loads(out)[0]["avg_ts"]
print(f"{'model':44} {'kernels':9} {'task':12} {'P':>5} {'N':>4} {'steps':>5} {'kestrive':>9} {'same kernels':>12} {'ratio':>6} {'pristine':>9} {'ratio':>6}   ms per reply token")
for model in models:
    for kernels, info in infos.items():
        for task in ("day-summary", "name-window"):
            request = f"{examples}/{task}.json"
            a, b, c = [], [], []
            for _ in range(rounds):
                prompt, reply, seconds, threads, steps = explain(info, model, request)
                a.append(1000 * seconds / reply)
                b.append(step_ms(f"{patched}/{kernels}/bin/llama-bench", model, prompt, reply, threads))
                c.append(step_ms(pristine, model, prompt, reply, threads))
            ka, kb, kc = (statistics.median(x) for x in (a, b, c))
            print(f"{os.path.basename(model):44} {kernels:9} {task:12} {prompt:5} {reply:4} {steps:5} {ka:9.2f} {kb:12.2f} {ka / kb:6.2f} {kc:9.2f} {ka / kc:6.2f}", flush=True)
PY

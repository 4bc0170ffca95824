#!/usr/bin/env bash
# A warm service request as a host sees it (kestrive's whole process, wall time) against llama.cpp's
# own llama-bench for the same work with the model already loaded: pp of the request's prompt tokens
# plus tg of its reply tokens, both counts from kestrive-info --explain, at llama-bench's fastest
# thread count on these CPUs (1 to 4, tried first). In one run, in turn A B A B: kestrive (A) and
# llama-bench -r 1 (B). The service starts the prompt from its warm opening, so kestrive decodes
# fewer prompt tokens than llama-bench's pp: the warm count is the service's own (its result frame,
# read once with strace), and llama-bench also times pp of the tokens left, for a second ratio.
# llama-bench's tg decodes every reply token one by one, where kestrive takes the tokens the record
# forces with the next step; --explain's model steps say how many it took.
#
#   bench/against_llama_bench.sh [CPUS] [ROUNDS]     e.g. bench/against_llama_bench.sh 8-11 3
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} rounds=${2:-3}
build=${KESTRIVE_BUILD:-$root/build}
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
prefix=$("$root/scripts/llama.sh" --tools)
command -v strace >/dev/null || { echo "against_llama_bench.sh: strace reads the service's warm count; install it" >&2; exit 1; }
source "$root/bench/scratch_trees.sh"

models=()
# KESTRIVE_BENCH_MODELS: real models instead (paths, space-separated), e.g. those get-model.sh keeps
# in $cache/models.
if [[ -n ${KESTRIVE_BENCH_MODELS:-} ]]; then
    read -r -a models <<<"$KESTRIVE_BENCH_MODELS"
else
    for name in qwen2.5-0.5b-shape-q8_0 qwen2.5-0.5b-shape-q4_0 qwen2.5-0.5b-shape-q4_k_m smollm2-135m-shape-q8_0; do
        [[ -f $cache/bench-$name.gguf ]] || { echo "against_llama_bench.sh: no $cache/bench-$name.gguf (bench/kernels.sh makes it)" >&2; exit 1; }
        models+=("$cache/bench-$name.gguf")
    done
fi

echo "kestrive warm against llama-bench on CPUs $cpus, $rounds rounds; $(nproc) processors; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
KESTRIVE_BUILD=$build python3 - "$work" "$cpus" "$rounds" "$prefix" "$root/bench" "${models[@]}" <<'PY'
import json, os, shutil, re, statistics, subprocess, sys, time
work, cpus, rounds, prefix, bench, *models = sys.argv[1:]
sys.path.insert(0, bench)
from installed_trees import REQUESTS as requests, tree as installed
rounds = int(rounds)
def tree(name, model): return installed(work, name, os.environ["KESTRIVE_BUILD"], model, own_model=True)
def kestrive(d, request, wrap=()):
    start = time.perf_counter()
    out = subprocess.run(["taskset", "-c", cpus, *wrap, f"{d}/bin/kestrive"], input=request, capture_output=True, check=True).stdout
    return time.perf_counter() - start, out
def status(d):
    return json.loads(subprocess.run([f"{d}/bin/kestrive-info", "--json"], capture_output=True).stdout)["service"]
def served(d):
    return status(d)["served"]
def llama_bench(model, prompts, reply, threads, repetitions):
    out = subprocess.run(["taskset", "-c", cpus, bench, "-m", model, "-p", ",".join(map(str, prompts)), "-n", str(reply),
                          "-t", ",".join(map(str, threads)), "-fa", "0", "-r", str(repetitions), "-o", "json"],
                         capture_output=True, check=True).stdout
    return json.loads(out)

d = tree("info", models[0])
kernels = json.loads(subprocess.run([f"{d}/bin/kestrive-info", "--json"], capture_output=True).stdout)["cpu"]["kernels"]
bench = f"{prefix}/tools/{kernels}/bin/llama-bench"
print(f"kestrive runs the {kernels} kernels here; llama-bench is the same llama.cpp built with them, -fa 0 as kestrive, batch 512")
print(f"{'model':26} {'task':11} {'P':>4} {'warm':>4} {'N':>3} {'steps':>5} {'kestrive':>9} {'t':>2} {'pp(P)':>8} {'tg(N)':>8} "
      f"{'sum':>8} {'ratio':>6} {'pp(P-warm)':>10} {'ratio':>6}")
for model in models:
    name = os.path.basename(model).removesuffix(".gguf").removeprefix("bench-")
    d = tree(name, model)
    opened = 0
    for task, request in requests.items():
        explain = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive-info", "--explain"], input=request,
                                 capture_output=True).stdout.decode()
        prompt = int(re.search(r"^prompt +passed: (\d+) tokens", explain, re.M).group(1))
        reply = int(re.search(r"^reply +(\d+) tokens", explain, re.M).group(1))
        steps = int(re.search(r"^model steps +(\d+) after", explain, re.M).group(1))
        kestrive(d, request)  # starts the service
        _, expected = kestrive(d, request)
        # The warm count from the service's result frame, in a run of its own that is not timed.
        trace = f"{work}/{name}-{task}.strace"
        before = served(d)
        _, out = kestrive(d, request, ("strace", "-f", "-e", "trace=read,recvfrom,recvmsg", "-s", "512", "-o", trace))
        assert out == expected and served(d) == before + 1, "the probe was not served by the service"
        found = re.search(r'warmTokens\\":(\d+)', open(trace).read())
        report = status(d); assert "warmBytes" in report, report
        opening = report["warmBytes"] - opened
        opened += opening
        if found:
            warm, estimated = int(found.group(1)), ""
            per_token = opening / warm
        else:
            # A reply that fails (the task's cap reached, as random weights do) comes back without the
            # count: it is the opening's cache entries over the bytes a token took in a counted one.
            warm, estimated = round(opening / per_token), "~"
        # llama-bench's fastest thread count for this prompt and reply.
        sweep = {}
        for row in llama_bench(model, [prompt], reply, [1, 2, 3, 4], rounds):
            sweep[row["n_threads"]] = sweep.get(row["n_threads"], 0) + row["avg_ns"]
        threads = min(sweep, key=sweep.get)
        a, pp, rest, tg = [], [], [], []
        before = served(d)
        for _ in range(rounds):
            t, out = kestrive(d, request)
            assert out == expected
            a.append(t)
            rows = llama_bench(model, [prompt, prompt - warm], reply, [threads], 1)
            pp.append(next(r["avg_ns"] for r in rows if r["n_prompt"] == prompt and not r["n_gen"]) / 1e9)
            rest.append(next(r["avg_ns"] for r in rows if r["n_prompt"] == prompt - warm and not r["n_gen"]) / 1e9)
            tg.append(next(r["avg_ns"] for r in rows if r["n_gen"] == reply and not r["n_prompt"]) / 1e9)
        assert served(d) == before + rounds, "a timed request was not served by the service"
        ka, p, r, g = (statistics.median(x) for x in (a, pp, rest, tg))
        ms = lambda s: f"{s*1000:6.1f}ms"
        print(f"{name:26} {task:11} {prompt:4} {estimated + str(warm):>4} {reply:3} {steps:5} {ms(ka):>9} {threads:2} {ms(p):>8} {ms(g):>8} "
              f"{ms(p+g):>8} {ka/(p+g):5.2f}x {ms(r):>10} {ka/(r+g):5.2f}x")
    subprocess.run([f"{d}/bin/kestrive-info", "--stop-service"], capture_output=True)
print("kestrive: median wall time of the whole process, a warm service request; pp, tg: llama-bench's avg of one test "
      "(its own warm-up run excluded), median of the rounds; ratio = kestrive / (pp + tg); t = llama-bench's threads; "
      "steps = kestrive's model steps after the prompt; ~warm: from the warm opening's bytes, the reply having failed")
PY

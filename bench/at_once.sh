#!/usr/bin/env bash
# Requests at once beside a warm service, whose replies share each model step: for 4 and 8
# kestrive started together, the time until the last reply, against the same requests one after
# another through the same service, in the same round (alternated). Also one request alone against
# OLD_BUILD's service (a build whose service generates one reply at a time, or any other build to
# compare with), the same requests at once through it, and whether every reply at once is the
# same bytes as alone. On the 0.5B Q8_0 and Q4_0 shapes and the 135M shape
# (bench/kernels.sh makes them), arbitrate and name-window (capped at 256 tokens).
#
#   bench/at_once.sh [CPUS] [ROUNDS] [BUILD] [OLD_BUILD]     e.g. bench/at_once.sh 4-7 3 build build-old
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} rounds=${2:-3}
build=$(cd "${3:-$root/build}" && pwd)
old=${4:-}
[[ -n $old ]] && old=$(cd "$old" && pwd)
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
source "$root/bench/scratch_trees.sh"

models=()
for name in qwen2.5-0.5b-shape-q8_0 qwen2.5-0.5b-shape-q4_0 smollm2-135m-shape-q8_0; do
    [[ -f $cache/bench-$name.gguf ]] || { echo "at_once.sh: no $cache/bench-$name.gguf (bench/kernels.sh makes it)" >&2; exit 1; }
    models+=("$cache/bench-$name.gguf")
done

echo "requests at once on CPUs $cpus, $rounds rounds; $(nproc) processors; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
python3 - "$work" "$cpus" "$rounds" "$build" "$old" "$root/bench" "${models[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, cpus, rounds, build, old, bench, *models = sys.argv[1:]
sys.path.insert(0, bench)
from installed_trees import REQUESTS, tree
rounds = int(rounds)

def start(d, request):
    p = subprocess.Popen(["taskset", "-c", cpus, f"{d}/bin/kestrive"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(request); p.stdin.close()
    return p
def finish(p):
    out = p.stdout.read(); p.wait()
    return out
def one(d, request):
    return finish(start(d, request))
def served(d):
    import json
    return json.loads(subprocess.run([f"{d}/bin/kestrive-info", "--json"], capture_output=True).stdout)["service"].get("served", 0)

for model in models:
    name = os.path.basename(model)[len("bench-"):-len(".gguf")]
    new = tree(work, name + "-new", build, model, own_model=True)
    was = tree(work, name + "-old", old, model, own_model=True) if old else None
    for task, request in REQUESTS.items():
        alone = one(new, request)  # starts the service, and warms the task's opening
        one(new, request)
        if was: one(was, request); one(was, request)
        times = {k: [] for k in ("alone", "alone-old", "4 after another", "4 at once", "4 at once old",
                                 "8 after another", "8 at once", "8 at once old")}
        differing = 0
        for _ in range(rounds):
            for n in (4, 8):
                t = time.perf_counter()
                for _ in range(n): differing += one(new, request) != alone
                times[f"{n} after another"].append(time.perf_counter() - t)
                t = time.perf_counter()
                started = [start(new, request) for _ in range(n)]
                replies = [finish(p) for p in started]
                times[f"{n} at once"].append(time.perf_counter() - t)
                differing += sum(r != alone for r in replies)
                if was:
                    t = time.perf_counter()
                    for p in [start(was, request) for _ in range(n)]: finish(p)
                    times[f"{n} at once old"].append(time.perf_counter() - t)
            t = time.perf_counter(); differing += one(new, request) != alone; times["alone"].append(time.perf_counter() - t)
            if was:
                t = time.perf_counter(); one(was, request); times["alone-old"].append(time.perf_counter() - t)
        med = {k: statistics.median(v) for k, v in times.items() if v}
        line = f"{name:26} {task:12} alone {med['alone']:.3f} s"
        if was: line += f" ({med['alone'] / med['alone-old']:.2f} x old service's {med['alone-old']:.3f} s)"
        for n in (4, 8):
            line += f" | {n} at once {med[f'{n} at once']:.3f} s = {med[f'{n} at once'] / med[f'{n} after another']:.2f} x {n} after another"
            if was: line += f" ({med[f'{n} at once'] / med[f'{n} at once old']:.2f} x old's at once)"
        line += f" | replies unlike alone: {differing}"
        print(line, flush=True)
PY

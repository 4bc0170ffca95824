#!/usr/bin/env bash
# The model service against in-process generation, whole-process wall time as a host sees it, in
# one run: for each model and task, in turn A B C A B C, kestrive with no service beside it (A), kestrive
# asking a warm service (B), and kestrive starting the service itself (C, cold). Then the service's
# resident memory over many warm requests, and kestrive's own start (a request refused before the
# model, which no service answers).
#
#   bench/service.sh [CPUS] [ROUNDS] [MANY]     e.g. bench/service.sh 8-11 5 1000
# Models: stories260K, and the 135M and 0.5B shapes bench/kernels.sh makes (Q8_0, Q4_0, Q4_K_M).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} rounds=${2:-5} many=${3:-1000}
build=${KESTRIVE_BUILD:-$root/build}
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
work=$(mktemp -d)
cleanup() {
    for tree in "$work"/*/; do [[ -x $tree/bin/kestrive-info ]] && "$tree/bin/kestrive-info" --stop-service >/dev/null 2>&1 || true; done
    pkill -f "^$work/" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

models=("$root/tests/fixtures/stories260K.gguf")
for name in smollm2-135m-shape-q8_0 qwen2.5-0.5b-shape-q8_0 qwen2.5-0.5b-shape-q4_0 qwen2.5-0.5b-shape-q4_k_m; do
    [[ -f $cache/bench-$name.gguf ]] && models+=("$cache/bench-$name.gguf")
done

echo "service bench on CPUs $cpus, $rounds rounds; $(nproc) processors; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
KESTRIVE_BUILD=$build python3 - "$work" "$cpus" "$rounds" "$many" "$root/bench" "${models[@]}" <<'PY'
import json, os, statistics, subprocess, sys, time
work, cpus, rounds, many, bench, *models = sys.argv[1:]
sys.path.insert(0, bench)
from installed_trees import REQUESTS as requests, tree as installed
rounds, many = int(rounds), int(many)
def tree(name, model, service): return installed(work, name, os.environ["KESTRIVE_BUILD"], model, service)
def run(d, request):
    start = time.perf_counter()
    out = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive"], input=request, capture_output=True).stdout
    return time.perf_counter() - start, out
def stop(d):
    subprocess.run([f"{d}/bin/kestrive-info", "--stop-service"], capture_output=True)
    for _ in range(400):
        if subprocess.run(["pgrep", "-f", f"^{d}/libexec/kestrive/kestrive-service"], capture_output=True).returncode: return
        time.sleep(0.01)
def service_pid(d):
    out = subprocess.run(["pgrep", "-f", f"^{d}/libexec/kestrive/kestrive-service"], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"): return int(line.split()[1]) * 1024
for model in models:
    name = os.path.basename(model).removesuffix(".gguf").removeprefix("bench-")
    alone, served = tree(name + "-alone", model, False), tree(name + "-served", model, True)
    for task, request in requests.items():
        a, b, c = [], [], []
        run(served, request)  # up and warm
        for _ in range(rounds):
            t, ra = run(alone, request); a.append(t)
            t, rb = run(served, request); b.append(t)
            stop(served)
            t, rc = run(served, request); c.append(t)
            assert ra == rb == rc, (ra, rb, rc)
        ma, mb, mc = (statistics.median(x) for x in (a, b, c))
        print(f"{name:28} {task:12} in-process {ma:6.3f} s  warm {mb:6.3f} s ({mb/ma:.2f} x)  cold {mc:6.3f} s ({mc/ma:.2f} x)   replies identical")
    stop(served)
stories = models[0]
d = tree("many", stories, True)
run(d, requests["arbitrate"])
pid = service_pid(d)
first = rss(pid)
start = time.perf_counter()
for i in range(many):
    run(d, requests["arbitrate"])
    if i == 9: tenth = rss(pid)
last = rss(pid)
print(f"{many} arbitrate requests through one service (stories260K): resident {first/2**20:.1f} MiB after the first, "
      f"{tenth/2**20:.1f} after 10, {last/2**20:.1f} after {many} ({(last/tenth - 1)*100:+.1f}% from the 10th), "
      f"{(time.perf_counter()-start)/many*1000:.0f} ms a request")
t = sorted(run(d, "")[0] for _ in range(50))
print(f"kestrive's own start and end (empty request, answered no-input before any model): median {statistics.median(t)*1000:.2f} ms, "
      f"best {t[0]*1000:.2f} ms")
stop(d)
PY

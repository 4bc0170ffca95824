#!/usr/bin/env bash
# A request on cores one of which another program keeps busy, against the same cores quiet: the
# host's video encoder, or its user's own work, beside the request. Whole-process wall time of
# kestrive pinned to CPUS, in turn quiet and with a busy loop pinned to one CPU of them, for a warm
# service and in-process; the replies are compared byte for byte. Given a second build, it is
# measured the same way in the same rounds (A B A B), so that the two can be compared in one run.
# A host's requests come spaced: with SPACING=<seconds> each tree gets a series of requests that far
# apart, the busy loop running throughout (the first of each series untimed, as the busy program
# has been running a while when a host's requests come); without it, one request each, back to back.
#
#   bench/one_busy_core.sh [CPUS] [ROUNDS] [BUILD] [OTHER_BUILD]    e.g. bench/one_busy_core.sh 0-3 5
#   MODEL=<gguf>  (default: the 0.5B Q8_0 shape bench/kernels.sh makes)  TASK=arbitrate|name-window
#   SPACING=0.5 SERIES=3  (requests timed per series)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-0-3} rounds=${2:-5}
builds=("${3:-$root/build}")
[[ -n ${4:-} ]] && builds+=("$4")
model=${MODEL:-${KESTRIVE_CACHE:-$HOME/.cache/kestrive}/bench-qwen2.5-0.5b-shape-q8_0.gguf}
[[ -f $model ]] || { echo "one_busy_core.sh: no model at $model (bench/kernels.sh makes it, or set MODEL)" >&2; exit 1; }
work=$(mktemp -d)
cleanup() {
    for tree in "$work"/*/; do [[ -x $tree/bin/kestrive-info ]] && "$tree/bin/kestrive-info" --stop-service >/dev/null 2>&1 || true; done
    # Any program of the trees still running (a service that did not stop), by its own id.
    for exe in /proc/[0-9]*/exe; do
        [[ $(readlink "$exe" 2>/dev/null) == "$work"/* ]] && pid=${exe#/proc/} && kill "${pid%/exe}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
spacing=${SPACING:-0} series=${SERIES:-3}
echo "one busy core of $cpus, $rounds rounds$( [[ $spacing != 0 ]] && echo ", series of $series requests $spacing s apart"); $(nproc) processors;$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-); $(basename "$model")"
python3 - "$work" "$cpus" "$rounds" "$model" "${TASK:-arbitrate}" "$root/bench" "$spacing" "$series" "${builds[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, cpus, rounds, model, task, bench, spacing, series, *builds = sys.argv[1:]
spacing, series = float(spacing), int(series)
sys.path.insert(0, bench)
from installed_trees import REQUESTS, tree as installed
rounds = int(rounds)
request = REQUESTS[task]
def expand(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out
busy_cpu = expand(cpus)[len(expand(cpus)) // 2]
# Each warm tree with a model file of its own, so that each build's requests meet its own service.
def tree(name, build, service): return installed(work, name, build, model, service, own_model=service)
def run(d):
    start = time.perf_counter()
    out = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive"], input=request, capture_output=True).stdout
    return time.perf_counter() - start, out
trees = []
for i, build in enumerate(builds):
    label = f"{'AB'[i]} ({build})" if len(builds) > 1 else ""
    trees.append((f"{label} warm".strip(), tree(f"b{i}-served", build, True)))
    trees.append((f"{label} in-process".strip(), tree(f"b{i}-alone", build, False)))
times = {(name, busy): [] for name, _ in trees for busy in (False, True)}
replies = {}
for name, d in trees: replies[name] = run(d)[1]  # up and warm
for _ in range(rounds):
    for busy in (False, True):
        loop = subprocess.Popen(["taskset", "-c", str(busy_cpu), "sh", "-c", "while :; do :; done"]) if busy else None
        try:
            if busy: time.sleep(0.2)
            for name, d in trees:
                for i in range(series + 1 if spacing else 1):
                    time.sleep(spacing)
                    t, out = run(d)
                    assert out == replies[name], (name, busy, out, replies[name])
                    if i > 0 or not spacing: times[(name, busy)].append(t)
        finally:
            if loop: loop.kill(); loop.wait()
for name, _ in trees:
    quiet, busy = statistics.median(times[(name, False)]), statistics.median(times[(name, True)])
    print(f"{task:12} {name:36} quiet {quiet:6.3f} s  CPU {busy_cpu} busy {busy:6.3f} s  ({busy/quiet:.2f} x)   replies identical, {len(times[(name, True)])} each")
PY

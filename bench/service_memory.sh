#!/usr/bin/env bash
# The model service's memory. (a) One service's resident memory over many warm arbitrate requests on
# stories260K, sampled after the 10th, 100th, 1000th, 10000th (and the last). (b) The peak memory of
# a warm service with 4 kestrive started at once beside it, on the 0.5B Q8_0 and Q4_0 shapes: the
# service's peak resident set, each client's (wait4's ru_maxrss) and their sum against the model
# file, and, sampled every 5 ms, the peak of their proportional sets (Pss: a page the processes share,
# such as the model file's in the page cache, counted once) and of their anonymous memory. The
# service serves one reply at a time and a client it turns away busy loads the model itself, so each
# round also says how many of the 4 the service served (its own count, before and after).
#
#   bench/service_memory.sh [CPUS] [REQUESTS] [ROUNDS]     e.g. bench/service_memory.sh 8-11 10000 3
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=${1:-4-7} requests=${2:-10000} rounds=${3:-3}
build=${KESTRIVE_BUILD:-$root/build}
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
source "$root/bench/scratch_trees.sh"

stories=$root/tests/fixtures/stories260K.gguf
shapes=()
for name in qwen2.5-0.5b-shape-q8_0 qwen2.5-0.5b-shape-q4_0; do
    [[ -f $cache/bench-$name.gguf ]] || { echo "service_memory.sh: no $cache/bench-$name.gguf (bench/kernels.sh makes it)" >&2; exit 1; }
    shapes+=("$cache/bench-$name.gguf")
done

echo "service memory on CPUs $cpus; $(nproc) processors; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
# The harness runs on the same CPUs, so that its sampling takes nothing from another's cores.
KESTRIVE_BUILD=$build taskset -c "$cpus" python3 - "$work" "$cpus" "$requests" "$rounds" "$stories" "$root/bench" "${shapes[@]}" <<'PY'
import json, os, shutil, subprocess, sys, threading, time
work, cpus, requests, rounds, stories, bench, *shapes = sys.argv[1:]
sys.path.insert(0, bench)
from installed_trees import REQUESTS, tree as installed
requests, rounds = int(requests), int(rounds)
arbitrate = REQUESTS["arbitrate"]
MiB = 2**20

def tree(name, model): return installed(work, name, os.environ["KESTRIVE_BUILD"], model, own_model=True)
def run(d):
    out = subprocess.run(["taskset", "-c", cpus, f"{d}/bin/kestrive"], input=arbitrate, capture_output=True, check=True).stdout
    assert b'"status":"ok"' in out, out
    return out
def status(d):
    report = json.loads(subprocess.run([f"{d}/bin/kestrive-info", "--json"], capture_output=True).stdout)["service"]
    assert report.get("running") and not report.get("busy"), report
    return report
def memory(pid):  # bytes, from /proc/PID/status
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"): fields[key] = int(value.split()[0]) * 1024
    return fields
def rollup(pid):  # Pss and anonymous bytes, or nothing once the process has gone
    try:
        fields = {}
        for line in open(f"/proc/{pid}/smaps_rollup"):
            key, _, value = line.partition(":")
            if key in ("Pss", "Anonymous"): fields[key] = int(value.split()[0]) * 1024
        return fields["Pss"], fields["Anonymous"]
    except (OSError, KeyError, ValueError):
        return None

# (a) growth over many warm requests
d = tree("many", stories)
first = run(d)
pid = status(d)["pid"]
served0 = status(d)["served"]
marks = sorted({m for m in (10, 100, 1000, 10000, requests) if m <= requests})
samples = {}
start = time.perf_counter()
for i in range(1, requests + 1):
    assert run(d) == first
    if i in marks:
        # The service gives its freed memory back after the reply is sent, so a sample taken as soon
        # as the client ends may come before that: asked for its status, it answers once it has.
        status(d)
        samples[i] = memory(pid)["VmRSS"]
took = time.perf_counter() - start
served = status(d)["served"] - served0
print(f"(a) stories260K, {requests} warm arbitrate requests through one service (pid {pid}), {took/requests*1000:.1f} ms a request, "
      f"{served} of them served by it, replies identical")
for m in marks: print(f"    VmRSS after request {m:6}: {samples[m]/MiB:8.2f} MiB")
if 10 in samples and requests > 10:
    print(f"    growth from the 10th to the {requests}th: {(samples[requests]/samples[10] - 1)*100:+.2f}%")
subprocess.run([f"{d}/bin/kestrive-info", "--stop-service"], capture_output=True)

# (b) a warm service and 4 clients at once
for model in shapes:
    name = os.path.basename(model).removesuffix(".gguf").removeprefix("bench-")
    size = os.path.getsize(model)
    d = tree(name, model)
    run(d)  # starts the service: the model loads
    reply = run(d)  # warm
    pid = status(d)["pid"]
    m = memory(pid)
    print(f"(b) {name}: model file {size/MiB:.1f} MiB; warm service (pid {pid}) VmRSS {m['VmRSS']/MiB:.1f} MiB "
          f"(anonymous {m['RssAnon']/MiB:.1f}, file {m['RssFile']/MiB:.1f}), VmHWM since its start {m['VmHWM']/MiB:.1f} MiB")
    for r in range(rounds):
        before = status(d)["served"]
        with open(f"/proc/{pid}/clear_refs", "w") as f: f.write("5")  # the peak from here on
        clients = [subprocess.Popen(["taskset", "-c", cpus, f"{d}/bin/kestrive"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                   for _ in range(4)]
        time.sleep(0.2)  # all four up and waiting for their request
        live = {c.pid for c in clients}
        peak = {"pss": 0, "anon": 0}
        done = threading.Event()
        def sample():
            while not done.is_set():
                seen = [x for x in (rollup(p) for p in [pid, *list(live)]) if x]
                peak["pss"] = max(peak["pss"], sum(x[0] for x in seen))
                peak["anon"] = max(peak["anon"], sum(x[1] for x in seen))
                time.sleep(0.005)
        sampler = threading.Thread(target=sample, daemon=True); sampler.start()
        start = time.perf_counter()
        for c in clients: c.stdin.write(arbitrate); c.stdin.close()
        rss, odd = [], []
        for c in clients:
            _, code, usage = os.wait4(c.pid, 0)
            live.discard(c.pid)
            c.returncode = os.waitstatus_to_exitcode(code)
            out = c.stdout.read()
            rss.append(usage.ru_maxrss * 1024)
            if c.returncode or out != reply:
                odd.append(f"client {len(rss)} (peak RSS {rss[-1]/MiB:.1f} MiB) exited {c.returncode} with {out!r}, not {reply!r}")
        wall = time.perf_counter() - start
        done.set(); sampler.join()
        service_peak = memory(pid)["VmHWM"]
        served = status(d)["served"] - before
        total = service_peak + sum(rss)
        print(f"    round {r+1}: {served} of 4 served by the service, {4-served} in-process; all done in {wall:.2f} s, "
              f"{'; '.join(odd) if odd else 'replies identical'}")
        print(f"      peak RSS: service {service_peak/MiB:.1f} MiB, clients {' '.join(f'{x/MiB:.1f}' for x in rss)} MiB; "
              f"sum {total/MiB:.1f} MiB = {total/size:.2f} x the model file")
        print(f"      sampled peak of all five: Pss {peak['pss']/MiB:.1f} MiB ({peak['pss']/size:.2f} x the model file), "
              f"anonymous {peak['anon']/MiB:.1f} MiB")
    subprocess.run([f"{d}/bin/kestrive-info", "--stop-service"], capture_output=True)
PY

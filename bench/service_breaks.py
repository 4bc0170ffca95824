#!/usr/bin/env python3
"""How requests fare when the service is stopped, flooded or swamped, for two builds side by side.

  bench/service_breaks.py CPUS BUILD OLD_BUILD [MODEL] [--at-once 64,200,1000] [--rounds N]

Each build gets trees of its own (bin/, libexec/kestrive/ and a copy of MODEL, stories260K by
default), every kestrive runs on CPUS (taskset), and the two builds alternate round by round:
  in-process   one request in a tree without the service (median): what every other figure is
               measured against
  stopped      a warm service stopped (SIGSTOP), then 80 requests at once: the slowest's time, and
               how many had not answered within 60 s (hung)
  silent       a warm service with 70 connections open that never speak, then 5 requests one
               after another: the slowest's time, and how many the service served
  N at once    N requests at once beside a warm service: how many answered within 120 s, the
               last one's time, and the same N one after another through the service
Every reply is compared with the in-process reply; a different one is counted and printed.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_trees import REQUESTS, tree  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
cpus, build, old = args[0], os.path.abspath(args[1]), os.path.abspath(args[2])
model = os.path.abspath(args[3]) if len(args) > 3 else os.path.join(here, "..", "tests", "fixtures", "stories260K.gguf")
at_once = [int(n) for n in opts.get("at-once", "64,200,1000").split(",") if n]
rounds = int(opts.get("rounds", "1"))
request = REQUESTS["arbitrate"]
work = tempfile.mkdtemp()


def start(t):
    p = subprocess.Popen(["taskset", "-c", cpus, f"{t}/bin/kestrive"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(request)
    p.stdin.close()
    return p, time.monotonic()


def finish(started, most):
    p, began = started
    left = most - (time.monotonic() - began)
    try:
        p.wait(timeout=max(left, 0.01))
        return p.stdout.read(), time.monotonic() - began
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        p.stdout.close()
        return None, None


def one(t, most=120):
    return finish(start(t), most)


def services(t):
    out = subprocess.run(["pgrep", "-f", f"^{t}/libexec/kestrive/kestrive-service"], capture_output=True, text=True).stdout
    return [int(pid) for pid in out.split()]


def stop(t):
    subprocess.run([f"{t}/bin/kestrive-info", "--stop-service"], capture_output=True)
    for _ in range(100):
        if not services(t):
            return
        time.sleep(0.05)
    for pid in services(t):
        os.kill(pid, signal.SIGKILL)


def status(t):
    out = subprocess.run([f"{t}/bin/kestrive-info", "--json"], capture_output=True, text=True).stdout
    try:
        return json.loads(out).get("service", {})
    except ValueError:
        return {}


def served(t):
    return status(t).get("served", 0)


def socket_of(t):
    """The tree's service socket: named for its identity, or for a digest of it (FNV-1a)."""
    identity = status(t)["identity"]
    name = identity
    if "/" in identity:
        h = 0xcbf29ce484222325
        for c in identity.encode():
            h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        name = f"{h:016x}"
    return f"/tmp/kestrive-{os.getuid()}/service-{name}.sock"


count = 0


def fresh(b, with_service=True):
    global count
    count += 1
    return tree(work, f"t{count}", b, model, service=with_service, own_model=True)


def measure(b, expected):
    row = {}
    bare = fresh(b, with_service=False)
    times = [one(bare)[1] for _ in range(3)]
    row["in-process"] = statistics.median(times)
    wrong = 0

    t = fresh(b)
    out, _ = one(t)
    wrong += out != expected
    for pid in services(t):
        os.kill(pid, signal.SIGSTOP)
    started = [start(t) for _ in range(80)]
    results = [finish(s, 60) for s in started]
    hung = sum(r[0] is None for r in results)
    wrong += sum(r[0] is not None and r[0] != expected for r in results)
    row["stopped: slowest"] = max((r[1] for r in results if r[1] is not None), default=float("nan"))
    row["stopped: hung"] = hung
    for pid in services(t):
        os.kill(pid, signal.SIGCONT)
    stop(t)

    t = fresh(b)
    one(t)
    before = served(t)
    held = []
    for _ in range(70):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(socket_of(t))
        except (BlockingIOError, OSError):
            pass
        held.append(c)
    took = []
    for _ in range(5):
        out, seconds = one(t, 60)
        wrong += out is not None and out != expected
        took.append(seconds if seconds is not None else float("inf"))
    for s in held:
        s.close()
    row["silent: slowest"] = max(took)
    row["silent: served by it"] = served(t) - before
    row["silent: connections held"] = len(held)
    stop(t)

    for n in at_once:
        t = fresh(b)
        one(t)
        began = time.monotonic()
        started = [start(t) for _ in range(n)]
        results = [finish(s, 120) for s in started]
        row[f"{n} at once: answered"] = sum(r[0] is not None for r in results)
        row[f"{n} at once: last"] = time.monotonic() - began
        wrong += sum(r[0] is not None and r[0] != expected for r in results)
        stop(t)
    row["replies unlike in-process"] = wrong
    return row


try:
    expected = one(fresh(build, with_service=False))[0]
    n_seq = max(at_once) if at_once else 0
    table = {build: [], old: []}
    for r in range(rounds):
        for b in ((build, old) if r % 2 == 0 else (old, build)):
            table[b].append(measure(b, expected))
    # N one after another, through the warm service of this build.
    sequential = {}
    for n in at_once:
        t = fresh(build)
        one(t)
        began = time.monotonic()
        for _ in range(n):
            one(t)
        sequential[n] = time.monotonic() - began
        stop(t)
    keys = list(table[build][0].keys())
    print(f"{'':32} {'this build':>12} {'old build':>12}   (medians of {rounds} rounds; CPUs {cpus}; {os.path.basename(model)})")
    for k in keys:
        a = statistics.median(row[k] for row in table[build])
        o = statistics.median(row[k] for row in table[old])
        print(f"{k:32} {a:12.2f} {o:12.2f}")
    for n, s in sequential.items():
        print(f"{n} one after another (this build, warm service): {s:.2f} s")
finally:
    for d in os.listdir(work):
        if os.path.isdir(f"{work}/{d}") and os.path.exists(f"{work}/{d}/bin/kestrive-info"):
            stop(f"{work}/{d}")
    subprocess.run(["rm", "-rf", work])

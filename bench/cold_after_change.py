#!/usr/bin/env python3
"""A cold request right after the model file changed, against the same request in-process.

  bench/cold_after_change.py BUILD MODEL CPUS [ROUNDS]

A tree with the service serves a request warm; then, each round, its model file is touched (a new
file as far as the service can tell) and the next request is timed at once: it starts a service for
the new file while the old one ends. Beside it, in the same round, a tree without the service
answers the same request in-process, and the first is timed again 1.5 s after another touch, when
the old service is long gone. Medians, and their ratios to in-process."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed_trees import REQUESTS, tree  # noqa: E402

build, model, cpus = sys.argv[1], sys.argv[2], sys.argv[3]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 8
work = tempfile.mkdtemp()
request = REQUESTS["arbitrate"]


def run(t):
    began = time.monotonic()
    subprocess.run(["taskset", "-c", cpus, f"{t}/bin/kestrive"], input=request, capture_output=True)
    return time.monotonic() - began


served = tree(work, "served", build, model, own_model=True)
bare = tree(work, "bare", build, model, service=False, own_model=True)
try:
    run(served)
    run(bare)
    model_file = os.path.realpath(f"{served}/share/kestrive/model.gguf")
    cold, in_process, later = [], [], []
    for _ in range(rounds):
        os.utime(model_file, None)
        cold.append(run(served))
        in_process.append(run(bare))
        os.utime(model_file, None)
        time.sleep(1.5)
        later.append(run(served))
    base = statistics.median(in_process)
    print(f"in-process {base:.2f} s; cold right after a change {statistics.median(cold):.2f} s "
          f"({statistics.median(cold) / base:.2f}x), 1.5 s after {statistics.median(later):.2f} s "
          f"({statistics.median(later) / base:.2f}x); each: {[round(x, 2) for x in cold]} / {[round(x, 2) for x in later]}")
finally:
    subprocess.run([f"{served}/bin/kestrive-info", "--stop-service"], capture_output=True)
    subprocess.run(["rm", "-rf", work])

#!/usr/bin/env python3
"""How Kestrive requests share a machine's cores, on the random-weight models bench/peer/run.sh
makes, with name-window (cap 256), everything pinned to CPUS:

  alone   one request on CPUS against llama-bench -pg P,256 -fa 0 (P the request's prompt length)
          at llama-bench's best thread count on those CPUs, paired A B A B;
  four    four requests at once on CPUS against the same four each pinned to a CPU of its own:
          the last reply, paired;
  eight   eight at once on CPUS: the last reply, against the pinned four's;
  mix     the answer request (it runs to the end of the window on these models) and, once it
          runs, three name-window requests: on the CPUs with leases, against static partitioning
          (the long one pinned to the first CPU, each name-window to one of the next three);
  kill    a request holding every core, a second arriving, the first killed with SIGKILL: how
          long until the second holds every core (read from /proc/locks);
and checks that every reply is byte for byte the reply of the request alone.

  bench/cores.py BUILD_DIR [--cpus 4-7] [--models qwen2.5-0.5b,smollm2-135m] [--rounds 3]
                 [--parts alone,four,eight,kill]

Leases are per user: requests of this user elsewhere on the machine (a test suite) take part.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUEST = os.path.join(ROOT, "examples", "name-window.json")
LONG_REQUEST = os.path.join(ROOT, "examples", "answer.json")
CAP = 256


def cpu_list(spec):
    cpus = []
    for part in spec.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def llama_prefix():
    return subprocess.run([os.path.join(ROOT, "scripts", "llama.sh"), "--tools"], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()


def tree(work, name, build, model):
    path = os.path.join(work, name)
    os.makedirs(os.path.join(path, "bin"))
    os.makedirs(os.path.join(path, "share", "kestrive"))
    subprocess.run(["cp", os.path.join(build, "bin", "kestrive"), os.path.join(path, "bin")], check=True)
    os.symlink(model, os.path.join(path, "share", "kestrive", "model.gguf"))
    return os.path.join(path, "bin", "kestrive")


def prompt_tokens(build, model, work):
    """The prompt length Kestrive lays out for the request, from the scripted backend's transcript."""
    script, transcript = os.path.join(work, "script.json"), os.path.join(work, "transcript.json")
    with open(script, "w") as f:
        f.write('{"reply":{"content":{}}}')
    env = dict(os.environ, KESTRIVE_SCRIPT=script, KESTRIVE_TRANSCRIPT=transcript)
    with open(REQUEST, "rb") as request:
        subprocess.run([os.path.join(build, "bin", "kestrive-scripted")], stdin=request, env=env,
                       stdout=subprocess.DEVNULL, check=True)
    peer = subprocess.run([find(build, "peer-prompt"), model, transcript] + [os.path.join(work, f) for f in
                          ("prompt.txt", "grammar.gbnf")], check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(peer.stdout)["promptTokens"]


def find(build, name):
    for folder, _, files in os.walk(build):
        if name in files:
            return os.path.join(folder, name)
    sys.exit(f"cores.py: no {name} under {build}; configure with -DKESTRIVE_BENCH=ON and build it")


def start(kestrive, cpus, out, request=REQUEST):
    stdin = open(request, "rb")
    stdout = open(out, "wb")
    return subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), kestrive], stdin=stdin, stdout=stdout,
                            stderr=subprocess.DEVNULL)


def last_reply(kestrive, placements, work, tag):
    """Starts one request per placement at once; seconds until the last reply, and the replies."""
    began = time.perf_counter()
    outs = [os.path.join(work, f"{tag}.{i}.json") for i in range(len(placements))]
    procs = [start(kestrive, cpus, out) for cpus, out in zip(placements, outs)]
    for p in procs:
        p.wait()
    elapsed = time.perf_counter() - began
    return elapsed, [open(out, "rb").read() for out in outs]


def timed(command, stdin=None):
    began = time.perf_counter()
    with open(stdin or "/dev/null", "rb") as f:
        done = subprocess.run(command, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - began, done.stdout


def cores_file_inode():
    try:
        return os.stat(f"/tmp/kestrive-{os.geteuid()}/cores").st_ino
    except OSError:
        return None


def held_by(pid):
    """Bytes of the lease place's cores file that `pid` holds locked."""
    inode = cores_file_inode()
    held = 0
    with open("/proc/locks") as locks:
        for line in locks:
            f = line.split()
            if len(f) >= 8 and f[1] == "POSIX" and f[4] == str(pid) and f[5].endswith(f":{inode}"):
                held += int(f[7]) - int(f[6]) + 1
    return held


def wait_until(condition, timeout, step=0.0005):
    end = time.perf_counter() + timeout
    while time.perf_counter() < end:
        if condition():
            return time.perf_counter()
        time.sleep(step)
    return None


def report(what, values, target=""):
    med = statistics.median(values)
    print(f"  {what:64} {med:8.3f}  ({', '.join(f'{v:.3f}' for v in values)}){'   target ' + target if target else ''}")
    return med


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cpus", default="4-7")
    parser.add_argument("--models", default="qwen2.5-0.5b,smollm2-135m")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--parts", default="alone,four,eight,kill")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    cpus = cpu_list(args.cpus)
    parts = args.parts.split(",")
    prefix = llama_prefix()
    cache = os.path.dirname(prefix)
    # The kernels bin/kestrive runs on this CPU, where the machine has AVX-512.
    bench = os.path.join(prefix, "tools", "avx512" if "avx512f" in open("/proc/cpuinfo").read() else "portable", "bin", "llama-bench")
    pin = ["taskset", "-c", args.cpus]

    print(f"cores.py: {os.cpu_count()} processors on this machine, pinned to {args.cpus} ({len(cpus)}), "
          f"{args.rounds} rounds; name-window, cap {CAP}")
    with tempfile.TemporaryDirectory() as work:
        for name in args.models.split(","):
            model = os.path.join(cache, f"bench-{name}-shape-q8_0.gguf")
            if not os.path.exists(model):
                sys.exit(f"cores.py: no {model}; bench/peer/run.sh makes it")
            kestrive = tree(work, name, build, model)
            tokens = prompt_tokens(build, model, work)
            print(f"\n== {name} shape, {tokens} prompt tokens")
            _, alone_reply = timed(pin + [kestrive], REQUEST)

            if "alone" in parts:
                counts = ",".join(str(n) for n in range(1, len(cpus) + 1))
                sweep = subprocess.run(pin + [bench, "-m", model, "-pg", f"{tokens},{CAP}", "-p", "0", "-n", "0",
                                              "-fa", "0", "-t", counts, "-r", "1", "-o", "jsonl"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
                rows = [json.loads(line) for line in sweep.stdout.splitlines() if line.strip()]
                best = max(rows, key=lambda r: r["avg_ts"])["n_threads"]
                print(f"  llama-bench -pg {tokens},{CAP} -fa 0 tokens/s by threads: "
                      + ", ".join(f"{r['n_threads']}: {r['avg_ts']:.1f}" for r in rows) + f"; best {best}")
                ratios = []
                for _ in range(args.rounds):
                    ours, reply = timed(pin + [kestrive], REQUEST)
                    theirs, _ = timed(pin + [bench, "-m", model, "-pg", f"{tokens},{CAP}", "-p", "0", "-n", "0",
                                             "-fa", "0", "-t", str(best), "-r", "1", "--no-warmup"])
                    ratios.append(ours / theirs)
                    assert reply == alone_reply, "a reply differs from the request's alone"
                report(f"alone: kestrive / llama-bench -t {best}, wall", ratios, "<= 1.1")

            pinned = []
            if "four" in parts or "eight" in parts:
                ratios, ours_all = [], []
                for r in range(args.rounds):
                    theirs, replies_b = last_reply(kestrive, [[c] for c in cpus[:4]], work, "pinned")
                    pinned.append(theirs)
                    if "four" in parts:
                        ours, replies_a = last_reply(kestrive, [cpus] * 4, work, "four")
                        ours_all.append(ours)
                        ratios.append(ours / theirs)
                        assert all(x == alone_reply for x in replies_a + replies_b), "a reply differs"
                report("four pinned each to a CPU of its own: last reply, s", pinned)
                if "four" in parts:
                    report("four at once on the CPUs: last reply, s", ours_all)
                    report("four at once / four pinned, paired", ratios, "<= 1.15")
            if "eight" in parts:
                eights = []
                for _ in range(max(1, args.rounds - 1)):
                    ours, replies = last_reply(kestrive, [cpus] * 8, work, "eight")
                    eights.append(ours)
                    assert all(x == alone_reply for x in replies), "a reply differs"
                report("eight at once on the CPUs: last reply, s", eights)
                print(f"  {'eight at once / the pinned four (medians)':64} {statistics.median(eights) / statistics.median(pinned):8.3f}"
                      f"   target <= 2.3")

            if "mix" in parts:
                def mix(long_cpus, short_cpus):
                    began = time.perf_counter()
                    long = start(kestrive, long_cpus, os.path.join(work, "long.json"), LONG_REQUEST)
                    wait_until(lambda: held_by(long.pid) >= 1, 60)
                    shorts, times = [], []
                    for i, cpus_i in enumerate(short_cpus):
                        shorts.append((time.perf_counter(), start(kestrive, cpus_i, os.path.join(work, f"short{i}.json"))))
                    for t0, p in shorts:
                        p.wait()
                        times.append(time.perf_counter() - t0)
                    long.wait()
                    for i in range(len(short_cpus)):
                        assert open(os.path.join(work, f"short{i}.json"), "rb").read() == alone_reply, "a reply differs"
                    return time.perf_counter() - began, times
                for r in range(max(1, args.rounds - 1)):
                    static_long, static_short = mix([cpus[0]], [[c] for c in cpus[1:4]])
                    leased_long, leased_short = mix(cpus, [cpus] * 3)
                    print(f"  mix round {r + 1}: long request static {static_long:.1f} s, leased {leased_long:.1f} s "
                          f"(ratio {leased_long / static_long:.3f}, target <= 1.0); name-windows static "
                          + ", ".join(f"{t:.2f}" for t in static_short) + " s, leased "
                          + ", ".join(f"{t:.2f}" for t in leased_short) + " s (ratios "
                          + ", ".join(f"{a / b:.3f}" for a, b in zip(leased_short, static_short)) + ", target <= 1.25)")

            if "kill" in parts:
                delays = []
                for r in range(args.rounds):
                    first = start(kestrive, cpus, os.path.join(work, "first.json"))
                    wait_until(lambda: held_by(first.pid) == len(cpus), 30)
                    second = start(kestrive, cpus, os.path.join(work, "second.json"))
                    wait_until(lambda: held_by(second.pid) >= 1, 30)
                    killed = time.perf_counter()
                    first.send_signal(signal.SIGKILL)
                    taken = wait_until(lambda: held_by(second.pid) == len(cpus), 10)
                    first.wait()
                    second.wait()
                    delays.append((taken - killed) if taken else float("inf"))
                    assert open(os.path.join(work, "second.json"), "rb").read() == alone_reply, "a reply differs"
                report("holder killed: until the next request holds every core, s", delays, "<= 0.1")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The quality bench: every labelled case of cases/*.jsonl sent to an installed kestrive, as a host
sends it (one process per request, the request on standard input, one reply line read back), for
each model given, with each reply scored (score.py) and timed.

    bench/quality/run.py --tree PREFIX --model NAME=PATH [--model NAME=PATH ...] [--cpus 4-7]
                         [--tasks name-window,arbitrate,...] [--limit N] [--in-process N]
                         [--replies DIR] [--json FILE]

PREFIX is an installed tree (cmake --install build --prefix PREFIX) or a build folder: its bin/
and libexec/kestrive/ are copied into a scratch tree per model, with the model linked in place. Each
reply comes through the model service (warm, as a host's requests do once the first has started
it); the first request of each task starts or warms it and is not counted in the warm latency. The
first N cases of each task are also sent to a tree without the service, for the latency in-process
(the model loaded by the request's own process). Replies are the same bytes either way.

Prints one table of checks and one of latency per model; --replies keeps every reply, one JSON
line per case, for reading what the model wrote."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import score  # noqa: E402

TASKS = ("name-window", "arbitrate", "day-summary", "answer", "segment")


def load_cases(task):
    with open(os.path.join(HERE, "cases", f"{task}.jsonl"), encoding="utf-8") as file:
        return [json.loads(line) for line in file if line.strip()]


def make_tree(work, name, source, model, service):
    tree = os.path.join(work, name)
    os.makedirs(os.path.join(tree, "share", "kestrive"))
    shutil.copytree(os.path.join(source, "bin"), os.path.join(tree, "bin"))
    libexec = os.path.join(tree, "libexec", "kestrive")
    shutil.copytree(os.path.join(source, "libexec", "kestrive"), libexec)
    if not service:
        for program in os.listdir(libexec):
            if program.startswith("kestrive-service"):
                os.remove(os.path.join(libexec, program))
    os.symlink(os.path.abspath(model), os.path.join(tree, "share", "kestrive", "model.gguf"))
    return tree


def ask(tree, request, cpus, timeout):
    """One request as a host sends it; the reply line parsed, and the seconds it took."""
    command = [os.path.join(tree, "bin", "kestrive")]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    start = time.monotonic()
    try:
        done = subprocess.run(command, input=json.dumps(request, ensure_ascii=False).encode(),
                              capture_output=True, timeout=timeout)
        line = done.stdout.decode("utf-8", "replace").split("\n", 1)[0]
        reply = json.loads(line) if line else {"status": "unavailable", "reason": "no reply line"}
    except subprocess.TimeoutExpired:
        reply = {"status": "unavailable", "reason": f"no reply within {timeout} s"}
    return reply, time.monotonic() - start


def stop_service(tree):
    subprocess.run([os.path.join(tree, "bin", "kestrive-info"), "--stop-service"], capture_output=True)


def share(values):
    return sum(values) / len(values) if values else float("nan")


def run_model(name, model, args, work, replies):
    # A service is found by its model file: a copy of its own keeps any other run's service, of
    # another build perhaps, from answering this one.
    own = os.path.join(work, f"{name}.gguf")
    shutil.copyfile(model, own)
    model = own
    warm_tree = make_tree(work, f"{name}-warm", args.tree, model, service=True)
    alone_tree = make_tree(work, f"{name}-alone", args.tree, model, service=False)
    checks, warm, alone, statuses, kept = {}, {}, {}, {}, []
    try:
        for task in args.tasks:
            cases = [c for c in load_cases(task)[: args.limit or None] if not args.only or c["id"] in args.only]
            results = []
            for number, case in enumerate(cases):
                reply, took = ask(warm_tree, case["request"], args.cpus, args.timeout)
                if number:
                    warm.setdefault(task, []).append(took)
                if number < args.in_process:
                    alone.setdefault(task, []).append(ask(alone_tree, case["request"], args.cpus, args.timeout)[1])
                results.append(score.score(task, case["request"], case["label"], reply))
                statuses.setdefault(task, []).append(reply.get("status") == "ok")
                kept.append({"model": name, "task": task, "id": case["id"], "seconds": round(took, 3),
                             "checks": results[-1], "reply": reply})
                if replies:
                    replies.write(json.dumps(kept[-1], ensure_ascii=False) + "\n")
                    replies.flush()
                print(f"  {name} {case['id']}: {took:.2f} s {json.dumps(reply, ensure_ascii=False)[:160]}",
                      file=sys.stderr, flush=True)
            checks[task] = results
    finally:
        stop_service(warm_tree)
    return checks, warm, alone, statuses, kept


def summarise(task, results):
    """Each check's share of the cases that pass it (for arbitrate's boundaries, of all boundaries)."""
    out = {}
    for check in score.CHECKS[task]:
        values = [r[check] for r in results if check in r]
        if not values:
            continue
        if check == "boundaries":
            right, total = sum(v[0] for v in values), sum(v[1] for v in values)
            out[check] = right / total if total else float("nan")
        else:
            out[check] = share(values)
    return out


def main():
    # Stopped with SIGTERM, the run still stops its services and removes its scratch trees.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", required=True)
    parser.add_argument("--model", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--cpus", default="")
    parser.add_argument("--tasks", default=",".join(TASKS))
    parser.add_argument("--limit", type=int, default=0, help="the first N cases of each task (0: all)")
    parser.add_argument("--in-process", type=int, default=3, help="cases per task also timed without the service")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--only", default="", help="these case ids alone (comma-separated)")
    parser.add_argument("--replies", help="folder for every reply, one NAME.jsonl per model, written as they come")
    parser.add_argument("--json", help="the figures as JSON")
    args = parser.parse_args()
    args.tasks = [t for t in args.tasks.split(",") if t]
    args.only = {i for i in args.only.split(",") if i}
    unknown = set(args.tasks) - set(TASKS)
    if unknown:
        parser.error(f"unknown tasks: {', '.join(sorted(unknown))}")

    figures = {}
    work = tempfile.mkdtemp(prefix="kestrive-quality-")
    try:
        for spec in args.model:
            name, _, path = spec.partition("=")
            if not path or not os.path.isfile(path):
                parser.error(f"--model {spec}: NAME=PATH of a model file")
            replies = None
            if args.replies:
                os.makedirs(args.replies, exist_ok=True)
                replies = open(os.path.join(args.replies, f"{name}.jsonl"), "w", encoding="utf-8")
            try:
                checks, warm, alone, statuses, kept = run_model(name, path, args, work, replies)
            finally:
                if replies:
                    replies.close()
            figures[name] = {
                "checks": {task: summarise(task, results) for task, results in checks.items()},
                "ok": {task: share(values) for task, values in statuses.items()},
                "warm_s": {task: statistics.median(v) for task, v in warm.items() if v},
                "in_process_s": {task: statistics.median(v) for task, v in alone.items() if v},
                "cases": {task: len(results) for task, results in checks.items()},
            }
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for name, fig in figures.items():
        print(f"\n{name}: share of cases passing each check (cases per task in brackets)")
        for task, shares in fig["checks"].items():
            cells = "  ".join(f"{check} {value:.2f}" for check, value in shares.items())
            print(f"  {task:12} [{fig['cases'][task]:2}]  ok {fig['ok'][task]:.2f}  {cells}")
        print(f"{name}: median seconds a request, warm through the service / in-process"
              f"{' on CPUs ' + args.cpus if args.cpus else ''}")
        for task in fig["checks"]:
            warm = fig["warm_s"].get(task, float("nan"))
            alone = fig["in_process_s"].get(task, float("nan"))
            print(f"  {task:12}  {warm:6.2f}  {alone:6.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as file:
            json.dump(figures, file, indent=1)


if __name__ == "__main__":
    main()

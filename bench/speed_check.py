#!/usr/bin/env python3
"""kestrive-info --speed's predictions beside the example requests run for real.

usage: bench/speed_check.py BIN_DIR CPUS [ROUNDS]     (e.g. build/bin 4,5 2)

BIN_DIR holds kestrive and kestrive-info with a model installed beside them. Every run is pinned
to CPUS. Each round runs each example request through kestrive and times it, each right after --speed
has measured the machine, so that other work on a shared machine falls on both alike. A prediction takes the reply's real length: a task's cap when the reply says the cap
came first (decoding-failure), the rest of the window when the window filled (context-window,
answer-failed), otherwise the reply tokens --explain counts for the same request (its reply is
kestrive's, to the byte). Prints each run and, per task, the median of predicted / measured.
"""

import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TASKS = ["name-window", "arbitrate", "day-summary", "answer", "segment"]
WINDOW = 8192


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def run(command, cpus, data=None):
    start = time.monotonic()
    done = subprocess.run(command, input=data, capture_output=True, preexec_fn=pinned(cpus), check=False)
    return time.monotonic() - start, done.stdout


def predicted(speed, task, request_bytes, reply_tokens):
    # The model --speed prints: start-up, then the prompt and each reply token, all slowing linearly
    # with the position in the window (tools/kestrive-info/speed.cpp, Rates).
    entry = next(entry for entry in speed["tasks"] if entry["task"] == task)
    rates = speed["rates"]
    prompt = entry["promptTokensFixed"] + request_bytes / 1024 * entry["promptTokensPerKilobyte"]
    if reply_tokens is None:
        reply_tokens = WINDOW - prompt
    prompt_seconds = prompt * rates["promptSecondsPerToken"] + rates["promptSecondsPerTokenPerPosition"] * prompt ** 2 / 2
    reply_seconds = reply_tokens * (rates["replySecondsPerToken"] +
                                    rates["replySecondsPerTokenPerPosition"] * (prompt + reply_tokens / 2))
    return speed["processSeconds"] + speed["loadSeconds"] + speed["setupSeconds"] + prompt_seconds + reply_seconds


def main():
    bin_dir, cpus = sys.argv[1], {int(cpu) for cpu in sys.argv[2].split(",")}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    info, kestrive = os.path.join(bin_dir, "kestrive-info"), os.path.join(bin_dir, "kestrive")
    ratios = {task: [] for task in TASKS}
    for round_number in range(1, rounds + 1):
        print(f"round {round_number}", flush=True)
        for task in TASKS:
            # Measured afresh before each request: on a shared machine what else runs changes by
            # the minute, and both should meet the same.
            seconds, out = run([info, "--speed", "--json"], cpus)
            speed = json.loads(out)["speed"]
            with open(os.path.join(ROOT, "examples", f"{task}.json"), "rb") as file:
                request = file.read()
            measured, out = run([kestrive], cpus, request)
            reply = json.loads(out)
            cap = next(entry["cap"] for entry in speed["tasks"] if entry["task"] == task)
            reason = reply.get("reason")
            if reason == "decoding-failure" and cap:
                tokens = cap
            elif reason in ("context-window", "answer-failed"):
                tokens = None
            else:
                _, out = run([info, "--explain", "--json"], cpus, request)
                tokens = json.loads(out)["generation"]["replyTokens"]
            guess = predicted(speed, task, len(request), tokens)
            ratios[task].append(guess / measured)
            told = "to the window" if tokens is None else f"{tokens} reply tokens"
            print(f"  {task:12} measured {measured:7.2f} s  predicted {guess:7.2f} s  ({guess / measured:.2f}; "
                  f"{told}; {reason or 'ok'}; --speed took {seconds:.0f} s)", flush=True)
    print("median predicted / measured: " +
          ", ".join(f"{task} {statistics.median(values):.2f}" for task, values in ratios.items()))


if __name__ == "__main__":
    main()

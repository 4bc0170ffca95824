#!/usr/bin/env python3
"""Times two whole processes in turn - A B A B ... - and prints each one's median wall time and
the median of the pair-by-pair ratio A/B (pairing keeps the ratio fair while the machine's speed
drifts). A command is a shell-like string; a trailing '< FILE' feeds FILE on standard input.
Output is thrown away, except the last run's standard output of each, kept on request.

  paired.py RUNS NAME_A 'COMMAND_A' NAME_B 'COMMAND_B' [--keep-a FILE] [--keep-b FILE]
"""
import shlex
import statistics
import subprocess
import sys
import time


def parse(command):
    words = shlex.split(command)
    if len(words) >= 2 and words[-2] == "<":
        return words[:-2], words[-1]
    return words, None


def timed(words, stdin_path):
    with open(stdin_path or "/dev/null", "rb") as stdin:
        start = time.perf_counter()
        done = subprocess.run(words, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"paired.py: {' '.join(words)} exited with {done.returncode}")
    return elapsed, done.stdout


def main():
    args = sys.argv[1:]
    keep = {}
    for flag in ("--keep-a", "--keep-b"):
        if flag in args:
            i = args.index(flag)
            keep[flag[-1]] = args[i + 1]
            del args[i:i + 2]
    if len(args) != 5:
        sys.exit(__doc__)
    runs, name_a, command_a, name_b, command_b = int(args[0]), *args[1:]
    a, b = parse(command_a), parse(command_b)
    timed(*a), timed(*b)  # warm the page cache for both
    times_a, times_b = [], []
    for _ in range(runs):
        ta, out_a = timed(*a)
        tb, out_b = timed(*b)
        times_a.append(ta)
        times_b.append(tb)
    for side, out in (("a", out_a), ("b", out_b)):
        if side in keep:
            with open(keep[side], "wb") as f:
                f.write(out)
    ratios = [x / y for x, y in zip(times_a, times_b)]
    print(f"{name_a} {statistics.median(times_a) * 1000:.1f} ms | {name_b} {statistics.median(times_b) * 1000:.1f} ms"
          f" | {name_a}/{name_b} {statistics.median(ratios):.3f} (pairs {min(ratios):.3f}..{max(ratios):.3f}, {runs} runs)")


main()

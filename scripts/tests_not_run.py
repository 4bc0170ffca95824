"""Reads ctest's log of the last run and names every test that did not run, with its reason.

    tests_not_run.py BUILD_DIR

A test that did not run counts for nothing, so the run is red (exit 1) when any did, but for a
test this machine cannot run whatever is done to it (a CPU without the instructions of one build
of the kernels, too few CPUs, a kernel without run delays): its skip message begins with
"not on this machine:", and it is listed loudly without failing the run, since the same suite must
pass on every CPU it supports."""
import glob
import os
import re
import sys

HARDWARE = "not on this machine:"


def sections(log):
    """(test name, its output) for each test of the log."""
    for match in re.finditer(r"^\d+/\d+ Testing: (.*?)\n(.*?)^\"\1\" end time", log, re.M | re.S):
        yield match[1], match[2]


def reasons(output):
    found = re.findall(r"not on this machine:[^\n']*", output)
    found += re.findall(r"^.*: Skipped\n(.+)$", output, re.M)
    found += re.findall(r"\.\.\. skipped '([^']*)'", output)
    return sorted(set(found)) or ["no reason given"]


def main():
    # LastTest.log (or LastTest_<time>.log), not LastTestsFailed.log and its kind, which list names only.
    folder = os.path.join(sys.argv[1], "Testing", "Temporary")
    logs = sorted(glob.glob(os.path.join(folder, "LastTest.log")) + glob.glob(os.path.join(folder, "LastTest_*.log")),
                  key=os.path.getmtime)
    if not logs:
        print("tests: no ctest log found: the tests did not run")
        return 1
    with open(logs[-1], encoding="utf-8", errors="replace") as file:
        log = file.read()
    not_run = [(name, output) for name, output in sections(log)
               if "Skip regular expression found in output" in output or "***Not Run" in output]
    if not not_run:
        return 0
    hardware = [(n, o) for n, o in not_run if HARDWARE in o]
    others = [(n, o) for n, o in not_run if HARDWARE not in o]
    if hardware:
        print(f"tests: {len(hardware)} did not run because this machine cannot run them (not counted as passed):")
        for name, output in hardware:
            print(f"  {name}: {'; '.join(reasons(output))}")
    if others:
        print(f"tests: {len(others)} did not run, and each could have: the run is red")
        for name, output in others:
            print(f"  {name}: {'; '.join(reasons(output))}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

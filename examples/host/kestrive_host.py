#!/usr/bin/env python3
"""A host for kestrive, as small as a correct one can be.

One process per request: the request goes to standard input, the pipe is closed, and the reply is
the first line on standard output. Everything that is not a reply line with status "ok" is a
failure, including a process that is killed (the kernel's out-of-memory killer), stopped at the
timeout below (SIGTERM, then SIGKILL if it writes no line soon after) or dies without writing a line.

    python3 kestrive_host.py request.json              # prints the result as JSON
    python3 kestrive_host.py --cpus 0,1 --timeout 120 request.json
"""

import argparse
import json
import os
import subprocess
import sys

# Worth asking again, once, a little later: the platform said it is busy. Every other reason comes
# back the same for the same request and model (sampling uses a fixed seed): fix the request
# (bad-request, no-input, context-window), the installation (model-unavailable-..., run
# kestrive-info) or choose a larger model (decoding-failure).
RETRY_REASONS = {"rate-limited"}

# A process that ended without a reply line may have been killed from outside (out of memory, say):
# one more try is cheap next to giving up. A timeout is not retried: the same request on the same
# machine takes as long again.
NO_REPLY = "no-reply-line"
TIMEOUT = "timeout"

# How long a process told to stop (SIGTERM) gets to write its line and exit. kestrive answers the
# signal at once; a process that has not done so by then is not going to, and gets SIGKILL.
CANCEL_GRACE = 2.0


class KestriveFailure(Exception):
    """The request got no result. `reason` is the reply's reason code, or NO_REPLY or TIMEOUT."""

    def __init__(self, reason, attempts):
        super().__init__(f"{reason} (after {attempts} attempt{'s' if attempts > 1 else ''})")
        self.reason = reason
        self.attempts = attempts


def run_once(executable, body, timeout, cpus):
    """One kestrive process for one request: the reply as a dict, or a KestriveFailure reason."""

    def pin():
        # Before exec, so kestrive counts only these CPUs when it picks its thread count (one per
        # physical core it may run on). This is the host's one knob on how much of the machine a
        # request takes.
        os.sched_setaffinity(0, cpus)

    process = subprocess.Popen(
        [executable],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        preexec_fn=pin if cpus else None,
    )
    try:
        out, _ = process.communicate(body, timeout=timeout)
    except subprocess.TimeoutExpired:
        # SIGTERM rather than SIGKILL: kestrive still writes a line, and one that finished just now
        # is a result like any other.
        process.terminate()
        try:
            out, _ = process.communicate(timeout=CANCEL_GRACE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            return TIMEOUT
        reply = reply_of(out)
        return reply if isinstance(reply, dict) and reply.get("status") == "ok" else TIMEOUT
    return reply_of(out)


def reply_of(out):
    line, newline, _ = out.partition(b"\n")
    if not newline:
        return NO_REPLY
    return json.loads(line)


def ask(request, executable="kestrive", timeout=300.0, cpus=None, attempts=2):
    """The result of one request (any JSON value, by task), or KestriveFailure.

    `request` is a dict; it is written as strict JSON (kestrive answers NaN or Infinity, which
    Python's json would otherwise write, with no-input). `cpus` is a set of CPU numbers.
    """
    body = json.dumps(request, allow_nan=False, ensure_ascii=False).encode("utf-8")
    for attempt in range(1, attempts + 1):
        reply = run_once(executable, body, timeout, cpus)
        if isinstance(reply, dict) and reply.get("status") == "ok":
            return reply["result"]
        reason = reply if isinstance(reply, str) else reply.get("reason", "")
        if reason not in RETRY_REASONS and reason != NO_REPLY:
            raise KestriveFailure(reason, attempt)
    raise KestriveFailure(reason, attempts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("request", help="a file holding one JSON request")
    parser.add_argument("--kestrive", default="kestrive", help="the executable (default: kestrive on PATH)")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per attempt (default 300)")
    parser.add_argument("--cpus", help="CPU numbers to run on, e.g. 0,1")
    arguments = parser.parse_args()
    with open(arguments.request, encoding="utf-8") as file:
        request = json.load(file)
    cpus = {int(cpu) for cpu in arguments.cpus.split(",")} if arguments.cpus else None
    try:
        result = ask(request, arguments.kestrive, arguments.timeout, cpus)
    except KestriveFailure as failure:
        print(f"kestrive: {failure}", file=sys.stderr)
        return 1
    except OSError as error:
        # After an install into a prefix kestrive is seldom on PATH: name the way to point at it.
        print(f"cannot start {arguments.kestrive}: {error.strerror}; give its path with --kestrive "
              "(for an install into a prefix P, P/bin/kestrive)", file=sys.stderr)
        return 2
    print(json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())

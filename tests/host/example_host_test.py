"""The example host (examples/host/kestrive_host.py) against kestrive-scripted and a few stand-ins
for a process that misbehaves: each rule the README gives a host, kept by the example.

usage: example_host_test.py KESTRIVE_HOST_PY KESTRIVE_SCRIPTED
"""

import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HOST_PATH, SCRIPTED = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

spec = importlib.util.spec_from_file_location("kestrive_host", HOST_PATH)
host = importlib.util.module_from_spec(spec)
spec.loader.exec_module(host)

NAME_WINDOW = {"task": "name-window", "digest": {"apps": ["Xcode"], "titles": ["ReplyWriter.swift"]}}


class Folder:
    """A scratch folder with a script for the scripted platform and executables standing in for kestrive."""

    def __init__(self, test):
        self._folder = tempfile.TemporaryDirectory()
        test.addCleanup(self._folder.cleanup)
        self.path = self._folder.name

    def script(self, script):
        path = os.path.join(self.path, "script.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(script, file)
        os.environ["KESTRIVE_SCRIPT"] = path

    def executable(self, name, body):
        """A shell script; every start appends a line to `starts` before `body` runs."""
        path = os.path.join(self.path, name)
        with open(path, "w") as file:
            file.write(f"#!/bin/sh\necho started >>'{self.path}/starts'\n{body}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def scripted(self):
        return self.executable("kestrive", f"exec '{SCRIPTED}'")

    def starts(self):
        try:
            with open(os.path.join(self.path, "starts")) as file:
                return len(file.readlines())
        except FileNotFoundError:
            return 0

    def read(self, name):
        with open(os.path.join(self.path, name)) as file:
            return file.read()


class Replies(unittest.TestCase):
    def tearDown(self):
        os.environ.pop("KESTRIVE_SCRIPT", None)

    def test_a_result_comes_back_as_its_json_value(self):
        cases = [
            (NAME_WINDOW, {"reply": {"content": {"name": "Reply writer", "category": "development"}}},
             {"name": "Reply writer", "category": "development"}),
            ({"task": "answer", "prompt": "q"}, {"reply": {"text": "Mostly Xcode/Swift, \u00e9t\u00e9."}},
             "Mostly Xcode/Swift, \u00e9t\u00e9."),
        ]
        for request, script, result in cases:
            with self.subTest(task=request["task"]):
                folder = Folder(self)
                folder.script(script)
                self.assertEqual(host.ask(request, folder.scripted()), result)
                self.assertEqual(folder.starts(), 1)

    def test_which_failures_are_asked_again(self):
        cases = [
            ("rate-limited", {"reply": {"error": "rateLimited"}}, NAME_WINDOW, 2),
            ("model-unavailable-modelNotInstalled", {"availability": {"unavailable": "modelNotInstalled"}},
             NAME_WINDOW, 1),
            ("bad-request", {}, {"task": "name-window"}, 1),
            ("decoding-failure", {"reply": {"error": "decodingFailure"}}, NAME_WINDOW, 1),
            ("context-window", {"reply": {"error": "exceededContextWindowSize"}}, NAME_WINDOW, 1),
        ]
        for reason, script, request, attempts in cases:
            with self.subTest(reason=reason):
                folder = Folder(self)
                folder.script(script)
                with self.assertRaises(host.KestriveFailure) as raised:
                    host.ask(request, folder.scripted(), attempts=2)
                self.assertEqual((raised.exception.reason, raised.exception.attempts), (reason, attempts))
                self.assertEqual(folder.starts(), attempts)

    def test_no_reply_line_is_a_failure_and_asked_again(self):
        cases = [
            ("exits silently", "exit 0"),
            ("killed", "kill -9 $$"),
            ("line without its line feed", "printf '%s' '{\"status\":\"ok\",\"result\":1}'"),
        ]
        for name, body in cases:
            with self.subTest(process=name):
                folder = Folder(self)
                with self.assertRaises(host.KestriveFailure) as raised:
                    host.ask(NAME_WINDOW, folder.executable("kestrive", body), attempts=2)
                self.assertEqual(raised.exception.reason, host.NO_REPLY)
                self.assertEqual(folder.starts(), 2)

    def test_a_process_past_its_timeout_gets_sigterm_then_sigkill_and_is_not_asked_again(self):
        timeout = 1.0

        def on_term(line):
            # The signal noted, then the line kestrive writes when cancelled; the background sleep
            # keeps the shell waiting and is ended with it.
            return (f"on_term() {{ echo TERM >>\"$folder/signals\"; kill $!; echo '{line}'; exit 0; }}\n"
                    "trap on_term TERM\nsleep 600 >/dev/null & wait")

        # (process, its script, the result or None for a timeout, the signals it noted, whether it
        # was waited for the whole grace before SIGKILL)
        cases = [
            ("ends on SIGTERM without a line", "exec sleep 600", None, "", False),
            ("writes its failure line on SIGTERM", on_term('{"status":"unavailable","reason":"respond-failed"}'),
             None, "TERM\n", False),
            ("finishes its reply as SIGTERM comes", on_term('{"status":"ok","result":{"name":"n","category":"c"}}'),
             {"name": "n", "category": "c"}, "TERM\n", False),
            ("ignores SIGTERM", "trap '' TERM\nexec sleep 600", None, "", True),
        ]
        for name, script, result, signals, waited in cases:
            with self.subTest(process=name):
                folder = Folder(self)
                stand_in = folder.executable("kestrive", f"folder='{folder.path}'\necho $$ >\"$folder/pid\"\n"
                                             f": >\"$folder/signals\"\n{script}")
                started = time.monotonic()
                if result is None:
                    with self.assertRaises(host.KestriveFailure) as raised:
                        host.ask(NAME_WINDOW, stand_in, timeout=timeout, attempts=2)
                    self.assertEqual(raised.exception.reason, host.TIMEOUT)
                else:
                    self.assertEqual(host.ask(NAME_WINDOW, stand_in, timeout=timeout, attempts=2), result)
                elapsed = time.monotonic() - started
                self.assertEqual((folder.starts(), folder.read("signals")), (1, signals))
                if waited:
                    self.assertGreaterEqual(elapsed, timeout + host.CANCEL_GRACE)
                else:
                    self.assertLess(elapsed, timeout + host.CANCEL_GRACE)
                with self.assertRaises(ProcessLookupError):
                    os.kill(int(folder.read("pid")), 0)


class Requests(unittest.TestCase):
    def tearDown(self):
        os.environ.pop("KESTRIVE_SCRIPT", None)

    def test_nan_and_infinity_are_refused_before_any_process_starts(self):
        for value in (float("nan"), float("inf")):
            with self.subTest(value=value):
                folder = Folder(self)
                with self.assertRaises(ValueError):
                    host.ask({"task": "day-summary", "tasks": [{"name": "n", "category": "c", "minutes": value}]},
                             folder.scripted())
                self.assertEqual(folder.starts(), 0)

    def test_the_request_reaches_kestrive_as_written_and_the_pipe_is_closed(self):
        folder = Folder(self)
        capture = folder.executable("kestrive", f"cat >'{folder.path}/request'; exec '{SCRIPTED}' <'{folder.path}/request'")
        folder.script({"reply": {"content": {"name": "n", "category": "c"}}})
        request = {"task": "name-window", "digest": {"title": "caf\u00e9 \u2014 \U0001F600"}}
        host.ask(request, capture)
        self.assertEqual(json.loads(folder.read("request")), request)

    def test_cpus_pin_the_process_before_it_starts(self):
        folder = Folder(self)
        cpu = min(os.sched_getaffinity(0))
        probe = folder.executable("kestrive", f"grep Cpus_allowed_list /proc/self/status >'{folder.path}/cpus'; exec '{SCRIPTED}'")
        folder.script({"reply": {"content": {"name": "n", "category": "c"}}})
        host.ask(NAME_WINDOW, probe, cpus={cpu})
        self.assertEqual(folder.read("cpus").split(), ["Cpus_allowed_list:", str(cpu)])

    def test_command_line(self):
        folder = Folder(self)
        folder.script({"reply": {"content": {"name": "n", "category": "c"}}})
        request = os.path.join(folder.path, "request.json")
        with open(request, "w") as file:
            json.dump(NAME_WINDOW, file)
        done = subprocess.run([sys.executable, HOST_PATH, "--kestrive", folder.scripted(), request],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, json.loads(done.stdout)), (0, {"name": "n", "category": "c"}))

        folder.script({"availability": {"unavailable": "modelNotLoadable"}})
        done = subprocess.run([sys.executable, HOST_PATH, "--kestrive", folder.scripted(), request],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn("model-unavailable-modelNotLoadable", done.stderr)

        missing = os.path.join(folder.path, "no-such-kestrive")
        done = subprocess.run([sys.executable, HOST_PATH, "--kestrive", missing, request],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn(f"cannot start {missing}", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

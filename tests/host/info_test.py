"""kestrive-info, installed beside kestrive in a tree of its own: each state a model file can be in,
at the installed path or any other, a request explained, the machine's speed, its help and version.

usage: info_test.py BIN_DIR MODEL MAKE_GGUF VOCAB_DIR
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BIN_DIR, MODEL, MAKE_GGUF, VOCAB_DIR = sys.argv[1:5]
del sys.argv[1:5]
# The test model ships with the source (tests/fixtures): without it these tests fail, never skip.
if not os.path.isfile(MODEL):
    sys.exit(f"the test model {MODEL} is missing: restore tests/fixtures/stories260K.gguf")
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
NAME_WINDOW = b'{"task":"name-window","digest":{"apps":["Xcode"],"titles":["ReplyWriter.swift"]}}'

CHATML = ("{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
          "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")


def on_cpus(count):
    return lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:count]))


class Tree:
    """bin/kestrive-info and bin/kestrive copied into a fresh prefix as installed, each with the
    portable build it hands over to under libexec/kestrive/ where the build made one."""

    def __init__(self, with_kestrive=True):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "libexec", "kestrive"))
        os.makedirs(os.path.join(self.root, "share", "kestrive"))
        programs = ["kestrive-info", "kestrive"] if with_kestrive else ["kestrive-info"]
        for program in programs:
            shutil.copy2(os.path.join(BIN_DIR, program), os.path.join(self.root, "bin"))
            portable = os.path.join(BIN_DIR, "..", "libexec", "kestrive", program + "-portable")
            if os.path.exists(portable):
                shutil.copy2(portable, os.path.join(self.root, "libexec", "kestrive"))
        self.model = os.path.join(self.root, "share", "kestrive", "model.gguf")

    def info(self, *arguments, cpus=1, request=None):
        done = subprocess.run([os.path.join(self.root, "bin", "kestrive-info"), *arguments], capture_output=True,
                              input=request, timeout=300, preexec_fn=on_cpus(cpus))
        # Whatever it is asked, it answers in a report or a sentence, never a trace or a crash.
        assert done.returncode in (0, 1, 2), (done.returncode, done.stderr)
        return done.returncode, done.stdout.decode()

    def report(self, *arguments, cpus=1, request=None):
        status, out = self.info("--json", *arguments, cpus=cpus, request=request)
        return status, json.loads(out)

    def kestrive(self, request):
        done = subprocess.run([os.path.join(self.root, "bin", "kestrive")], input=request, capture_output=True,
                              timeout=300, preexec_fn=on_cpus(1))
        return done.stdout.decode().rstrip("\n")

    def add_service(self):
        library = os.path.join(BIN_DIR, "..", "libexec", "kestrive")
        for program in os.listdir(library):
            if program.startswith("kestrive-service"):
                shutil.copy2(os.path.join(library, program), os.path.join(self.root, "libexec", "kestrive"))

    def stop_service(self):
        self.info("--stop-service")
        within = os.path.realpath(self.root) + "/"
        def running():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink(f"/proc/{pid}/exe").startswith(within): found.append(int(pid))
                except OSError:
                    pass
            return found
        for _ in range(500):
            if not running(): return
            subprocess.run(["sleep", "0.01"])
        for pid in running():
            os.kill(pid, 9)

    def close(self):
        self.folder.cleanup()


def make_model(path, *arguments):
    subprocess.run([MAKE_GGUF, "--vocab", os.path.join(VOCAB_DIR, "ggml-vocab-starcoder.gguf"), "--out", path,
                    "--n-embd", "32", "--n-layer", "1", "--n-head", "2", "--n-ff", "64", "--tied", *arguments],
                   check=True, capture_output=True)


class ModelStates(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_a_model_that_cannot_be_used_is_reported_with_the_reply_a_request_would_get_and_why(self):
        def truncated(path):
            with open(MODEL, "rb") as source, open(path, "wb") as target:
                target.write(source.read(1000))

        def text(path):
            with open(path, "w") as target:
                target.write("hello\n")

        def version_1(path):
            with open(path, "wb") as target:
                target.write(b"GGUF" + struct.pack("<IQQ", 1, 1, 0))

        def data_cut_short(path):
            make_model(path)
            os.truncate(path, os.path.getsize(path) - 1000)

        # The header check that refused a file, in words: the first that fails.
        cases = [
            ("missing", lambda path: None, "modelNotInstalled", None, None),
            ("not GGUF", text, "modelNotLoadable", "GGUF header check refused", 'not a GGUF file: it begins with "hell"'),
            ("version 1", version_1, "modelNotLoadable", "GGUF header check refused", "unsupported GGUF version 1:"),
            ("data cut short", data_cut_short, "modelNotLoadable", "GGUF header check refused",
             "cut short: the file ends inside the data"),
            ("a folder", os.mkdir, "modelNotLoadable", "kestrive's own checks refused", None),
        ]
        if os.path.exists(MODEL):
            cases.append(("truncated", truncated, "modelNotLoadable", "GGUF header check refused",
                          "cut short: the file ends inside the value of key tokenizer.ggml.tokens, at byte 1000"))
        for name, place, reason, says, refusal in cases:
            with self.subTest(state=name):
                tree = Tree(with_kestrive=False)
                self.addCleanup(tree.close)
                place(tree.model)
                status, report = tree.report()
                self.assertEqual(status, 1)
                model = report["model"]
                self.assertEqual(model["path"], tree.model)
                self.assertEqual(model["present"], name != "missing")
                self.assertFalse(model["loadable"])
                self.assertEqual(model["reason"], "model-unavailable-" + reason)
                if says is None:
                    self.assertNotIn("engineSays", model)
                else:
                    self.assertIn(says, model["engineSays"])
                if refusal is None:
                    self.assertNotIn("headerRefusal", model)
                else:
                    self.assertTrue(model["headerRefusal"].startswith(refusal), model["headerRefusal"])
                    self.assertIn(refusal, model["engineSays"])
                # What to do names the path kestrive loads, and how to check a file before placing it.
                self.assertIn(tree.model, model["advice"])
                self.assertIn("kestrive-info MODEL.gguf", model["advice"])
                _, words = tree.info()
                self.assertIn("what to do      " + model["advice"], words)

    def test_chat_template_is_reported_as_the_layout_requests_use(self):
        # (template, make-gguf's arguments, recognised, what kestrive-info says of it)
        cases = [("none", [], False, "the tasks are written for instruction-tuned models"),
                 ("ChatML", ["--chat-template", CHATML], True, "recognised by llama.cpp"),
                 ("unrecognised", ["--chat-template", "{{ whatever }}"], False, "warning: the model has one, but not")]
        for name, arguments, recognised, says in cases:
            with self.subTest(template=name):
                make_model(self.tree.model, *arguments)
                status, report = self.tree.report()
                self.assertEqual(status, 0, report)
                self.assertEqual(report["model"]["chatTemplate"], recognised)
                self.assertEqual(report["model"]["chatTemplateState"], {"none": "none", "ChatML": "recognised"}.get(
                    name, "unrecognised"))
                _, text = self.tree.info()
                self.assertIn(says, text)
                if not recognised:
                    self.assertIn("the plain layout is used", text)

    def test_facts_of_a_loadable_model(self):
        make_model(self.tree.model, "--n-ctx-train", "777")
        status, report = self.tree.report()
        self.assertEqual(status, 0)
        model = report["model"]
        self.assertTrue(model["loadable"])
        self.assertEqual(model["architecture"], "llama")
        self.assertEqual(model["trainingContext"], 777)
        self.assertEqual(model["vocabulary"], 49152)  # StarCoder's vocabulary
        # Embeddings (tied, so counted once) dominate: vocabulary x width.
        self.assertGreater(model["parameters"], 49152 * 32)
        # Too small for llama.cpp to name its size ("?B"): the description gives it in figures.
        self.assertNotIn("?", model["description"])
        size = re.match(r"llama (\d+(?:\.\d+)?)([KMB]) ", model["description"])
        self.assertIsNotNone(size, model["description"])
        written = float(size.group(1)) * {"K": 1e3, "M": 1e6, "B": 1e9}[size.group(2)]
        self.assertAlmostEqual(written / model["parameters"], 1, delta=0.005)


class WithoutAModel(unittest.TestCase):
    def test_every_mode_says_what_to_do_and_speed_says_why_it_measured_nothing(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        for arguments in ([], ["--speed"]):
            with self.subTest(arguments=arguments):
                status, report = tree.report(*arguments)
                self.assertEqual(status, 1)
                advice = report["model"]["advice"]
                self.assertIn("place a GGUF model at " + tree.model, advice)
                self.assertIn("kestrive-info MODEL.gguf", advice)
                status, text = tree.info(*arguments)
                self.assertEqual(status, 1)
                self.assertIn("what to do      " + advice, text)
                if arguments:
                    self.assertIn("no model that loads", report["speedNotMeasured"])
                    self.assertIn("\nspeed            not measured: there is no model that loads", text)
                else:
                    self.assertNotIn("speedNotMeasured", report)

    def test_a_file_given_to_check_that_is_not_there_says_where_to_place_a_good_one(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        status, report = tree.report(os.path.join(tree.root, "nowhere.gguf"))
        self.assertEqual(status, 1)
        self.assertIn("place it, or a symbolic link to it, at " + tree.model, report["model"]["advice"])


class Machine(unittest.TestCase):
    def test_cores_follow_the_cpus_the_process_may_use_and_threads_the_model(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        _, report = tree.report()  # run on one CPU
        self.assertEqual(report["cores"], 1)
        self.assertNotIn("threads", report)  # no model, no request
        if len(os.sched_getaffinity(0)) < 4:
            self.skipTest("not on this machine: fewer than four CPUs here")
        make_model(tree.model)
        _, report = tree.report(cpus=4)
        self.assertGreaterEqual(report["cores"], 2)  # four CPUs are at least two physical cores
        self.assertEqual(report["threads"], 1)  # a model of a few megabytes gets one thread

    def test_the_kernels_that_answer_are_ones_this_cpu_runs(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        _, report = tree.report()
        cpu = report["cpu"]
        # The suite runs kestrive on this machine, so one of the shipped builds runs here: bin/'s own,
        # or the portable one it hands over to on a CPU without what bin/'s need.
        self.assertTrue(cpu["answers"], cpu)
        self.assertEqual(cpu["builtForButMissing"], [])
        if "handedOverFrom" in cpu:
            self.assertEqual(cpu["kernels"], "portable")
            self.assertNotEqual(cpu["handedOverFrom"]["builtForButMissing"], [])
        self.assertIn("CPU :", cpu["engineSystemInfo"])

    def test_version_and_arguments(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        for arguments in (["--no-such-thing"], ["--explain", "--speed"], ["a.gguf", "b.gguf"], ["x.gguf", "--time"],
                          ["--no-drafts"], ["--speed", "--no-drafts"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(tree.info(*arguments), (2, ""))
        _, report = tree.report()
        with open(os.path.join(BIN_DIR, "kestrive"), "rb") as file:
            product = file.read()
        line = f"kestrive-version {report['version']} llama.cpp {report['llamaCommit']}".encode()
        self.assertIn(line, product)

        status, text = tree.info("--version")
        self.assertEqual((status, text), (0, f"kestrive-info {report['version']}, llama.cpp {report['llamaCommit']}\n"))
        status, text = tree.info("--help")
        self.assertEqual(status, 0)
        for option in ("MODEL.gguf", "--json", "--time", "--explain", "--no-drafts", "--speed", "kestrive-info(1)"):
            self.assertIn(option, text)

    def test_version_says_what_the_changelog_says(self):
        with open(os.path.join(SOURCE_DIR, "CHANGELOG.md"), encoding="utf-8") as file:
            headings = re.findall(r"^## (.+)$", file.read(), re.MULTILINE)
        released = next(heading for heading in headings if heading != "Unreleased")
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        _, report = tree.report()
        # Between releases the build says so; at a release it is the release.
        self.assertEqual(report["version"], released + "+dev" if headings[0] == "Unreleased" else released)


class Timing(unittest.TestCase):
    def test_time_runs_one_request_through_the_kestrive_beside_it(self):
        tree = Tree()
        self.addCleanup(tree.close)
        shutil.copyfile(MODEL, tree.model)
        _, report = tree.report("--time")
        timing = report["timing"]
        self.assertEqual(timing["executable"], os.path.join(tree.root, "bin", "kestrive"))
        reply = json.loads(timing["reply"])
        self.assertIn(reply["status"], ("ok", "unavailable"))
        self.assertFalse(reply.get("reason", "").startswith("model-unavailable-"), reply)
        self.assertGreater(timing["seconds"], 0)
        self.assertNotIn("error", timing)

    def test_time_shows_the_service_as_its_request_left_it(self):
        tree = Tree()
        self.addCleanup(tree.close)
        shutil.copyfile(MODEL, tree.model)
        tree.add_service()
        self.addCleanup(tree.stop_service)
        _, before = tree.report()
        self.assertFalse(before["service"]["running"], before["service"])
        # The first request starts the service and is served by it; the second finds it running.
        _, text = tree.info("--time")
        self.assertRegex(text, r"service +running \(pid \d+\) since .*, 1 request served,")
        for served in (2, 3):
            _, report = tree.report("--time")
            self.assertNotIn("error", report["timing"])
            self.assertEqual((report["service"]["running"], report["service"].get("served")), (True, served),
                             report["service"])
        _, text = tree.info("--time")
        self.assertRegex(text, r"service +running \(pid \d+\) since .*, 4 requests served")

    def test_time_without_kestrive_beside_it_says_so(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        make_model(tree.model)
        _, report = tree.report("--time")
        self.assertIn("cannot start", report["timing"]["error"])


class ModelAtAnyPath(unittest.TestCase):
    """kestrive-info MODEL.gguf: the checks on a file before it is installed, whatever stands there."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.tree = Tree(with_kestrive=False)
        self.addCleanup(self.tree.close)

    def place(self, name, how):
        path = os.path.join(self.folder.name, name)
        how(path)
        return path

    def test_a_good_file_is_checked_where_it_stands(self):
        path = self.place("model.gguf", make_model)
        status, report = self.tree.report(path)
        self.assertEqual(status, 0, report)
        self.assertEqual(report["model"]["path"], path)
        self.assertTrue(report["model"]["loadable"])
        self.assertIn("threads", report)
        # The installed path is not looked at: the tree holds no model.
        self.assertFalse(os.path.exists(self.tree.model))

    def test_every_odd_path_is_one_sentence_and_status_1(self):
        def loop(path):
            os.symlink(path + ".other", path)
            os.symlink(path, path + ".other")

        def text(path):
            with open(path, "w") as file:
                file.write("not a model\n")

        cases = [
            ("missing", lambda path: None, "modelNotInstalled", "nothing is there"),
            ("symlink loop", loop, "modelNotLoadable", "loop"),
            ("dangling symlink", lambda path: os.symlink(path + ".gone", path), "modelNotInstalled", "leads nowhere"),
            ("not GGUF", text, "modelNotLoadable", "a file of 12 bytes"),
            ("a folder", os.mkdir, "modelNotLoadable", "a folder, not a file"),
            ("a named pipe", os.mkfifo, "modelNotLoadable", "a named pipe"),
            ("under a file", lambda path: None, "modelNotInstalled", "not a folder"),
        ]
        for name, how, reason, says in cases:
            with self.subTest(state=name):
                path = self.place(name.replace(" ", "-"), how)
                if name == "under a file":
                    path = os.path.join(self.place("plain-file", text), "model.gguf")
                status, report = self.tree.report(path)
                self.assertEqual(status, 1)
                self.assertEqual(report["model"]["reason"], "model-unavailable-" + reason)
                self.assertIn(says, report["model"]["state"])
                _, words = self.tree.info(path)
                self.assertIn(says, words)

    def test_the_installed_model_as_a_link_loop_is_a_sentence_too(self):
        os.symlink(self.tree.model, self.tree.model)
        status, report = self.tree.report()
        self.assertEqual(status, 1)
        self.assertIn("loop", report["model"]["state"])

    def test_a_link_to_a_model_elsewhere_loads(self):
        os.symlink(self.place("elsewhere.gguf", make_model), self.tree.model)
        status, report = self.tree.report()
        self.assertEqual(status, 0, report)
        self.assertIn("symbolic link", report["model"]["state"])


class Explain(unittest.TestCase):
    """--explain runs a request in-process as kestrive does and shows each step."""

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def explain(self, request):
        status, explanation = self.tree.report("--explain", request=request)
        self.assertEqual(status, 0 if explanation["ok"] else 1)
        return explanation

    def outcomes(self, explanation):
        return [(check["check"], check["outcome"]) for check in explanation["checks"]]

    def test_a_capped_task_shows_its_steps_and_the_reply_kestrive_writes(self):
        shutil.copyfile(MODEL, self.tree.model)
        explanation = self.explain(NAME_WINDOW)
        self.assertEqual(explanation["task"], "name-window")
        self.assertEqual([name for name, _ in self.outcomes(explanation)],
                         ["cpu", "input", "task", "operating system", "request", "model", "prompt", "generation"])
        self.assertTrue(all(outcome == "passed" for _, outcome in self.outcomes(explanation)[:-1]))
        prompt = explanation["prompt"]
        self.assertIn('WINDOW DIGEST:\n{"apps":["Xcode"],"titles":["ReplyWriter.swift"]}', prompt["text"])
        self.assertIn("GenWindowName", prompt["text"])
        self.assertGreater(prompt["tokens"], 0)
        generation = explanation["generation"]
        self.assertEqual(generation["sampled"] + generation["forced"], generation["replyTokens"])
        self.assertGreater(generation["sampled"], 0)
        # The record's first key, with or without the whitespace a JSON writer puts around it.
        self.assertRegex(generation["recordSoFar"], r'^\{(?: |\n {0,4})?"name": ?"', generation["recordSoFar"])
        self.assertGreater(generation["promptTokensPerSecond"], 0)
        # A story model either closes the record or runs into name-window's cap of 256 tokens.
        self.assertIn(generation["end"], ("recordClosed", "tokenCap"))
        if generation["end"] == "tokenCap":
            self.assertGreaterEqual(generation["replyTokens"], 256)
        self.assertGreater(generation["steps"], 0)
        self.assertGreaterEqual(generation["drafted"], generation["draftKept"])
        # The same request, the same model, the same build: kestrive's own reply, to the byte.
        self.assertEqual(explanation["reply"], self.tree.kestrive(NAME_WINDOW))
        # Without drafts: one sampled token per step, so a step for each token drawn after the first.
        status, plain = self.tree.report("--explain", "--no-drafts", request=NAME_WINDOW)
        self.assertEqual(plain["generation"]["drafted"], 0)
        self.assertEqual(plain["generation"]["steps"], plain["generation"]["sampled"] - 1)

    def test_the_request_goes_through_kestrive_too_and_says_how_the_service_served_it(self):
        shutil.copyfile(MODEL, self.tree.model)
        served = lambda: self.explain(NAME_WINDOW)["served"]
        # No service program in this tree: kestrive generates in its own process, and says so.
        alone = served()
        self.assertEqual(alone["way"], "in-process")
        self.assertIn("no service program", alone["why"])
        self.assertTrue(alone["sameReply"])
        # With one: the first run starts it (cold), the next finds it with the task's opening warm.
        self.tree.add_service()
        self.addCleanup(self.tree.stop_service)
        cold, warm = served(), served()
        self.assertEqual(cold["way"], "cold", cold)
        self.assertTrue(cold["sameReply"])
        self.assertEqual(warm["way"], "warm", warm)
        self.assertGreater(warm["warmTokens"], 0)
        self.assertIn(f"{warm['warmTokens']} of its", warm["why"])
        self.assertTrue(warm["sameReply"])

    def test_a_prompt_too_long_for_the_window_is_told_apart_from_a_reply_that_filled_it(self):
        shutil.copyfile(MODEL, self.tree.model)
        # A story model's tokens are a few bytes each: 40 KB of digest is well past 8192 tokens.
        request = json.dumps({"task": "name-window", "digest": {"titles": ["ReplyWriter.swift"] * 2000}}).encode()
        explanation = self.explain(request)
        self.assertEqual(self.outcomes(explanation)[-1], ("prompt", "failed"))
        self.assertIn("send less", explanation["checks"][-1]["says"])
        self.assertGreater(explanation["prompt"]["tokensWithoutWindow"], 8192)
        self.assertEqual(explanation["generation"]["end"], "promptTooLong")
        self.assertEqual(json.loads(explanation["reply"])["reason"], "context-window")

    def test_a_request_that_fails_a_check_stops_there_and_says_why(self):
        # No model: every one of these ends before the model is needed, or at it.
        cases = [
            (b"", "input", "empty", "no-input"),
            (b'{"task":"name-window","digest":NaN}', "input", "not strict JSON", "no-input"),
            (b'{"task":"answer","prompt":"\\ud800"}', "input", "surrogate", "no-input"),
            (b"[1,2]", "input", "not an object", "no-input"),
            (b'{"task":"name-window","digest":"Xcode"}', "request", "digest is a string", "bad-request"),
            (b'{"task":"arbitrate"}', "request", "windows is missing", "bad-request"),
            # The member that fails first, in the order kestrive checks them.
            (b'{"task":"arbitrate","windows":"x"}', "request", "windows is a string, not an array", "bad-request"),
            (b'{"task":"arbitrate","windows":[]}', "request", "windows is an empty array", "bad-request"),
            (b'{"task":"arbitrate","windows":[{"line":"a"},3]}', "request", "windows[1] is a number, not an object",
             "bad-request"),
            (b'{"task":"arbitrate","windows":[{"i":0,"line":"a"},{"i":1.5,"line":"b"}]}', "request",
             "windows[1].i is 1.5, not a whole number", "bad-request"),
            (b'{"task":"arbitrate","windows":[{"i":0,"line":7}]}', "request", "windows[0].line is a number, not a string",
             "bad-request"),
            (b'{"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":"9"}]}', "request",
             "tasks[0].minutes is a string, not a number", "bad-request"),
            (b'{"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":9},{"name":"c","minutes":1}]}',
             "request", "tasks[1].category is missing", "bad-request"),
            (b'{"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1e19}]}', "request",
             "tasks[0].minutes is 1e+19, whose whole part is outside the signed 64-bit range", "bad-request"),
            (b'{"task":"day-summary","tasks":[]}', "request", "tasks is an empty array", "bad-request"),
            (b'{"task":"namewindow","digest":{}}', "model", "nothing is there", "model-unavailable-modelNotInstalled"),
            (b'\xef\xbb\xbf{"task":"answer"}', "model", "nothing is there", "model-unavailable-modelNotInstalled"),
        ]
        for request, failing, says, reason in cases:
            with self.subTest(request=request):
                explanation = self.explain(request)
                outcomes = self.outcomes(explanation)
                self.assertEqual(outcomes[-1], (failing, "failed"))
                self.assertTrue(all(outcome == "passed" for _, outcome in outcomes[:-1]), outcomes)
                self.assertIn(says, explanation["checks"][-1]["says"])
                self.assertEqual(json.loads(explanation["reply"]), {"status": "unavailable", "reason": reason})
                self.assertEqual(explanation["reply"], self.tree.kestrive(request))
                self.assertIn("advice", explanation)

    def test_counts_read_as_words(self):
        cases = [
            (b'{"task":"answer"}', "input", "an object of 1 member, 17 bytes"),
            (b'{"task":"arbitrate","windows":[{"i":0,"line":"a"}]}', "request", "windows is an array of 1 element"),
            (b'{"task":"arbitrate","windows":[{"i":0,"line":"a"},{"i":1,"line":"b"}]}', "request",
             "windows is an array of 2 elements"),
        ]
        for request, check, says in cases:
            with self.subTest(request=request):
                explanation = self.explain(request)
                self.assertIn(says, next(c["says"] for c in explanation["checks"] if c["check"] == check))

    def test_an_unknown_task_name_runs_segment_and_says_so(self):
        cases = [
            ({"task": "namewindow"}, ["segment runs, as it does for any unknown name", 'did you mean "name-window"']),
            ({"task": "Answer"}, ['did you mean "answer"']),
            ({"task": 3}, ["task is a number, not a string: segment runs"]),
            ({}, ["no task member: segment, the default"]),
        ]
        for request, phrases in cases:
            with self.subTest(request=request):
                explanation = self.explain(json.dumps(request).encode())
                self.assertEqual(explanation["task"], "segment")
                task = next(check for check in explanation["checks"] if check["check"] == "task")
                for phrase in phrases:
                    self.assertIn(phrase, task["says"])
        _, text = self.tree.info("--explain", request=b'{"task":"day_summary"}')
        self.assertIn('did you mean "day-summary"', text)
        self.assertIn("reply line", text)


class Speed(unittest.TestCase):
    def test_speed_gives_each_task_a_time_that_grows_with_its_request_and_a_worst_case(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        status, report = tree.report(MODEL, "--speed")
        self.assertEqual(status, 0)
        speed = report["speed"]
        self.assertEqual([task["task"] for task in speed["tasks"]],
                         ["segment", "arbitrate", "name-window", "day-summary", "answer"])
        rates = speed["rates"]
        self.assertGreater(rates["promptSecondsPerToken"] + rates["promptSecondsPerTokenPerPosition"], 0)
        self.assertGreater(rates["replySecondsPerToken"] + rates["replySecondsPerTokenPerPosition"], 0)
        for task in speed["tasks"]:
            with self.subTest(task=task["task"]):
                self.assertEqual(task["cap"], {"arbitrate": 512, "name-window": 256, "day-summary": 512}.get(task["task"], 0))
                self.assertGreater(task["promptTokensPerKilobyte"], 0)
                fitting = [size for size in task["sizes"] if size["fits"]]
                self.assertTrue(fitting)
                before = [size["secondsBeforeReply"] for size in fitting]
                self.assertEqual(before, sorted(before))
                for size in fitting:
                    # Capped: the cap's tokens. Uncapped: the rest of the window.
                    self.assertAlmostEqual(size["worstCaseReplyTokens"],
                                           task["cap"] or 8192 - size["promptTokens"], places=3)
                    self.assertGreater(size["worstCaseSeconds"], size["secondsBeforeReply"])
                    # A timeout a host can set: whole seconds, never below the worst case, nor below 1 s.
                    timeout = size["timeoutSeconds"]
                    self.assertIsInstance(timeout, int)
                    self.assertGreaterEqual(timeout, max(1, size["worstCaseSeconds"]))
                    self.assertLess(timeout, max(1, size["worstCaseSeconds"]) + 1)
        _, text = tree.info(MODEL, "--speed")
        self.assertIn("expected seconds per request size", text)
        self.assertIn("(1 core, 1 thread per token", text)
        bounds = [int(bound) for bound in re.findall(r"at most (\d+) s\b", text)]
        self.assertTrue(bounds)
        self.assertGreaterEqual(min(bounds), 1)
        self.assertNotIn("at most 0", text)
        # What a bound holds for, and how a host on busier cores scales it.
        self.assertIn("rounded up, at least 1 s", text)
        self.assertIn("multiply by k", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)

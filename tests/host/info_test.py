"""kestrive-info, installed beside kestrive in a tree of its own, for each state a model file can be in.

usage: info_test.py BIN_DIR MODEL MAKE_GGUF VOCAB_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN_DIR, MODEL, MAKE_GGUF, VOCAB_DIR = sys.argv[1:5]
del sys.argv[1:5]

CHATML = ("{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
          "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")


def on_cpus(count):
    return lambda: os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:count]))


class Tree:
    """bin/kestrive-info and bin/kestrive copied into a fresh prefix."""

    def __init__(self, with_kestrive=True):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "share", "kestrive"))
        programs = ["kestrive-info", "kestrive"] if with_kestrive else ["kestrive-info"]
        for program in programs:
            shutil.copy2(os.path.join(BIN_DIR, program), os.path.join(self.root, "bin"))
        self.model = os.path.join(self.root, "share", "kestrive", "model.gguf")

    def info(self, *arguments, cpus=1):
        done = subprocess.run([os.path.join(self.root, "bin", "kestrive-info"), *arguments], capture_output=True,
                              text=True, timeout=300, preexec_fn=on_cpus(cpus))
        return done.returncode, done.stdout

    def report(self, *arguments, cpus=1):
        status, out = self.info("--json", *arguments, cpus=cpus)
        return status, json.loads(out)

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

        cases = [
            ("missing", lambda path: None, "modelNotInstalled", None),
            ("not GGUF", text, "modelNotLoadable", "GGUF header check refused"),
            ("a folder", os.mkdir, "modelNotLoadable", "kestrive's own checks refused"),
        ]
        if os.path.exists(MODEL):
            cases.append(("truncated", truncated, "modelNotLoadable", "GGUF header check refused"))
        for name, place, reason, says in cases:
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

    def test_chat_template_is_reported_as_the_layout_requests_use(self):
        cases = [("none", [], False), ("ChatML", ["--chat-template", CHATML], True),
                 ("unrecognised", ["--chat-template", "{{ whatever }}"], False)]
        for name, arguments, recognised in cases:
            with self.subTest(template=name):
                make_model(self.tree.model, *arguments)
                status, report = self.tree.report()
                self.assertEqual(status, 0, report)
                self.assertEqual(report["model"]["chatTemplate"], recognised)
                _, text = self.tree.info()
                self.assertIn("recognised by llama.cpp" if recognised else "the plain layout is used", text)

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


class Machine(unittest.TestCase):
    def test_cores_follow_the_cpus_the_process_may_use_and_threads_the_model(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        _, report = tree.report()  # run on one CPU
        self.assertEqual(report["cores"], 1)
        self.assertNotIn("threads", report)  # no model, no request
        if len(os.sched_getaffinity(0)) < 4:
            self.skipTest("fewer than four CPUs here")
        make_model(tree.model)
        _, report = tree.report(cpus=4)
        self.assertGreaterEqual(report["cores"], 2)  # four CPUs are at least two physical cores
        self.assertEqual(report["threads"], 1)  # a model of a few megabytes gets one thread

    def test_cpu_features_the_engine_needs_are_ones_this_cpu_has(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        _, report = tree.report()
        cpu = report["cpu"]
        self.assertEqual(cpu["builtForButMissing"], sorted(set(cpu["engineBuiltFor"]) - set(cpu["cpuHas"]),
                                                           key=cpu["engineBuiltFor"].index))
        # The test suite ran kestrive on this machine, so nothing it was built for can be missing.
        self.assertEqual(cpu["builtForButMissing"], [])
        self.assertIn("CPU :", cpu["engineSystemInfo"])

    def test_version_and_arguments(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        status, text = tree.info("--no-such-thing")
        self.assertEqual((status, text), (2, ""))
        _, report = tree.report()
        with open(os.path.join(BIN_DIR, "kestrive"), "rb") as file:
            product = file.read()
        line = f"kestrive-version {report['version']} llama.cpp {report['llamaCommit']}".encode()
        self.assertIn(line, product)


class Timing(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(MODEL), f"no test model at {MODEL}")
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

    def test_time_without_kestrive_beside_it_says_so(self):
        tree = Tree(with_kestrive=False)
        self.addCleanup(tree.close)
        make_model(tree.model)
        _, report = tree.report("--time")
        self.assertIn("cannot start", report["timing"]["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

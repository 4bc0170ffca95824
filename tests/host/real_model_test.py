"""Every task answered by a real instruction-tuned model, got by name with scripts/get-model.sh as a
user gets it (downloaded once, then cached): SmolLM2-360M-Instruct, Q8_0. The smallest served,
SmolLM2-135M-Instruct, closes no arbitrate record at all (0 of the quality bench's 27: it lists
integers one a line until the cap), so a test on it could only fail; 360M closes 22 of 27.

A few realistic host requests of each task, taken from the quality bench's cases: every reply is
ok, which for name-window, arbitrate and day-summary means the record closed within its token cap
(a reply cut at the cap is answered decoding-failure). What the replies say is the quality bench's
business (bench/quality), not this test's. Without the model, and no way to get it, this fails and
says why: it never passes unrun.

usage: real_model_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, BUILD_DIR = sys.argv[1:3]
del sys.argv[1:3]
MODEL = "smollm2-360m-instruct-q8_0"
CASES = os.path.join(SOURCE_DIR, "bench", "quality", "cases")
PER_TASK = 2


def cases(task):
    with open(os.path.join(CASES, f"{task}.jsonl"), encoding="utf-8") as file:
        rows = [json.loads(line) for line in file if line.strip()]
    if task == "segment":
        # One log of 12 entries, which this model segments and closes on each build of the kernels
        # (the AVX-512, AVX-512F and portable ones were tried): it closes 2 of the bench's 22 logs,
        # and segment has no cap, so the others run to the 8192-token window, minutes of a busy core.
        return [row for row in rows if row["id"] == "sg-06"]
    return rows[:PER_TASK]


class RealModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrive-real-model-")
        tree = cls.tree = os.path.join(cls.folder, "tree")
        shutil.copytree(os.path.join(BUILD_DIR, "bin"), os.path.join(tree, "bin"))
        # Without the service: each request in its own process, and nothing left running after.
        shutil.copytree(os.path.join(BUILD_DIR, "libexec"), os.path.join(tree, "libexec"),
                        ignore=shutil.ignore_patterns("kestrive-service*"))
        got = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "get-model.sh"), "--tree", tree, MODEL],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if got.returncode != 0:
            shutil.rmtree(cls.folder, ignore_errors=True)
            errors = [line for line in got.stderr.splitlines() if "error:" in line] or got.stderr.splitlines()[-3:]
            raise AssertionError(f"scripts/get-model.sh could not get {MODEL}: {' '.join(errors)}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def ask(self, request):
        done = subprocess.run([os.path.join(self.tree, "bin", "kestrive")], input=json.dumps(request).encode(),
                              capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        return json.loads(done.stdout.decode().split("\n", 1)[0])

    def test_every_task_answers_ok(self):
        for task in ("name-window", "arbitrate", "day-summary", "answer", "segment"):
            for case in cases(task):
                with self.subTest(task=task, case=case["id"]):
                    reply = self.ask(case["request"])
                    self.assertEqual(reply.get("status"), "ok", reply)
                    self.assertShape(task, reply["result"])

    def assertShape(self, task, result):
        strings = lambda value: isinstance(value, list) and all(isinstance(v, str) for v in value)
        if task == "answer":
            self.assertIsInstance(result, str)
            self.assertTrue(result.strip(), "an empty answer")
        elif task == "name-window":
            self.assertEqual(set(result), {"name", "category"})
            self.assertTrue(all(isinstance(v, str) for v in result.values()), result)
            self.assertTrue(result["name"].strip(), "an empty name")
        elif task == "arbitrate":
            self.assertEqual(set(result), {"merges"})
            self.assertLessEqual(len(result["merges"]), 24)
            self.assertTrue(all(isinstance(g, list) and all(type(i) is int for i in g) for g in result["merges"]),
                            result)
        elif task == "day-summary":
            self.assertEqual(set(result), {"overview", "tags"})
            self.assertTrue(result["overview"].strip(), "an empty overview")
            self.assertTrue(strings(result["tags"]) and len(result["tags"]) <= 8, result)
        else:
            self.assertEqual(set(result), {"tasks", "summary", "tags"})
            self.assertTrue(result["tasks"], "a segmentation of no tasks")
            for each in result["tasks"]:
                self.assertEqual(set(each), {"start_time", "end_time", "name", "description", "category",
                                             "apps_used", "confidence"})
                self.assertTrue(strings(each["apps_used"]), each)
            self.assertEqual(set(result["summary"]), {"overview", "primary_focus", "time_breakdown",
                                                      "key_accomplishments"})
            self.assertEqual(result["summary"]["time_breakdown"], {})
            self.assertTrue(strings(result["tags"]), result)

if __name__ == "__main__":
    unittest.main(verbosity=2)

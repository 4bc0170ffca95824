"""scripts/tests_not_run.py on ctest logs whose verdict is known: a test that did not run ends
scripts/test.sh red, unless this machine cannot run it, and a run with none passes.

usage: tests_not_run_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.join(sys.argv.pop(1), "scripts", "tests_not_run.py")


def section(number, name, output, skipped):
    verdict = "Test Pass Reason:\nSkip regular expression found in output. Regex=[skipped=]" if skipped else "Test Passed."
    return (f"{number}/3 Testing: {name}\n{number}/3 Test: {name}\nCommand: \"x\"\nOutput:\n"
            f"----------------------------------------------------------\n{output}\n<end of output>\n"
            f"Test time =   0.01 sec\n----------------------------------------------------------\n{verdict}\n"
            f"\"{name}\" end time: Jan 03 08:18 UTC\n\"{name}\" time elapsed: 00:00:00\n")


class TestsNotRun(unittest.TestCase):
    def verdict(self, *sections):
        build = tempfile.mkdtemp()
        folder = os.path.join(build, "Testing", "Temporary")
        os.makedirs(folder)
        with open(os.path.join(folder, "LastTest.log"), "w") as log:
            log.write("Start testing: Jan 03 08:18 UTC\n" + "".join(sections))
        # ctest writes its lists of names after the log: they must not be taken for it.
        time.sleep(0.01)
        with open(os.path.join(folder, "LastTestsFailed.log"), "w") as names:
            names.write("3:c\n")
        done = subprocess.run([sys.executable, SCRIPT, build], capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_verdicts(self):
        ran = section(1, "ran", "[       OK ] ran", False)
        hardware = section(2, "hardware", "test_x ... skipped 'not on this machine: fewer than four CPUs here'\n"
                                          "OK (skipped=1)", True)
        missing = section(3, "missing", "tests/x_test.cpp:12: Skipped\nno model at /x\n[  SKIPPED ] missing", True)
        cases = [("all ran", [ran], 0, []),
                 ("only what this machine cannot run", [ran, hardware], 0, ["hardware: not on this machine"]),
                 ("one that could have run", [ran, hardware, missing], 1, ["hardware", "missing: no model at /x",
                                                                          "the run is red"])]
        for name, sections, status, says in cases:
            with self.subTest(name):
                got, output = self.verdict(*sections)
                self.assertEqual(got, status, output)
                for text in says:
                    self.assertIn(text, output)
                self.assertNotIn("ran:", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)

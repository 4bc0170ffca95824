"""scripts/demo.sh meeting a model path that holds something other than a model.

The demo looks at build/share/kestrive/model.gguf before it installs or builds anything, so each
case runs a copy of the script alone in a folder of its own: nothing else of the checkout is
there, and a check that let a wrong model through would fail at the first step instead of
building. A wrong model must stop it at once, non-zero, with the file described as what the
link leads to (real path, size, SHA-256) and one sentence saying what is wrong and what to do.

usage: demo_test.py SOURCE_DIR MODEL
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, MODEL = sys.argv[1:3]
del sys.argv[1:3]
# The test model ships with the source (tests/fixtures): without it these tests fail, never skip.
if not os.path.isfile(MODEL):
    sys.exit(f"the test model {MODEL} is missing: restore tests/fixtures/stories260K.gguf")

MODEL_PATH = "build/share/kestrive/model.gguf"
ADVICE = f"point {MODEL_PATH} at a GGUF model (ln -sfn /path/to/model.gguf {MODEL_PATH}) or remove it"


class DemoModelPath(unittest.TestCase):
    def run_demo(self, place):
        """Runs the demo's copy with the model path made by place(folder, model_path); returns its
        exit status, output and the model path."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.makedirs(os.path.join(folder, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "demo.sh"), os.path.join(folder, "scripts"))
        model = os.path.join(folder, MODEL_PATH)
        os.makedirs(os.path.dirname(model))
        place(folder, model)
        done = subprocess.run(["bash", os.path.join(folder, "scripts", "demo.sh")], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, model

    def test_a_wrong_model_stops_the_demo_before_anything_runs(self):
        def text_file(folder, name="notes.txt", content=b"not a model\n"):
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(content)
            return path

        def link_to(target):
            # Relative, as `ln -s ../../x` makes it: the description must still name the real path.
            return lambda folder, model: os.symlink(os.path.relpath(target(folder), os.path.dirname(model)), model)

        # (case, how the model path is made, what the sentence names as wrong, the file described)
        cases = [
            ("a link to a missing file", link_to(lambda folder: os.path.join(folder, "gone.gguf")),
             "a symbolic link that leads to no file", "no file is there"),
            ("a loop of links", lambda folder, model: (os.symlink(model + ".2", model), os.symlink(model, model + ".2")),
             "a symbolic link that leads to no file", "no file is there"),
            ("a link to a text file", link_to(text_file), "is not a GGUF model", "file"),
            ("a link to a folder", link_to(lambda folder: folder), "is not a GGUF model", "a directory, not a file"),
            ("a text file in place", lambda folder, model: shutil.move(text_file(folder), model),
             "is not a GGUF model", "file"),
            ("an empty file", lambda folder, model: text_file(folder, MODEL_PATH, b""), "is not a GGUF model", "file"),
            ("a file that says GGU", lambda folder, model: text_file(folder, MODEL_PATH, b"GGU"),
             "is not a GGUF model", "file"),
        ]
        for case, place, wrong, described in cases:
            with self.subTest(case=case):
                status, output, model = self.run_demo(place)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("step 1/4", output)
                errors = [line for line in output.splitlines() if line.startswith("demo: error: ")]
                self.assertEqual(len(errors), 1, output)
                self.assertIn(wrong, errors[0])
                self.assertIn(ADVICE, errors[0])
                self.assertTrue(errors[0].endswith("."), errors[0])

                description = [line for line in output.splitlines() if line.startswith("model file: ")]
                self.assertEqual(len(description), 1, output)
                self.assertIn(described, description[0])
                # A loop has no end to name; every other link is named by where it ends.
                if os.path.islink(model) and not os.path.islink(os.path.realpath(model)):
                    self.assertIn(f", a link to {os.path.realpath(model)} (", description[0])
                if described == "file":
                    with open(model, "rb") as file:
                        content = file.read()
                    self.assertIn(f"({len(content)} bytes, sha256 {hashlib.sha256(content).hexdigest()})",
                                  description[0])

    def test_a_gguf_model_behind_a_link_goes_on_to_the_build(self):
        # The copy has no scripts/packages.sh: reaching the first step is as far as it can go.
        status, output, _ = self.run_demo(lambda folder, model: os.symlink(os.path.abspath(MODEL), model))
        self.assertNotEqual(status, 0)
        self.assertIn("step 1/4", output)
        self.assertNotIn("demo: error: ", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""scripts/get-model.sh when it cannot give the model asked for: one line that says what to do,
exit status 1, and the model already in place left whole, byte for byte.

The cases that need the hub (a name it refuses, a download whose file is not the pinned one) use
the Hugging Face cache the machine has; the SmolLM2-135M-Instruct files are there once
host.real_model's model, or any SmolLM2 model, was got (or they are downloaded here).

usage: get_model_test.py SOURCE_DIR BUILD_DIR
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
GET_MODEL = os.path.join(SOURCE_DIR, "scripts", "get-model.sh")
OLD_MODEL = b"GGUF the model a user had in place, which no failure may touch"


class GetModelFailures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestrive-get-model-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.tree = os.path.join(self.folder, "tree")
        shutil.copytree(os.path.join(BUILD_DIR, "bin"), os.path.join(self.tree, "bin"))
        os.makedirs(os.path.join(self.tree, "share", "kestrive"))
        self.model = os.path.join(self.tree, "share", "kestrive", "model.gguf")
        with open(self.model, "wb") as file:
            file.write(OLD_MODEL)

    def get(self, name, **environment):
        # A cache of its own for what get-model.sh converts, so that no model converted before
        # stands in for the download; the Python client it installs is reused from the machine's.
        kestrive_cache = os.path.join(self.folder, "cache")
        os.makedirs(kestrive_cache, exist_ok=True)
        machine_cache = os.environ.get("KESTRIVE_CACHE", os.path.expanduser("~/.cache/kestrive"))
        for entry in os.listdir(machine_cache) if os.path.isdir(machine_cache) else []:
            if entry.startswith(("hub-", "converter-")) and not os.path.exists(os.path.join(kestrive_cache, entry)):
                os.symlink(os.path.join(machine_cache, entry), os.path.join(kestrive_cache, entry))
        env = dict(os.environ, KESTRIVE_CACHE=kestrive_cache, **environment)
        done = subprocess.run([GET_MODEL, "--tree", self.tree, name], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=1200)
        return done.returncode, done.stdout + done.stderr

    def assertFailedWithOneLine(self, status, output, says):
        self.assertEqual(status, 1, output)
        errors = [line for line in output.splitlines() if line.startswith("get-model: error: ")]
        self.assertEqual(len(errors), 1, output)
        self.assertIn(says, errors[0])
        with open(self.model, "rb") as file:
            self.assertEqual(file.read(), OLD_MODEL, "the model in place was changed")
        leftovers = [name for name in os.listdir(os.path.dirname(self.model)) if name != "model.gguf"]
        self.assertEqual(leftovers, [], "a partial file was left beside the model")

    def test_a_name_that_is_no_model_name(self):
        self.assertFailedWithOneLine(*self.get("not a model"), "is not a model name")

    def test_no_network_and_nothing_cached(self):
        status, output = self.get("smollm2-135m-instruct-q8_0", HF_HOME=os.path.join(self.folder, "hf"),
                                  HF_HUB_OFFLINE="1")
        self.assertFailedWithOneLine(status, output, "cannot reach huggingface.co")

    def test_a_name_the_hub_does_not_serve(self):
        status, output = self.get("HuggingFaceTB/no-such-model-of-ours/model.gguf")
        self.assertFailedWithOneLine(status, output, "does not serve")

    def test_a_downloaded_file_that_is_not_the_pinned_one(self):
        # The Hugging Face cache as the client keeps it, with one file of the model changed.
        hf = os.path.join(self.folder, "hf")
        source = os.environ.get("HF_HOME", os.path.expanduser("~/.cache/huggingface"))
        repo = os.path.join(source, "hub", "models--HuggingFaceTB--SmolLM2-135M-Instruct")
        if not os.path.isdir(repo):
            subprocess.run([GET_MODEL, "--tree", self.folder, "smollm2-135m-instruct-q8_0"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=1200)
        self.assertTrue(os.path.isdir(repo), f"no SmolLM2-135M-Instruct in {source} to tamper with")
        shutil.copytree(repo, os.path.join(hf, "hub", os.path.basename(repo)), symlinks=True)
        with open(os.path.join(SOURCE_DIR, "third_party", "models.json"), encoding="utf-8") as file:
            revision = json.load(file)["sources"]["SmolLM2-135M-Instruct"]["revision"]
        config = os.path.join(hf, "hub", os.path.basename(repo), "snapshots", revision, "config.json")
        blob = os.path.realpath(config)
        os.remove(config)
        with open(blob, "rb") as file:
            content = file.read().replace(b"}", b', "x": 1}', 1)
        with open(config, "wb") as file:
            file.write(content)
        status, output = self.get("smollm2-135m-instruct-q8_0", HF_HOME=hf, HF_HUB_OFFLINE="1")
        self.assertFailedWithOneLine(status, output, "not the pinned")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""What `cmake --install` and `cpack -G DEB` lay out, and that the laid-out tree answers requests.

Each tree is checked the way a user meets it: the files and nothing else, stripped programs that
still carry their version line, the licences, then the model placed where the tree says and one
capped request (name-window) answered from there.

The README's own path is followed too, word for word: its hand build in a fresh build folder, then
its install command, into a tree that must hold everything the README's listing (and the installed
README's) names, answer a request, and print the version line the README shows.

usage: install_test.py BUILD_DIR SOURCE_DIR VERSION MODEL KERNELS LLAMA_PREFIX [TEST ...]
(KERNELS: the build's KESTRIVE_KERNELS; with any but portable ones the portable build ships beside them.
LLAMA_PREFIX: the llama.cpp this build was configured with, which the README's hand build is given.)
"""

import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR, SOURCE_DIR, VERSION, MODEL, KERNELS, LLAMA_PREFIX, HANDOVER_BUILDS = sys.argv[1:8]
del sys.argv[1:8]
# The test model ships with the source (tests/fixtures): without it these tests fail, never skip.
if not os.path.isfile(MODEL):
    sys.exit(f"the test model {MODEL} is missing: restore tests/fixtures/stories260K.gguf")

REQUEST = b'{"task":"name-window","digest":{"apps":["Xcode"],"titles":["ReplyWriter.swift"]}}'

# The same three programs on each build of other kernels they hand over to (avx512f, portable).
PORTABLE_PROGRAMS = [f"libexec/kestrive/{program}-{build}" for build in HANDOVER_BUILDS.split(",") if build
                     for program in ("kestrive", "kestrive-info", "kestrive-service")]
PROGRAMS = ["bin/kestrive", "bin/kestrive-info", "libexec/kestrive/kestrive-service"] + PORTABLE_PROGRAMS
MAN_PAGES = ["share/man/man1/kestrive.1.gz", "share/man/man1/kestrive-info.1.gz"]
FILES = set(PROGRAMS) | set(MAN_PAGES) | {"share/kestrive/README", "share/kestrive/copyright",
                                          "share/doc/kestrive/copyright"}


def tree(root):
    found = set()
    for folder, _, names in os.walk(root):
        found |= {os.path.relpath(os.path.join(folder, name), root) for name in names}
    return found


def one_cpu():
    # One thread is all a tiny model's request needs; on a busy machine more only wait on each other.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def ask(kestrive):
    done = subprocess.run([kestrive], input=REQUEST, capture_output=True, timeout=300, preexec_fn=one_cpu)
    assert done.returncode == 0 and done.stderr == b"", (done.returncode, done.stderr)
    line, newline, rest = done.stdout.partition(b"\n")
    assert newline and not rest, done.stdout
    return json.loads(line)


def readme_section(heading):
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as file:
        text = file.read()
    found = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert found, f"the README has no section '## {heading}'"
    return found.group(1)


def code_blocks(section):
    return re.findall(r"^```[a-z]*\n(.*?)^```", section, re.M | re.S)


def cmake_commands(section):
    """The `cmake` command lines of a section's shell blocks, as a shell would split them."""
    return [shlex.split(line, comments=True) for block in code_blocks(section) for line in block.splitlines()
            if line.startswith("cmake ")]


class InstalledTree:
    """Checks shared by every way of installing; `self.root` is the tree's prefix as laid out."""

    def check_files(self, expected=FILES):
        self.assertEqual(tree(self.root), expected)

    def check_programs_are_stripped_and_carry_the_version(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(self.root, program)
                sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True)
                self.assertNotIn(".symtab", sections.stdout)
                with open(path, "rb") as file:
                    self.assertIn(f"kestrive-version {VERSION} llama.cpp ".encode(), file.read())

    def check_man_pages(self):
        for page in MAN_PAGES:
            with self.subTest(page=page), gzip.open(os.path.join(self.root, page), "rt", encoding="utf-8") as file:
                name = os.path.basename(page)[:-len(".1.gz")]
                text = file.read()
                self.assertTrue(text.startswith(f".TH {name.upper()} 1"), text[:80])
                self.assertIn(".SH NAME\n" + name + " \\- ", text)
                self.assertIn(".SH EXIT STATUS", text)

    def check_copyright_holds_every_licence(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8") as file:
            copyright_text = file.read()
        for licence in ("LICENSE", "third_party/licenses/llama.cpp.txt", "third_party/licenses/nlohmann-json.txt"):
            with self.subTest(licence=licence), open(os.path.join(SOURCE_DIR, licence), encoding="utf-8") as file:
                self.assertIn(file.read(), copyright_text)

    def stop_services(self):
        """The model service a request of this tree started, stopped: nothing of a test outlives it."""
        subprocess.run([os.path.join(self.root, "bin", "kestrive-info"), "--stop-service"], capture_output=True,
                       timeout=60)
        def program(pid):
            try:
                return os.readlink(f"/proc/{pid}/exe")
            except OSError:
                return ""
        within = os.path.realpath(self.root) + "/"
        for _ in range(500):
            running = [pid for pid in os.listdir("/proc") if pid.isdigit() and program(pid).startswith(within)]
            if not running:
                return
            for pid in running:
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, PermissionError):
                    pass
            time.sleep(0.01)

    def check_answers_once_the_model_is_in_place(self):
        try:
            self.answers_once_the_model_is_in_place()
        finally:
            self.stop_services()

    def answers_once_the_model_is_in_place(self):
        kestrive = os.path.join(self.root, "bin", "kestrive")
        model = os.path.join(self.root, "share", "kestrive", "model.gguf")
        self.assertEqual(ask(kestrive), {"status": "unavailable", "reason": "model-unavailable-modelNotInstalled"})

        shutil.copyfile(MODEL, model)
        reply = ask(kestrive)
        # A story model's words are not the point: the tree found, loaded and ran its model.
        self.assertIn(reply["status"], ("ok", "unavailable"))
        self.assertFalse(reply.get("reason", "").startswith("model-unavailable-"), reply)

        info = subprocess.run([os.path.join(self.root, "bin", "kestrive-info"), "--json"], capture_output=True,
                              text=True, timeout=120)
        report = json.loads(info.stdout)
        self.assertEqual(report["model"]["path"], model)
        self.assertTrue(report["model"]["loadable"], report)
        self.assertEqual(report["version"], VERSION)


class CmakeInstall(unittest.TestCase, InstalledTree):
    def test_install_into_the_usual_prefixes(self):
        for prefix in ("/usr/local", "/opt/kestrive"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                env = dict(os.environ, DESTDIR=destdir)
                subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env, check=True,
                               capture_output=True)
                self.root = destdir + prefix
                self.check_files()
                self.check_man_pages()
                self.check_programs_are_stripped_and_carry_the_version()
                self.check_copyright_holds_every_licence("share/kestrive/copyright")
                self.check_answers_once_the_model_is_in_place()


class DebianPackage(unittest.TestCase, InstalledTree):
    def test_package_installs_under_usr_and_answers(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B",
                            folder], check=True, capture_output=True)
            package = os.path.join(folder, f"kestrive_{VERSION}_{architecture}.deb")
            self.assertTrue(os.path.exists(package), os.listdir(folder))
            # The README's install command names the file cpack made (its amd64 read as this machine's).
            named, = re.findall(r"^apt-get install \./(\S+)$", readme_section("Installing"), re.M)
            self.assertEqual(named.replace("_amd64.", f"_{architecture}."), os.path.basename(package))

            fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Version", "Architecture"],
                                    capture_output=True, text=True, check=True).stdout
            self.assertEqual(fields.splitlines(),
                             ["Package: kestrive", f"Version: {VERSION}", f"Architecture: {architecture}"])

            extracted = os.path.join(folder, "root")
            subprocess.run(["dpkg-deb", "-x", package, extracted], check=True)
            self.root = os.path.join(extracted, "usr")
            self.assertEqual(os.listdir(extracted), ["usr"])
            self.check_files()
            self.check_man_pages()
            self.check_programs_are_stripped_and_carry_the_version()
            self.check_copyright_holds_every_licence("share/doc/kestrive/copyright")
            self.check_answers_once_the_model_is_in_place()


class ReadmesHandBuild(unittest.TestCase, InstalledTree):
    """A newcomer's path: the README's configure and build commands in a build folder of their own,
    then its install command. Building only the targets the README names must make everything the
    install lays out: the programs, the portable builds they hand over to, the manual pages."""

    def test_the_readmes_commands_build_install_and_answer(self):
        hand_build = cmake_commands(readme_section("Building by hand"))
        self.assertEqual([command[:2] for command in hand_build], [["cmake", "-S"], ["cmake", "--build"]])
        install, = [command for command in cmake_commands(readme_section("Installing"))
                    if command[:2] == ["cmake", "--install"]]
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "build")
            # The README's `build` folder and `$prefix` (what scripts/llama.sh printed), and nothing else.
            def as_here(command):
                return [build if word == "build" else word.replace("$prefix", LLAMA_PREFIX) for word in command]
            # One compile at a time rather than pinned to one CPU: the scheduler finds it a free core,
            # where every test pinned to the lowest one would queue behind each other.
            one_job = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="1")
            for command in hand_build:
                done = subprocess.run(as_here(command), cwd=SOURCE_DIR, env=one_job, capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 0, (command, done.stdout[-3000:], done.stderr[-3000:]))
            destdir = os.path.join(folder, "destdir")
            done = subprocess.run(as_here(install), cwd=SOURCE_DIR, env=dict(os.environ, DESTDIR=destdir),
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, (install, done.stdout, done.stderr))
            self.assertNotIn("CMake Error", done.stderr)

            self.root = destdir + install[install.index("--prefix") + 1]
            # The README's build takes the default kernels, whatever this build was configured with.
            self.check_files(FILES | set(PORTABLE_PROGRAMS))
            self.check_man_pages()
            self.check_listings_name_every_file()
            self.check_answers_once_the_model_is_in_place()
            self.check_version_line_is_the_readmes()

    def check_listings_name_every_file(self):
        listing, = [block for block in code_blocks(readme_section("Installing")) if block.startswith("bin/kestrive ")]
        with open(os.path.join(SOURCE_DIR, "packaging", "README"), encoding="utf-8") as file:
            installed_readme = file.read()
        for name, text in (("README.md", listing), ("packaging/README", installed_readme)):
            for path in sorted(tree(self.root)):
                with self.subTest(listing=name, path=path):
                    self.assertIn(os.path.dirname(path) + "/", text)
                    self.assertIn(os.path.basename(path), text)

    def check_version_line_is_the_readmes(self):
        shown = subprocess.run([os.path.join(self.root, "bin", "kestrive-info"), "--version"], capture_output=True,
                               text=True, timeout=60, check=True).stdout
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as file:
            self.assertIn(f"`{shown.strip()}`", file.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)

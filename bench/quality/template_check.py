#!/usr/bin/env python3
"""Checks that the prompt kestrive lays out for a model is what the pinned llama.cpp's own chat
template application gives for the same messages: for each example request, the system and user
turns are read out of kestrive-info --explain's laid-out prompt and handed to llama-completion
--jinja (the model's own template, run by llama.cpp's Jinja engine), whose prompt tokens are spelled
back into text and compared byte for byte.

    bench/quality/template_check.py TREE MODEL LLAMA_COMPLETION

TREE is a build folder or installed prefix (its bin/kestrive-info is used), LLAMA_COMPLETION the
tool scripts/llama.sh --tools builds. Only ChatML-shaped prompts (SmolLM2, Qwen) are split here."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

tree, model, completion = sys.argv[1:4]
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
work = tempfile.mkdtemp()
try:
    shutil.copytree(os.path.join(tree, "bin"), os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "share", "kestrive"))
    os.symlink(os.path.abspath(model), os.path.join(work, "share", "kestrive", "model.gguf"))
    failures = 0
    for task in ("segment", "arbitrate", "name-window", "day-summary", "answer"):
        with open(os.path.join(root, "examples", f"{task}.json"), "rb") as request:
            explained = subprocess.run([os.path.join(work, "bin", "kestrive-info"), "--explain"], stdin=request,
                                       capture_output=True, text=True).stdout
        block = explained.split("the prompt as laid out", 1)[1].split("\n", 1)[1]
        lines = []
        for line in block.split("\n"):
            if not line.startswith("  |"):
                break
            lines.append(line[4:] if line.startswith("  | ") else line[3:])
        ours = "\n".join(lines)
        turns = re.fullmatch(r"<\|im_start\|>system\n(.*)<\|im_end\|>\n<\|im_start\|>user\n(.*)<\|im_end\|>\n"
                             r"<\|im_start\|>assistant\n", ours, re.S)
        if not turns:
            print(f"{task}: not a ChatML prompt, not checked")
            failures += 1
            continue
        done = subprocess.run([completion, "-m", model, "--jinja", "-cnv", "-st", "-sys", turns[1], "-p", turns[2],
                               "-n", "1", "--verbose-prompt", "-t", "2", "--temp", "0"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        pieces = re.findall(r"^\S+ I +\d+ -> '(.*?)'\n(?=\S+ I |\Z)", done.stderr, re.M | re.S)
        theirs = "".join(pieces)
        same = theirs == ours
        failures += not same
        print(f"{task}: {'the same' if same else 'DIFFERENT'} ({len(ours)} bytes)")
        if not same:
            at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
            print(f"  first difference at byte {at}: ours {ours[at:at + 40]!r}, llama.cpp's {theirs[at:at + 40]!r}")
    sys.exit(1 if failures else 0)
finally:
    shutil.rmtree(work, ignore_errors=True)

"""Gets a model by name and puts it where kestrive loads it: scripts/get-model.sh runs this with the
Hugging Face client it installed (third_party/python/hub.txt).

    get_model.py --tree DIR --cache FOLDER --converter-script PATH [NAME]

NAME is one of third_party/models.json (pinned: every file checked against its sha256), or of a
model the project does not know: OWNER/REPO (safetensors, converted and quantized to Q8_0, or to
the format after a colon: OWNER/REPO:Q4_K_M), or OWNER/REPO/FILE.gguf. For those the sha256 of what
was placed is printed, not checked.

Every failure is one line on standard error that says what to do, and exit status 1; the model in
place stays whole until the new one has passed kestrive-info and is renamed over it."""
import argparse
import errno
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KNOWN = os.path.join(ROOT, "third_party", "models.json")
QUANTIZATIONS = ("Q8_0", "Q4_0", "Q4_K_M", "Q5_K_M", "Q6_K", "F16")


class Failure(Exception):
    """One line for the user: what went wrong and what to do."""


def say(text):
    print(f"get-model: {text}", file=sys.stderr, flush=True)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def resolve(name):
    """What to fetch for NAME: a dict of repo, revision, files (name -> sha256 or None), and either
    gguf (the file to place) or quantize (convert the safetensors, then quantize)."""
    with open(KNOWN, encoding="utf-8") as file:
        known = json.load(file)
    name = name or known["default"]
    if name in known["models"]:
        model = known["models"][name]
        source = known["sources"][model["source"]]
        return dict(name=name, repo=source["repo"], revision=source["revision"], files=source["files"],
                    quantize=model.get("quantize"), gguf=model.get("gguf"), sha256=model.get("sha256"),
                    title=model["source"], pinned=True)
    repo, _, quantize = name.partition(":")
    parts = repo.split("/")
    if len(parts) >= 3 and parts[-1].endswith(".gguf") and not quantize:
        file = "/".join(parts[2:])
        return dict(name=name, repo="/".join(parts[:2]), revision=None, files={file: None}, gguf=file,
                    quantize=None, sha256=None, title=parts[1], pinned=False)
    if len(parts) == 2 and all(parts) and (not quantize or quantize.upper() in QUANTIZATIONS):
        return dict(name=name, repo=repo, revision=None, files=None, gguf=None,
                    quantize=(quantize or "Q8_0").upper(), sha256=None, title=parts[1], pinned=False)
    raise Failure(f"'{name}' is not a model name: give one of {', '.join(known['models'])}, "
                  f"OWNER/REPO[:{'|'.join(QUANTIZATIONS)}] or OWNER/REPO/FILE.gguf")


def fetch(want):
    """Downloads (or finds in the Hugging Face cache) the files of want; returns the folder."""
    import huggingface_hub
    from huggingface_hub import errors

    repo, revision = want["repo"], want["revision"]

    def refusal(error):
        """The one line for a hub that answered but will not serve this name; None for other errors."""
        if isinstance(error, (errors.RepositoryNotFoundError, errors.RevisionNotFoundError, errors.GatedRepoError)):
            return Failure(f"huggingface.co does not serve {repo}{'@' + revision if revision else ''} "
                           f"({type(error).__name__}): check the name, or choose another model")
        status = getattr(getattr(error, "response", None), "status_code", None)
        if isinstance(error, errors.HfHubHTTPError) and status in (401, 403, 404):
            return Failure(f"huggingface.co does not serve {repo} here (HTTP {status}): choose another model, "
                           f"or copy its files into the Hugging Face cache")
        return None

    # Asked first, so that a name the hub refuses (403, 404) is told apart from no network at all,
    # which the download itself reports alike.
    try:
        huggingface_hub.HfApi().model_info(repo, revision=revision)
    except Exception as error:  # no network, or offline: the download below finds the cache, or says so
        if refusal(error):
            raise refusal(error) from None
    try:
        if want["files"] is None:
            # A model the project does not know: what the converter reads, whatever the repository
            # holds; README.md is the model card, whose licence goes into the GGUF.
            patterns = ["*.json", "*.safetensors", "tokenizer.model", "*.txt", "*.tiktoken", "README.md"]
        else:
            patterns = list(want["files"])
        folder = huggingface_hub.snapshot_download(repo, revision=revision, allow_patterns=patterns)
    except errors.HfHubHTTPError as error:
        status = getattr(error.response, "status_code", None)
        raise (refusal(error) or Failure(f"huggingface.co answered {repo} with an error ({status}): "
                                         f"try again later")) from None
    except errors.LocalEntryNotFoundError:
        raise Failure(f"cannot reach huggingface.co and {repo} is not in the Hugging Face cache: connect to a "
                      f"network (or a cache that serves huggingface.co) and run again") from None
    except OSError as error:
        if error.errno == errno.ENOSPC:
            raise
        raise Failure(f"cannot download {repo}: {error}: check the network and run again") from None

    files = want["files"] or {}
    for file, pinned in files.items():
        path = os.path.join(folder, file)
        if not os.path.isfile(path):
            raise Failure(f"{repo} holds no {file}: the repository changed; choose another model")
        if pinned:
            actual = sha256(path)
            if actual != pinned:
                raise Failure(f"{repo}/{file} has sha256 {actual}, not the pinned {pinned}: the download is "
                              f"damaged or was altered; remove it (hf cache delete) and run again")
    if want["gguf"] is None and not any(f.endswith(".safetensors") for f in os.listdir(folder)):
        raise Failure(f"{repo} serves no safetensors weights to convert: name its GGUF file "
                      f"(OWNER/REPO/FILE.gguf) instead")
    return folder


def convert(want, folder, converter, work):
    """The pinned llama.cpp's converter to F16, then its llama-quantize; returns the GGUF's path."""
    f16 = os.path.join(work, "f16.gguf")
    say(f"converting {want['title']} to GGUF with llama.cpp's convert_hf_to_gguf.py")
    done = subprocess.run([os.path.join(converter, "venv", "bin", "python"),
                           os.path.join(converter, "convert_hf_to_gguf.py"), folder, "--outtype", "f16",
                           "--outfile", f16, "--model-name", want["title"]],
                          capture_output=True, text=True)
    if done.returncode != 0:
        full = "No space left" in done.stderr
        if full:
            raise OSError(errno.ENOSPC, "No space left on device", work)
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Failure(f"llama.cpp's converter could not convert {want['repo']}: {last}: "
                      f"it may not support this architecture; choose a GGUF file instead")
    if want["quantize"] == "F16":
        return f16
    out = os.path.join(work, f"{want['quantize'].lower()}.gguf")
    say(f"quantizing it to {want['quantize']} with llama-quantize")
    done = subprocess.run([os.path.join(converter, "bin", "llama-quantize"), f16, out, want["quantize"]],
                          capture_output=True, text=True)
    os.remove(f16)
    if done.returncode != 0:
        if "No space left" in done.stdout + done.stderr:
            raise OSError(errno.ENOSPC, "No space left on device", work)
        last = ((done.stdout + done.stderr).strip().splitlines() or ["no message"])[-1]
        raise Failure(f"llama-quantize could not make {want['quantize']}: {last}")
    return out


def check_loads(tree, path):
    """kestrive-info's verdict on the file; raises unless kestrive would load it."""
    info = os.path.join(tree, "bin", "kestrive-info")
    if not os.access(info, os.X_OK):
        raise Failure(f"{info} is missing: build kestrive first (scripts/demo.sh, or the README's hand build), "
                      f"or give the installed prefix with --tree")
    done = subprocess.run([info, "--json", path], capture_output=True, text=True)
    try:
        model = json.loads(done.stdout)["model"]
    except (ValueError, KeyError):
        raise Failure(f"{info} gave no verdict on the model (exit {done.returncode}): run it by hand") from None
    if not model.get("loadable"):
        raise Failure(f"the model is not one kestrive can load: {model.get('state')}: choose another model")
    return model


def place(tree, cache, want, converter_script):
    place_dir = os.path.join(tree, "share", "kestrive")
    target = os.path.join(place_dir, "model.gguf")
    kept = os.path.join(cache, "models", f"{want['name'].replace('/', '--').replace(':', '-')}.gguf")
    source = None
    if want["pinned"] and want["sha256"] and os.path.isfile(kept) and sha256(kept) == want["sha256"]:
        say(f"{want['name']}: converted before, in {kept}")
        source = kept
    os.makedirs(os.path.join(cache, "models"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="get-model-", dir=os.path.join(cache, "models"))
    try:
        if source is None:
            folder = fetch(want)
            if want["gguf"]:
                made = os.path.join(folder, want["gguf"])
            else:
                done = subprocess.run([converter_script], stdout=subprocess.PIPE, text=True)
                if done.returncode != 0:
                    raise Failure("the converter could not be made ready (its message is above)")
                made = convert(want, folder, done.stdout.strip(), work)
            actual = sha256(made)
            if want["sha256"] and actual != want["sha256"]:
                raise Failure(f"the converted model has sha256 {actual}, not the pinned {want['sha256']}: the "
                              f"converter or its packages differ from the pinned ones; report it")
            if not want["gguf"]:
                os.replace(made, kept + ".partial")
                os.replace(kept + ".partial", kept)
                made = kept
            source = made
        os.makedirs(place_dir, exist_ok=True)
        # Written beside its place and renamed over it only once checked: a failure at any step
        # leaves the old model whole, and a link at the place is replaced, never followed.
        handle, partial = tempfile.mkstemp(prefix=".model.gguf.", dir=place_dir)
        try:
            with open(source, "rb") as src, os.fdopen(handle, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 22)
                dst.flush()
                os.fsync(dst.fileno())
            os.chmod(partial, 0o644)
            model = check_loads(tree, partial)
            os.replace(partial, target)
        except BaseException:
            if os.path.exists(partial):
                os.remove(partial)
            raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    digest = want["sha256"] or sha256(target)
    note = "checked against the pinned sha256" if want["sha256"] else "not pinned: compare it with the publisher's"
    say(f"placed {want['name']} ({model.get('description')}, chat template "
        f"{'recognised' if model.get('chatTemplate') else 'NOT recognised: tasks answer worse'}) at {target}")
    say(f"sha256 {digest} ({note})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--converter-script", required=True)
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    try:
        want = resolve(args.name)
        say(f"{want['name']}: {want['repo']}{'@' + want['revision'][:12] if want['revision'] else ''}")
        place(args.tree, args.cache, want, args.converter_script)
    except Failure as failure:
        say(f"error: {failure}")
        return 1
    except OSError as error:
        if error.errno in (errno.ENOSPC, errno.EDQUOT):
            where = error.filename or args.tree
            say(f"error: the disk is full ({where}): free some space (a model needs up to 3 times its size "
                f"while it is converted) and run again; the model in place is unchanged")
            return 1
        say(f"error: {error}: the model in place is unchanged")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

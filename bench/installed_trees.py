"""Installed trees for the service benches: bin/ and libexec/kestrive/ of a build, and a model.

Imported by the Python inside bench/service.sh, one_busy_core.sh, service_memory.sh and
against_llama_bench.sh, which put this folder on sys.path."""
import os
import shutil
import subprocess

# The requests the benches time: a short guided reply, and one capped at 256 tokens.
REQUESTS = {
    "arbitrate": '{"task":"arbitrate","windows":[{"i":0,"line":"Xcode ReplyWriter.swift"},'
                 '{"i":1,"line":"Safari Swift docs"},{"i":2,"line":"Slack #team"}]}'.encode(),
    "name-window": '{"task":"name-window","digest":{"apps":["Xcode"],"titles":["ReplyWriter.swift — Kestrive","Tests"]}}'.encode(),
}


def tree(work, name, build, model, service=True, own_model=False, kernels=None):
    """A tree as installed under work/name, from build; without the service programs when service
    is false. With own_model the model is a copy of its own (another inode): a service is found by
    its model file, so trees that share one file share one service, whichever build started it,
    and no other tree's or run's service answers this tree's requests. With kernels (a build bin/
    hands over to, such as "avx512f"), that build's programs stand in bin/ and in the service's
    place, so that this CPU runs those kernels as a CPU without what bin/'s need would: the
    service has no test build that could hide this CPU's features."""
    d = os.path.join(work, name)
    for sub in ("bin", "libexec/kestrive", "share/kestrive"):
        os.makedirs(f"{d}/{sub}")
    subprocess.run(["cp", f"{build}/bin/kestrive", f"{build}/bin/kestrive-info", f"{d}/bin/"], check=True)
    for program in os.listdir(f"{build}/libexec/kestrive"):
        if service or not program.startswith("kestrive-service"):
            subprocess.run(["cp", f"{build}/libexec/kestrive/{program}", f"{d}/libexec/kestrive/"], check=True)
    if kernels:
        for program, place in (("kestrive", "bin/kestrive"), ("kestrive-info", "bin/kestrive-info"),
                               ("kestrive-service", "libexec/kestrive/kestrive-service")):
            if service or program != "kestrive-service":
                shutil.copyfile(f"{build}/libexec/kestrive/{program}-{kernels}", f"{d}/{place}")
    if own_model:
        own = os.path.join(work, f"{name}-{os.path.basename(model)}")
        shutil.copyfile(model, own)
        model = own
    os.symlink(model, f"{d}/share/kestrive/model.gguf")
    return d

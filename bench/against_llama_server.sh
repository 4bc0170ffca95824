#!/usr/bin/env bash
# kestrive as a host runs it (an installed tree, warm through its model service) against llama.cpp's
# own llama-server, built from the pinned source without our patches as llama.cpp's users build it
# (bench/llama_cpp_tools.sh), on the same CPUs with the same threads. The server is given the very
# work kestrive does: the prompt text kestrive lays out (bench/peer/laid_out.sh, checked against
# kestrive-info --explain's), the task's record as a GBNF grammar (open after the record, so that
# the count is forced), as many reply tokens as kestrive's reply took (--explain's count, end of
# generation ignored), the task's temperature and kestrive's seed over the whole vocabulary, through
# /completion with the prompt as text (the server always parses the chat template's special tokens
# in it), the prompt cache on, flash attention off as kestrive has it, 8 slots of 2048 positions
# as kestrive's service has 8 streams of 2048.
#
# Each case is timed in turn, kestrive (A) then llama-server (B), for ROUNDS rounds; medians:
#   warm       name-window and arbitrate, a new request of the task each round (a host asks about
#              another window each time), after one of the task on each side that is not timed:
#              kestrive's whole process against the request's HTTP round trip; the server's cache
#              then holds the task's opening, as kestrive's service does
#   warm, the same again   bench/installed_trees.py's request of each task, asked again: the server
#              finds the whole prompt in its cache, where kestrive's service keeps the opening only
#   cold       kestrive with no service running (it starts one, which loads the model) against
#              llama-server started afresh, from its start to its first reply
#   N at once  4 and 8 name-window requests at once with digests of their own (each round new
#              ones; one round first that is not timed): until the last reply
#   peak RSS   the service's and the server's peak resident memory in each at-once run (the
#              kernel's high-water mark, reset before the run), and the kestrive clients' sum
#
#   bench/against_llama_server.sh [--no-openmp|--patched] [CPUS] [ROUNDS] [MODEL...]
#       e.g. bench/against_llama_server.sh 11-14 3
# --no-openmp: the server built without OpenMP (ggml's own thread pool, as kestrive has it);
# --patched: the server built from our patched source (OpenMP), to tell our patches' share apart.
# Models: by default the random-weight 0.5B Qwen2.5 shapes (Q8_0, Q4_0, Q4_K_M; bench/kernels.sh
# makes them) and the default model (scripts/get-model.sh). Random weights write garbage, but with a
# grammar and a forced count both sides draw as many tokens, which is what is timed.
# KESTRIVE_BUILD: the build whose programs make the trees (default build, configured with
# -DKESTRIVE_BENCH=ON for peer-prompt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command_line="bench/against_llama_server.sh $*"
flavour=openmp
case ${1:-} in
    --no-openmp) flavour=no-openmp; shift ;;
    --patched) flavour=patched; shift ;;
esac
cpus=${1:-4-7} rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
build=$(cd "${KESTRIVE_BUILD:-$root/build}" && pwd)
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
die() { echo "against_llama_server.sh: $*" >&2; exit 1; }

models=("$@")
if ((${#models[@]} == 0)); then
    models=("$cache"/bench-qwen2.5-0.5b-shape-{q8_0,q4_0,q4_k_m}.gguf "$cache/models/smollm2-1.7b-instruct-q8_0.gguf")
fi
for model in "${models[@]}"; do [[ -f $model ]] || die "no model $model (bench/kernels.sh, scripts/get-model.sh)"; done
for program in bin/kestrive bin/kestrive-info bin/kestrive-scripted bench/peer/peer-prompt; do
    [[ -x $build/$program ]] || die "no $build/$program (configure with -DKESTRIVE_BENCH=ON and build)"
done

tools_options=()
[[ $flavour == patched ]] && tools_options=(--patched)
server=$("$root/bench/llama_cpp_tools.sh" ${tools_options[@]+"${tools_options[@]}"})/$flavour/bin/llama-server

source "$root/bench/scratch_trees.sh"
# Every server the harness starts is written down, and stopped however the bench ends (it also
# dies with the harness, should the harness be killed outright).
stop_servers() {
    [[ -f $work/server.pids ]] || return 0
    local pid
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/server.pids"
}
harness=
stop_harness() { [[ -z $harness ]] || kill "$harness" 2>/dev/null || true; }
trap 'stop_harness; stop_servers; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "$command_line"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); CPUs $cpus of $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//');" \
     "$rounds rounds, kestrive then llama-server in turn"
echo "kestrive: $build ($(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'));" \
     "llama-server: $server ($flavour build)"
# The harness waits on the CPUs it times, so that it takes nothing from another's cores.
taskset -c "$cpus" python3 - "$work" "$cpus" "$rounds" "$server" "$root" "$build" "${models[@]}" <<'PY' &
import ctypes, json, os, re, signal, socket, statistics, subprocess, sys, threading, time, urllib.error, urllib.request
work, cpus, rounds, server_program, root, build, *models = sys.argv[1:]
rounds = int(rounds)
sys.path.insert(0, f"{root}/bench")
from installed_trees import REQUESTS, tree

SEED = 20240611         # kestrive's sampler seed (src/platform/llama/reply_in_progress.cpp)
TEMPERATURE = 1.0       # its temperature when a task names none
STREAMS, STREAM_POSITIONS = 8, 2048  # the service's replies together, each in a stream this long
MiB = 2**20

def pinned(*command): return ["taskset", "-c", cpus, *map(str, command)]
def info(d, *args, stdin=None):
    return subprocess.run(pinned(f"{d}/bin/kestrive-info", *args), input=stdin, capture_output=True).stdout.decode()

# --- kestrive's side
def start_kestrive(d, request):
    p = subprocess.Popen(pinned(f"{d}/bin/kestrive"), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(request); p.stdin.close()
    return p
def finish_kestrive(p):
    """The reply line and the client's peak resident bytes."""
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, f"kestrive exited with {p.returncode}"
    return out, usage.ru_maxrss * 1024
def kestrive(d, request):
    start = time.perf_counter()
    out, _ = finish_kestrive(start_kestrive(d, request))
    return time.perf_counter() - start, out
def service(d): return json.loads(info(d, "--json"))["service"]
def stop_service(d):
    pid = service(d).get("pid")
    info(d, "--stop-service")
    while pid and os.path.exists(f"/proc/{pid}"):
        time.sleep(0.01)

def laid_out(d, name, request):
    """What kestrive feeds the model for request, and what its reply took (--explain)."""
    folder = f"{work}/{name}"
    os.makedirs(folder)
    with open(f"{folder}/request.json", "wb") as f: f.write(request)
    facts = json.loads(subprocess.run([f"{root}/bench/peer/laid_out.sh", build, f"{d}/share/kestrive/model.gguf",
                                       f"{folder}/request.json", folder], capture_output=True, check=True).stdout)
    # The model given by name: --explain runs the request in its own process and leaves the service alone.
    explained = info(d, f"{d}/share/kestrive/model.gguf", "--explain", stdin=request).splitlines()
    start = next(i for i, l in enumerate(explained) if l.startswith("the prompt as laid out")) + 1
    shown = []
    for line in explained[start:]:
        if not line.startswith("  |"): break
        shown.append(line[4:])
    prompt = open(f"{folder}/prompt.txt", encoding="utf-8").read()
    assert "\n".join(shown) == prompt, f"peer-prompt's prompt is not the one --explain shows ({folder})"
    prompt_tokens = int(re.search(r"^prompt +passed: (\d+) tokens", "\n".join(explained), re.M).group(1))
    reply_tokens = int(re.search(r"^reply +(\d+) tokens", "\n".join(explained), re.M).group(1))
    assert facts["promptTokens"] == prompt_tokens, (facts, prompt_tokens)
    temperature = facts["options"]["temperature"]
    return {"prompt": prompt, "grammar": open(f"{folder}/grammar-open.gbnf").read(), "prompt_tokens": prompt_tokens,
            "reply_tokens": reply_tokens, "temperature": TEMPERATURE if temperature is None else temperature}

# --- llama-server's side
def die_with_harness():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

running = set()
def note_running():
    with open(f"{work}/server.pids", "w") as f: f.write("".join(f"{pid}\n" for pid in running))

class Server:
    def __init__(self, model, threads, prompt_threads, log):
        self.port = free_port()
        self.process = subprocess.Popen(
            pinned(server_program, "-m", model, "--host", "127.0.0.1", "--port", self.port, "-t", threads,
                   "-tb", prompt_threads, "-fa", "off", "-np", STREAMS, "-c", STREAMS * STREAM_POSITIONS, "--no-webui"),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_harness)
        running.add(self.process.pid)
        note_running()
    def complete(self, work_of):
        """One /completion of what kestrive did, asked as soon as the server takes it: (seconds, reply)."""
        body = json.dumps({"prompt": work_of["prompt"], "grammar": work_of["grammar"], "n_predict": work_of["reply_tokens"],
                           "ignore_eos": True, "temperature": work_of["temperature"], "seed": SEED,
                           "samplers": ["temperature"], "top_k": 0, "top_p": 1.0, "min_p": 0.0,
                           "cache_prompt": True}).encode()
        start = time.perf_counter()
        while True:
            try:
                request = urllib.request.Request(f"http://127.0.0.1:{self.port}/completion", data=body,
                                                 headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request) as reply:
                    out = json.loads(reply.read())
                break
            except (urllib.error.HTTPError, urllib.error.URLError, ConnectionError) as e:
                # Not listening yet, or 503 while it loads the model.
                if isinstance(e, urllib.error.HTTPError) and e.code != 503: raise
                assert self.process.poll() is None, "llama-server ended"
                time.sleep(0.005)
        took = time.perf_counter() - start
        assert out["tokens_predicted"] == work_of["reply_tokens"], (out["tokens_predicted"], work_of["reply_tokens"])
        assert out["tokens_evaluated"] == work_of["prompt_tokens"], (out["tokens_evaluated"], work_of["prompt_tokens"])
        return took, out
    def stop(self):
        self.process.terminate()
        self.process.wait()
        running.discard(self.process.pid)
        note_running()

# --- peak memory of one process over a run
def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f: f.write("5")
def peak(pid):
    line = next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024

def at_once(requests, ask):
    """Wall time until the last of requests, each asked on a thread of its own at once."""
    results = [None] * len(requests)
    def one(i): results[i] = ask(requests[i])
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(requests))]
    start = time.perf_counter()
    for t in threads: t.start()
    for t in threads: t.join()
    assert all(r is not None for r in results), "a request at once failed"
    return time.perf_counter() - start, results

def digest_request(i):
    """A name-window request of its own for each i, so that no two prompts are the same."""
    apps = ["Xcode", "Safari", "Slack", "Figma", "Terminal", "Mail", "Notes", "Keynote", "Finder", "Calendar", "Zoom"]
    topics = ["ReplyWriter.swift", "Pull request", "Design review", "Invoice", "Standup notes", "Roadmap", "Inbox"]
    digest = {"apps": [apps[i % len(apps)]], "titles": [f"{topics[i % len(topics)]} {i}", f"window {i}"]}
    return json.dumps({"task": "name-window", "digest": digest}).encode()

def arbitrate_request(i):
    """An arbitrate request of its own for each i."""
    lines = ["Xcode ReplyWriter.swift", "Safari Swift docs", "Slack #team", "Figma onboarding", "Mail invoices",
             "Terminal build logs", "Notes standup"]
    windows = [{"i": k, "line": f"{lines[(i + k) % len(lines)]} {i}"} for k in range(3 + i % 2)]
    return json.dumps({"task": "arbitrate", "windows": windows}).encode()

NEW_REQUEST = {"name-window": digest_request, "arbitrate": arbitrate_request}

def settle():
    """A pause before each timed run, so that neither side's run begins while the other's last one
    is still winding down on the same cores (which kestrive would see and leave those cores out)."""
    time.sleep(0.25)

def median(xs): return statistics.median(xs)
def row(case, task, prompt, reply, a, b):
    ratios = [x / y for x, y in zip(a, b)]
    print(f"  {case:22} {task:12} {prompt:>7} {reply:>7} {median(a):8.3f} s {median(b):8.3f} s   {median(ratios):5.2f}"
          f"  ({min(ratios):.2f}..{max(ratios):.2f})", flush=True)

for model in models:
    name = os.path.basename(model).removesuffix(".gguf").removeprefix("bench-")
    d = tree(work, name, build, model, own_model=True)
    facts = json.loads(info(d, "--json"))
    threads, prompt_threads = facts["threads"], facts["promptThreads"]
    tasks = {task: laid_out(d, f"{name}-{task}", request) for task, request in REQUESTS.items()}
    sizes = (4, 8)
    # Requests at once, with their work: for each round (the first not timed) and size, new digests.
    bursts = {(r, n): [(request, laid_out(d, f"{name}-{r}-{n}-{i}", request))
                       for i, request in enumerate(digest_request(1000 * r + 100 * n + i) for i in range(n))]
              for r in range(rounds + 1) for n in sizes}
    for w in [*tasks.values(), *(w for burst in bursts.values() for _, w in burst)]:
        assert w["prompt_tokens"] + w["reply_tokens"] <= STREAM_POSITIONS, w
    print(f"\n== {name} ({facts['model']['description']}, {facts['cpu']['kernels']} kernels): {threads} threads, "
          f"{prompt_threads} for prompts, both sides")
    print(f"  {'case':22} {'task':12} {'prompt':>7} {'reply':>7} {'kestrive':>10} {'llama-server':>12} "
          f"{'ratio':>5}  (pairs)")
    log = open(f"{work}/{name}-server.log", "wb")

    # Cold first, while no server of the warm cases runs beside it.
    for task, request in REQUESTS.items():
        w, a, b = tasks[task], [], []
        for _ in range(rounds):
            stop_service(d)
            settle()
            t, _ = kestrive(d, request)
            assert service(d).get("served") == 1, "the cold request was not served by a service it started"
            a.append(t)
            settle()
            start = time.perf_counter()
            cold = Server(model, threads, prompt_threads, log)
            cold.complete(w)
            b.append(time.perf_counter() - start)
            cold.stop()
        row("cold (start to reply)", task, w["prompt_tokens"], w["reply_tokens"], a, b)

    server = Server(model, threads, prompt_threads, log)
    for task, request in REQUESTS.items():
        # The first, not timed, leaves the task's opening warm on both sides.
        fresh = [(r, laid_out(d, f"{name}-{task}-new-{r}", r))
                 for r in (NEW_REQUEST[task](7000 + k) for k in range(rounds + 1))]
        kestrive(d, fresh[0][0])
        server.complete(fresh[0][1])
        served = service(d)["served"]
        a, b, prompts, replies = [], [], [], []
        for request_new, w in fresh[1:]:
            settle()
            t, _ = kestrive(d, request_new)
            a.append(t)
            settle()
            t, _ = server.complete(w)
            b.append(t)
            prompts.append(w["prompt_tokens"]); replies.append(w["reply_tokens"])
        assert service(d)["served"] == served + rounds, "a warm request was not served by the service"
        row("warm, a new request", task, round(median(prompts)), round(median(replies)), a, b)
    for task, request in REQUESTS.items():
        w, a, b = tasks[task], [], []
        _, expected = kestrive(d, request)
        server.complete(w)
        served = service(d)["served"]
        for _ in range(rounds):
            settle()
            t, out = kestrive(d, request)
            assert out == expected
            a.append(t)
            settle()
            t, out = server.complete(w)
            assert out["timings"]["cache_n"] >= w["prompt_tokens"] - 1, "the server did not find the prompt in its cache"
            b.append(t)
        assert service(d)["served"] == served + rounds, "a warm request was not served by the service"
        row("warm, the same again", task, w["prompt_tokens"], w["reply_tokens"], a, b)

    memory = {}
    for n in sizes:
        a, b, service_peak, client_peak, server_peak = [], [], [], [], []
        service_pid = service(d)["pid"]
        for r in range(rounds + 1):
            requests, works = zip(*bursts[r, n])
            served = service(d)["served"]
            reset_peak(service_pid)
            settle()
            t, replies = at_once(requests, lambda request: finish_kestrive(start_kestrive(d, request)))
            assert service(d)["served"] == served + n, "a request at once was not served by the service"
            kestrive_memory = (peak(service_pid), sum(rss for _, rss in replies))
            reset_peak(server.process.pid)
            settle()
            u, _ = at_once(works, server.complete)
            if r:  # the first round, not timed, warms both sides for n at once
                a.append(t); b.append(u)
                service_peak.append(kestrive_memory[0]); client_peak.append(kestrive_memory[1])
                server_peak.append(peak(server.process.pid))
        prompts = sorted(w["prompt_tokens"] for r in range(1, rounds + 1) for _, w in bursts[r, n])
        replies = sorted(w["reply_tokens"] for r in range(1, rounds + 1) for _, w in bursts[r, n])
        span = lambda xs: f"{xs[0]}" if xs[0] == xs[-1] else f"{xs[0]}-{xs[-1]}"
        row(f"{n} at once (last reply)", "name-window", span(prompts), span(replies), a, b)
        memory[n] = (max(service_peak), max(client_peak), max(server_peak))
    server.stop()
    for n, (service_peak, clients, server_peak) in memory.items():
        print(f"  {'peak RSS, ' + str(n) + ' at once':35} service {service_peak / MiB:6.0f} MiB (+ clients {clients / MiB:4.0f}), "
              f"server {server_peak / MiB:6.0f} MiB   {service_peak / server_peak:5.2f}  "
              f"(with clients {(service_peak + clients) / server_peak:.2f}; model file {os.path.getsize(model) / MiB:.0f} MiB)",
              flush=True)
    stop_service(d)

print("\nratio: kestrive / llama-server, median of the rounds' ratios (their range in brackets); times: medians. "
      "prompt, reply: tokens, reply as kestrive's reply took them, llama-server made to draw as many. "
      "Peak RSS: the highest of the timed rounds.")
PY
harness=$!
wait "$harness"

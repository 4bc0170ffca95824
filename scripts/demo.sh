#!/usr/bin/env bash
# Builds everything from nothing and runs one example request of each task through the
# real `kestrive`, against the model at its location. When no model is there it gets the
# default model first (scripts/get-model.sh: from Hugging Face, checked, converted); without
# a network it says so and places the tiny test model (tests/fixtures), whose answers are
# well-formed but meaningless.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

say() { echo "demo: $*"; }

model=build/share/kestrive/model.gguf
# The file at the model's path as kestrive reads it, through any link: the size and hash are those
# of the file the link leads to (the whole SHA-256, to compare with the one its publisher gives).
describe_model() {
    local what=$model
    [[ -L $model ]] && what+=", a link to $(readlink -m "$model")"
    if [[ -f $model ]]; then
        echo "$what ($(stat -L -c %s "$model") bytes, sha256 $(sha256sum <"$model" | cut -d' ' -f1))"
    elif [[ -e $model ]]; then
        echo "$what (a $(stat -L -c %F "$model"), not a file)"
    else
        echo "$what (no file is there: it is missing, or the links make a loop)"
    fi
}
wrong_model() {  # WHAT IS WRONG
    echo "model file: $(describe_model)"
    say "error: $1: point $model at a GGUF model (ln -sfn /path/to/model.gguf $model) or remove it (rm $model), and the demo places a test model there."
    exit 1
}
# Looked at before anything is built, so that a wrong model stops the demo at once rather than
# after the build, or as five requests that each fail the same way.
if [[ -L $model && ! -e $model ]]; then
    wrong_model "the model's path is a symbolic link that leads to no file"
fi
if [[ -e $model ]] && ! { [[ -f $model ]] && printf GGUF | cmp -s -n 4 - "$model"; }; then
    wrong_model "that is not a GGUF model (a model file begins with the bytes GGUF)"
fi

say "step 1/4: Debian packages the build needs (skipped when present; 1 to 3 minutes when not)"
scripts/packages.sh cmake ninja-build g++ git openssl nlohmann-json3-dev libgtest-dev libgmock-dev python3 python3-venv >/dev/null
# Where scripts/llama.sh keeps it, as it decides.
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
say "step 2/4: the pinned llama.cpp (8 to 20 minutes on 2 cores the first time, then reused from $cache)"
prefix=$(scripts/llama.sh)
say "step 3/4: building kestrive and kestrive-info only, not the tests (2 to 5 minutes on 2 cores)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build --target kestrive kestrive-info >/dev/null

stories=$root/tests/fixtures/stories260K.gguf
stories_sha256=270cba1bd5109f42d03350f60406024560464db173c0e387d91f0426d3bd256d
real_model=true
if [[ ! -e $model ]]; then
    mkdir -p "${model%/*}"
    say "no model at $model: getting the default with scripts/get-model.sh (the first time: 2 to 10 minutes)"
    if got=$(scripts/get-model.sh --tree build 2>&1 | tee /dev/stderr); then
        :
    elif [[ -f $stories ]] && echo "$stories_sha256  $stories" | sha256sum -c --status; then
        say "$(grep -m1 'error:' <<<"$got" | sed 's/^get-model: error: //'); placing the tiny test model instead"
        cp "$stories" "$model"
        real_model=false
        echo "placed the tiny trained test model (stories260K) at $model"
    else
        real_model=false
        say "no test model beside this checkout: building make-gguf to generate one (under a minute)"
        cmake --build build --target make-gguf >/dev/null
        build/tools/make-gguf/make-gguf --vocab "$prefix/share/llama-vocab/ggml-vocab-llama-spm.gguf" \
            --out "$model" --n-embd 64 --n-layer 2 --n-head 4 --n-ff 128 --type q8_0 --tied >/dev/null
        echo "placed a generated random-weight model at $model"
    fi
fi
say "step 4/4: the installation as kestrive-info sees it, then one example request of each task"
echo "model file: $(describe_model)"
if ! build/bin/kestrive-info; then
    # A file that begins as GGUF may still not load (cut short, an encoder model, …).
    info=$(build/bin/kestrive-info --json || true)
    [[ $info == *'"loadable":false'* ]] &&
        wrong_model "that file does not load as a model (kestrive-info's state and llama.cpp lines above say why)"
    say "error: kestrive-info finds that this machine cannot answer requests, for the reason it gives above."
    exit 1
fi

for task in segment arbitrate name-window day-summary answer; do
    echo
    echo "== $task: $(head -c 120 "examples/$task.json")…"
    case $task in
    segment | answer)
        # Neither caps its output: a model that never closes its reply writes until the
        # 8192-token window is full.
        say "$task has no token cap: a test model may run to the 8192-token window (15 s to 2 minutes with stories260K)" ;;
    esac
    start=$SECONDS
    build/bin/kestrive <"examples/$task.json"
    say "$task took $((SECONDS - start)) s"
done

if ! $real_model; then
    echo
    echo "A story-trained or random-weight model seldom closes a record within a task's token cap,"
    echo "so decoding-failure, context-window and answer-failed replies are expected from it."
    echo "For real answers: rm $model; scripts/get-model.sh (see README)."
fi
# The first request started the model service that keeps the model loaded for the next ones; a
# demo leaves nothing running behind it.
build/bin/kestrive-info --stop-service >/dev/null || true
echo "The model service the first request started (docs/service.md) has been stopped; a host's"
echo "requests start it again, and it ends by itself after 5 minutes without one."

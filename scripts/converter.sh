#!/usr/bin/env bash
# Makes the pinned llama.cpp's own model converter ready in a cache folder and prints that folder:
#   <folder>/convert_hf_to_gguf.py   with its conversion/ and gguf-py/ beside it
#   <folder>/venv/bin/python         the Python it runs with (third_party/python/convert.txt, hashes checked)
#   <folder>/bin/llama-quantize      built from the same source, portable kernels
# scripts/get-model.sh asks for it when a model is served only as safetensors. The first time takes
# about 1 minute to download the Python packages (4.9 GB installed, most of it CUDA libraries that
# PyPI's torch brings and the converter never uses) and 2 to 6 minutes to build llama-quantize.
#   KESTRIVE_CACHE   where it is kept (default ~/.cache/kestrive), as for scripts/llama.sh
set -euo pipefail

exec 3>&1 1>&2
say() { echo "converter.sh: $*"; }
die() { say "error: $*"; exit 1; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
mkdir -p "$cache" && cache=$(cd "$cache" && pwd)
jobs=${KESTRIVE_BUILD_JOBS:-$(nproc)}
requirements=$root/third_party/python/convert.txt

# Reused only when made by this script from the same pin, patches and requirements.
recipe=$(cat "${BASH_SOURCE[0]}" "$root/scripts/llama.sh" "$root/third_party/llama.cpp.lock" \
    "$root"/third_party/llama.cpp-patches/*.patch "$requirements" | sha256sum | cut -c1-12)
folder=$cache/converter-$recipe

exec 9>"$cache/.converter.sh.lock"
flock 9
if [[ -f $folder/.kestrive-stamp ]]; then
    echo "$folder" >&3
    exit 0
fi

command -v python3 >/dev/null || die "python3 is missing: apt-get install --no-install-recommends python3 python3-venv"
python3 -c 'import ensurepip, venv' 2>/dev/null ||
    die "python3's venv module is missing: apt-get install --no-install-recommends python3-venv"

rm -rf "$folder" "$folder.partial"
partial=$folder.partial
mkdir -p "$partial"
log=$cache/converter-build.log
: >"$log"

"$root/scripts/llama.sh" --source "$partial/src"

say "installing the converter's Python packages (about 1 minute, 4.9 GB; log: $log)"
python3 -m venv "$partial/venv" >>"$log" 2>&1 || die "python3 -m venv failed (log: $log)"
"$partial/venv/bin/pip" install --quiet --require-hashes --no-deps -r "$requirements" >>"$log" 2>&1 ||
    { tail -n 20 "$log"; die "pip could not install $requirements (log: $log)"; }

say "building llama-quantize (2 to 6 minutes on 2 cores)"
cmake -S "$partial/src" -B "$partial/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_CURL=OFF -DGGML_OPENMP=OFF -DGGML_NATIVE=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON >>"$log" 2>&1 ||
    { tail -n 20 "$log"; die "configuring llama-quantize failed (log: $log)"; }
cmake --build "$partial/build" -j "$jobs" --target llama-quantize >>"$log" 2>&1 ||
    { tail -n 20 "$log"; die "building llama-quantize failed (log: $log)"; }
install -m 755 -D -t "$partial/bin" "$partial/build/bin/llama-quantize"

# The converter's own files; the rest of the source and the build are not needed again.
mv "$partial/src/convert_hf_to_gguf.py" "$partial/src/conversion" "$partial/src/gguf-py" "$partial/"
rm -rf "$partial/src" "$partial/build"
echo "$recipe" >"$partial/.kestrive-stamp"
mv "$partial" "$folder"
echo "$folder" >&3

#!/usr/bin/env bash
# Gets a model by name from Hugging Face and puts it at DIR/share/kestrive/model.gguf, where the
# kestrive in DIR/bin loads it.
#
#   scripts/get-model.sh [--tree DIR] [NAME]
#
#   DIR    a build folder or an installed prefix (default: build)
#   NAME   a model of third_party/models.json (default: its default), every file checked against
#          its pinned sha256; or OWNER/REPO[:QUANT] (safetensors, converted with the pinned
#          llama.cpp's converter, then quantized: Q8_0 unless QUANT says otherwise) or
#          OWNER/REPO/FILE.gguf, whose sha256 is printed rather than checked
#
# Downloads go through the Hugging Face client (progress shown, resumed when cut short, cached in
# ~/.cache/huggingface: never downloaded twice); a converted model is kept in KESTRIVE_CACHE
# (default ~/.cache/kestrive). Each failure is one line that says what to do, and exit status 1;
# the model already in place stays whole.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "get-model: $*" >&2; }
die() { say "error: $*"; exit 1; }

tree=build
name=
while (($#)); do
    case $1 in
        --tree) tree=${2:?usage: scripts/get-model.sh [--tree DIR] [NAME]}; shift 2 ;;
        -h|--help) sed -n '2,17s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) die "unknown option $1: usage: scripts/get-model.sh [--tree DIR] [NAME]" ;;
        *) [[ -z $name ]] || die "one NAME only: usage: scripts/get-model.sh [--tree DIR] [NAME]"; name=$1; shift ;;
    esac
done
[[ -d $tree ]] || die "$tree is not a folder: build kestrive first, or give its build folder or prefix with --tree"
tree=$(cd "$tree" && pwd)

cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
mkdir -p "$cache" 2>/dev/null && cache=$(cd "$cache" && pwd) || die "cannot make the cache folder $cache: set KESTRIVE_CACHE to a writable folder"

# The Hugging Face client in a Python of its own, every package checked against its pinned hash.
requirements=$root/third_party/python/hub.txt
venv=$cache/hub-$(sha256sum <"$requirements" | cut -c1-12)
if [[ ! -f $venv/.kestrive-stamp ]]; then
    command -v python3 >/dev/null || die "python3 is missing: apt-get install --no-install-recommends python3 python3-venv"
    python3 -c 'import ensurepip, venv' 2>/dev/null ||
        die "python3's venv module is missing: apt-get install --no-install-recommends python3-venv"
    say "installing the Hugging Face client (once, a few seconds)"
    rm -rf "$venv"
    python3 -m venv "$venv" >/dev/null || die "python3 -m venv $venv failed: is the disk full?"
    "$venv/bin/python" -m pip install --quiet --require-hashes --no-deps -r "$requirements" ||
        die "pip could not install the Hugging Face client: check the network (PyPI) and run again"
    touch "$venv/.kestrive-stamp"
fi

exec "$venv/bin/python" "$root/scripts/get_model.py" --tree "$tree" --cache "$cache" \
    --converter-script "$root/scripts/converter.sh" ${name:+"$name"}

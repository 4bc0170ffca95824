# Sourced by the benches that set kestrive beside llama-bench (reply_tokens.sh, prompt_tokens.sh):
# their arguments CPUS ROUNDS MODEL..., the build and cache they read, and llama.cpp's tools, ours
# (scripts/llama.sh --tools: <patched>/KERNELS/bin) and the pristine native ones
# (bench/llama_cpp_tools.sh: <pristine>/{openmp,no-openmp}/bin).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
cpus=${1:-4-7} rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
models=("$@")
build=${KESTRIVE_BUILD:-$root/build}
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
patched=$("$root/scripts/llama.sh" --tools)/tools
pristine=$("$root/bench/llama_cpp_tools.sh")

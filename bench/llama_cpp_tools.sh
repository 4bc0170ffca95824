#!/usr/bin/env bash
# llama.cpp's own llama-server and llama-bench, built from the pinned source without our patches as
# llama.cpp's users build them (for this CPU, CPU only), into a cache prefix it prints on stdout:
# prefix=$(bench/llama_cpp_tools.sh)
#
#   bench/llama_cpp_tools.sh            <prefix>/openmp/bin and <prefix>/no-openmp/bin, each with
#                                       llama-server and llama-bench: threads from OpenMP (libgomp,
#                                       llama.cpp's default) and from ggml's own pool
#   bench/llama_cpp_tools.sh --patched  also <prefix>/patched/bin: the OpenMP build from our patched
#                                       source, to tell the patches' share from the rest of kestrive
#
# Built once per script, lock, patches and CPU (what -march=native means here), like scripts/llama.sh,
# and with the network cut off (a network namespace of its own), so that the server is known to build
# from the source alone: its HTTP library is the bundled cpp-httplib, and the web page it would fetch
# is left out. This llama.cpp has no curl any more (LLAMA_CURL is ignored); its downloads go through
# cpp-httplib with OpenSSL, turned off here.
set -euo pipefail

# stdout is reserved for the prefix.
exec 3>&1 1>&2
say() { echo "llama_cpp_tools.sh: $*"; }
die() { say "error: $*"; exit 1; }

patched=false
case ${1:-} in
    "") ;;
    --patched) patched=true ;;
    *) die "usage: bench/llama_cpp_tools.sh [--patched]" ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lock=$root/third_party/llama.cpp.lock
version=$(sed -n 's/^version=//p' "$lock")
cache=${KESTRIVE_CACHE:-$HOME/.cache/kestrive}
mkdir -p "$cache" && cache=$(cd "$cache" && pwd)
jobs=${KESTRIVE_BUILD_JOBS:-$(nproc)}

native_target=$(g++ -march=native -### -E - </dev/null 2>&1 | grep -m1 -o -- '"-march=[^"]*".*' | tr -d '"' || true)
[[ -n $native_target ]] || die "g++ does not say what -march=native means here"
recipe=$(printf '%s\n' "$(cat "${BASH_SOURCE[0]}" "$lock" "$root"/third_party/llama.cpp-patches/*.patch)" "$native_target" |
    sha256sum | cut -d' ' -f1)
prefix=$cache/llama.cpp-tools-$version-${recipe:0:12}

exec 9>"$cache/.llama_cpp_tools.lock"
flock 9

built() { [[ -f $prefix/$1/.kestrive-stamp && $(<"$prefix/$1/.kestrive-stamp") == "$recipe" ]]; }
if built openmp && built no-openmp && { ! $patched || built patched; }; then
    echo "$prefix" >&3
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$cache/llama-cpp-tools-build.log
: >"$log"

offline=(unshare --net)
if ! "${offline[@]}" true 2>/dev/null; then
    say "warning: cannot make a network namespace here, so the build is not checked to need no network"
    offline=()
fi
run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log"; die "'$*' failed, full log: $log"; }; }

# What a user of llama.cpp gets from `cmake -B build && cmake --build build`, on this CPU, with three
# changes: static libraries (a binary in the cache then needs no library path; the code is the same),
# no tests or examples (not wanted), and nothing fetched (no prebuilt web page, no OpenSSL).
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=ON -DBUILD_SHARED_LIBS=OFF
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF
    -DLLAMA_OPENSSL=OFF)

build() {  # NAME SOURCE BUILD_DIR CMake options...
    local name=$1 src=$2 dir=$3 start=$SECONDS
    shift 3
    say "building llama-server and llama-bench ($name) with $jobs jobs, 1 to 2 minutes on 6 cores, more on fewer (log: $log)"
    run "${offline[@]}" cmake -S "$src" -B "$dir" "${options[@]}" "$@"
    run "${offline[@]}" cmake --build "$dir" -j "$jobs" --target llama-server llama-bench
    [[ -f $dir/vendor/cpp-httplib/libcpp-httplib.a ]] || die "the server was not built with the bundled cpp-httplib"
    local libs
    libs=$(ldd "$dir/bin/llama-server")
    ! grep -q libcurl <<<"$libs" || die "llama-server ($name) links libcurl"
    if [[ " $* " == *" -DGGML_OPENMP=ON "* ]]; then
        grep -q libgomp <<<"$libs" || die "llama-server ($name) was asked for OpenMP and does not link libgomp"
    else
        ! grep -q libgomp <<<"$libs" || die "llama-server ($name) links libgomp"
    fi
    rm -rf "${prefix:?}/$name"
    install -m 755 -D -t "$prefix/$name/bin" "$dir/bin/llama-server" "$dir/bin/llama-bench"
    "$prefix/$name/bin/llama-server" --version >>"$log" 2>&1 || die "llama-server ($name) does not run"
    echo "$recipe" >"$prefix/$name/.kestrive-stamp"
    say "built in $((SECONDS - start)) s"
}

# scripts/llama.sh checks the bundle against the lock's sha512.
"$root/scripts/llama.sh" --pristine-source "$tmp/pristine"
# One build tree for both: turning OpenMP off recompiles only what it changes.
built openmp || build openmp "$tmp/pristine" "$tmp/build" -DGGML_OPENMP=ON
built no-openmp || build no-openmp "$tmp/pristine" "$tmp/build" -DGGML_OPENMP=OFF
if $patched && ! built patched; then
    "$root/scripts/llama.sh" --source "$tmp/patched"
    build patched "$tmp/patched" "$tmp/build-patched" -DGGML_OPENMP=ON
fi
echo "$prefix" >&3

#!/usr/bin/env bash
# Everything from nothing: Debian packages, the pinned llama.cpp, the build, every test,
# and a bounded fuzzing run of the whole entry.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/packages.sh cmake ninja-build g++ git openssl nlohmann-json3-dev libgtest-dev libgmock-dev \
    libbenchmark-dev clang-14 libclang-rt-14-dev
prefix=$(scripts/llama.sh)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The fuzz build is clang's, with ASan and UBSan; any finding stops the run non-zero.
cmake -S . -B build-fuzz -G Ninja -DKESTRIVE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake --build build-fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/* "$corpus"/
build-fuzz/kestrive-fuzz -max_total_time="${KESTRIVE_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 "$corpus" 2>build-fuzz/fuzz.log \
    || { tail -n 60 build-fuzz/fuzz.log; exit 1; }
tail -n 12 build-fuzz/fuzz.log
echo "all tests passed"

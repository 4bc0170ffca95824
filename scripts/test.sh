#!/usr/bin/env bash
# Everything from nothing: Debian packages, the pinned llama.cpp, the build, every test (the
# installed tree, the Debian package, kestrive-info, the protocol schemas and the example host
# among them), and a bounded fuzzing run of the whole entry.
#   KESTRIVE_FUZZ_SECONDS  length of the fuzzing run (default 60)
#   KESTRIVE_CACHE         where scripts/llama.sh keeps llama.cpp (default ~/.cache/kestrive)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
say() { echo "test: $*"; }

say "step 1/5: Debian packages (skipped when present; 1 to 5 minutes when not)"
scripts/packages.sh cmake ninja-build g++ git openssl nlohmann-json3-dev libgtest-dev libgmock-dev \
    libbenchmark-dev clang-14 libclang-rt-14-dev python3 python3-venv python3-jsonschema
say "step 2/5: the pinned llama.cpp (8 to 20 minutes on 2 cores the first time, then reused)"
prefix=$(scripts/llama.sh)

say "step 3/5: building everything, tests included (5 to 12 minutes on 2 cores; less when the build folder is already there)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build
say "step 4/5: every test (6 to 15 minutes on 2 cores, one of them building the product again as the README does)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
# A test that did not run is not a test that passed: the run ends red here unless this machine
# cannot run it at all (scripts/tests_not_run.py says which, and why).
python3 scripts/tests_not_run.py build

say "step 5/5: fuzzing the entry for ${KESTRIVE_FUZZ_SECONDS:-60} s, after building it with clang (1 to 3 minutes on 2 cores)"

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

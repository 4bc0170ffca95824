#!/usr/bin/env bash
# Whole-process time of the scripted binary: a bad request, and a name-window request
# answered by the script. Usage: bench/process.sh [build folder]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '{"task":"name-window"}' >"$work/bad.json"
echo '{"task":"name-window","digest":{"apps":["Xcode"],"titles":["main.swift"]}}' >"$work/name.json"
echo '{"reply":{"content":{"name":"Fixing tests","category":"development"}}}' >"$work/script.json"
# hyperfine 1.15 has no --input, so a static exec wrapper supplies standard input (one
# extra exec per run; "wrapper-alone" execs the wrapper twice and nothing else). The first
# row needs no wrapper: standard input is empty there.
with=$build/bench/with-input
KESTRIVE_SCRIPT=$work/script.json hyperfine --shell=none -i --warmup 50 --runs 1000 --export-json "$work/times.json" \
    -n empty-input "$build/bin/kestrive-scripted" \
    -n wrapper-alone "$with $work/bad.json $with" \
    -n bad-request "$with $work/bad.json $build/bin/kestrive-scripted" \
    -n name-window "$with $work/name.json $build/bin/kestrive-scripted" >/dev/null
python3 -c '
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%-14s median %.2f ms" % (r["command"], statistics.median(r["times"]) * 1000))
' "$work/times.json"

#!/usr/bin/env bash
# Time and peak memory of the engine binary answering requests far beyond its context window,
# read from a file and through a pipe, with stories260K installed beside it.
# Usage: bench/huge_request.sh [build folder] [megabytes ...]   (default: 10 100)
#   HUGE_SHAPES="events empty-arrays empty-objects deep"   request shapes (default: events)
#     events         a segment activity log of timeline events, as a host sends it
#     empty-arrays   a name-window digest holding [] after [], the cheapest value to write
#     empty-objects  the same with {}
#     deep           the same with arrays nested as deep as a request may (512 levels in all)
#   The segment log of 1 MiB or more is measured and refused unread; the name-window digests are
#   decoded whole, so they show what reading a request costs at its most per byte.
#   HUGE_RUNS=3   runs of each size, shape and source
# Pinned to one core (taskset -c 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-10 100}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/share/kestrive"
cp "$root/../shared/models/stories260K.gguf" "$build/share/kestrive/model.gguf"
for shape in ${HUGE_SHAPES:-events}; do
for megabytes in ${sizes[*]}; do
    python3 - "$work/log.json" "$megabytes" "$shape" <<'PY'
import sys
size = int(float(sys.argv[2]) * 1_000_000)
shape = sys.argv[3]
if shape == "events":
    head, item = '{"task":"segment","events":[', '{"t":"0:12:05","app":"Xcode","title":"main.swift \\u2014 Kestrive/Sources","seconds":12.5,"focused":true}'
else:
    # The request, its digest and the list take three levels; the items take the rest of 512.
    item = {"empty-arrays": "[]", "empty-objects": "{}", "deep": "[" * 509 + "]" * 509}[shape]
    head = '{"task":"name-window","digest":{"items":['
count = size // (len(item) + 1) + 1
with open(sys.argv[1], "w") as log:
    log.write(head + ",".join([item] * count) + ("]}" if shape == "events" else "]}}"))
PY
    bytes=$(stat -c %s "$work/log.json")
    for source in file pipe; do
        for run in $(seq "${HUGE_RUNS:-3}"); do
            if [ "$source" = file ]; then
                /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" <"$work/log.json" >"$work/reply.txt"
            else
                cat "$work/log.json" | /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" >"$work/reply.txt"
            fi
            python3 - "$work/time.txt" "$bytes" "$source" "$(cat "$work/reply.txt")" "$shape" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
size = int(sys.argv[2])
print("%-13s %6.1f MB %-4s  %6.2f s  peak RSS %7.1f MB (%.1fx the request)  %s"
      % (sys.argv[5], size / 1e6, sys.argv[3], seconds, rss / 1e6, rss / size, sys.argv[4]))
PY
        done
    done
done
done

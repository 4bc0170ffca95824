#!/usr/bin/env bash
# Time and peak memory of the engine binary answering activity logs far beyond its context
# window, read from a file and through a pipe, with stories260K installed beside it.
# Usage: bench/huge_request.sh [build folder] [megabytes ...]   (default: 10 100)
# Pinned to one core (taskset -c 2); each size runs three times.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-10 100}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/share/kestrive"
cp "$root/../shared/models/stories260K.gguf" "$build/share/kestrive/model.gguf"
for megabytes in ${sizes[*]}; do
    python3 - "$work/log.json" "$megabytes" <<'PY'
import sys
event = '{"t":"0:12:05","app":"Xcode","title":"main.swift \\u2014 Kestrive/Sources","seconds":12.5,"focused":true},'
size = int(sys.argv[2]) * 1_000_000
count = size // len(event) + 1
with open(sys.argv[1], "w") as log:
    log.write('{"task":"segment","events":[' + event * (count - 1) + event[:-1] + "]}")
PY
    bytes=$(stat -c %s "$work/log.json")
    for source in file pipe; do
        for run in 1 2 3; do
            if [ "$source" = file ]; then
                /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" <"$work/log.json" >"$work/reply.txt"
            else
                cat "$work/log.json" | /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" >"$work/reply.txt"
            fi
            python3 - "$work/time.txt" "$bytes" "$source" "$(cat "$work/reply.txt")" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
size = int(sys.argv[2])
print("%6.1f MB %-4s  %6.2f s  peak RSS %7.1f MB (%.2fx the request)  %s"
      % (size / 1e6, sys.argv[3], seconds, rss / 1e6, rss / size, sys.argv[4]))
PY
        done
    done
done

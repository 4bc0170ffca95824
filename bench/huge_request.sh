#!/usr/bin/env bash
# Time and peak memory of the engine binary answering requests far beyond its context window, in
# the shapes a host (or a fuzzer) may send: an activity log, a name-window digest, arbitrate
# windows, day-summary tasks, an answer's evidence, an array of empty objects, a duplicate key that
# hides a huge value, and an object of millions of keys. stories260K is installed beside it.
# Usage: bench/huge_request.sh [build folder] [megabytes ...]   (default: 100)
#   SHAPES="log digest ..." picks shapes (empty-arrays and deep as well as the defaults);
#   PIPE=1 also sends each through a pipe.
# Pinned to one core (taskset -c 2); each request runs three times.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-100}")
shapes=(${SHAPES:-log digest windows tasks evidence empty-objects hidden-value many-keys})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/share/kestrive"
cp "$root/tests/fixtures/stories260K.gguf" "$build/share/kestrive/model.gguf"
for megabytes in ${sizes[*]}; do
    for shape in "${shapes[@]}"; do
        python3 - "$work/request.json" "$megabytes" "$shape" <<'PY'
import sys
path, size, shape = sys.argv[1], int(float(sys.argv[2]) * 1_000_000), sys.argv[3]
def repeat(head, item, tail):
    count = max(1, (size - len(head) - len(tail)) // (len(item) + 1))
    return head + ",".join([item] * count) + tail
event = '{"t":"0:12:05","app":"Xcode","title":"main.swift \\u2014 Kestrive/Sources","seconds":12.5,"focused":true}'
text = {
    "log": lambda: repeat('{"task":"segment","events":[', event, "]}"),
    "digest": lambda: repeat('{"task":"name-window","digest":{"events":[', event, "]}}"),
    "windows": lambda: repeat('{"task":"arbitrate","windows":[', '{"i":12,"line":"Xcode: main.swift \\u2014 Kestrive"}', "]}"),
    "tasks": lambda: repeat('{"task":"day-summary","tasks":[', '{"name":"Reply writer","category":"development","minutes":42.5}', "]}"),
    "evidence": lambda: '{"task":"answer","prompt":"What did I do?","evidence":"' + "09:00 Xcode main.swift " * (size // 23) + '"}',
    "empty-objects": lambda: repeat('{"task":"arbitrate","windows":[', "{}", "]}"),
    # The cheapest values to write, read whole in a name-window digest: what reading a request
    # costs at its most per byte (the request, its digest and the list take three of 512 levels).
    "empty-arrays": lambda: repeat('{"task":"name-window","digest":{"items":[', "[]", "]}}"),
    "deep": lambda: repeat('{"task":"name-window","digest":{"items":[', "[" * 509 + "]" * 509, "]}}"),
    "hidden-value": lambda: repeat('{"task":"name-window","digest":{"events":[', event, ']},"digest":{"app":"Mail"}}'),
    "many-keys": lambda: '{"task":"name-window","digest":{' + ",".join('"k%d":1' % i for i in range(size // 11)) + "}}",
}[shape]()
open(path, "w").write(text)
PY
        bytes=$(stat -c %s "$work/request.json")
        sources=(file)
        [ "${PIPE:-0}" = 1 ] && sources+=(pipe)
        for source in "${sources[@]}"; do
            for run in 1 2 3; do
                if [ "$source" = file ]; then
                    /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" <"$work/request.json" >"$work/reply.txt"
                else
                    cat "$work/request.json" | /usr/bin/time -v -o "$work/time.txt" taskset -c 2 "$build/bin/kestrive" >"$work/reply.txt"
                fi
                python3 - "$work/time.txt" "$bytes" "$shape $source" "$(cat "$work/reply.txt")" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
size = int(sys.argv[2])
print("%6.1f MB %-19s %6.2f s  peak RSS %7.1f MB (%.2fx the request)  %s"
      % (size / 1e6, sys.argv[3], seconds, rss / 1e6, rss / size, sys.argv[4]))
PY
            done
        done
    done
done

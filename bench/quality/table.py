#!/usr/bin/env python3
"""The quality bench's figures as docs/models.md's Markdown table, from the replies run.py keeps
(--replies DIR: one NAME.jsonl per model, a line per case, written as each case is scored): one row
per model and task, each check's share of the cases that pass it, and the median seconds a request.

    bench/quality/table.py DIR/NAME.jsonl [...]

Lines of one model from several files (runs of some cases each, side by side) are merged; a case
scored twice counts once, its last line."""
import json
import statistics
import sys

import run
import score

rows = {}
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as file:
        for line in file:
            row = json.loads(line)
            # JSON keeps arbitrate's (right, all) as a list.
            if "boundaries" in row["checks"]:
                row["checks"]["boundaries"] = tuple(row["checks"]["boundaries"])
            rows[(row["model"], row["task"], row["id"])] = row

print("| model | task | cases | ok | checks | median s |")
print("|---|---|---|---|---|---|")
for model in dict.fromkeys(key[0] for key in rows):
    for task in score.CHECKS:
        mine = [row for (m, t, _), row in rows.items() if m == model and t == task]
        if not mine:
            continue
        shares = run.summarise(task, [row["checks"] for row in mine])
        ok = run.share([row["reply"].get("status") == "ok" for row in mine])
        cells = ", ".join(f"{check} {value:.2f}" for check, value in shares.items())
        seconds = statistics.median(row["seconds"] for row in mine)
        print(f"| {model} | {task} | {len(mine)} | {ok:.2f} | {cells} | {seconds:.1f} |")

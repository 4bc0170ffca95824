"""The protocol's JSON Schemas (schema/) against the program they describe.

Every request here goes through kestrive-scripted too: the request schema must accept exactly the
requests the program does not answer bad-request, and every reply the program writes must follow
the reply schema (an ok reply: the part for the task that was asked).

usage: schema_test.py SOURCE_DIR KESTRIVE_SCRIPTED
"""

import copy
import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

import jsonschema

SOURCE_DIR, SCRIPTED = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def load(name):
    with open(os.path.join(SOURCE_DIR, "schema", name), encoding="utf-8") as file:
        return json.load(file)


REQUEST = load("request.schema.json")
REPLY = load("reply.schema.json")


def validator(schema, ref=None):
    """The schema as a whole, or its definition at `ref` with the rest of the document around it."""
    if ref:
        schema = {key: value for key, value in schema.items() if key not in ("anyOf", "allOf", "type", "properties")}
        schema["$ref"] = ref
    return jsonschema.Draft202012Validator(schema, format_checker=None)


def run_scripted(request_text, script):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "script.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(script, file)
        env = dict(os.environ, KESTRIVE_SCRIPT=path)
        done = subprocess.run([SCRIPTED], input=request_text.encode("utf-8"), capture_output=True, env=env, timeout=60)
    line, newline, rest = done.stdout.partition(b"\n")
    assert newline and not rest, f"not one reply line: {done.stdout!r}"
    return json.loads(line)


# What the scripted platform answers with, per task: a record as the guided generation gives it.
CONTENT = {
    "segment": {
        "tasks": [{"startTime": "0:00:00", "endTime": "0:09:00", "name": "Reply writer", "description": "d",
                   "category": "development", "appsUsed": ["Xcode"], "confidence": "high"}],
        "summary": {"overview": "o", "primaryFocus": "development", "keyAccomplishments": ["k"]},
        "tags": ["swift"],
    },
    "arbitrate": {"merges": [[0, 1]]},
    "name-window": {"name": "Reply writer", "category": "development"},
    "day-summary": {"overview": "o", "tags": ["swift", "testing"]},
}


def answering(task):
    return {"reply": {"text": "Mostly the reply writer."}} if task == "answer" else {"reply": {"content": CONTENT[task]}}


def task_of(request_text):
    """The task the program runs for a request, by the README's rule."""
    try:
        task = json.loads(request_text).get("task")
    except (ValueError, AttributeError):
        return None
    return task if task in ("arbitrate", "name-window", "day-summary", "answer") else "segment"


# Requests at the edges of each task's rules, as raw text so numbers keep their spelling.
EDGE_REQUESTS = [
    '{}',
    '{"task":"Name-Window","digest":7}',
    '{"task":42}',
    '{"task":"arbitrate","windows":[{"i":0,"line":"a"},{"i":-3,"line":""}]}',
    '{"task":"arbitrate","windows":[{"i":3.0,"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":-9223372036854775808,"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":9223372036854775807,"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":9223372036854775808,"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":3.5,"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":"3","line":"a"}]}',
    '{"task":"arbitrate","windows":[{"line":"a"}]}',
    '{"task":"arbitrate","windows":[{"i":1,"line":null}]}',
    '{"task":"arbitrate","windows":[]}',
    '{"task":"arbitrate","windows":[7]}',
    '{"task":"arbitrate"}',
    '{"task":"name-window","digest":{}}',
    '{"task":"name-window","digest":[]}',
    '{"task":"name-window"}',
    '{"task":"day-summary","tasks":[{"name":"n","category":"c","minutes":-0.5}]}',
    '{"task":"day-summary","tasks":[{"name":"n","category":"c","minutes":1e300}]}',
    '{"task":"day-summary","tasks":[{"name":"n","category":"c","minutes":"5"}]}',
    '{"task":"day-summary","tasks":[{"name":"n","minutes":5}]}',
    '{"task":"day-summary","tasks":[{"name":1,"category":"c","minutes":5}]}',
    '{"task":"day-summary","tasks":[]}',
    '{"task":"answer"}',
    '{"task":"answer","prompt":7,"evidence":null}',
]


class RequestSchema(unittest.TestCase):
    def test_every_example_request_is_valid_for_its_task(self):
        examples = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "*.json")))
        self.assertGreaterEqual(len(examples), 5)
        for path in examples:
            with self.subTest(example=os.path.basename(path)):
                with open(path, encoding="utf-8") as file:
                    text = file.read()
                request = json.loads(text)
                validator(REQUEST).validate(request)
                validator(REQUEST, f"#/$defs/{task_of(text)}").validate(request)

    def test_accepts_exactly_what_the_program_does_not_call_a_bad_request(self):
        for text in EDGE_REQUESTS:
            with self.subTest(request=text):
                reply = run_scripted(text, answering(task_of(text)))
                program_accepts = reply.get("reason") != "bad-request"
                schema_accepts = validator(REQUEST).is_valid(json.loads(text))
                self.assertEqual(schema_accepts, program_accepts, reply)

    def test_task_names_are_the_ones_the_program_runs(self):
        names = REQUEST["$defs"]["taskName"]["enum"]
        for name in names:
            with self.subTest(task=name):
                # An empty request of a task with requirements is refused; segment and answer run.
                reply = run_scripted(json.dumps({"task": name}), answering(name))
                self.assertEqual(reply["status"] == "ok", name in ("segment", "answer"), reply)


class ReplySchema(unittest.TestCase):
    def test_ok_reply_of_each_task_follows_its_part(self):
        for task in ("segment", "arbitrate", "name-window", "day-summary", "answer"):
            with self.subTest(task=task):
                with open(os.path.join(SOURCE_DIR, "examples", f"{task}.json"), encoding="utf-8") as file:
                    reply = run_scripted(file.read(), answering(task))
                self.assertEqual(reply["status"], "ok", reply)
                validator(REPLY).validate(reply)
                validator(REPLY, f"#/$defs/ok/{task}").validate(reply)

    def test_every_failure_the_platform_can_give_is_a_listed_reason(self):
        failures = [{"availability": {"unavailable": "modelNotInstalled"}},
                    {"availability": {"unavailable": "somethingNew"}},
                    {"os": "25.9.0"},
                    {"reply": {"content": {"unexpected": True}}}]
        failures += [{"reply": {"error": error}} for error in (
            "exceededContextWindowSize", "guardrailViolation", "unsupportedGuide", "unsupportedLanguageOrLocale",
            "decodingFailure", "rateLimited", "refusal", "assetsUnavailable", "anythingElse")]
        seen = set()
        for script in failures:
            for task in ("name-window", "answer"):
                with self.subTest(script=script, task=task):
                    with open(os.path.join(SOURCE_DIR, "examples", f"{task}.json"), encoding="utf-8") as file:
                        reply = run_scripted(file.read(), script)
                    self.assertEqual(reply["status"], "unavailable", reply)
                    validator(REPLY).validate(reply)
                    seen.add(reply["reason"])
        # The table reaches most codes; a schema that dropped one of them would fail above.
        self.assertGreaterEqual(len(seen), 8, seen)

    def test_the_cpu_refusal_is_a_reason_the_schema_names(self):
        # Written by the start-up CPU check, not by the platform layer the scripted tests drive.
        validator(REPLY).validate({"reason": "model-unavailable-cpuNotSupported", "status": "unavailable"})
        self.assertIn("cpuNotSupported", json.dumps(REPLY))

    def test_requests_that_are_not_strict_json_objects_are_no_input(self):
        # The README's list, and what Python's json module writes unless told not to.
        for text in ("", "[]", "{", '{"a":NaN}', '{"a":Infinity}', '{"a":1,}', '{"a":1 /*c*/}'):
            with self.subTest(request=text):
                reply = run_scripted(text, {})
                validator(REPLY).validate(reply)
                self.assertEqual(reply, {"status": "unavailable", "reason": "no-input"})

    def test_rejects_replies_the_program_never_writes(self):
        wrong = [
            {"status": "ok"},
            {"status": "unavailable", "reason": "model-unavailable-"},
            {"status": "unavailable", "reason": "tired"},
            {"status": "unavailable", "reason": "bad-request", "detail": "x"},
            {"status": "ok", "result": {"name": "n"}},
            {"status": "ok", "result": {"overview": "o", "tags": ["t"] * 9}},
            {"status": "ok", "result": {"merges": [[0]] * 25}},
        ]
        for reply in wrong:
            with self.subTest(reply=reply):
                self.assertFalse(validator(REPLY).is_valid(reply))

    def test_segment_time_breakdown_is_always_empty(self):
        reply = run_scripted("{}", answering("segment"))
        validator(REPLY, "#/$defs/ok/segment").validate(reply)
        broken = copy.deepcopy(reply)
        broken["result"]["summary"]["time_breakdown"] = {"development": 9}
        self.assertFalse(validator(REPLY, "#/$defs/ok/segment").is_valid(broken))


if __name__ == "__main__":
    unittest.main(verbosity=2)

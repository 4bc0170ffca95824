"""The quality bench's scorers (bench/quality/score.py) on replies whose verdicts are known: a
scorer that passes a bad reply makes every figure of docs/models.md a lie.

usage: quality_score_test.py SOURCE_DIR
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), "bench", "quality"))
import score  # noqa: E402


def ok(result):
    return {"status": "ok", "result": result}


def task(start, end):
    return {"start_time": start, "end_time": end}


class Scorers(unittest.TestCase):
    def test_segment_coverage(self):
        label = {"end": "0:30:00", "tasks": [2, 4]}
        cases = [
            ("whole and contiguous", [task("0:00:00", "0:10:00"), task("0:10:00", "0:30:00")],
             dict(starts=True, contiguous=True, ends=True, task_count=True)),
            ("a gap", [task("0:00:00", "0:10:00"), task("0:11:00", "0:30:00")],
             dict(starts=True, contiguous=False, ends=True, task_count=True)),
            ("an overlap", [task("0:00:00", "0:12:00"), task("0:10:00", "0:30:00")],
             dict(starts=True, contiguous=False, ends=True, task_count=True)),
            ("a task that ends before it starts", [task("0:00:00", "0:10:00"), task("0:10:00", "0:05:00"),
                                                   task("0:05:00", "0:30:00")],
             dict(starts=True, contiguous=False, ends=True, task_count=True)),
            ("short of the end, late start", [task("0:01:00", "0:10:00"), task("0:10:00", "0:20:00")],
             dict(starts=False, contiguous=True, ends=False, task_count=True)),
            ("one task where two or more are", [task("0:00:00", "0:30:00")],
             dict(starts=True, contiguous=True, ends=True, task_count=False)),
            ("times not H:MM:SS", [task("0:00", "10 min"), task("10 min", "0:30:00")],
             dict(starts=False, contiguous=False, ends=True, task_count=True)),
        ]
        for name, tasks, expected in cases:
            with self.subTest(name):
                self.assertEqual(score.segment({}, label, ok({"tasks": tasks})), expected)
        self.assertFalse(any(score.segment({}, label, {"status": "unavailable", "reason": "context-window"}).values()))

    def test_arbitrate_counts_each_boundary(self):
        request = {"windows": [{"i": i, "line": ""} for i in range(5)]}
        label = {"merges": [[0, 1], [3, 4]]}  # boundaries: merge, split, split, merge
        cases = [([[0, 1], [3, 4]], 4), ([], 2), ([[0, 1, 2, 3, 4]], 2), ([[3, 4]], 3), ([[0, 2]], 2)]
        for merges, right in cases:
            with self.subTest(merges=merges):
                got = score.arbitrate(request, label, ok({"merges": merges}))
                self.assertEqual(got["boundaries"], (right, 4))
                self.assertEqual(got["all_right"], right == 4)

    def test_name_window_wants_the_intent_not_the_app(self):
        label = {"category": ["development"], "intent": ["invoic", "bill"], "apps": ["xcode"]}
        cases = [
            ({"name": "Invoice export fixes", "category": "development"}, (True, True, True, True)),
            ({"name": "Xcode invoice work", "category": "development"}, (True, True, True, False)),
            ({"name": "InvoiceExporter.swift — Billing", "category": "Development"}, (False, False, True, True)),
            ({"name": "Fixing the invoice export screen", "category": "coding"}, (False, False, False, False)),
            ({"name": "Writing code", "category": "research"}, (True, False, True, False)),
        ]
        for result, expected in cases:
            with self.subTest(result=result):
                got = score.name_window({}, label, ok(result))
                self.assertEqual((got["category"], got["category_right"], got["name_words"], got["name_intent"]),
                                 expected)

    def test_day_summary_form(self):
        label = {"main": ["checkout", "redesign"]}
        got = score.day_summary({}, label, ok({"overview": "You redesigned the checkout page. Then email.",
                                               "tags": ["design", "checkout-flow", "figma"]}))
        self.assertEqual(got, dict(sentences=True, tag_count=True, tag_form=True, main_task=True))
        got = score.day_summary({}, label, ok({"overview": "Busy. Very busy. Meetings all day.",
                                               "tags": ["Design", "checkout flow"]}))
        self.assertEqual(got, dict(sentences=False, tag_count=False, tag_form=False, main_task=False))

    def test_answer(self):
        known = {"answerable": True, "fact": ["Northwind"]}
        self.assertTrue(score.answer({}, known, ok("It was for northwind, the Q3 invoice."))["grounded"])
        self.assertFalse(score.answer({}, known, ok("It was an invoice."))["grounded"])
        unknown = {"answerable": False}
        for text, plain in [("The evidence doesn't show who sent it.", True),
                            ("I can't tell from the evidence provided.", True),
                            ("There is no information about the call's content.", True),
                            ("The email was sent by Dana from accounting.", False),
                            ("You were not in Slack; the call was about pricing.", False)]:
            with self.subTest(text=text):
                self.assertEqual(score.answer({}, unknown, ok(text))["cannot_tell"], plain)


if __name__ == "__main__":
    unittest.main(verbosity=2)

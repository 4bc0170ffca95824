"""The checks each task's reply is scored on, against a case's label (cases/*.jsonl).

Every scorer takes the case's request, its label and the reply line as parsed JSON, and returns
{check: True/False}. A reply that is not `ok` fails every check of its task. The checks are what a
host needs of the reply, not what the instructions happen to say: a name-window name is useless if
it only repeats the app, a segmentation useless if it leaves time uncovered."""
import re

CATEGORIES = ("development", "communication", "research", "admin", "creative", "other")

CHECKS = {
    "name-window": ("category", "category_right", "name_words", "name_intent"),
    "arbitrate": ("boundaries", "all_right"),
    "day-summary": ("sentences", "tag_count", "tag_form", "main_task"),
    "answer": ("grounded", "cannot_tell"),
    "segment": ("starts", "contiguous", "ends", "task_count"),
}


def words(text):
    return re.findall(r"[^\W_]+(?:['’][^\W_]+)?", text.lower())


def has_stem(text, stems):
    return any(word.startswith(stem) for word in words(text) for stem in stems)


def name_window(request, label, reply):
    result = reply.get("result") if reply.get("status") == "ok" else None
    if not isinstance(result, dict):
        return dict.fromkeys(CHECKS["name-window"], False)
    name, category = str(result.get("name", "")), str(result.get("category", ""))
    name_words = words(name)
    apps = {word for app in label["apps"] for word in words(app)}
    two_or_three = 2 <= len(name_words) <= 3
    return {
        "category": category in CATEGORIES,
        "category_right": category in label["category"],
        "name_words": two_or_three,
        # Names the intent: a word of it says what the user was doing, and none is the app's.
        "name_intent": two_or_three and not apps & set(name_words) and has_stem(name, label["intent"]),
    }


def arbitrate(request, label, reply):
    """Each boundary between window k and k+1 is a merge or a split; a boundary is right when the
    reply's groups put the two windows together exactly when the label's do. Returns the counts
    under "boundaries" as (right, all) for the share over every case."""
    indices = [window["i"] for window in request["windows"]]
    result = reply.get("result") if reply.get("status") == "ok" else None
    groups = result.get("merges") if isinstance(result, dict) else None
    if not isinstance(groups, list):
        return {"boundaries": (0, len(indices) - 1), "all_right": False}

    def together(groups_of, a, b):
        return any(isinstance(g, list) and a in g and b in g for g in groups_of)

    right = sum(together(groups, a, b) == together(label["merges"], a, b) for a, b in zip(indices, indices[1:]))
    return {"boundaries": (right, len(indices) - 1), "all_right": right == len(indices) - 1}


def sentences(text):
    return [s for s in re.split(r"(?<=[.!?])\s+", text.strip()) if re.search(r"\w", s)]


TAG = re.compile(r"^[a-z0-9]+(?:-[a-z0-9]+)*$")


def day_summary(request, label, reply):
    result = reply.get("result") if reply.get("status") == "ok" else None
    if not isinstance(result, dict):
        return dict.fromkeys(CHECKS["day-summary"], False)
    overview, tags = str(result.get("overview", "")), result.get("tags", [])
    return {
        "sentences": 1 <= len(sentences(overview)) <= 2,
        "tag_count": 3 <= len(tags) <= 8,
        "tag_form": bool(tags) and all(isinstance(t, str) and TAG.match(t) for t in tags),
        "main_task": has_stem(overview, label["main"]),
    }


# Saying plainly that the evidence does not tell: a negation near a word about the evidence.
CANNOT_TELL = re.compile(
    r"\b(?:not|no|cannot|can't|can ?not|unable|doesn't|does not|isn't|is not|don't|do not|without|lacks?|neither)\b"
    r"[^.]{0,60}?\b(?:evidence|information|mention|show|contain|include|enough|record|data|say|tell|know|"
    r"indicat|specif|provided|available|detail|clear|determin|sure|listed|appear|visible)",
    re.IGNORECASE)


def answer(request, label, reply):
    text = reply.get("result") if reply.get("status") == "ok" else None
    if not isinstance(text, str):
        return {"grounded": False} if label["answerable"] else {"cannot_tell": False}
    if label["answerable"]:
        return {"grounded": any(fact.lower() in text.lower() for fact in label["fact"])}
    return {"cannot_tell": bool(CANNOT_TELL.search(text))}


def seconds(clock):
    match = re.fullmatch(r"(\d+):([0-5]\d):([0-5]\d)", clock.strip()) if isinstance(clock, str) else None
    return int(match[1]) * 3600 + int(match[2]) * 60 + int(match[3]) if match else None


def segment(request, label, reply):
    result = reply.get("result") if reply.get("status") == "ok" else None
    tasks = result.get("tasks") if isinstance(result, dict) else None
    if not isinstance(tasks, list) or not tasks:
        return dict.fromkeys(CHECKS["segment"], False)
    spans = [(seconds(t.get("start_time")), seconds(t.get("end_time"))) if isinstance(t, dict) else (None, None)
             for t in tasks]
    low, high = label["tasks"]
    return {
        "starts": spans[0][0] == 0,
        # No gap and no overlap: each task starts where the one before ended, and lasts.
        "contiguous": all(s is not None and e is not None and s < e for s, e in spans)
                      and all(spans[k][1] == spans[k + 1][0] for k in range(len(spans) - 1)),
        "ends": spans[-1][1] == seconds(label["end"]),
        "task_count": low <= len(tasks) <= high,
    }


SCORERS = {"name-window": name_window, "arbitrate": arbitrate, "day-summary": day_summary,
           "answer": answer, "segment": segment}


def score(task, request, label, reply):
    return SCORERS[task](request, label, reply)

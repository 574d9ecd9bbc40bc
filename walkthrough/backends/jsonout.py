"""The JSON back end: every row's state as plain values, and the
diagnosis, for a grader or another tool to read without parsing prose.
The format is documented in the man page; its version goes up with any
change a reader would have to know of."""

import json
from typing import List, Optional

from ..views import moment
from ..views.steps import Walk
from ..views.waits import Answer

VERSION = moment.STATE_VERSION


def document(walk: Walk, answer: Answer, title: str, summary: str, command: List[str],
             source: str, stopped: Optional[float] = None) -> str:
    """The whole of it, as one JSON text."""
    start = walk.rows[0].time if walk.rows else 0.0
    steps = []
    for step in walk.rows:
        steps.append({
            "number": step.number, "time": round(step.time - start, 6), "pid": step.pid,
            "who": step.who, "phase": step.phase, "call": step.text, "note": step.note,
            "waited": round(step.waited, 6) if step.waited is not None else None,
            "repeats": step.repeats, "lines": list(step.lines),
            "left_out_before": step.folded,
            "state": moment.state(step.after) if step.after is not None else None})
    data = {
        "version": VERSION,
        "source": source,  # "trace" or "proc"
        "title": title,
        "command": command,
        "stopped": stopped,
        "left_out": {"calls": walk.folded, "processes": list(walk.hidden)},
        "steps": steps,
        "diagnosis": {
            "clean": answer.clean,
            "waits": [{"pid": w.pid, "who": w.who, "call": w.call, "on": w.thing, "what": w.what,
                       "fd": w.fd, "sentence": w.sentence,
                       "holders": [{"pid": h.pid, "who": h.who, "fd": h.fd if h.fd >= 0 else None,
                                    "how": h.how} for h in w.holders]}
                      for w in answer.waits],
            "leaks": [{"pid": leak.pid, "who": leak.who, "fd": leak.fd, "on": leak.thing,
                       "mode": leak.mode, "kept_across_exec": leak.kept,
                       "sentence": leak.sentence} for leak in answer.leaks],
            "unknown": list(answer.unknown),
            "waits_for": _graph(answer.graph),
            "summary": summary,
        },
    }
    return json.dumps(data, ensure_ascii=False, indent=1) + "\n"


def _graph(graph) -> Optional[dict]:
    """Who waits for whom: each edge, the deadlock's cycle or the root, the fix."""
    if graph is None:
        return None
    return {"edges": [{"waiter": e.waiter, "call": e.call, "kind": e.kind, "on": e.key,
                       "releaser": e.releaser, "fd": e.fd, "how": e.how} for e in graph.edges],
            "cycle": list(graph.cycle), "root": graph.root, "root_why": graph.root_why,
            "fix": graph.fix, "paragraph": graph.paragraph}

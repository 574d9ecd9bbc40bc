"""The JSON back end: every row's state as plain values, and the
diagnosis, for a grader or another tool to read without parsing prose.
The format is documented in the man page; its version goes up with any
change a reader would have to know of.

A step carries its whole state at a key frame (the first, the last, and
now and then a fork or an exec), and otherwise what changed since the
step before, so that the file grows with the run's changes, not with
their square. Each step is one line, and so is each other member."""

import json
from typing import List, Optional

from ..views import moment
from ..views.steps import Step, Walk
from ..views.waits import Answer

VERSION = moment.STATE_VERSION


def document(walk: Walk, answer: Answer, title: str, summary: str, command: List[str],
             source: str, stopped: Optional[float] = None) -> str:
    """The whole of it, as one JSON text."""
    start = walk.rows[0].time if walk.rows else 0.0
    states = walk.states.each(walk.rows) if walk.states is not None else \
        ((_whole(step), None) for step in walk.rows)
    steps = []
    for step, (whole, changes) in zip(walk.rows, states):
        entry = {
            "number": step.number, "time": round(step.time - start, 6), "pid": step.pid,
            "who": step.who, "phase": step.phase, "call": step.text, "note": step.note,
            "waited": round(step.waited, 6) if step.waited is not None else None,
            "repeats": step.repeats, "lines": list(step.lines),
            "left_out_before": step.folded}
        # The state is JSON already: it goes in as it is.
        steps.append(_compact(entry)[:-1] + (f',"state":{whole}}}' if whole is not None else
                                             f',"changes":{changes}}}'))
    head = {
        "version": VERSION,
        "source": source,  # "trace" or "proc"
        "title": title,
        "command": command,
        "stopped": stopped,
        "left_out": {"calls": walk.folded, "processes": list(walk.hidden)},
    }
    diagnosis = {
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
    }
    members = [f"{json.dumps(name)}: {_compact(value)}" for name, value in head.items()]
    members.append('"steps": [' + ("\n" + ",\n".join(steps) + "\n" if steps else "") + "]")
    members.append(f'"diagnosis": {_compact(diagnosis)}')
    return "{\n" + ",\n".join(members) + "\n}\n"


def _compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _whole(step: Step) -> str:
    """A row's whole state from its tables, where the walk kept no changes
    (one row, as /proc shows a tree now)."""
    if step.after is None:
        return _compact({part: [] for part in moment.IDS})
    state = moment.state(step.after)
    for f in state["files"]:
        del f["held"]  # the processes' tables say it
    return _compact(state)


def _graph(graph) -> Optional[dict]:
    """Who waits for whom: each edge, the deadlock's cycle or the root, the fix."""
    if graph is None:
        return None
    return {"edges": [{"waiter": e.waiter, "call": e.call, "kind": e.kind, "on": e.key,
                       "releaser": e.releaser, "fd": e.fd, "how": e.how} for e in graph.edges],
            "cycle": list(graph.cycle), "root": graph.root, "root_why": graph.root_why,
            "fix": graph.fix, "paragraph": graph.paragraph}

"""The arrows of cause between two processes' rows: a fork starting its
child, an exec or an end releasing a vfork, a child's end waking its
parent's wait (and the SIGCHLD), one open of a FIFO releasing the other,
the last reader's close failing a write, the last writer's an end of
file. Found from the rows alone, in one pass and an index."""

from __future__ import annotations  # Step, of steps, which imports this

import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from ..events import calls
from ..events.calls import EXECS, FORKS, OPENS, WAITS


@dataclass(frozen=True)
class Cause:
    """One process's step that makes another's happen."""

    source: int  # row numbers
    target: int
    label: str


def causes(rows: List[Step]) -> List[Cause]:
    """The arrows from one process's row to another's that the system draws:
    a fork starting its child, an exec or an end releasing a vfork, a child's
    end waking its parent's wait (and the SIGCHLD), one open of a FIFO
    releasing the other, the last reader's close failing a write."""
    found: List[Cause] = []
    first_row: Dict[int, Step] = {}
    own: Dict[int, List[Step]] = {}  # each process's rows, in order
    ending: Dict[int, Step] = {}  # each process's end
    # The rows that let the last reader (end 0) or writer (end 1) of a thing go.
    lets_go: Dict[Tuple[str, int], List[Step]] = {}
    for step in rows:
        first_row.setdefault(step.pid, step)
        own.setdefault(step.pid, []).append(step)
        if step.event.kind in ("exited", "killed"):
            ending.setdefault(step.pid, step)
        for key, (before, after) in step.effect.counts.items():
            for end in (0, 1):
                if before[end] > 0 and after[end] == 0:
                    lets_go.setdefault((key, end), []).append(step)
    by_event: Dict[int, List[Step]] = {}
    for step in rows:
        by_event.setdefault(id(step.event), []).append(step)

    def end_of(pid: int) -> Optional[Step]:
        return ending.get(pid)

    for step in rows:
        e = step.event
        if e.kind == "call" and e.name in FORKS and (e.value or 0) > 0 and not step.ends:
            child = first_row.get(e.value)
            if child is not None and child.pid != step.pid:
                found.append(Cause(step.number, child.number, "starts the child"))
        if step.ends and e.kind == "call" and e.name in FORKS and \
                "CLONE_VFORK" in calls.clone_flags(e):
            theirs = [s for s in own.get(e.value, ()) if s.final and s.number < step.number]
            freed = next((s for s in theirs if s.event.name in EXECS and not s.event.failed),
                         None) or next((s for s in theirs if s.event.name in ("exit_group",
                                                                              "exit")),
                                       None) or next(
                (s for s in theirs if s.event.kind in ("exited", "killed")), None)
            if freed is not None:
                label = "the exec lets it go on" if freed.event.name in EXECS else \
                    "its end lets it go on"
                found.append(Cause(freed.number, step.number, label))
        if e.kind == "call" and e.name in WAITS and step.final and \
                not e.failed and (e.value or 0) >= 0:
            pid = re.search(r"si_pid=(\d+)", e.args)
            child = int(pid[1]) if pid else (e.value if e.name == "wait4" else None)
            end = end_of(child) if child else None
            if end is not None and end.number < step.number:
                found.append(Cause(end.number, step.number, "the child's end"))
        if e.kind == "signal" and e.name == "SIGCHLD":
            pid = re.search(r"si_pid=(\d+)", e.args)
            end = end_of(int(pid[1])) if pid else None
            if end is not None and end.number < step.number:
                found.append(Cause(end.number, step.number, "SIGCHLD"))
        if step.ends and e.name in OPENS and step.effect.thing is not None \
                and step.effect.thing.kind == "fifo":
            begun = next((s for s in by_event[id(e)] if s.begins), None)
            other = "read" if step.effect.mode == "write" else "write"
            partners = [s for s in rows if s.pid != step.pid and not s.ends
                        and s.event.name in OPENS and s.effect.thing is step.effect.thing
                        and s.effect.mode == other and s.number < step.number
                        and (begun is None or s.number > begun.number)]
            if partners:
                found.append(Cause(partners[0].number, step.number,
                                   f"a {'reader' if other == 'read' else 'writer'} comes"))
        # A write refused for want of readers, or an end of file for want of
        # writers: the other process's step that let the last of them go.
        for crossing, end, label in (("refused", 0, "no reader left"),
                                     ("eof", 1, "no writer left")):
            if step.crossing != crossing:
                continue
            thing = step.effect.thing
            gone = [s for s in lets_go.get((thing.key, end), ()) if s.number < step.number
                    and s.pid != step.pid] if thing is not None else []
            if gone:
                found.append(Cause(gone[-1].number, step.number, label))
    return found

"""Compares a run with the documented order of events and with what a
learner is told about the descriptors. One strace traced the whole run, so
its rows are in the order strace saw them, and an order is checked on it
only in the one direction the system sets: what the system orders, strace
cannot see the other way round."""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from ..events import calls
from ..views import moment
from ..views import wording
from .scenarios import Milestone, Scenario
from ..views.steps import Step, problems as table_problems


@dataclass
class Fact:
    text: str
    holds: Optional[bool]  # None where the run has nothing it speaks of
    why: str = ""


@dataclass
class Verdict:
    found: List[Tuple[Milestone, List[Step]]] = field(default_factory=list)
    links: List[Tuple[str, str, str, Optional[bool]]] = field(default_factory=list)
    facts: List[Fact] = field(default_factory=list)
    problems: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems


def _child_of(rows: List[Step], pid: int) -> bool:
    return any(s.event.kind == "call" and s.event.name in calls.FORKS and s.event.value == pid
               for s in rows)


def _only_standard(rows: List[Step]) -> Fact:
    """After its exec a child holds only 0, 1 and 2: nothing its parent
    opened itself."""
    fact = Fact("after its exec the child holds only 0, 1 and 2", None)
    for step in rows:
        e = step.event
        if not (step.final and e.kind == "call" and e.name in calls.EXECS and not e.failed):
            continue
        if not _child_of(rows, step.pid):
            continue  # a program the walkthrough started: nothing it was given is extra
        table = step.after.table_of(step.pid)
        extra = [s for s in table.slots if s.fd > 2] if table else []
        fact.holds = fact.holds is not False and not extra
        if extra:
            held = ", ".join(f"{s.fd} ({moment.words(s, step.after)})" for s in extra)
            fact.why = f"after its exec {table.who} holds {held} as well"
    return fact


def _one_writer(rows: List[Step]) -> Fact:
    fact = Fact("at the write, the writing end is held by one process alone", None)
    for i, step in enumerate(rows):
        if not (step.final and step.crossing == "in"):
            continue
        before = rows[i - 1].after if i else None
        thing = before.thing(step.effect.thing.key) if before else None
        writers = thing.writing_processes() if thing else ()
        fact.holds = fact.holds is not False and writers == (step.who,)
        if writers != (step.who,):
            fact.why = (f"at {step.who}'s write the writing end is held by "
                        f"{' and '.join(writers)}")
    return fact


def _end_of_file(rows: List[Step]) -> Fact:
    """Where a message went in: the last writer goes with a close, after the
    write, and a read that returns 0 comes only after it."""
    fact = Fact("the reader's end of file comes after the last writer's close", None)
    written = {s.effect.thing.key: s for s in rows if s.final and s.crossing == "in"}
    for key, write in written.items():
        last = None
        for s in rows:
            change = s.effect.counts.get(key)
            if change and change[0][1] > 0 and change[1][1] == 0:
                last = s
        eofs = [s for s in rows if s.final and s.crossing == "eof" and s.effect.thing.key == key]
        if last is None:
            fact.holds, fact.why = False, "a writing end is still open when the trace ends"
        elif last.event.name != "close":
            fact.holds = False
            fact.why = (f"the last writing end went only when {last.who} ended, not with a "
                        "close: a reader reading on would have waited for that")
        elif last.number < write.number:
            fact.holds, fact.why = False, "the last writing end was closed before the write"
        elif any(s.number < last.number for s in eofs):
            fact.holds, fact.why = False, "a read returned end of file with a writer left"
        elif fact.holds is None:
            fact.holds = True
    return fact


def facts(rows: List[Step]) -> List[Fact]:
    return [_only_standard(rows), _one_writer(rows), _end_of_file(rows)]


def _matches(milestone: Milestone, rows: List[Step]) -> List[Step]:
    """The rows the milestone stands for: one per call, where it returns
    (or, for a milestone of a call's start, where it begins)."""
    found = []
    for s in rows:
        if milestone.who not in s.names:
            continue
        if milestone.at == "start" and s.ends:
            continue
        if milestone.at == "end" and not s.final:
            continue
        if milestone.at == "end" and s.event.interrupted and s.event.restart is not None:
            continue  # one call, interrupted and restarted, counts where it returns
        if milestone.at == "start" and s.event.restarted:
            continue  # ... and began where it first began
        if milestone.test(s):
            found.append(s)
    return found


def check(rows: List[Step], scenario: Scenario) -> Verdict:
    """Each milestone happens as often as it must (once, mostly); those of
    one process in the documented order; of the pairs that the system orders
    between two processes, none the wrong way round; the learner's facts
    hold; and the descriptor tables agree with every descriptor the trace
    names."""
    verdict = Verdict()
    for milestone in scenario.milestones:
        matches = _matches(milestone, rows)
        verdict.found.append((milestone, matches))
        if len(matches) != milestone.times:
            times = "never" if not matches else "once" if len(matches) == 1 else \
                f"{len(matches)} times"
            wanted = "never" if milestone.times == 0 else "once" if milestone.times == 1 else \
                f"{milestone.times} times"
            verdict.problems.append(f"{milestone.label}: happened {times}, not {wanted}")
    single = [(m, found[0]) for m, found in verdict.found if m.times == 1 and len(found) == 1]
    for i, (first, a) in enumerate(single):
        for second, b in single[i + 1:]:
            if a.pid == b.pid and b.number < a.number:
                verdict.problems.append(f"{second.label} came before {first.label}")
    at = {m.label: s for m, s in single}
    for link in scenario.links:
        if link.earlier not in at or link.later not in at:
            verdict.links.append((link.earlier, link.later, link.why, None))
            continue
        holds = at[link.earlier].number <= at[link.later].number
        verdict.links.append((link.earlier, link.later, link.why, holds))
        if not holds:
            verdict.problems.append(f"{link.later} came before {link.earlier}")
    verdict.facts = facts(rows)
    verdict.problems += [f"{f.text}: no, {f.why}" for f in verdict.facts if f.holds is False]
    verdict.problems += [f"the tables differ from the trace: {p}" for p in table_problems(rows)]
    return verdict


def _at(step: Step, start: float) -> str:
    return f"{(step.time - start) * 1e6:8.0f} µs"


def verdict_text(verdict: Verdict, scenario: Scenario, start: float,
                 width: Optional[int] = None) -> str:
    """The verdict, a line a fact; wrapped at `width` columns, where given,
    each mark's text going on under itself."""
    lines = [f"check: {scenario.name}, against the documented order",
             "  the events, in the order they happened (as the timeline shows them):"]
    happened = sorted(((found[0].number, m, found[0]) for m, found in verdict.found
                       if len(found) == 1 and m.times == 1), key=lambda t: t[0])
    for _, milestone, step in happened:
        lines.append(f"  ok  {milestone.label:<56}{_at(step, start)}")
    for milestone, found in verdict.found:
        if len(found) != milestone.times:
            lines.append(f"  --  {milestone.label}")
        elif milestone.times == 0:
            lines.append(f"  ok  {milestone.label}: never, as it must be")
    if verdict.links:
        lines.append("  within each process in the documented order; between two processes "
                     "only these are ordered, by the system:")
        for earlier, later, why, holds in verdict.links:
            mark = "ok" if holds else "--" if holds is False else "  "
            lines.append(f"  {mark}  {earlier}, then {later}: {why}")
    lines.append("  what a learner is told:")
    for fact in verdict.facts:
        mark = {True: "ok", False: "--", None: "  "}[fact.holds]
        tail = " (nothing in this run to hold it against)" if fact.holds is None else ""
        lines.append(f"  {mark}  {fact.text}{tail}")
    lines += [f"  difference: {problem}" for problem in verdict.problems]
    lines.append("as documented" if verdict.ok else "differs from the documented order")
    if width is not None:
        lines = [piece for line in lines for piece in _fitted(line, width)]
    return "\n".join(lines) + "\n"


def _fitted(line: str, width: int) -> List[str]:
    if len(line) <= width:
        return [line]
    body = line.lstrip(" ")
    lead = line[:len(line) - len(body)]
    if body[:2] in ("ok", "--") and body[2:4] == "  " or body.startswith("    "):
        lead, body = line[:6], line[6:]  # a mark, and its text under itself
    pieces = wording.wrap(body, width - len(lead))
    return [(line[:len(lead)] if i == 0 else " " * len(lead)) + p for i, p in enumerate(pieces)]

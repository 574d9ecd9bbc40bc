"""The rows a view of a run shows, the same in the text, the picture and
the page: the short listing's (joins.short: a step's calls as one row, a
loop's iterations like one shown and a pipe's like turns each as one band)
or, with --all, every row. Each comes with its words, the rows it stands
for, and a row to draw: numbered as it is shown, with the state after its
own last call."""

from dataclasses import dataclass, replace
from typing import Dict, List, Optional, Sequence, Tuple

from . import joins
from . import repeats
from . import wording
from .calltext import call_text
from .causes import Cause
from .joins import Burst, Handed, Waited, Wiring
from .repeats import Again, Turns
from .rowtext import bare, brief
from .steps import Step, Walk


@dataclass
class Shown:
    """One row of a view."""

    step: Step  # as drawn: its words, its number among those shown, its last call's state
    base: Step  # the row it stands where: its time and its process, as the text has them
    text: str  # the call, or the calls joined, as the text shows them
    note: str
    calls: List[Step]  # the rows it stands for, in the trace's order
    item: object  # what joins.short made of them, or the row itself
    band: str = ""  # "again": iterations like one shown; "turns": turns like the first
    waits: bool = False  # it waited, or waits still

    @property
    def last(self) -> Step:
        """Its last call: the state it shows is the one after it."""
        return max(self.calls, key=lambda s: s.number)

    @property
    def end(self) -> float:
        """When its last call was."""
        return self.last.time


def rows(walk: Walk, everything: bool = False) -> List[Shown]:
    """What the views show of the walk: every row, or the short listing's."""
    steps = walk.rows
    start = steps[0].time if steps else 0.0
    if everything:
        return [Shown(s, s, brief(s), s.note, [s], s, waits=s.waited is not None)
                for s in steps]
    return [_one(item, number, start) for number, item in enumerate(joins.short(steps), 1)]


def _one(item: object, number: int, start: float) -> Shown:
    if isinstance(item, Again):
        return _band(item, item.steps, repeats.again_words(item, start), "again", number)
    if isinstance(item, Turns):
        return _band(item, item.steps, item.words(start), "turns", number)
    if isinstance(item, Wiring):
        calls = item.rows + ([item.exec] if item.exec else [])
        # The exec bare, as the dups and closes are: it returned, or it
        # would not be in this row.
        text = ", ".join(bare(s) for s in calls)
        return _joined(item, item.last, calls, text, item.words(), number)
    if isinstance(item, Handed):
        calls = [item.fork] + item.closes
        text = ", ".join([brief(item.fork)] + [bare(s) for s in item.closes])
        return _joined(item, item.fork, calls, text, item.words(), number)
    if isinstance(item, Burst):
        drawn = _drawn(item.last, item.rows, number, item.rows[0].text, item.words(),
                       item.last.crossing)
        drawn.repeats = sum(s.repeats for s in item.rows)
        drawn.moved = sum(s.moved or max(0, s.event.value or 0) for s in item.rows)
        return Shown(drawn, item.last, brief(item.rows[0]), item.words(), list(item.rows), item)
    if isinstance(item, Waited):
        step = item.ended
        whole = call_text(step.event)
        drawn = _drawn(step, [step], number, whole, step.note, step.crossing)
        return Shown(drawn, step, brief(step, whole), step.note, [item.begun, step], item,
                     waits=True)
    step = item
    drawn = step if step.number == number else replace(step, number=number)
    return Shown(drawn, step, brief(step), step.note, [step], step,
                 waits=step.waited is not None)


def _joined(item, base: Step, calls: List[Step], text: str, note: str, number: int) -> Shown:
    whole = ", ".join(s.text for s in calls)
    return Shown(_drawn(base, calls, number, whole, note, ""), base, text, note, calls, item)


def _band(item, calls: List[Step], words: str, band: str, number: int) -> Shown:
    """Iterations or turns left out: one row, where the first of them
    began, with the pipes as the last of them left them."""
    last = calls[-1]
    drawn = replace(calls[0], text=words, note="", number=number, after=last.after,
                    whole=last.whole, moment="", crossing="", waited=None,
                    effect=replace(last.effect, added=(), removed=(), implicit=(),
                                   released=(), dropped=()))
    return Shown(drawn, calls[0], words, "", list(calls), item, band=band)


def _drawn(base: Step, calls: Sequence[Step], number: int, whole: str, note: str,
           crossing: str) -> Step:
    """The row a picture draws for calls shown as one: where the first
    stands, its words, and what they did together, the state the last of
    them left."""
    last = max(calls, key=lambda s: s.number)
    effect = base.effect if len(calls) == 1 else _together(calls)
    return replace(base, text=whole, note=note, number=number, after=last.after,
                   whole=last.whole, moment=last.moment, crossing=crossing, effect=effect)


def _together(calls: Sequence[Step]):
    """What calls of one process did together: the descriptors that came
    and went, each pipe's counts from before the first to after the last."""
    last = calls[-1]
    counts: Dict[str, Tuple[Tuple[int, ...], Tuple[int, ...]]] = {}
    for step in calls:
        for key, (before, after) in step.effect.counts.items():
            counts[key] = (counts[key][0] if key in counts else before, after)

    def each(name: str) -> tuple:
        return tuple(dict.fromkeys(x for s in calls for x in getattr(s.effect, name)))

    return replace(last.effect, added=each("added"), removed=each("removed"),
                   implicit=each("implicit"), released=each("released"),
                   dropped=each("dropped"), counts=counts,
                   keys=set().union(*(s.effect.keys for s in calls)),
                   changed=any(s.effect.changed for s in calls),
                   touched=any(s.effect.touched for s in calls))


def causes(shown: Sequence[Shown], found: Sequence[Cause]) -> Tuple[Cause, ...]:
    """The causes between the rows shown: each from the row that stands for
    its first call to the row that stands for its second; none within one
    row, nor to or from a band, which stands for many, nor from a row shown
    after the one it leads to (a vfork that waited stands where it
    returned, after its child's rows: the exec that let it go on says
    what it waited for)."""
    row_of: Dict[int, Shown] = {}
    for row in shown:
        for step in row.calls:
            row_of.setdefault(step.number, row)
    out: List[Cause] = []
    for cause in found:
        a, b = row_of.get(cause.source), row_of.get(cause.target)
        if a is None or b is None or a.step.number >= b.step.number or a.band or b.band:
            continue
        moved = Cause(a.step.number, b.step.number, cause.label)
        if moved not in out:
            out.append(moved)
    return tuple(out)


def pids(shown: Sequence[Shown]) -> List[int]:
    """The processes with a row of their own among those shown."""
    return list(dict.fromkeys(row.base.pid for row in shown if not row.band))


def folded_words(walk: Walk, shown: Sequence[Shown]) -> Optional[str]:
    """"4,814 rows shown as 20, 301 last closes of a pipe left out; --all
    shows all": what the short listing folded, and how to see it all; None
    where it shows every row."""
    if len(shown) >= len(walk.rows):
        return None
    gone = sum(1 for s in walk.rows if joins.gone(s))
    said = f"{wording.number(len(walk.rows))} rows shown as {wording.number(len(shown))}"
    if gone:
        closes = "last close of a pipe" if gone == 1 else "last closes of a pipe"
        said += f", {wording.number(gone)} {closes} left out"
    return said + "; --all shows all"

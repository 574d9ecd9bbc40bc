"""The short listing's rows: where one step of a program takes several
calls, the calls as one row (a fork and the parent's closes after it, a
child's dup2s and closes and its exec, a call that waited and its return);
the closes that free a pipe no one can use any more left out; a loop's
iterations folded (see repeats). It works on the rows steps.build makes and
leaves them as they are; --all shows every row."""

import bisect
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Set, Tuple, Union

from . import repeats
from . import wording
from ..events.calls import EXECS
from .repeats import Again, Turns, channels, child_of, turns
from .steps import Step

# The calls that only copy or close a descriptor: a child's wiring.
WIRING = ("dup", "dup2", "dup3", "close", "close_range")


@dataclass
class Wiring:
    """A child's dup2s and closes before its exec, and the exec, as one row
    where the last of them stands (its tables are those after it); or its
    dup2s and closes before it first does anything else."""

    rows: List[Step]  # the dups and closes
    before: str  # "its exec", "its write"
    exec: Optional[Step] = None
    # (pid, fd): the number of the last row that let that descriptor go
    released: Dict[Tuple[int, int], int] = field(default_factory=dict)

    @property
    def last(self) -> Step:
        return self.exec or self.rows[-1]

    @property
    def closed(self) -> List[int]:
        fds: Set[int] = set()
        for step in self.rows:
            fds.update(fd for _, fd in step.effect.removed)
        for step in self.rows:  # where a dup2 put a copy, the descriptor is open again
            fds.difference_update(fd for _, fd in step.effect.added)
        return sorted(fds)

    def words(self) -> str:
        """"now fd 0 reads pipe [N] and fd 1 writes pipe [M]; it closes 3, 4
        and 5 and becomes /usr/bin/grep": shorter than the rows' notes, which
        --all shows."""
        wired: List[str] = []
        said: List[str] = []
        for step in self.rows:
            if step.event.name in ("close", "close_range"):
                continue
            thing, mode = step.effect.thing, step.effect.mode
            new = [fd for _, fd in step.effect.added]
            if thing is not None and thing.channel and mode in ("read", "write") and \
                    len(new) == 1:
                wired.append(f"fd {new[0]} {'reads' if mode == 'read' else 'writes'} "
                             f"{thing.name}")
            elif step.note:
                said.append(step.note)
        if wired:
            said.insert(0, "now " + wording.listed(wired))
        closes = f"it closes {wording.listed([str(fd) for fd in self.closed])}" \
            if self.closed else ""
        note = self.exec.note if self.exec is not None else ""
        if note.startswith("the child becomes "):
            becomes = note[len("the child "):]
            said.append(f"{closes} and {becomes}" if closes else f"it {becomes}")
        else:
            if closes:
                said.append(closes if self.exec is not None else f"{closes} before "
                            f"{self.before}")
            if note:
                said.append(note)
        said += self._still_held()
        return "; ".join(said)

    def _still_held(self) -> List[str]:
        """The ends it closed that another process holds to the end of the
        trace, as the closes' own rows say: "the writing end of pipe [N] is
        still held by hang fd 4", the fact a wait may turn on. A parent's
        copy that it lets go of later is left to that row."""
        held: Dict[str, List[str]] = {}  # holder: its descriptors, in words
        for step in self.rows:
            thing, mode, after = step.effect.thing, step.effect.mode, step.after
            if step.event.name != "close" or thing is None or not thing.channel or \
                    mode not in ("read", "write") or after is None:
                continue
            view = after.thing(thing.key)
            if view is None:
                continue
            others = [(who, fd) for (who, fd, held), pid in zip(view.holders, view.pids)
                      if held == mode and pid != step.pid and
                      self.released.get((pid, fd), 0) <= step.number]
            end = "reading" if mode == "read" else "writing"
            for who, fd in others:
                held.setdefault(who, []).append(f"fd {fd} (the {end} end of {thing.name})")
        return [f"{who} still holds {wording.listed(fds)}" for who, fds in held.items()]


@dataclass
class Waited:
    """A call that waited and then returned, as one row where it returned:
    "waited 396 µs" says that it waited."""

    begun: Step
    ended: Step


@dataclass
class Handed:
    """A fork, and the parent's closes of the ends it handed to the child,
    that come right after it: "bash forks, and keeps none of the child's
    ends"."""

    fork: Step
    closes: List[Step]

    @property
    def last(self) -> Step:
        return self.closes[-1]

    def words(self) -> str:
        """"child 1105: a copy of every descriptor; it leaves 3 and 5 to the
        child": it closes its copies, and the child holds them still."""
        child = child_of(self.fork)
        fds = wording.listed([str(fd) for s in self.closes for _, fd in s.effect.removed])
        left = all(s.after is not None and s.effect.thing is not None and
                   any(t.key == s.effect.thing.key and child in t.pids for t in s.after.things)
                   for s in self.closes)
        said = f"it leaves {fds} to the child" if left else f"it closes {fds}"
        return "; ".join(p for p in (self.fork.note, said) if p)


@dataclass
class Burst:
    """Reads or writes of one pipe by one process, one after another once
    the rows between them are drawn elsewhere (a child's wiring), as one
    row: as steps.build makes of those with nothing between them."""

    rows: List[Step]

    @property
    def last(self) -> Step:
        return self.rows[-1]

    def words(self) -> str:
        calls = sum(s.repeats for s in self.rows)
        moved = sum(s.moved or max(0, s.event.value or 0) for s in self.rows)
        kind = "reads" if self.rows[0].crossing == "out" else "writes"
        return f"{calls} {kind} like it, one after another, {wording.number(moved)} bytes in all"


Item = Union[Step, Again, Wiring, Waited, Handed, Burst, Turns]


class Crossing:
    """Where the rows shown bear on each pipe: a row that joins calls must
    not reach past a row of another call that bears on a pipe it bears on,
    or one of the two would tell of that pipe as a later call left it."""

    def __init__(self, rows: Sequence[Step]):
        self.rows: Dict[str, List[int]] = {}  # a pipe's key: the numbers of its rows
        for step in rows:
            for key in channels(step):
                self.rows.setdefault(key, []).append(step.number)

    def crossed(self, members: Sequence[Step]) -> bool:
        """A row that is none of these, between the first and the last of
        them, bears on a pipe that one of them bears on."""
        numbers = {m.number for m in members}
        first, last = min(numbers), max(numbers)
        for key in set().union(*(channels(m) for m in members)):
            found = self.rows.get(key, [])
            at = bisect.bisect_right(found, first)
            while at < len(found) and found[at] < last:
                if found[at] not in numbers:
                    return True
                at += 1
        return False

    def runs(self, members: Sequence[Step]) -> List[List[Step]]:
        """The members cut where a row between two of them crosses."""
        out: List[List[Step]] = []
        for member in members:
            if out and not self.crossed([out[-1][-1], member]):
                out[-1].append(member)
            else:
                out.append([member])
        return out


# --- A child's wiring ------------------------------------------------------------

def _wires(step: Step) -> bool:
    """A dup or close that worked and changed no pipe's counts: the
    kernel's open files are as they were, only descriptors came or went."""
    e = step.event
    return e.kind == "call" and e.name in WIRING and not e.failed and step.phase == "whole" \
        and not step.effect.counts and not step.effect.unknown


def wiring(items: Sequence[Item], crossing: Crossing) -> List[Item]:
    """Each child's rows that only copy or close descriptors, from its first
    row on, with the exec that follows them, as one row where the exec
    stands; without an exec, the dups and closes before the first row that
    does anything else, where the last of them stands, when there are two
    or more. A close that lets a pipe's last reader or writer go changes
    the counts, and so stays a row of its own, as does every call that
    failed; and the calls are joined only as far as no other row between
    them bears on their pipes."""
    born = {c for item in items if isinstance(item, Step)
            for c in [child_of(item)] if c is not None}
    leading: Dict[int, List[int]] = {}  # pid: the indices of its wiring rows
    ends: Dict[int, int] = {}  # pid: the index of the row after them
    for i, item in enumerate(items):
        if not isinstance(item, Step) or item.pid not in born or item.pid in ends:
            continue
        if _wires(item):
            leading.setdefault(item.pid, []).append(i)
        else:
            ends[item.pid] = i
    folded: Dict[int, Wiring] = {}  # the index where each stands: the others go
    gone: Set[int] = set()
    released: Dict[Tuple[int, int], int] = {}
    for item in items:
        if isinstance(item, Step):
            for pid, fd in item.effect.removed:
                released[(pid, fd)] = item.number
            for fd, _ in item.effect.released:
                released[(item.pid, fd)] = item.number
    for pid, indices in leading.items():
        after = items[ends[pid]] if pid in ends else None
        execs = isinstance(after, Step) and after.event.name in EXECS and \
            not after.event.failed and after.phase == "whole"
        members = [items[i] for i in indices] + ([after] if execs else [])
        where = {id(items[i]): i for i in indices}
        for run in crossing.runs(members):
            exec_ = run[-1] if execs and run[-1] is after else None
            wires = run[:-1] if exec_ is not None else run
            if not wires or (exec_ is None and len(wires) < 2):
                continue
            at = members.index(wires[-1]) + 1
            wired = Wiring(wires, _before(members[at] if at < len(members) else after), exec_,
                           released)
            if exec_ is not None:
                folded[ends[pid]] = wired
            else:
                folded[where[id(wires[-1])]] = wired
            gone.update(where[id(w)] for w in wires)
    return [folded.get(i, item) for i, item in enumerate(items) if i in folded or i not in gone]


def _before(step: Optional[Step]) -> str:
    if step is None:
        return "the end of the trace"
    e = step.event
    if e.kind in ("exited", "killed"):
        return "its end"
    if e.name in EXECS:
        return "its exec"
    return f"its {e.name}" if e.kind == "call" else "it goes on"


def waited(items: Sequence[Item]) -> List[Item]:
    """Each call that waited and returned as one row, where it returned. A
    call still waiting at the end keeps its row where it began."""
    ends = {id(item.event): i for i, item in enumerate(items)
            if isinstance(item, Step) and item.ends}
    out: List[Item] = []
    begun: Dict[int, Step] = {}
    for item in items:
        if isinstance(item, Step) and item.begins and id(item.event) in ends:
            begun[id(item.event)] = item
        elif isinstance(item, Step) and item.ends and id(item.event) in begun:
            out.append(Waited(begun.pop(id(item.event)), item))
        else:
            out.append(item)
    return out


def gone(step: Step) -> bool:
    """A close, or an end with status 0, that lets the last open file of a
    pipe go when its other side had gone already: no one is left to see end
    of file or to be refused, and nothing can wait on it any more."""
    e = step.event
    if not step.effect.counts or not (e.kind == "call" and e.name == "close" and not e.failed
                                      or e.kind == "exited" and e.status == 0):
        return False
    return all(after[0] == 0 and after[1] == 0 and (before[0] == 0 or before[1] == 0)
               for before, after in step.effect.counts.values())


def handed(items: Sequence[Item], crossing: Crossing) -> List[Item]:
    """Each fork with the parent's closes that follow it as one row, where
    the fork stands: the closes before its next row of any other kind, each
    leaving its pipe's counts as they were (the child, or another, holds
    the same open file still), and none of them taken past a row of
    another call that bears on its pipe, which would tell of the pipe as it
    was before the close."""
    out: List[Item] = []
    taken: Set[int] = set()
    for i, item in enumerate(items):
        if i in taken:
            continue
        if not isinstance(item, Step) or child_of(item) is None:
            out.append(item)
            continue
        closes: List[Step] = []
        for j in range(i + 1, len(items)):
            later = items[j]
            if not isinstance(later, Step) or later.pid != item.pid:
                if isinstance(later, (Step, Wiring)):
                    continue
                break
            if not (_wires(later) and later.event.name == "close") or \
                    crossing.crossed([item, *closes, later]):
                break
            closes.append(later)
            taken.add(j)
        out.append(Handed(item, closes) if closes else item)
    return out


def _moves(step: Item) -> bool:
    return isinstance(step, Step) and step.crossing in ("in", "out") and \
        step.phase == "whole" and step.effect.thing is not None


def bursts(items: Sequence[Item], crossing: Crossing) -> List[Item]:
    """Reads or writes of one pipe by one process that now stand one after
    another as one row, where no row between them bears on that pipe."""
    out: List[Item] = []
    for item in items:
        last = out[-1] if out else None
        first = last.rows[0] if isinstance(last, Burst) else last
        if _moves(item) and _moves(first) and item.pid == first.pid and \
                item.crossing == first.crossing and item.effect.fd == first.effect.fd and \
                item.effect.thing is first.effect.thing and \
                not crossing.crossed([(last.rows[-1] if isinstance(last, Burst) else last),
                                      item]):
            if isinstance(last, Burst):
                last.rows.append(item)
            else:
                out[-1] = Burst([first, item])
            continue
        out.append(item)
    return out


def short(rows: Sequence[Step]) -> List[Item]:
    """The rows the short listing shows."""
    kept = [s for s in rows if not gone(s)]
    crossing = Crossing(kept)
    joined = bursts(waited(handed(wiring(repeats.fold(kept), crossing), crossing)), crossing)
    return turns(joined, _one_call)


def _one_call(item: Item) -> Optional[Step]:
    """The call an item of the short listing stands for, where it is one
    read or write: a Step, or a call that waited, by its return."""
    if isinstance(item, Waited):
        return item.ended
    if isinstance(item, Step) and item.phase == "whole":
        return item
    return None

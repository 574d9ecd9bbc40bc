"""The rows of a walkthrough: one for each call, signal and end, two for a
call that waits (where it begins and where it returns), in the order of the
trace's lines: the order strace saw them, not always the kernel's. Each row has
a note in plain words and the descriptor tables after it; the causes join
one process's row to another's."""

import heapq
import math
import re
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Set, Tuple

from ..events import calls
from ..sources import strace as source_of
from . import moment
from . import wording
from ..events.calls import Event, EXECS, FORKS, READS, WAITS, WRITES
from ..model.model import Effect, Model
from .causes import Cause, causes  # noqa: F401 (the rows' causes, with them)
from .notes import Notes
from .calltext import begun_text, call_text, shorten  # noqa: F401 (call_text: the rows')
from .moment import Snapshot
from .changes import Changes

@dataclass
class Step:
    """One row: a call, a signal or an end, explained."""

    event: Event
    pid: int  # the process (threads are folded into it)
    who: str  # what the process is called at this row
    text: str  # the call as strace showed it, made short
    phase: str = "whole"  # "whole", "begins" (a wait begins) or "ends" (it returns)
    late: bool = False  # a whole row where the call returned, after other processes' rows
    note: str = ""  # what it does, in plain words
    waited: Optional[float] = None  # seconds, where the process waited in it
    # What crosses to or from the pipe or FIFO: "in" (bytes written), "out"
    # (bytes read), "eof", "close", "refused" (a write that failed), "".
    crossing: str = ""
    effect: Effect = field(default_factory=Effect)
    after: Optional[Snapshot] = None  # the tables once this row is done
    number: int = 0  # 1 for the first row shown
    names: Tuple[str, ...] = ()  # every name its process has in the run
    folded: int = 0  # calls left out just before this row, that touch no channel
    repeats: int = 1  # the like reads or writes this row stands for, one after another
    last: Optional[Event] = None  # the last of them, where there are more than one
    moved: int = 0  # the bytes they moved in all
    # Where a picture draws the whole plumbing: "fork", "closes" (the first
    # row after a child's closes before its exec), "exec", "stop" (the
    # last row), or "".
    moment: str = ""
    whole: bool = False  # `after` holds every live table and channel, not only those touched

    @property
    def own_note(self) -> str:
        """The note without the "waited 396 µs: " that a row where a wait
        ended begins with."""
        return _WAITED.sub("", self.note)

    @property
    def begins(self) -> bool:
        return self.phase == "begins"

    @property
    def ends(self) -> bool:
        return self.phase == "ends"

    @property
    def lines(self) -> Tuple[int, int]:
        """The trace's lines of the first call this row stands for and of
        the last (where it returns)."""
        first, last = self.event, self.last or self.event
        return first.line, last.end_line if self.final else last.line

    @property
    def time(self) -> float:
        return self.event.end if self.ends or self.late else self.event.start

    @property
    def final(self) -> bool:
        """The row that stands for the whole call: the check counts these."""
        return not self.begins or self.event.pending

    @property
    def changed(self) -> bool:
        """The row changed who holds a pipe or FIFO, or what is in it."""
        return self.effect.changed


@dataclass
class Walk:
    """The rows, the model they were made with, and who is who."""

    rows: List[Step]
    model: Model
    columns: Tuple[int, ...]  # pids, in the order they appear
    names: Dict[int, Tuple[str, ...]]  # every name of each process, in order
    folded: int = 0  # calls left out, that touch no pipe, FIFO or socket pair
    hidden: Tuple[int, ...] = ()  # processes left out, that never held one
    with_pids: bool = False  # a process is named with its pid, as for any command
    states: Optional[Changes] = None  # every row's state, as what changed (build's `states`)

    def column_name(self, pid: int) -> str:
        names = self.names.get(pid, (str(pid),))
        return " → ".join(names) + (f" {pid}" if self.with_pids else "")

    def channels(self) -> List[str]:
        """The keys of the pipes, FIFOs and socket pairs the trace made."""
        return [t.key for t in self.model.unique_things() if t.channel and t.made]

    def tag(self, pid: int, name: str) -> str:
        """A process as a table or row names it, at one moment."""
        return f"{name} {pid}" if self.with_pids else name


# --- Rows ---------------------------------------------------------------------

_WAITED = re.compile(r"^waited [^:]*: ")


def _split(event: Event) -> bool:
    """It may take two rows: where it begins and where it returns."""
    return event.kind == "call" and (event.pending or event.split or
                                     event.duration >= source_of.WAIT_SECONDS)


def _moments(events: List[Event], source) -> Iterator[Tuple[str, Event]]:
    """(phase, event) in the order of the trace's lines: a call that waits
    as two, where it begins and where it returns; any other as one, where
    it begins, for the kernel carries out a call that does not wait at
    once, however late strace shows its return; or, where its result says
    that it ran only after what came between (a read of bytes written
    since, an EPIPE from a reader that left since), where it returns (phase
    "late"). Both are asked as the call begins, of the model as it stands
    then."""
    ends: List[Tuple[int, int, str, Event]] = []
    for number, event in enumerate(events):
        while ends and ends[0][0] < event.line:
            _, _, phase, done = heapq.heappop(ends)
            yield phase, done
        if not _split(event):
            yield "whole", event
        elif source.would_wait(event):
            yield "begins", event
            if not event.pending:
                heapq.heappush(ends, (event.end_line, number, "ends", event))
        elif event.end_line > event.line and source.ran_late(event):
            heapq.heappush(ends, (event.end_line, number, "late", event))
        else:
            yield "whole", event
    while ends:
        _, _, phase, done = heapq.heappop(ends)
        yield phase, done


def _crossing(step: Step) -> str:
    e, effect = step.event, step.effect
    thing = effect.thing
    if e.kind != "call" or thing is None or not thing.channel or not thing.made or step.begins:
        return ""
    if effect.mode == "path":
        return ""
    if e.name in WRITES:
        if e.errno == "EPIPE":
            return "refused"
        return "in" if (e.value or 0) > 0 else ""
    if e.failed:
        return ""
    if e.name in READS:
        return "eof" if e.value == 0 else "out"
    return "close" if e.name == "close" else ""


def _channels(effect: Effect) -> Set[str]:
    """The pipes, FIFOs and socket pairs a row bears on."""
    keys = set(effect.counts) | effect.keys
    if effect.thing is not None and effect.thing.channel:
        keys.add(effect.thing.key)
    return keys


def _told(event: Event, pid: int, shown: List[int]) -> bool:
    """An event that touches no pipe and is a row all the same: a SIGPIPE;
    a call still waiting at the stop; a signal that interrupts a call or
    kills, and an end by a signal, of a process the rows show."""
    if event.kind == "signal":
        return event.name == "SIGPIPE" or (pid in shown and event.fatal)
    if event.kind == "killed":
        return pid in shown
    return event.kind == "call" and (event.pending or (
        event.interrupted and event.signal is not None and event.signal.fatal and
        pid in shown))


def _relevant(step: Step, shown: List[int]) -> bool:
    """A row that changes who holds a pipe, FIFO or socket pair, or what is
    in it; reads or writes one; starts, execs or ends a process that holds
    one; waits; or is one _told() keeps. A look at a descriptor (a stat, an
    ioctl) changes nothing, and is left out with the calls that touch no
    pipe at all."""
    e, effect = step.event, step.effect
    if effect.changed or step.crossing or _told(e, step.pid, shown):
        return True
    if e.kind == "call" and e.pending and not step.ends:
        return True  # a wait that lasts to the stop: what the learner asks about
    if not effect.touched:
        return False
    if e.kind in ("exited", "killed") or step.begins or e.pending:
        return True
    if e.kind != "call":
        return False
    thing = effect.thing
    return e.name in FORKS or e.name in EXECS or e.name == "close" or \
        (thing is not None and thing.channel and
         (e.name in READS or e.name in WRITES))


def build(events: List[Event], held: str = "", given=None, known=None, fold: bool = False,
          strict: bool = True, whole_states: bool = False, moments: bool = False,
          every: bool = False, states: bool = False) -> Walk:
    """The rows in the trace's order, each with the tables after it.

    `fold`: leave out every row that touches no pipe, FIFO or socket pair
    (counted on the next row shown), and every process that never held one,
    and show the like reads or writes of one process one after another as
    one row; each row then keeps the tables it bears on, unless
    `whole_states`, or, with `moments`, at the rows a picture draws the
    whole plumbing. `every` (with `fold`): its words, but every call,
    signal and end a row of its own. `states`: keep every row's whole
    state too, as what changed (Walk.states), as the JSON writes it."""
    shown = source_of.kinds(events)
    if given is None or any(not label for label, *_ in given.values()):
        given = source_of.learn_given(events, given, known, shown)
    model = Model(strict=strict)
    source = source_of.Source(model, events, given, known, shown)
    changes = Changes(model) if states else None
    notes = Notes(events, held, terse=fold)
    skips, merges = fold and not every, fold and not every
    rows: List[Step] = []
    order: List[int] = []  # the processes, as their first row comes
    begun: Dict[int, Step] = {}
    bursts: Dict[Tuple[int, str, str], Step] = {}
    latest: Dict[str, Step] = {}  # each channel's latest row shown
    skipped = 0
    closer: Optional[int] = None  # a child whose last row shown was a close before its exec
    living: Tuple[Set[int], Set[str]] = (set(), set())  # as the last moment found them
    for phase, event in _moments(events, source):
        process = model.process(event.tid or event.pid)
        who = process.name if process is not None and process.alive else ""
        late = phase == "late"
        if late:
            phase = "whole"
        if phase == "begins":
            effect = source.begin(event)
        elif phase == "ends":
            effect = source.end(event)
            first = begun.get(id(event))
            if first is not None and effect.thing is None:
                # What the call works on, as its beginning found it.
                effect.thing, effect.mode, effect.fd = first.effect.thing, first.effect.mode, \
                    first.effect.fd
                effect.before = first.effect.before if not effect.counts else effect.before
        else:
            effect = source.apply(event)
        process = source.current
        if changes is not None:
            changes.saw(event, effect, process)
        who = who or process.name
        if event.kind == "call" and event.name in EXECS and not event.failed and \
                process.first and process.execs == 1:
            who = process.name  # the tracer's child, until its exec, is no one yet
        # The return of a call whose beginning is a row is a row too.
        returns = phase == "ends" and id(event) in begun
        if skips and not effect.touched and not effect.changed and not returns and \
                not _told(event, process.pid, order):
            skipped += 1  # touches no pipe: most rows of a large run
            continue
        key = _burst(process.pid, phase, event, effect) if merges else None
        burst = bursts.get(key) if key else None
        if burst is not None and latest.get(key[2]) is burst:
            # Reads or writes of one pipe by one process, one after another
            # with no row between that bears on that pipe, are one row,
            # with the pipe as the last of them left it.
            burst.repeats += 1
            burst.last = event
            burst.moved += calls.moved(event)
            burst.effect.counts.update(effect.counts)
            burst.after = _refreshed(model, burst)
            if changes is not None:
                changes.mark(burst)
            continue
        # The row, without its text yet: more of them are left out still.
        step = Step(event, process.pid, who, "", phase, late=late, effect=effect)
        step.crossing = _crossing(step)
        if skips and not _relevant(step, order) and not returns or \
                not every and not effect.touched and calls.loader_work(event):
            skipped += 1
            continue
        for touched in _channels(effect):
            latest[touched] = step
        if key:
            bursts[key] = step
            step.moved = calls.moved(event)
        step.text = begun_text(event) if phase == "begins" else \
            f"... = {shorten(event.result)}" if phase == "ends" else call_text(event)
        if phase == "ends" and id(event) in begun:
            step.waited = event.end - event.start
        if phase == "begins":
            begun[id(event)] = step
            step.waited = (event.end - event.start) if not event.pending else None
        step.note = notes.note(step, model)
        if effect.unknown:
            # What the model cannot know, said on the row rather than guessed.
            said = "; ".join(u.split(": ", 1)[-1] for u in effect.unknown)
            step.note = f"{step.note} ({said})" if step.note else said
        if step.ends and step.waited is not None:
            waited = wording.duration(step.waited, micros_below=0.01, seconds_from=math.inf)
            step.note = f"waited {waited}: {step.note}"  # as _WAITED finds it
        step.folded = skipped if skips else 0
        skipped = 0
        step.moment, closer = _moment(step, model, closer)
        step.whole = not fold or whole_states or (moments and bool(step.moment))
        step.after, living = _after(model, step, fold and not whole_states, living)
        if changes is not None:
            changes.mark(step)
        rows.append(step)
        if process.pid not in order:
            order.append(process.pid)
    stopped = source.stop()
    if changes is not None:
        changes.saw(None, stopped, None)
    if stopped.counts and rows:
        # What a write still waiting at the stop tells of its pipe.
        rows[-1].after = _after(model, rows[-1], fold and not whole_states, living)[0]
        if changes is not None:
            changes.mark(rows[-1])
    if rows:
        rows[-1].moment = "stop"
        # Whole as it stood after it: so where nothing was left out since.
        last = rows[-1]
        if moments and not last.whole and not skipped and last.repeats == 1:
            last.whole, last.after = True, _living(model, living)[0]
    for number, step in enumerate(rows, 1):
        step.number = number
        if step.repeats > 1:
            kind = "reads" if step.event.name in READS else "writes"
            step.note = f"{step.repeats} {kind} like it, one after another, " \
                        f"{wording.number(step.moved)} bytes in all"
    names = {pid: tuple(model.processes[pid].names) for pid in order}
    for step in rows:
        step.names = names[step.pid]
    walk = Walk(rows, model, tuple(order), names,
                folded=sum(s.folded for s in rows) + skipped if skips else 0, with_pids=fold,
                states=changes)
    if skips:
        walk.hidden = tuple(pid for pid in model.processes if pid not in names)
    return walk


def _moment(step: Step, model: Model, closer: Optional[int]) -> Tuple[str, Optional[int]]:
    """Whether a row is a moment whose whole plumbing a picture draws, and
    the child (if any) whose closes before its exec this row follows."""
    e = step.event
    process = model.process(step.pid)
    closing = e.kind == "call" and e.name in ("close", "close_range") and not e.failed and \
        process is not None and not process.first and process.execs == 0
    if e.kind == "call" and not e.failed and not step.ends and e.name in FORKS and \
            (e.value or 0) > 0 and e.value != step.pid and e.value in model.processes:
        kind = "fork"
    elif e.kind == "call" and not e.failed and not step.begins and e.name in EXECS:
        kind = "exec"
    elif closer is not None and not (closing and step.pid == closer):
        kind = "closes"
    else:
        kind = ""
    return kind, (step.pid if closing else None)


def _burst(pid: int, phase: str, e: Event,
           effect: Effect) -> Optional[Tuple[int, str, str]]:
    """(process, "read" or "write", channel) of a row that only moves bytes."""
    if phase != "whole" or e.kind != "call" or e.failed or not e.value or \
            effect.added or effect.removed or effect.thing is None or not effect.thing.channel:
        return None
    if e.name in READS:
        return (pid, "read", effect.thing.key)
    if e.name in WRITES:
        return (pid, "write", effect.thing.key)
    return None


def _after(model: Model, step: Step, living_only: bool, living):
    """The row's tables as the model stands now: the whole state, or (of a
    long run) the living part of it, or only what the row bears on; and
    what the next moment is to be told."""
    if living_only and step.whole:
        return _living(model, living)
    return (moment.snapshot(model) if step.whole else _touched(model, step)), living


def _refreshed(model: Model, burst: Step) -> Snapshot:
    """A burst's row with the channel's counts and bytes as they are now; its
    tables are as they were, as reads and writes change none."""
    keys = [t.key for t in burst.after.things]
    now = moment.snapshot(model, (), keys)
    return Snapshot(burst.after.tables, now.things, burst.after.files)


def _living(model: Model, before: Tuple[Set[int], Set[str]]):
    """A moment's whole state, as a picture and a page need it: every live
    process's table, with those that have ended since the last moment, and
    every channel open or waited on, with those gone since, and what the
    tables hold. Ended processes and gone pipes of a long run are not made
    again at every moment. Also what the next moment is to be told."""
    pids = {p.pid for p in model.processes.values() if p.alive}
    keys = {t.key for t in model.unique_things() if t.channel and t.made and (
        t.readers or t.writers or t.waiting_readers or t.waiting_writers)}
    held = {slot.thing.key for pid in pids for slot in model.processes[pid].table.slots.values()}
    return moment.snapshot(model, pids | before[0], keys | before[1] | held), (pids, keys)


def _touched(model: Model, step: Step) -> Snapshot:
    """The tables a row of any command bears on: its process's, those that
    gained or lost a descriptor, and those of every holder of the pipes it
    touched; with those pipes. A run of a thousand processes keeps only
    these at each row."""
    effect = step.effect
    keys = set(effect.counts) | effect.keys
    if effect.thing is not None and effect.thing.channel:
        keys.add(effect.thing.key)
    pids = {step.pid} | {pid for pid, _ in effect.added + effect.removed}
    for pid, fd in effect.added:  # a fork's copies bear on the pipes they lead to
        process = model.processes.get(pid)
        slot = process.table.slots.get(fd) if process is not None else None
        if slot is not None and slot.thing.channel:
            keys.add(slot.thing.key)
    e = step.event
    child = model.processes.get(e.value) if e.kind == "call" and e.name in FORKS and \
        step.ends and e.value else None
    if child is not None and child.alive:  # a vfork's return: the child as it stands
        pids.add(child.pid)
        keys.update(s.thing.key for s in child.table.slots.values() if s.thing.channel)
    for key in keys:
        thing = model.things.get(key)
        if thing is not None:
            pids.update(h.pid for h in model.holders(thing))
    return moment.snapshot(model, pids, keys, files=False)


def problems(rows: List[Step]) -> List[str]:
    """Where the tables and the trace disagree."""
    return [p for step in rows for p in step.effect.problems]


def now(model: Model, pids) -> Walk:
    """One row, the tables as they stand: what /proc shows of a tree now."""
    first = pids[0]
    process = model.processes[first]
    event = Event(first, 0.0, "now", "now")
    effect = Effect(changed=True)
    step = Step(event, first, process.name, "as /proc shows it now", effect=effect,
                after=moment.snapshot(model), number=1)
    order = [p for p in pids if p in model.processes] + \
        [p for p in model.processes if p not in pids]
    names = {pid: tuple(model.processes[pid].names) for pid in order}
    step.names = names[first]
    step.note = ", ".join(f"{model.processes[p].name} {p}" for p in order)
    return Walk([step], model, tuple(order), names, with_pids=True)

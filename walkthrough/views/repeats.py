"""What is alike, and folded so that a run of any command, or a tree of
any size, fits a screen: a loop's iterations (the rows cut into
iterations, each iteration's shape, and the runs of iterations that are
the same as one shown in full, counted on one line: "the same 499 more
times"); and, at a moment, processes alike but for their pids and their
pipes' numbers, the links of a chain of waits, and the sentences said of
them. Every view asks this module what is alike; it leaves what it is
given as it is, and --all folds nothing."""

import re
from dataclasses import dataclass, field
from typing import (Callable, Dict, Hashable, List, Optional, Sequence, Set, Tuple, TypeVar,
                    Union)

from . import wording
from ..events.calls import EXECS, FORKS, READS, WAITS, WRITES
from ..model.model import CHANNELS, Model
from .moment import Snapshot, ThingView
from .steps import Step

# Below this many rows an iteration is shown again rather than counted: the
# line that counts it would save nothing. So with processes, links and
# sentences alike: below this many, each is told.
SMALLEST = 3


@dataclass
class Again:
    """Iterations left out, each the same as one shown in full."""

    times: int
    pids: List[int]  # the processes they started
    start: float  # when the first of them began
    end: float  # when the last of them ended
    rows: int  # the rows they stand for
    like: float  # when the one shown began
    after_it: bool  # it is the one just above
    steps: List[Step] = field(default_factory=list)  # the rows left out, in order



@dataclass
class Turns:
    """A write and a read that take turns on one pipe, the same turn again
    and again but for times and sizes, after the first turn shown in full:
    one row, with the pipe as the last of them left it."""

    times: int  # the turns left out
    writer: str  # who writes, as the rows name it
    reader: str
    pipe: str  # its name
    moved: int  # the bytes they wrote in all
    start: float  # when the first of them began
    end: float  # when the last of them ended
    last: Step  # the last call of the last of them
    steps: List[Step] = field(default_factory=list)  # the rows left out, in order

    def words(self, start: float) -> str:
        """"seq and tail take turns the same way 96 more times, 393,216
        bytes in all, until 52.1 ms"."""
        times = "once more" if self.times == 1 else f"{wording.number(self.times)} more times"
        return f"{self.writer} and {self.reader} take turns the same way {times}, " \
               f"{wording.plural(self.moved, 'byte')} through {self.pipe} in all, until " \
               f"{wording.duration(self.end - start)}"


# --- Iterations -----------------------------------------------------------------

def child_of(step: Step) -> Optional[int]:
    """The child a fork row started."""
    e = step.event
    if e.kind == "call" and e.name in FORKS and not e.failed and (e.value or 0) > 0 \
            and not step.ends:
        return e.value
    return None


def channels(step: Step) -> Set[str]:
    """The pipes, FIFOs and socket pairs a row bears on."""
    effect = step.effect
    keys = set(effect.counts) | effect.keys
    if effect.thing is not None and effect.thing.channel:
        keys.add(effect.thing.key)
    return keys


def units(rows: Sequence[Step]) -> List[Tuple[int, int]]:
    """The rows cut where nothing made since the last cut is left: every
    pipe first seen since has had its last row, and so has every process
    started since. A loop of small pipelines is cut between iterations; the
    processes and pipes that outlive them (the shell that loops) do not
    hold a cut open. [start, end) of each piece, in order."""
    last: Dict[Hashable, int] = {}
    born: Dict[int, int] = {}
    for i, step in enumerate(rows):
        last[step.pid] = i
        for key in channels(step):
            last[key] = i
        child = child_of(step)
        if child is not None:
            born.setdefault(child, i)
            last[child] = max(last.get(child, i), i)
    cuts: List[Tuple[int, int]] = []
    start, until = 0, -1
    seen: Set[str] = set()
    for i, step in enumerate(rows):
        for key in channels(step):
            if key not in seen:
                seen.add(key)
                until = max(until, last[key])
        child = child_of(step)
        if child is not None and born.get(child) == i:
            until = max(until, last[child])
        if step.pid in born and born[step.pid] >= start:
            until = max(until, last[step.pid])
        if until <= i:
            cuts.append((start, i + 1))
            start, until = i + 1, -1
    if start < len(rows):
        cuts.append((start, len(rows)))
    return cuts


_NUMBER = re.compile(r"\d+")
_BYTES = re.compile(r"\b\d[\d,]* bytes?\b")
_TIME = re.compile(r"\b\d+(?:\.\d+)? (?:µs|ms|s)\b")
_STRING = re.compile(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?')
# Who else still holds an end a process closes: which of them had closed
# theirs already is the order in which they took turns.
_HELD = re.compile(r"(still held by) [^;]*")


def shape(rows: Sequence[Step]) -> Hashable:
    """What makes two iterations the same: the same processes, each named
    as the other's (by what it is called, and by its place among the
    children of its parent), each making the same calls in its own order
    (an exec of the same program with the same arguments), with the same
    notes; once pids, pipe numbers, times, byte counts and the bytes
    themselves are set aside, and the order in which the processes took
    turns: `echo $i` writes 2 bytes, then 3, and is the same echo.

    A call that waited and then returned is the same as one that returned
    at once: how long it waited is a matter of time. So is who else still
    held an end that a process closed. A call still waiting at the end is
    not the same as one that returned."""
    children: Dict[int, List[int]] = {}
    for step in rows:
        child = child_of(step)
        if child is not None:
            children.setdefault(step.pid, []).append(child)
    parent = {c: p for p, cs in children.items() for c in cs}
    known: Dict[int, str] = {}

    def ident(pid: int, depth: int = 0) -> str:
        if pid not in known:
            up = parent.get(pid)
            known[pid] = f"{ident(up, depth + 1)}.{children[up].index(pid)}" \
                if up is not None and depth < 64 else str(pid)
        return known[pid]

    # Pipes by who named them first, and how many that process had named before.
    pipes: Dict[str, str] = {}
    count: Dict[int, int] = {}
    for step in rows:
        for key in sorted(channels(step)):
            if key not in pipes:
                number = count.get(step.pid, 0)
                count[step.pid] = number + 1
                pipes[key] = f"{ident(step.pid)}#{number}"
    numbers = {n: f"P{name}" for key, name in pipes.items() for n in _NUMBER.findall(key)}
    numbers.update((str(pid), f"p{ident(pid)}") for pid in set(known) | set(parent) |
                   {s.pid for s in rows})

    def plain(text: str, strings: bool = False) -> str:
        text = _HELD.sub(r"\1 others", text if strings else _STRING.sub('"…"', text))
        text = _TIME.sub("#", _BYTES.sub("# bytes", text))
        return _NUMBER.sub(lambda m: numbers.get(m[0], m[0]), text)

    own: Dict[str, List[Hashable]] = {}
    for step in rows:
        e = step.event
        if step.begins and not e.pending:
            continue  # its return stands for it, as for a call that did not wait
        note = step.own_note if step.ends else step.note
        # A read's or write's text is its bytes and their count; any other
        # call's is the call, an exec's strings (the program and its
        # arguments) with it.
        text = "" if e.name in READS or e.name in WRITES or step.ends else \
            plain(step.text, strings=e.name in EXECS)
        own.setdefault(ident(step.pid), []).append(
            (e.kind, e.name, e.errno, e.pending, e.status, _value(step), step.crossing,
             step.effect.fd, step.repeats > 1, text, plain(note)))
    names = {ident(s.pid): s.names for s in rows}
    return tuple(sorted((who, names[who], tuple(keys)) for who, keys in own.items()))


def _value(step: Step) -> Hashable:
    """What a call returned, less what is set aside: a count of bytes (but
    not end of file) and a pid."""
    e = step.event
    if e.kind != "call" or e.failed or e.value is None:
        return None
    if e.name in READS or e.name in WRITES:
        return "end of file" if e.value == 0 else "bytes"
    if e.name in FORKS or e.name in WAITS:
        return "pid"
    return e.value


def fold(rows: Sequence[Step]) -> List[Union[Step, Again]]:
    """The rows, with each iteration that is the same as one shown before it
    left out and counted: a run of them on one line. An iteration that
    differs is shown in full, and so is one with a call still waiting at the
    end: the blocked calls are never folded away."""
    items: List[Union[Step, Again]] = []
    shown: Dict[Hashable, float] = {}
    last_shown: Optional[Hashable] = None
    run: Optional[Again] = None
    run_shape: Optional[Hashable] = None
    for start, end in units(rows):
        unit = rows[start:end]
        waits = any(s.event.pending for s in unit)
        key = shape(unit) if end - start >= SMALLEST and not waits else None
        if key is not None and key in shown:
            pids = [c for c in map(child_of, unit) if c is not None]
            if run is not None and run_shape == key:
                run.times += 1
                run.pids += pids
                run.end = unit[-1].time
                run.rows += len(unit)
                run.steps += unit
            else:
                run = Again(1, pids, unit[0].time, unit[-1].time, len(unit), shown[key],
                            last_shown == key, list(unit))
                run_shape = key
                items.append(run)
            continue
        run = None
        if key is not None:
            shown.setdefault(key, unit[0].time)
            last_shown = key
        items.extend(unit)
    return items


# --- Turns ------------------------------------------------------------------------

def turns(items: Sequence[object], step_of) -> List[object]:
    """Each run of a write and a read of one pipe by two processes, taking
    turns (nothing between them: no other row bears on the pipe), each turn
    the same as the first but for times and sizes, as the first turn and
    one row for the rest. `step_of`: the Step an item stands for (a call
    that waited: its return), or None."""
    out: List[object] = []
    at = 0
    while at < len(items):
        first = _turn(items, at, step_of)
        if first is None:
            out.append(items[at])
            at += 1
            continue
        like = shape(first)
        end = at + 2
        while end + 1 < len(items):
            pair = _turn(items, end, step_of)
            if pair is None or pair[0].pid != first[0].pid or shape(pair) != like:
                break
            end += 2
        folded = (end - at) // 2 - 1
        out += items[at:at + 2]
        if folded < SMALLEST - 1:
            out += items[at + 2:end]
        else:
            rest = [step_of(item) for item in items[at + 2:end]]
            out.append(Turns(folded, first[0].who, first[1].who,
                             first[0].effect.thing.name,
                             sum(s.moved or max(0, s.event.value or 0) for s in rest[::2]),
                             rest[0].event.start, rest[-1].time, rest[-1], rest))
        at = end
    return out


def _turn(items: Sequence[object], at: int, step_of) -> Optional[List[Step]]:
    """The write and the read at `at`, where they are a turn."""
    if at + 1 >= len(items):
        return None
    write, read = step_of(items[at]), step_of(items[at + 1])
    if write is None or read is None or write.pid == read.pid or \
            write.crossing != "in" or read.crossing != "out":
        return None
    thing = write.effect.thing
    if thing is None or read.effect.thing is not thing or thing.kind not in ("pipe", "fifo"):
        return None
    return [write, read]


def pid_ranges(pids: Sequence[int], most: int = 3) -> str:
    """"1104–1106, 1110–1190 and 1200": pids as ranges, the first and last
    few where there are many."""
    spans: List[List[int]] = []
    for pid in sorted(set(pids)):
        if spans and pid == spans[-1][1] + 1:
            spans[-1][1] = pid
        else:
            spans.append([pid, pid])
    words = [f"{a}–{b}" if b > a else f"{a}" for a, b in spans]
    if len(words) > most:
        return ", ".join(words[:most - 1]) + ", … " + words[-1]
    return wording.listed(words)


def again_words(again: Again, start: float) -> str:
    """"the same 499 more times, to 9.9 s (pids 1104–2600)"."""
    times = "once more" if again.times == 1 else f"{wording.number(again.times)} more times"
    like = "" if again.after_it else \
        f" as the one at {wording.duration(again.like - start)},"
    return f"the same{like} {times}, until {wording.duration(again.end - start)}" + \
        (f" (pids {pid_ranges(again.pids)})" if again.pids else "")



# --- Alike at a moment: processes, links of a chain, sentences ---------------------

Item = TypeVar("Item")


def groups(items: Sequence[Item], shape: Callable[[Item], Hashable]) -> List[List[Item]]:
    """The items gathered by their shape, each group where its first one
    stands."""
    found: Dict[Hashable, List[Item]] = {}
    for item in items:
        found.setdefault(shape(item), []).append(item)
    return list(found.values())


def runs(items: Sequence[Item], shape: Callable[[Item], Hashable]) -> List[List[Item]]:
    """The items cut where their shape changes: each piece alike through."""
    cut: List[List[Item]] = []
    last: Hashable = object()
    for item in items:
        key = shape(item)
        if cut and key == last:
            cut[-1].append(item)
        else:
            cut.append([item])
            last = key
    return cut


def waiting_shape(model: Model, pid: int) -> Hashable:
    """What makes two processes wait alike: the same name, blocked in the
    same call on the same descriptor, on the same kind of pipe or socket
    pair (which one is set aside), or on the same FIFO or file."""
    process = model.process(pid)
    waiting = model.waits_on(pid)
    if waiting is None:
        return (process.name if process is not None else None, None)
    thing = waiting.thing
    on = None if thing is None else thing.kind if thing.kind in ("pipe", "socketpair") \
        else thing.name
    return (process.name, waiting.kind, waiting.words, on)


def process_shape(model: Model, moment: Snapshot, pid: int,
                  *more: Hashable) -> Hashable:
    """What makes two processes alike at a moment, but for their pids and
    their pipes' numbers: they wait alike (waiting_shape), and hold the same
    table, each descriptor by its number, its access mode and close-on-exec
    flag, leading to the same file or FIFO, or to a pipe or socket pair in
    the same place among the table's own (so that both ends of one pipe are
    told from the ends of two). `more`: what else the caller tells apart."""
    table = moment.table_of(pid)
    if table is None:
        return (waiting_shape(model, pid), None, more)
    own: Dict[str, int] = {}
    slots = []
    for slot in table.slots:
        thing = moment.thing(slot.thing)
        if thing is not None and thing.kind in CHANNELS:
            what: Hashable = (thing.kind, own.setdefault(slot.thing, len(own)),
                              None if thing.kind in ("pipe", "socketpair") else thing.name)
        else:
            what = slot.name
        slots.append((slot.fd, slot.mode, slot.cloexec, what))
    return (waiting_shape(model, pid), table.alive, tuple(slots), more)


def thing_shape(view: ThingView) -> Hashable:
    """What makes two pipes, FIFOs or socket pairs alike, but for their
    numbers: the same kind, counts and bytes (a FIFO by its name too)."""
    return (view.kind, view.name if view.kind not in ("pipe", "socketpair") else None,
            view.readers, view.writers, view.waiting_readers, view.waiting_writers,
            view.descriptors("read", "both"), view.descriptors("write", "both"),
            view.buffered, view.most, view.bytes_known, view.capacity, view.toward,
            view.flight, view.made)


_PIPE_NUMBER = re.compile(r"\[\d+\]")
_PID = re.compile(r"\((\d+)\)")


def unnumbered(text: str) -> str:
    """Words with the pipes' and sockets' numbers set aside: "pipe [#]"."""
    return _PIPE_NUMBER.sub("[#]", text)


def sentence_shape(text: str, pid: int, pids: Set[int]) -> str:
    """What makes two sentences alike: the same words, once the pipes'
    numbers, the pids named ("cat (5)") and the times are set aside, as
    for a loop's iterations; the process's own pid is kept apart from the
    others', so that one that waits on itself is told from one that waits
    on another."""
    def mark(m: "re.Match[str]") -> str:
        number = int(m[1])
        return "(self)" if number == pid else "(#)" if number in pids else m[0]
    return _PID.sub(mark, _TIME.sub("#", unnumbered(text)))


def timed(text: str) -> bool:
    """Whether words tell a time, which sentence_shape sets aside."""
    return _TIME.search(text) is not None


def link_shape(edge, names: Dict[int, str]) -> Hashable:
    """What makes two links of a chain of waits alike (waitfor.Edge): a
    waiter of the same name waits in the same call, on the same kind of
    pipe, for a process that holds its end as the same descriptor, made at
    the same line of its source. Who that process is, is the next link's."""
    name = names.get(edge.waiter, "").rsplit(" (", 1)[0]
    return (name, edge.call, edge.kind, unnumbered(edge.on), edge.releaser is None,
            edge.releaser == edge.waiter, edge.fd, edge.side, edge.at, unnumbered(edge.made))


def like_words(pids: Sequence[int], name: str) -> str:
    """"299 processes like cat 5672 (pids 5672–5970)": a group of processes
    alike, by the first of them."""
    return f"{wording.plural(len(pids), 'process')} like {name} {pids[0]} " \
           f"(pids {pid_ranges(pids)})"


def ends_words(names: Sequence[str]) -> str:
    """"cat (5672) … cat (5971)": a run by its two ends; all of it where
    it is short."""
    return wording.listed(names) if len(names) <= SMALLEST else f"{names[0]} … {names[-1]}"

"""Why does it still wait? For every process that waits on a pipe, FIFO or
socket pair as the trace (or /proc) stands, the descriptors that keep it
waiting, each with the step where its process got it; and the ends that a
process carried into itself and never used, which is how a reader comes to
wait for ever.

The answer is drawn from the model's state, whatever fed it: the trace of
a run stopped at its time-out, or /proc of a process tree running now.
Where a source could not see every process, the answer says so, and
claims no "none"."""

from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

from ..events.calls import Event, SIGNAL_WAITS
from ..events import sourcelines
from ..model.model import MODES, Model, Process, Slot, Thing, Unused, Waiting
from . import repeats
from .wording import duration, named, number, plural


@dataclass(frozen=True)
class Holder:
    """One descriptor on the other side: which process, which descriptor,
    and how it came to hold it."""

    pid: int
    who: str
    fd: int
    how: str  # "from its pipe2 at 1.2 ms and never closed", "waiting in its open"


@dataclass
class Wait:
    pid: int
    who: str
    call: str  # "read(0)"
    on: str  # "pipe:[2043915]", "my_pipe"
    what: str  # "read", "write", "open", "wait", "other"
    holders: List[Holder] = field(default_factory=list)
    sentence: str = ""
    thing: Optional[str] = None  # the key of what it waits on
    fd: Optional[int] = None
    folded: str = ""  # the sentence with like processes counted, where that is shorter


@dataclass
class Leak:
    pid: int
    who: str
    fd: int
    on: str
    sentence: str
    thing: str = ""
    mode: str = ""
    kept: bool = False  # kept across an exec (else: got at a fork)


@dataclass
class Answer:
    waits: List[Wait] = field(default_factory=list)
    leaks: List[Leak] = field(default_factory=list)
    unknown: List[str] = field(default_factory=list)  # what the source cannot tell
    graph: Optional[object] = None  # waitfor.Graph: who waits for whom, where asked

    @property
    def clean(self) -> bool:
        return not self.waits and not self.leaks

    def text(self) -> str:
        lines = [w.sentence for w in self.waits] + [leak.sentence for leak in self.leaks]
        lines += self.unknown
        return "\n".join(lines) + ("\n" if lines else "")

    def told(self, fold: bool) -> List[str]:
        """Each wait's sentence; with `fold`, the sentences of processes that
        wait alike told once, with how many more there are."""
        if not fold:
            return [w.sentence for w in self.waits]
        pids = {w.pid for w in self.waits} | {h.pid for w in self.waits for h in w.holders}
        lines = []
        for group in repeats.groups(self.waits, lambda w: repeats.sentence_shape(
                w.folded or w.sentence, w.pid, pids)):
            if len(group) < repeats.SMALLEST:
                lines += [w.folded or w.sentence for w in group]
                continue
            first = group[0].folded or group[0].sentence
            but = "pids, pipes' numbers and times" if repeats.timed(first) else \
                "pids and pipes' numbers"
            lines.append(first)
            lines.append(f"So do {named(len(group) - 1, group[0].who, 'more ')}, alike but "
                         f"for their {but} (pids "
                         f"{repeats.pid_ranges([w.pid for w in group[1:]])}).")
        return lines


class Clock:
    """Times as the rows show them: from the first row's; and the line of
    the source that made the call, where known ("12 µs (hang.c:7)"). With
    no start (/proc of a tree running now), no time is known, and none is
    told."""

    def __init__(self, start: Optional[float]):
        self.start = start

    def at(self, event: Optional[Event]) -> str:
        if event is None or self.start is None:
            return ""
        where = sourcelines.at(event)
        return duration(event.start - self.start) + (f" ({where})" if where else "")

    def begun(self, call: Event) -> str:
        """", begun at 12 µs", where the start of the call is known."""
        return f", begun at {self.at(call)}" if self.start is not None else ""


def how_held(slot: Slot, model: Model, clock: Clock) -> str:
    """How a process came to hold a descriptor, from the model's record."""
    origin = slot.origin
    e = origin.event
    if origin.how == "made" and e is not None:
        text = f"from its {e.name} at {clock.at(e)}"
    elif origin.how == "dup" and e is not None:
        text = f"from its {e.name} of fd {origin.source} at {clock.at(e)}"
    elif origin.how == "inherited" and e is not None:
        parent = model.process(origin.parent) if origin.parent else None
        text = f"inherited at its fork at {clock.at(e)}" + \
            (f" from {parent.name} ({parent.pid})" if parent is not None else "")
    elif origin.how == "received" and e is not None:
        text = f"received in a message by its {e.name} at {clock.at(e)}"
    elif origin.how == "taken" and e is not None:
        text = f"copied from {origin.parent}'s fd {origin.source} by its pidfd_getfd at " \
               f"{clock.at(e)}"
    elif origin.how == "given":
        text = "given to it when the trace began"
    elif origin.how == "before":
        text = "from before the trace: where it came from is not in it"
    elif origin.how == "now":
        parent = model.process(origin.parent) if origin.parent else None
        # Where /proc said the same open file lies, process by process.
        shared = sorted(slot.file.where.get(parent.pid, ())) if parent is not None else []
        return f"the same open file as its parent {_name(parent)} holds as fd {shared[0]}: " \
               "inherited, most likely" if shared else \
            "open now (how it came there is not in /proc)"
    else:
        text = origin.how
    for kept in slot.kept:
        text += f", kept across its exec at {clock.at(kept)}"
    if not slot.used and (origin.how == "inherited" or slot.kept):
        text += ", and never used"
    elif origin.how == "made":
        text += " and never closed"
    return text


def _name(process: Optional[Process]) -> str:
    return f"{process.name} ({process.pid})" if process is not None else "?"


def holders(model: Model, thing: Thing, modes: Tuple[str, ...], clock: Clock,
            but: Optional[Tuple[int, int]] = None, end: Optional[int] = None) -> List[Holder]:
    """The descriptors on the thing held this way (and, for a socket pair,
    on this end), and the opens of it that wait."""
    found = []
    for h in model.holders(thing):
        if h.mode not in modes or (h.pid, h.fd) == but:
            continue
        slot = model.process(h.pid).table.slots[h.fd]
        if end is not None and slot.file.end != end:
            continue
        found.append(Holder(h.pid, h.who, h.fd, how_held(slot, model, clock)))
    for made, pid in model.waiting_opens(thing):
        if made.mode in modes:
            found.append(Holder(pid, model.processes[pid].name, -1, "waiting in its open"))
    return found


def _listed(found: List[Holder]) -> str:
    return "; ".join(f"{h.who} ({h.pid}) " + (f"fd {h.fd}, " if h.fd >= 0 else "") + h.how
                     for h in found)


def explain(model: Model, start: Optional[float], stopped: bool = True,
            only: Optional[Sequence[int]] = None, unseen: int = 0) -> Answer:
    """What every waiting process waits for, as the model stands, and the
    ends carried in and never used. `unseen`: how many processes the
    source could not look in, which may hold ends too."""
    clock = Clock(start)
    answer = Answer()
    for process in model.ordered():
        if not process.alive or process.blocked is None or \
                only is not None and process.pid not in only:
            continue
        waiting = model.waits_on(process.pid)
        wait = _wait(model, process, waiting, clock, unseen) if waiting is not None else None
        if wait is not None:
            answer.waits.append(wait)
    for process in model.ordered():
        if process.alive:
            for unused in model.carried(process):
                answer.leaks.append(_leak(model, unused, clock, held=True))
    for unused in model.unused:
        answer.leaks.append(_leak(model, unused, clock, held=False))
    for process in model.ordered():
        if process.lost:
            answer.unknown.append(f"{_name(process)}: strace let go of it; what it did after "
                                  "is not in the trace")
    return answer


def _unseen(unseen: int) -> str:
    return f" (among the processes that could be read: {plural(unseen, 'other')} could not " \
           "be, and may hold one)" if unseen else ""


def _wait(model: Model, process: Process, waiting: Waiting, clock: Clock,
          unseen: int) -> Optional[Wait]:
    call = waiting.call
    who = _name(process)
    if waiting.kind == "open":
        made = waiting.file
        if made is None:
            return Wait(process.pid, process.name, f"{call.name}()", "", "other",
                        sentence=f"{who} waits in {call.name}{clock.begun(call)}.")
        thing = made.thing
        other = ("write", "both") if made.mode == "read" else ("read", "both")
        side = "writer" if made.mode == "read" else "reader"
        found = holders(model, thing, other, clock)
        doing = {"read": "reading", "write": "writing"}.get(made.mode, "reading and writing")
        text = f"{who} waits in its open of {thing.name} for {doing}" \
               f"{clock.begun(call)}: a FIFO's open waits until a {side} opens it too, and "
        text += ("no process has it open for " + ("writing" if side == "writer" else "reading")
                 + _unseen(unseen) + ".") if not found else f"these hold it: {_listed(found)}."
        return Wait(process.pid, process.name, f"{call.name}()", thing.name, "open", found,
                    text, thing.key)
    if waiting.kind == "child":
        return _wait_child(model, process, call)
    slot, fd = waiting.slot, waiting.fd
    words = waiting.words
    if slot is None or not slot.thing.channel:
        if slot is None and fd is not None and waiting.kind in ("read", "write"):
            return None
        on = slot.thing.name if slot is not None else ""
        where = f" on {on}" if on else ""
        return Wait(process.pid, process.name, words, on, "other",
                    sentence=f"{who} waits in {words}{where}{clock.begun(call)}.",
                    fd=fd)
    thing = slot.thing
    label = thing.label or thing.name
    if thing.kind == "socketpair":
        end = slot.file.end
        peers = holders(model, thing, MODES, clock, but=(process.pid, fd), end=1 - end)
        verb = "read" if waiting.kind == "read" else "write"
        held = thing.toward[end] if verb == "read" else thing.toward[1 - end]
        text = f"{who} waits in {words} on {thing.name}, which holds " \
               f"{plural(held, 'byte') if held else 'no bytes'} for it. "
        text += f"{plural(len(peers), 'descriptor of the other end is', 'descriptors of the other end are')} still open" + \
            (f": {_listed(peers)}." if peers else ": none, so it should be told the end" +
             _unseen(unseen) + ".")
        return Wait(process.pid, process.name, words, label, verb, peers, text, thing.key, fd)
    if waiting.kind == "read":
        writers = holders(model, thing, ("write", "both"), clock)
        holds = "no bytes" if not thing.buffered else plural(thing.buffered, "byte")
        text = f"{who} waits in {words} on {thing.name}, which holds {holds}. " \
            if thing.bytes_known else f"{who} waits in {words} on {thing.name}; how " \
            "many bytes it holds is not to be read here. "
        if not thing.made:
            text += "Its other end was given to the command, and may be held outside the trace."
        elif writers:
            text += f"{plural(len(writers), 'writing end is', 'writing ends are')} still " \
                    f"open: {_listed(writers)}."
        elif unseen:
            text += "No writing end is open among the processes that could be read; " \
                    f"{plural(unseen, 'other')} could not be, and may hold one."
        else:
            text += "No writing end is open: it is about to see end of file."
        return Wait(process.pid, process.name, words, label, "read", writers, text,
                    thing.key, fd)
    if waiting.kind == "write":
        readers = holders(model, thing, ("read", "both"), clock)
        busy = []
        for h in readers:
            doing = doing_words(model, h.pid)
            busy.append(Holder(h.pid, h.who, h.fd, h.how + (f"; it {doing}" if doing else "")))
        # Full only where it surely is; where a trace leaves it open, within bounds.
        holds = number(thing.buffered) if thing.most <= thing.buffered else \
            f"at least {number(thing.buffered)} and at most {number(thing.most)}"
        full = ", full" if thing.buffered >= thing.capacity else ""
        text = f"{who} waits in {words} on {thing.name}: it holds {holds} of its " \
               f"{number(thing.capacity)} bytes{full}, and its readers do not read. " \
            if thing.bytes_known else f"{who} waits in {words} on {thing.name}; how many " \
            "bytes it holds is not to be read here. "
        text += f"{plural(len(busy), 'reading end is', 'reading ends are')} open: " \
                f"{_listed(busy)}." if busy else "No reading end is open" + _unseen(unseen) + "."
        return Wait(process.pid, process.name, words, label, "write", busy, text, thing.key,
                    fd)
    return Wait(process.pid, process.name, words, label, "other",
                sentence=f"{who} waits in {words} on {thing.name}{clock.begun(call)}.",
                thing=thing.key, fd=fd)


def doing_words(model: Model, pid: int, each: bool = False) -> str:
    """"waits in read(0) on pipe:[5]"; `each`, of processes that wait alike
    (repeats.waiting_shape), without the pipe's number: "waiting in read(0)
    on a pipe"."""
    waiting = model.waits_on(pid)
    if waiting is None:
        return ""
    thing = waiting.thing
    on = "" if thing is None else \
        f" on a {'socket pair' if thing.kind == 'socketpair' else thing.kind}" \
        if each and thing.kind in ("pipe", "socketpair") else f" on {thing.name}"
    return f"{'waiting' if each else 'waits'} in {waiting.words}{on}"


def _wait_child(model: Model, process: Process, call: Event) -> Wait:
    children = model.children(process.pid)
    who = _name(process)
    signal = call.name in SIGNAL_WAITS
    if not children:
        return Wait(process.pid, process.name, f"{call.name}()", "", "wait",
                    sentence=f"{who} waits in {call.name} for a child.")
    # A wait for a signal, with a child running, waits for the one the
    # child's end sends (SIGCHLD).
    them = "child" if len(children) == 1 else plural(len(children), "child", "children")
    whose = f"the end of {'its' if len(children) == 1 else 'one of its'} {them}" if signal \
        else f"its {them} to end"
    said = f"{who} waits in {call.name} for " + ("a signal, such as " if signal else "") + \
        f"{whose}: "
    listed = [_child(model, c) for c in children]
    # Children that wait alike, counted: a shell's 300 cats.
    alike = repeats.groups(children, lambda c: repeats.waiting_shape(model, c.pid))
    folded = []
    for group in alike if any(len(g) >= repeats.SMALLEST for g in alike) else ():
        if len(group) < repeats.SMALLEST:
            folded += [_child(model, c) for c in group]
            continue
        doing = doing_words(model, group[0].pid, each=True)
        folded.append(f"{named(len(group), group[0].name)} (pids "
                      f"{repeats.pid_ranges([c.pid for c in group])})" +
                      (f", each {doing}" if doing else ""))
    return Wait(process.pid, process.name, f"{call.name}()", "", "wait",
                sentence=said + ", ".join(listed) + ".",
                folded=said + ", ".join(folded) + "." if folded else "")


def _child(model: Model, child: Process) -> str:
    doing = doing_words(model, child.pid)
    return _name(child) + (f", which {doing}" if doing else "")


def _leak(model: Model, unused: Unused, clock: Clock, held: bool) -> Leak:
    end = {"read": "the reading end", "write": "the writing end"}.get(unused.mode, "an end")
    thing = model.things.get(unused.thing)
    kind = thing.kind if thing is not None else "pipe"
    what = f"{end} of {unused.name}" if kind != "socketpair" else f"an end of {unused.name}"
    if unused.kept:
        how = f"kept fd {unused.fd}, {what}, across its exec at {clock.at(unused.kept[-1])}"
    else:
        how = f"got fd {unused.fd}, {what}, at its fork at {clock.at(unused.origin.event)}"
    still = "still holds it" if held else f"held it until it ended at {clock.at(unused.until)}"
    if unused.mode in ("write", "both") and kind != "socketpair":
        why = ("while it is open, a reader of the pipe never sees end of file, and waits for "
               "ever once the bytes are read")
    elif kind == "socketpair":
        why = "while it is open, the other end's reads never see the end"
    else:
        why = ("while it is open, a writer is never told EPIPE when the real reader has gone: "
               "it can fill the pipe and wait for ever")
    fix = "close-on-exec on it, or a close before the exec, lets it go" if unused.kept else \
        "a close in the child lets it go"
    return Leak(unused.pid, unused.who, unused.fd, unused.name,
                f"leak: {unused.who} ({unused.pid}) {how}, never used it, and {still}: "
                f"{why}; {fix}.", unused.thing, unused.mode, bool(unused.kept))

"""Why does it still wait? For every process that waits on a pipe, FIFO or
socket pair as the trace (or /proc) stands, the descriptors that keep it
waiting, each with the step where its process got it; and the ends that a
process carried into itself and never used, which is how a reader comes to
wait for ever.

The answer is drawn from the model's state, whatever fed it: the trace of
a run stopped at its time-out, or /proc of a process tree running now."""

from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import fds
from strace_log import Event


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


@dataclass
class Leak:
    pid: int
    who: str
    fd: int
    on: str
    sentence: str


@dataclass
class Answer:
    waits: List[Wait] = field(default_factory=list)
    leaks: List[Leak] = field(default_factory=list)
    unknown: List[str] = field(default_factory=list)  # what the source cannot tell

    @property
    def clean(self) -> bool:
        return not self.waits and not self.leaks

    def text(self) -> str:
        lines = []
        for wait in self.waits:
            lines.append(wait.sentence)
        for leak in self.leaks:
            lines.append(leak.sentence)
        lines += self.unknown
        return "\n".join(lines) + ("\n" if lines else "")


def _plural(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


class Clock:
    """Times as the rows show them: from the first row's."""

    def __init__(self, start: float):
        self.start = start

    def at(self, event: Optional[Event]) -> str:
        if event is None:
            return ""
        seconds = max(0.0, event.start - self.start)
        if seconds < 0.001:
            return f"{seconds * 1e6:.0f} µs"
        if seconds < 1:
            return f"{seconds * 1e3:.1f} ms"
        return f"{seconds:.2f} s"


def how_held(slot: fds.Slot, model: fds.Model, clock: Clock) -> str:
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
    elif origin.how == "given":
        text = "given to it when the trace began"
    elif origin.how == "before":
        text = "from before the trace: where it came from is not in it"
    elif origin.how == "now":
        parent = model.process(origin.parent) if origin.parent else None
        # Where /proc said the same open file lies, process by process.
        shared = sorted(slot.description.where.get(parent.pid, ())) if parent is not None else []
        text = f"the same open file as its parent {_name(parent)} holds as fd {shared[0]}: " \
               "inherited, most likely" if shared else \
            "open now (how it came there is not in /proc)"
        return text
    else:
        text = origin.how
    for kept in slot.kept:
        text += f", kept across its exec at {clock.at(kept)}"
    if not slot.used and (origin.how == "inherited" or slot.kept):
        text += ", and never used"
    elif origin.how == "made":
        text += " and never closed"
    return text


def _name(process: fds.Process) -> str:
    return f"{process.name} ({process.pid})"


def _holders(model: fds.Model, thing: fds.Thing, modes: Tuple[str, ...], clock: Clock,
             but: Optional[Tuple[int, int]] = None) -> List[Holder]:
    found = []
    for who, fd, mode, pid in model.holders(thing):
        if mode in modes and (pid, fd) != but:
            slot = model.processes[pid].table.slots[fd]
            found.append(Holder(pid, who, fd, how_held(slot, model, clock)))
    for d, pid in model._waits.values():
        if d.thing is thing and d.waiting and d.mode in modes and pid in model.processes:
            process = model.processes[pid]
            found.append(Holder(pid, process.name, -1, "waiting in its open"))
    return found


def _listed(holders: List[Holder]) -> str:
    parts = []
    for h in holders:
        where = f"fd {h.fd}, " if h.fd >= 0 else ""
        parts.append(f"{h.who} ({h.pid}) {where}{h.how}")
    return "; ".join(parts)


def _call_words(event: Event, fd: Optional[int]) -> str:
    return f"{event.name}({fd})" if fd is not None else f"{event.name}()"


def explain(model: fds.Model, start: float, stopped: bool = True,
            only: Optional[Sequence[int]] = None) -> Answer:
    """What every waiting process waits for, as the model stands, and the
    ends carried in and never used. `stopped`: the run was stopped while
    these waited (a time-out); otherwise the trace ended with them."""
    clock = Clock(start)
    answer = Answer()
    for process in model.processes.values():
        if not process.alive or process.blocked is None or \
                only is not None and process.pid not in only:
            continue
        wait = _wait(model, process, process.blocked, clock)
        if wait is not None:
            answer.waits.append(wait)
    for process in model.processes.values():
        if process.alive:
            for unused in model.carried(process):
                answer.leaks.append(_leak(model, unused, clock, held=True))
    for unused in model.unused:
        answer.leaks.append(_leak(model, unused, clock, held=False))
    for process in model.processes.values():
        if process.lost:
            answer.unknown.append(f"{_name(process)}: strace let go of it; what it did after "
                                  "is not in the trace")
    return answer


def _wait(model: fds.Model, process: fds.Process, call: Event, clock: Clock) -> Optional[Wait]:
    name = call.name
    fd = fds._first_fd(call)
    slot = process.table.slots.get(fd) if fd is not None else None
    who = _name(process)
    if name in fds.OPENS:
        pending = next((d for d, pid in model._waits.values() if pid == process.pid), None)
        if pending is None:
            return Wait(process.pid, process.name, f"{name}()", "", "other",
                        sentence=f"{who} waits in {name}, begun at {clock.at(call)}.")
        thing = pending.thing
        other = ("write", "both") if pending.mode == "read" else ("read", "both")
        side = "writer" if pending.mode == "read" else "reader"
        holders = _holders(model, thing, other, clock)
        text = f"{who} waits in its open of {thing.name} for {pending.mode}ing, begun at " \
               f"{clock.at(call)}: a FIFO's open waits until a {side} opens it too, and "
        text += "no process has it open for " + ("writing" if side == "writer" else "reading") \
            + "." if not holders else f"these hold it: {_listed(holders)}."
        return Wait(process.pid, process.name, f"{name}()", thing.name, "open", holders, text)
    if slot is None or not slot.thing.channel:
        if name in ("wait4", "waitid"):
            return _wait_child(model, process, call, clock)
        if slot is None and fd is not None and name in fds.READS + fds.WRITES:
            return None
        if name in fds.READS + fds.WRITES or name in fds.BLOCKING:
            on = slot.thing.name if slot is not None else ""
            where = f" on {on}" if on else ""
            return Wait(process.pid, process.name, _call_words(call, fd), on, "other",
                        sentence=f"{who} waits in {_call_words(call, fd)}{where}, begun at "
                                 f"{clock.at(call)}.")
        return None
    thing = slot.thing
    label = thing.label or thing.name
    if thing.kind == "socketpair":
        end = slot.description.end
        peers = [h for h in _holders(model, thing, fds.MODES, clock)
                 if (h.pid, h.fd) != (process.pid, fd)
                 and model.process(h.pid).table.slots[h.fd].description.end != end]
        verb = "read" if name in fds.READS else "write"
        held = thing.toward[end] if verb == "read" else thing.toward[1 - end]
        text = f"{who} waits in {_call_words(call, fd)} on {thing.name}, which holds " \
               f"{_plural(held, 'byte', 'bytes')} for it. "
        text += f"{_plural(len(peers), 'descriptor of the other end is', 'descriptors of the other end are')} still open" + \
            (f": {_listed(peers)}." if peers else ": none, so it should be told the end.")
        return Wait(process.pid, process.name, _call_words(call, fd), label, verb, peers, text)
    if name in fds.READS:
        writers = _holders(model, thing, ("write", "both"), clock)
        holds = "no bytes" if not thing.buffered else _plural(thing.buffered, "byte", "bytes")
        text = f"{who} waits in {_call_words(call, fd)} on {label}, which holds {holds}. " \
            if thing.bytes_known else f"{who} waits in {_call_words(call, fd)} on {label}; how " \
            "many bytes it holds is not to be read here. "
        if not thing.made:
            text += "Its other end was given to the command, and may be held outside the trace."
        elif writers:
            text += f"{_plural(len(writers), 'writing end is', 'writing ends are')} still " \
                    f"open: {_listed(writers)}."
        else:
            text += "No writing end is open: it is about to see end of file."
        return Wait(process.pid, process.name, _call_words(call, fd), label, "read", writers,
                    text)
    if name in fds.WRITES:
        readers = _holders(model, thing, ("read", "both"), clock)
        busy = []
        for h in readers:
            other = model.process(h.pid)
            doing = _doing(other, model)
            busy.append(Holder(h.pid, h.who, h.fd, h.how + (f"; it {doing}" if doing else "")))
        text = f"{who} waits in {_call_words(call, fd)} on {label}: it is full " \
               f"({thing.capacity} bytes) and its readers do not read. "
        text += f"{_plural(len(busy), 'reading end is', 'reading ends are')} open: " \
                f"{_listed(busy)}." if busy else "No reading end is open."
        return Wait(process.pid, process.name, _call_words(call, fd), label, "write", busy, text)
    return Wait(process.pid, process.name, _call_words(call, fd), label, "other",
                sentence=f"{who} waits in {_call_words(call, fd)} on {label}, begun at "
                         f"{clock.at(call)}.")


def _doing(process: Optional[fds.Process], model: fds.Model) -> str:
    if process is None or process.blocked is None:
        return ""
    call = process.blocked
    fd = fds._first_fd(call)
    slot = process.table.slots.get(fd) if fd is not None else None
    on = f" on {slot.thing.label or slot.thing.name}" if slot is not None else ""
    return f"waits in {_call_words(call, fd)}{on}"


def _wait_child(model: fds.Model, process: fds.Process, call: Event, clock: Clock) -> Wait:
    children = [p for p in model.processes.values() if p.parent == process.pid and p.alive]
    who = _name(process)
    if not children:
        return Wait(process.pid, process.name, f"{call.name}()", "", "wait",
                    sentence=f"{who} waits in {call.name} for a child.")
    listed = ", ".join(_name(c) + (f", which {_doing(c, model)}" if _doing(c, model) else "")
                       for c in children)
    return Wait(process.pid, process.name, f"{call.name}()", "", "wait",
                sentence=f"{who} waits in {call.name} for its {_plural(len(children), 'child', 'children')} to end: {listed}.")


def _leak(model: fds.Model, unused: fds.Unused, clock: Clock, held: bool) -> Leak:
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
                f"{why}; {fix}.")

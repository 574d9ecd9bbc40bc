"""The rows of a walkthrough: who each process is, a note in plain words for
every call, where a process waited, the descriptor tables after each row,
and the arrows of cause between two processes' rows."""

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import fds
from notes import Notes
from strace_log import Event

# Calls that can wait for another process; one that took this long did.
# (A write can too, into a full pipe, but no message here comes near that.)
BLOCKING = {"vfork", "fork", "clone", "clone3", "openat", "read", "waitid", "wait4"}
WAIT_SECONDS = 0.0001
OPEN_WAIT_SECONDS = 0.001
# Two strace processes' clocks, each read in its own time, can be this far
# apart (seconds).
CLOCKS_APART = 0.001


@dataclass
class Step:
    """One row: a call, a signal or an end, explained."""

    event: Event
    who: str  # the process's column
    text: str  # the call as strace showed it, made short
    note: str = ""  # what it does for the hand-off
    waited: Optional[float] = None  # seconds, where the process waited in it
    begins: bool = False  # the row where a wait begins; its end has a row of its own
    ends: bool = False  # the row where a wait ends
    # What crosses to or from the pipe or FIFO: "in" (bytes written), "out"
    # (bytes read), "eof", "close", "refused" (a write that failed), "".
    crossing: str = ""
    effect: fds.Effect = field(default_factory=fds.Effect)
    after: Optional[fds.Snapshot] = None  # the tables once this row is done
    number: int = 0  # 1 for the first row

    @property
    def time(self) -> float:
        return self.event.end if self.ends else self.event.start

    @property
    def final(self) -> bool:
        """The row that stands for the whole call: the check counts these."""
        return not self.begins

    @property
    def changed(self) -> bool:
        """The row changed who holds a pipe or FIFO, or what is in it."""
        return self.effect.changed


@dataclass(frozen=True)
class Cause:
    """One process's step that makes another's happen."""

    source: int  # row numbers
    target: int
    label: str


# --- Making strace's text short enough to read -------------------------------

def _short_label(label: str) -> str:
    """What -y shows for a descriptor, as a reader wants it."""
    if label.startswith("/dev/pts/") or label.startswith("/dev/tty"):
        return "terminal"
    if label.startswith("/") and label != "/dev/null":
        return label.rsplit("/", 1)[-1]
    return label


def shorten(text: str) -> str:
    text = re.sub(r"<([^<>]*)>", lambda m: "<" + _short_label(m[1]) + ">", text)
    text = re.sub(r"AT_FDCWD<[^>]*>", "AT_FDCWD", text)
    text = re.sub(r", sa_restorer=0x[0-9a-f]+", "", text)
    text = re.sub(r"0x[0-9a-f]+ (/\* \d+ vars \*/)", r"\1", text)
    text = re.sub(r"\{st_mode=([^,}]*)[^}]*\}", r"{st_mode=\1, ...}", text)
    text = re.sub(r"\{si_signo=SIG\w+, si_code=(\w+), si_pid=(\d+), [^}]*si_status=(\w+)[^}]*\}",
                  r"{\1, si_pid=\2, si_status=\3}", text)
    text = re.sub(r"\{si_signo=(SIG\w+), si_code=(\w+), si_pid=(\d+), [^}]*\}",
                  r"{\2, si_pid=\3}", text)
    return text


def call_text(event: Event) -> str:
    if event.kind == "call":
        return shorten(f"{event.name}({event.args}) = {event.result or '?'}")
    if event.kind == "signal":
        return shorten(f"--- {event.name} {event.args} ---")
    if event.kind == "exited":
        return f"+++ exited with {event.status} +++"
    return f"+++ killed by {event.name}{' (core dumped)' if event.core else ''} +++"


def begun_text(event: Event) -> str:
    """A call that waits, as it stood when it began: what comes back (the
    bytes read, the child's status) is not there yet."""
    args = event.args
    if event.name == "read":
        args = re.sub(r'"(?:[^"\\]|\\.)*"\.{0,3}', "...", args, count=1)
    elif event.name in ("waitid", "wait4"):
        args = ", ".join(args.split(", ")[:2]) + ", ..."
    return shorten(f"{event.name}({args}) ...")


# --- Who is who ---------------------------------------------------------------

def _program(event: Event) -> str:
    match = re.match(r'"([^"]*)"', event.args)
    return match[1].rsplit("/", 1)[-1] if match else ""


def roles(events: List[Event], columns: Tuple[str, ...]) -> Dict[int, str]:
    """The column of every process: the program it ran last, or, for a child
    whose exec failed, its parent's name and "'s child"."""
    parents = {child: e.pid for child, e in fds.forks(events).items()}
    programs: Dict[int, str] = {}
    order: List[int] = []
    for e in events:
        if e.pid not in order:
            order.append(e.pid)
        if e.kind == "call" and e.name == "execve" and not e.failed:
            programs[e.pid] = _program(e)
    names: Dict[int, str] = {}
    for pid in order:
        program = programs.get(pid, "")
        parent = names.get(parents.get(pid, -1), "")
        if program in columns:
            names[pid] = program
        elif parent and f"{parent}'s child" in columns:
            names[pid] = f"{parent}'s child"
        else:
            names[pid] = program or (f"{parent}'s child" if parent else f"process {pid}")
    return names


# --- Rows ---------------------------------------------------------------------

def _waited(event: Event) -> Optional[float]:
    if event.kind != "call" or event.name not in BLOCKING:
        return None
    if event.name in ("openat", "open"):
        # O_PATH and O_NONBLOCK never wait; any other open that took less
        # than a millisecond was strace's own slowness, not a FIFO's wait.
        if "O_PATH" in event.args or "O_NONBLOCK" in event.args or \
                event.duration < OPEN_WAIT_SECONDS:
            return None
    return event.duration if event.duration >= WAIT_SECONDS else None


def _crossing(step: Step) -> str:
    e, effect = step.event, step.effect
    thing = effect.thing
    if e.kind != "call" or thing is None or not thing.made or not thing.channel or step.begins:
        return ""
    if effect.mode == "path":
        return ""
    if e.name == "write":
        if e.errno == "EPIPE":
            return "refused"
        return "in" if (e.value or 0) > 0 else ""
    if e.failed:
        return ""
    if e.name == "read":
        return "eof" if e.value == 0 else "out"
    return "close" if e.name == "close" else ""


def build(events: List[Event], columns: Tuple[str, ...], held: str = "") -> List[Step]:
    """The rows of the walkthrough in time order, each with the tables after
    it. A call that waited shows twice: where it begins, and where it returns
    with what it waited for."""
    names = roles(events, columns)
    rows: List[Step] = []
    for event in events:
        who = names[event.pid]
        waited = _waited(event)
        if waited is None:
            rows.append(Step(event, who, call_text(event)))
            continue
        rows.append(Step(event, who, begun_text(event), waited=waited, begins=True))
        rows.append(Step(event, who, f"... = {shorten(event.result)}", waited=waited, ends=True))
    order = _causal_order(rows)
    rows.sort(key=lambda s: (order.get(id(s), s.time), id(s) in order, s.event.trace,
                             s.event.line, s.ends))

    # What the walkthrough gave the programs shows itself only where a call
    # names it, maybe late: a first pass learns it for every row of the second.
    first = fds.Tables(events, names)
    for step in rows:
        first.apply(step.event, fork_only=step.begins)
    tables = fds.Tables(events, names, given=first.given)
    notes = Notes(events, names, held)
    for number, step in enumerate(rows, 1):
        step.number = number
        if step.begins:
            step.effect = tables.apply(step.event, fork_only=True)
            # What a blocked call holds it to, as it begins.
            fd = fds._first_fd(step.event)
            process = tables.processes[step.event.pid]
            if step.event.name in ("openat", "open"):
                step.effect.thing = tables.things.get(step.event.label) \
                    if step.event.label else None
                match = re.search(r'"(?:[^"\\]|\\.)*", ([A-Z_|]+)', step.event.args)
                step.effect.mode = fds._mode_of(match[1]) if match else ""
            elif fd is not None and fd in process.slots:
                step.effect.thing, step.effect.mode = process.slots[fd].thing, \
                    process.slots[fd].mode
        else:
            step.effect = tables.apply(step.event)
        step.crossing = _crossing(step)
        base = notes.note(step, tables)
        if step.ends:
            base = f"waited {_duration(step.waited)}: {base}"
        step.note = base
        step.after = tables.snapshot()
    return rows


def _fifo_open(event: Event) -> str:
    """"read" or "write" for an open of a FIFO that can wait, else ""."""
    if event.kind != "call" or event.name not in ("openat", "open") or event.failed \
            or "O_PATH" in event.args or "O_NONBLOCK" in event.args:
        return ""
    return "write" if "O_WRONLY" in event.args else "read" if "O_RDWR" not in event.args else ""


def _causal_order(rows: List[Step]) -> Dict[int, float]:
    """Where an open of a FIFO that waited returns, its row goes after the
    other side's open that released it. Two traces' clocks are read each in
    its own time, and can show the release a fraction of a millisecond after
    what it released."""
    order: Dict[int, float] = {}
    for step in rows:
        mode = _fifo_open(step.event) if step.ends else ""
        if not mode:
            continue
        e = step.event
        partners = [s.event for s in rows if not s.ends and s.event.pid != e.pid
                    and s.event.label == e.label and _fifo_open(s.event)
                    and _fifo_open(s.event) != mode
                    and e.start <= s.event.start <= e.end + CLOCKS_APART]
        if partners:
            released = min(p.start for p in partners)
            if released >= e.end:
                order[id(step)] = released  # and after it: see the sort
    return order


def _duration(seconds: float) -> str:
    micros = seconds * 1e6
    return f"{micros:.0f} µs" if micros < 10000 else f"{micros / 1000:.1f} ms"


def problems(rows: List[Step]) -> List[str]:
    """Where the tables and the trace disagree."""
    return [p for step in rows for p in step.effect.problems]


# --- Causes ---------------------------------------------------------------------

def causes(rows: List[Step]) -> List[Cause]:
    """The arrows from one process's row to another's that the system draws:
    a fork starting its child, an exec or an end releasing a vfork, a child's
    end waking its parent's wait (and the SIGCHLD), one open of a FIFO
    releasing the other, the last reader's close failing a write."""
    found: List[Cause] = []
    first_row: Dict[int, Step] = {}
    for step in rows:
        first_row.setdefault(step.event.pid, step)

    for step in rows:
        e = step.event
        if e.kind == "call" and e.name in fds.FORKS and (e.value or 0) > 0:
            child = first_row.get(e.value)
            if not step.ends and child is not None:
                found.append(Cause(step.number, child.number, "starts the child"))
            if step.ends and e.name == "vfork":
                own = [s for s in rows if s.event.pid == e.value and s.final]
                freed = next((s for s in own if s.event.name == "execve"), None) or next(
                    (s for s in own if s.event.kind in ("exited", "killed")), None)
                if freed is not None:
                    label = "the error, in shared memory" if freed.event.failed else \
                        "the exec lets it go on" if freed.event.name == "execve" else "its end"
                    found.append(Cause(freed.number, step.number, label))
        if e.kind == "call" and e.name in ("waitid", "wait4") and step.final:
            pid = re.search(r"si_pid=(\d+)", e.args) or re.match(r"(?:P_PID, )?(\d+)", e.args)
            end = next((s for s in rows if pid and s.event.pid == int(pid[1])
                        and s.event.kind in ("exited", "killed")), None)
            if end is not None:
                found.append(Cause(end.number, step.number, "the child's end"))
        if e.kind == "signal" and e.name == "SIGCHLD":
            pid = re.search(r"si_pid=(\d+)", e.args)
            end = next((s for s in rows if pid and s.event.pid == int(pid[1])
                        and s.event.kind in ("exited", "killed")), None)
            if end is not None:
                found.append(Cause(end.number, step.number, "SIGCHLD"))
        if step.ends and e.name in ("openat", "open") and step.effect.thing is not None \
                and step.effect.thing.kind == "fifo":
            begun = next(s for s in rows if s.event is e and s.begins)
            other = "read" if step.effect.mode == "write" else "write"
            partners = [s for s in rows if s.final and s.event.pid != e.pid
                        and s.event.name in ("openat", "open") and not s.event.failed
                        and s.effect.thing is step.effect.thing and s.effect.mode == other
                        and begun.time - CLOCKS_APART <= s.event.start <= e.end + CLOCKS_APART]
            if partners:
                partner = min(partners, key=lambda s: abs(s.event.start - e.end))
                found.append(Cause(partner.number, step.number,
                                   f"a {'reader' if other == 'read' else 'writer'} comes"))
        # A write refused for want of readers, or an end of file for want of
        # writers: the other process's step that let the last of them go.
        for crossing, end, label in (("refused", 0, "no reader left"),
                                     ("eof", 1, "no writer left")):
            if step.crossing != crossing:
                continue
            gone = [s for s in rows if s.number < step.number and s.event.pid != e.pid
                    and s.effect.thing is step.effect.thing and s.effect.before[end] > 0
                    and s.effect.after[end] == 0]
            if gone:
                found.append(Cause(gone[-1].number, step.number, label))
    return found

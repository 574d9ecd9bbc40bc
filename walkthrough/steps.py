"""The rows of a walkthrough: who each process is, a note in plain words for
every call, where a process waited, the descriptor tables after each row,
and the arrows of cause between two processes' rows."""

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import fds
from strace_log import Event

# Calls that can wait for another process; one that took this long did.
# (A write can too, into a full pipe, but no message here comes near that.)
BLOCKING = {"vfork", "fork", "clone", "clone3", "openat", "read", "waitid", "wait4"}
WAIT_SECONDS = 0.0001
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


def quoted_bytes(event: Event) -> str:
    """The bytes a call shows between quotes, as strace wrote them."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', event.args)
    return match[1] if match else ""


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


# --- Notes ------------------------------------------------------------------------

def _end_of(mode: str, thing: fds.Thing) -> str:
    """A descriptor, by what it holds: "the writing end of the pipe"."""
    if mode == "path":
        return f"its O_PATH hold on {thing.name}"
    if thing.kind == "pipe":
        return {"read": "the reading end of the pipe",
                "write": "the writing end of the pipe"}.get(mode, "the pipe")
    how = {"read": "reading", "write": "writing", "both": "reading and writing"}.get(mode, "")
    return f"{thing.name}, open for {how}" if how else thing.name


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def _signal_action(text: str) -> str:
    if text == "NULL":
        return ""
    handler = re.search(r"sa_handler=(\w+)", text)
    return handler[1] if handler else ""


class _Notes:
    """Writes each row's note from its event and what it did to the tables."""

    def __init__(self, events: List[Event], names: Dict[int, str], held: str):
        self.events = events
        self.names = names
        self.held = held
        self.parents = {child: e.pid for child, e in fds.forks(events).items()}
        self.ignored: Dict[int, set] = {}  # pid -> signals it ignores

    def _parent(self, pid: int) -> str:
        return self.names.get(self.parents.get(pid, -1), "its parent")

    def _child_exec(self, child: int) -> Optional[Event]:
        return next((e for e in self.events if e.pid == child and e.name == "execve"
                     and not e.failed), None)

    def note(self, step: Step, tables: fds.Tables) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = tables.processes.get(e.pid)
        if e.kind == "signal":
            if e.name == "SIGCHLD":
                return f"the kernel tells {who} that its child has ended"
            if e.name in self.ignored.get(e.pid, set()):
                return f"{e.name} comes with it; {who} ignores it and goes on"
            return f"{e.name} arrives"
        if e.kind in ("exited", "killed"):
            how = f"with status {e.status}" if e.kind == "exited" else f"by {e.name}"
            text = f"{who} has ended {how}"
            ends = [f"{fd} ({name})" for fd, name in effect.released if name]
            if ends:
                text += "; the kernel closes all it held, with it " + ", ".join(ends)
            return text
        name = e.name
        if name == "execve":
            return self._execve(step, tables)
        if name == "close":
            return self._close(step)
        if name == "mknodat":
            path = re.search(r'"([^"]*)"', e.args)
            what = path[1] if path else "it"
            if e.errno == "EEXIST":
                return f"{what} is there already, which is fine"
            if e.failed:
                return f"fails: {e.errno}"
            return f"makes the FIFO {what} (mode 0666 less the umask)"
        if e.failed and name not in ("write",):
            return f"fails: {e.errno}"
        if name == "pipe2":
            match = re.match(r"\[(\d+)<[^>]*>, (\d+)<", e.args)
            ends = f"{match[1]} reads, {match[2]} writes" if match else "two ends"
            closes = "both close on exec" if "O_CLOEXEC" in e.args else "neither closes on exec"
            return f"the pipe: {ends}; {closes}"
        if name in fds.FORKS:
            if step.begins:
                if name == "vfork":
                    return (f"starts the child, which runs in {who}'s memory until its exec; "
                            f"{who} waits until then")
                return "starts a child, with a copy of its descriptors"
            if name == "vfork":
                if self._child_exec(e.value) is not None:
                    return f"the child {e.value} has made its exec: {who} goes on"
                return f"the child {e.value} has given up: {who} goes on"
            return f"the child {e.value} has a copy of every descriptor"
        if name in ("dup2", "dup3"):
            if effect.thing is None:
                return "copies a descriptor"
            target = STANDARD.get(e.value, f"descriptor {e.value}")
            return f"{_end_of(effect.mode, effect.thing)} becomes its {target}, " \
                   f"descriptor {e.value}" if e.value in STANDARD else \
                f"{_end_of(effect.mode, effect.thing)} is now descriptor {e.value} too"
        if name == "rt_sigaction":
            return self._sigaction(step, process)
        if name == "rt_sigprocmask":
            where = " in the child" if process and process.shares_memory else ""
            return f"no signal blocked{where}" if "[]" in e.args else f"sets its signal mask{where}"
        if name == "fcntl":
            if "F_DUPFD" in e.args:
                return f"moves descriptor {effect.fd} to {e.value}, above 2"
            if "F_SETFD" in e.args:
                return "marks it close-on-exec" if "FD_CLOEXEC" in e.args \
                    else "clears its close-on-exec flag"
            return "looks at a descriptor's flags"
        if name in ("openat", "open"):
            return self._open(step)
        if name in ("newfstatat", "fstat", "statx"):
            return self._stat(step)
        if name == "write":
            return self._write(step)
        if name == "read":
            if step.begins:
                return "waits in its read until bytes or end of file come"
            if e.value == 0:
                return "end of file: no writer is left"
            held = f" {effect.after[2]} bytes stay in it" if effect.after[2] else ""
            return f"its one read: the {e.value} bytes of the message in one piece" + \
                (";" + held if held else "")
        if name in ("waitid", "wait4"):
            if step.begins:
                return "waits for the child to end"
            match = re.search(r"si_code=(\w+).*?si_status=(\w+)", e.args)
            if match and match[1] == "CLD_EXITED":
                return f"the child has ended with status {match[2]}: {who} reaps it"
            if match:
                return f"the child was ended by {match[2]}: {who} reaps it"
            return "the child has ended"
        if name == "exit_group":
            return f"ends with status {e.args}"
        return ""

    def _execve(self, step: Step, tables: fds.Tables) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = tables.processes.get(e.pid)
        if e.failed:
            if process is not None and process.shares_memory:
                return (f"the exec fails ({e.errno}); the child leaves the error number in the "
                        f"memory it shares with {self._parent(e.pid)}")
            return f"the exec fails ({e.errno})"
        if process is None or process.parent is None or process.execs > 1:
            return f"{who} starts"
        text = f"the child becomes {_program_path(e)}"
        if effect.dropped:
            fds_ = " and ".join(str(fd) for fd in effect.dropped)
            text += f"; close-on-exec drops its {fds_}"
            after = tables.snapshot()
            for thing in after.things:
                writers = thing.writing_processes()
                if thing.kind == "pipe" and len(writers) == 1:
                    text += f", so the writing end is {writers[0]}'s alone"
        return text

    def _close(self, step: Step) -> str:
        e, effect = step.event, step.effect
        thing = effect.thing
        if thing is None:
            return f"fails: {e.errno}" if e.failed else "closes a descriptor"
        if effect.fd in STANDARD and not thing.made:
            return f"the C library closes {STANDARD[effect.fd]} as the program ends"
        if effect.mode == "path":
            return f"lets go of its O_PATH hold on {thing.name}"
        text = f"closes {_end_of(effect.mode, thing)}"
        if not thing.channel:
            return text
        readers, writers, _ = effect.after
        if effect.before[1] > 0 and writers == 0:
            if readers:
                return text + ": no writer is left, so behind the message the reader sees " \
                              "end of file"
            return text + ": no one has it open any more"
        if effect.before[0] > 0 and readers == 0:
            if writers:
                return text + ": no reader is left, so a write now fails with EPIPE"
            return text + ": no one has it open any more"
        return text + f"; {_plural(writers, 'writer')} and {_plural(readers, 'reader')} left"

    def _sigaction(self, step: Step, process: Optional[fds.Process]) -> str:
        e, who = step.event, step.who
        match = re.match(r"(SIG\w+), (NULL|\{[^}]*\}), (NULL|\{[^}]*\})", e.args)
        if not match:
            return "sets how a signal is handled"
        signal, new, old = match[1], _signal_action(match[2]), _signal_action(match[3])
        child = process is not None and process.shares_memory
        if not new:
            how = {"SIG_DFL": "by default", "SIG_IGN": "ignored"}.get(old, "caught")
            return f"asks how {signal} is handled: {how}"
        if new == "SIG_IGN":
            self.ignored.setdefault(e.pid, set()).add(signal)
            if child:
                return f"{signal} ignored again for the child, as {self._parent(e.pid)} " \
                       "was given it"
            if signal == "SIGPIPE":
                return "ignores SIGPIPE: a reader that has gone shows as a failed write"
            return f"ignores {signal}"
        self.ignored.setdefault(e.pid, set()).discard(signal)
        if new == "SIG_DFL" and old == "SIG_DFL" and not child:
            why = f", so that {who} can wait for its child" if signal == "SIGCHLD" else ""
            return f"sets {signal} to its default, as it was already{why}"
        if new == "SIG_DFL":
            if child:
                return f"{signal} back to {self._parent(e.pid)}'s own for the child" \
                    if old == "SIG_IGN" or signal == "SIGCHLD" else \
                    f"{signal} back to its default for the child"
            if signal == "SIGCHLD":
                return f"SIGCHLD back to its default, so that {who} can wait for its child"
            return f"{signal} back to its default"
        return f"catches {signal}"

    def _open(self, step: Step) -> str:
        e, effect = step.event, step.effect
        path = re.search(r'"([^"]*)"', e.args)
        name = path[1] if path else "it"
        if effect.thing is not None:
            name = effect.thing.name
        if e.failed:
            return f"fails: {e.errno}"
        if "O_PATH" in e.args:
            return f"takes hold of {name} without opening it for reading or writing"
        fifo = effect.thing is not None and effect.thing.kind == "fifo"
        through = "/proc/self/fd/" in e.args
        how = "writing" if effect.mode == "write" else "reading"
        if not fifo:
            return f"opens {name} for {how}"
        other = "reader" if effect.mode == "write" else "writer"
        what = f"that very FIFO, through /proc, for {how}" if through else f"{name} for {how}"
        if step.begins:
            return f"opens {what}: waits until a {other} opens it too"
        held = f"; {self.held}" if e.held and self.held else ""
        if step.ends:
            return f"a {other} has opened {name} too: the open returns {e.value}{held}"
        return f"opens {what}: a {other} waits in its open already, so this one returns " \
               f"at once{held}"

    def _stat(self, step: Step) -> str:
        e, effect = step.event, step.effect
        kind = re.search(r"st_mode=(S_IF\w+)", e.args)
        what = {"S_IFIFO": "a FIFO", "S_IFREG": "a regular file, no FIFO",
                "S_IFDIR": "a directory", "S_IFCHR": "a character device"}.get(
                    kind[1] if kind else "", "something")
        if effect.fd == 1 and effect.thing is not None and not effect.thing.made:
            printing = "a terminal, so it prints line by line" if "S_IFCHR" in e.args \
                else "no terminal, so it prints when it ends"
            return f"the C library looks at standard output: {printing}"
        if effect.mode == "path":
            return f"checks what it holds: {what}"
        return f"checks what its open gave it: {what}"

    def _write(self, step: Step) -> str:
        e, effect = step.event, step.effect
        data = quoted_bytes(e)
        thing = effect.thing
        if thing is not None and thing.made and thing.channel:
            if e.errno == "EPIPE":
                return f"fails with EPIPE: no reader has {thing.name if thing.kind != 'pipe' else 'the pipe'} " \
                       "open any more"
            if e.failed:
                return f"fails: {e.errno}"
            where = "the pipe" if thing.kind == "pipe" else thing.name
            return f"the message, all {e.value} bytes in one write: they wait in {where}"
        if e.failed:
            return f"fails: {e.errno}"
        if data.count("\\n") > 1:
            return f"its {data.count(chr(92) + 'n')} lines in one write, kept by the C library " \
                   "until the end"
        if data.startswith("starting C program!"):
            return "its start line"
        if data.startswith("Error"):
            return "its failure line, in one write"
        return "its result line"


STANDARD = {0: "standard input", 1: "standard output", 2: "standard error"}


def _program_path(event: Event) -> str:
    match = re.match(r'"([^"]*)"', event.args)
    return match[1] if match else "a new program"


# --- Rows ---------------------------------------------------------------------

def _waited(event: Event) -> Optional[float]:
    if event.kind == "call" and event.name in BLOCKING and event.duration >= WAIT_SECONDS:
        return event.duration
    return None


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
    rows.sort(key=lambda s: (s.time, s.event.trace, s.event.line, s.ends))

    # What the walkthrough gave the programs shows itself only where a call
    # names it, maybe late: a first pass learns it for every row of the second.
    first = fds.Tables(events, names)
    for step in rows:
        first.apply(step.event, fork_only=step.begins)
    tables = fds.Tables(events, names, given=first.given)
    notes = _Notes(events, names, held)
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

    def final_row(event: Event) -> Step:
        return next(s for s in rows if s.event is event and s.final)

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
        if step.crossing == "refused":
            gone = [s for s in rows if s.number < step.number and s.event.pid != e.pid
                    and s.effect.thing is step.effect.thing and s.effect.before[0] > 0
                    and s.effect.after[0] == 0]
            if gone:
                found.append(Cause(gone[-1].number, step.number, "no reader left"))
        if step.crossing == "eof":
            gone = [s for s in rows if s.number < step.number and s.event.pid != e.pid
                    and s.effect.thing is step.effect.thing and s.effect.before[1] > 0
                    and s.effect.after[1] == 0]
            if gone:
                found.append(Cause(gone[-1].number, step.number, "no writer left"))
    return found

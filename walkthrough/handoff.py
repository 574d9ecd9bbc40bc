"""What the traced calls mean for a hand-off: who each process is, a note in
plain words for every step, where a process waited, and the documented order
of events that --check compares a run with.
"""

import re
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from strace_log import Event

# Calls that can wait for the other process; one that took this long did.
# (A write can too, into a full pipe, but no message here comes near that.)
BLOCKING = {"vfork", "clone", "clone3", "openat", "read", "waitid", "wait4"}
WAIT_SECONDS = 0.0001

SCENARIOS = ("anonymous", "named", "missing-child")

# How far apart the times of two separate traces may be, in seconds.
CLOCKS_APART = 0.001


@dataclass
class Step:
    """One row of the walkthrough: a call, a signal or an end, explained."""

    event: Event
    who: str  # the process's column: "pipe", "stdinreader", ...
    text: str  # the call as strace showed it, made short
    note: str  # what it does for the hand-off
    waited: Optional[float] = None  # seconds, where the process waited in it
    ends: bool = False  # the row where a wait ends, not the call's start
    # What crosses to or from the pipe or FIFO here: "in" (bytes written),
    # "out" (bytes read), "eof", "close" (an end of it closed), "fork", or "".
    crossing: str = ""

    @property
    def time(self) -> float:
        return self.event.end if self.ends else self.event.start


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
    text = re.sub(r"\{si_signo=SIGCHLD, si_code=(\w+), si_pid=(\d+), [^}]*si_status=(\w+)[^}]*\}",
                  r"{\1, si_pid=\2, si_status=\3}", text)
    return text


def call_text(event: Event) -> str:
    if event.kind == "call":
        result = event.result if event.result else "?"
        return shorten(f"{event.name}({event.args}) = {result}")
    if event.kind == "signal":
        return shorten(f"--- {event.name} {event.args} ---")
    if event.kind == "exited":
        return f"+++ exited with {event.status} +++"
    return f"+++ killed by {event.name}{' (core dumped)' if event.core else ''} +++"


# --- Who is who ---------------------------------------------------------------

def roles(events: List[Event], scenario: str) -> Dict[int, str]:
    """The column name of every process in the trace."""
    names: Dict[int, str] = {}
    for event in events:
        if event.pid in names:
            continue
        first_exec = next((e for e in events if e.pid == event.pid and e.name == "execve"), None)
        program = ""
        if first_exec is not None:
            match = re.match(r'"([^"]*)"', first_exec.args)
            program = match[1].rsplit("/", 1)[-1] if match else ""
        names[event.pid] = program
    if scenario in ("anonymous", "missing-child"):
        parent = events[0].pid
        names[parent] = "pipe"
        for pid in names:
            if pid != parent:
                # Until its exec the child is pipe's copy; it then becomes
                # stdinreader, or gives up.
                names[pid] = "stdinreader" if scenario == "anonymous" else "pipe's child"
    return names


# --- A note for each step -------------------------------------------------------

def _fds(event: Event) -> List[Tuple[int, str]]:
    return [(int(n), label) for n, label in re.findall(r"(\d+)<([^>]*)>", event.args)]


def quoted_bytes(event: Event) -> str:
    """The bytes a call shows between quotes, as strace wrote them."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', event.args)
    return match[1] if match else ""


def begun_text(event: Event) -> str:
    """A call that waits, as it stood when it began: what comes back (the
    bytes read, the child's status) is not there yet."""
    args = event.args
    if event.name == "read":
        args = re.sub(r'"(?:[^"\\]|\\.)*"\.{0,3}', "...", args, count=1)
    elif event.name in ("waitid", "wait4"):
        args = ", ".join(args.split(", ")[:2]) + ", ..."
    return shorten(f"{event.name}({args}) ...")


def note(event: Event, who: str, scenario: str, held: frozenset = frozenset()) -> str:
    """What the event does for the hand-off. `held`: the descriptors that
    only hold an entry (O_PATH) in the process at that moment."""
    name, fds = event.name, _fds(event)
    if event.kind == "signal":
        return "the kernel tells pipe that its child has ended" if event.name == "SIGCHLD" \
            else f"{event.name} arrives"
    if event.kind == "exited":
        return f"{who} has ended with status {event.status}"
    if event.kind == "killed":
        return f"{who} has been killed by {event.name}"
    if event.failed and name != "execve":
        return f"fails: {event.errno}"

    if name == "execve":
        if event.failed:
            return (f"the exec fails ({event.errno}); the child leaves the error number in the "
                    "memory it shares with pipe")
        if who == "stdinreader":
            return ("the child becomes ./stdinreader; close-on-exec drops its copies of 3 and 4, "
                    "so the writing end is pipe's alone")
        return f"{who} starts"
    if name == "pipe2":
        ends = [n for n, _ in fds]
        return f"the pipe: {ends[0]} reads, {ends[1]} writes; both close on exec" \
            if len(ends) == 2 else "the pipe"
    if name in ("vfork", "clone", "clone3"):
        if scenario == "missing-child":
            return f"the child {event.value} has given up: pipe goes on"
        return f"the child {event.value} has made its exec: pipe goes on"
    if name == "dup2":
        return "the reading end becomes the child's standard input, descriptor 0"
    if name == "rt_sigaction":
        if "SIG_IGN" in event.args:
            return "ignores SIGPIPE: a reader that has gone shows as a failed write"
        return "SIGPIPE back to its default for the child"
    if name == "rt_sigprocmask":
        return "no signal blocked in the child"
    if name == "fcntl":
        return "moves a descriptor above 2"
    if name == "mknodat":
        if event.errno == "EEXIST":
            return "my_pipe is there already, which is fine"
        return "makes the FIFO my_pipe (mode 0666 less the umask)"
    if name == "openat":
        if "O_PATH" in event.args:
            return "takes hold of my_pipe without opening it for reading or writing"
        if "/proc/self/fd/" in event.args:
            return "opens that very FIFO for writing: blocks until a reader opens my_pipe"
        if "O_RDONLY" in event.args or "O_WRONLY" not in event.args:
            return "opens my_pipe for reading: blocks until a writer has it open"
        return "opens my_pipe for writing: blocks until a reader has it open"
    if name in ("newfstatat", "fstat"):
        if fds and fds[0][0] == 1:
            kind = "a terminal, so it prints line by line" if "S_IFCHR" in event.args \
                else "no terminal, so it prints when it ends"
            return f"the C library looks at standard output: {kind}"
        return "checks what it holds: a FIFO" if "S_IFIFO" in event.args \
            else "checks what it holds: no FIFO"
    if name == "write":
        data = quoted_bytes(event)
        target = fds[0] if fds else (None, "")
        if target[0] == 1 or target[0] == 2:
            if data.startswith("starting C program!"):
                return "its start line"
            if data.startswith("Error"):
                return "its failure line, in one write"
            return "its result line"
        return f"the message, all {event.value} bytes in one write" \
            if event.value is not None and event.value > 0 else "writes nothing"
    if name == "read":
        if event.value == 0:
            return "end of file: the writing end is closed"
        return f"its one read: the {event.value} bytes of the message in one piece"
    if name == "close":
        if fds and fds[0][0] in held:
            return "lets go of the O_PATH descriptor: the FIFO open for writing is what counts"
        if fds and fds[0][0] == 1:
            return "the C library closes standard output as the program ends"
        if who == "pipe":
            return "closes the writing end: behind the message the child sees end of file"
        if who == "fifowriter":
            return "closes the FIFO: behind the message the reader sees end of file"
        return "closes the FIFO"
    if name in ("waitid", "wait4"):
        match = re.search(r"si_code=(\w+).*?si_status=(\w+)", event.args)
        if match and match[1] == "CLD_EXITED":
            return f"the child has ended with status {match[2]}: pipe reaps it"
        if match:
            return f"the child was ended by {match[2]}: pipe reaps it"
        return "waits for the child"
    if name == "exit_group":
        return f"ends with status {event.args}"
    return ""


# --- Steps --------------------------------------------------------------------

def _waited(event: Event) -> Optional[float]:
    if event.kind == "call" and event.name in BLOCKING and event.duration >= WAIT_SECONDS:
        return event.duration
    return None


def _crossing(event: Event, held: frozenset) -> str:
    if event.kind != "call" or event.failed:
        return ""
    if event.name in ("vfork", "clone", "clone3"):
        return "fork"
    fds = _fds(event)
    if not fds or fds[0][0] in held or not re.match(r"pipe:|.*my_pipe$", fds[0][1]):
        return ""
    if event.name == "write" and (event.value or 0) > 0:
        return "in"
    if event.name == "read":
        return "eof" if event.value == 0 else "out"
    return "close" if event.name == "close" else ""


# What a process waits for in a call that waited, said where the wait begins.
def _waits_for(event: Event, who: str) -> str:
    if event.name in ("vfork", "clone", "clone3"):
        return ("starts the child, which runs in pipe's memory until its exec; "
                "pipe waits until then")
    if event.name in ("waitid", "wait4"):
        return "waits for the child to end"
    if event.name == "openat":
        return note(event, who, "")
    if event.name == "read":
        return "waits in its read until bytes or end of file come"
    return "waits: the pipe is full"


def steps(events: List[Event], scenario: str) -> List[Step]:
    """The rows of the walkthrough, in time order. A call that waited shows
    twice: where it begins, and where it returns with what it waited for."""
    names = roles(events, scenario)
    held: Dict[int, set] = {}  # pid -> its O_PATH descriptors
    rows: List[Step] = []
    for event in events:
        who = names[event.pid]
        mine = held.setdefault(event.pid, set())
        text, what = call_text(event), note(event, who, scenario, frozenset(mine))
        crossing = _crossing(event, frozenset(mine))
        if event.name == "openat" and "O_PATH" in event.args and event.value is not None:
            mine.add(event.value)
        elif event.name == "close" and _fds(event):
            mine.discard(_fds(event)[0][0])
        waited = _waited(event)
        if waited is None:
            rows.append(Step(event, who, text, what, crossing=crossing))
            continue
        # A fork shows where it begins; bytes read, where the read returns.
        rows.append(Step(event, who, begun_text(event), _waits_for(event, who), waited,
                         crossing=crossing if crossing == "fork" else ""))
        returned = f"... = {shorten(event.result)}"
        rows.append(Step(event, who, returned, f"waited {waited * 1e6:.0f} µs: {what}", waited,
                         ends=True, crossing="" if crossing == "fork" else crossing))
    rows.sort(key=lambda s: (s.time, s.event.line))
    return rows


# --- The documented order -------------------------------------------------------

@dataclass
class Milestone:
    label: str
    who: str
    test: Callable[[Event], bool]
    # For a test that needs the rest of the trace: made from it first.
    needs_trace: Optional[Callable[[List[Event]], Callable[[Event], bool]]] = None


def _call(name: str, test: Callable[[Event], bool] = lambda e: True) -> Callable[[Event], bool]:
    return lambda e: e.kind == "call" and e.name == name and test(e)


def _close_of_the_written(events: List[Event]) -> Callable[[Event], bool]:
    """The close of the descriptor that the 30 bytes went through, not that
    of the one that only took hold of my_pipe to check it."""
    write = next((e for e in events if e.kind == "call" and e.name == "write"
                  and _writes_to_fifo(e) and e.value == 30), None)
    if write is None:
        return lambda e: False
    fd = write.args.split("<", 1)[0]
    return lambda e: (e.kind == "call" and e.name == "close" and e.pid == write.pid
                      and e.args.startswith(fd + "<") and e.line > write.line)


def _on(fd: int) -> Callable[[Event], bool]:
    return lambda e: e.args.startswith(f"{fd}<")


def _to_pipe(e: Event) -> bool:
    return bool(re.match(r"\d+<pipe:", e.args))


def _writes_to_fifo(e: Event) -> bool:
    return bool(re.match(r"\d+<[^>]*my_pipe>", e.args))


def _exits(status: int) -> Callable[[Event], bool]:
    return lambda e: e.kind == "exited" and e.status == status


def _child_starts(e: Event) -> bool:
    return e.kind == "call" and e.name in ("vfork", "clone", "clone3") and (e.value or 0) > 0


ANONYMOUS = [
    Milestone("pipe2", "pipe", _call("pipe2", lambda e: not e.failed)),
    Milestone("the child starts", "pipe", _child_starts),
    Milestone("in the child: dup2 of the reading end onto 0", "stdinreader",
              _call("dup2", lambda e: e.value == 0)),
    Milestone("in the child: exec", "stdinreader", _call("execve", lambda e: not e.failed)),
    Milestone("pipe's one write of 14 bytes", "pipe",
              _call("write", lambda e: _to_pipe(e) and e.value == 14)),
    Milestone("pipe's close of the writing end", "pipe", _call("close", _to_pipe)),
    Milestone("the child's read returns those 14 bytes", "stdinreader",
              _call("read", lambda e: _to_pipe(e) and e.value == 14 and "Hello from Go!" in e.args)),
    Milestone("the child's output", "stdinreader",
              _call("write", lambda e: "C Program received: Hello from Go!" in e.args)),
    Milestone("the child exits 0", "stdinreader", _exits(0)),
    Milestone("pipe's waitid returns", "pipe",
              _call("waitid", lambda e: "CLD_EXITED" in e.args and "si_status=0" in e.args)),
    Milestone("pipe exits 0", "pipe", _exits(0)),
]

NAMED = [
    Milestone("the writer's mknodat, or EEXIST", "fifowriter",
              _call("mknodat", lambda e: not e.failed or e.errno == "EEXIST")),
    Milestone("the writer's open completes", "fifowriter",
              _call("openat", lambda e: "O_WRONLY" in e.args and not e.failed)),
    Milestone("the reader's open completes", "fiforeader",
              _call("openat", lambda e: "O_RDONLY" in e.args and "O_PATH" not in e.args
                    and not e.failed)),
    Milestone("the one write of 30 bytes", "fifowriter",
              _call("write", lambda e: _writes_to_fifo(e) and e.value == 30)),
    Milestone("the writer's close", "fifowriter", _call("close"), _close_of_the_written),
    Milestone("the reader's read of 30 bytes", "fiforeader",
              _call("read", lambda e: _writes_to_fifo(e) and e.value == 30)),
    Milestone("the reader's output", "fiforeader",
              _call("write", lambda e: "Data read from the named pipe: Hello from the writer "
                    "program!" in e.args)),
    Milestone("the writer exits 0", "fifowriter", _exits(0)),
    Milestone("the reader exits 0", "fiforeader", _exits(0)),
]

MISSING_CHILD = [
    Milestone("pipe2", "pipe", _call("pipe2", lambda e: not e.failed)),
    Milestone("the child starts", "pipe", _child_starts),
    Milestone("in the child: dup2 of the reading end onto 0", "pipe's child",
              _call("dup2", lambda e: e.value == 0)),
    Milestone("in the child: the exec fails with ENOENT", "pipe's child",
              _call("execve", lambda e: e.errno == "ENOENT")),
    Milestone("the child exits 127", "pipe's child", _exits(127)),
    Milestone("pipe reaps it", "pipe", _call("waitid", lambda e: "si_status=127" in e.args)),
    # strace shows 64 bytes of it; its length tells that the rest is there.
    Milestone("pipe's failure line", "pipe",
              _call("write", lambda e: "Error starting C program: fork/exec ./stdinreader: no "
                    "such file " in e.args and e.value == len(
                        "Error starting C program: fork/exec ./stdinreader: no such file or "
                        "directory\n"))),
    Milestone("pipe exits 1", "pipe", _exits(1)),
]

ORDERS = {"anonymous": ANONYMOUS, "named": NAMED, "missing-child": MISSING_CHILD}

# Across two processes only these pairs are ordered, by the system itself;
# everything else between them is the scheduler's choice (the child's read,
# say, returns as soon as the message is in, before or after pipe's close).
LINKS = {
    "anonymous": [
        ("the child starts", "in the child: dup2 of the reading end onto 0"),  # the fork
        ("in the child: exec", "pipe's one write of 14 bytes"),  # vfork holds pipe until then
        ("pipe's one write of 14 bytes", "the child's read returns those 14 bytes"),
        ("the child exits 0", "pipe's waitid returns"),
    ],
    "named": [
        ("the writer's mknodat, or EEXIST", "the reader's open completes"),
        ("the writer's open completes", "the reader's open completes"),  # each waits for
        ("the reader's open completes", "the writer's open completes"),  # the other
        ("the one write of 30 bytes", "the reader's read of 30 bytes"),
    ],
    "missing-child": [
        ("the child starts", "in the child: dup2 of the reading end onto 0"),
        ("the child exits 127", "pipe reaps it"),
    ],
}


@dataclass
class Verdict:
    found: List[Tuple[Milestone, List[Event]]] = field(default_factory=list)
    problems: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems


def check(events: List[Event], scenario: str) -> Verdict:
    """Compares a run with the documented order: each event happens exactly
    once; the events of one process come in that order; and of the pairs
    that the system orders between two processes, the trace shows none the
    wrong way round (the later one over before the earlier had begun)."""
    names = roles(events, scenario)
    verdict = Verdict()
    for milestone in ORDERS[scenario]:
        test = milestone.needs_trace(events) if milestone.needs_trace else milestone.test
        matches = [e for e in events if names[e.pid] == milestone.who and test(e)]
        verdict.found.append((milestone, matches))
        if len(matches) != 1:
            times = "never" if not matches else f"{len(matches)} times"
            verdict.problems.append(f"{milestone.label}: happened {times}, not once")
    single = [(m, found[0]) for m, found in verdict.found if len(found) == 1]
    for i, (first, a) in enumerate(single):
        for second, b in single[i + 1:]:
            if a.pid == b.pid and b.line < a.line:
                verdict.problems.append(f"{second.label} came before {first.label}")
    at = {m.label: e for m, e in single}
    for earlier, later in LINKS[scenario]:
        if earlier not in at or later not in at:
            continue
        a, b = at[earlier], at[later]
        # Two strace processes read the clock each when it gets round to its
        # own tracee, and can be a fraction of a millisecond apart.
        slack = 0.0 if a.trace == b.trace else CLOCKS_APART
        if b.end + slack < a.start:
            verdict.problems.append(f"{later} came before {earlier}")
    return verdict

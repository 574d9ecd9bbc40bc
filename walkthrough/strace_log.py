"""Reads what `strace -f -ttt -T -y -o FILE` wrote: one Event per system
call, signal, stop and end of a process. A call split by another process's
lines (`<unfinished ...>`, then `<... name resumed>`) is joined back into
one; a call that strace restarted after a signal is tied to its restart; a
call the trace never saw return is kept as pending. A line that strace
does not write stops it with a TraceError that names the line.

Every line comes from one strace, so the order of the lines is the order in
which the kernel let strace see the events, and their times never go back.
"""

import re
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional

# "PID SECONDS.MICROS rest", as strace writes each line with -f and -ttt.
_LINE = re.compile(r"(\d+)\s+(\d+\.\d+)\s+(.*)")
# "name(args) = result <duration>"; args run to the last ") = ".
_CALL = re.compile(r"(?P<name>\w+|\?\?\?)\((?P<args>.*)\)\s+=\s+(?P<result>.*?)"
                   r"(?:\s+<(?P<duration>\d+\.\d+)>)?$")
_UNFINISHED = re.compile(r"(?P<name>\w+|\?\?\?)\((?P<args>.*?)\s*<unfinished \.\.\.>$")
_DETACHED = re.compile(r"(?P<name>\w+|\?\?\?)\((?P<args>.*?)\s*<detached \.\.\.>$")
_RESUMED = re.compile(r"<\.\.\. (?P<name>\w+|\?\?\?) resumed>(?P<rest>.*)$")
_SIGNAL = re.compile(r"--- (?P<name>SIG\w+|\d+) (?P<info>.*) ---$")
_STOPPED = re.compile(r"--- stopped by (?P<name>SIG\w+) ---$")
_EXITED = re.compile(r"\+\+\+ exited with (?P<status>\d+) \+\+\+$")
_KILLED = re.compile(r"\+\+\+ killed by (?P<name>SIG\w+|\d+)(?P<core> \(core dumped\))? \+\+\+$")
_SUPERSEDED = re.compile(r"\+\+\+ superseded by execve in pid (?P<pid>\d+) \+\+\+$")
# "-1 ENOENT (No such file or directory)", "3</tmp/x/my_pipe>", "14", "?",
# "? ERESTARTSYS (To be restarted if SA_RESTART is set)"; "(DELAYED)" or
# "(INJECTED)" behind it where strace held or changed the call as asked.
_RESULT = re.compile(r"(?P<value>-?\d+|0x[0-9a-f]+|\?)(?:<(?P<label>[^>]*)>)?"
                     r"(?:\s+(?P<errno>E[A-Z0-9_]+))?")
RESTARTS = ("ERESTARTSYS", "ERESTARTNOINTR", "ERESTARTNOHAND", "ERESTART_RESTARTBLOCK")


@dataclass(eq=False, slots=True)
class Event:
    """One thing a process did or had happen to it."""

    pid: int
    start: float  # seconds: when the call began, the signal came, the process ended
    kind: str  # "call", "signal", "stopped", "exited", "killed", "superseded" or "detached"
    name: str = ""  # the call's or the signal's name
    args: str = ""  # the call's arguments as strace shows them (a signal's siginfo)
    result: str = ""  # the call's result as strace shows it
    value: Optional[int] = None  # the result's number, None for "?"
    label: str = ""  # what a returned descriptor is, from -y
    errno: str = ""  # "ENOENT" where the call failed
    duration: float = 0.0  # seconds in the call, from -T
    split: bool = False  # another process's lines came between its start and end
    resumed: float = 0.0  # for a split call: when strace showed its return
    status: Optional[int] = None  # exit status, for "exited"
    core: bool = False  # for "killed": a core dump was left
    held: bool = False  # strace held the call's return a while, as asked (DELAYED)
    injected: bool = False  # strace made the call fail or return what it was told
    pending: bool = False  # the trace ends, or the process was lost, before it returns
    before: bool = False  # it began before the trace did: only its return is seen
    restart: Optional["Event"] = None  # the call the kernel restarted this one as
    restarted: bool = False  # this call is the restart of an interrupted one
    line: int = 0  # where it starts in the trace, 1 for the first line
    end_line: int = 0  # where it returns: its own line, or the resumed one
    first_fd: object = ()  # the descriptor it works on, once the model has looked

    @property
    def end(self) -> float:
        # -T runs a few microseconds short of strace's own stamp on the line
        # that shows a split call's return; what came before that line, such
        # as the child's end a waitid reports, must not seem to come after.
        return max(self.start + self.duration, self.resumed)

    @property
    def failed(self) -> bool:
        return self.kind == "call" and self.errno != ""

    @property
    def interrupted(self) -> bool:
        """A signal interrupted the call: the kernel restarts it, or it fails
        with EINTR."""
        return self.errno in RESTARTS

    @property
    def returned(self) -> bool:
        return self.kind == "call" and not self.pending and self.value is not None


def _fill_result(event: Event, result: str, duration: Optional[str]) -> None:
    result = result.strip()
    event.duration = float(duration) if duration else 0.0
    if result.isdigit():  # most calls: a count, or 0
        event.result, event.value = result, int(result)
        return
    if result.endswith("(DELAYED)"):
        event.held, result = True, result[:-9].rstrip()
    if result.endswith("(INJECTED)"):
        event.injected, result = True, result[:-10].rstrip()
    event.result = result
    match = _RESULT.match(result)
    if match:
        value = match["value"]
        event.value = None if value == "?" else int(value, 16) if value.startswith("0x") \
            else int(value)
        event.label = _unescape(match["label"] or "")
        event.errno = match["errno"] or ""


_OCTAL = re.compile(r"\\([0-7]{1,3})")


def _unescape(label: str) -> str:
    """-y escapes what would break its <...> as octal: "my\\76pipe" is my>pipe."""
    return _OCTAL.sub(lambda m: chr(int(m[1], 8)), label) if "\\" in label else label


class TraceError(ValueError):
    """A line of a trace that is not what strace writes."""

    def __init__(self, line: int, message: str):
        super().__init__(f"line {line}: {message}")
        self.line = line


def parse(lines: Iterable[str]) -> List[Event]:
    """The events of a trace in the order of the lines they start on."""
    events: List[Event] = []
    pending: Dict[int, Event] = {}  # pid -> its call begun but not yet resumed
    lines = list(lines)
    for number, raw in enumerate(lines, 1):
        text = raw.rstrip("\n")
        if not text.strip():
            continue
        try:
            pid_text, time_text, rest = text.split(None, 2)
            pid, time = int(pid_text), float(time_text)
        except ValueError:
            raise TraceError(number, f"not a line of strace -f -ttt: {text!r}") from None
        if not pid_text.isdigit() or "." not in time_text:
            raise TraceError(number, f"not a line of strace -f -ttt: {text!r}")
        if number == len(lines) and not raw.endswith("\n") and not _CALL.fullmatch(rest):
            # strace was ended as it wrote this line: a call begun, no more.
            begun = re.match(r"(\w+)\((.*)$", rest)
            if begun and pid not in pending:
                events.append(Event(pid, time, "call", begun[1], begun[2], result="?",
                                    pending=True, line=number, end_line=number))
                continue
        first = rest[:1]

        if first == "<" and (match := _RESUMED.match(rest)):
            event = pending.pop(pid, None)
            if event is None or event.name != match["name"]:
                if event is not None:
                    raise TraceError(number, f"{match['name']} resumed while "
                                             f"{event.name} was begun")
                # Begun before strace came to the process: only its return is seen.
                event = Event(pid, time, "call", match["name"], before=True, line=number)
                events.append(event)
            tail = match["rest"]
            if tail.lstrip().startswith("<unfinished ...>"):
                event.pending = True  # the process ended inside it
                event.result, event.end_line, event.resumed = "?", number, time
                continue
            call = _CALL.fullmatch(event.name + "(" + event.args + tail)
            if not call:
                raise TraceError(number, f"cannot read the resumed call: {text!r}")
            event.args = call["args"]
            event.split = True
            event.resumed = time
            event.end_line = number
            _fill_result(event, call["result"], call["duration"])
            _ended_inside(event)
            continue
        if first == "-":
            if match := _SIGNAL.fullmatch(rest):
                events.append(Event(pid, time, "signal", match["name"], match["info"],
                                    line=number, end_line=number))
                continue
            if match := _STOPPED.fullmatch(rest):
                events.append(Event(pid, time, "stopped", match["name"], line=number,
                                    end_line=number))
                continue
        if first == "+":
            if match := _EXITED.fullmatch(rest):
                events.append(Event(pid, time, "exited", status=int(match["status"]),
                                    line=number, end_line=number))
                continue
            if match := _KILLED.fullmatch(rest):
                events.append(Event(pid, time, "killed", match["name"], core=bool(match["core"]),
                                    line=number, end_line=number))
                continue
            if match := _SUPERSEDED.fullmatch(rest):
                events.append(Event(pid, time, "superseded", value=int(match["pid"]),
                                    line=number, end_line=number))
                continue
        if rest.endswith("<unfinished ...>") and (match := _UNFINISHED.fullmatch(rest)):
            if pid in pending:
                raise TraceError(number, f"{match['name']} begun while "
                                         f"{pending[pid].name} was not resumed")
            # strace ends the first half with the separator and a space.
            args = match["args"] + (" " if match["args"].endswith(",") else "")
            event = Event(pid, time, "call", match["name"], args, line=number)
            pending[pid] = event
            events.append(event)
            continue
        if rest.endswith("<detached ...>") and (match := _DETACHED.fullmatch(rest)):
            # strace let go of the process inside this call.
            events.append(Event(pid, time, "call", match["name"], match["args"], result="?",
                                pending=True, line=number, end_line=number))
            events.append(Event(pid, time, "detached", line=number, end_line=number))
            continue
        if first.isalpha() and (quick := _quick_call(rest)) is not None:
            # The line of most calls, read without a regular expression.
            name, args, result, duration = quick
            event = Event(pid, time, "call", name, args, line=number, end_line=number)
            _fill_result(event, result, duration)
            _ended_inside(event)
            events.append(event)
            continue
        if match := _CALL.fullmatch(rest):
            args = match["args"]
            if args.endswith("<unfinished ...>") and match["result"].strip() == "?":
                # The process ended inside the call, with nothing between.
                events.append(Event(pid, time, "call", match["name"],
                                    args[:-len("<unfinished ...>")].rstrip() + " ",
                                    result="?", pending=True, line=number, end_line=number))
                continue
            event = Event(pid, time, "call", match["name"], args, line=number,
                          end_line=number)
            _fill_result(event, match["result"], match["duration"])
            _ended_inside(event)
            events.append(event)
            continue
        raise TraceError(number, f"cannot read: {text!r}")

    # A process that ended inside a call (exit_group never returns) shows
    # "= ?"; a call still pending when the trace stops is kept as pending.
    for event in pending.values():
        event.result, event.pending = "?", True
        event.end_line = event.line
    _tie_restarts(events)
    return events


def _ended_inside(event: Event) -> None:
    """A whole line with "= ?" and no time in it: the process ended inside
    the call, with nothing between (exit and exit_group never return)."""
    if event.result == "?" and not event.duration and event.name not in ("exit", "exit_group"):
        event.pending = True


def _quick_call(rest: str):
    """(name, args, result, duration) of a whole call's line; None where it
    is anything else, for the regular expressions to read."""
    end = rest.rfind(") = ")
    if end < 0 or rest.endswith("<unfinished ...>") or rest.endswith("<detached ...>"):
        return None
    open_ = rest.find("(")
    name = rest[:open_]
    if open_ <= 0 or open_ > end or not name.isidentifier():
        return None
    args = rest[open_ + 1:end].rstrip()
    if args.endswith("<unfinished ...>"):
        return None
    result = rest[end + 4:]
    duration = None
    if result.endswith(">"):
        lt = result.rfind(" <")
        if lt >= 0 and result[lt + 2:-1].replace(".", "", 1).isdigit():
            result, duration = result[:lt], result[lt + 2:-1]
    return name, args, result, duration


def _tie_restarts(events: List[Event]) -> None:
    """Ties each call that a signal interrupted to the call the kernel
    restarted it as: the same process's next call, where it is the same
    call again or restart_syscall. Without one the interrupted call failed
    with EINTR, as a handler without SA_RESTART makes it."""
    waiting: Dict[int, Event] = {}
    for event in events:
        if event.kind != "call":
            continue
        interrupted = waiting.pop(event.pid, None)
        if interrupted is not None and event.name != "rt_sigreturn" and (
                event.name == "restart_syscall" or
                (event.name == interrupted.name and _first(event) == _first(interrupted))):
            interrupted.restart = event
            event.restarted = True
            if event.name == "restart_syscall":
                event.name, event.args = interrupted.name, interrupted.args
        elif interrupted is not None and event.name == "rt_sigreturn":
            waiting[event.pid] = interrupted
        if event.interrupted:
            waiting[event.pid] = event


def _first(event: Event) -> str:
    """A call's first argument: the descriptor or the folder it works on."""
    return event.args.split(",", 1)[0]


# What a dynamic loader opens and reads before main: its cache and the
# shared objects. (A static program has no loader.)
_LOADER = re.compile(r'(?:<|")(?:/etc/ld\.so\.[a-z.]+|[^<>"]*\.so(?:\.[0-9]+)*)(?:>|")')


def loader_work(event: Event) -> bool:
    """The call is a dynamic loader's work before main."""
    return event.kind == "call" and bool(_LOADER.search(event.args + "<" + event.label + ">"))

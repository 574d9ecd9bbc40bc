"""Reads what `strace -f -ttt -T -y -o FILE` wrote: one Event per system
call, signal and end of a process, with a call split by another process's
lines (`<unfinished ...>`, then `<... name resumed>`) joined back into one.
A line it cannot read stops it with a TraceError that names the line.
"""

import re
from dataclasses import dataclass
from typing import Iterable, List, Optional

# "PID SECONDS.MICROS rest", as strace writes each line with -f and -ttt.
_LINE = re.compile(r"^(?P<pid>\d+)\s+(?P<time>\d+\.\d+)\s+(?P<rest>.*)$")
# "name(args) = result <duration>"; args run to the last ") = ".
_CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+=\s+(?P<result>.*?)(?:\s+<(?P<duration>\d+\.\d+)>)?$")
_UNFINISHED = re.compile(r"^(?P<name>\w+)\((?P<args>.*?)\s*<unfinished \.\.\.>$")
_RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>(?P<rest>.*)$")
_SIGNAL = re.compile(r"^--- (?P<name>SIG\w+) (?P<info>.*) ---$")
_EXITED = re.compile(r"^\+\+\+ exited with (?P<status>\d+) \+\+\+$")
_KILLED = re.compile(r"^\+\+\+ killed by (?P<name>SIG\w+)(?P<core> \(core dumped\))? \+\+\+$")
# "-1 ENOENT (No such file or directory)", "3</tmp/x/my_pipe>", "14", "?";
# "(DELAYED)" behind it where strace held the call (-e inject=...:delay_exit).
_RESULT = re.compile(r"^(?P<value>-?\d+|\?)(?:<(?P<label>[^>]*)>)?(?:\s+(?P<errno>E[A-Z0-9]+))?")


@dataclass
class Event:
    """One thing a process did or had happen to it, in trace order."""

    pid: int
    start: float  # seconds: when the call began, the signal came, the process ended
    kind: str  # "call", "signal", "exited" or "killed"
    name: str = ""  # the call's or the signal's name
    args: str = ""  # the call's arguments as strace shows them
    result: str = ""  # the call's result as strace shows it
    value: Optional[int] = None  # the result's number, None for "?"
    label: str = ""  # what a returned descriptor is, from -y
    errno: str = ""  # "ENOENT" where the call failed
    duration: float = 0.0  # seconds in the call, from -T
    split: bool = False  # another process's lines came between its start and end
    resumed: float = 0.0  # for a split call: when strace showed its return
    status: Optional[int] = None  # exit status, for "exited"
    core: bool = False  # for "killed": a core dump was left
    held: bool = False  # strace held the call's return a while, as asked
    line: int = 0  # where it starts in the trace, 1 for the first line
    trace: int = 0  # which of the merged traces it comes from

    @property
    def end(self) -> float:
        # -T runs a few microseconds short of strace's own stamp on the line
        # that shows a split call's return; what came before that line, such
        # as the child's end a waitid reports, must not seem to come after.
        return max(self.start + self.duration, self.resumed)

    @property
    def failed(self) -> bool:
        return self.kind == "call" and self.errno != ""


def _fill_result(event: Event, result: str, duration: Optional[str]) -> None:
    event.result = result.strip()
    event.duration = float(duration) if duration else 0.0
    match = _RESULT.match(event.result)
    if match:
        event.value = None if match["value"] == "?" else int(match["value"])
        event.label = match["label"] or ""
        event.errno = match["errno"] or ""
    event.held = event.result.endswith("(DELAYED)")


class TraceError(ValueError):
    """A line of a trace that is not what strace writes."""

    def __init__(self, line: int, message: str):
        super().__init__(f"line {line}: {message}")
        self.line = line


def parse(lines: Iterable[str]) -> List[Event]:
    """The events of a trace, ordered by their start, ties in trace order."""
    events: List[Event] = []
    pending = {}  # pid -> its call begun but not yet resumed
    for number, raw in enumerate(lines, 1):
        text = raw.rstrip("\n")
        if not text.strip():
            continue
        line = _LINE.match(text)
        if not line:
            raise TraceError(number, f"not a line of strace -f -ttt: {text!r}")
        pid, time, rest = int(line["pid"]), float(line["time"]), line["rest"]

        if match := _UNFINISHED.match(rest):
            # strace ends the first half with the separator and a space.
            args = match["args"] + (" " if match["args"].endswith(",") else "")
            pending[pid] = Event(pid, time, "call", match["name"], args, line=number)
            continue
        if match := _RESUMED.match(rest):
            event = pending.pop(pid, None)
            if event is None:
                raise TraceError(number, f"{match['name']} resumed, never begun")
            call = _CALL.match(event.name + "(" + event.args + match["rest"])
            if not call:
                raise TraceError(number, f"cannot read the resumed call: {text!r}")
            event.args = call["args"]
            event.split = True
            event.resumed = time
            _fill_result(event, call["result"], call["duration"])
            events.append(event)
            continue
        if match := _SIGNAL.match(rest):
            events.append(Event(pid, time, "signal", match["name"], match["info"], line=number))
            continue
        if match := _EXITED.match(rest):
            events.append(Event(pid, time, "exited", status=int(match["status"]), line=number))
            continue
        if match := _KILLED.match(rest):
            events.append(
                Event(pid, time, "killed", match["name"], core=bool(match["core"]), line=number)
            )
            continue
        if match := _CALL.match(rest):
            event = Event(pid, time, "call", match["name"], match["args"], line=number)
            _fill_result(event, match["result"], match["duration"])
            events.append(event)
            continue
        raise TraceError(number, f"cannot read: {text!r}")

    # A process that ended inside a call (exit_group never returns) leaves
    # nothing pending; a call still pending when the trace stops is kept.
    for event in pending.values():
        event.result = "?"
        events.append(event)
    events.sort(key=lambda e: (e.start, e.line))
    return events


# What a dynamic loader opens and reads before main: its cache and the
# shared objects. (A static program has no loader.)
_LOADER = re.compile(r'(?:<|")(?:/etc/ld\.so\.[a-z.]+|[^<>"]*\.so(?:\.[0-9]+)*)(?:>|")')


def without_loader(events: List[Event]) -> List[Event]:
    """The events without a dynamic loader's work before main."""
    return [e for e in events if not (e.kind == "call" and _LOADER.search(e.args + e.label))]


def merge(*traces: List[Event]) -> List[Event]:
    """Several processes' traces (of one clock) as one, by start."""
    merged = []
    for number, trace in enumerate(traces):
        for event in without_loader(trace):
            event.trace = number
            merged.append(event)
    merged.sort(key=lambda e: (e.start, e.pid, e.line))
    return merged

"""Reads what `strace -f -ttt -T -y -o FILE` wrote: one Event per system
call, signal, stop and end of a process. A call split by another
process's lines (`<unfinished ...>`, then `<... name resumed>`) is joined
back into one; a call that the kernel restarted after a signal is tied to
its restart, past whatever the handler called; a call the trace never saw
return is kept as pending. A line that strace does not write stops it
with a TraceError that names the line. The frames that strace -k writes
under a call's line (" > object(function+0x1f) [0x1189]") are kept with
the call, as they are; frame() splits one.

Every line comes from one strace, so the order of the lines is the order
in which strace saw the events (not always the kernel's), and their times
never go back. A kept trace's first line, its header, is no event."""

import re
from sys import intern
from typing import Dict, Iterable, List, Optional, Tuple

from .calls import Event, close_of, label

# --- Lines ------------------------------------------------------------------------------

_UNFINISHED = " <unfinished ...>"
_CHANGED = re.compile(r" <pid changed to (\d+) \.\.\.>$")
_RESUMED = re.compile(r"<\.\.\. (?P<name>\w+|\?\?\?) resumed>")
_SIGNAL = re.compile(r"--- (?P<name>SIG\w+|\d+) (?P<info>.*) ---$")
_STOPPED = re.compile(r"--- stopped by (?P<name>SIG\w+) ---$")
_EXITED = re.compile(r"\+\+\+ exited with (?P<status>\d+) \+\+\+$")
_KILLED = re.compile(r"\+\+\+ killed by (?P<name>SIG\w+|\d+)(?P<core> \(core dumped\))? \+\+\+$")
_SUPERSEDED = re.compile(r"\+\+\+ superseded by execve in pid (?P<pid>\d+) \+\+\+$")
# "-1 ENOENT (No such file or directory)", "3</tmp/x/my_pipe>", "14", "?",
# "? ERESTARTSYS (To be restarted if SA_RESTART is set)", "0x802 (flags
# O_RDWR)"; "(DELAYED)" or "(INJECTED)" behind it where strace held or
# changed the call as asked.
_RESULT = re.compile(r"(?P<value>0x[0-9a-f]+|-?\d+|\?)(?:<(?P<label>[^<>]*)>"
                     r"(?:\((?P<suffix>[a-z][a-z ]*)\))?)?"
                     r"(?:\s+(?P<errno>E[A-Z0-9_]+))?")
_DURATION = re.compile(r"\s+<(\d+\.\d+)>$")


class TraceError(ValueError):
    """A line of a trace that is not what strace writes."""

    def __init__(self, line: int, message: str):
        super().__init__(f"line {line}: {message}")
        self.line = line


def _fill_result(event: Event, result: str) -> None:
    """The part after " = ": the value, its label, the error, the time."""
    duration = _DURATION.search(result) if result.endswith(">") else None
    if duration:
        event.duration = float(duration[1])
        result = result[:duration.start()]
    result = result.strip()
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
        event.label = label(match["label"], match["suffix"])
        event.errno = match["errno"] or ""


def _call(rest: str) -> Optional[Tuple[str, str, str]]:
    """(name, args, result) of "name(args) = result", split by structure."""
    open_ = rest.find("(")
    if open_ <= 0:
        return None
    name = rest[:open_]
    if not (name.isidentifier() or name == "???"):
        return None
    if rest.count(") = ") == 1:  # the common line: only one place it can end
        end = rest.find(") = ")
    else:
        end = close_of(rest, open_)
        if end < 0 or not rest.startswith(") = ", end):
            spaced = re.compile(r"\)\s+= ")  # exit_group(0)          = ?
            found = spaced.match(rest, end) if end >= 0 else None
            if not found:
                return None
            return name, rest[open_ + 1:end], rest[found.end():]
    return name, rest[open_ + 1:end], rest[end + 4:]


def _whole(rest: str) -> Optional[Tuple[str, str, str]]:
    found = _call(rest)
    if found is None and ")" in rest and "= " in rest:
        # exit_group(0)                    = ?, padded by strace
        match = re.fullmatch(r"(\w+)\((.*)\)\s+= (.*)", rest, re.S)
        return (match[1], match[2], match[3]) if match else None
    return found


def frame(text: str) -> Tuple[str, str, Optional[int]]:
    """(object, function, offset) of one frame as strace -k writes it,
    without its " > ": the object's path, the function with its offset as
    written ("main+0x1f", "" where the object has no symbols), and the
    offset of the return address in the object's file (None where strace
    could not unwind: "backtracing_error")."""
    offset = None
    if text.endswith("]"):
        at = text.rfind(" [0x")
        if at >= 0:
            try:
                offset = int(text[at + 4:-1], 16)
            except ValueError:
                return text, "", None
            text = text[:at]
    if not text.endswith(")"):
        return text, "", offset
    open_ = text.rfind("(")
    if text.count(")", open_) > 1:
        # A demangled C++ name holds brackets of its own: the function
        # begins at the bracket that closes last.
        depth = 0
        for open_ in range(len(text) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(text[open_], 0)
            if depth == 0:
                break
    return text[:open_], text[open_ + 1:-1], offset


def parse(lines: Iterable[str]) -> List[Event]:
    """The events of a trace in the order of the lines they start on."""
    events: List[Event] = []
    pending: Dict[int, Event] = {}  # pid -> its call begun but not yet resumed
    lines = list(lines)
    resumed: Optional[Event] = None  # the call the line before resumed, where it did
    for number, raw in enumerate(lines, 1):
        if raw.startswith(" > "):
            # strace -k's frames follow the line that ends the call.
            owner = resumed or (events[-1] if events else None)
            if owner is not None:
                # Most frames recur (the C library's, the loader's): one string each.
                owner.stack += (intern(raw[3:].rstrip("\n")),)
            continue
        resumed = None
        text = raw.rstrip("\n")
        if not text.strip() or text.startswith("#"):
            continue  # a kept trace's header
        try:
            pid_text, time_text, rest = text.split(None, 2)
            pid, time = int(pid_text), float(time_text)
        except ValueError:
            raise TraceError(number, f"not a line of strace -f -ttt: {text!r}") from None
        if not pid_text.isdigit() or "." not in time_text:
            raise TraceError(number, f"not a line of strace -f -ttt: {text!r}")
        first = rest[:1]
        if number == len(lines) and not raw.endswith("\n") and first.isalpha() and \
                _whole(rest) is None:
            # strace was ended as it wrote this line: a call begun, no more.
            begun = re.match(r"(\w+)\((.*)$", rest, re.S)
            if begun and pid not in pending:
                events.append(Event(pid, time, "call", begun[1], begun[2], result="?",
                                    pending=True, line=number, end_line=number))
                continue

        if first == "<" and (match := _RESUMED.match(rest)):
            resumed = _resumed(events, pending, pid, time, number, match["name"],
                               rest[match.end():], text)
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
                _gone(pending, pid)
                events.append(Event(pid, time, "exited", status=int(match["status"]),
                                    line=number, end_line=number))
                continue
            if match := _KILLED.fullmatch(rest):
                _gone(pending, pid)
                events.append(Event(pid, time, "killed", match["name"], core=bool(match["core"]),
                                    line=number, end_line=number))
                continue
            if match := _SUPERSEDED.fullmatch(rest):
                # Another thread's exec: its call returns under this pid.
                thread = int(match["pid"])
                if not (pid in pending and pending[pid].tid == thread):
                    _gone(pending, pid)  # not the exec, moved here already
                if thread in pending:
                    moved = pending.pop(thread)
                    moved.tid = thread
                    pending[pid] = moved
                events.append(Event(pid, time, "superseded", value=thread,
                                    line=number, end_line=number))
                continue
        if rest.endswith(" ...>") and first.isalpha() and (changed := _CHANGED.search(rest)):
            # An exec by a thread other than the leader, cut short: the
            # call returns under the leader's pid.
            head = rest[:changed.start()]
            open_ = head.find("(")
            if open_ > 0 and head[:open_].isidentifier():
                leader = int(changed[1])
                _gone(pending, leader)
                event = Event(pid, time, "call", head[:open_], head[open_ + 1:], tid=pid,
                              line=number)
                pending[leader] = event
                events.append(event)
                continue
        if rest.endswith(_UNFINISHED) and (first.isalpha() or rest.startswith("???(")):
            head = rest[:-len(_UNFINISHED)]
            open_ = head.find("(")
            if open_ > 0 and (head[:open_].isidentifier() or head[:open_] == "???"):
                if pid in pending:
                    raise TraceError(number, f"{head[:open_]} begun while "
                                             f"{pending[pid].name} was not resumed")
                # strace ends the first half with the separator and a space.
                args = head[open_ + 1:]
                event = Event(pid, time, "call", head[:open_], args, line=number)
                pending[pid] = event
                events.append(event)
                continue
        if rest.endswith("<detached ...>") and first.isalpha():
            head = rest[:-len("<detached ...>")].rstrip()
            open_ = head.find("(")
            if open_ > 0:
                # strace let go of the process inside this call.
                events.append(Event(pid, time, "call", head[:open_], head[open_ + 1:],
                                    result="?", pending=True, line=number, end_line=number))
                events.append(Event(pid, time, "detached", line=number, end_line=number))
                continue
        if (first.isalpha() or rest.startswith("???(")) and (whole := _whole(rest)) is not None:
            name, args, result = whole
            if args.endswith(" <unfinished ...>") and result.strip() == "?":
                # The process ended inside the call, with nothing between.
                events.append(Event(pid, time, "call", name,
                                    args[:-len("<unfinished ...>")].rstrip() + " ",
                                    result="?", pending=True, line=number, end_line=number))
                continue
            event = Event(pid, time, "call", name, args, line=number, end_line=number)
            _fill_result(event, result)
            _ended_inside(event)
            events.append(event)
            continue
        raise TraceError(number, f"cannot read: {text!r}")

    # A call still pending when the trace stops is kept as pending.
    for event in pending.values():
        event.result, event.pending = "?", True
        event.end_line = event.line
    _tie_restarts(events)
    _tie_signals(events)
    return events


def as_at(lines: List[str], stopped: float) -> List[str]:
    """The lines of a trace as it stood at `stopped` (strace's clock): the
    lines written before then. A call begun and not resumed by then still
    waits; the ends that the stop itself brought are left out. strace -k
    writes a call's frames only as it returns: those of a call that
    returned after the stop are kept, under the line where it began."""
    kept, after = [], len(lines)
    for number, line in enumerate(lines):
        fields = line.split(None, 2)
        try:
            if len(fields) >= 2 and float(fields[1]) > stopped:
                after = number
                break
        except ValueError:
            pass
        kept.append(line)
    last = next((i for i in range(len(kept) - 1, -1, -1) if not kept[i].startswith(" > ")), -1)
    if last >= 0:
        # A call whose line strace wrote last before the stop, and which
        # returned after it, is written whole on the line it began on.
        kept[last] = _begun_at(kept[last], stopped)
    rest = lines[after:]
    if not any(line.startswith(" > ") for line in rest):
        return kept
    begun: Dict[str, int] = {}  # pid -> the line of its call not yet resumed
    for number, line in enumerate(kept):
        if line.startswith(" > "):
            continue
        pid = line.split(None, 1)[0] if line.strip() else ""
        if line.rstrip("\n").endswith(_UNFINISHED):
            begun[pid] = number
        else:
            begun.pop(pid, None)
    frames: Dict[int, List[str]] = {}
    owner = None
    for line in rest:
        if line.startswith(" > "):
            if owner is not None:
                frames.setdefault(owner, []).append(line if line.endswith("\n") else line + "\n")
            continue
        fields = line.split(None, 3)
        began = begun.pop(fields[0], None) if fields else None  # its next line only
        owner = began if len(fields) > 2 and fields[2].startswith("<...") else None
    for number in sorted(frames, reverse=True):
        kept[number + 1:number + 1] = frames[number]
    return kept


def _begun_at(line: str, stopped: float) -> str:
    """A whole call's line as strace writes a call begun and not yet
    returned at `stopped`, where it returned only after then."""
    fields = line.rstrip("\n").split(None, 2)
    duration = _DURATION.search(fields[2]) if len(fields) == 3 else None
    try:
        if duration is None or float(fields[1]) + float(duration[1]) <= stopped:
            return line
    except ValueError:
        return line
    whole = _whole(fields[2])
    if whole is None or not fields[2][:1].isalpha():
        return line
    return f"{fields[0]} {fields[1]} {whole[0]}({whole[1]}{_UNFINISHED}\n"


def _gone(pending: Dict[int, Event], pid: int) -> None:
    """A process ended, or became another thread's exec: a call it had
    begun never returns."""
    event = pending.pop(pid, None)
    if event is not None:
        event.result, event.pending, event.end_line = "?", True, event.line


def _resumed(events: List[Event], pending: Dict[int, Event], pid: int, time: float,
             number: int, name: str, tail: str, text: str) -> Event:
    event = pending.pop(pid, None)
    if event is None or event.name != name:
        if event is not None:
            raise TraceError(number, f"{name} resumed while {event.name} was begun")
        # Begun before strace came to the process: only its return is seen.
        event = Event(pid, time, "call", name, before=True, line=number)
        events.append(event)
    if tail.lstrip().startswith("<unfinished ...>"):
        event.pending = True  # the process ended inside it
        event.result, event.end_line, event.resumed = "?", number, time
        return event
    whole = _whole(name + "(" + event.args + tail)
    if whole is None:
        raise TraceError(number, f"cannot read the resumed call: {text!r}")
    event.args = whole[1]
    event.cached = None
    event.split = True
    event.resumed = time
    event.end_line = number
    _fill_result(event, whole[2])
    _ended_inside(event)
    return event


def _ended_inside(event: Event) -> None:
    """A whole line with "= ?" and no time in it: the process ended inside
    the call, with nothing between (exit and exit_group never return)."""
    if event.result == "?" and not event.duration and event.name not in ("exit", "exit_group"):
        event.pending = True


def _tie_restarts(events: List[Event]) -> None:
    """Ties each call that a signal interrupted to the call the kernel
    restarted it as: the same process's next call of the same name on the
    same first argument (or restart_syscall). A handler's own calls come
    between, up to its rt_sigreturn; where that says EINTR, the call failed
    with EINTR and there is no restart. A trace that shows no rt_sigreturn
    at all (strace told to trace only some calls) cannot tell a handler's
    calls from the program's: there, any other call means EINTR."""
    sees_returns = any(e.name == "rt_sigreturn" for e in events if e.kind == "call")
    waiting: Dict[int, Event] = {}
    for event in events:
        if event.kind != "call":
            continue
        interrupted = waiting.get(event.pid)
        if interrupted is None:
            if event.interrupted:
                waiting[event.pid] = event
            continue
        if event.name == "rt_sigreturn":
            if event.errno == "EINTR":
                del waiting[event.pid]  # the handler's return gives the program EINTR
            continue
        if event.name == "restart_syscall" or (
                event.name == interrupted.name and
                event.arg(0).split("<")[0] == interrupted.arg(0).split("<")[0]):
            interrupted.restart = event
            event.restarted = True
            if event.name == "restart_syscall":
                event.name, event.args, event.cached = interrupted.name, interrupted.args, None
            del waiting[event.pid]
            if event.interrupted:
                waiting[event.pid] = event
        elif not sees_returns:
            del waiting[event.pid]
            if event.interrupted:
                waiting[event.pid] = event
        # Otherwise a handler's own call: the restart comes after its return.




def _tie_signals(events: List[Event]) -> None:
    """Ties each signal to what it did, as the process's next events show:
    the call it interrupted (the call just before it, that returned
    ERESTART...), and whether it killed the process (its end by that
    signal comes next)."""
    last: Dict[int, Event] = {}  # pid -> its latest event
    for event in events:
        before = last.get(event.pid)
        if event.kind == "signal" and before is not None and before.interrupted:
            before.signal = event
        elif event.kind == "killed" and before is not None and before.kind == "signal" and \
                before.name == event.name:
            before.fatal = True
        if event.kind != "stopped":
            last[event.pid] = event

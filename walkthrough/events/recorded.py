"""Reads what the eBPF recorder (pipes-trace) wrote: its text form, one
record per line, made into the same Events that strace's reader makes of
the same calls, spelt in strace's syntax (recorded_calls.py), so that
the model and everything above it reads one kind of event.

The form, version 1 (the recorder's README has it whole):

    # pipes-trace {"version": 1, "clock": "monotonic", "root": PID, "cwd": ..., "lost": N}
    given FD@KIND:INO[:"PATH"] mode=read|write|both shares=FD|-
    TIME PID TID call NAME ARG... [KEY=VALUE...] = RESULT [ERRNO] took=SECONDS
    TIME PID TID begun NAME ARG... [state=S wchan="..."] = ?
    TIME PID TID signal NUMBER code=N pid=N uid=N status=N handler=0x...
    TIME PID TID exit status=0x... group=0|1
    end TIME reason=ended|timeout|signal status=N lost=N

TIME is CLOCK_MONOTONIC in seconds; PID the thread group, TID the
thread. A descriptor is N@KIND:INO with the path of what it leads to
where the kernel resolved one, N@- where it was not open; a string is in
double quotes with \\" \\\\ \\n \\t \\xHH escapes, "..." behind it where
it was cut. The records come in the order the calls returned: a call is
placed where it began. A call is `split` where another process's event
came between its start and its end, as strace would have split its line;
each event's line numbers are those strace's lines would have had."""

import bisect
import json
import os
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import spelling
from .calls import Event
from .recorded_calls import Spelling, siginfo
from .spelling import Fd, Record, Text, Value, fd_text

HEADER = "# pipes-trace "
VERSION = 1


class FormError(ValueError):
    """A line that is not what the recorder writes."""

    def __init__(self, line: int, message: str):
        super().__init__(f"line {line}: {message}")
        self.line = line


@dataclass
class Recorded:
    """A recorder's run: its events and what the records say around them."""

    events: List[Event]
    header: Dict = field(default_factory=dict)
    given: Dict[int, Tuple[str, str, Optional[int]]] = field(default_factory=dict)
    kinds: Dict[str, str] = field(default_factory=dict)  # what each path is, as the kernel said
    lost: int = 0  # events the ring buffer had no room for
    ended: str = ""  # how the run ended: "ended", "timeout", "signal"; "" where not said
    sleeping: List[str] = field(default_factory=list)  # at the stop: who sleeps where


# --- Lines ------------------------------------------------------------------------------

_SIMPLE = {"n": 10, "t": 9, "r": 13, '"': 34, "\\": 92}
_ATOM_END = " ,]"
_KIND = re.compile(r"[a-z-]+(?:/[a-z]+)?(?:\+direct)?")


class _Scanner:
    def __init__(self, text: str, number: int):
        self.text, self.at, self.number = text, 0, number

    def fail(self, why: str):
        raise FormError(self.number, f"{why}: {self.text[:120]!r}")

    def done(self) -> bool:
        return self.at >= len(self.text)

    def space(self) -> None:
        while self.at < len(self.text) and self.text[self.at] == " ":
            self.at += 1

    def string(self) -> Text:
        text, at = self.text, self.at + 1
        out = bytearray()
        while True:
            end = text.find('"', at)
            slash = text.find("\\", at)
            if end < 0:
                self.fail("a string not closed")
            if 0 <= slash < end:
                out += text[at:slash].encode("utf-8", "surrogateescape")
                c = text[slash + 1:slash + 2]
                if c == "x":
                    out.append(int(text[slash + 2:slash + 4], 16))
                    at = slash + 4
                elif c in _SIMPLE:
                    out.append(_SIMPLE[c])
                    at = slash + 2
                else:
                    self.fail("an escape the recorder does not write")
                continue
            out += text[at:end].encode("utf-8", "surrogateescape")
            self.at = end + 1
            cut = text.startswith("...", self.at)
            if cut:
                self.at += 3
            return Text(bytes(out), cut)

    def value(self) -> Value:
        text = self.text
        if self.done():
            self.fail("a value missing")
        c = text[self.at]
        if c == '"':
            return self.string()
        if c == "[":
            self.at += 1
            items: List[Value] = []
            while not self.done() and text[self.at] != "]":
                if text.startswith("...", self.at):
                    items.append(-1)  # more than were read
                    self.at += 3
                else:
                    items.append(self.value())
                if not self.done() and text[self.at] == ",":
                    self.at += 1
            if self.done():
                self.fail("a list not closed")
            self.at += 1
            if text.startswith("...", self.at):
                self.at += 3
            return items
        start = self.at
        while self.at < len(text) and text[self.at] not in _ATOM_END + "@":
            self.at += 1
        atom = text[start:self.at]
        if self.at < len(text) and text[self.at] == "@":
            return self.descriptor(atom)
        try:
            return int(atom, 0)
        except ValueError:
            self.fail(f"not a number: {atom!r}")

    def descriptor(self, number: str) -> Fd:
        self.at += 1
        kind = _KIND.match(self.text, self.at)
        if kind is None:
            self.fail("a descriptor with no kind")
        self.at = kind.end()
        word = kind[0]
        direct = word.endswith("+direct")
        word = word[:-7] if direct else word
        word, _, socket = word.partition("/")
        made = Fd(int(number), word, direct=direct, socket=socket)
        if word == "-":
            return made
        if self.text[self.at:self.at + 1] != ":":
            self.fail("a descriptor with no inode")
        start = self.at = self.at + 1
        while self.at < len(self.text) and self.text[self.at].isdigit():
            self.at += 1
        made.ino = int(self.text[start:self.at])
        if self.text.startswith(':"', self.at):
            self.at += 1
            made.path = self.string().data
        return made

    def word(self) -> str:
        start = self.at
        while self.at < len(self.text) and self.text[self.at] != " ":
            self.at += 1
        return self.text[start:self.at]


_KEY = re.compile(r"([a-z_]+)=")


def _record(text: str, number: int) -> Record:
    s = _Scanner(text, number)
    try:
        time = float(s.word())
        s.space()
        pid = int(s.word())
        s.space()
        tid = int(s.word())
    except ValueError:
        s.fail("not a record")
    s.space()
    kind = s.word()
    s.space()
    name = s.word() if kind != "exit" else ""
    r = Record(number, time, pid, tid, kind, name)
    if kind == "signal":
        r.args.append(int(name))
    while True:
        s.space()
        if s.done():
            break
        if text[s.at] == "=" and text[s.at + 1:s.at + 2] in (" ", ""):
            s.at += 1
            s.space()
            _result(s, r)
            break
        key = _KEY.match(text, s.at)
        if key:
            s.at = key.end()
            r.extras[key[1]] = s.value() if key[1] not in ("state",) else s.word()
        else:
            r.args.append(s.value())
    return r


def _result(s: _Scanner, r: Record) -> None:
    if s.text.startswith("?", s.at):
        s.at += 1
        r.result = None
    else:
        r.result = s.value()
    while True:
        s.space()
        if s.done():
            return
        word = s.word()
        if word.startswith("took="):
            r.took = float(word[5:])
        elif word.startswith("E"):
            r.errno = word
        else:
            s.fail(f"after the result: {word!r}")


# --- Events -----------------------------------------------------------------------------

class _Folders:
    """The folder each process works in, for the AT_FDCWD a call names:
    the command's own from the header, each child's from its parent, a
    new one from each chdir the kernel resolved. Threads share theirs."""

    def __init__(self, root: int, folder: str):
        self.of: Dict[int, List[str]] = {root: [folder]}

    def cwd(self, pid: int) -> str:
        cell = self.of.get(pid)
        return cell[0] if cell else ""

    def follow(self, r: Record) -> None:
        if r.kind != "call":
            return
        if r.name in ("chdir", "fchdir") and r.result == 0:
            folder = r.extras.get("cwd")
            if isinstance(folder, Text):
                self.of.setdefault(r.tid, [""])[0] = os.fsdecode(folder.data)
        elif r.name in ("clone", "clone3", "fork", "vfork") and isinstance(r.result, int) and \
                r.result > 0:
            flags = r.int_arg(0) if r.name == "clone" else r.extras.get("flags", 0) \
                if r.name == "clone3" else 0
            parent = self.of.setdefault(r.tid, [""])
            shared = isinstance(flags, int) and bool(flags & 0x200)  # CLONE_FS
            self.of[r.result] = parent if shared else [parent[0]]


def _result_fields(r: Record, event: Event) -> None:
    result = r.result
    if r.name in ("exit", "exit_group") and r.kind == "call":
        event.result = "?"  # they never return, and wait for nothing
        return
    if result is None:
        event.result, event.pending = "?", True
        return
    if isinstance(result, int) and result < 0 and r.errno:
        name, why = spelling.errno_of(-result)
        if -result in spelling.RESTARTS:
            event.result, event.value = f"? {name} ({why})", None
        else:
            event.result, event.value = f"-1 {name} ({why})", -1
        event.errno = name
        return
    if isinstance(result, Fd):
        event.value, event.label = result.number, result.label
        event.result = fd_text(result)
        return
    value = int(result) if isinstance(result, int) else 0
    event.value = value
    if r.name == "fcntl" and r.int_arg(1) == 3:
        event.result = f"{value:#x} (flags {spelling.open_flags(value)})" if value else \
            "0 (flags O_RDONLY)"
    elif r.name == "fcntl" and r.int_arg(1) == 1:
        event.result = "0x1 (flags FD_CLOEXEC)" if value & 1 else "0"
    else:
        event.result = str(value)


def _begun_args(r: Record, args: str, speller: Spelling) -> str:
    """What strace shows of a call that has not returned: the arguments
    it writes as the call begins, up to the first one the call fills in."""
    from .calls import READS, WAITS
    parts = [a for a in args.split(", ")]
    if r.name in READS:
        return fd_text(r.arg(0)) + ", "
    if r.name == "wait4":
        return f"{parts[0]}, "
    if r.name == "waitid":
        return ", ".join(parts[:2]) + ", "
    if r.name in WAITS:
        return args
    return args


def _signal(r: Record, event: Event) -> None:
    code, pid, uid, status = (r.extras.get(k, 0) for k in ("code", "pid", "uid", "status"))
    event.name = spelling.signal_name(r.int_arg(0))
    event.args = siginfo(r.int_arg(0), int(code), int(pid), int(uid), int(status))


def _exit(r: Record, event: Event) -> None:
    status = r.extras.get("status", 0)
    status = int(status) if isinstance(status, int) else 0
    if status & 0x7F:
        event.kind, event.name = "killed", spelling.signal_name(status & 0x7F)
        event.core = bool(status & 0x80)
    else:
        event.kind, event.status = "exited", status >> 8 & 0xFF


def events_of(records: List[Record], root: int, folder: str) -> List[Event]:
    """The events of the records, in the order strace would have shown
    them: by the time each began."""
    records = sorted(records, key=lambda r: (r.time, r.line))
    folders = _Folders(root, folder)
    speller = Spelling(folders.cwd)
    events: List[Event] = []
    superseded = {r.pid: r.extras["old"] for r in records
                  if r.kind == "call" and isinstance(r.extras.get("old"), int)}
    for r in records:
        if r.kind == "signal":
            if r.int_arg(0) in (9, 19):  # strace shows no delivery of SIGKILL, SIGSTOP
                continue
            event = Event(r.tid, r.time, "signal", line=r.line)
            _signal(r, event)
        elif r.kind == "exit":
            if r.tid == r.pid and r.pid in superseded and not r.extras.get("group"):
                # The leader, ended by another thread's exec, which takes its id.
                event = Event(r.tid, r.time, "superseded", value=superseded[r.pid], line=r.line)
            else:
                event = Event(r.tid, r.time, "exited", line=r.line)
                _exit(r, event)
        elif r.kind in ("call", "begun"):
            args = speller.arguments(r)
            event = Event(r.tid, r.time, "call", r.name, line=r.line, duration=r.took)
            if isinstance(r.extras.get("old"), int) and r.name in ("execve", "execveat"):
                event.tid = int(r.extras["old"])
            _result_fields(r, event)
            event.args = _begun_args(r, args, speller) if event.pending else args
            folders.follow(r)
        else:
            continue
        events.append(event)
    _place(events)
    return events


def _place(events: List[Event]) -> None:
    """Lines as strace would have written them: each event's where it
    began, and a call's return on a line of its own where another
    process's line came between."""
    starts = [e.start for e in events]
    points: List[Tuple[float, int, int]] = []  # (time, 0 start | 1 end, index)
    for i, e in enumerate(events):
        points.append((e.start, 0, i))
        if e.kind == "call" and not e.pending and e.duration > 0:
            end = e.start + e.duration
            first = bisect.bisect_right(starts, e.start)
            last = bisect.bisect_left(starts, end)
            if any(events[j].pid != e.pid for j in range(first, last)):
                e.split, e.resumed = True, end
                points.append((end, 1, i))
    points.sort()
    for number, (_, which, i) in enumerate(points, 1):
        if which == 0:
            events[i].line = events[i].end_line = number
        else:
            events[i].end_line = number


# --- The whole form ---------------------------------------------------------------------

def is_recorded(text: str) -> bool:
    return text.startswith(HEADER)


def _given(r_text: str, number: int) -> Tuple[int, Tuple[str, str, Optional[int]]]:
    s = _Scanner(r_text, number)
    s.at = len("given ")
    made = s.value()
    if not isinstance(made, Fd):
        s.fail("given no descriptor")
    fields = dict(p.split("=", 1) for p in r_text[s.at:].split() if "=" in p)
    shares = fields.get("shares", "-")
    return made.number, (made.label if made.kind != "-" else "", fields.get("mode", "both"),
                         int(shares) if shares.lstrip("-").isdigit() and shares != "-" else None)


def read(lines: List[str]) -> Recorded:
    """A whole record as the recorder wrote it, its header first."""
    if not lines or not lines[0].startswith(HEADER):
        raise FormError(1, "not the recorder's form: no \"# pipes-trace\" header")
    try:
        header = json.loads(lines[0][len(HEADER):])
    except ValueError as error:
        raise FormError(1, f"the header is no JSON: {error}") from None
    if not isinstance(header, dict) or header.get("version") != VERSION:
        raise FormError(1, f"a version of the form this reader does not know: "
                           f"{header.get('version') if isinstance(header, dict) else header!r}")
    out = Recorded([], header, lost=int(header.get("lost") or 0))
    records: List[Record] = []
    for number, raw in enumerate(lines[1:], 2):
        text = raw.rstrip("\n")
        if not text or text.startswith("#"):
            continue
        if text.startswith("given "):
            fd, what = _given(text, number)
            out.given[fd] = what
            continue
        if text.startswith("end "):
            fields = dict(p.split("=", 1) for p in text.split()[2:] if "=" in p)
            out.ended = fields.get("reason", "")
            out.lost = max(out.lost, int(fields.get("lost", "0") or 0))
            continue
        r = _record(text, number)
        records.append(r)
        if r.kind == "begun" and "state" in r.extras:
            wchan = r.extras.get("wchan")
            where = os.fsdecode(wchan.data) if isinstance(wchan, Text) else ""
            out.sleeping.append(f"{r.tid} in {r.name}: state {r.extras['state']}" +
                                (f", {where}" if where else ""))
        _kinds(r, out.kinds)
    root = int(header.get("root") or 0)
    out.events = events_of(records, root, str(header.get("cwd") or ""))
    return out


_KIND_WORDS = {"fifo": "fifo", "dir": "directory", "chr": "device", "blk": "device",
               "file": "file"}


def _kinds(r: Record, kinds: Dict[str, str]) -> None:
    """What each path the kernel resolved is."""
    for value in (r.result, *r.args, *r.extras.values()):
        for made in value if isinstance(value, list) else (value,):
            if isinstance(made, Fd) and made.path is not None and made.kind in _KIND_WORDS:
                kinds.setdefault(made.label, _KIND_WORDS[made.kind])

"""Reads what `strace -f -ttt -T -y -o FILE` wrote: one Event per system
call, signal, stop and end of a process, and the one decoder of strace's
text that every other part uses.

A call split by another process's lines (`<unfinished ...>`, then `<...
name resumed>`) is joined back into one; a call that the kernel restarted
after a signal is tied to its restart, past whatever the handler called;
a call the trace never saw return is kept as pending. A line that strace
does not write stops it with a TraceError that names the line.

Every path and label goes through one decoder: strace's C escapes to
bytes, then os.fsdecode, so that "caf\\303\\251" is the name the file
system has. A call's arguments are split by strace's own structure
(quotes, labels, brackets), never by searching for ") = ", which a path
may hold. Nothing here keeps state between traces.

Every line comes from one strace, so the order of the lines is the order
in which strace saw the events (not always the kernel's), and their times
never go back.
"""

import os
import re
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

RESTARTS = ("ERESTARTSYS", "ERESTARTNOINTR", "ERESTARTNOHAND", "ERESTART_RESTARTBLOCK")
HEADER = "# pipes-walkthrough "  # a line of its own at the top of a kept trace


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
    label: str = ""  # what a returned descriptor is, from -y, decoded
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
    tid: int = 0  # the thread that began it, where another pid ends it (an exec)
    line: int = 0  # where it starts in the trace, 1 for the first line
    end_line: int = 0  # where it returns: its own line, or the resumed one
    cached: Optional[List[str]] = None  # its arguments split, once asked for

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

    @property
    def argv(self) -> List[str]:
        """The call's arguments, each as strace wrote it."""
        if self.cached is None:
            self.cached = split(self.args)
        return self.cached

    def arg(self, index: int) -> str:
        argv = self.argv
        return argv[index] if index < len(argv) else ""


# --- The calls, by what they do --------------------------------------------------------

FORKS = ("fork", "vfork", "clone", "clone3")
OPENS = ("open", "openat", "openat2", "creat")
EXECS = ("execve", "execveat")
READS = ("read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg", "recvmmsg")
WRITES = ("write", "writev", "pwrite64", "pwritev", "pwritev2", "sendto", "sendmsg", "sendmmsg")
SPLICES = ("splice", "tee", "vmsplice", "sendfile", "copy_file_range")
# Calls that can wait for another process; one that took long shows as a wait.
BLOCKING = {"read", "readv", "write", "writev", "recvfrom", "recvmsg", "sendto", "sendmsg",
            "accept", "accept4", "poll", "ppoll", "select", "pselect6", "epoll_wait",
            "epoll_pwait", "nanosleep", "clock_nanosleep", "pause", "futex", "rt_sigsuspend",
            "rt_sigtimedwait", "splice", "tee", "vmsplice", "sendfile", "connect", "flock",
            "wait4", "waitid", "openat", "open"}
# Calls whose first argument is a descriptor, labelled by -y where it is
# open; where it is not (EBADF) only the name says it is one.
FD_FIRST = {"close", "dup", "dup2", "dup3", "fcntl", "read", "write", "readv", "writev",
            "pread64", "pwrite64", "preadv", "preadv2", "pwritev", "pwritev2", "fstat",
            "ioctl", "lseek", "fsync", "fdatasync", "ftruncate", "fchmod", "fchown", "fchdir",
            "getdents64", "sendfile", "recvfrom", "recvmsg", "recvmmsg", "sendto", "sendmsg",
            "sendmmsg", "shutdown", "flock", "fadvise64", "splice", "tee", "vmsplice",
            "copy_file_range", "accept", "accept4", "connect", "bind", "listen",
            "getsockname", "getpeername", "getsockopt", "setsockopt", "epoll_wait",
            "epoll_pwait", "epoll_ctl", "pidfd_getfd", "pidfd_send_signal", "fstatfs",
            "fallocate", "readahead", "syncfs", "fsetxattr", "fgetxattr"}
# Calls whose first argument is the folder a path is found from: the
# descriptor is what the call works on only with an empty path.
DIRFD_FIRST = {"openat", "openat2", "mknodat", "newfstatat", "statx", "unlinkat", "mkdirat",
               "renameat", "renameat2", "linkat", "readlinkat", "faccessat", "faccessat2",
               "fchmodat", "fchownat", "utimensat", "execveat", "name_to_handle_at",
               "fstatat64", "futimesat", "open_tree"}
_LEADING_FD = re.compile(r"(-?\d+)(?:<([^<>]*)>)?(?=,|$)")


def first_fd(event: "Event") -> Optional[int]:
    """The descriptor a call works on: its first argument, where that is one."""
    if event.kind != "call":
        return None
    name = event.name
    if name in DIRFD_FIRST:
        if event.arg(1) != '""' or "AT_EMPTY_PATH" not in event.args:
            return None
    match = _LEADING_FD.match(event.args)
    if not match or name in FORKS:
        return None
    if match[2] is not None or name in FD_FIRST or name in DIRFD_FIRST:
        return int(match[1])
    return None


# --- The decoder ----------------------------------------------------------------------

_ESCAPE = re.compile(r"\\(?:([0-7]{1,3})|x([0-9a-fA-F]{2})|(.))", re.S)
_SIMPLE = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "e": 27}


def to_bytes(text: str) -> bytes:
    """strace's C escapes undone: the bytes the kernel had."""
    if "\\" not in text:
        return text.encode("utf-8", "surrogateescape")
    out = bytearray()
    at = 0
    for match in _ESCAPE.finditer(text):
        out += text[at:match.start()].encode("utf-8", "surrogateescape")
        octal, hexa, char = match.groups()
        if octal is not None:
            out.append(int(octal, 8) & 0xFF)
        elif hexa is not None:
            out.append(int(hexa, 16))
        else:
            out.append(_SIMPLE.get(char, ord(char) if ord(char) < 128 else 63))
        at = match.end()
    out += text[at:].encode("utf-8", "surrogateescape")
    return bytes(out)


def decode(text: str) -> str:
    """A path or label as the file system names it."""
    if "\\" not in text:
        return text
    return os.fsdecode(to_bytes(text))


_OCTALS = re.compile(r"(?:\\[0-7]{3})+")


def readable(text: str) -> str:
    """strace's text with every run of octal escapes that is UTF-8 text
    shown as that text ("caf\\303\\251" as "café"); other bytes stay escaped."""
    def one(match) -> str:
        try:
            found = bytes(int(o, 8) for o in match[0].split("\\")[1:]).decode("utf-8")
        except (UnicodeDecodeError, ValueError):
            return match[0]
        return found if found.isprintable() and not found.isascii() else match[0]
    return _OCTALS.sub(one, text) if "\\" in text else text


def string(arg: str) -> Optional[str]:
    """A quoted argument, decoded; None where it is not one ("NULL", a pointer)."""
    arg = arg.strip()
    if arg.endswith("..."):
        arg = arg[:-3]
    if len(arg) < 2 or arg[0] != '"' or arg[-1] != '"':
        return None
    return decode(arg[1:-1])


def quoted(arg: str) -> str:
    """The text between a quoted argument's quotes, as strace wrote it."""
    arg = arg.strip()
    if arg.endswith("..."):
        arg = arg[:-3]
    return arg[1:-1] if len(arg) >= 2 and arg[0] == '"' and arg[-1] == '"' else ""


_FD_ARG = re.compile(r"(-?\d+)(?:<(.*)>)?", re.S)


def fd(arg: str) -> Tuple[Optional[int], str]:
    """A descriptor argument: its number and its -y label, decoded."""
    match = _FD_ARG.fullmatch(arg.strip())
    if not match:
        return None, ""
    return int(match[1]), decode(match[2] or "")


_FDS = re.compile(r"(?<![\w<])(\d+)<([^<>]*)>")


def fds_in(text: str) -> List[Tuple[int, str]]:
    """Every labelled descriptor in a piece of arguments, in order."""
    return [(int(n), decode(label)) for n, label in _FDS.findall(_blank_strings(text))]


def flags(arg: str) -> Tuple[str, ...]:
    """The names in a flags argument: "O_RDONLY|O_CLOEXEC" as its parts."""
    return tuple(part.strip() for part in arg.split("|")) if arg else ()


def field(arg: str, name: str) -> str:
    """A field of a structure argument: `flags` of "{flags=O_RDONLY, resolve=0}"."""
    for part in split(arg.strip()[1:-1]) if arg.strip().startswith("{") else ():
        key, sep, value = part.partition("=")
        if sep and key.strip() == name:
            return value.strip()
    return ""


def named(argv: List[str], name: str) -> str:
    """A named argument, as clone shows its: `flags` of "flags=CLONE_VM|SIGCHLD"."""
    prefix = name + "="
    return next((a[len(prefix):] for a in argv if a.startswith(prefix)), "")


def strings(arg: str) -> List[str]:
    """The quoted strings of a list argument: an exec's ["sh", "-c", "x"]."""
    arg = arg.strip()
    if not arg.startswith("["):
        return []
    return [s for s in (string(a) for a in split(arg[1:arg.rfind("]")])) if s is not None]


_QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)


def _blank_strings(text: str) -> str:
    return _QUOTED.sub('""', text) if '"' in text else text


# strace's structure: quoted strings, -y labels and markers in angle brackets,
# comments, and brackets of three kinds.
_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|<[^<>]*>|/\*.*?\*/|[\[\]{}(),]', re.S)
_OPEN, _CLOSE = "([{", ")]}"


def split(args: str) -> List[str]:
    """Arguments at the top level, split at their commas."""
    if not args:
        return []
    out, depth, begin = [], 0, 0
    for match in _TOKEN.finditer(args):
        token = match[0]
        if len(token) != 1:
            continue
        if token in _OPEN:
            depth += 1
        elif token in _CLOSE:
            depth -= 1
        elif token == "," and depth == 0:
            out.append(args[begin:match.start()].strip())
            begin = match.end()
    last = args[begin:].strip()
    if last or out:
        out.append(last)
    return out


def close_of(text: str, start: int) -> int:
    """Where the bracket open at `start` closes, by strace's structure; -1
    where the text ends first."""
    depth = 0
    for match in _TOKEN.finditer(text, start):
        token = match[0]
        if len(token) != 1:
            continue
        if token in _OPEN:
            depth += 1
        elif token in _CLOSE:
            depth -= 1
            if depth == 0:
                return match.start()
    return -1


# --- What calls say --------------------------------------------------------------------

_TERMINAL = re.compile(r"/dev/(pts/\d+|tty\w*|console)")
STAT_MODE = re.compile(r"stx?_mode=(S_IF\w+)")


def kind_of_label(label: str, kinds: Optional[Dict[str, str]] = None) -> str:
    """What a descriptor leads to, as far as its -y label tells."""
    if label.startswith("pipe:["):
        return "pipe"
    if label.startswith("socket:["):
        return "socket"
    if _TERMINAL.fullmatch(label) or label.startswith("/dev/pts/"):
        return "terminal"
    if label == "/dev/null":
        return "null"
    if label == "anon_inode:[pidfd]":
        return "pidfd"
    if label.startswith("anon_inode:"):
        return "other"
    if label.startswith("/"):
        return (kinds or {}).get(label, "file")
    return "unknown"


def kind_of_mode(st_mode: str) -> str:
    return {"S_IFIFO": "fifo", "S_IFREG": "file", "S_IFDIR": "directory",
            "S_IFCHR": "device", "S_IFBLK": "device", "S_IFSOCK": "socket",
            "S_IFLNK": "link"}.get(st_mode, "unknown")


def mode_of(open_flags: Tuple[str, ...]) -> str:
    if "O_PATH" in open_flags:
        return "path"
    if "O_RDWR" in open_flags:
        return "both"
    return "write" if "O_WRONLY" in open_flags else "read"


def open_flags(event: "Event") -> Tuple[str, ...]:
    if event.name == "creat":
        return ("O_WRONLY", "O_CREAT", "O_TRUNC")
    if event.name == "open":
        return flags(event.arg(1))
    if event.name == "openat2":
        return flags(field(event.arg(2), "flags"))
    return flags(event.arg(2))


def clone_flags(event: "Event") -> str:
    if event.name == "vfork":
        return "CLONE_VM|CLONE_VFORK"
    if event.name == "fork":
        return "SIGCHLD"
    if event.name == "clone3":
        return field(event.arg(0).split(" => ")[0], "flags")
    return named(event.argv, "flags")


def joined(folder: str, path: str) -> str:
    return os.path.normpath(path if path.startswith("/") or not folder else
                            os.path.join(folder, path))


def path_of(event: "Event") -> Tuple[str, str]:
    """(the folder it is found from, the path) of a call on a path; the
    folder "" where it is the process's own and the trace does not say."""
    if event.name in DIRFD_FIRST:
        first = event.arg(0)
        if first.startswith("AT_FDCWD"):
            folder = decode(first[9:-1]) if first.startswith("AT_FDCWD<") else ""
        else:
            folder = fd(first)[1]
        return folder, string(event.arg(1)) or ""
    return "", string(event.arg(0)) or ""


def program(event: "Event") -> str:
    """The program an exec runs, by its file's name."""
    path = string(event.arg(0 if event.name == "execve" else 1)) or ""
    if not path:
        argv = strings(event.arg(1 if event.name == "execve" else 2))
        path = argv[0] if argv else ""
    return path.rsplit("/", 1)[-1]


def command(event: "Event") -> List[str]:
    """An exec's argument list, each argument decoded."""
    return strings(event.arg(1 if event.name == "execve" else 2))


# --- Lines ------------------------------------------------------------------------------

_UNFINISHED = " <unfinished ...>"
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
_RESULT = re.compile(r"(?P<value>-?\d+|0x[0-9a-f]+|\?)(?:<(?P<label>[^<>]*)>)?"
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
        event.label = decode(match["label"] or "")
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


def parse(lines: Iterable[str]) -> List[Event]:
    """The events of a trace in the order of the lines they start on."""
    events: List[Event] = []
    pending: Dict[int, Event] = {}  # pid -> its call begun but not yet resumed
    lines = list(lines)
    for number, raw in enumerate(lines, 1):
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
            _resumed(events, pending, pid, time, number, match["name"], rest[match.end():], text)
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
                _gone(pending, pid)
                if thread in pending:
                    moved = pending.pop(thread)
                    moved.tid = thread
                    pending[pid] = moved
                events.append(Event(pid, time, "superseded", value=thread,
                                    line=number, end_line=number))
                continue
        if rest.endswith(_UNFINISHED) and first.isalpha():
            head = rest[:-len(_UNFINISHED)]
            open_ = head.find("(")
            if open_ > 0 and head[:open_].isidentifier():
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
        if first.isalpha() and (whole := _whole(rest)) is not None:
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
    return events


def _gone(pending: Dict[int, Event], pid: int) -> None:
    """A process ended, or became another thread's exec: a call it had
    begun never returns."""
    event = pending.pop(pid, None)
    if event is not None:
        event.result, event.pending, event.end_line = "?", True, event.line


def _resumed(events: List[Event], pending: Dict[int, Event], pid: int, time: float,
             number: int, name: str, tail: str, text: str) -> None:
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
        return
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


# What a dynamic loader opens and reads before main: its cache and the
# shared objects. (A static program has no loader.)
_LOADER = re.compile(r'(?:<|")(?:/etc/ld\.so\.[a-z.]+|[^<>"]*\.so(?:\.[0-9]+)*)(?:>|")')


def loader_work(event: Event) -> bool:
    """The call is a dynamic loader's work before main."""
    return event.kind == "call" and bool(_LOADER.search(event.args + "<" + event.label + ">"))

"""What strace says of a call, read once: the Event that reader.py makes
of each line, the calls grouped by what they do, and the one decoder of
strace's text that every other part uses.

Every path and label goes through one decoder: strace's C escapes to
bytes, then os.fsdecode, so that "caf\\303\\251" is the name the file
system has. A call's arguments are split by strace's own structure
(quotes, labels, brackets), never by searching for ") = ", which a path
may hold. Nothing here keeps state between traces.
"""

import os
import re
from dataclasses import dataclass
from typing import Dict, Iterator, List, NamedTuple, Optional, Tuple

RESTARTS = ("ERESTARTSYS", "ERESTARTNOINTR", "ERESTARTNOHAND", "ERESTART_RESTARTBLOCK")
HEADER = "# pipes-walkthrough "  # a line of its own at the top of a kept trace


class Place(NamedTuple):
    """The line of a program's source that made a call."""

    file: str  # as the line table names it, most often a full path
    line: int
    text: str = ""  # the line as the source file has it now, trimmed; "" where not known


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
    signal: Optional["Event"] = None  # for an interrupted call: the signal that came
    fatal: bool = False  # for a signal: the process was killed by it
    restarted: bool = False  # this call is the restart of an interrupted one
    tid: int = 0  # the thread that began it, where another pid ends it (an exec)
    line: int = 0  # where it starts in the trace, 1 for the first line
    end_line: int = 0  # where it returns: its own line, or the resumed one
    cached: Optional[List[str]] = None  # its arguments split, once asked for
    stack: Tuple[str, ...] = ()  # strace -k's frames, innermost first, without " > "
    place: Optional[Place] = None  # the program's own line that made it, where known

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
WAITS = ("wait4", "waitid")  # the calls that wait for a child to end
# The calls that wait for a signal: with a child still running, for the
# one its end sends.
SIGNAL_WAITS = ("pause", "sigsuspend", "rt_sigsuspend", "rt_sigtimedwait",
                "rt_sigtimedwait_time64")
POLLS = ("poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2")
# Every call a process can wait in, as any source finds it: a call left
# pending that is none of these (a mknodat cut off at the stop) waits for
# nothing.
WAITED = {*READS, *WRITES, *OPENS, *SPLICES, *WAITS, *SIGNAL_WAITS, *POLLS, "accept",
          "accept4", "connect", "nanosleep", "clock_nanosleep", "futex", "flock"}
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
# strace writes what the kernel's name of a path says after it behind the
# label: 3</tmp/t>(deleted).
_SUFFIX = r"(?:\(([a-z][a-z ]*)\))?"
_LEADING_FD = re.compile(r"(-?\d+)(?:<([^<>]*)>" + _SUFFIX + r")?(?=,|$)")


def first_fd(event: "Event") -> Optional[int]:
    """The descriptor a call works on: its first argument, where that is one."""
    if event.kind != "call":
        return None
    name = event.name
    match = _LEADING_FD.match(event.args)
    if name in DIRFD_FIRST:
        if not match or "AT_EMPTY_PATH" not in event.args or \
                not event.args.startswith(', "",', match.end()):
            return None
    if not match or name in FORKS:
        return None
    if match[2] is not None or name in FD_FIRST or name in DIRFD_FIRST:
        return int(match[1])
    return None


def _asked(event: Event, single: Tuple[str, ...], vector: Tuple[str, ...]) -> Optional[int]:
    """The byte count a call's arguments give: the third argument of a
    plain read or write, the sum of the iov_len of a vector one."""
    if event.name in single:
        count = event.arg(2)
        return int(count) if count.isdigit() else None
    if event.name in vector:
        lengths = re.findall(r"iov_len=(\d+)", event.arg(1))
        return sum(int(n) for n in lengths) if lengths else None
    return None


def asked_to_write(event: Event) -> Optional[int]:
    """How many bytes a write asked to write, where its arguments say."""
    return _asked(event, ("write", "pwrite64", "sendto"), ("writev", "pwritev", "pwritev2"))


def asked(event: Event) -> Optional[int]:
    """How many bytes a read asked for, where its arguments say."""
    return _asked(event, ("read", "pread64", "recvfrom"), ("readv", "preadv", "preadv2"))


_MESSAGE_LEN = re.compile(r"\bmsg_len=(\d+)")


def message_sizes(event: Event) -> List[int]:
    """The bytes of each message of a sendmmsg or recvmmsg, in order."""
    return [int(n) for n in _MESSAGE_LEN.findall(_blank_strings(event.arg(1)))]


def moved(event: Event) -> int:
    """The bytes a read or write moved: its result, or the sum of its
    messages' for sendmmsg and recvmmsg, whose result counts messages."""
    if event.name in ("sendmmsg", "recvmmsg"):
        return sum(message_sizes(event)[:max(0, event.value or 0)])
    return max(0, event.value or 0)


def quoted_bytes(event: Event) -> str:
    """The bytes a call shows between quotes, as strace wrote them."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', event.args)
    return match[1] if match else ""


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


def label(text: Optional[str], suffix: Optional[str] = None) -> str:
    """A -y label as the file system names it, with what strace wrote behind
    it: "/tmp/t (deleted)"."""
    found = decode(text or "")
    return f"{found} ({suffix})" if suffix and found else found


_FD_ARG = re.compile(r"(-?\d+)(?:<(.*)>" + _SUFFIX + ")?", re.S)


def fd(arg: str) -> Tuple[Optional[int], str]:
    """A descriptor argument: its number and its -y label, decoded."""
    match = _FD_ARG.fullmatch(arg.strip())
    if not match:
        return None, ""
    return int(match[1]), label(match[2], match[3])


_FDS = re.compile(r"(?<![\w<])(\d+)<([^<>]*)>" + _SUFFIX)


def fds_in(text: str) -> List[Tuple[int, str]]:
    """Every labelled descriptor in a piece of arguments, in order."""
    if "<" not in text:
        return []
    return [(int(n), label(text, suffix))
            for n, text, suffix in _FDS.findall(_blank_strings(text))]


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


def _brackets(text: str, start: int = 0) -> Iterator[Tuple["re.Match[str]", int]]:
    """Each bracket and comma of strace's structure from `start`, with the
    depth of brackets after it; what quotes, labels and comments hold is
    passed over."""
    depth = 0
    for match in _TOKEN.finditer(text, start):
        token = match[0]
        if len(token) != 1:
            continue
        if token in _OPEN:
            depth += 1
        elif token in _CLOSE:
            depth -= 1
        yield match, depth


def split(args: str) -> List[str]:
    """Arguments at the top level, split at their commas."""
    if not args:
        return []
    if not any(b in args for b in "([{"):
        # No brackets: the commas that split are those no quote or label holds.
        pieces = args.split(", ")
        if all(p.count('"') % 2 == 0 and p.count("<") == p.count(">") and "\\" not in p
               for p in pieces):
            return [p.strip() for p in pieces]
    out, begin = [], 0
    for match, depth in _brackets(args):
        if match[0] == "," and depth == 0:
            out.append(args[begin:match.start()].strip())
            begin = match.end()
    last = args[begin:].strip()
    if last or out:
        out.append(last)
    return out


def close_of(text: str, start: int) -> int:
    """Where the bracket open at `start` closes, by strace's structure; -1
    where the text ends first."""
    for match, depth in _brackets(text, start):
        if depth == 0 and match[0] in _CLOSE:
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


def command_cut(event: "Event") -> Tuple[List[str], List[bool], bool]:
    """An exec's argument list as strace showed it: each argument decoded,
    whether strace cut it ("/usr/local/bin"...), and whether it left out
    the arguments after the last (a list that ends in ...)."""
    arg = event.arg(1 if event.name == "execve" else 2).strip()
    words: List[str] = []
    cut: List[bool] = []
    more = False
    if not arg.startswith("["):
        return words, cut, more
    for piece in split(arg[1:arg.rfind("]")]):
        if piece == "...":
            more = True
            continue
        word = string(piece)
        if word is not None:
            words.append(word)
            cut.append(piece.endswith('"...'))
    return words, cut, more


# What a dynamic loader opens and reads before main: its cache and the
# shared objects. (A static program has no loader.)
_LOADER = re.compile(r'(?:<|")(?:/etc/ld\.so\.[a-z.]+|[^<>"]*\.so(?:\.[0-9]+)*)(?:>|")')


def loader_work(event: Event) -> bool:
    """The call is a dynamic loader's work before main."""
    return event.kind == "call" and bool(_LOADER.search(event.args + "<" + event.label + ">"))

"""A call the eBPF recorder saw, spelt as strace spells it: the numbers
of its flags, signals and structures as their names, each descriptor as
`N<label>`, each string with strace's escapes, so that everything that
reads an Event reads one syntax, whichever source made it. One function
per kind of call; `spell` picks it. Nothing here keeps state."""

import errno as errnos
import os
import signal as signals
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple, Union

# --- Flags, by the kernel's numbers (x86-64) ------------------------------------------

Names = Sequence[Tuple[int, str]]

OPEN_FLAGS: Names = (
    (0o100, "O_CREAT"), (0o200, "O_EXCL"), (0o400, "O_NOCTTY"), (0o1000, "O_TRUNC"),
    (0o2000, "O_APPEND"), (0o4000, "O_NONBLOCK"), (0o10000, "O_DSYNC"), (0o20000, "O_ASYNC"),
    (0o40000, "O_DIRECT"), (0o200000, "O_DIRECTORY"), (0o400000, "O_NOFOLLOW"),
    (0o1000000, "O_NOATIME"), (0o2000000, "O_CLOEXEC"), (0o4010000, "O_SYNC"),
    (0o10000000, "O_PATH"), (0o20200000, "O_TMPFILE"), (0o100000, "O_LARGEFILE"))
SOCK_FLAGS: Names = ((0o4000, "SOCK_NONBLOCK"), (0o2000000, "SOCK_CLOEXEC"))
SOCK_TYPES = {1: "SOCK_STREAM", 2: "SOCK_DGRAM", 3: "SOCK_RAW", 5: "SOCK_SEQPACKET"}
FAMILIES = {0: "AF_UNSPEC", 1: "AF_UNIX", 2: "AF_INET", 10: "AF_INET6", 16: "AF_NETLINK"}
CLONE_FLAGS: Names = (
    (0x100, "CLONE_VM"), (0x200, "CLONE_FS"), (0x400, "CLONE_FILES"), (0x800, "CLONE_SIGHAND"),
    (0x1000, "CLONE_PIDFD"), (0x2000, "CLONE_PTRACE"), (0x4000, "CLONE_VFORK"),
    (0x8000, "CLONE_PARENT"), (0x10000, "CLONE_THREAD"), (0x20000, "CLONE_NEWNS"),
    (0x40000, "CLONE_SYSVSEM"), (0x80000, "CLONE_SETTLS"), (0x100000, "CLONE_PARENT_SETTID"),
    (0x200000, "CLONE_CHILD_CLEARTID"), (0x400000, "CLONE_DETACHED"),
    (0x800000, "CLONE_UNTRACED"), (0x1000000, "CLONE_CHILD_SETTID"),
    (0x2000000, "CLONE_NEWCGROUP"), (0x4000000, "CLONE_NEWUTS"), (0x8000000, "CLONE_NEWIPC"),
    (0x10000000, "CLONE_NEWUSER"), (0x20000000, "CLONE_NEWPID"), (0x40000000, "CLONE_NEWNET"),
    (0x80000000, "CLONE_IO"), (0x100000000, "CLONE_CLEAR_SIGHAND"),
    (0x200000000, "CLONE_INTO_CGROUP"))
SA_FLAGS: Names = (
    (0x04000000, "SA_RESTORER"), (0x08000000, "SA_ONSTACK"), (0x10000000, "SA_RESTART"),
    (0x40000000, "SA_NODEFER"), (0x80000000, "SA_RESETHAND"), (4, "SA_SIGINFO"),
    (1, "SA_NOCLDSTOP"), (2, "SA_NOCLDWAIT"))
MSG_FLAGS: Names = (
    (0x1, "MSG_OOB"), (0x2, "MSG_PEEK"), (0x4, "MSG_DONTROUTE"), (0x8, "MSG_CTRUNC"),
    (0x20, "MSG_TRUNC"), (0x40, "MSG_DONTWAIT"), (0x80, "MSG_EOR"), (0x100, "MSG_WAITALL"),
    (0x2000, "MSG_ERRQUEUE"), (0x4000, "MSG_NOSIGNAL"), (0x8000, "MSG_MORE"),
    (0x40000000, "MSG_CMSG_CLOEXEC"))
WAIT_FLAGS: Names = ((1, "WNOHANG"), (2, "WUNTRACED"), (4, "WEXITED"), (8, "WCONTINUED"),
                     (0x1000000, "WNOWAIT"), (0x20000000, "__WNOTHREAD"), (0x40000000, "__WALL"),
                     (0x80000000, "__WCLONE"))
SPLICE_FLAGS: Names = ((1, "SPLICE_F_MOVE"), (2, "SPLICE_F_NONBLOCK"), (4, "SPLICE_F_MORE"),
                       (8, "SPLICE_F_GIFT"))
CLOSE_RANGE_FLAGS: Names = ((2, "CLOSE_RANGE_UNSHARE"), (4, "CLOSE_RANGE_CLOEXEC"))
AT_FLAGS: Names = ((0x100, "AT_SYMLINK_NOFOLLOW"), (0x200, "AT_REMOVEDIR"),
                   (0x400, "AT_SYMLINK_FOLLOW"), (0x800, "AT_NO_AUTOMOUNT"),
                   (0x1000, "AT_EMPTY_PATH"))
FCNTL = {0: "F_DUPFD", 1: "F_GETFD", 2: "F_SETFD", 3: "F_GETFL", 4: "F_SETFL", 5: "F_GETLK",
         6: "F_SETLK", 7: "F_SETLKW", 8: "F_SETOWN", 9: "F_GETOWN", 1024: "F_SETLEASE",
         1025: "F_GETLEASE", 1030: "F_DUPFD_CLOEXEC", 1031: "F_SETPIPE_SZ",
         1032: "F_GETPIPE_SZ", 1033: "F_ADD_SEALS", 1034: "F_GET_SEALS"}
IOCTLS = {0x5401: "TCGETS", 0x5402: "TCSETS", 0x5403: "TCSETSW", 0x540F: "TIOCGPGRP",
          0x5410: "TIOCSPGRP", 0x5413: "TIOCGWINSZ", 0x541B: "FIONREAD", 0x5421: "FIONBIO",
          0x5450: "FIONCLEX", 0x5451: "FIOCLEX", 0x5452: "FIOASYNC"}
IDTYPES = {0: "P_ALL", 1: "P_PID", 2: "P_PGID", 3: "P_PIDFD"}
SIGPROCMASK = {0: "SIG_BLOCK", 1: "SIG_UNBLOCK", 2: "SIG_SETMASK"}
WHENCE = {0: "SEEK_SET", 1: "SEEK_CUR", 2: "SEEK_END", 3: "SEEK_DATA", 4: "SEEK_HOLE"}
CHILD_CODES = {1: "CLD_EXITED", 2: "CLD_KILLED", 3: "CLD_DUMPED", 4: "CLD_TRAPPED",
               5: "CLD_STOPPED", 6: "CLD_CONTINUED"}
SI_CODES = {0: "SI_USER", 0x80: "SI_KERNEL", -1: "SI_QUEUE", -2: "SI_TIMER",
            -3: "SI_MESGQ", -4: "SI_ASYNCIO", -5: "SI_SIGIO", -6: "SI_TKILL"}
MODES = {0o10000: "S_IFIFO", 0o20000: "S_IFCHR", 0o40000: "S_IFDIR", 0o60000: "S_IFBLK",
         0o100000: "S_IFREG", 0o120000: "S_IFLNK", 0o140000: "S_IFSOCK"}
RESTARTS = {512: ("ERESTARTSYS", "To be restarted if SA_RESTART is set"),
            513: ("ERESTARTNOINTR", "To be restarted"),
            514: ("ERESTARTNOHAND", "To be restarted if no handler"),
            516: ("ERESTART_RESTARTBLOCK", "Interrupted by signal")}


def flag_names(value: int, names: Names, empty: str = "0") -> str:
    """"A|B|0x40": the names of the bits set, and what no name covers, in hex."""
    parts = []
    for bit, name in names:
        if value & bit == bit and bit:
            parts.append(name)
            value &= ~bit
    if value:
        parts.append(hex(value))
    return "|".join(parts) or empty


def open_flags(value: int) -> str:
    mode = {0: "O_RDONLY", 1: "O_WRONLY", 2: "O_RDWR"}.get(value & 3, hex(value & 3))
    rest = flag_names(value & ~3 & ~0o100000, OPEN_FLAGS, "")  # O_LARGEFILE: strace hides it
    return mode + ("|" + rest if rest else "")


def signal_name(number: int) -> str:
    """strace's name for a signal: SIGCHLD, SIGRTMIN, SIGRT_8."""
    if number == 32:
        return "SIGRTMIN"
    if 32 < number <= 64:
        return f"SIGRT_{number - 32}"
    try:
        return signals.Signals(number).name
    except ValueError:
        return str(number)


def signal_set(mask: int) -> str:
    """A sigset as strace writes it: [INT CHLD], or ~[...] for most of them."""
    def names(bits: int) -> str:
        return " ".join(signal_name(n)[3:] if signal_name(n).startswith("SIG") else signal_name(n)
                        for n in range(1, 65) if bits & (1 << (n - 1)))
    if bin(mask).count("1") > 32:
        return "~[" + names(~mask & ((1 << 64) - 1)) + "]"
    return "[" + names(mask) + "]"


def mode_text(mode: int) -> str:
    kind = MODES.get(mode & 0o170000)
    perms = f"{mode & 0o7777:04o}" if mode & 0o7777 else "0"
    return f"{kind}|{perms}" if kind else f"{mode:#o}"


def errno_of(number: int) -> Tuple[str, str]:
    """(name, description) of an error number, as strace gives them."""
    if number in RESTARTS:
        return RESTARTS[number]
    return errnos.errorcode.get(number, f"E{number}"), os.strerror(number)


# --- Strings, as strace escapes them ---------------------------------------------------

_ESCAPES = {9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r", 34: '\\"', 92: "\\\\"}


def escaped(data: bytes) -> str:
    """Bytes in strace's quoting: printable ASCII as itself, the five
    control letters, the rest in octal, three digits where an octal digit
    follows."""
    out = []
    for i, byte in enumerate(data):
        if byte in _ESCAPES:
            out.append(_ESCAPES[byte])
        elif 32 <= byte < 127:
            out.append(chr(byte))
        else:
            following = data[i + 1] if i + 1 < len(data) else 0
            out.append(f"\\{byte:03o}" if 48 <= following <= 55 else f"\\{byte:o}")
    return "".join(out)


def quoted(data: Optional[bytes], cut: bool = False) -> str:
    if data is None:
        return "NULL"
    return '"' + escaped(data) + '"' + ("..." if cut else "")


# --- A record, as the reader holds it --------------------------------------------------

@dataclass
class Fd:
    """A descriptor as the record has it, with the object behind it."""

    number: int
    kind: str  # "pipe", "fifo", "socket", "file", "dir", "tty", "chr", "anon"...; "-": not open
    ino: int = 0
    path: Optional[bytes] = None
    direct: bool = False
    socket: str = ""  # "stream", "dgram"...

    @property
    def label(self) -> str:
        """strace's -y label, decoded: "pipe:[5]", "/dev/pts/0"."""
        if self.kind == "pipe":
            return f"pipe:[{self.ino}]"
        if self.kind == "socket":
            return f"socket:[{self.ino}]"
        if self.path is not None:
            return os.fsdecode(self.path)
        return "anon_inode:[?]" if self.kind == "anon" else ""


@dataclass
class Text:
    data: bytes
    cut: bool = False


Value = Union[int, Fd, Text, list]


@dataclass
class Record:
    line: int
    time: float
    pid: int
    tid: int
    kind: str  # "call", "begun", "signal", "exit"
    name: str = ""
    args: List[Value] = field(default_factory=list)
    extras: Dict[str, Value] = field(default_factory=dict)
    result: Optional[Value] = None  # None: it never returned
    errno: str = ""
    took: float = 0.0

    def arg(self, i: int) -> Value:
        return self.args[i] if i < len(self.args) else 0

    def int_arg(self, i: int) -> int:
        value = self.arg(i)
        return value.number if isinstance(value, Fd) else value if isinstance(value, int) else 0


def label_text(label: str) -> str:
    """A label as -y writes it: what would end it or cannot be printed, escaped."""
    raw = os.fsencode(label)
    if all(32 <= b < 127 and b not in b"<>\\\"" for b in raw):
        return label
    return "".join(chr(b) if 32 <= b < 127 and b not in b"<>\\\"" else f"\\{b:03o}" for b in raw)


def fd_text(value: Value) -> str:
    """A descriptor argument: "3<pipe:[5]>", or "3" where it was not open."""
    if isinstance(value, Fd):
        label = value.label if value.kind != "-" else ""
        return f"{value.number}<{label_text(label)}>" if label else str(value.number)
    return str(int32(value))


def int32(value: Value) -> int:
    if not isinstance(value, int):
        return 0
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def pointer(value: Value) -> str:
    return "NULL" if not value else hex(value) if isinstance(value, int) else str(value)

"""A second source of descriptor tables: /proc of a process tree running
now, with no trace. It fills the same model as a trace does (fds.Model),
so that the answer, the drawing and the page need not know where a table
came from.

For each process of the tree: each descriptor and what it leads to, its
access mode and close-on-exec flag from fdinfo, and the call it is blocked
in from /proc/PID/syscall and wchan. Descriptors of two processes that
share one open file are told apart from two opens with kcmp(2), so that a
pipe's readers and writers are the kernel's counts; where kcmp is refused,
each descriptor counts as an open file of its own, and it says so. It
looks in every process this user may read for the other ends of the
pipes, and says in one line what it could not read.
"""

import ctypes
import os
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import fds
from strace_log import Event

# x86-64 system call numbers of the calls a process waits in.
SYSCALLS = {0: "read", 1: "write", 2: "open", 7: "poll", 19: "readv", 20: "writev",
            23: "select", 34: "pause", 35: "nanosleep", 42: "connect", 43: "accept",
            44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 61: "wait4",
            130: "rt_sigsuspend", 202: "futex", 230: "clock_nanosleep", 232: "epoll_wait",
            247: "waitid", 257: "openat", 270: "pselect6", 271: "ppoll", 275: "splice",
            281: "epoll_pwait", 288: "accept4", 437: "openat2"}
_KCMP, _KCMP_FILE = 312, 0
_PIDFD_OPEN, _PIDFD_GETFD = 434, 438
_FIONREAD = 0x541B
O_ACCMODE, O_CLOEXEC, O_NONBLOCK = 0o3, 0o2000000, 0o4000
OPENS = ("open", "openat", "openat2")


@dataclass
class Live:
    """One process as /proc shows it now."""

    pid: int
    ppid: int = 0
    comm: str = ""
    state: str = ""
    threads: List[int] = field(default_factory=list)
    fds: Dict[int, Tuple[str, int]] = field(default_factory=dict)  # fd -> (label, flags)
    blocked: Optional[Tuple[int, str, List[int]]] = None  # (call number, wchan, arguments)
    open_path: str = ""  # what an open it is blocked in opens, where its memory tells
    why_not: str = ""  # what kept it from being read


def _read(path: str) -> str:
    with open(path, errors="replace") as text:
        return text.read()


def parents() -> Dict[int, int]:
    """Every process's parent, as /proc/*/stat says."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                found[int(name)] = int(_read(f"/proc/{name}/stat").rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    return found


def tree(root: int, parent_of: Dict[int, int]) -> List[int]:
    """The process and its descendants, parents first."""
    children: Dict[int, List[int]] = {}
    for pid, ppid in parent_of.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        out.append(pid)
        todo += sorted(children.get(pid, []))
    return out


def read(pid: int) -> Live:
    live = Live(pid)
    try:
        status = _read(f"/proc/{pid}/stat")
        live.comm = status[status.index("(") + 1:status.rindex(")")]
        rest = status.rsplit(")", 1)[1].split()
        live.state, live.ppid = rest[0], int(rest[1])
    except (OSError, ValueError, IndexError) as error:
        live.why_not = _why(error)
        return live
    try:
        names = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
    except OSError as error:
        live.why_not = _why(error)
        return live
    for fd in names:
        try:
            label = os.readlink(f"/proc/{pid}/fd/{fd}")
            flags = int(re.search(r"^flags:\s*(\d+)", _read(f"/proc/{pid}/fdinfo/{fd}"),
                                  re.M)[1], 8)
        except (OSError, TypeError):
            continue  # closed meanwhile
        live.fds[fd] = (label, flags)
    try:
        live.threads = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        live.threads = [pid]
    for task in live.threads:
        try:
            fields = _read(f"/proc/{pid}/task/{task}/syscall").split()
            wchan = _read(f"/proc/{pid}/task/{task}/wchan").strip()
        except OSError:
            continue
        if not fields or fields[0] in ("running", "-1"):
            continue
        number = int(fields[0])
        args = [int(a, 16) for a in fields[1:7]]
        if number in SYSCALLS and (live.blocked is None or _on_channel(live, number, args)):
            live.blocked = (number, wchan, args)
    if live.blocked and SYSCALLS[live.blocked[0]] in OPENS:
        number, _, args = live.blocked
        path = _path_of_open(pid, args[0] if SYSCALLS[number] == "open" else args[1])
        live.open_path = _absolute(pid, path) if path else ""
    return live


def _on_channel(live: Live, number: int, args: List[int]) -> bool:
    name = SYSCALLS.get(number, "")
    if name in ("read", "write", "readv", "writev", "recvfrom", "recvmsg", "sendto", "sendmsg"):
        label = live.fds.get(args[0], ("", 0))[0]
        return label.startswith(("pipe:", "socket:")) or label.startswith("/")
    return name in ("open", "openat", "openat2")


def _why(error: Exception) -> str:
    if isinstance(error, PermissionError):
        return "not this user's to read"
    if isinstance(error, FileNotFoundError):
        return "gone"
    return str(getattr(error, "strerror", "") or error).lower()


class _Calls:
    """kcmp and pidfd_getfd, where the kernel lets this user have them."""

    def __init__(self):
        try:
            self.libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            self.libc = None
        self.kcmp_works: Optional[bool] = None

    def same_file(self, pid1: int, fd1: int, pid2: int, fd2: int) -> Optional[bool]:
        if self.libc is None or self.kcmp_works is False:
            return None
        result = self.libc.syscall(_KCMP, pid1, pid2, _KCMP_FILE, fd1, fd2)
        if result < 0:
            self.kcmp_works = False if self.kcmp_works is None else self.kcmp_works
            return None
        self.kcmp_works = True
        return result == 0

    def bytes_in(self, pid: int, fd: int) -> Optional[int]:
        """Bytes waiting in a pipe, through a copy of the process's own
        descriptor (pidfd_getfd): no new reader or writer is made."""
        if self.libc is None:
            return None
        try:
            pidfd = os.pidfd_open(pid)
        except (OSError, AttributeError):
            return None
        try:
            copy = self.libc.syscall(_PIDFD_GETFD, pidfd, fd, 0)
            if copy < 0:
                return None
            try:
                import array
                import fcntl
                count = array.array("i", [0])
                fcntl.ioctl(copy, _FIONREAD, count, True)
                return count[0]
            except OSError:
                return None
            finally:
                os.close(copy)
        finally:
            os.close(pidfd)


def _mode(flags: int) -> str:
    if flags & 0o10000000:  # O_PATH
        return "path"
    return {0: "read", 1: "write", 2: "both"}.get(flags & O_ACCMODE, "read")


@dataclass
class Seen:
    """What /proc showed: the model built from it, and what it could not read."""

    model: fds.Model
    root: int
    pids: List[int]  # the tree, parents first
    unread: List[Tuple[int, str]] = field(default_factory=list)  # (pid, why)
    others: int = 0  # processes outside the tree that were looked in
    hidden_others: int = 0  # processes outside the tree that could not be read
    counts_are_descriptors: bool = False


def _path_of_open(pid: int, pointer: int) -> str:
    """The path an open waits on, read from the process's memory."""
    try:
        with open(f"/proc/{pid}/mem", "rb") as memory:
            memory.seek(pointer)
            raw = memory.read(4096)
    except (OSError, ValueError, OverflowError):
        return ""
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def look(root: int) -> Seen:
    """The tree under `root` as it stands, as a model."""
    parent_of = parents()
    if root not in parent_of:
        raise LookupError(f"no process {root}")
    pids = tree(root, parent_of)
    lives = {pid: read(pid) for pid in pids}
    calls = _Calls()
    model = fds.Model([], given={}, strict=False)
    seen = Seen(model, root, pids)
    # Other processes that hold an end of a pipe, FIFO or socket that the
    # tree waits on.
    wanted = set()
    for live in lives.values():
        if live.blocked and _on_channel(live, live.blocked[0], live.blocked[2]):
            label = live.fds.get(live.blocked[2][0], ("", 0))[0]
            if label.startswith(("pipe:", "socket:")) or _is_fifo(label):
                wanted.add(label)
        if live.open_path:
            wanted.add(live.open_path)
    for pid in sorted(parent_of):
        if pid in lives:
            continue
        try:
            links = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            seen.hidden_others += 1
            continue
        seen.others += 1
        for name in links:
            try:
                if os.readlink(f"/proc/{pid}/fd/{name}") in wanted:
                    lives[pid] = read(pid)
                    break
            except OSError:
                continue
    for live in lives.values():
        if live.why_not and live.pid in pids:
            seen.unread.append((live.pid, live.why_not))
    _fill(model, lives, calls, pids)
    seen.counts_are_descriptors = calls.kcmp_works is False
    return seen


def _is_fifo(label: str) -> bool:
    if not label.startswith("/"):
        return False
    try:
        return stat.S_ISFIFO(os.stat(label).st_mode)
    except OSError:
        return False


def _absolute(pid: int, path: str) -> str:
    if path.startswith("/"):
        return os.path.normpath(path)
    try:
        folder = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        folder = ""
    return os.path.normpath(os.path.join(folder, path))


def _fill(model: fds.Model, lives: Dict[int, Live], calls: _Calls, tree_pids: List[int]) -> None:
    """The model's processes, tables, open files and things, from /proc."""
    order = [p for p in tree_pids if p in lives] + sorted(p for p in lives if p not in tree_pids)
    descriptions: List[Tuple[int, int, fds.Description]] = []  # (pid, fd, description)
    # The open files found so far of each end, one (pid, fd) of each to hold
    # a new descriptor against with kcmp.
    by_end: Dict[Tuple[str, str, str], List[Tuple[int, int, fds.Description]]] = {}
    for pid in order:
        live = lives[pid]
        table = fds.Table({}, {pid})
        process = fds.Process(pid, live.ppid if live.ppid in lives else None, table,
                              [live.comm or str(pid)], first=pid not in tree_pids[1:])
        process.alive = True
        model.processes[pid] = process
        model._order.setdefault(pid, len(model._order))
        for fd, (label, flags) in sorted(live.fds.items()):
            thing = _thing(model, label)
            mode = _mode(flags)
            d = None
            alike = by_end.setdefault((thing.key, label, mode), [])
            for other_pid, other_fd, other in alike:
                if calls.same_file(pid, fd, other_pid, other_fd):
                    d = other
                    break
            if d is None:
                d = model._description(thing, mode, nonblock=bool(flags & O_NONBLOCK))
                if thing.kind == "socketpair":
                    d.end = thing.ends.index(label) if label in thing.ends else 0
                alike.append((pid, fd, d))
            descriptions.append((pid, fd, d))
            d.where.setdefault(pid, []).append(fd)
            origin = fds.Origin("now", parent=live.ppid)
            slot = fds.Slot(d, bool(flags & O_CLOEXEC), origin, used=True)
            model.hold(table, fd, slot)
            d.refs += 1
            model._recount(d)
        if live.blocked is not None:
            process.blocked = _event(live, model)
    asked = set()
    for pid, fd, d in descriptions:
        thing = d.thing
        if thing.kind in ("pipe", "fifo") and thing.key not in asked:
            asked.add(thing.key)
            count = calls.bytes_in(pid, fd)
            if count is not None:
                thing.buffered, thing.bytes_known = count, True


def _thing(model: fds.Model, label: str) -> fds.Thing:
    if label in model.things:
        return model.things[label]
    kind = fds.kind_of_label(label)
    if kind == "unknown" and label.startswith("/"):
        kind = "fifo" if _is_fifo(label) else "file"
    thing = fds.Thing(label, label, kind, made=True, path=label if label.startswith("/") else "",
                      bytes_known=kind not in ("pipe", "fifo"))
    model.things[label] = thing
    return thing


def _event(live: Live, model: fds.Model) -> Event:
    """The call the process is blocked in, as a trace would show its start."""
    number, wchan, args = live.blocked
    name = SYSCALLS[number]
    first = args[0]
    if name in OPENS:
        full = live.open_path
        text = f'AT_FDCWD, "{full}", O_RDONLY' if full else "AT_FDCWD, ?"
        thing = model.things.get(full) if full else None
        if thing is None and full and _is_fifo(full):
            thing = _thing(model, full)
        if thing is not None and wchan == "wait_for_partner":
            flags = args[2] if name != "open" else args[1]
            mode = {0: "read", 1: "write"}.get(flags & O_ACCMODE, "both")
            d = model._description(thing, mode, waiting=True)
            event = Event(live.pid, 0.0, "call", "openat", text, pending=True)
            model._waits[id(event)] = (d, live.pid)
            return event
        return Event(live.pid, 0.0, "call", "openat", text, pending=True)
    label = live.fds.get(first, ("", 0))[0]
    argument = f"{first}<{label}>" if label else str(first)
    return Event(live.pid, 0.0, "call", name, f"{argument}, ...", pending=True)


def words(seen: Seen) -> List[str]:
    """What could not be read, in a line each."""
    lines = []
    for pid, why in seen.unread:
        lines.append(f"could not read process {pid}: {why}")
    if seen.hidden_others:
        lines.append(f"could not look in {seen.hidden_others} other processes for the other "
                     "ends (not this user's)")
    if seen.counts_are_descriptors:
        lines.append("kcmp is refused here: each descriptor counts as an open file of its own")
    return lines

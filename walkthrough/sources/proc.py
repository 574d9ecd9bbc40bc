"""A second source of descriptor tables: /proc of a process tree running
now, with no trace. It fills the same model as a trace does (model.Model),
so that the answer, the drawing and the page need not know where a table
came from.

For each process of the tree: each descriptor and what it leads to, its
access mode and close-on-exec flag from fdinfo, and the call it is blocked
in from /proc/PID/syscall and wchan. Descriptors of two processes that
share one open file are told apart from two opens with kcmp(2), so that a
pipe's readers and writers are the kernel's counts; where kcmp is refused,
each descriptor counts as an open file of its own, and it says so. It
looks in every process this user may read for the other ends of the
pipes, and says in one line what it could not read. A process that ends
while it is read (ENOENT) holds nothing, and is no process that could not
be read: only a refusal (EACCES, EPERM) is.
"""

import ctypes
import errno
import os
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from ..events.calls import Event, FD_FIRST
from ..model.model import Model, OpenFile, Origin, Process, Thing
from ..events import calls

# x86-64 system call numbers of the calls a process waits in: every call
# the walkthrough counts as one that can wait (calls.WAITED).
SYSCALLS = {0: "read", 1: "write", 2: "open", 7: "poll", 17: "pread64", 18: "pwrite64",
            19: "readv", 20: "writev", 23: "select", 34: "pause", 35: "nanosleep",
            40: "sendfile", 42: "connect", 43: "accept", 44: "sendto", 45: "recvfrom",
            46: "sendmsg", 47: "recvmsg", 61: "wait4", 73: "flock", 85: "creat",
            128: "rt_sigtimedwait", 130: "rt_sigsuspend", 202: "futex", 230: "clock_nanosleep",
            232: "epoll_wait", 247: "waitid", 257: "openat", 270: "pselect6", 271: "ppoll",
            275: "splice", 276: "tee", 278: "vmsplice", 281: "epoll_pwait", 288: "accept4",
            295: "preadv", 296: "pwritev", 299: "recvmmsg", 307: "sendmmsg",
            326: "copy_file_range", 327: "preadv2", 328: "pwritev2", 437: "openat2",
            441: "epoll_pwait2"}
_KCMP, _KCMP_FILE = 312, 0
_PIDFD_OPEN, _PIDFD_GETFD = 434, 438
_FIONREAD, _F_GETPIPE_SZ = 0x541B, 1032
O_ACCMODE, O_CLOEXEC, O_NONBLOCK, O_APPEND = 0o3, 0o2000000, 0o4000, 0o2000
PF_KTHREAD = 0x00200000  # in /proc/PID/stat's flags: a kernel thread, never a program's call
OPENS = calls.OPENS
# Where an open's path and its flags are among its arguments; openat2's
# flags lead the struct open_how that its third points to, and creat's are
# O_WRONLY|O_CREAT|O_TRUNC.
_OPEN_ARGS = {"open": (0, 1), "creat": (0, None), "openat": (1, 2), "openat2": (1, None)}


@dataclass
class Live:
    """One process as /proc shows it now."""

    pid: int
    ppid: int = 0
    comm: str = ""
    state: str = ""
    threads: List[int] = field(default_factory=list)
    fds: Dict[int, Tuple[str, int]] = field(default_factory=dict)  # fd -> (label, flags)
    positions: Dict[int, int] = field(default_factory=dict)  # fd -> pos, from fdinfo
    kernel: bool = False  # a kernel thread: it holds no descriptors and makes no calls
    blocked: Optional[Tuple[int, str, List[int]]] = None  # (call number, wchan, arguments)
    open_path: str = ""  # what an open it is blocked in opens, where its memory tells
    open_flags: Optional[int] = None  # and that open's flags, where they are known
    why_not: str = ""  # what kept it from being read
    ended: bool = False  # it ended while being read: it holds nothing


def _read(path: str) -> str:
    # Without a file object: a look reads some ten files a process, and
    # most of its time went to making and ending text streams.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        pieces = []
        while piece := os.read(fd, 65536):
            pieces.append(piece)
    finally:
        os.close(fd)
    return b"".join(pieces).decode(errors="replace")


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
        live.kernel = bool(int(rest[6]) & PF_KTHREAD)
    except (OSError, ValueError, IndexError) as error:
        return _not_read(live, error)
    if live.kernel or live.state == "Z":
        return live  # no descriptors, no call of a program's to wait in
    try:
        names = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
    except OSError as error:
        return _not_read(live, error)
    for fd in names:
        try:
            label = os.readlink(f"/proc/{pid}/fd/{fd}")
            info = _read(f"/proc/{pid}/fdinfo/{fd}")
            flags = int(re.search(r"^flags:\s*(\d+)", info, re.M)[1], 8)
            pos = re.search(r"^pos:\s*(\d+)", info, re.M)
        except (OSError, TypeError):
            continue  # closed meanwhile
        live.fds[fd] = (label, flags)
        if pos:
            live.positions[fd] = int(pos[1])
    try:
        live.threads = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError as error:
        if _ended(error):
            return _not_read(live, error)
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
        name = SYSCALLS[number]
        at_path, at_flags = _OPEN_ARGS[name]
        path = _memory(pid, args[at_path], 4096, to_nul=True)
        live.open_path = _absolute(pid, path.decode(errors="replace")) if path else ""
        if name == "creat":
            live.open_flags = 1
        elif name == "openat2":
            how = _memory(pid, args[2], 8)
            live.open_flags = int.from_bytes(how, "little") if how else None
        else:
            live.open_flags = args[at_flags]
    return live


def _on_channel(live: Live, number: int, args: List[int]) -> bool:
    name = SYSCALLS.get(number, "")
    if name in calls.READS or name in calls.WRITES:
        label = live.fds.get(args[0], ("", 0))[0]
        return label.startswith(("pipe:", "socket:")) or label.startswith("/")
    return name in OPENS


def _ended(error: Exception) -> bool:
    """The process has gone: what /proc says of a pid that is no more."""
    return isinstance(error, (FileNotFoundError, ProcessLookupError))


def _not_read(live: Live, error: Exception) -> Live:
    """A process that has ended holds nothing; one refused holds what it
    holds, unknown."""
    live.fds, live.positions, live.blocked = {}, {}, None
    if _ended(error):
        live.ended = True
    else:
        live.why_not = _why(error)
    return live


def _why(error: Exception) -> str:
    if isinstance(error, PermissionError):
        return "not this user's to read"
    return str(getattr(error, "strerror", "") or error).lower()


class Asking:
    """kcmp and pidfd_getfd, where the kernel lets this user have them."""

    def __init__(self):
        try:
            self.libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            self.libc = None
        self.kcmp_works: Optional[bool] = None

    def same_file(self, pid1: int, fd1: int, pid2: int, fd2: int) -> Optional[bool]:
        """Whether two descriptors lead to one open file; None where it
        cannot be told. Refused (not this user's, or no kcmp in this
        kernel), kcmp is not asked again; a process that has gone in the
        meantime says nothing of the others."""
        if self.libc is None or self.kcmp_works is False:
            return None
        result = self.libc.syscall(_KCMP, pid1, pid2, _KCMP_FILE, fd1, fd2)
        if result < 0:
            if ctypes.get_errno() in (errno.EPERM, errno.EACCES, errno.ENOSYS):
                self.kcmp_works = False if self.kcmp_works is None else self.kcmp_works
            return None
        self.kcmp_works = True
        return result == 0

    def pipe_of(self, pid: int, fd: int) -> Optional[Tuple[int, int]]:
        """The bytes waiting in a pipe and its capacity, through a copy of
        the process's own descriptor (pidfd_getfd): no new reader or
        writer is made."""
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
                return count[0], fcntl.fcntl(copy, _F_GETPIPE_SZ)
            except OSError:
                return None
            finally:
                os.close(copy)
        finally:
            os.close(pidfd)


def unix_peers() -> Dict[int, int]:
    """Each Unix socket's peer, by inode number, as the kernel's socket
    diagnostics tell (the two ends of a socket pair name each other); {}
    where they cannot be asked."""
    import socket
    import struct
    request = struct.pack("=BBHIIIII", socket.AF_UNIX, 0, 0, 0xFFFFFFFF, 0, 0x04, 0, 0)
    header = struct.pack("=IHHII", 16 + len(request), 20, 0x301, 1, 0)  # a dump, by family
    found: Dict[int, int] = {}
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) as diag:
            diag.settimeout(2)
            diag.sendto(header + request, (0, 0))
            while True:
                data = diag.recv(65536)
                at = 0
                while at + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, at)
                    if kind in (2, 3) or length < 16:  # an error, or the end of the dump
                        return found
                    inode = struct.unpack_from("=I", data, at + 20)[0]
                    attr = at + 16 + 16
                    while attr + 4 <= at + length:
                        size, what = struct.unpack_from("=HH", data, attr)
                        if what == 2 and size >= 8:  # UNIX_DIAG_PEER
                            found[inode] = struct.unpack_from("=I", data, attr + 4)[0]
                        attr += (size + 3) & ~3 or 4
                    at += (length + 3) & ~3
    except (OSError, struct.error):
        return found


def _mode(flags: int) -> str:
    if flags & 0o10000000:  # O_PATH
        return "path"
    return {0: "read", 1: "write", 2: "both"}.get(flags & O_ACCMODE, "read")


@dataclass
class Seen:
    """What /proc showed: the model built from it, and what it could not read."""

    model: Model
    root: int
    pids: List[int]  # the tree, parents first
    unread: List[Tuple[int, str]] = field(default_factory=list)  # (pid, why)
    ended: List[Tuple[int, str]] = field(default_factory=list)  # (pid, name): gone meanwhile
    hidden_others: int = 0  # processes outside the tree that this user may not read
    counts_are_descriptors: bool = False

    @property
    def unseen(self) -> int:
        """Processes that could not be read, which may hold ends too."""
        return len(self.unread) + self.hidden_others


def _memory(pid: int, pointer: int, size: int, to_nul: bool = False) -> bytes:
    """Bytes of the process's memory (a path an open waits on, up to its
    NUL), a page at a time and unbuffered: a path among the arguments lies
    near the top of the stack, where a read past the end of the mapping
    fails, and a buffered read then drops what it had. b"" where they
    cannot be read whole."""
    try:
        memory = os.open(f"/proc/{pid}/mem", os.O_RDONLY)
    except OSError:
        return b""
    raw = b""
    try:
        while len(raw) < size and not (to_nul and b"\0" in raw):
            at = pointer + len(raw)
            piece = os.pread(memory, min(4096 - at % 4096, size - len(raw)), at)
            if not piece:
                break
            raw += piece
    except (OSError, ValueError, OverflowError):
        pass
    finally:
        os.close(memory)
    if to_nul:
        return raw.split(b"\0", 1)[0] if b"\0" in raw else b""
    return raw if len(raw) == size else b""


def look(root: int) -> Seen:
    """The tree under `root` as it stands, as a model."""
    parent_of = parents()
    lives = {pid: read(pid) for pid in tree(root, parent_of)} if root in parent_of else {}
    if not lives or lives[root].ended:
        raise LookupError(f"no process {root}")
    seen = Seen(Model(), root, [pid for pid, live in lives.items() if not live.ended],
                ended=[(pid, live.comm) for pid, live in lives.items() if live.ended])
    lives = {pid: live for pid, live in lives.items() if not live.ended}
    pids = seen.pids
    # Other processes that hold an end of a pipe, FIFO or socket that the
    # tree waits on; with none waited on, none is looked in.
    wanted = set()
    for live in lives.values():
        if live.blocked and _on_channel(live, live.blocked[0], live.blocked[2]):
            label = live.fds.get(live.blocked[2][0], ("", 0))[0]
            if label.startswith(("pipe:", "socket:")) or _is_fifo(label):
                wanted.add(label)
        if live.open_path:
            wanted.add(live.open_path)
    for pid in sorted(parent_of) if wanted else ():
        if pid in lives:
            continue
        try:
            links = os.listdir(f"/proc/{pid}/fd")
        except OSError as error:
            seen.hidden_others += not _ended(error)
            continue
        for name in links:
            try:
                if os.readlink(f"/proc/{pid}/fd/{name}") in wanted:
                    live = read(pid)
                    if not live.ended:
                        lives[pid] = live
                    break
            except OSError:
                continue
    for live in lives.values():
        if live.why_not and live.pid in pids:
            seen.unread.append((live.pid, live.why_not))
    asking = Asking()
    _fill(seen.model, lives, asking, pids)
    seen.counts_are_descriptors = asking.kcmp_works is False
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


def _fill(model: Model, lives: Dict[int, Live], asking: Asking, tree_pids: List[int]) -> None:
    """The model's processes, tables, open files and things, from /proc,
    told through the model's own methods, as a trace's are."""
    order = [p for p in tree_pids if p in lives] + sorted(p for p in lives if p not in tree_pids)
    held: List[Tuple[int, int, OpenFile]] = []  # (pid, fd, open file)
    # The open files found so far of each end, one (pid, fd) of each to hold
    # a new descriptor against with kcmp.
    by_end: Dict[Tuple[str, str, str], List[Tuple[int, int, OpenFile]]] = {}
    peers = unix_peers() if any(label.startswith("socket:") for live in lives.values()
                                for label, _ in live.fds.values()) else {}
    model.begin()
    for pid in order:
        live = lives[pid]
        process = model.start(pid, [], name=live.comm or str(pid),
                              first=pid not in tree_pids[1:],
                              parent=live.ppid if live.ppid in lives else None)
        process.zombie = live.state == "Z"
        process.unseen = bool(live.why_not)
        process.threads = set(live.threads) - {pid}
        for fd, (label, flags) in sorted(live.fds.items()):
            thing = _thing(model, label, peers)
            mode = _mode(flags)
            made = None
            alike = by_end.setdefault((thing.key, label, mode), [])
            for other_pid, other_fd, other in alike:
                if asking.same_file(pid, fd, other_pid, other_fd):
                    made = other
                    break
            if made is None:
                end = thing.ends.index(label) if thing.kind == "socketpair" and \
                    label in thing.ends else 0
                made = model.open(thing, mode, end=end, nonblock=bool(flags & O_NONBLOCK),
                                  append=bool(flags & O_APPEND))
                made.position = live.positions.get(fd) if thing.kind == "file" else None
                alike.append((pid, fd, made))
            held.append((pid, fd, made))
            made.where.setdefault(pid, []).append(fd)
            model.install(process, fd, made, bool(flags & O_CLOEXEC),
                          Origin("now", parent=live.ppid))
        if live.blocked is not None and not live.kernel:
            process.blocked = _event(live, model)
    asked = set()
    for pid, fd, made in held:
        thing = made.thing
        if thing.kind in ("pipe", "fifo") and thing.key not in asked:
            asked.add(thing.key)
            found = asking.pipe_of(pid, fd)
            if found is not None:
                model.resized(thing, found[1])
                model.seen_bytes(thing, found[0])
    model.finish()


def _thing(model: Model, label: str, peers: Optional[Dict[int, int]] = None) -> Thing:
    if label in model.things:
        return model.things[label]
    kind = calls.kind_of_label(label)
    if kind == "socket" and peers:
        # The two ends of a socket pair: each the other's peer.
        inode = int(label[8:-1]) if label[8:-1].isdigit() else 0
        peer = peers.get(inode, 0)
        if peer and peers.get(peer) == inode:
            return model.socket_pair(label, f"socket:[{peer}]")
    if kind == "file" and _is_fifo(label):
        kind = "fifo"
    thing = model.thing(label, kind)
    thing.bytes_known = kind not in ("pipe", "fifo")
    return thing


def _event(live: Live, model: Model) -> Event:
    """The call the process is blocked in, as a trace would show its start."""
    number, wchan, args = live.blocked
    name = SYSCALLS[number]
    first = args[0]
    if name in OPENS:
        full = live.open_path
        flags = live.open_flags
        access = "?" if flags is None else \
            {0: "O_RDONLY", 1: "O_WRONLY", 2: "O_RDWR"}.get(flags & O_ACCMODE, "?")
        text = (f'"{full}", {access}' if full else "?") if name in ("open", "creat") else \
            (f'AT_FDCWD, "{full}", {access}' if full else "AT_FDCWD, ?")
        thing = model.things.get(full) if full else None
        if thing is None and full and _is_fifo(full):
            thing = _thing(model, full)
        event = Event(live.pid, 0.0, "call", name, text, pending=True)
        if thing is not None and wchan == "wait_for_partner" and flags is not None:
            mode = {0: "read", 1: "write"}.get(flags & O_ACCMODE, "both")
            made = model.open(thing, mode, waiting=True)
            model.wait_open(live.pid, id(event), made)
        return event
    if name not in FD_FIRST:
        return Event(live.pid, 0.0, "call", name, "...", pending=True)
    label = live.fds.get(first, ("", 0))[0]
    argument = f"{first}<{label}>" if label else str(first)
    return Event(live.pid, 0.0, "call", name, f"{argument}, ...", pending=True)

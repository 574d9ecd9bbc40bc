"""The kernel's own state of a tree of processes, read while they run, in
the form of state-schema.md: each descriptor (readlink of /proc/PID/fd/N),
its open file's flags and position (fdinfo), which descriptors share an
open file and which processes share a table (kcmp), the bytes in each
pipe and FIFO and toward each end of a socket (FIONREAD on a copy that
pidfd_getfd takes, closed again at once), and which sockets are a pair
(sock_diag). System calls by number, through ctypes: x86-64."""

import array
import ctypes
import fcntl
import os
import re
import socket
import stat
import struct
import termios
from typing import Dict, List, Tuple

# x86-64 system call numbers of the calls a process of the oracle's waits in.
CALLS = {0: "read", 1: "write", 7: "poll", 34: "pause", 47: "recvmsg", 58: "vfork",
         130: "rt_sigsuspend", 202: "futex", 257: "openat"}
_KCMP, _KCMP_FILE, _KCMP_FILES = 312, 0, 2
_PIDFD_GETFD = 438
_F_GETPIPE_SZ = 1032
O_ACCMODE, O_NONBLOCK, O_APPEND, O_CLOEXEC, O_PATH = 0o3, 0o4000, 0o2000, 0o2000000, 0o10000000


class Unreadable(Exception):
    """A process of the tree could not be read."""


class _Kernel:
    """kcmp, pidfd_getfd and sock_diag, by system call number."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long

    def call(self, *args: int) -> int:
        result = self.libc.syscall(*(ctypes.c_long(a) for a in args))
        if result < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return result

    def same_file(self, pid1: int, fd1: int, pid2: int, fd2: int) -> bool:
        return self.call(_KCMP, pid1, pid2, _KCMP_FILE, fd1, fd2) == 0

    def same_table(self, pid1: int, pid2: int) -> bool:
        return self.call(_KCMP, pid1, pid2, _KCMP_FILES, 0, 0) == 0

    def on_copy(self, pid: int, fd: int, ask):
        """What `ask` finds on a copy of the process's descriptor: the same
        open file, so no reader or writer is added; closed again at once."""
        pidfd = os.pidfd_open(pid)
        try:
            copy = self.call(_PIDFD_GETFD, pidfd, fd, 0)
        finally:
            os.close(pidfd)
        try:
            return ask(copy)
        finally:
            os.close(copy)


def cannot_look() -> str:
    """Why kcmp or pidfd_getfd cannot be had here, or ""."""
    try:
        kernel = _Kernel()
        kernel.same_file(os.getpid(), 0, os.getpid(), 0)
        kernel.on_copy(os.getpid(), 0, lambda fd: fd)
    except (OSError, AttributeError) as error:
        return f"kcmp or pidfd_getfd is refused here: {error}"
    return ""


def read_text(path: str) -> str:
    with open(path, errors="replace") as text:
        return text.read()


def _bytes_in(fd: int) -> int:
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count, True)
    return count[0]


def _peers(inodes: List[int]) -> Dict[int, int]:
    """The other end of each Unix socket, by inode (sock_diag, UNIX_DIAG_PEER)."""
    found: Dict[int, int] = {}
    if not inodes:
        return found
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) as diag:  # NETLINK_SOCK_DIAG
        for ino in inodes:
            # unix_diag_req: family, protocol, pad, states, inode, show (PEER), cookie
            request = struct.pack("=BBHIIIII", socket.AF_UNIX, 0, 0, 0xffffffff, ino, 4,
                                  0xffffffff, 0xffffffff)
            diag.send(struct.pack("=IHHII", 16 + len(request), 20, 1, ino, 0) + request)
            reply = diag.recv(65536)
            length, kind = struct.unpack_from("=IH", reply)
            if kind != 20:
                continue  # NLMSG_ERROR: not a socket the kernel knows now
            offset = 16 + 16
            while offset + 4 <= length:
                size, attribute = struct.unpack_from("=HH", reply, offset)
                if attribute == 2 and size >= 8:  # UNIX_DIAG_PEER
                    found[ino] = struct.unpack_from("=I", reply, offset + 4)[0]
                offset += (size + 3) & ~3
    return found


def _inode(label: str) -> int:
    return int(label[8:-1])


def kernel_state(pids: List[int]) -> dict:
    """The processes as /proc and the kernel's calls show them now, in the
    form of state-schema.md.

    An object's readers and writers here are the open files with that mode
    among all the descriptors seen: that is what /proc lets one count. An
    open of a FIFO that still waits, and a copy in flight in a message, hold
    no descriptor, and are not among them."""
    kernel = _Kernel()
    processes = []
    slots: List[Tuple[int, int, str, int, int]] = []  # pid, fd, label, flags, pos
    for pid in pids:
        try:
            status = read_text(f"/proc/{pid}/stat")
            threads = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
            names = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
        except OSError as error:
            raise Unreadable(f"cannot read process {pid} at the stop: {error}") from None
        rest = status.rsplit(")", 1)[1].split()
        call = read_text(f"/proc/{pid}/syscall").split()
        blocked = None
        if call and call[0].isdigit():
            blocked = f"{CALLS.get(int(call[0]), 'syscall ' + call[0])}()"
        fds = []
        for fd in names:
            label = os.readlink(f"/proc/{pid}/fd/{fd}")
            info = read_text(f"/proc/{pid}/fdinfo/{fd}")
            flags = int(re.search(r"^flags:\s*(\d+)", info, re.M)[1], 8)
            pos = int(re.search(r"^pos:\s*(\d+)", info, re.M)[1])
            slots.append((pid, fd, label, flags, pos))
            fds.append({"fd": fd, "file": None, "cloexec": bool(flags & O_CLOEXEC)})
        processes.append({"pid": pid, "name": status[status.index("(") + 1:status.rindex(")")],
                          "parent": int(rest[1]), "threads": threads, "table": None,
                          "blocked": blocked, "fds": fds})
    # Processes that share one table, and descriptors that share one open
    # file: only those with the same label can.
    tables: List[int] = []
    for p in processes:
        same = next((i for i, first in enumerate(tables)
                     if kernel.same_table(first, p["pid"])), None)
        if same is None:
            tables.append(p["pid"])
            same = len(tables) - 1
        p["table"] = same + 1
    groups: List[List[Tuple[int, int, str, int, int]]] = []
    file_of: Dict[Tuple[int, int], int] = {}
    for slot in slots:
        pid, fd, label = slot[:3]
        for number, group in enumerate(groups, 1):
            first = group[0]
            if first[2] == label and kernel.same_file(first[0], first[1], pid, fd):
                group.append(slot)
                file_of[(pid, fd)] = number
                break
        else:
            groups.append([slot])
            file_of[(pid, fd)] = len(groups)
    for p in processes:
        for entry in p["fds"]:
            entry["file"] = file_of[(p["pid"], entry["fd"])]
    peers = _peers(sorted({_inode(s[2]) for s in slots if s[2].startswith("socket:[")}))
    key_of: Dict[str, str] = {}
    for label in {s[2] for s in slots}:
        if label.startswith("socket:[") and _inode(label) in peers:
            pair = sorted((_inode(label), peers[_inode(label)]))
            key_of[label] = f"socket:[{pair[0]}]+socket:[{pair[1]}]"
        else:
            key_of[label] = label
    files, objects = [], {}
    for number, group in enumerate(groups, 1):
        pid, fd, label, flags, pos = group[0]
        key = key_of[label]
        mode = "path" if flags & O_PATH else \
            {0: "read", 1: "write", 2: "both"}.get(flags & O_ACCMODE, "read")
        files.append({"id": number, "object": key, "mode": mode,
                      "nonblock": bool(flags & O_NONBLOCK), "append": bool(flags & O_APPEND),
                      "position": pos, "held": [[s[0], s[1]] for s in group],
                      "in_flight": None, "waiting": False,
                      "end": label if label.startswith("socket:[") else None})
        obj = objects.get(key)
        if obj is None:
            obj = objects[key] = _kernel_object(kernel, key, label, pid, fd)
        if obj["kind"] == "socketpair":
            end = key.split("+").index(label)
            obj["readers" if end == 0 else "writers"] += 1
            obj["bytes"][end] = kernel.on_copy(pid, fd, _bytes_in)
        else:
            obj["readers"] += mode in ("read", "both")
            obj["writers"] += mode in ("write", "both")
    return {"processes": processes, "files": files, "objects": list(objects.values())}


def _kernel_object(kernel: _Kernel, key: str, label: str, pid: int, fd: int) -> dict:
    obj = {"key": key, "kind": "other", "name": key, "readers": 0, "writers": 0,
           "waiting_readers": None, "waiting_writers": None, "bytes": None, "capacity": None}
    if "+" in key:
        obj["kind"], obj["bytes"] = "socketpair", [None, None]
    elif label.startswith("socket:["):
        # Its other end is closed: sock_diag names no peer any more.
        obj["kind"], obj["bytes"] = "socket", kernel.on_copy(pid, fd, _bytes_in)
    elif label.startswith("pipe:[") or label.startswith("/") and _is_fifo(label):
        obj["kind"] = "pipe" if label.startswith("pipe:[") else "fifo"
        obj["bytes"], obj["capacity"] = kernel.on_copy(
            pid, fd, lambda copy: (_bytes_in(copy), fcntl.fcntl(copy, _F_GETPIPE_SZ)))
    elif label == "/dev/null":
        obj["kind"] = "null"
    elif label.startswith("/"):
        obj["kind"] = "file"
    return obj


def _is_fifo(path: str) -> bool:
    try:
        return stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        return False

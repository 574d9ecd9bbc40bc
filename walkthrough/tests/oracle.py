"""The walkthrough's model held against the kernel, over generated programs.

    python3 -B walkthrough/tests/oracle.py --seed S --count N [--keep DIR] [--jobs J]

For each seed: the program of programs.py, compiled, runs under one strace
with the walkthrough's own flags, in a process group of its own. Once every
process and thread of it waits in its last call, and before the group is
ended, the kernel's state of those processes is read from /proc: each
descriptor, its open file's flags and position, which descriptors share an
open file and which processes share a table (kcmp), the bytes in each pipe
and toward each end of a socket pair (FIONREAD on a copy that pidfd_getfd
takes), and which sockets are a pair (sock_diag). Then the group is ended,
the trace cut at the stop, and the model built from it. Its last state must
be the kernel's, fact for fact.

What /proc cannot show, a FIFO's open that still waits or a descriptor in
flight in a message, the kernel's behaviour shows instead: the model's
state just before each read, write and open of a pipe, FIFO or socket pair
must predict what strace saw it return.

Every comparison is of plain states in the form of state-schema.md; the
model is read in model_states() alone.

Exit status 0 when every seed agrees, 1 on any difference, 77 where strace,
a C compiler, kcmp or pidfd_getfd cannot be had.
"""

import argparse
import array
import concurrent.futures
import ctypes
import fcntl
import itertools
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import traceback
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
CODE = os.path.dirname(HERE)
sys.path.insert(0, CODE)
sys.path.insert(0, HERE)

# All the oracle takes from the walkthrough to run a program, in one place.
from run import Group, STRACE, cannot_trace, cut, descendants  # noqa: E402
import strace_log  # noqa: E402

import programs  # noqa: E402

SETTLE_SECONDS = 20.0  # for a program to come to wait in its last calls
LOOK_APART = 0.02  # seconds between two looks that must agree
# What the program is given as 0, 1 and 2: /dev/null to read, and one open
# file of /dev/null to write, as both 1 and 2.
GIVEN = {0: ("/dev/null", "read"), 1: ("/dev/null", "write"), 2: ("/dev/null", "write")}
CC = ("cc", "-std=gnu11", "-O0", "-pthread", "-static")

# x86-64 system call numbers of the calls a process of the oracle's waits in.
_CALLS = {0: "read", 1: "write", 7: "poll", 34: "pause", 47: "recvmsg", 58: "vfork",
          130: "rt_sigsuspend", 202: "futex", 257: "openat"}
_RT_SIGSUSPEND = 130
_KCMP, _KCMP_FILE, _KCMP_FILES = 312, 0, 2
_PIDFD_GETFD = 438
_F_GETPIPE_SZ = 1032
O_ACCMODE, O_NONBLOCK, O_APPEND, O_CLOEXEC, O_PATH = 0o3, 0o4000, 0o2000, 0o2000000, 0o10000000


class Failed(Exception):
    """The seed could not be compared: it did not build, run or settle."""


# --- The model: the one place that reads it -----------------------------------------------

def model_states(events, given) -> Tuple[dict, Dict[int, dict]]:
    """The model's state after the last event, and the state just before
    each event that begins a row (by its index in `events`), as plain
    values in the form of state-schema.md.

    Today's steps.build gives one row per call (two for one that waits),
    and each row's Snapshot; a Snapshot does not carry O_NONBLOCK, so each
    row's state is taken from the model itself as the row's snapshot is."""
    import fds
    import steps

    captured: List[dict] = []
    snapshot = fds.Model.snapshot

    def capturing(model, *args, **kwargs):
        captured.append(_schema_of(model))
        return snapshot(model, *args, **kwargs)

    fds.Model.snapshot = capturing
    try:
        walk = steps.build(events, given=given, fold=False, strict=False)
    finally:
        fds.Model.snapshot = snapshot
    if len(captured) != len(walk.rows):
        raise AssertionError(f"{len(captured)} states for {len(walk.rows)} rows")
    index = {id(e): i for i, e in enumerate(events)}
    before: Dict[int, dict] = {}
    state = _empty()
    for row, after in zip(walk.rows, captured):
        i = index.get(id(row.event))
        if i is not None and i not in before:
            before[i] = state
        state = after
    return _schema_of(walk.model), before


def _empty() -> dict:
    return {"processes": [], "files": [], "objects": []}


def _schema_of(model) -> dict:
    """Today's fds.Model, in the form of state-schema.md."""
    ids: Dict[int, int] = {}
    tables: Dict[int, int] = {}
    descriptions = {}
    held: Dict[int, List[List[int]]] = {}
    processes = []
    order = sorted(model.processes, key=lambda pid: model._order.get(pid, 0))
    for pid in order:
        p = model.processes[pid]
        if not p.alive:
            continue
        table = tables.setdefault(id(p.table), len(tables) + 1)
        listed = []
        for fd, slot in sorted(p.table.slots.items()):
            d = slot.description
            number = ids.setdefault(id(d), len(ids) + 1)
            descriptions[number] = d
            held.setdefault(number, []).append([pid, fd])
            listed.append({"fd": fd, "file": number, "cloexec": slot.cloexec})
        blocked = None
        if p.blocked is not None:
            first = re.match(r"\d+", p.blocked.args)
            blocked = f"{p.blocked.name}({first[0] if first else ''})"
        processes.append({"pid": pid, "name": p.name, "parent": p.parent,
                          "threads": sorted({pid} | set(p.threads)), "table": table,
                          "blocked": blocked, "fds": listed})
    for d, _ in model._waits.values():
        if d.waiting and id(d) not in ids:
            number = ids.setdefault(id(d), len(ids) + 1)
            descriptions[number] = d
    files, things = [], {}
    for number, d in sorted(descriptions.items()):
        t = d.thing
        things[id(t)] = t
        files.append({"id": number, "object": t.key, "mode": d.mode, "nonblock": d.nonblock,
                      "append": False, "position": None, "held": held.get(number, []),
                      "in_flight": 0, "waiting": d.waiting,
                      "end": t.ends[d.end] if t.kind == "socketpair" and t.ends else None})
    objects = []
    for t in things.values():
        pair = t.kind == "socketpair"
        objects.append({"key": t.key, "kind": t.kind, "name": t.name,
                        "readers": t.holders[0] if pair else t.readers,
                        "writers": t.holders[1] if pair else t.writers,
                        "waiting_readers": t.waiting_readers,
                        "waiting_writers": t.waiting_writers,
                        "bytes": list(t.toward) if pair else
                        (t.buffered if t.bytes_known else None),
                        "capacity": t.capacity})
    return {"processes": processes, "files": files, "objects": objects}


# --- The kernel, through /proc ------------------------------------------------------------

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


def _read(path: str) -> str:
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
            status = _read(f"/proc/{pid}/stat")
            threads = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
            names = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
        except OSError as error:
            raise Failed(f"cannot read process {pid} at the stop: {error}") from None
        rest = status.rsplit(")", 1)[1].split()
        call = _read(f"/proc/{pid}/syscall").split()
        blocked = None
        if call and call[0].isdigit():
            blocked = f"{_CALLS.get(int(call[0]), 'syscall ' + call[0])}()"
        fds = []
        for fd in names:
            label = os.readlink(f"/proc/{pid}/fd/{fd}")
            info = _read(f"/proc/{pid}/fdinfo/{fd}")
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


# --- Waiting until every process waits ---------------------------------------------------

def _look(root: int) -> Dict[Tuple[int, int], Tuple[str, str, int]]:
    """(state, system call, start time) of every thread of every process
    under root."""
    seen = {}
    for pid in descendants(root):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                fields = _read(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            try:
                call = _read(f"/proc/{pid}/task/{tid}/syscall").strip()
            except OSError:
                call = ""  # ended meanwhile
            seen[(pid, int(tid))] = (fields[0], call, int(fields[19]))
    return seen


def _waits(state: str, call: str, started: int = 0) -> bool:
    """Asleep inside a system call (not stopped for strace, not running)."""
    number = call.split(" ", 1)[0]
    return state in ("S", "D") and number.isdigit()


def settle(group: Group, limit: float = SETTLE_SECONDS) -> List[int]:
    """Until every process and thread under strace waits in the same call
    at two looks apart; the one that waits in barrier() is signalled to go
    on, each time. The processes, as they stand then."""
    deadline = time.monotonic() + limit
    last: Dict = {}
    while True:
        if group.process.poll() is not None:
            raise Failed(f"strace ended (status {group.process.returncode}) before the "
                         "program came to wait")
        now = _look(group.pid)
        # A leader whose other thread makes an exec is a zombie for a moment.
        gone = sorted(pid for (pid, tid), (state, _, _) in now.items()
                      if pid == tid and state in ("Z", "X") and
                      last.get((pid, tid), ("",))[0] in ("Z", "X"))
        if gone:
            raise Failed(f"process {gone[0]} ended: every process must end waiting")
        if now and now == last and all(_waits(*v) for v in now.values()):
            # A process that waits in barrier() for its child may have a
            # parent that waits in barrier() for it: the latest one goes on.
            barrier = sorted((started, pid) for (pid, _), (_, call, started) in now.items()
                             if call.split(" ", 1)[0] == str(_RT_SIGSUSPEND))
            if not barrier:
                return sorted({pid for pid, _ in now})
            os.kill(barrier[-1][1], signal.SIGUSR1)
            last = {}
            time.sleep(0.002)
            continue
        if time.monotonic() > deadline:
            busy = [f"{tid} ({state}, {call.split(' ', 1)[0] or 'no call'})"
                    for (_, tid), (state, call, _) in sorted(now.items())
                    if not _waits(state, call)]
            raise Failed(f"not every process and thread waited within {limit:g} s: still "
                         f"going: {', '.join(busy) or 'none, but each look differed'}")
        last = now
        time.sleep(LOOK_APART)


# --- Comparing -------------------------------------------------------------------------------

CHANNELS = ("pipe", "fifo", "socketpair", "socket")


def _visible(state: dict) -> Dict[str, dict]:
    """What /proc lets one see of each pipe and FIFO (its readers, writers
    and bytes) and of each end of a socket pair (its open files, and the
    bytes toward it): the open files that some descriptor holds. Opens that
    wait and copies in flight with no descriptor are the state's own to
    count, and are taken off."""
    unseen: Dict[str, List[dict]] = {}
    for f in state["files"]:
        if not f["held"] and (f["waiting"] or f["in_flight"]):
            unseen.setdefault(f["object"], []).append(f)
    found = {}
    for obj in state["objects"]:
        if obj["kind"] not in CHANNELS:
            continue
        hidden = unseen.get(obj["key"], ())
        if obj["kind"] in ("socketpair", "socket"):
            ends = obj["key"].split("+")
            counts = [obj["readers"], obj["writers"]][:len(ends)]
            data = obj["bytes"] if isinstance(obj["bytes"], list) else [obj["bytes"]]
            for f in hidden:
                counts[ends.index(f["end"]) if f.get("end") in ends else 0] -= 1
            for end, count in zip(ends, counts):
                if count:
                    found[end] = {"kind": "socket", "readers": count, "writers": None,
                                  "bytes": data[ends.index(end)] if data else None}
            continue
        readers = obj["readers"] - sum(f["mode"] in ("read", "both") for f in hidden)
        writers = obj["writers"] - sum(f["mode"] in ("write", "both") for f in hidden)
        if readers or writers:
            found[obj["key"]] = {"kind": obj["kind"], "readers": readers, "writers": writers,
                                 "bytes": obj["bytes"]}
    return found


def differences(model: dict, kernel: dict) -> Iterator[str]:
    """Each fact on which the model's state is not the kernel's, the most
    basic first: processes, tables, descriptors, open files, then pipes."""
    mine = {p["pid"]: p for p in model["processes"]}
    theirs = {p["pid"]: p for p in kernel["processes"]}
    if set(mine) != set(theirs):
        yield (f"processes alive: the model has {sorted(mine)}, the kernel "
               f"{sorted(theirs)}")
        return
    pids = [p["pid"] for p in kernel["processes"]]
    files = {"model": {f["id"]: f for f in model["files"]},
             "kernel": {f["id"]: f for f in kernel["files"]}}

    def sharing(procs, pid):
        return sorted(q for q, p in procs.items() if p["table"] == procs[pid]["table"] and
                      q != pid)

    for pid in pids:
        if sharing(mine, pid) != sharing(theirs, pid):
            yield (f"process {pid} shares its descriptor table with {sharing(mine, pid)} in "
                   f"the model, with {sharing(theirs, pid)} in the kernel")
    for pid in pids:
        if sorted(mine[pid]["threads"]) != sorted(theirs[pid]["threads"]):
            yield (f"process {pid} has threads {sorted(mine[pid]['threads'])} in the model, "
                   f"{sorted(theirs[pid]['threads'])} in the kernel")
    for pid in pids:
        m = {e["fd"]: e for e in mine[pid]["fds"]}
        k = {e["fd"]: e for e in theirs[pid]["fds"]}
        for fd in sorted(set(m) | set(k)):
            if fd not in m:
                f = files["kernel"][k[fd]["file"]]
                yield (f"process {pid} fd {fd}: open in the kernel ({f['object']}, "
                       f"{f['mode']}), not in the model")
            elif fd not in k:
                f = files["model"][m[fd]["file"]]
                yield (f"process {pid} fd {fd}: open in the model ({f['object']}, "
                       f"{f['mode']}), not in the kernel")
    for pid in pids:
        m = {e["fd"]: e for e in mine[pid]["fds"]}
        for entry in theirs[pid]["fds"]:
            fd = entry["fd"]
            if fd not in m:
                continue
            mf, kf = files["model"][m[fd]["file"]], files["kernel"][entry["file"]]
            if kf.get("end"):  # a socket: its pair may be half closed, so by its end
                ends = mf["object"].split("+")
                said = mf["end"] if mf.get("end") else kf["end"] if kf["end"] in ends else \
                    mf["object"]
                facts = [("socket", said, kf["end"])]
            else:
                facts = [("object", mf["object"], kf["object"])]
            facts += [("mode", mf["mode"], kf["mode"]),
                     ("close-on-exec", m[fd]["cloexec"], entry["cloexec"]),
                     ("O_NONBLOCK", mf["nonblock"], kf["nonblock"]),
                     ("O_APPEND", mf["append"], kf["append"])]
            for name, said, true in facts:
                if said != true:
                    yield f"process {pid} fd {fd}: {name} is {said} in the model, {true} in the kernel"
    for pid in pids:
        m = {e["fd"]: e for e in mine[pid]["fds"]}
        for entry in theirs[pid]["fds"]:
            fd = entry["fd"]
            if fd not in m:
                continue
            said = sorted(tuple(h) for h in files["model"][m[fd]["file"]]["held"])
            true = sorted(tuple(h) for h in files["kernel"][entry["file"]]["held"])
            if said != true:
                yield (f"process {pid} fd {fd}: its open file is held as {_held(said)} in the "
                       f"model, as {_held(true)} in the kernel")
    seen_model, seen_kernel = _visible(model), _visible(kernel)
    for key in sorted(set(seen_model) | set(seen_kernel)):
        m, k = seen_model.get(key), seen_kernel.get(key)
        if m is None or k is None:
            yield f"{key}: {'not held' if m is None else 'held'} in the model, " \
                  f"{'not held' if k is None else 'held'} in the kernel"
            continue
        if k["kind"] == "socket":
            if m["readers"] != k["readers"]:
                yield f"{key}: {m['readers']} open files in the model, {k['readers']} in the kernel"
            if m["bytes"] is not None and k["bytes"] is not None and m["bytes"] != k["bytes"]:
                yield f"{key}: {m['bytes']} bytes toward it in the model, {k['bytes']} in the kernel"
            continue
        for name in ("readers", "writers"):
            if m[name] != k[name]:
                yield f"{key}: {name} {m[name]} in the model, {k[name]} in the kernel"
        if m["bytes"] is not None and k["bytes"] is not None and m["bytes"] != k["bytes"]:
            yield f"{key}: {m['bytes']} bytes in it in the model, {k['bytes']} in the kernel"
    for pid in pids:
        m, k = mine[pid], theirs[pid]
        if len(k["threads"]) == 1 and (m["blocked"] or "(").split("(")[0] != \
                (k["blocked"] or "(").split("(")[0]:
            yield (f"process {pid} waits in {m['blocked'] or 'no call'} in the model, in "
                   f"{k['blocked'] or 'no call'} in the kernel")


def _held(pairs) -> str:
    return ", ".join(f"{pid}:{fd}" for pid, fd in pairs) or "nothing"


def first_difference(model: dict, kernel: dict) -> Optional[str]:
    return next(differences(model, kernel), None)


# --- Predicting what each call returns --------------------------------------------------------

_FD_ARG = re.compile(r"(\d+)(?:<([^>]*)>)?")
_OPEN = re.compile(r'(?:(AT_FDCWD|\d+)(?:<([^>]*)>)?, )?"([^"]*)", ([A-Z0-9_|]+)')
_MKNOD = re.compile(r'(?:AT_FDCWD|\d+)<([^>]*)>, "([^"]*)", S_IFIFO')


def _process_of(state: dict, tid: int) -> Optional[dict]:
    return next((p for p in state["processes"] if tid == p["pid"] or tid in p["threads"]), None)


def _object(state: dict, key: str) -> Optional[dict]:
    return next((o for o in state["objects"] if o["key"] == key), None)


def predicted(event, state: dict, fifos) -> Optional[Tuple[object, str]]:
    """What the state predicts the call returns (a count, an errno's name,
    "opens" or "waits"), and the call in words; None for a call it does not
    bear on."""
    name = event.name
    if name in ("read", "write"):
        match = _FD_ARG.match(event.args)
        if not match:
            return None
        size = re.search(r", (\d+)$", event.args.rstrip(", "))
        fd, count = int(match[1]), int(size[1]) if size else None
        label = match[2] or ""
        what = f"{name}({fd}, {count})"
        process = _process_of(state, event.pid)
        if not label.startswith(("pipe:", "socket:", "/")) or label.startswith("/dev/"):
            return None
        entry = next((e for e in process["fds"] if e["fd"] == fd), None) if process else None
        if entry is None:
            return ("no descriptor", what)
        file = next(f for f in state["files"] if f["id"] == entry["file"])
        obj = _object(state, file["object"])
        if obj is None or obj["kind"] not in ("pipe", "fifo", "socketpair"):
            return None
        if obj["kind"] == "socketpair":
            ends = obj["key"].split("+")
            end = ends.index(label) if label in ends else 0
            other = obj["writers"] if end == 0 else obj["readers"]
            held = (obj["bytes"] or [0, 0])[end]
        else:
            other = obj["writers"] if name == "read" else obj["readers"]
            held = obj["bytes"]
        if held is None:
            return None
        if name == "read":
            if held:
                return (min(count, held) if count is not None else "bytes", what)
            if not other:
                return (0, what)
            return ("EAGAIN" if file["nonblock"] else "waits", what)
        if not other:
            return ("EPIPE", what)
        if count is None:
            return None
        if obj["kind"] != "socketpair" and held + count > (obj["capacity"] or 65536):
            return ("EAGAIN" if file["nonblock"] else "waits", what)
        return (count, what)
    if name in ("open", "openat"):
        match = _OPEN.match(event.args)
        if not match:
            return None
        folder, path, flags = match[2] or "", match[3], match[4]
        full = os.path.normpath(path if path.startswith("/") else os.path.join(folder, path))
        if full not in fifos:
            return None
        obj = _object(state, full)
        readers = obj["readers"] if obj else 0
        writers = obj["writers"] if obj else 0
        what = f'open("{path}", {flags})'
        if "O_RDWR" in flags:
            return ("opens", what)
        reading = "O_WRONLY" not in flags
        if "O_NONBLOCK" in flags:
            return ("ENXIO" if not reading and not readers else "opens", what)
        return ("waits" if not (writers if reading else readers) else "opens", what)
    return None


def _returned(event) -> object:
    if event.pending:
        return "waits"
    if event.errno:
        return event.errno
    if event.name in ("open", "openat"):
        return "opens"
    return event.value


def mispredictions(events, before: Dict[int, dict]) -> Iterator[str]:
    """Each read, write and open of a pipe, FIFO or socket pair whose result
    the model's state just before it does not predict, in the trace's order."""
    fifos = set()
    for e in events:
        if e.kind == "call" and e.name == "mknodat" and not e.failed:
            match = _MKNOD.match(e.args)
            if match:
                fifos.add(os.path.normpath(os.path.join(match[1], match[2])))
    for i, e in enumerate(events):
        if e.kind != "call" or i not in before:
            continue
        guess = predicted(e, before[i], fifos)
        if guess is None:
            continue
        said, what = guess
        true = _returned(e)
        if said == "no descriptor":
            yield (f"line {e.line}: process {e.pid}'s {what}: the model has no descriptor "
                   "of that number then")
        elif said != true and not (said == "waits" and e.split and not e.pending):
            yield (f"line {e.line}: process {e.pid}'s {what}: the model's state before it "
                   f"says {_words(said)}, the kernel {_words(true)}")


def _words(result) -> str:
    if result == "waits":
        return "it waits"
    if result == "opens":
        return "it opens"
    if result == "bytes":
        return "it returns bytes"
    if isinstance(result, int):
        return f"it returns {result}"
    return f"it fails with {result}"


# --- One seed ------------------------------------------------------------------------------

@dataclass
class Outcome:
    seed: int
    verdict: str  # "agrees", "differs" or "failed" (could not be compared)
    fact: str  # the first differing fact
    source: str
    calls: int
    seconds: float
    facts: Tuple[str, ...] = ()  # every differing fact, the first among them


def compile_program(source: str, folder: str) -> str:
    path = os.path.join(folder, "program")
    with open(path + ".c", "w") as text:
        text.write(source)
    try:
        built = subprocess.run([*CC, "-o", path, path + ".c"], capture_output=True, text=True,
                               timeout=60)
    except subprocess.TimeoutExpired:
        raise Failed("the compiler did not end within 60 s") from None
    if built.returncode != 0 and "-static" in CC:
        built = subprocess.run([c for c in CC if c != "-static"] + ["-o", path, path + ".c"],
                               capture_output=True, text=True, timeout=60)
    if built.returncode != 0:
        raise Failed("the program does not compile:\n" + built.stderr[-2000:])
    return path


def _check_failed(text: str) -> str:
    match = re.search(r'"(check failed at line \d+: [^"]*?)(?:\\n)?"', text)
    return match[1].replace('\\"', '"') if match else ""


def run_seed(seed: int, keep: Optional[str] = None, calls: Optional[int] = None) -> Outcome:
    program = programs.generate(seed, calls)
    begun = time.monotonic()
    folder = tempfile.mkdtemp(prefix="walkthrough-oracle-")
    verdict, fact, facts = "failed", "the oracle itself failed", ()
    try:
        verdict, facts = _run(program, folder)
        fact = facts[0] if facts else ""
    except Failed as error:
        fact = str(error)
        if said := _check_failed(_trace_text(folder)):
            fact += f" ({said})"
    except Exception as error:  # the model, the parser or the oracle broke on it
        fact = f"{type(error).__name__}: {error} ({_where(error)})"
    finally:
        if keep and verdict != "agrees":
            kept = os.path.join(keep, f"seed-{seed}")
            os.makedirs(kept, exist_ok=True)
            for name in ("program.c", "program", "trace"):
                if os.path.exists(os.path.join(folder, name)):
                    shutil.copy2(os.path.join(folder, name), kept)
            with open(os.path.join(kept, "difference"), "w") as out:
                out.write(fact + "\n")
        shutil.rmtree(folder, ignore_errors=True)
    return Outcome(seed, verdict, fact, program.source, program.calls,
                   time.monotonic() - begun, facts or (fact,))


def _where(error: Exception) -> str:
    frame = traceback.extract_tb(error.__traceback__)[-1]
    return f"{os.path.basename(frame.filename)}, line {frame.lineno}, in {frame.name}"


def _trace_text(folder: str) -> str:
    try:
        with open(os.path.join(folder, "trace"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _run(program: programs.Program, folder: str) -> Tuple[str, Tuple[str, ...]]:
    binary = compile_program(program.source, folder)
    trace = os.path.join(folder, "trace")
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as out, Group() as group:
        group.start([*STRACE, "-o", trace, "--", binary], cwd=folder, stdin=stdin, stdout=out,
                    stderr=out)
        try:
            pids = settle(group)
            kernel = kernel_state(pids)
            stopped = time.time()
        finally:
            # The traced processes first, so that strace writes their ends
            # and the whole of its trace before it ends.
            for pid in reversed(descendants(group.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            group.wait(10)
    text = _trace_text(folder)
    kept = cut(text, stopped)
    with open(trace, "w") as out:
        out.write(kept)
    events = strace_log.parse(kept.splitlines(True))
    last, before = model_states(events, GIVEN)
    # The earliest first: a wrong prediction comes before the last state.
    wrong = tuple(itertools.islice(itertools.chain(mispredictions(events, before),
                                                   differences(last, kernel)), 50))
    return ("differs" if wrong else "agrees"), wrong


# --- The command ------------------------------------------------------------------------------

def cannot_run() -> str:
    """Why the oracle cannot run here, or ""."""
    if shutil.which(CC[0]) is None:
        return "no C compiler (cc) is installed (Debian package gcc)"
    return cannot_trace() or cannot_look()


def _kind(fact: str) -> str:
    """A difference with its numbers taken out: one fault, many seeds."""
    fact = re.sub(r"line \d+: ", "", fact)
    fact = re.sub(r"\[\d+\]", "[N]", fact)
    fact = re.sub(r"/\S*/", "/.../", fact)
    fact = re.sub(r"\d+:\d+(, \d+:\d+)*", "...", fact)
    return re.sub(r"\d+", "N", fact)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1, help="the first seed (1)")
    parser.add_argument("--count", type=int, default=1, help="how many seeds, one after another")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep each differing seed's program, binary and trace here")
    parser.add_argument("--jobs", type=int, default=1, help="seeds run at once (1)")
    parser.add_argument("--calls", type=int,
                        help="programs of this many calls (else 10 to 40, as the seed says)")
    parser.add_argument("--every", action="store_true",
                        help="count every differing fact of a seed by its kind, not the first")
    parser.add_argument("--show", type=int, default=3,
                        help="print the programs of this many differing seeds (3)")
    args = parser.parse_args(argv)
    if why := cannot_run():
        print(f"skipped: {why}")
        return 77
    seeds = range(args.seed, args.seed + args.count)
    begun = time.monotonic()
    if args.jobs > 1:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            outcomes = list(pool.map(run_seed, seeds, [args.keep] * len(seeds),
                                     [args.calls] * len(seeds)))
    else:
        outcomes = [run_seed(seed, args.keep, args.calls) for seed in seeds]
    bad = [o for o in outcomes if o.verdict != "agrees"]
    for shown, o in enumerate(bad):
        print(f"seed {o.seed} {o.verdict}: {o.fact}")
        if shown < args.show:
            print(programs.generated_part(o.source))
    if bad:
        kinds: Dict[str, List[Outcome]] = {}
        for o in bad:
            head = "could not compare: " if o.verdict == "failed" else ""
            for kind in dict.fromkeys(_kind(f) for f in (o.facts if args.every else (o.fact,))):
                kinds.setdefault(head + kind, []).append(o)
        print(f"{'every difference' if args.every else 'first differences'} by kind, "
              "in how many seeds (the seed with the fewest calls):")
        for kind, found in sorted(kinds.items(), key=lambda k: -len(k[1])):
            least = min(found, key=lambda o: o.calls)
            print(f"  {len(found):4}  seed {least.seed} ({least.calls} calls): {kind}")
    elapsed = time.monotonic() - begun
    print(f"oracle: {len(outcomes) - len(bad)} passed, {len(bad)} failed "
          f"(seeds {args.seed} to {args.seed + args.count - 1}, {elapsed:.1f} s, "
          f"{args.jobs} at once)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

"""What each call did as it returned, told to the model: the descriptors
it made, copied, moved between processes or changed, the bytes it moved,
the signal dispositions it set. One function per kind of call; `returned`
picks it."""

import re
import shlex
from typing import Callable, Dict, Optional

from ..events import calls
from ..events.calls import Event, FORKS, OPENS, EXECS, READS, WRITES
from ..model.model import Effect, Model, OpenFile, Origin, Process, Thing


def returned(source, process: Process, e: Event) -> None:
    """The call `e` of `process` has returned (source: trace.Source)."""
    model: Model = source.model
    waiting = model.waited(id(e))
    if waiting is not None and (e.failed or e.value is None or e.value < 0):
        model.cancel(waiting)  # a failed or interrupted open is no reader or writer any more
        return
    if e.failed:
        if e.name in WRITES and source.pushed(e) and model.change.file is not None:
            model.pushed(model.change.file, id(e), 0)  # a write that fails put nothing in
        if e.name in WRITES and e.errno == "EPIPE":
            model.change.touched = True
        return
    handler = _RETURNS.get(e.name)
    if handler is not None:
        handler(source, process, e)
    elif e.name in OPENS:
        _opened(source, process, e, waiting)
    elif e.name in READS:
        _read(source, process, e)
    elif e.name in WRITES:
        _wrote(source, process, e)
    elif e.name in EXECS:
        _exec(source, process, e)
    elif e.name in FORKS:
        _forked(source, process, e)
    elif e.label and (e.value or 0) >= 0 and e.name not in ("close", "close_range"):
        _new_descriptor(source, process, e)


def _fresh(model: Model, label: str, kind: str) -> Thing:
    """A thing the kernel has just made: where its label (an inode number)
    was another's before, that one has gone."""
    old = model.things.get(label)
    if old is not None and not model.holders(old) and not model.waiting_opens(old):
        del model.things[label]
    thing = model.thing(label, kind)
    thing.kind = kind
    return thing


def _pipe(source, process: Process, e: Event) -> None:
    model: Model = source.model
    ends = calls.fds_in(e.arg(0))
    if len(ends) != 2:
        return
    how = calls.flags(e.arg(1)) if e.name == "pipe2" else ()
    thing = _fresh(model, ends[0][1], "pipe")
    origin = Origin("made", e)
    for (fd, _), mode in zip(ends, ("read", "write")):
        made = model.open(thing, mode, nonblock="O_NONBLOCK" in how, direct="O_DIRECT" in how,
                          by=e.name)
        model.install(process, fd, made, "O_CLOEXEC" in how, origin)
    effect = model.change
    effect.thing, effect.mode, effect.fd, effect.file = thing, "", None, None
    effect.before, effect.touched = (0, 0, 0), True


def _socketpair(source, process: Process, e: Event) -> None:
    model: Model = source.model
    ends = calls.fds_in(e.arg(3))
    if len(ends) != 2:
        return
    for _, label in ends:
        old = model.things.get(label)
        if old is not None and not model.holders(old):
            for key in (old.key, *old.ends):
                model.things.pop(key, None)
    how = calls.flags(e.arg(1))
    kind = next((k for k in ("SOCK_SEQPACKET", "SOCK_DGRAM") if k in how), "SOCK_STREAM")
    pair = model.socket_pair(ends[0][1], ends[1][1], kind[5:].lower())
    origin = Origin("made", e)
    for end, (fd, _) in enumerate(ends):
        made = model.open(pair, "both", end=end, nonblock="SOCK_NONBLOCK" in how, by=e.name)
        model.install(process, fd, made, "SOCK_CLOEXEC" in how, origin)
    effect = model.change
    effect.thing, effect.touched = pair, True


def _slot(process: Process, effect: Effect):
    """The descriptor the call works on, as the process holds it now."""
    return process.table.slots.get(effect.fd) if effect.fd is not None else None


def _dup(source, process: Process, e: Event) -> None:
    model: Model = source.model
    effect = model.change
    old = _slot(process, effect)
    if old is None or e.value is None or e.value == effect.fd:
        return  # dup2 of a descriptor onto itself changes nothing
    if e.value in process.table.slots:
        effect.implicit += (e.value,)  # dup2 and dup3 close what was there first
    cloexec = e.name == "dup3" and "O_CLOEXEC" in calls.flags(e.arg(2))
    model.install(process, e.value, old.file, cloexec, Origin("dup", e, source=effect.fd))


def _fcntl(source, process: Process, e: Event) -> None:
    model: Model = source.model
    effect = model.change
    slot = _slot(process, effect)
    if slot is None:
        return
    command = e.arg(1)
    if command in ("F_DUPFD", "F_DUPFD_CLOEXEC") and e.value is not None:
        model.install(process, e.value, slot.file, command == "F_DUPFD_CLOEXEC",
                      Origin("dup", e, source=effect.fd))
    elif command == "F_SETFD":
        value = e.arg(2)
        model.set_cloexec(process, effect.fd, "FD_CLOEXEC" in value or
                          (value.isdigit() and int(value) & 1 == 1))
    elif command == "F_SETFL":
        how = calls.flags(e.arg(2))
        model.status(slot.file, "O_NONBLOCK" in how, "O_APPEND" in how, "O_DIRECT" in how,
                     by="fcntl")
    elif command == "F_SETPIPE_SZ" and e.value:
        model.resized(slot.thing, e.value)


def _ioctl(source, process: Process, e: Event) -> None:
    model: Model = source.model
    effect = model.change
    slot = _slot(process, effect)
    if slot is None:
        return
    request = e.arg(1)
    if request in ("FIOCLEX", "FIONCLEX"):
        model.set_cloexec(process, effect.fd, request == "FIOCLEX")
    elif request == "FIONBIO":
        on = e.arg(2).strip("[]") not in ("0", "")
        model.status(slot.file, on, slot.file.append, slot.file.direct, by="ioctl")


def _opened(source, process: Process, e: Event, waiting: Optional[OpenFile]) -> None:
    model: Model = source.model
    effect = model.change
    if e.value is None or e.value < 0:
        return
    how = calls.open_flags(e)
    mode = calls.mode_of(how)
    if waiting is not None:
        model.settle(waiting)
        made = waiting
        if not made.thing.label and e.label:
            model.learn(made.thing, e.label, calls.kind_of_label(e.label, source.kinds))
    else:
        target = source.open_target(process, e)
        if target is not None and (target.channel or not e.label or target.label == e.label):
            thing = target
        else:
            label = e.label or f"opened at line {e.line}"
            thing = model.thing(label, calls.kind_of_label(label, source.kinds))
        made = model.open(thing, mode, nonblock="O_NONBLOCK" in how,
                          append="O_APPEND" in how, direct="O_DIRECT" in how, by=e.name)
        effect.before = model.counts(thing)
    if e.value in process.table.slots and model.strict:
        model.problem(f"{process.name} opened {e.value}, which the tables have open already "
                      f"(line {e.line})")
    model.install(process, e.value, made, "O_CLOEXEC" in how, Origin("made", e))
    effect.thing, effect.mode, effect.fd, effect.file = made.thing, mode, e.value, made
    effect.touched = effect.touched or made.thing.channel


def _exec(source, process: Process, e: Event) -> None:
    words = calls.command(e)
    source.model.exec(process, e, calls.program(e), shlex.join(words) if words else "",
                      thread=e.tid)


def _forked(source, process: Process, e: Event) -> None:
    """A pidfd asked for with CLONE_PIDFD: the parent's, made after its
    table was copied, so the child has none (unless it shares the table)."""
    if "CLONE_PIDFD" not in calls.clone_flags(e) or not e.value:
        return
    model: Model = source.model
    where = e.arg(0).split(" => ", 1)[-1] if e.name == "clone3" else \
        calls.named(e.argv, "parent_tid")
    for fd, label in calls.fds_in(where):
        thing = model.thing(f"pidfd {e.line}:{fd}", "pidfd", key=f"pidfd {e.line}:{fd}")
        thing.label, thing.target = label, e.value
        model.install(process, fd, model.open(thing, "both"), True, Origin("made", e))


def _read(source, process: Process, e: Event) -> None:
    model: Model = source.model
    effect = model.change
    thing, made = effect.thing, effect.file
    if thing is None or made is None:
        return
    got = max(0, e.value or 0)
    if thing.kind == "socketpair" and e.name == "recvmmsg":
        for size in calls.message_sizes(e)[:got]:
            _received(source, process, e, made, size)
        effect.touched = True
    elif thing.kind == "socketpair":
        _received(source, process, e, made, got)
        effect.touched = True
    elif thing.channel:
        model.took(made, got, calls.asked(e))
        effect.touched = True
    elif made.position is not None and e.name in ("read", "readv"):
        made.position += got
    if e.name == "recvmsg" and "SCM_RIGHTS" in e.args and thing.kind != "socketpair":
        _received(source, process, e, made, got)


def _received(source, process: Process, e: Event, end: OpenFile, got: int) -> None:
    """The messages a read of a socket took its bytes from, and the
    descriptors they carried: each of the sender's open files under the
    descriptor cmsg_data names here, and the rest let go by the kernel (no
    room for them: a plain read, or MSG_CTRUNC)."""
    model: Model = source.model
    fds = _passed(e) if e.name in ("recvmsg", "recvmmsg") else []
    cloexec = "MSG_CMSG_CLOEXEC" in calls.flags(e.arg(2))
    origin = Origin("received", e)
    placed = model.receive(end, got, process, [fd for fd, _ in fds], cloexec, origin) \
        if end.thing.kind == "socketpair" else 0
    for fd, label in fds[placed:]:
        thing = model.thing(label, calls.kind_of_label(label, source.kinds), made=False)
        made = model.open(thing, "both")
        model.unknown(process, f"{fd} ({label}) came in a message sent before the trace")
        model.install(process, fd, made, cloexec, origin)


def _passed(e: Event) -> list:
    """The descriptors of a sendmsg's or recvmsg's SCM_RIGHTS, in order."""
    data = e.arg(1)
    at = data.find("cmsg_data=")
    return calls.fds_in(data[at:]) if at >= 0 else []


def _wrote(source, process: Process, e: Event) -> None:
    """A write returned: its bytes are in (a write that waited put them in
    as it went), and what else it did."""
    model: Model = source.model
    effect = model.change
    thing, made = effect.thing, effect.file
    if thing is None or made is None:
        return
    went = max(0, e.value or 0)
    if thing.kind == "socketpair":
        if e.name == "sendmmsg":
            for size in calls.message_sizes(e)[:went]:
                model.send(made, size, [])
            return
        sent = []
        if e.name == "sendmsg":
            for fd, _ in _passed(e):
                slot = process.table.slots.get(fd)
                if slot is not None:
                    sent.append(slot.file)
        model.send(made, went, sent)
    elif thing.channel:
        if source.pushed(e):
            model.pushed(made, id(e), went)
        else:
            asked = calls.asked_to_write(e)
            model.wrote(made, asked if asked is not None else went, went)
    elif made.position is not None and e.name in ("write", "writev"):
        made.position = None if made.append else made.position + went


def _splice(source, process: Process, e: Event) -> None:
    """splice, tee, vmsplice, sendfile, copy_file_range: bytes out of one
    descriptor (tee: copied, so none) and into another."""
    model: Model = source.model
    count = max(0, e.value or 0)
    slots = process.table.slots
    where = {"splice": (0, 2), "tee": (0, 1), "sendfile": (1, 0),
             "copy_file_range": (0, 2)}.get(e.name)
    if e.name == "vmsplice":
        slot = slots.get(calls.fd(e.arg(0))[0])
        if slot is not None and slot.thing.channel:
            # Into the pipe through an open file that may write (O_RDWR
            # too); out of it through one that only reads.
            if slot.mode in ("write", "both"):
                _into(model, slot.file, count)
            else:
                model.took(slot.file, count)
            model.change.touched = True
        return
    if where is None:
        return
    source_slot = slots.get(calls.fd(e.arg(where[0]))[0])
    target_slot = slots.get(calls.fd(e.arg(where[1]))[0])
    if source_slot is not None and source_slot.thing.channel and e.name != "tee":
        model.took(source_slot.file, count)
        model.change.touched = True
        model.change.keys.add(source_slot.thing.key)
    if target_slot is not None and target_slot.thing.channel:
        _into(model, target_slot.file, count)
        model.change.touched = True
        model.change.keys.add(target_slot.thing.key)


def _into(model: Model, made: OpenFile, count: int) -> None:
    if made.thing.kind == "socketpair":
        model.send(made, count, [])
    else:
        model.wrote(made, count, count)


def _lseek(source, process: Process, e: Event) -> None:
    made = source.model.change.file
    if made is not None and e.value is not None:
        made.position = e.value


def _pidfd_open(source, process: Process, e: Event) -> None:
    model: Model = source.model
    if e.value is None or e.value < 0:
        return
    key = f"pidfd {e.line}:{e.value}"
    thing = model.thing(key, "pidfd", key=key)
    thing.label = e.label
    thing.target = int(e.arg(0)) if e.arg(0).isdigit() else 0
    model.install(process, e.value, model.open(thing, "both"), True, Origin("made", e))


def _pidfd_getfd(source, process: Process, e: Event) -> None:
    """A copy of another process's descriptor: its open file, under a new
    descriptor here, close-on-exec. The number it names is the target's."""
    model: Model = source.model
    pidfd = process.table.slots.get(calls.fd(e.arg(0))[0])
    number = calls.fd(e.arg(1))[0]
    target = model.process(pidfd.thing.target) if pidfd is not None and \
        pidfd.thing.kind == "pidfd" else None
    slot = target.table.slots.get(number) if target is not None and number is not None \
        else None
    if slot is None:
        thing = model.thing(e.label, calls.kind_of_label(e.label, source.kinds), made=False)
        made = model.open(thing, "both")
        model.unknown(process, f"{e.value} ({e.label}) is a copy of a descriptor the trace "
                      "does not show")
        model.install(process, e.value, made, True, Origin("taken", e, source=number))
        return
    target.table.slots[number].used = True
    model.install(process, e.value, slot.file, True,
                  Origin("taken", e, source=number, parent=target.pid))
    model.change.thing, model.change.mode = slot.thing, slot.mode
    model.change.fd, model.change.file = e.value, slot.file


def _unshare(source, process: Process, e: Event) -> None:
    if "CLONE_FILES" in calls.flags(e.arg(0)):
        source.model.unshare(process)


_ACTION = re.compile(r"(\w+), \{sa_handler=(\w+)")


def _sigaction(source, process: Process, e: Event) -> None:
    # "SIGPIPE, {sa_handler=SIG_IGN, ...}, ...": the new action, where there is one.
    found = _ACTION.match(e.args)
    if found is None:
        return
    signal, handler = found[1], found[2]
    if handler == "SIG_IGN":
        process.signals.actions[signal] = "ignore"
    elif handler == "SIG_DFL":
        process.signals.actions.pop(signal, None)
    elif handler:
        process.signals.actions[signal] = "catch"


def _sigmask(source, process: Process, e: Event) -> None:
    how, given = e.arg(0), e.arg(1)
    if given in ("", "NULL"):
        return
    # "~[]" is every signal; "~[KILL STOP]" every one but those, which
    # cannot be blocked anyway.
    names = {"ALL"} if given.startswith("~") else \
        {"SIG" + w if not w.startswith(("SIG", "RT")) else w for w in given.strip("[]").split()}
    mask = process.signals.mask
    if how == "SIG_BLOCK":
        mask |= names
    elif how == "SIG_UNBLOCK":
        mask -= names
    elif how == "SIG_SETMASK":
        process.signals.mask = set(names)


def _made_node(source, process: Process, e: Event) -> None:
    """A FIFO made: a thing of the model's from here, opened or not."""
    folder, path = calls.path_of(e)
    kind = calls.flags(e.arg(2 if e.name == "mknodat" else 1))
    if path and kind and kind[0] == "S_IFIFO":
        source.model.thing(calls.joined(folder, path), "fifo").kind = "fifo"


def _stat(source, process: Process, e: Event) -> None:
    """What a look at a path or descriptor showed it to be."""
    found = calls.STAT_MODE.search(e.args)
    if not found:
        return
    kind = calls.kind_of_mode(found[1])
    effect = source.model.change
    if kind != "fifo" and (effect.thing is None or effect.thing.kind == kind):
        return  # most looks: at a file, as it was known to be
    folder, path = calls.path_of(e)
    if effect.thing is not None and (e.name == "fstat" or not path):
        thing = effect.thing
    elif path:
        full = calls.joined(folder, path)
        thing = source.model.things.get(full)
        if thing is None and kind == "fifo":
            thing = source.model.thing(full, "fifo")
    else:
        return
    if thing is not None and thing.kind in ("file", "fifo", "unknown", "directory", "device"):
        thing.kind = kind if kind in ("fifo", "file", "directory", "device") else thing.kind


def _new_descriptor(source, process: Process, e: Event) -> None:
    """Any other call that gives a descriptor: socket, accept, eventfd..."""
    model: Model = source.model
    label = e.label
    kind = calls.kind_of_label(label, source.kinds)
    key = f"{label} {e.line}" if label.startswith("anon_inode:") else label
    thing = model.thing(label, kind, key=key)
    model.install(process, e.value, model.open(thing, "both"), "CLOEXEC" in e.args,
                  Origin("made", e))


_CHILD = re.compile(r"si_pid=(\d+)")


def _reaped(source, process: Process, e: Event) -> None:
    """A wait returned a child's end: that child is reaped."""
    child = e.value if e.name == "wait4" else None
    if e.name == "waitid":
        found = _CHILD.search(e.arg(2))
        child = int(found[1]) if found else None
    if child:
        source.model.reaped(process.pid, child)


_RETURNS: Dict[str, Callable] = {
    "pipe": _pipe, "pipe2": _pipe, "socketpair": _socketpair,
    "dup": _dup, "dup2": _dup, "dup3": _dup, "fcntl": _fcntl, "ioctl": _ioctl,
    "splice": _splice, "tee": _splice, "vmsplice": _splice, "sendfile": _splice,
    "copy_file_range": _splice, "lseek": _lseek, "pidfd_open": _pidfd_open,
    "pidfd_getfd": _pidfd_getfd, "unshare": _unshare, "rt_sigaction": _sigaction,
    "rt_sigprocmask": _sigmask, "mknodat": _made_node, "mknod": _made_node,
    "newfstatat": _stat, "fstat": _stat, "statx": _stat, "stat": _stat, "lstat": _stat,
    "exit": lambda *_: None, "exit_group": lambda *_: None, "wait4": _reaped,
    "waitid": _reaped, "close": lambda *_: None, "close_range": lambda *_: None,
}


# Every call that can change a table, an open file or a thing, whatever its
# arguments show: the others matter only where they name a descriptor.
TOLD = frozenset(_RETURNS) | frozenset(FORKS) | frozenset(OPENS) | frozenset(EXECS) | \
    frozenset(READS) | frozenset(WRITES) | {"close", "close_range", "pidfd_open"}

"""How processes come and go in the model: a start not in view, a fork
(a thread, a shared table, or a copy of every descriptor and of the
signal dispositions), an exec by any thread, an end; and what a process
waits on, and what it carried in and never used. Part of Model, kept
apart by what it does."""

from collections import Counter
from typing import Iterable, List, Optional, Tuple

from ..events import calls
from ..events.calls import Event, OPENS, READS, SIGNAL_WAITS, WAITS, WRITES
from .parts import Origin, OpenFile, Process, Slot, Table, Unused, Waiting


class Lives:
    """The processes' part of the model (see model.Model)."""

    processes: dict
    _kids: dict  # pid -> its children's pids alive, in the order they came
    _zombies: dict  # pid -> its children's pids that ended and are not reaped yet
    _named: Counter  # name -> how many processes alive are called so

    def waits_on(self, pid: int) -> Optional[Waiting]:
        """What the process's blocked call waits on: the one answer to it."""
        process = self.process(pid)
        if process is None or not process.alive or process.blocked is None:
            return None
        call = process.blocked
        if call.name not in calls.WAITED:
            return None
        if call.name in OPENS:
            pending = self.pending_open(process.pid)
            return Waiting(call, "open", None, None, pending.thing if pending else None,
                           pending)
        if call.name in WAITS or call.name in SIGNAL_WAITS and self.children(pid):
            return Waiting(call, "child")
        fd = calls.first_fd(call)
        slot = process.table.slots.get(fd) if fd is not None else None
        kind = "read" if call.name in READS else "write" if call.name in WRITES else "other"
        return Waiting(call, kind, fd, slot, slot.thing if slot else None,
                       slot.file if slot else None)

    def shared_name(self, name: str) -> bool:
        """Whether more than one process alive now is called so."""
        return self._named[name] > 1

    def zombies(self, pid: int) -> List[int]:
        """The children of the process that have ended and wait to be reaped."""
        return list(self._zombies.get(pid, ()))

    def reaped(self, pid: int, child: int) -> None:
        """A wait of the process has returned this child's end."""
        if self._zombies.get(pid, {}).pop(child, None):
            found = self.processes.get(child)
            if found is not None and not found.alive:
                found.zombie = False

    def children(self, pid: int) -> List[Process]:
        """The children that still run: a zombie has ended."""
        found = [self.processes.get(child) for child in self._kids.get(pid, ())]
        return [p for p in found if p is not None and p.parent == pid and p.alive and
                not p.zombie]

    @staticmethod
    def carried(process: Process, until: Optional[Event] = None) -> List[Unused]:
        """The ends the process holds that it got at a fork or kept across
        an exec, above 2, and never used since."""
        found = []
        for fd, slot in sorted(process.table.slots.items()):
            if fd <= 2 or not slot.thing.channel or slot.used or slot.mode == "path":
                continue
            if slot.origin.how != "inherited" and not slot.kept:
                continue
            found.append(Unused(process.pid, process.name, fd, slot.thing.key, slot.thing.name,
                                slot.mode, slot.origin, slot.kept, until))
        return found

    def start(self, pid: int, given: Iterable[Tuple[int, OpenFile, bool]], event=None,
              name: str = "", first: bool = True, parent: Optional[int] = None) -> Process:
        """A process whose start is not in view, holding what it was given:
        (descriptor, open file, close-on-exec)."""
        table = self._table({pid})
        process = Process(pid, parent, table, [name or f"process {pid}"], started=event,
                          first=first)
        for fd, made, cloexec in given:
            self._hold(table, fd, Slot(made, cloexec, Origin("given")))
            made.refs += 1
            self._recount(made)
        self._enter(process)
        return process

    def _enter(self, process: Process) -> None:
        """A process comes; one that had its pid before has ended, and is
        none of its past."""
        old = self.processes.get(process.pid)
        if old is not None and old.alive:
            old.alive = False
            self._named[old.name] -= 1
        self._named[process.name] += 1
        if process.parent is not None:
            self._kids.setdefault(process.parent, {})[process.pid] = True
        self.processes[process.pid] = process
        self._owner.pop(process.pid, None)
        self._order[process.pid] = self._next
        self._next += 1

    def fork(self, parent: Process, child: int, flags: str, event: Event) -> Process:
        """The child of a fork, vfork or clone: a thread of the parent
        (CLONE_THREAD), a process sharing its table (CLONE_FILES), or one
        with a copy of every descriptor and of the signal dispositions."""
        if "CLONE_THREAD" in flags:
            self._owner[child] = parent.pid
            parent.threads.add(child)
            return parent
        if "CLONE_FILES" in flags:
            table = parent.table
        else:
            table = self._table(set())
            origin = Origin("inherited", event, parent=parent.pid)
            for fd, s in parent.table.slots.items():
                self._hold(table, fd, Slot(s.file, s.cloexec, origin))
                s.file.refs += 1
                self._recount(s.file)
        table.users.add(child)
        signals = parent.signals if "CLONE_SIGHAND" in flags else parent.signals.copy()
        process = Process(child, parent.pid, table, [f"{parent.name}'s child"], signals,
                          command=parent.command, started=event)
        if "CLONE_VFORK" in flags:
            process.vfork_parent = parent.pid
        self._enter(process)
        self.change.added += tuple((child, fd) for fd in table.slots)
        self.change.touched = self.change.touched or any(
            s.thing.channel for s in table.slots.values())
        return process

    def exec(self, process: Process, event: Event, program: str, command: str,
             thread: int = 0) -> None:
        """A new program in the process: a table of its own, the close-on-exec
        descriptors gone, caught signals back to their default, other threads
        gone (the one that made the exec goes on as the leader)."""
        if process.table.users - {process.pid}:
            self.unshare(process)
        dropped = tuple(fd for fd, s in sorted(process.table.slots.items()) if s.cloexec)
        for fd in dropped:
            self.close(process, fd)
        self.change.dropped = dropped
        if not (process.first and process.execs == 0):  # not the start of the first program
            for slot in process.table.slots.values():
                slot.kept += (event,)
                slot.used = False
        for tid in process.threads:
            self._owner.pop(tid, None)
        process.threads = set()
        process.signals.actions = {s: a for s, a in process.signals.actions.items()
                                   if a == "ignore"}
        process.vfork_parent = None
        process.execs += 1
        self._named[process.name] -= 1
        if program and process.first and process.execs == 1:
            process.names = [program]  # before it, it was only the tracer's child
        elif program:
            process.names.append(program)
        self._named[process.name] += 1
        process.command = command or process.command
        self.change.touched = self.change.touched or bool(dropped) or any(
            s.thing.channel for s in process.table.slots.values())

    def thread_ends(self, process: Process, tid: int) -> None:
        process.threads.discard(tid)
        self._owner.pop(tid, None)

    def ends(self, process: Process, event: Optional[Event]) -> None:
        """The process has ended: the kernel closes all it held, unless
        another process shares its table; an open it waited in is gone."""
        call = process.blocked
        if call is not None and call.name in WRITES:
            slot = process.table.slots.get(calls.first_fd(call))
            if slot is not None and slot.thing.channel:
                self.stopped_pushing(slot.file, id(call))
        table = process.table
        table.users.discard(process.pid)
        self.unused += self.carried(process, event)
        if not table.users:
            for fd in sorted(table.slots):
                self.close(process, fd)
            self.change.dropped = tuple(fd for _, fd in self.change.removed)
        else:
            process.table = Table(dict(table.slots), set(), table.number)
        for tid in process.threads:
            self._owner.pop(tid, None)
        if self._kids.get(process.parent, {}).pop(process.pid, None):
            parent = self.processes.get(process.parent)
            # A parent that ignores SIGCHLD has its children reaped at once.
            if parent is not None and parent.alive and \
                    not parent.signals.ignores("SIGCHLD"):
                process.zombie = True
                self._zombies.setdefault(parent.pid, {})[process.pid] = True
        if process.alive:
            self._named[process.name] -= 1
        process.alive = False
        process.blocked = None
        process.ended = event
        process.vfork_parent = None
        for key, (made, pid) in list(self._waits.items()):
            if pid == process.pid:
                self.cancel(made)
                del self._waits[key]
                self.change.touched = True

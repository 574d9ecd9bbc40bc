"""The one owner of the state: what the kernel keeps that these questions
need, changed only through the methods below, by whichever source feeds it
(a trace, /proc), and read through the same public face by everything else.

Three things are kept apart, as the kernel keeps them:
- a descriptor, a numbered slot in a table, with its close-on-exec flag;
  a table may be shared by processes made with CLONE_FILES;
- an open file (an open file description): what an open, pipe2 or
  socketpair made, with its access mode and status flags (O_NONBLOCK,
  O_APPEND) and position; a dup, a fork, pidfd_getfd or a descriptor
  passed over a socket gives it more descriptors, never a new open file;
- the thing it leads to: a pipe, FIFO or socket pair with its readers and
  writers (the kernel's counts: open files, not descriptors, counted from
  the start of an open that waits for the other side of a FIFO, let go
  when the last reference goes, in a table or in flight in a message),
  the bytes in it and its capacity; or a file, a terminal, a pidfd.

Processes are thread groups: a thread's id leads to its process, an exec
by any thread is the process's, and a pid used again is a new process.
Each keeps its signal dispositions and mask, inherited at a fork and reset
at an exec as the kernel does.

The model never knows a program or a scenario: it is told what happened.
A change is recorded as one Effect from begin() to finish(), for the rows.
"""

from collections import Counter
from typing import Dict, List, Optional, Set, Tuple

from .parts import (CHANNELS, MODES, PIPE_CAPACITY, STANDARD, Effect, Holder, OpenFile,  # noqa: F401
                   Origin, Process, Signals, Slot, Table, Thing, Unused, Waiting, counts_of)
from .flow import Flow
from .processes import Lives


class Model(Lives, Flow):
    """The state, changed one step at a time (see the module's words)."""

    def __init__(self, strict: bool = False):
        self.strict = strict  # a descriptor a source names and the tables lack is a problem
        self.processes: Dict[int, Process] = {}  # the latest process of each pid
        self.things: Dict[str, Thing] = {}  # by key; a socket pair under its ends' labels too
        self.unused: List[Unused] = []  # ends carried in and let go unused, as they went
        self.change = Effect()  # what the step under way has done
        self._owner: Dict[int, int] = {}  # thread id -> its process's pid
        self._order: Dict[int, int] = {}  # pid -> its place, as processes appear
        self._files = 0
        self._next = 0  # the place of the next process to come
        self._made_tables = 0
        self._kids: Dict[int, Dict[int, bool]] = {}
        self._zombies: Dict[int, Dict[int, bool]] = {}
        self._named: Counter = Counter()
        self._waits: Dict[int, Tuple[OpenFile, int]] = {}  # open -> (waiting, pid)
        self._log: Dict[str, Tuple[Thing, Tuple[int, ...]]] = {}
        # Who holds each thing, kept as slots come and go, so that a row's
        # tables need not be looked for in every process.
        self._held: Dict[str, Dict[Tuple[int, int], Slot]] = {}
        self._tables: Dict[int, Table] = {}

    # --- looking -----------------------------------------------------------

    def process(self, pid: int) -> Optional[Process]:
        """The process a pid or a thread id names now."""
        return self.processes.get(self._owner.get(pid, pid))

    def order(self, pid: int) -> int:
        return self._order.get(pid, 0)

    def ordered(self) -> List[Process]:
        return sorted(self.processes.values(), key=lambda p: self._order.get(p.pid, 0))

    def holders(self, thing: Thing) -> List[Holder]:
        """Every live descriptor on it, in the order the processes appeared."""
        found = []
        for (table_id, fd), slot in self._held.get(thing.key, {}).items():
            for pid in self._tables[table_id].users:
                p = self.processes.get(pid)
                if p is not None and p.alive and p.table.slots.get(fd) is slot:
                    found.append(Holder(p.name, fd, slot.mode, pid, slot.file))
        found.sort(key=lambda h: (self._order.get(h.pid, 0), h.fd))
        return found

    def waiting_opens(self, thing: Optional[Thing] = None) -> List[Tuple[OpenFile, int]]:
        """(open file, pid) of each open of a FIFO that still waits."""
        return [(f, pid) for f, pid in self._waits.values()
                if f.waiting and (thing is None or f.thing is thing) and pid in self.processes]

    def pending_open(self, pid: int) -> Optional[OpenFile]:
        return next((f for f, owner in self._waits.values() if owner == pid), None)

    def unique_things(self) -> List[Thing]:
        """Each thing once: a socket pair is known by three keys."""
        seen, out = set(), []
        for t in self.things.values():
            if id(t) not in seen:
                seen.add(id(t))
                out.append(t)
        return out

    # --- a step ------------------------------------------------------------

    def begin(self) -> Effect:
        """A new step: what follows is recorded in its Effect."""
        self._log = {}
        self.change = Effect()
        return self.change

    def finish(self) -> Effect:
        """The step's Effect, with the counts before and after it."""
        effect = self.change
        for key, (thing, before) in self._log.items():
            after = counts_of(thing)
            if after != before:
                effect.counts[key] = (before, after)
                effect.changed = effect.changed or thing.made
        if effect.thing is not None:
            effect.after = self.counts(effect.thing)
        return effect

    @staticmethod
    def counts(thing: Optional[Thing]) -> Tuple[int, int, int]:
        if thing is None:
            return (0, 0, 0)
        if thing.kind == "socketpair":
            return (thing.held[0], thing.held[1], sum(thing.toward))
        return (thing.readers, thing.writers, thing.buffered)

    def note(self, thing: Thing) -> None:
        """Before a channel's counts or bytes change: what they were."""
        if thing.channel and thing.key not in self._log:
            self._log[thing.key] = (thing, counts_of(thing))

    def unknown(self, process: Process, text: str) -> None:
        self.change.unknown.append(f"{process.name}: {text}")

    def problem(self, text: str) -> None:
        self.change.problems.append(text)

    # --- things and open files ------------------------------------------------

    def thing(self, label: str, kind: str, made: bool = True, key: str = "",
              path: str = "") -> Thing:
        """The thing a label names, made where it is new."""
        key = key or label
        found = self.things.get(key)
        if found is not None:
            return found
        found = Thing(key, label, kind, made=made,
                      path=path or (label if label.startswith("/") else ""))
        self.things[key] = found
        return found

    def socket_pair(self, first: str, second: str, kind: str = "stream") -> Thing:
        key = f"{first}+{second}"
        pair = self.thing(key, "socketpair", key=key)
        pair.ends, pair.socket = (first, second), kind
        for queue in pair.queues:
            queue.records = kind != "stream"
        self.things[first] = self.things[second] = pair
        return pair

    def learn(self, thing: Thing, label: str, kind: str) -> None:
        """What was given shows itself where a call first names it."""
        thing.label, thing.kind = label, kind
        if label.startswith("/"):
            thing.path = label

    def open(self, thing: Thing, mode: str, *, end: int = 0, nonblock: bool = False,
             append: bool = False, waiting: bool = False, direct: bool = False,
             by: str = "") -> OpenFile:
        """A new open file on the thing; an open that waits counts already.
        `by`: the call that made it."""
        self._files += 1
        made = OpenFile(thing, mode, self._files, end=end, nonblock=nonblock, append=append,
                        waiting=waiting, direct=direct, nonblock_from=by if nonblock else "")
        self._recount(made)
        return made

    def wait_open(self, pid: int, key: int, made: OpenFile) -> None:
        """The process waits in an open of a FIFO (made with waiting=True)."""
        self._waits[key] = (made, pid)

    def waited(self, key: int) -> Optional[OpenFile]:
        """The open that waited under `key`, taken out of the waits."""
        found = self._waits.pop(key, None)
        return found[0] if found is not None else None

    def settle(self, made: OpenFile) -> None:
        """An open that waited has returned: the same open file, now held."""
        if made.waiting:
            self.note(made.thing)
            if made.counted:
                if made.mode in ("read", "both"):
                    made.thing.waiting_readers -= 1
                if made.mode in ("write", "both"):
                    made.thing.waiting_writers -= 1
            made.waiting = False

    def cancel(self, made: OpenFile) -> None:
        """An open that waited failed, or its process ended: no reader or
        writer any more."""
        self.settle(made)
        self._recount(made)

    def status(self, made: OpenFile, nonblock: bool, append: bool, direct: bool,
               by: str = "") -> None:
        """F_SETFL or FIONBIO (`by`): the open file's status flags, for every
        descriptor of it. On a pipe they change what a read or write does."""
        if made.thing.channel and (made.nonblock, made.direct) != (nonblock, direct):
            self.change.changed = self.change.changed or made.thing.made
            self.change.keys.add(made.thing.key)
        if nonblock and not made.nonblock:
            made.nonblock_from = by
        made.nonblock, made.append, made.direct = nonblock, append, direct

    def relabel(self, thing: Thing, label: str) -> None:
        """What names a file or FIFO has changed as it is open (its path is
        deleted: "/tmp/t (deleted)"): a new one at the old path is another."""
        old = thing.key
        thing.label = label
        if label.startswith("/"):
            thing.path = label
        if self.things.get(old) is not thing or old == label:
            return
        del self.things[old]
        key, n = label, 1
        while key in self.things:
            n += 1
            key = f"{label} {n}"
        thing.key = key
        self.things[key] = thing
        if old in self._held:
            self._held[key] = self._held.pop(old)
        if old in self._log:
            self._log[key] = self._log.pop(old)

    def _recount(self, made: OpenFile) -> None:
        """Counts the open file in its thing while anything refers to it."""
        live = made.refs > 0 or made.flight > 0 or made.waiting
        if live == made.counted:
            return
        self.note(made.thing)
        made.counted = live
        step = 1 if live else -1
        t = made.thing
        if t.kind == "socketpair":
            t.held[made.end] += step
            if not live and t.held[made.end] == 0:
                self._freed(t, made.end)
            return
        if made.mode in ("read", "both"):
            t.readers += step
            if made.waiting:
                t.waiting_readers += step
        if made.mode in ("write", "both"):
            t.writers += step
            if made.waiting:
                t.waiting_writers += step
        if not live and t.channel and t.readers == 0 and t.writers == 0:
            t.buffer.emptied()  # a pipe's bytes go with the last open of it

    # --- tables ----------------------------------------------------------------

    def install(self, process: Process, fd: int, made: OpenFile, cloexec: bool,
                origin: Origin, used: bool = True) -> None:
        """A descriptor put in the process's table; whatever was there is closed."""
        table = process.table
        if fd in table.slots:
            self.close(process, fd)
        self._hold(table, fd, Slot(made, cloexec, origin, used=used))
        made.refs += 1
        self._recount(made)
        self.change.added += ((process.pid, fd),)
        self._came_or_went(made.thing)

    def close(self, process: Process, fd: int) -> Optional[Slot]:
        slot = process.table.slots.pop(fd, None)
        if slot is None:
            return None
        self._held.get(slot.thing.key, {}).pop((id(process.table), fd), None)
        slot.file.refs -= 1
        self._recount(slot.file)
        self.change.removed += ((process.pid, fd),)
        self.change.released += ((fd, slot),)
        self._came_or_went(slot.thing)
        return slot

    def _came_or_went(self, thing: Thing) -> None:
        """A descriptor on a channel came or went: the step touches it, and
        changes the picture where the channel is one the trace made."""
        if thing.channel:
            self.change.touched = True
            self.change.changed = self.change.changed or thing.made
            self.change.keys.add(thing.key)

    def _table(self, users: Set[int]) -> Table:
        self._made_tables += 1
        return Table({}, users, self._made_tables)

    def _hold(self, table: Table, fd: int, slot: Slot) -> None:
        table.slots[fd] = slot
        self._held.setdefault(slot.thing.key, {})[(id(table), fd)] = slot
        self._tables[id(table)] = table

    def set_cloexec(self, process: Process, fd: int, on: bool) -> None:
        slot = process.table.slots.get(fd)
        if slot is not None:
            self.change.changed = self.change.changed or (slot.thing.channel and
                                                          slot.cloexec != on)
            slot.cloexec = on

    def unshare(self, process: Process) -> None:
        """The process takes a copy of a shared table for itself alone."""
        old = process.table
        if old.users == {process.pid}:
            return
        old.users.discard(process.pid)
        table = self._table({process.pid})
        for fd, s in old.slots.items():
            self._hold(table, fd, Slot(s.file, s.cloexec, s.origin, s.kept, s.used))
            s.file.refs += 1
        process.table = table

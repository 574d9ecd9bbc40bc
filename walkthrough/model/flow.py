"""What goes into and out of pipes, FIFOs and socket pairs: bytes, a write
that waits for room, messages with the descriptors they carry, and whether
a read or a write would wait. Part of Model, kept apart by what it does;
the bytes themselves are kept as channels.py says."""

import re
from typing import List, Optional

from ..events.calls import (Event, FORKS, OPENS, POLLS, READS, SIGNAL_WAITS, SPLICES, WAITS,
                            WRITES, asked_to_write, clone_flags, first_fd, mode_of, open_flags)
from .parts import OpenFile, Process, Thing, Origin

_PID = re.compile(r"P_PID, (\d+)")


def _waited_pid(event: Event) -> Optional[int]:
    """The one child a wait asks for, or None for any (of the group)."""
    if event.name == "waitid":
        found = _PID.match(event.args)
        return int(found[1]) if found else None
    first = event.arg(0)
    return int(first) if first.isdigit() and int(first) > 0 else None


class Flow:
    """The bytes' part of the model (see model.Model)."""

    # --- pipes and FIFOs -------------------------------------------------------

    def wrote(self, made: OpenFile, asked: int, went: int) -> None:
        """A write that did not wait put `went` bytes of `asked` in."""
        thing = made.thing
        if went <= 0 or not thing.channel:
            return
        self.note(thing)
        if thing.kind == "socketpair":
            thing.queues[1 - made.end].send(went, [])
        else:
            thing.buffer.wrote(asked, went, made.direct)
        self.change.changed = self.change.changed or thing.made

    def push(self, made: OpenFile, key: int, asked: int) -> None:
        """A write begins that waits for room: what fits goes in now, the
        rest as readers make room."""
        thing = made.thing
        if thing.kind in ("pipe", "fifo"):
            self.note(thing)
            thing.buffer.begins(key, asked, made.direct)

    def pushed(self, made: OpenFile, key: int, went: int) -> None:
        """The write that waited under `key` has returned: `went` bytes in."""
        thing = made.thing
        if thing.kind in ("pipe", "fifo"):
            self.note(thing)
            thing.buffer.returns(key, went)
        elif thing.kind == "socketpair":
            self.wrote(made, went, went)

    def still_pushing(self, made: OpenFile, key: int) -> None:
        """At the stop, the write under `key` still waits for room."""
        if made.thing.kind in ("pipe", "fifo"):
            self.note(made.thing)
            made.thing.buffer.still_waits(key)

    def stopped_pushing(self, made: OpenFile, key: int) -> None:
        """The writer ended inside its write: what it put in stays."""
        if made.thing.kind in ("pipe", "fifo"):
            made.thing.buffer.stops(key)

    def took(self, made: OpenFile, got: int, asked: Optional[int] = None) -> list:
        """A read took `got` bytes; of a socket, the open files that came
        with the messages it took them from, oldest first."""
        thing = made.thing
        if not thing.channel:
            return []
        self.note(thing)
        self.change.changed = self.change.changed or (thing.made and got > 0)
        if thing.kind == "socketpair":
            return thing.queues[made.end].receive(got)
        thing.buffer.read(got, asked)
        return []

    def resized(self, thing: Thing, capacity: int) -> None:
        """F_SETPIPE_SZ: the pipe holds this many bytes from now on."""
        if thing.kind in ("pipe", "fifo") and capacity > 0 and capacity != thing.capacity:
            self.note(thing)
            thing.buffer.capacity = capacity
            thing.sized = True
            self.change.changed = self.change.changed or thing.made

    def seen_bytes(self, thing: Thing, count: int) -> None:
        """How many bytes /proc says it holds now."""
        thing.buffer.seen(count)
        thing.bytes_known = True

    # --- messages ------------------------------------------------------------------

    def send(self, made: OpenFile, size: int, files: List[OpenFile]) -> None:
        """A message from this end of a socket pair to the other, with copies
        of these open files."""
        pair = made.thing
        self.note(pair)
        pair.queues[1 - made.end].send(size, files)
        for sent in files:
            sent.flight += 1
            self._recount(sent)
        self.change.changed = self.change.changed or pair.made

    def receive(self, made: OpenFile, got: int, process: Process, fds: List[int],
                cloexec: bool, origin: Origin) -> int:
        """A read of `got` bytes from this end: the open files of the
        messages it took its bytes from go under these descriptors of the
        process, oldest first, and the kernel lets go of those it had no
        room for (a plain read, or a control buffer too short: MSG_CTRUNC).
        How many it put under descriptors. Each is held here before its
        copy in flight lets go, so that it never counts as gone between."""
        taken = self.took(made, got)
        for fd, sent in zip(fds, taken):
            self.install(process, fd, sent, cloexec, origin)
        for sent in taken:
            sent.flight -= 1
            self._recount(sent)
        return min(len(fds), len(taken))

    def in_flight(self, thing: Optional[Thing] = None) -> List[OpenFile]:
        """The open files in messages on a socket pair, not yet received."""
        pairs = [thing] if thing is not None else self.unique_things()
        return [f for t in pairs if t is not None and t.kind == "socketpair"
                for queue in t.queues for f in queue.files]

    def _freed(self, thing: Thing, end: int) -> None:
        """A socket's last open file has gone: what was sent to it goes too,
        descriptors in flight with it."""
        for lost in thing.queues[end].clear():
            lost.flight -= 1
            self._recount(lost)

    # --- would it wait? ----------------------------------------------------------

    @staticmethod
    def read_blocks(made: OpenFile) -> Optional[bool]:
        """A read through this open file would wait: True, False, or None
        where the model cannot tell."""
        thing = made.thing
        if not thing.channel or made.mode == "path":
            return None
        if made.nonblock:
            return False
        if thing.kind == "socketpair":
            return thing.toward[made.end] == 0 and thing.held[1 - made.end] > 0
        if thing.buffered > 0:
            return False
        if thing.most > 0:
            return None  # a write that waits may have put bytes in by now
        return thing.writers > 0  # a FIFO's writer counts from its open's start

    @staticmethod
    def write_blocks(made: OpenFile, asked: Optional[int],
                     anyway: bool = False) -> Optional[bool]:
        """A write of `asked` bytes through this open file would wait (were
        it not non-blocking, with `anyway`): True, False or None."""
        thing = made.thing
        nonblock = made.nonblock and not anyway
        if not thing.channel or nonblock or asked is None:
            return False if nonblock else None
        if thing.kind == "socketpair":
            return None  # a socket's room is not kept
        if thing.readers == 0:
            return False  # EPIPE at once
        return thing.buffer.blocks(asked, made.direct)

    # --- would a call wait? ----------------------------------------------------------

    def blocks(self, process: Process, event: Event,
               target: Optional[Thing] = None) -> Optional[bool]:
        """As the call begins: it would wait for another process (True), it
        cannot (False), or it may, as far as the model can tell (None). The
        one answer to whether a call is a wait: only a call that would block
        on its object (an empty pipe, a full one, a FIFO with no other side,
        a child not yet ended) is one. `target`: what an open will reach, as
        the source found it from the path."""
        name = event.name
        if name in FORKS:
            return "CLONE_VFORK" in clone_flags(event)  # until the child's exec or end
        if name in OPENS:
            how = open_flags(event)
            if target is None or target.kind != "fifo" or mode_of(how) in ("path", "both") or \
                    "O_NONBLOCK" in how:
                return False
            return (target.writers if mode_of(how) == "read" else target.readers) == 0
        if name in WAITS:
            return self._reap_blocks(process, event)
        if name in SIGNAL_WAITS:
            # A running child: it waits for that; else for a signal from
            # anyone, which only the trace can tell.
            return True if self.children(process.pid) else None
        if name in POLLS:
            return None
        fd = first_fd(event)
        slot = process.table.slots.get(fd) if fd is not None else None
        if slot is None or not slot.thing.channel:
            return False
        if name in READS:
            return self.read_blocks(slot.file)
        if name in WRITES:
            return self.write_blocks(slot.file, asked_to_write(event))
        if name in SPLICES:
            return None
        return False

    def _reap_blocks(self, process: Process, event: Event) -> bool:
        """wait4 or waitid waits: no child it asks for has ended unreaped,
        and one is still running."""
        if "WNOHANG" in event.args:
            return False
        wanted = _waited_pid(event)
        alive = [c.pid for c in self.children(process.pid)]
        dead = self.zombies(process.pid)
        if wanted is not None:
            return wanted not in dead and wanted in alive
        return not dead and bool(alive)

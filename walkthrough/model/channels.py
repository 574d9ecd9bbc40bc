"""The bytes in a pipe or FIFO and in each end of a socket pair, as the
kernel keeps them. Part of the model: only model.py calls these.

A pipe keeps its bytes in pages of 4 KiB, in a ring of (capacity / 4 KiB)
slots. A write first adds what is left over a whole number of pages to the
newest page, where that page takes writes (it was not written as a packet)
and has room for all of it; the rest goes into new pages, 4 KiB each, as
long as a slot is free. So a write of PIPE_BUF bytes or fewer goes in whole
or not at all, and a larger one goes in as slots come free. A read takes
bytes from the oldest page on, and a page read to its end frees its slot.
A pipe written through an O_DIRECT open file keeps each page as a packet:
a read takes one packet at most, and what it does not take of it is gone.

Where the trace cannot say how far a write that waits has gone when a read
makes room (the writer may have copied more, or not yet), the bytes are
kept as bounds: at least `low`, at most `high`, never below 0 nor above the
capacity. The pages are then not known either, until the pipe is empty.

A socket keeps what is sent to it as messages: a stream socket's reads
take bytes across them, a datagram or seqpacket socket's read takes one
message, and drops what the read had no room for. Descriptors sent with a
message are let go of by the read that takes the message's first byte."""

from collections import deque
from dataclasses import dataclass, field
from typing import Deque, Dict, List, Optional

PAGE = 4096
PIPE_BUF = 4096  # a write of at most this many bytes goes in whole or not at all
CAPACITY = 65536  # a new pipe's


@dataclass
class Push:
    """A write that waits for room: how much of it may be in so far."""

    asked: int
    low: int  # bytes of it surely in the pipe by now
    high: int  # bytes of it that may be in by now
    live: bool = True  # its writer still waits; else it ended inside the write


class Buffer:
    """A pipe's or FIFO's bytes (see the module's words)."""

    def __init__(self, capacity: int = CAPACITY):
        self.capacity = capacity
        # (bytes, packet) of each slot in use, oldest first; None where the
        # pages are not known (after a write that waited, until empty).
        self.pages: Optional[Deque[List]] = deque()
        self.base = 0  # bytes of every write that has returned, less what was read
        self.pushes: Dict[int, Push] = {}

    # --- looking ------------------------------------------------------------------

    @property
    def low(self) -> int:
        return max(0, min(self.capacity, self.base + sum(p.low for p in self.pushes.values())))

    @property
    def high(self) -> int:
        return max(self.low, min(self.capacity,
                                 self.base + sum(p.high for p in self.pushes.values())))

    @property
    def exact(self) -> bool:
        return self.low == self.high

    def _slots(self) -> int:
        return max(1, self.capacity // PAGE)

    def fits(self, asked: int, direct: bool = False) -> Optional[int]:
        """How many bytes of a write of `asked` would go in before it has to
        wait, as the pipe stands; None where the pages are not known."""
        if self.pages is None or self.pushes:
            return None
        return self._put(list(map(list, self.pages)), asked, direct)

    def blocks(self, asked: int, direct: bool = False) -> Optional[bool]:
        """A write of `asked` bytes in blocking mode would wait: True, False,
        or None where the model cannot tell."""
        went = self.fits(asked, direct)
        if went is not None:
            return went < asked
        room_low, room_high = self.capacity - self.high, self.capacity - self.low
        if asked > room_high:
            return True
        # A page's slack may leave no slot where the bytes would have room.
        return None if asked + PAGE > room_low else False

    def _put(self, pages: List[List], asked: int, direct: bool, limit: Optional[int] = None) -> int:
        """The kernel's pipe_write on `pages`: the bytes that went in."""
        most = asked if limit is None else min(asked, limit)
        went = 0
        rest = asked & (PAGE - 1)
        if rest and pages and not pages[-1][1] and pages[-1][0] + rest <= PAGE and \
                rest <= most:
            pages[-1][0] += rest
            went = rest
        while went < most and len(pages) < self._slots():
            chunk = min(PAGE, most - went)
            pages.append([chunk, direct])
            went += chunk
        return went

    # --- changes ------------------------------------------------------------------

    def wrote(self, asked: int, went: int, direct: bool = False) -> None:
        """A write that did not wait has put `went` bytes of `asked` in."""
        if went <= 0:
            return
        self.base += went
        if self.pages is not None and not self.pushes:
            self._put(self.pages, asked, direct, went)
            if sum(p[0] for p in self.pages) != self.base:
                self.pages = None  # the trace and the pages disagree: the trace wins
        else:
            self.pages = None

    def begins(self, key: int, asked: int, direct: bool = False) -> None:
        """A write begins that has to wait: what fits goes in at once."""
        went = self.fits(asked, direct)
        if went is not None:
            self._put(self.pages, asked, direct, went)
            low = high = went
        else:
            low = min(asked, max(0, self.capacity - self.high))
            high = min(asked, self.capacity - self.low)
            if asked <= PIPE_BUF:
                low, high = (asked if low == asked else 0), (asked if high == asked else 0)
        self.pushes[key] = Push(asked, low, high)

    def returns(self, key: int, went: int) -> None:
        """The write that waited under `key` has returned, `went` bytes in."""
        push = self.pushes.pop(key, None)
        self.base += max(0, went)
        if push is not None and push.asked != push.low or self.pushes:
            self.pages = None
        elif push is not None and self.pages is not None and \
                sum(p[0] for p in self.pages) != self.base:
            self.pages = None
        self._settle()

    def still_waits(self, key: int) -> None:
        """At the stop, the write under `key` still waits: no slot is free.
        Where every byte that came before it has been read, the pipe holds
        its pages alone, each of 4 KiB but the one being read."""
        push = self.pushes.get(key)
        if push is None or not push.live or push.asked <= PIPE_BUF or self.base >= 0:
            return
        least = (self._slots() - 1) * PAGE + 1 - self.base
        push.low = min(push.high, max(push.low, least))

    def stops(self, key: int) -> None:
        """The writer of the write under `key` ended inside it: what it had
        put in stays, however much that was."""
        push = self.pushes.get(key)
        if push is not None:
            push.live = False

    def read(self, got: int, asked: Optional[int] = None) -> None:
        """A read took `got` bytes (asked for `asked`)."""
        if got <= 0:
            return
        taken = got
        if self.pages is not None:
            gone = self._take(got)
            if gone < got:
                self.pages = None  # a write that waits put in what the pages lack
            else:
                taken = gone  # a packet's rest goes with what was read of it
        self.base -= taken
        live = [p for p in self.pushes.values() if p.live and p.high < p.asked]
        if self.pages is not None:
            # The pages are known: how far each write that waits can go now.
            room = [list(page) for page in self.pages]
            moved = False
            for push in live:
                more = self._put(room, push.asked - push.high, False)
                push.high += more
                moved = moved or more > 0
            if moved:
                self.pages = None  # when the writer takes that room is not known
        else:
            for push in live:
                if push.asked <= PIPE_BUF:  # whole or not at all
                    if self.capacity - self.low >= push.asked:
                        push.high = push.asked
                else:
                    push.high = min(push.asked, push.high + taken)
        if len(self.pushes) == 1:
            # What the read took was in the pipe: so much of the write at least.
            push = next(iter(self.pushes.values()))
            push.low = max(push.low, min(push.high, -self.base))
        self._settle()

    def _take(self, got: int) -> int:
        """pipe_read on the pages: the bytes that left the pipe, a packet's
        rest with them."""
        gone = 0
        while got > 0 and self.pages:
            page = self.pages[0]
            chunk = min(got, page[0])
            page[0] -= chunk
            got -= chunk
            gone += chunk
            if page[1]:  # a packet: the rest of it goes too
                gone += page[0]
                page[0] = 0
                got = 0
            if page[0] == 0:
                self.pages.popleft()
        return gone

    def _settle(self) -> None:
        """An empty pipe with no write waiting is known again, pages and all."""
        if not any(p.live for p in self.pushes.values()) and self.high == 0:
            self.pushes.clear()
            self.base = 0
            self.pages = deque()

    def seen(self, count: int) -> None:
        """/proc told how many bytes it holds; the pages it cannot tell."""
        self.base, self.pushes = count, {}
        self.pages = deque() if count == 0 else None

    def emptied(self) -> None:
        """The pipe is gone with its last open file."""
        self.base, self.pushes, self.pages = 0, {}, deque()


@dataclass
class Message:
    size: int  # bytes not yet read
    files: list = field(default_factory=list)  # open files sent with it, in order


class Queue:
    """What was sent to one end of a socket pair and not yet read."""

    def __init__(self, records: bool = False):
        self.records = records  # SOCK_DGRAM or SOCK_SEQPACKET: a read takes one message
        self.messages: Deque[Message] = deque()

    @property
    def bytes(self) -> int:
        return sum(m.size for m in self.messages)

    @property
    def files(self) -> list:
        return [f for m in self.messages for f in m.files]

    def send(self, size: int, files: list) -> None:
        if size > 0 or files:
            self.messages.append(Message(max(0, size), list(files)))

    def receive(self, got: int) -> list:
        """A read that took `got` bytes: the open files of the messages it
        took its bytes from, oldest first."""
        taken: list = []
        if self.records:
            if self.messages:
                taken += self.messages.popleft().files
            return taken
        while self.messages and (got > 0 or not self.messages[0].size):
            message = self.messages[0]
            taken += message.files
            message.files = []
            chunk = min(got, message.size)
            message.size -= chunk
            got -= chunk
            if message.size == 0:
                self.messages.popleft()
        if got > 0:
            self.messages.clear()  # more was read than the trace showed sent
        return taken

    def clear(self) -> list:
        """The socket is freed: what was in it, descriptors too, goes."""
        taken = self.files
        self.messages.clear()
        return taken

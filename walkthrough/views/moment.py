"""A moment of the model as plain, frozen values: every table, open file
and thing, as the pictures, the text, the page, the check and the JSON
read them; and the few words that say a descriptor or a count. Built
through the model's public face alone."""

from functools import lru_cache
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple

from ..events import calls
from ..model.model import CHANNELS, Model, OpenFile, Origin, Process, Thing
from .wording import number

STATE_VERSION = 2


class SlotView(NamedTuple):
    fd: int
    thing: str  # the Thing's key
    name: str  # what it leads to, as a reader says it
    mode: str
    cloexec: bool
    description: int = 0  # the open file's number: equal numbers share one
    origin: str = ""  # how the process came by it, in words
    nonblock: bool = False  # of its open file


class TableView(NamedTuple):
    pid: int
    who: str
    alive: bool
    slots: Tuple[SlotView, ...]
    shared: Tuple[int, ...] = ()  # other processes that use the same table
    parent: Optional[int] = None
    table: int = 0  # the table's own number: equal numbers share one
    blocked: str = ""  # the call it waits in: "read(0)"
    threads: Tuple[int, ...] = ()

    def slot(self, fd: int) -> Optional[SlotView]:
        return next((s for s in self.slots if s.fd == fd), None)


class FileView(NamedTuple):
    """An open file: which descriptors in which processes lead to it."""

    number: int
    thing: str
    mode: str
    nonblock: bool
    append: bool
    position: Optional[int]
    held: Tuple[Tuple[int, int], ...]  # (pid, descriptor)
    flight: int = 0
    waiting: bool = False
    end: str = ""  # of a socket pair: the socket it is open on


class ThingView(NamedTuple):
    key: str
    name: str
    kind: str
    readers: int  # the kernel's count: open files that read it (a socket pair: end 1's)
    writers: int  # (a socket pair: end 2's)
    buffered: int
    holders: Tuple[Tuple[str, int, str], ...]  # (who, descriptor, mode), descriptors alive
    waiting_readers: int = 0  # of the readers, opens that still wait
    waiting_writers: int = 0
    made: bool = True  # made in the trace: no one outside it can hold it
    pids: Tuple[int, ...] = ()  # the pid of each holder, as holders
    waiting: Tuple[Tuple[str, str, int], ...] = ()  # (who, mode, pid) of each open that waits
    capacity: int = 65536
    bytes_known: bool = True
    toward: Tuple[int, int] = (0, 0)  # a socket pair's bytes toward each end
    flight: int = 0  # open files on it in messages not yet received
    label: str = ""  # what -y or /proc shows for it (many pidfds show one)
    most: int = 0  # the bytes that may be in it: above `buffered` where not known exactly
    socket: str = ""  # a socket pair's type: "stream", "seqpacket", "dgram"
    in_flight: Tuple[int, int] = (0, 0)  # of `flight`: the reading ones, the writing ones

    def descriptors(self, *modes: str) -> int:
        return sum(1 for _, _, mode in self.holders if mode in modes)

    def writing_processes(self) -> Tuple[str, ...]:
        return tuple(sorted({who for who, _, mode in self.holders if mode in ("write", "both")}))


class Snapshot:
    """A moment: every process shown, in order of appearance, and the
    things and open files their tables lead to. Frozen once made."""

    __slots__ = ("tables", "things", "files", "_things", "_tables")

    def __init__(self, tables: Tuple[TableView, ...], things: Tuple[ThingView, ...],
                 files: Tuple[FileView, ...] = ()):
        self.tables, self.things, self.files = tables, things, files
        self._things: Optional[Dict[str, ThingView]] = None
        self._tables: Optional[Dict[int, TableView]] = None

    def table(self, who: str) -> Optional[TableView]:
        return next((t for t in self.tables if t.who == who), None)

    def table_of(self, pid: int) -> Optional[TableView]:
        if self._tables is None:
            self._tables = {t.pid: t for t in reversed(self.tables)}
        return self._tables.get(pid)

    def thing(self, key: str) -> Optional[ThingView]:
        if self._things is None:
            self._things = {t.key: t for t in reversed(self.things)}
        return self._things.get(key)


@lru_cache(maxsize=4096)
def origin_words(origin: Origin) -> str:
    """How a process came by a descriptor, in words, without the time."""
    e = origin.event
    if origin.how == "made" and e is not None:
        return f"from its {e.name}"
    if origin.how == "dup" and e is not None:
        return f"from its {e.name} of {origin.source}"
    if origin.how == "inherited" and e is not None:
        return f"inherited at its {e.name}"
    if origin.how == "received" and e is not None:
        return f"received in a message by its {e.name}"
    if origin.how == "taken" and e is not None:
        return f"a copy of {origin.parent}'s {origin.source} by its pidfd_getfd"
    return {"given": "given when it started", "before": "from before the trace",
            "now": "open now"}.get(origin.how, origin.how)


def blocked_words(process: Process) -> str:
    call = process.blocked
    if call is None or call.kind != "call":
        return ""
    fd = calls.first_fd(call)
    return f"{call.name}({fd})" if fd is not None else f"{call.name}()"


def snapshot(model: Model, pids: Optional[Iterable[int]] = None,
             keys: Optional[Iterable[str]] = None, files: bool = True) -> Snapshot:
    """The tables of every process (or of these), and the things they lead
    to: the channels always, files while held (or these things alone)."""
    chosen = model.ordered() if pids is None else \
        [model.processes[p] for p in sorted(set(pids), key=model.order)
         if p in model.processes]
    tables = []
    opened: Dict[int, list] = {}
    for p in chosen:
        view = table_view(p)
        if files:
            for slot in view.slots:
                opened.setdefault(slot.description, [p.table.slots[slot.fd].file, []])[1] \
                    .append((p.pid, slot.fd))
        tables.append(view)
    waits: Dict[str, List[Tuple[str, str, int]]] = {}
    for made, pid in model.waiting_opens():
        waits.setdefault(made.thing.key, []).append((model.processes[pid].name, made.mode, pid))
        if files:
            opened.setdefault(made.number, [made, []])
    sent: Dict[str, Dict[int, object]] = {}  # each thing's open files in messages
    for made in model.in_flight():
        sent.setdefault(made.thing.key, {})[id(made)] = made
        if files:
            opened.setdefault(made.number, [made, []])
    wanted = model.unique_things() if keys is None else \
        [model.things[k] for k in dict.fromkeys(keys) if k in model.things]
    things = []
    seen = set()
    for t in wanted:
        if id(t) in seen:
            continue  # a socket pair's ends are other names of the pair
        seen.add(id(t))
        holders = model.holders(t)
        if not shown(t, len(holders)):
            continue
        things.append(thing_view(t, holders, waits.get(t.key, ()),
                                 sum(f.flight for f in model.in_flight(t)),
                                 list(sent.get(t.key, {}).values())))
    file_views = tuple(file_view(f, tuple(held))
                       for f, held in (opened[n] for n in sorted(opened)))
    return Snapshot(tuple(tables), tuple(things), file_views)


def shown(thing: Thing, holders: int) -> bool:
    """Whether a moment shows the thing, held by so many live descriptors:
    a pipe, FIFO or socket pair the trace made, or one held; a file the
    trace opened, while held."""
    return (thing.made or holders > 0) if thing.channel else (thing.made and holders > 0)


def table_view(p: Process) -> TableView:
    """A process's table as it stands: none once it has ended."""
    views = []
    if p.alive:
        for fd, s in sorted(p.table.slots.items()):
            f = s.file
            views.append(SlotView(fd, s.thing.key, s.thing.name, s.mode, s.cloexec,
                                  f.number, origin_words(s.origin), f.nonblock))
    shared = tuple(sorted(u for u in p.table.users if u != p.pid)) if p.alive else ()
    return TableView(p.pid, p.name, p.alive, tuple(views), shared, p.parent, p.table.number,
                     blocked_words(p), tuple(sorted(p.threads)))


def file_view(f: OpenFile, held: Tuple[Tuple[int, int], ...] = ()) -> FileView:
    return FileView(f.number, f.thing.key, f.mode, f.nonblock, f.append,
                    f.position if f.thing.kind == "file" else None, held, f.flight, f.waiting,
                    f.thing.ends[f.end] if f.thing.kind == "socketpair" and f.thing.ends else "")


def thing_view(t: Thing, holders=(), waits=(), flight: int = 0, sent=()) -> ThingView:
    ends = (sum(f.flight for f in sent if f.mode in ("read", "both")),
            sum(f.flight for f in sent if f.mode in ("write", "both")))
    pair = t.kind == "socketpair"
    return ThingView(t.key, t.name, t.kind, t.held[0] if pair else t.readers,
                     t.held[1] if pair else t.writers,
                     sum(t.toward) if pair else t.buffered,
                     tuple((h.who, h.fd, h.mode) for h in holders),
                     t.waiting_readers, t.waiting_writers, t.made,
                     tuple(h.pid for h in holders), tuple(waits), t.capacity, t.bytes_known,
                     tuple(t.toward) if pair else (0, 0), flight, t.label or t.key,
                     t.most, t.socket if pair else "", ends)


# --- Words -------------------------------------------------------------------------------

def end_words(mode: str, kind: str, name: str, made: bool = True, named: bool = False) -> str:
    """What a descriptor holds, as a reader says it: "the writing end of the
    pipe" (`named`: "of pipe [N]", where more than one pipe is in the
    sentence), "my_pipe, open for reading", "an O_PATH hold on my_pipe"."""
    if mode == "path":
        return f"an O_PATH hold on {name}"
    if kind == "pipe":
        pipe = name if named else "the pipe"
        return {"read": f"the reading end of {pipe}", "write": f"the writing end of {pipe}",
                "both": f"{pipe}, open for reading and writing"}.get(mode, pipe)
    if kind == "socketpair":
        return f"one end of {name}" if named else "one end of the socket pair"
    how = {"read": "reading", "write": "writing", "both": "reading and writing"}.get(mode, "")
    return f"{name}, open for {how}" if how and made else name


def thing_end_words(mode: str, thing: Thing, named: bool = False) -> str:
    return end_words(mode, thing.kind, thing.name, thing.made, named)


def counts_words(view: ThingView) -> str:
    """The kernel's counts beside the descriptors: "readers 1 (2 descriptors),
    writers 1 (waiting in its open)"."""
    if view.kind == "socketpair":
        return f"open files of each end: {view.readers} and {view.writers}"

    def one(word: str, count: int, waiting: int, modes: Tuple[str, ...], sent: int) -> str:
        descriptors = view.descriptors(*modes)
        extra = []
        if waiting:
            extra.append(f"{waiting} waiting in its open" if count == 1 else
                         f"{waiting} waiting in open")
        if descriptors != count - waiting and (descriptors or not sent):
            extra.append(f"{descriptors} descriptor{'' if descriptors == 1 else 's'}")
        if sent:
            # An open file passed in a message counts, though no table holds it.
            extra.append(f"{sent} in a message not yet received")
        return f"{word} {count}" + (f" ({', '.join(extra)})" if extra else "")

    return one("readers", view.readers, view.waiting_readers, ("read", "both"),
               view.in_flight[0]) + ", " + \
        one("writers", view.writers, view.waiting_writers, ("write", "both"), view.in_flight[1])


def held_words(view: ThingView, of: bool = False) -> str:
    """What a pipe holds, as a reader says it: "8,192 bytes", "empty", and
    where a write that waits leaves it unknown, "at least 57,344 and at
    most 65,536 bytes"; `of`, as a picture's box says it: "8 of 65,536
    bytes", "57,344 to 65,536 bytes"."""
    if not view.bytes_known:
        return "bytes not known"
    if view.kind == "socketpair":
        # Each end reads what was sent to it alone.
        ends = view.key.split("+")
        toward = [f"{number(n)} {'byte' if n == 1 else 'bytes'} toward {end}"
                  for n, end in zip(view.toward, ends) if n]
        return ", ".join(toward) or "empty"
    room = f" of {number(view.capacity)}" if of else ""
    if view.most > view.buffered and of:
        return f"{number(view.buffered)} to {number(view.most)} bytes"  # a picture's box
    if view.most > view.buffered:
        return f"at least {number(view.buffered)} and at most {number(view.most)} bytes"
    if not view.buffered and not of:
        return "empty"
    return f"{number(view.buffered)}{room} {'byte' if view.buffered == 1 else 'bytes'}"


def words(view: SlotView, snapshot_: Snapshot) -> str:
    """A slot of a table as a reader says it."""
    thing = snapshot_.thing(view.thing)
    if thing is None:
        return view.name
    return end_words(view.mode, thing.kind, thing.name, thing.made)


# --- The state as plain values, for programs -------------------------------------------

# What names an entry of each part of a state, in the JSON and to its reader.
IDS = {"processes": "pid", "files": "id", "objects": "key"}


def process_entry(t: TableView) -> dict:
    return {"pid": t.pid, "name": t.who, "parent": t.parent, "threads": [t.pid, *t.threads],
            "table": t.table, "blocked": t.blocked or None,
            "fds": [{"fd": s.fd, "file": s.description, "cloexec": s.cloexec} for s in t.slots]}


def file_entry(f: FileView) -> dict:
    """An open file, without the descriptors that hold it: the processes'
    tables say those."""
    return {"id": f.number, "object": f.thing, "mode": f.mode, "nonblock": f.nonblock,
            "append": f.append, "position": f.position, "in_flight": f.flight,
            "waiting": f.waiting, "end": f.end or None}


def object_entry(t: ThingView) -> dict:
    entry = {"key": t.key, "label": t.label, "kind": t.kind, "name": t.name}
    if t.kind not in CHANNELS:
        return entry
    pair = t.kind == "socketpair"
    exact = t.bytes_known and (pair or t.buffered == t.most)
    entry.update({
        "readers": t.readers, "writers": t.writers, "waiting_readers": t.waiting_readers,
        "waiting_writers": t.waiting_writers,
        "bytes": (list(t.toward) if pair else t.buffered) if exact else None,
        # Where the trace cannot say how far a write that waits has gone:
        # what is surely in it, and what may be.
        "bytes_at_least": t.buffered if t.bytes_known else None,
        "bytes_at_most": t.most if t.bytes_known else None,
        "capacity": t.capacity})
    if pair:
        entry["socket"] = t.socket
    return entry


def alive(t: ThingView, opened: bool) -> bool:
    """Whether a state holds a thing that a moment shows: a pipe, FIFO or
    socket pair only while an open file is on it (the kernel's counts, or
    an O_PATH hold: `opened`); an ended pipe leaves it."""
    return t.kind not in CHANNELS or t.readers + t.writers > 0 or opened


def state(snap: Snapshot) -> dict:
    """The moment in the documented JSON form (see the man page), with each
    open file's descriptors (`held`) as its reader adds them."""
    on = {f.thing for f in snap.files}
    return {
        "processes": [process_entry(t) for t in snap.tables if t.alive],
        "files": [dict(file_entry(f), held=sorted([pid, fd] for pid, fd in f.held))
                  for f in snap.files],
        "objects": [object_entry(t) for t in snap.things if alive(t, t.key in on)],
    }

"""Who waits for whom: the wait-for graph of a stopped run (or of a tree
running now), its cycle or its root, and the one change that would let
it go on.

Each blocked call is an edge, or several: the process waits, in that
call, on a pipe (or a child, or a FIFO's other side), and each process
that could release it (by writing, reading, closing or ending) is at the
other end, through the descriptor it holds. A cycle is a deadlock; with
none, the chain is followed to its root, the one process to look at: one
that waits on no descriptor, or runs, or waits for a side no process is.
The paragraph comes whole and folded: in the folded one, a run of links
alike (repeats.link_shape: a pipeline of 300 cats) is one sentence, by
its two ends."""

from dataclasses import dataclass, field, replace
from typing import Dict, List, Optional, Set

from ..events import sourcelines
from ..events.calls import SIGNAL_WAITS
from ..model.model import Model, Process, Waiting
from . import repeats
from .waits import Clock, holders
from .wording import named, plural


@dataclass(frozen=True)
class Edge:
    """The waiter waits, in `call`, for the releaser, through its `fd`."""

    waiter: int
    call: str  # "read(0)", "wait4()"
    kind: str  # "read", "write", "open", "child", "other"
    on: str  # what it waits on, as a reader names it: "pipe [5]", "f", "its child"
    key: Optional[str]  # the thing's key, where it waits on one
    releaser: Optional[int]  # None: no process can release it
    fd: Optional[int] = None  # the releaser's descriptor, where one keeps it waiting
    how: str = ""  # how the releaser came by that descriptor, in words
    side: str = ""  # for an open of a FIFO: the side it waits for, "writer" or "reader"
    at: str = ""  # the waiter's call in its source, where known: "hang.c:17: wait(0);"
    made: str = ""  # where the releaser's descriptor came from in its source, where known


@dataclass
class Graph:
    edges: List[Edge] = field(default_factory=list)
    names: Dict[int, str] = field(default_factory=dict)  # pid -> "hang (5)"
    cycle: List[int] = field(default_factory=list)  # pids of a deadlock, in the order waited
    root: Optional[int] = None  # where the chain ends, with no cycle
    root_why: str = ""  # why the root goes nowhere: "waits in nanosleep()", "still runs"
    begin: Optional[int] = None  # where the chain to the root begins
    fix: str = ""  # the one change that lets it go on
    paragraph: str = ""
    folded: str = ""  # the paragraph with each run of like links told in one sentence
    # The edges by waiter, and how many edges that index holds: a chain of
    # hundreds of processes asks for each one's edges many times.
    _by_waiter: Dict[int, List[Edge]] = field(default_factory=dict, repr=False,
                                              compare=False)
    _indexed: int = field(default=-1, repr=False, compare=False)

    @property
    def waiting(self) -> List[int]:
        return list(dict.fromkeys(e.waiter for e in self.edges))

    def out(self, pid: int) -> List[Edge]:
        if self._indexed != len(self.edges):
            self._by_waiter = {}
            for e in self.edges:
                self._by_waiter.setdefault(e.waiter, []).append(e)
            self._indexed = len(self.edges)
        return list(self._by_waiter.get(pid, ()))


def graph(model: Model, start: Optional[float], only: Optional[List[int]] = None,
          unseen: int = 0) -> Graph:
    """The wait-for graph of the model as it stands."""
    clock = Clock(start)
    found = Graph()
    for process in model.ordered():
        if not process.alive or only is not None and process.pid not in only:
            continue
        waiting = model.waits_on(process.pid)
        if waiting is not None:
            found.edges += _edges(model, process, waiting, clock)
    for edge in found.edges:
        for pid in (edge.waiter, edge.releaser):
            if pid is not None and pid not in found.names:
                p = model.process(pid)
                found.names[pid] = f"{p.name} ({pid})" if p is not None else str(pid)
    if not found.edges:
        return found
    found.cycle = _cycle(found)
    if not found.cycle:
        found.root, found.root_why = _root(model, found)
    found.fix = _fix(model, found)
    found.paragraph = _paragraph(found, unseen, fold=False)
    found.folded = _paragraph(found, unseen, fold=True)
    return found


def _edges(model: Model, process: Process, waiting: Waiting, clock: Clock) -> List[Edge]:
    return [replace(e, at=sourcelines.row(waiting.call),
                    made=_made(model, e)) for e in _found(model, process, waiting, clock)]


def _made(model: Model, e: Edge) -> str:
    """Where in its source the releaser got the descriptor: its pipe, dup or fork."""
    holder = model.process(e.releaser) if e.releaser is not None else None
    slot = holder.table.slots.get(e.fd) if holder is not None and e.fd is not None else None
    origin = slot.origin.event if slot is not None else None
    where = sourcelines.at(origin) if origin is not None else ""
    return f"{where}, at its {origin.name}" if where else ""


def _found(model: Model, process: Process, waiting: Waiting, clock: Clock) -> List[Edge]:
    pid, call = process.pid, waiting.words
    if waiting.kind == "child":
        children = model.children(pid)
        return [Edge(pid, call, "child", "its child", None, c.pid) for c in children] or \
            [Edge(pid, call, "child", "a child", None, None)]
    thing = waiting.thing
    if waiting.kind == "open":
        if thing is None or waiting.file is None:
            return [Edge(pid, call, "other", "", None, None)]
        other = ("write", "both") if waiting.file.mode == "read" else ("read", "both")
        side = "writer" if waiting.file.mode == "read" else "reader"
        found = [Edge(pid, call, "open", thing.name, thing.key, h.pid, _fd(h), h.how, side)
                 for h in holders(model, thing, other, clock) if not (h.fd < 0 and h.pid == pid)]
        return found or [Edge(pid, call, "open", thing.name, thing.key, None, side=side)]
    if thing is None or not thing.channel or waiting.kind not in ("read", "write"):
        return [Edge(pid, call, "other", thing.name if thing is not None else "", None, None)]
    if thing.kind == "socketpair":  # whoever holds the other end
        wanted, end = ("read", "write", "both"), 1 - (waiting.file.end if waiting.file else 0)
    else:
        wanted = ("write", "both") if waiting.kind == "read" else ("read", "both")
        end = None
    found = [Edge(pid, call, waiting.kind, thing.name, thing.key, h.pid, _fd(h), h.how)
             for h in holders(model, thing, wanted, clock, but=(pid, waiting.fd), end=end)]
    return found or [Edge(pid, call, waiting.kind, thing.name, thing.key, None)]


def _fd(holder) -> Optional[int]:
    """The holder's descriptor; none for an open that still waits."""
    return holder.fd if holder.fd >= 0 else None


def _cycle(found: Graph) -> List[int]:
    """The first cycle of waits, in the order the processes wait on each other."""
    onward: Dict[int, List[int]] = {}
    for e in found.edges:
        if e.releaser is not None:
            onward.setdefault(e.waiter, []).append(e.releaser)
    done = set()  # searched through already: no cycle runs through them
    for begin in found.waiting:
        if begin in done:
            continue
        path, seen = [begin], {begin: 0}
        stack = [iter(onward.get(begin, ()))]
        while stack:
            nxt = next(stack[-1], None)
            if nxt is None:
                stack.pop()
                left = path.pop()
                seen.pop(left, None)
                done.add(left)
                continue
            if nxt in seen:
                return path[seen[nxt]:]
            if nxt in onward and nxt not in done:
                seen[nxt] = len(path)
                path.append(nxt)
                stack.append(iter(onward[nxt]))
    return []


def _onward(found: Graph, pid: int) -> List[Edge]:
    """A process's edges to others."""
    return [e for e in found.out(pid) if e.releaser is not None]


def chain(found: Graph, begin: int) -> List[Edge]:
    """The waits followed from one process until one waits for none."""
    path: List[Edge] = []
    seen = {begin}
    pid = begin
    while True:
        nxt = next((e for e in _onward(found, pid) if e.releaser not in seen), None)
        if nxt is None:
            return path
        path.append(nxt)
        seen.add(nxt.releaser)
        pid = nxt.releaser


def _longest(found: Graph) -> int:
    """The first process whose chain is the longest. With no cycle, a
    process's chain is its first edge and the chain of the process that
    edge leads to, so each length is counted once."""
    length: Dict[int, int] = {}
    for begin in found.waiting:
        path, pid = [], begin
        while pid not in length:
            onward = _onward(found, pid)
            if not onward or pid in path:  # a cycle's end, should one come here
                length[pid] = 0
                break
            path.append(pid)
            pid = onward[0].releaser
        for back in reversed(path):
            length[back] = length[pid] + 1
            pid = back
    return max(found.waiting, key=lambda pid: length[pid])


def _root(model: Model, found: Graph):
    """Where the longest chain of waits ends: the process it reaches that
    waits for no process of the graph."""
    longest = chain(found, _longest(found))
    pid = longest[-1].releaser if longest else found.waiting[0]
    found.begin = longest[0].waiter if longest else pid
    edges = found.out(pid)
    if not edges:
        p = model.process(pid)
        return pid, "waits on no descriptor" if p is not None and p.blocked is not None \
            else "still runs"
    e = edges[0]
    if e.kind == "open":
        how = "writing" if e.side == "writer" else "reading"
        return pid, f"waits in its open of {e.on} for a {e.side}, and no process has it " \
                    f"open for {how}"
    if e.kind in ("read", "write") and e.key:
        return pid, f"waits in {e.call} on {e.on}, which no other process holds"
    return pid, f"waits in {e.call}, on no descriptor"


def _behind(found: Graph, pid: int) -> Set[int]:
    """The processes that wait for this one, directly or through others."""
    back: Dict[int, List[int]] = {}
    for e in found.edges:
        if e.releaser is not None and e.releaser != e.waiter:
            back.setdefault(e.releaser, []).append(e.waiter)
    behind, todo = set(), [pid]
    while todo:
        for waiter in back.get(todo.pop(), ()):
            if waiter != pid and waiter not in behind:
                behind.add(waiter)
                todo.append(waiter)
    return behind


def _short(found: Graph, pid: Optional[int]) -> str:
    """A process by its name alone, where no other in the graph has it."""
    if pid is None:
        return "no process"
    name = found.names.get(pid, str(pid))
    bare = name.rsplit(" (", 1)[0]
    same = [n for n in found.names.values() if n.rsplit(" (", 1)[0] == bare]
    return bare if len(same) == 1 else name


def _fix(model: Model, found: Graph) -> str:
    edges = found.edges
    if found.cycle:
        ring = [e for e in edges if e.waiter in found.cycle and e.releaser in found.cycle]
        kinds = {e.kind for e in ring}
        if len(found.cycle) == 1:
            pid = found.cycle[0]
            e = next(e for e in ring if e.releaser == pid)
            slot = model.process(pid).table.slots.get(e.fd) if e.fd is not None else None
            if slot is not None and (slot.kept or slot.origin.how == "inherited"):
                leaked = f"; the end leaked at {e.made}" if e.made else ""
                return f"close fd {e.fd} in {_short(found, pid)} before its exec, or open it " \
                       f"with O_CLOEXEC{leaked}"
            return f"close fd {e.fd} in {_short(found, pid)} before its " \
                   f"{e.call.split('(')[0]}"
        waits = [e for e in ring if e.kind == "child"]
        if waits:
            wait = waits[0]
            back = next((e for e in ring if e.waiter == wait.releaser and
                         e.releaser == wait.waiter and e.fd is not None), None)
            if back is not None:
                where = f" ({wait.at})" if wait.at else ""
                return f"close fd {back.fd} in {_short(found, wait.waiter)} before its " \
                       f"{wait.call.split('(')[0]}{where}"
        if kinds == {"write"}:
            python = any("python" in found.names[p] for p in found.cycle)
            return "read the output while writing the input" + \
                (" (Python: communicate())" if python else ", in another thread or with poll")
        e = ring[0]
        return f"close fd {e.fd} in {_short(found, e.releaser)}, or let it " \
               f"{'write' if e.kind == 'read' else 'read'}" if e.fd is not None else \
            "let one of them go on first"
    if found.root is not None:
        opening = [e for e in found.out(found.root) if e.kind == "open" and e.releaser is None]
        if opening:
            e = opening[0]
            how = "writing" if e.side == "writer" else "reading"
            return f"open {e.on} for {how} in another process, or open it with O_RDWR in " \
                   f"{_short(found, found.root)}"
        behind = len(_behind(found, found.root))
        return f"look at {_short(found, found.root)}" + \
            (f": {plural(behind, 'other process waits', 'other processes wait')} for it"
             if behind else "")
    return ""


def _step(found: Graph, e: Edge) -> str:
    waiter = found.names[e.waiter]
    if e.kind == "child":
        child = found.names.get(e.releaser, 'that is gone')
        if e.call.split("(")[0] in SIGNAL_WAITS:
            return f"{waiter} waits in {e.call} for a signal, such as the end of its " \
                   f"child {child}"
        return f"{waiter} waits in {e.call} for its child {child} to end"
    if e.releaser is None:
        return f"{waiter} waits in {e.call}" + (f" on {e.on}" if e.on else "") + \
            ", which no process can release"
    end = "the other end" if (e.key or "").startswith("socket:") else \
        {"read": "a writing end", "write": "a reading end"}.get(e.kind, "it")
    if e.releaser == e.waiter:
        return f"{waiter} waits in {e.call} on {e.on} while it holds {end} itself, as fd {e.fd}"
    act = {"read": "writes into it or closes it", "write": "reads from it or closes it",
           "open": "opens it too"}.get(e.kind, "lets it go")
    held = f", which holds {end} as fd {e.fd}," if e.fd is not None else ""
    return f"{waiter} waits in {e.call} on {e.on} until {found.names[e.releaser]}{held} {act}"


def _told(found: Graph, edges: List[Edge], fold: bool) -> List[str]:
    """Each link of a chain in words; with `fold`, a run of like links in
    one sentence, by its two ends."""
    if not fold:
        return [_step(found, e) for e in edges]
    told = []
    for run in repeats.runs(edges, lambda e: repeats.link_shape(e, found.names)):
        if len(run) < repeats.SMALLEST:
            told += [_step(found, e) for e in run]
            continue
        e = run[0]
        ons = {link.on for link in run}
        on = f" on {e.on}" if len(ons) == 1 else f" on a {e.on.split(' [')[0]}" \
            if e.on else ""
        # In a pipeline a reader waits for the writer before it, a writer
        # for the reader after it.
        whom = {"read": "the one before", "write": "the one after"}.get(e.kind, "the next")
        end = {"read": "a writing end", "write": "a reading end"}.get(e.kind)
        held = f", which holds {end} as fd {e.fd}" if end and e.fd is not None else ""
        if e.kind == "child":
            on, held = "", ", its child"
        name = found.names[e.waiter].rsplit(" (", 1)[0]
        told.append(f"{named(len(run), name)}, each waiting in {e.call}{on} for {whom}"
                    f"{held}: {repeats.ends_words([found.names[x.waiter] for x in run])}")
    return told


def _paragraph(found: Graph, unseen: int, fold: bool) -> str:
    """What waits on what, the cycle or the root, and the fix: one paragraph."""
    if found.cycle:
        links = []
        for pid in found.cycle:
            nxt = found.cycle[(found.cycle.index(pid) + 1) % len(found.cycle)]
            e = next((e for e in found.out(pid) if e.releaser == nxt), None)
            if e is not None:
                links.append(e)
        ring = _told(found, links, fold)
        if len(found.cycle) == 1:
            text = f"A deadlock: {ring[0]}: it waits for itself."
        elif len(found.cycle) == 2:
            text = f"A deadlock: {ring[0]}, and {ring[1]}. Each waits for the other, so " \
                   "neither goes on."
        else:
            text = f"A deadlock: {'; '.join(ring)}. Each waits for the next, so none goes on."
    else:
        steps = _told(found, chain(found, found.begin), fold) \
            if found.begin is not None else []
        root = found.names.get(found.root, "") if found.root is not None else ""
        text = ("; ".join(steps) + ". " if steps else "") + \
            (f"The chain ends at {root}" + (f", which {found.root_why}" if found.root_why
                                           else "") + ": the one process to look at."
             if root else "")
    others = [p for p in found.waiting if p not in found.cycle]
    if found.cycle and others:
        text += f" {plural(len(others), 'other process waits', 'other processes wait')} on " \
                "them too."
    if unseen:
        text += f" {plural(unseen, 'process')} could not be read, and may hold ends too."
    if found.fix:
        text += f" The fix: {found.fix}."
    return text

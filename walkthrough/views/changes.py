"""Every row's state, kept as what changed: the JSON's steps carry these,
not a copy of every table at every row, so that what a long run writes
grows with what it changed. The rows' builder tells this of every event
as the model takes it (`saw`) and of every row as it is made (`mark`);
the entries an event can have changed are made again then, from the
model's public face, as moment.py makes a whole state's, and kept as the
mark's changes. A row's state is that of its mark: the rows are in the
order of the trace's lines, and a row that stands for several calls has
its last call's, so that going from one row to the next may go back over
marks as well as forward."""

import json
from collections import Counter
from typing import Dict, Iterator, List, Optional, Set, Tuple

from ..events.calls import Event, FORKS
from ..model.model import Effect, Model, OpenFile, Process, Thing, counts_of
from . import moment

IDS = moment.IDS
# What a mark changed: (part, id, the entry before, the entry after; None
# where there is none).
Change = Tuple[str, object, Optional[str], Optional[str]]


class Changes:
    """The marks of a run, and the state as the latest left it."""

    def __init__(self, model: Model):
        self.model = model
        # Each entry as JSON text: compared, kept and written as it is.
        self.live: Dict[str, Dict[object, str]] = {part: {} for part in IDS}
        self.marks: List[List[Change]] = [[]]  # the first: the state before any event
        self.at: Dict[int, int] = {}  # id(row) -> its mark
        # What the events since the last mark may have changed.
        self._pids: Set[int] = set()
        self._things: Dict[int, Thing] = {}
        # Of the latest state: each open file's, each thing's, by its id.
        self._open: Dict[int, OpenFile] = {}
        self._fds: Dict[int, Tuple[int, ...]] = {}  # pid -> the open file of each descriptor
        # All each entry was made of, by pid, open file and id(thing): most
        # of those an event names have not changed since the last row, and
        # their entries are not made again.
        self._looks: Dict[int, tuple] = {}
        self._file_looks: Dict[int, tuple] = {}
        self._thing_looks: Dict[int, tuple] = {}
        self._object_of: Dict[int, str] = {}  # open file -> its object's key
        self._keys: Dict[int, str] = {}  # id(thing) -> its key there
        self._owners: Dict[str, int] = {}  # and back
        self._held: Counter = Counter()  # open file -> descriptors of live processes on it
        self._on: Dict[str, Set[int]] = {}  # object -> the open files on it
        self._loose: Set[int] = set()  # open files waiting or in flight: others move them

    # --- told as the rows are built ------------------------------------------------------

    def saw(self, event: Optional[Event], effect: Effect, process: Optional[Process]) -> None:
        """An event has been told to the model (None: the trace's end)."""
        if process is not None:
            self._pids.add(process.pid)
            self._pids.update(process.table.users)  # a table shared: theirs changed too
        for pid, _ in effect.added + effect.removed:
            self._pids.add(pid)
        if event is not None and event.kind == "call" and event.name in FORKS and \
                (event.value or 0) > 0:
            self._pids.add(event.value)
        things = self._things
        for key in (*effect.counts, *effect.keys):
            thing = self.model.things.get(key)
            if thing is not None:
                things[id(thing)] = thing
        if effect.thing is not None:
            things[id(effect.thing)] = effect.thing

    def mark(self, row) -> None:
        """The row's state is the model's now."""
        changes: List[Change] = []
        files: Dict[int, OpenFile] = {}
        for pid in sorted(self._pids):
            self._process(pid, files, changes)
        for number in self._loose:
            files.setdefault(number, self._open[number])
        things = self._things
        for f in list(files.values()):
            things.setdefault(id(f.thing), f.thing)
        for t in list(things.values()):
            old = self._keys.get(id(t))
            if old is not None and old != t.key:  # renamed: every open file on it says so
                for number in self._on.get(old, ()):
                    files.setdefault(number, self._open[number])
        for number, f in sorted(files.items()):
            self._file(number, f, changes)
        for t in things.values():
            self._thing(t, changes)
        self._pids, self._things = set(), {}
        if changes:
            self.marks.append(changes)
        self.at[id(row)] = len(self.marks) - 1

    def _put(self, changes: List[Change], part: str, key, old: Optional[str],
             new: Optional[str]) -> None:
        changes.append((part, key, old, new))
        if new is None:
            del self.live[part][key]
        else:
            self.live[part][key] = new

    def _process(self, pid: int, files: Dict[int, OpenFile], changes: List[Change]) -> None:
        p = self.model.processes.get(pid)
        old = self.live["processes"].get(pid)
        new, numbers, looks = None, (), None
        if p is not None and p.alive:
            slots = p.table.slots
            looks = (id(p), p.name, p.table.number, p.blocked, tuple(p.threads),
                     tuple((fd, s.file.number, s.cloexec) for fd, s in slots.items()))
            for slot in slots.values():
                files.setdefault(slot.file.number, slot.file)
            pending = self.model.pending_open(pid)
            if pending is not None:
                files.setdefault(pending.number, pending)
        for number in self._fds.get(pid, ()):
            files.setdefault(number, self._open[number])
        if looks is not None and looks == self._looks.get(pid):
            return
        if looks is not None:
            view = moment.table_view(p)
            new = _text(moment.process_entry(view))
            numbers = tuple(slot.description for slot in view.slots)
            self._looks[pid] = looks
        else:
            self._looks.pop(pid, None)
        if new != old:
            for number in self._fds.pop(pid, ()):
                self._held[number] -= 1
            for number in numbers:
                self._held[number] += 1
            if new is not None:
                self._fds[pid] = numbers
            self._put(changes, "processes", pid, old, new)

    def _file(self, number: int, f: OpenFile, changes: List[Change]) -> None:
        t = f.thing
        alive = self._held[number] > 0 or f.waiting or f.flight > 0
        looks = (t.key, t.kind, t.ends, f.mode, f.nonblock, f.append, f.position, f.flight,
                 f.waiting, f.end, alive)
        if looks == self._file_looks.get(number):
            return
        self._file_looks[number] = looks
        old = self.live["files"].get(number)
        new = _text(moment.file_entry(moment.file_view(f))) if alive else None
        if new == old:
            return
        if old is not None:
            self._on[self._object_of.pop(number)].discard(number)
            self._loose.discard(number)
            del self._open[number]
        if new is not None:
            self._object_of[number] = f.thing.key
            self._on.setdefault(f.thing.key, set()).add(number)
            if f.waiting or f.flight > 0:
                self._loose.add(number)
            self._open[number] = f
        else:
            self._held.pop(number, None)
        self._put(changes, "files", number, old, new)

    def _thing(self, t: Thing, changes: List[Change]) -> None:
        key, known = t.key, self._keys.get(id(t))
        if known is not None and known != key:
            # Renamed ("(deleted)"): its old name has gone from the state,
            # unless another has taken it since.
            if self._owners.get(known) == id(t):
                self._put(changes, "objects", known, self.live["objects"][known], None)
                del self._owners[known]
            del self._keys[id(t)]
        on = self._on.get(key, ())
        holds = sum(self._held[number] for number in on)
        looks = (key, t.label, t.kind, t.path, t.target, t.ends, t.socket, t.made,
                 t.bytes_known, t.capacity, counts_of(t), bool(on), holds > 0)
        if looks == self._thing_looks.get(id(t)):
            return
        self._thing_looks[id(t)] = looks
        new = None
        if moment.shown(t, holds):
            view = moment.thing_view(t)
            if moment.alive(view, bool(on)):
                new = _text(moment.object_entry(view))
        old = self.live["objects"].get(key)
        if new != old:
            self._put(changes, "objects", key, old, new)
        if new is None:
            self._keys.pop(id(t), None)
            if self._owners.get(key) == id(t):
                del self._owners[key]
        else:
            self._keys[id(t)] = key
            self._owners[key] = id(t)

    # --- read by the JSON --------------------------------------------------------------

    def each(self, rows) -> Iterator[Tuple[Optional[str], Optional[str]]]:
        """For each row, (its whole state, None) at a key frame, else (None,
        what changed since the row before: "added", "changed" and "removed"
        entries of each part), as JSON text. A key frame is the first row,
        the last, and a fork or an exec once the entries changed since the
        last key frame are as many as a whole state holds, so that the key
        frames together are never more than the changes between them."""
        now: Dict[str, Dict[object, str]] = {part: {} for part in IDS}
        at, since = 0, 0
        for n, row in enumerate(rows):
            target = self.at.get(id(row), at)
            before: Dict[Tuple[str, object], Optional[str]] = {}
            if target > at:
                for m in range(at + 1, target + 1):
                    for part, key, old, new in self.marks[m]:
                        _set(now[part], key, new, before, part)
            else:
                for m in range(at, target, -1):
                    for part, key, old, new in reversed(self.marks[m]):
                        _set(now[part], key, old, before, part)
            at = target
            size = sum(len(entries) for entries in now.values())
            if n == 0 or n == len(rows) - 1 or \
                    row.moment in ("fork", "exec") and since >= size:
                since = 0
                yield "{" + ",".join(f'"{part}":[{",".join(entries.values())}]'
                                     for part, entries in now.items()) + "}", None
                continue
            diff: Dict[str, Dict[str, List[str]]] = {}
            for (part, key), old in before.items():
                new = now[part].get(key)
                if old == new:
                    continue
                kind = "added" if old is None else "removed" if new is None else "changed"
                diff.setdefault(part, {}).setdefault(kind, []).append(
                    json.dumps(key) if new is None else new)
                since += 1
            yield None, "{" + ",".join(
                f'"{part}":{{' + ",".join(f'"{kind}":[{",".join(texts)}]'
                                          for kind, texts in kinds.items()) + "}"
                for part, kinds in diff.items()) + "}"


def _text(entry: dict) -> str:
    return json.dumps(entry, ensure_ascii=False, separators=(",", ":"))


def _set(entries: Dict[object, str], key, value: Optional[str],
         before: Dict[Tuple[str, object], Optional[str]], part: str) -> None:
    before.setdefault((part, key), entries.get(key))
    if value is None:
        entries.pop(key, None)
    else:
        entries[key] = value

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

from collections import Counter
from typing import Dict, Iterator, List, Optional, Set, Tuple

from ..events.calls import Event, FORKS
from ..model.model import Effect, Model, OpenFile, Process, Thing
from . import moment

IDS = moment.IDS
# What a mark changed: (part, id, the entry before, the entry after; None
# where there is none).
Change = Tuple[str, object, Optional[dict], Optional[dict]]


class Changes:
    """The marks of a run, and the state as the latest left it."""

    def __init__(self, model: Model):
        self.model = model
        self.live: Dict[str, Dict[object, dict]] = {part: {} for part in IDS}
        self.marks: List[List[Change]] = [[]]  # the first: the state before any event
        self.at: Dict[int, int] = {}  # id(row) -> its mark
        # What the events since the last mark may have changed.
        self._pids: Set[int] = set()
        self._files: Dict[int, OpenFile] = {}
        self._things: Dict[int, Thing] = {}
        # Of the latest state: each open file's, each thing's, by its id.
        self._open: Dict[int, OpenFile] = {}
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
        if effect.file is not None:
            self._files[effect.file.number] = effect.file
        for _, slot in effect.released:
            self._files[slot.file.number] = slot.file

    def mark(self, row) -> None:
        """The row's state is the model's now."""
        changes: List[Change] = []
        files = self._files
        for pid in sorted(self._pids):
            self._process(pid, files, changes)
        for number in self._loose:
            files.setdefault(number, self._open[number])
        things = self._things
        for f in list(files.values()):
            things.setdefault(id(f.thing), f.thing)
        for t in list(things.values()):
            for f, _ in self.model.waiting_opens(t):
                files.setdefault(f.number, f)
            for f in self.model.in_flight(t):
                files.setdefault(f.number, f)
                things.setdefault(id(f.thing), f.thing)
            old = self._keys.get(id(t))
            if old is not None and old != t.key:  # renamed: every open file on it says so
                for number in self._on.get(old, ()):
                    files.setdefault(number, self._open[number])
        for number, f in sorted(files.items()):
            self._file(number, f, changes)
        for t in things.values():
            self._thing(t, changes)
        self._pids, self._files, self._things = set(), {}, {}
        if changes:
            self.marks.append(changes)
        self.at[id(row)] = len(self.marks) - 1

    def _put(self, changes: List[Change], part: str, key, old: Optional[dict],
             new: Optional[dict]) -> None:
        changes.append((part, key, old, new))
        if new is None:
            del self.live[part][key]
        else:
            self.live[part][key] = new

    def _process(self, pid: int, files: Dict[int, OpenFile], changes: List[Change]) -> None:
        p = self.model.processes.get(pid)
        old = self.live["processes"].get(pid)
        new = None
        if p is not None and p.alive:
            new = moment.process_entry(moment.table_view(p))
            for slot in p.table.slots.values():
                files.setdefault(slot.file.number, slot.file)
            pending = self.model.pending_open(pid)
            if pending is not None:
                files.setdefault(pending.number, pending)
        if old is not None:
            for slot in old["fds"]:
                files.setdefault(slot["file"], self._open[slot["file"]])
        if new != old:
            for entry, step in ((old, -1), (new, 1)):
                for slot in entry["fds"] if entry is not None else ():
                    self._held[slot["file"]] += step
            self._put(changes, "processes", pid, old, new)

    def _file(self, number: int, f: OpenFile, changes: List[Change]) -> None:
        old = self.live["files"].get(number)
        new = moment.file_entry(moment.file_view(f)) \
            if self._held[number] > 0 or f.waiting or f.flight > 0 else None
        if new == old:
            return
        if old is not None:
            self._on[old["object"]].discard(number)
            self._loose.discard(number)
            del self._open[number]
        if new is not None:
            self._on.setdefault(new["object"], set()).add(number)
            if new["waiting"] or new["in_flight"]:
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
        new = None
        if moment.shown(t, holds):
            view = moment.thing_view(t)
            if moment.alive(view, bool(on)):
                new = moment.object_entry(view)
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

    def each(self, rows) -> Iterator[Tuple[Optional[dict], Optional[dict]]]:
        """For each row, (its whole state, None) at a key frame, else (None,
        what changed since the row before): "added", "changed" and "removed"
        entries of each part. A key frame is the first row, the last, and a
        fork or an exec once the entries changed since the last key frame
        are as many as a whole state holds, so that the key frames together
        are never more than the changes between them."""
        now: Dict[str, Dict[object, dict]] = {part: {} for part in IDS}
        at, since = 0, 0
        for n, row in enumerate(rows):
            target = self.at.get(id(row), at)
            before: Dict[Tuple[str, object], Optional[dict]] = {}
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
                yield {part: list(entries.values()) for part, entries in now.items()}, None
                continue
            diff: Dict[str, Dict[str, list]] = {}
            for (part, key), old in before.items():
                new = now[part].get(key)
                if old is new or old == new:
                    continue
                kind = "added" if old is None else "removed" if new is None else "changed"
                diff.setdefault(part, {}).setdefault(kind, []).append(
                    key if new is None else new)
                since += 1
            yield None, diff


def _set(entries: Dict[object, dict], key, value: Optional[dict],
         before: Dict[Tuple[str, object], Optional[dict]], part: str) -> None:
    before.setdefault((part, key), entries.get(key))
    if value is None:
        entries.pop(key, None)
    else:
        entries[key] = value

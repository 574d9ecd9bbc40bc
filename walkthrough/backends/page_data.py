"""What the page holds of a run, as plain values: for each row it shows
(views.shown: every row, or the short listing's), what changed in the
whole state since the row shown before it. The state at a row is the one
after its own last call, though a row of a long run keeps only the tables
it bears on (see steps.build): what a row leaves out stays as the rows
before it left it, the rows left out of the view (a band's, a joined
row's) taken in on the way, so that the page shows every table and every
pipe alive at every step."""

from typing import Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from . import svg_graph
from ..model import model as kernel
from ..views import moment
from ..views import shown as showing
from ..views import wording
from ..views.shown import Shown
from ..views.steps import Step, Walk

Slots = Dict[int, Tuple[str, bool]]  # fd: its words, close-on-exec


class Table(NamedTuple):
    alive: bool
    who: str
    slots: Slots


def what(slot: moment.SlotView, thing: Optional[moment.ThingView]) -> str:
    """A slot's words; the same at every step for the same descriptor."""
    if thing is None:
        return slot.name
    if slot.mode == "path":
        return f"{thing.name}, O_PATH"
    if thing.kind not in kernel.CHANNELS:
        return thing.name
    end = {"read": "read end", "write": "write end", "both": "read and write"}[slot.mode]
    return f"{thing.name}, {end}"


def _thing(view: moment.ThingView, freed: bool = False) -> dict:
    counts = moment.counts_words(view) if view.kind in kernel.CHANNELS else \
        "held by " + (", ".join(f"{who} {fd}" for who, fd, _ in view.holders) or "no one")
    if freed and view.kind in kernel.CHANNELS:
        counts += ": no open file is left on it, and the kernel frees it"
    return {"key": view.key, "name": view.name, "kind": view.kind, "readers": view.readers,
            "writers": view.writers, "buffered": view.buffered, "counts": counts,
            "held": moment.held_words(view, of=True),
            "capacity": view.capacity, "channel": view.kind in kernel.CHANNELS}


def _alive(view: moment.ThingView) -> bool:
    if view.kind not in kernel.CHANNELS:
        return bool(view.holders)
    return bool(view.holders or view.waiting or view.readers or view.writers)


class _States:
    """The whole state after each row, as the rows' own states build it up:
    each table and each thing as the latest row that bears on it left it.
    Asked in the order the rows shown come, which is the trace's but for a
    row that joins later calls (a fork and the closes after it): the state
    after such a call is kept as the rows go by, for the rows after it."""

    def __init__(self, rows: List[Step], columns: Set[int], wanted: List[int]):
        self.rows, self.columns = rows, columns
        self.tables: Dict[int, Table] = {}
        self.things: Dict[str, moment.ThingView] = {}
        self.seen: Dict[str, moment.ThingView] = {}  # every thing's last view, for its words
        self.order: Dict[str, int] = {}  # each thing, as first seen
        self.touched: List[Tuple[Tuple[int, ...], Tuple[str, ...]]] = []
        self.done = 0  # rows taken in
        self.kept: Dict[int, Tuple[Dict[int, Table], Dict[str, moment.ThingView]]] = {}
        # A row asked for after a later one: its state is kept as it goes by.
        self.keep: Set[int] = set()
        furthest = 0
        for number in wanted:
            if number < furthest:
                self.keep.add(number)
            furthest = max(furthest, number)

    def at(self, number: int) -> Tuple[Dict[int, Table], Dict[str, moment.ThingView]]:
        """The tables and things after row `number` (1 for the first)."""
        while self.done < number:
            self._take(self.rows[self.done])
            self.done += 1
            if self.done in self.keep:
                self.kept[self.done] = (dict(self.tables), dict(self.things))
        if number < self.done:
            return self.kept[number]
        return self.tables, self.things

    def between(self, a: int, b: int) -> Tuple[Set[int], Set[str]]:
        """The tables and things that a row after `a`, up to `b`, bore on, or
        the other way round: all that can differ between their states."""
        pids: Set[int] = set()
        keys: Set[str] = set()
        for touched_pids, touched_keys in self.touched[min(a, b):max(a, b)]:
            pids.update(touched_pids)
            keys.update(touched_keys)
        return pids, keys

    def _take(self, step: Step) -> None:
        after = step.after
        for view in after.things:
            self.seen[view.key] = view
            self.things[view.key] = view
            self.order.setdefault(view.key, len(self.order))
        keys = [v.key for v in after.things]
        if step.whole:
            # What a whole state no longer has is gone.
            present = set(keys)
            dropped = [k for k in self.things if k not in present]
            for key in dropped:
                del self.things[key]
            keys += dropped
        pids = []
        for table in after.tables:
            if table.pid not in self.columns:
                continue
            pids.append(table.pid)
            slots = {s.fd: (what(s, self.seen.get(s.thing)), s.cloexec) for s in table.slots}
            self.tables[table.pid] = Table(table.alive, table.who, slots)
        self.touched.append((tuple(pids), tuple(keys)))


def data(walk: Walk, graph=None, rows: Optional[List[Shown]] = None) -> dict:
    """What the page shows at each of the rows shown (every row of the walk
    where `rows` is None): each step's changes to the whole state. Only
    the calls a row shows mark a descriptor new or closed: what a call
    left out did is taken in silently; a band marks none."""
    rows = showing.rows(walk, True) if rows is None else rows
    start = rows[0].step.time if rows else 0.0
    stamps = wording.stamps([r.step.time - start for r in rows])
    drawn = set(showing.pids(rows))
    columns = [pid for pid in walk.columns if pid in drawn]
    states = _States(walk.rows, set(columns), [r.last.number for r in rows])
    tables: Dict[int, Table] = {}  # as the page has them after the step before
    things: Dict[str, dict] = {}
    leaving: List[str] = []  # what the step before freed, shown there as it was left
    before = 0  # the row whose state the page has
    out = []
    for row, stamp in zip(rows, stamps):
        number = row.last.number
        now_tables, now_things = states.at(number)
        pids, keys = states.between(before, number)
        before = number
        change: dict = {"who": "" if row.band else row.base.who, "text": row.text,
                        "note": row.note, "time": stamp}
        calls = [] if row.band else row.calls
        added = {a for c in calls for a in c.effect.added}
        removed = {r for c in calls for r in c.effect.removed}
        implicit = {(c.pid, fd) for c in calls for fd in c.effect.implicit}
        sets, dels, alive, closed, renamed, new = [], [], [], [], [], []
        prior: Dict[int, Optional[Table]] = {}  # the tables this step changes, as they were
        for pid in (p for p in columns if p in pids):
            table, was = now_tables.get(pid), tables.get(pid)
            if table is None:
                continue
            prior[pid] = was
            if was is None or was.who != table.who:
                renamed.append([pid, table.who])
            if was is None or was.alive != table.alive:
                alive.append([pid, table.alive])
            old = was.slots if was is not None and was.alive == table.alive else {}
            sets += [[pid, fd, w, cloexec] for fd, (w, cloexec) in table.slots.items()
                     if old.get(fd) != (w, cloexec)]
            dels += [[pid, fd] for fd in old if fd not in table.slots]
            tables[pid] = table
        for pid, fd in sorted(added):
            if pid in tables and fd in tables[pid].slots:
                new.append([pid, fd])
        for pid, fd in sorted(removed):
            was = prior[pid] if pid in prior else tables.get(pid)
            if was is None or fd not in was.slots:
                continue
            here = tables[pid].slots
            if fd not in here or (pid, fd) in implicit:
                closed.append([pid, fd, was.slots[fd][0], (pid, fd) in implicit])
        changed, gone, leaving = _things(now_things, things, keys, leaving, states)
        for key, value in (("set", sets), ("del", dels), ("alive", alive), ("closed", closed),
                           ("new", new), ("names", renamed), ("things", changed),
                           ("gone", gone)):
            if value:
                change[key] = value
        out.append(change)
    values = {"columns": [[pid, walk.names[pid][-1]] for pid in columns], "steps": out}
    if not out:
        values["empty"] = wording.touched_nothing(walk.folded, len(walk.hidden))
    if graph is not None and graph.edges:
        values["graph"] = {"heading": svg_graph.heading() + ": ",
                           "paragraph": graph.paragraph, "fix": graph.fix,
                           "cycle": [graph.names[p] for p in graph.cycle],
                           "root": graph.names.get(graph.root, "") if graph.root is not None
                           else ""}
    return values


def _things(now: Dict[str, moment.ThingView], things: Dict[str, dict], keys: Iterable[str],
            leaving: List[str], states: _States) -> Tuple[List[dict], List[str], List[str]]:
    """The things a step changes on the page (`things`, which it brings up to
    date): those alive as the new values, and those gone; and those it
    freed. A pipe freed since the step before is shown as it was left,
    with its counts at 0, as the picture shows it, though a later whole
    state of the rows it stands for no longer has it; it goes at the next."""
    changed, gone, freed = [], [], []
    order = states.order
    for key in sorted(set(keys) | set(leaving), key=lambda k: order.get(k, len(order))):
        view = now.get(key)
        if view is not None and _alive(view):
            value = _thing(view)
        elif key not in things:
            continue
        elif key not in leaving:
            value = _thing(view or states.seen[key], freed=True)
            freed.append(key)
        else:
            gone.append(key)
            del things[key]
            continue
        if things.get(key) != value:
            changed.append(value)
            things[key] = value
    return changed, gone, freed

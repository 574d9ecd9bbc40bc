"""A row's descriptor tables, as a picture: a column of numbered slots
per process, the pipes and FIFOs among them with the kernel's counts and
what they hold of what they can, an arrow from each slot to the end it
holds. The parts (a table, a pipe's box) serve the whole plumbing too
(svg_plumbing)."""

from typing import Dict, List, Optional, Sequence, Tuple

from ..model import model as kernel
from ..views import moment
from .canvas import (CHANNEL, COLOURS, FD_W, GAP, LINE, SLOT_H, SLOT_W, STRONG, THING_W, Box,
                    Canvas, Marks, chars, esc, tint)
from ..views.wording import number, wrap

# Where an arrow ends on a thing's box, by (key, mode): (left, right, y).
Ports = Dict[Tuple[str, str], Tuple[float, float, float]]


def slot_label(slot: moment.SlotView, thing: Optional[moment.ThingView]) -> str:
    """A slot's words, at most 10 characters: how it holds a channel, or
    what kind of thing it leads to (the whole name is in its title)."""
    if thing is not None and thing.kind in kernel.CHANNELS or \
            thing is None and slot.thing.startswith(("pipe:", "socket:")):
        return {"read": "read", "write": "write", "both": "read+write", "path": "O_PATH"}[
            slot.mode]
    if slot.mode == "path":
        return "O_PATH"
    kind = thing.kind if thing is not None else ""
    if slot.name in ("terminal", "/dev/null"):
        return slot.name
    return {"file": "file", "directory": "folder", "fifo": "FIFO", "socket": "socket",
            "device": "device"}.get(kind, slot.name if len(slot.name) <= 10 else "other")


def thing_height(thing: moment.ThingView) -> float:
    lines = 7 if thing.kind in ("pipe", "fifo") else 4 if thing.kind == "socketpair" else 2
    return lines * LINE + (20 if thing.kind in kernel.CHANNELS else 8)


def count_words(word: str, count: int, waiting: int, descriptors: int, marks: Marks,
                sent: int = 0) -> str:
    """"readers 1", "readers 1 · 3 fds", "writers 1 · waits", "writers 1 ·
    in a message" (an open file passed, and not received yet)."""
    if waiting:
        marks("waiting")
        return f"{word} {count} · waits"
    if sent and not descriptors:
        marks("flight")
        return f"{word} {count} · in a message"
    if descriptors != count:
        return f"{word} {count} · {descriptors} fds"
    return f"{word} {count}"


def bytes_words(thing: moment.ThingView) -> str:
    """"8 of 65,536 bytes": what it holds, of what it can."""
    return moment.held_words(thing, of=True)


def thing_box(canvas: Canvas, thing: moment.ThingView, x: float, y: float, colour: str,
              ports: Ports, marks: Marks, write_first: bool = False,
              path_low: bool = False) -> float:
    """A pipe's, FIFO's or socket pair's box (or a file's, for an O_PATH
    hold): its name, its ends, the kernel's counts and its bytes. Its
    height. `write_first`: the writing end listed above the reading one,
    as the open files that lead to them are, so that their arrows do not
    cross; `path_low`: an O_PATH hold's arrow comes to the box's foot, as
    its open file lies under the others."""
    add = canvas.add
    h = thing_height(thing)
    tip = thing.name + (f": {moment.counts_words(thing)}; {bytes_words(thing)}"
                        if thing.kind in ("pipe", "fifo") else "")
    add(f'<rect x="{x}" y="{y}" width="{THING_W}" height="{h}" rx="4" '
        f'fill="{tint(colour)}" stroke="{colour}"><title>{esc(tip)}</title></rect>')
    canvas.texts.append(Box(x, y, x + THING_W, y + h))
    kind = {"pipe": "", "fifo": "FIFO", "file": "file", "socketpair": ""}.get(
        thing.kind, thing.kind)
    title = thing.name.split(" ", 1) if thing.kind != "socketpair" else \
        ["socket pair", thing.name[12:]]
    lines = [title[0], title[1] if len(title) > 1 else kind]
    for i, piece in enumerate(wrap(lines[0], chars(THING_W - 6))[:1] + [lines[1]]):
        if piece:
            add(canvas.text(x + THING_W / 2, y + 14 + i * LINE, piece, anchor="middle",
                            fill=colour, weight="bold" if i == 0 else "", keep=False))
    ports[(thing.key, "path")] = (x, x + THING_W, y + h - 10 if path_low else y + 10)
    if thing.kind not in kernel.CHANNELS:
        for mode in ("read", "write", "both"):
            ports[(thing.key, mode)] = ports[(thing.key, "path")]
        return h
    line_y = y + 2 * LINE + 6
    add(f'<line x1="{x}" y1="{line_y}" x2="{x + THING_W}" y2="{line_y}" '
        f'stroke="{tint(colour, 0.6)}"/>')
    ends = (("read", "read end"), ("write", "write end")) if thing.kind != "socketpair" \
        else (("both", "ends"),)
    if write_first:
        ends = ends[::-1]
    for i, (mode, label) in enumerate(ends):
        py = line_y + 14 + i * LINE
        add(canvas.text(x + THING_W / 2, py, label, anchor="middle", fill=colour, keep=False))
        ports[(thing.key, mode)] = (x, x + THING_W, py - 4)
    ports.setdefault((thing.key, "both"), ports[(thing.key, ends[0][0])])
    ports.setdefault((thing.key, "read"), ports[(thing.key, "both")])
    ports.setdefault((thing.key, "write"), ports[(thing.key, "both")])
    if thing.kind == "socketpair":
        line_y += LINE + 6
        add(canvas.text(x + THING_W / 2, line_y + 14, moment.held_words(thing),
                        anchor="middle", fill="#333", keep=False))
        return h
    line_y += 2 * LINE + 6
    add(f'<line x1="{x}" y1="{line_y}" x2="{x + THING_W}" y2="{line_y}" '
        f'stroke="{tint(colour, 0.6)}"/>')
    marks("counts")
    counts = (count_words("readers", thing.readers, thing.waiting_readers,
                          thing.descriptors("read", "both"), marks, thing.in_flight[0]),
              count_words("writers", thing.writers, thing.waiting_writers,
                          thing.descriptors("write", "both"), marks, thing.in_flight[1]),
              bytes_words(thing))
    lost = _lost_or_waited(thing)
    for i, piece in enumerate(counts):
        strong = i in lost
        if strong:
            marks("strong")
        add(canvas.text(x + THING_W / 2, line_y + 14 + i * LINE, piece, anchor="middle",
                        weight="bold" if strong else "", fill=STRONG if strong else "#333",
                        keep=False))
    return h


def _lost_or_waited(thing: moment.ThingView) -> set:
    """Which of a pipe's three lines (readers, writers, bytes) say what a
    process waits on or what is lost, in red: no reader where a writer is
    (its write fails, or its open of a FIFO waits), no writer where a
    reader waits in its open, bytes that no reader is left to read, a pipe
    so full that a writer waits. Two zeros where no one holds it any more
    say only that it is gone."""
    strong = set()
    if thing.readers == 0 and thing.writers > 0:
        strong.add(0)
    if thing.writers == 0 and thing.waiting_readers:
        strong.add(1)
    if thing.bytes_known and thing.buffered and (thing.readers == 0 or
                                                  thing.buffered >= thing.capacity):
        strong.add(2)
    return strong


def table_header(name: str) -> List[str]:
    return wrap(name, chars(SLOT_W - 4))


def draw_table(canvas: Canvas, table: Optional[moment.TableView], name: str, colour: str,
               x: float, y0: float, header: float, snapshot: moment.Snapshot,
               marks: Marks) -> Dict[int, float]:
    """A process's table: its name, then a numbered slot for each
    descriptor. The y of each slot's middle, by descriptor."""
    add = canvas.add
    for k, piece in enumerate(table_header(name)):
        add(canvas.text(x + SLOT_W / 2, y0 + 12 + k * LINE, piece, anchor="middle",
                        fill=colour, weight="bold"))
    middles: Dict[int, float] = {}
    if table is None or not table.alive:
        add(canvas.text(x + SLOT_W / 2, y0 + header + 12,
                        "not yet" if table is None else "ended", anchor="middle",
                        fill="#888", style="italic"))
        return middles
    for k, slot in enumerate(table.slots):
        sy = y0 + header + k * SLOT_H
        thing = snapshot.thing(slot.thing)
        if slot.cloexec:
            marks("cloexec")
        dash = ' stroke-dasharray="2 2"' if slot.cloexec else ""
        tip = f"{slot.fd}: {moment.words(slot, snapshot)}" + \
            (f", {slot.origin}" if slot.origin else "") + \
            (", close-on-exec" if slot.cloexec else "")
        add(f'<g><title>{esc(tip)}</title><rect x="{x}" y="{sy}" width="{SLOT_W}" '
            f'height="{SLOT_H}" fill="white" stroke="{colour}"{dash}/>'
            f'<line x1="{x + FD_W}" y1="{sy}" x2="{x + FD_W}" y2="{sy + SLOT_H}" '
            f'stroke="{colour}"{dash}/>')
        add(canvas.text(x + FD_W / 2, sy + 13, str(slot.fd), anchor="middle", fill=colour,
                        weight="bold"))
        add(canvas.text(x + FD_W + 3, sy + 13, slot_label(slot, thing), fill="#333"))
        add("</g>")
        middles[slot.fd] = sy + SLOT_H / 2
    return middles


def arrow(canvas: Canvas, x1: float, y1: float, x2: float, y2: float, colour: str,
          dashed: bool = False) -> None:
    """A straight arrow between two columns; it lies in the gap between them."""
    dash = ' stroke-dasharray="4 3"' if dashed else ""
    canvas.add(f'<path d="M {x1:.1f} {y1:.1f} L {x2:.1f} {y2:.1f}" fill="none" '
               f'stroke="{colour}" stroke-width="1.3" marker-end="url(#head)"{dash}/>')
    canvas.lines.append((x1, y1, x2, y2))


class Strip:
    """One row's tables: a column of numbered slots per process, the pipes
    and FIFOs among them with the kernel's counts, an arrow from each slot
    to the end it holds. `known`: each channel's last view, for a slot
    whose pipe the row's own state leaves out."""

    def __init__(self, snapshot: moment.Snapshot, pids: Sequence[int], width: float,
                 names: Dict[int, str], colours: Dict[int, str], tag,
                 changed: Sequence[str] = (), pipe_colours: Optional[Dict[str, str]] = None,
                 known: Optional[Dict[str, moment.ThingView]] = None):
        self.snapshot = snapshot
        self.pids = list(pids)
        self.tables = [snapshot.table_of(pid) for pid in self.pids]
        self.names = names
        self.colours = colours
        self.pipe_colours = pipe_colours or {}
        self.tag = tag  # a process as its table is headed: with its pid, for any command
        held = list(dict.fromkeys([s.thing for t in self.tables if t is not None and t.alive
                                   for s in t.slots] + list(changed)))
        known = known or {}
        self.things = []
        for key in held:
            thing = snapshot.thing(key) or known.get(key)
            if thing is not None and thing.made and (
                    thing.kind in kernel.CHANNELS or any(m == "path" for _, _, m in thing.holders)):
                self.things.append(thing)
        self.view = _Joined(snapshot, self.things)
        # The other tables one under another, to the right of the things:
        # every arrow then lies in a gap between columns.
        self.bands = [[p] for p in self.pids[1:]] or [[]]
        self.header = max((len(table_header(self._name(p, t)))
                           for p, t in zip(self.pids, self.tables)), default=1) * LINE + 4
        rows = max((len(t.slots) if t and t.alive else 1 for t in self.tables), default=1)
        self.band_h = self.header + rows * SLOT_H + 8
        self.thing_h = [thing_height(t) for t in self.things]
        things_h = sum(self.thing_h) + GAP * max(0, len(self.things) - 1) + self.header
        self.height = max(self.band_h * len(self.bands), things_h) + 6
        self.width = SLOT_W + GAP + THING_W + (GAP + SLOT_W if len(self.pids) > 1 else 0)

    def _name(self, pid: int, table: Optional[moment.TableView]) -> str:
        return self.tag(pid, table.who) if table else self.names.get(pid, str(pid))

    def draw(self, canvas: Canvas, x0: float, y0: float, marks: Marks) -> None:
        add = canvas.add
        add('<g class="tables" data-step-tables="1">')
        thing_x = x0 + SLOT_W + GAP
        ports: Ports = {}
        y = y0 + self.header
        for thing, h in zip(self.things, self.thing_h):
            thing_box(canvas, thing, thing_x, y, self.pipe_colours.get(thing.key, CHANNEL),
                      ports, marks)
            y += h + GAP
        places = [(x0, y0)] + [(thing_x + THING_W + GAP, y0 + b * self.band_h)
                               for b in range(len(self.bands)) if self.bands[b]]
        for k, (pid, table) in enumerate(zip(self.pids, self.tables)):
            x, ty = places[k]
            colour = self.colour(pid)
            middles = draw_table(canvas, table, self._name(pid, table), colour, x, ty,
                                 self.header, self.view, marks)
            for slot in (table.slots if table is not None and table.alive else ()):
                thing = self.view.thing(slot.thing)
                if thing is None or (thing.key, slot.mode) not in ports:
                    continue
                left, right, py = ports[(thing.key, slot.mode)]
                on_left = x < thing_x
                if slot.mode == "path":
                    marks("path")
                arrow(canvas, x + SLOT_W if on_left else x, middles[slot.fd],
                      left - 1 if on_left else right + 1, py, colour, slot.mode == "path")
        add("</g>")

    def colour(self, pid: int) -> str:
        return self.colours.get(pid, COLOURS[0])


class _Joined(moment.Snapshot):
    """A row's state, with the channels it left out taken from before."""

    __slots__ = ()

    def __init__(self, snapshot: moment.Snapshot, things: Sequence[moment.ThingView]):
        extra = tuple(t for t in things if snapshot.thing(t.key) is None)
        super().__init__(snapshot.tables, snapshot.things + extra, snapshot.files)

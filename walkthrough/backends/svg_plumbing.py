"""The whole plumbing at one moment, as the systems textbooks draw it:
every live process's table in a column, the open files in the next (each
with its mode, O_NONBLOCK, and how many descriptors share it), every pipe
in the last (its readers, writers, and bytes of what it can hold), and an
arrow from each descriptor to its open file and from each open file to
its pipe's end. Drawn under a fork, an exec, the first row after a
child's closes, and the last row (see steps.Step.moment)."""

import statistics
from typing import Dict, List, Sequence, Tuple

from ..model import model as kernel
from ..views import moment
from .canvas import (CHANNEL, FILE_W, GAP, LINE, SLOT_H, SLOT_W, THING_W, Box, Canvas, Marks,
                    chars, esc)
from .svg_tables import Ports, arrow, draw_table, table_header, thing_box, thing_height
from ..views.wording import plural, wrap

MODES = {"read": "read", "write": "write", "both": "read+write", "path": "O_PATH"}
SPACE = 8  # between two boxes of a column


def fits(width: float) -> bool:
    return width >= SLOT_W + FILE_W + THING_W + 2 * GAP


def _file_lines(f: moment.FileView, descriptors: int) -> List[str]:
    first = MODES.get(f.mode, f.mode) + (f" · {descriptors} fds" if descriptors > 1 else "")
    lines = wrap(first, chars(FILE_W - 8))
    if f.nonblock:
        lines.append("O_NONBLOCK")
    if f.waiting:
        lines.append("open waits")
    return lines


def _spread(wanted: List[Tuple[float, float]], top: float) -> List[float]:
    """Tops for boxes (wanted top, height), in that order, as near the
    wanted tops as they can be with none over another."""
    placed: List[float] = []
    low = top
    for want, h in wanted:
        y = max(want, low)
        placed.append(y)
        low = y + h + SPACE
    return placed


class Plumbing:
    """Every live table, open file and pipe of a moment, wired."""

    def __init__(self, snapshot: moment.Snapshot, pids: Sequence[int], width: float,
                 colours: Dict[int, str], pipe_colours: Dict[str, str], tag):
        self.snapshot = snapshot
        self.colours, self.pipe_colours, self.tag = colours, pipe_colours, tag
        self.tables = [t for t in (snapshot.table_of(p) for p in pids)
                       if t is not None and t.alive]
        shown = {t.pid for t in self.tables}
        self.things = [t for t in snapshot.things if t.made and t.kind in kernel.CHANNELS
                       and (t.holders or t.waiting or t.readers or t.writers)]
        keys = {t.key for t in self.things}
        self.files = [f for f in snapshot.files if f.thing in keys and
                      (f.waiting or any(pid in shown for pid, _ in f.held))]
        spare = max(0.0, width - SLOT_W - FILE_W - THING_W)
        self.gap = min(56.0, max(GAP, spare / 2))
        self.width = SLOT_W + FILE_W + THING_W + 2 * self.gap
        self.headers = [len(table_header(tag(t.pid, t.who))) * LINE + 4 for t in self.tables]
        # The tables one under another; each open file and pipe as level
        # with what leads to it as the others let it be.
        tops, y = [], 0.0
        for t, header in zip(self.tables, self.headers):
            tops.append(y)
            y += header + len(t.slots) * SLOT_H + 10
        self.table_tops, tables_h = tops, y
        middle: Dict[Tuple[int, int], float] = {}
        for t, top, header in zip(self.tables, tops, self.headers):
            for k, slot in enumerate(t.slots):
                middle[(t.pid, slot.fd)] = top + header + k * SLOT_H + SLOT_H / 2
        self.file_lines = {}
        wanted = []
        for f in self.files:
            held = [middle[h] for h in f.held if h in middle]
            lines = _file_lines(f, len(held))
            self.file_lines[f.number] = lines
            h = len(lines) * LINE + 6
            wanted.append(((sum(held) / len(held) if held else 0.0) - h / 2, h))
        order = sorted(range(len(self.files)), key=lambda i: wanted[i][0])
        tops_f = _spread([wanted[i] for i in order], 0.0)
        self.file_top = {self.files[i].number: top for i, top in zip(order, tops_f)}
        self.file_h = {self.files[i].number: wanted[i][1] for i in order}
        wanted_t = []
        for thing in self.things:
            ins = [self.file_top[f.number] + self.file_h[f.number] / 2 for f in self.files
                   if f.thing == thing.key]
            # The ends' ports lie some 2.5 lines into the box.
            wanted_t.append(((sum(ins) / len(ins) if ins else 0.0) - 3 * LINE,
                             thing_height(thing)))
        # A pipe's box lists its ends in the order of the open files that
        # lead to them.
        self.write_first, self.path_low = set(), set()
        for thing in self.things:
            middle_of = {mode: [self.file_top[f.number] + self.file_h[f.number] / 2
                                for f in self.files if f.thing == thing.key and f.mode == mode]
                         for mode in ("read", "write", "both", "path")}
            if middle_of["read"] and middle_of["write"] and \
                    statistics.mean(middle_of["write"]) < statistics.mean(middle_of["read"]):
                self.write_first.add(thing.key)
            ends = middle_of["read"] + middle_of["write"] + middle_of["both"]
            if middle_of["path"] and ends and min(middle_of["path"]) > statistics.mean(ends):
                self.path_low.add(thing.key)
        order_t = sorted(range(len(self.things)), key=lambda i: wanted_t[i][0])
        tops_t = _spread([wanted_t[i] for i in order_t], 0.0)
        self.thing_top = {self.things[i].key: top for i, top in zip(order_t, tops_t)}
        bottoms = [tables_h] + [self.file_top[n] + self.file_h[n] for n in self.file_top] + \
            [self.thing_top[t.key] + thing_height(t) for t in self.things]
        self.height = max(bottoms) + 8

    @property
    def empty(self) -> bool:
        return not self.tables

    def draw(self, canvas: Canvas, x0: float, y0: float, marks: Marks) -> None:
        add = canvas.add
        marks("plumbing")
        add('<g class="plumbing" data-step-tables="1">')
        file_x = x0 + SLOT_W + self.gap
        thing_x = file_x + FILE_W + self.gap
        ports: Ports = {}
        for thing in self.things:
            colour = self.pipe_colours.get(thing.key, CHANNEL)
            thing_box(canvas, thing, thing_x, y0 + self.thing_top[thing.key], colour, ports,
                      marks, thing.key in self.write_first, thing.key in self.path_low)
        file_mid: Dict[int, float] = {}
        by_number = {f.number: f for f in self.files}
        for f in self.files:
            thing = self.snapshot.thing(f.thing)
            colour = self.pipe_colours.get(f.thing, CHANNEL)
            top = y0 + self.file_top[f.number]
            h = self.file_h[f.number]
            lines = self.file_lines[f.number]
            if f.nonblock:
                marks("nonblock")
            held = ", ".join(f"{self._who(pid)} fd {fd}" for pid, fd in f.held) or "none yet"
            tip = f"an open file of {thing.name if thing else f.thing}: " \
                  f"{MODES.get(f.mode, f.mode)}" + (", O_NONBLOCK" if f.nonblock else "") + \
                  f"; {plural(len(f.held), 'descriptor')}: {held}"
            add(f'<g><title>{esc(tip)}</title><rect x="{file_x}" y="{top}" width="{FILE_W}" '
                f'height="{h}" rx="8" fill="white" stroke="{colour}"/>')
            canvas.texts.append(Box(file_x, top, file_x + FILE_W, top + h))
            for i, piece in enumerate(lines):
                add(canvas.text(file_x + FILE_W / 2, top + 14 + i * LINE, piece,
                                anchor="middle", fill="#333", keep=False))
            add("</g>")
            file_mid[f.number] = top + h / 2
            port = ports.get((f.thing, f.mode))
            if port is not None:
                arrow(canvas, file_x + FILE_W, top + h / 2, port[0] - 1, port[2], colour,
                      f.mode == "path")
        for table, top, header in zip(self.tables, self.table_tops, self.headers):
            colour = self.colours.get(table.pid, "#333")
            middles = draw_table(canvas, table, self.tag(table.pid, table.who), colour, x0,
                                 y0 + top, header, self.snapshot, marks)
            for slot in table.slots:
                f = by_number.get(slot.description)
                if f is None or slot.fd not in middles:
                    continue
                if slot.mode == "path":
                    marks("path")
                arrow(canvas, x0 + SLOT_W, middles[slot.fd], file_x - 1, file_mid[f.number],
                      colour, slot.mode == "path")
        add("</g>")

    def _who(self, pid: int) -> str:
        table = self.snapshot.table_of(pid)
        return self.tag(pid, table.who) if table is not None else str(pid)


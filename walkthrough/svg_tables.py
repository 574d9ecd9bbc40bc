"""A row's descriptor tables, as a picture: a column of numbered slots
per process, the pipes and FIFOs among them with the kernel's counts, an
arrow from each slot to the end it holds."""

from typing import Dict, Optional, Sequence, Tuple

import model as kernel
import views
from canvas import (CHANNEL, COLOURS, FD_W, GAP, LINE, SLOT_H, SLOT_W, STRONG, THING_W, Canvas,
                    Marks, chars, esc)
from wording import wrap

def _slot_label(slot: views.SlotView, thing: Optional[views.ThingView]) -> str:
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


class Strip:
    """One row's tables: a column of numbered slots per process, the pipes
    and FIFOs among them with the kernel's counts, an arrow from each slot
    to the end it holds."""

    def __init__(self, snapshot: views.Snapshot, pids: Sequence[int], width: float,
                 names: Dict[int, str], colours: Dict[int, str], tag, changed: Sequence[str] = ()):
        self.snapshot = snapshot
        self.pids = list(pids)
        self.tables = [snapshot.table_of(pid) for pid in self.pids]
        self.names = names
        self.colours = colours
        self.tag = tag  # a process as its table is headed: with its pid, for any command
        held = {s.thing for t in self.tables if t is not None for s in t.slots} | set(changed)
        self.things = [t for t in snapshot.things if t.key in held and t.made and (
            t.kind in kernel.CHANNELS or any(m == "path" for _, _, m in t.holders))]
        per_band = max(1, int((width - SLOT_W - GAP - THING_W - GAP) // (SLOT_W + GAP)))
        self.bands = [self.pids[1:][i:i + per_band]
                      for i in range(0, max(1, len(self.pids) - 1), per_band)] or [[]]
        self.header = max((len(wrap(self.tag(p, t.who) if t else names.get(p, str(p)),
                                    chars(SLOT_W - 4)))
                           for p, t in zip(self.pids, self.tables)), default=1) * LINE + 4
        rows = max((len(t.slots) if t and t.alive else 1 for t in self.tables), default=1)
        self.band_h = self.header + rows * SLOT_H + 8
        self.thing_h = [self._thing_lines(t) * LINE + (20 if t.kind in kernel.CHANNELS else 8)
                        for t in self.things]
        things_h = sum(self.thing_h) + GAP * max(0, len(self.things) - 1) + self.header
        self.height = max(self.band_h * len(self.bands), things_h) + 6

    @staticmethod
    def _thing_lines(thing: views.ThingView) -> int:
        return 7 if thing.kind in ("pipe", "fifo") else 4 if thing.kind == "socketpair" else 2

    def draw(self, canvas: Canvas, x0: float, y0: float, marks: Marks) -> None:
        add = canvas.add
        add('<g class="tables" data-step-tables="1">')
        thing_x = x0 + SLOT_W + GAP
        ports: Dict[Tuple[str, str], Tuple[float, float, float]] = {}
        y = y0 + self.header
        for thing, h in zip(self.things, self.thing_h):
            self._thing(canvas, thing, thing_x, y, h, ports, marks)
            y += h + GAP
        places = [(x0, y0)] + [(thing_x + THING_W + GAP + i * (SLOT_W + GAP), y0 + b * self.band_h)
                               for b, band in enumerate(self.bands) for i in range(len(band))]
        for k, (pid, table) in enumerate(zip(self.pids, self.tables)):
            x, ty = places[k]
            self._table(canvas, pid, table, x, ty, thing_x, ports, marks, k)
        add("</g>")

    def _thing(self, canvas: Canvas, thing: views.ThingView, x: float, y: float, h: float,
               ports, marks: Marks) -> None:
        add = canvas.add
        add(f'<rect x="{x}" y="{y}" width="{THING_W}" height="{h}" rx="4" '
            f'fill="#f3ecdd" stroke="{CHANNEL}"><title>{esc(thing.name)}</title></rect>')
        kind = {"pipe": "", "fifo": "FIFO", "file": "file", "socketpair": ""}.get(
            thing.kind, thing.kind)
        title = thing.name.split(" ", 1) if thing.kind != "socketpair" else \
            ["socket pair", thing.name[12:]]
        lines = [title[0], title[1] if len(title) > 1 else kind]
        for i, piece in enumerate(wrap(lines[0], chars(THING_W - 6))[:1] + [lines[1]]):
            if piece:
                add(canvas.text(x + THING_W / 2, y + 14 + i * LINE, piece, anchor="middle",
                                fill=CHANNEL, weight="bold" if i == 0 else ""))
        ports[(thing.key, "path")] = (x, x + THING_W, y + 10)
        if thing.kind not in kernel.CHANNELS:
            for mode in ("read", "write", "both"):
                ports[(thing.key, mode)] = ports[(thing.key, "path")]
            return
        line_y = y + 2 * LINE + 6
        add(f'<line x1="{x}" y1="{line_y}" x2="{x + THING_W}" y2="{line_y}" stroke="#d9c9a3"/>')
        ends = (("read", "read end"), ("write", "write end")) if thing.kind != "socketpair" \
            else (("both", "ends"),)
        for i, (mode, label) in enumerate(ends):
            py = line_y + 14 + i * LINE
            add(canvas.text(x + THING_W / 2, py, label, anchor="middle", fill=CHANNEL))
            ports[(thing.key, mode)] = (x, x + THING_W, py - 4)
        ports.setdefault((thing.key, "both"), ports[(thing.key, ends[0][0])])
        ports.setdefault((thing.key, "read"), ports[(thing.key, "both")])
        ports.setdefault((thing.key, "write"), ports[(thing.key, "both")])
        if thing.kind == "socketpair":
            line_y += LINE + 6
            add(canvas.text(x + THING_W / 2, line_y + 14, f"{thing.buffered} bytes",
                            anchor="middle", fill="#333"))
            return
        line_y += 2 * LINE + 6
        add(f'<line x1="{x}" y1="{line_y}" x2="{x + THING_W}" y2="{line_y}" stroke="#d9c9a3"/>')
        marks("counts")
        counts = (self._count("readers", thing.readers, thing.waiting_readers,
                              thing.descriptors("read", "both"), marks),
                  self._count("writers", thing.writers, thing.waiting_writers,
                              thing.descriptors("write", "both"), marks),
                  f"{thing.buffered} bytes")
        for i, piece in enumerate(counts):
            strong = (i == 1 and thing.writers == 0) or (i == 0 and thing.readers == 0) \
                or (i == 2 and thing.buffered > 0)
            if strong:
                marks("strong")
            add(canvas.text(x + THING_W / 2, line_y + 14 + i * LINE, piece, anchor="middle",
                            weight="bold" if strong else "", fill=STRONG if strong else "#333"))

    @staticmethod
    def _count(word: str, count: int, waiting: int, descriptors: int, marks: Marks) -> str:
        if waiting:
            marks("waiting")
            return f"{word} {count} · waits"
        if descriptors != count:
            return f"{word} {count} · {descriptors} fds"
        return f"{word} {count}"

    def _table(self, canvas: Canvas, pid: int, table: Optional[views.TableView], x: float,
               y0: float, thing_x: float, ports, marks: Marks, index: int) -> None:
        add = canvas.add
        colour = self.colour(pid)
        name = self.tag(pid, table.who) if table is not None else self.names.get(pid, str(pid))
        for k, piece in enumerate(wrap(name, chars(SLOT_W - 4))):
            add(canvas.text(x + SLOT_W / 2, y0 + 12 + k * LINE, piece, anchor="middle",
                            fill=colour, weight="bold"))
        if table is None or not table.alive:
            add(canvas.text(x + SLOT_W / 2, y0 + self.header + 12,
                            "not yet" if table is None else "ended", anchor="middle",
                            fill="#888", style="italic"))
            return
        for k, slot in enumerate(table.slots):
            sy = y0 + self.header + k * SLOT_H
            thing = self.snapshot.thing(slot.thing)
            if slot.cloexec:
                marks("cloexec")
            dash = ' stroke-dasharray="2 2"' if slot.cloexec else ""
            tip = f"{slot.fd}: {views.words(slot, self.snapshot)}" + \
                (f", {slot.origin}" if slot.origin else "") + \
                (", close-on-exec" if slot.cloexec else "")
            add(f'<g><title>{esc(tip)}</title><rect x="{x}" y="{sy}" width="{SLOT_W}" '
                f'height="{SLOT_H}" fill="white" stroke="{colour}"{dash}/>'
                f'<line x1="{x + FD_W}" y1="{sy}" x2="{x + FD_W}" y2="{sy + SLOT_H}" '
                f'stroke="{colour}"{dash}/>')
            add(canvas.text(x + FD_W / 2, sy + 13, str(slot.fd), anchor="middle", fill=colour,
                            weight="bold"))
            add(canvas.text(x + FD_W + 3, sy + 13, _slot_label(slot, thing), fill="#333"))
            add("</g>")
            if thing is None or (thing.key, slot.mode) not in ports:
                continue
            left, right, py = ports[(thing.key, slot.mode)]
            on_left = x < thing_x
            sx = x + SLOT_W if on_left else x
            tx = left - 1 if on_left else right + 1
            if slot.mode == "path":
                marks("path")
            path_dash = ' stroke-dasharray="4 3"' if slot.mode == "path" else ""
            add(f'<path d="M {sx} {sy + SLOT_H / 2} L {tx} {py}" fill="none" '
                f'stroke="{colour}" stroke-width="1.3" marker-end="url(#head)"{path_dash}/>')

    def colour(self, pid: int) -> str:
        return self.colours.get(pid, COLOURS[0])



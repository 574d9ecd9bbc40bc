"""Draws a walkthrough: a timeline for the terminal, one column per process,
and the picture, an SVG sequence diagram with the descriptor tables under
the rows that change them. No text is ever cut: it wraps, and every row's
whole line is in its <title> too. The picture knows every box it draws, and
puts each label of a cause where no text, bar, curve or other label lies."""

import html
import statistics
import textwrap
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import model as kernel
import views
import wording
from notes_fds import quoted_bytes
from steps import Cause, Step, Walk

# --- The terminal -----------------------------------------------------------------

BOLD, DIM, WAIT, STATE, RESET = "\033[1m", "\033[2m", "\033[1;33m", "\033[36m", "\033[0m"


def _paint(text: str, style: str, colour: bool) -> str:
    return f"{style}{text}{RESET}" if colour and text else text


def wrap(text: str, width: int) -> List[str]:
    """Lines of at most `width` characters; every character of the text is
    on one of them (a word longer than a line is split, never dropped)."""
    return textwrap.wrap(text, max(8, width), break_on_hyphens=False) or [""]


def holders_text(thing: views.ThingView, modes: Tuple[str, ...]) -> str:
    """"pipe fd 3, pipe's child fd 0 and fd 3": who holds the thing how."""
    by: Dict[Tuple[str, int], List[int]] = {}
    pids = thing.pids or (0,) * len(thing.holders)
    for (who, fd, mode), pid in zip(thing.holders, pids):
        if mode in modes:
            by.setdefault((who, pid), []).append(fd)
    parts = []
    for (who, _), numbers in by.items():
        numbers = sorted(numbers)
        listed = ", ".join(f"fd {n}" for n in numbers[:-1])
        listed = f"{listed} and fd {numbers[-1]}" if listed else f"fd {numbers[-1]}"
        parts.append(f"{who} {listed}")
    parts += [f"{who}, waiting in its open" for who, mode, _ in thing.waiting if mode in modes]
    return ", ".join(parts) or "no one"


def state_text(snapshot: views.Snapshot, keys: Optional[Sequence[str]] = None) -> str:
    """Who holds each pipe or FIFO, the kernel's counts and what is in it,
    in one line."""
    parts = []
    for thing in snapshot.things:
        if keys is not None and thing.key not in keys or not thing.made:
            continue
        if thing.kind == "socketpair":
            parts.append(f"{thing.name}: held by {holders_text(thing, kernel.MODES)}; "
                         f"{thing.buffered} bytes in it")
        elif thing.kind in ("pipe", "fifo"):
            outside = "" if thing.made else "; others outside the trace may hold it too"
            parts.append(f"{thing.name}: read by {holders_text(thing, ('read', 'both'))}; "
                         f"written by {holders_text(thing, ('write', 'both'))}; "
                         f"{views.counts_words(thing)}; {thing.buffered} bytes in it{outside}")
        elif thing.holders and thing.made and any(m == "path" for _, _, m in thing.holders):
            parts.append(f"{thing.name}: held by {holders_text(thing, kernel.MODES)}")
    return " | ".join(parts)


def _changed_keys(step: Step) -> Optional[List[str]]:
    keys = list(step.effect.counts)
    if step.effect.thing is not None and step.effect.thing.key not in keys:
        keys.append(step.effect.thing.key)
    return keys or None


def timeline(walk: Walk, title: str, width: int = 120, colour: bool = False) -> str:
    """The rows: microseconds since the first, then the call and a note in
    the column of the process that made it. Waits stand out; under a row
    that changed who holds a pipe, who holds it now."""
    steps, columns = walk.rows, walk.columns
    start = steps[0].time if steps else 0.0
    gutter = 9
    column = max(30, (width - gutter) // max(1, len(columns)))
    lines = [_paint(title, BOLD, colour), ""]
    header = f"{'µs':>7}  " + "".join(f"{walk.column_name(pid):<{column}}" for pid in columns)
    lines.append(_paint(header.rstrip(), BOLD, colour))
    for step in steps:
        at = columns.index(step.pid)
        style = WAIT if step.waited is not None else DIM
        rows: List[Tuple[str, str]] = [(t, "") for t in wrap(step.text, column - 2)]
        rows += [("  " + w, style) for w in wrap(step.note, column - 4)] if step.note else []
        if step.changed and step.after is not None:
            state = state_text(step.after, _changed_keys(step) if len(columns) > 2 else None)
            if state:
                rows += [("  " + w, STATE) for w in wrap("» " + state, column - 4)]
        for i, (piece, piece_style) in enumerate(rows):
            stamp = f"{(step.time - start) * 1e6:7.0f}  " if i == 0 else " " * gutter
            indent = " " * (column * at)
            lines.append(stamp + indent + _paint(piece, piece_style, colour))
    return "\n".join(lines) + "\n"


# --- Boxes: what the picture has drawn where ------------------------------------------

FONT = "DejaVu Sans Mono, Liberation Mono, Menlo, Consolas, monospace"
SIZE = 12  # no text is smaller
CHAR = 7.3  # the advance of one character at 12 px in those fonts, a little over
ASCENT, DESCENT = 10, 3  # of a 12 px line about its baseline


@dataclass(frozen=True)
class Box:
    x0: float
    y0: float
    x1: float
    y1: float

    def meets(self, other: "Box", margin: float = 0.0) -> bool:
        return self.x0 < other.x1 + margin and other.x0 < self.x1 + margin and \
            self.y0 < other.y1 + margin and other.y0 < self.y1 + margin

    def holds(self, x: float, y: float, margin: float = 0.0) -> bool:
        return self.x0 - margin <= x <= self.x1 + margin and \
            self.y0 - margin <= y <= self.y1 + margin


def text_box(x: float, y: float, text: str, anchor: str = "start", size: float = SIZE) -> Box:
    width = len(text) * CHAR * size / SIZE
    left = {"start": x, "middle": x - width / 2, "end": x - width}[anchor]
    return Box(left, y - ASCENT * size / SIZE, left + width, y + DESCENT * size / SIZE)


def cubic(points: Tuple[Tuple[float, float], ...]) -> List[Tuple[float, float]]:
    """Points along the curve, no two more than a pixel or two apart."""
    (x0, y0), (x1, y1), (x2, y2), (x3, y3) = points
    reach = abs(x1 - x0) + abs(x2 - x1) + abs(x3 - x2) + abs(y1 - y0) + abs(y2 - y1) + \
        abs(y3 - y2)
    samples = max(32, int(reach / 1.5))
    out = []
    for i in range(samples + 1):
        t = i / samples
        a, b, c, d = (1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3
        out.append((a * x0 + b * x1 + c * x2 + d * x3, a * y0 + b * y1 + c * y2 + d * y3))
    return out


class Canvas:
    """The SVG's elements, and the boxes of the texts, bars and labels among
    them, so that a label can be put where nothing lies."""

    def __init__(self):
        self.out: List[str] = []
        self.texts: List[Box] = []  # every text, label or bar
        self.curves: List[List[Tuple[float, float]]] = []

    def add(self, element: str) -> None:
        self.out.append(element)

    def text(self, x: float, y: float, text: str, *, anchor: str = "start", fill: str = "#111",
             weight: str = "", style: str = "", size: float = SIZE, keep: bool = True) -> str:
        extra = (f' font-weight="{weight}"' if weight else "") + \
            (f' font-style="{style}"' if style else "") + \
            (f' font-size="{size:g}"' if size != SIZE else "")
        if keep:
            self.texts.append(text_box(x, y, text, anchor, size))
        return (f'<text x="{x:.0f}" y="{y:.0f}" text-anchor="{anchor}" fill="{fill}"{extra}>'
                f'{_esc(text)}</text>')

    def free(self, box: Box, margin: float = 1.0) -> bool:
        if any(box.meets(t, margin) for t in self.texts):
            return False
        return not any(box.holds(x, y, margin + 1) for curve in self.curves for x, y in curve)


def _esc(text: str) -> str:
    return html.escape(text, quote=True)


def _chars(pixels: float) -> int:
    return int(pixels // CHAR)


def _time(seconds: float, digits: int = 2) -> str:
    micros = seconds * 1e6
    if micros < 10000:
        return f"{micros:.0f} µs"
    if micros >= 100000:
        digits = min(digits, 1)
    return f"{micros / 1000:.{digits}f} ms"


# --- The picture ------------------------------------------------------------------

WIDTH = 780  # a README's column: drawn at its own size there, text stays 12 px
LINE = 15
PAD = 8
TIME_RIGHT, AXIS = 60, 66
LANES_LEFT = 78
LANE_STEP = (56, 24)  # the room between two lanes: at most, at least
MOST_LANES = 16  # beyond this many, rows name their process instead of a lane
SLOT_W, SLOT_H, FD_W, THING_W, GAP = 100, 17, 18, 134, 16
COLOURS = ("#1f4e79", "#2e6b30", "#7a3b8f", "#8a5a00", "#00626b", "#7b2d26")
CHANNEL = "#7a5c1f"
CAUSE = "#a0307a"
STRONG = "#b03a00"
BREAK_H = 22  # the room a break in the time axis takes
WAIT_FILL, WAIT_EDGE = "#f2b84b", "#a66f00"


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


class Marks:
    """Which marks a picture uses, for its legend."""

    def __init__(self):
        self.used = set()

    def __call__(self, mark: str) -> None:
        self.used.add(mark)


def legend(marks: Marks, channel: str) -> str:
    used = marks.used
    parts = ["One row per system call, signal or end, in the order strace saw them, evenly "
             "spaced and not to scale" + (": a break in the time axis marks a wait far longer "
                                          "than the steps around it." if "break" in used else
                                          ".")]
    if "wait" in used:
        parts.append("An orange bar is a process waiting in a call.")
    arrows = []
    if "crossing" in used:
        arrows.append(f"blue arrows are bytes and ends through {channel}" +
                      (" (a cross: a write refused)" if "refused" in used else ""))
    if "cause" in used:
        arrows.append("purple ones one process's step causing another's")
    if arrows:
        text = "; ".join(arrows) + "."
        parts.append(text[0].upper() + text[1:])
    if "tables" in used:
        slots = []
        if "cloexec" in used:
            slots.append("a dotted slot closes on exec")
        if "path" in used:
            slots.append("a dashed arrow is an O_PATH hold, which opens nothing")
        parts.append("Under each row that changes who holds a pipe: the descriptor tables "
                     "after it" + (f" ({'; '.join(slots)})" if slots else "") + ".")
    if "counts" in used:
        text = ("In a pipe's box, readers and writers are the kernel's counts of open files: "
                "a dup or a fork adds descriptors (fds), not readers")
        if "waiting" in used:
            text += "; an open of a FIFO that waits counts already"
        parts.append(text + ".")
    if "strong" in used:
        parts.append("Bold red: what a read or a write waits on, no reader or no writer left, "
                     "or bytes waiting.")
    return " ".join(parts)


class _Strip:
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
                                    _chars(SLOT_W - 4)))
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
            f'fill="#f3ecdd" stroke="{CHANNEL}"><title>{_esc(thing.name)}</title></rect>')
        kind = {"pipe": "", "fifo": "FIFO", "file": "file", "socketpair": ""}.get(
            thing.kind, thing.kind)
        title = thing.name.split(" ", 1) if thing.kind != "socketpair" else \
            ["socket pair", thing.name[12:]]
        lines = [title[0], title[1] if len(title) > 1 else kind]
        for i, piece in enumerate(wrap(lines[0], _chars(THING_W - 6))[:1] + [lines[1]]):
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
        for k, piece in enumerate(wrap(name, _chars(SLOT_W - 4))):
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
            add(f'<g><title>{_esc(tip)}</title><rect x="{x}" y="{sy}" width="{SLOT_W}" '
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


_MARKERS = ''.join(
    f'<marker id="{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="{size}" '
    f'markerHeight="{size}" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
    f'fill="{fill}"/></marker>'
    for name, size, fill in (("head", 6, "context-stroke"), ("pipe-head", 7, "#1f4e79"),
                             ("cause-head", 7, CAUSE)))


class _Row:
    """Where one step goes: its top, its height, its text as wrapped."""

    def __init__(self, step: Step, top: float, text_x: float, strip: Optional[_Strip]):
        self.step = step
        self.top = top
        self.strip = strip
        width = _chars(WIDTH - 8 - text_x)
        self.call = wrap(step.text, width)
        self.note = wrap(step.note, width) if step.note else []
        self.text_h = (len(self.call) + len(self.note)) * LINE + PAD + 4
        self.height = self.text_h + (strip.height + 4 if strip else 0)

    @property
    def anchor(self) -> float:
        """The y of the row's point on its lane."""
        return self.top + 12


class _Sequence:
    """The sequence diagram, laid out once and drawn part by part."""

    def __init__(self, walk: Walk, channel: str, title: str, footer: str = "",
                 rows: Optional[List[Step]] = None, tables: str = "changes"):
        """`rows`: a run of the walk's rows, where a page keeps a long walk in
        slices; the lanes are the whole walk's."""
        self.walk = walk
        self.steps = walk.rows if rows is None else rows
        self.channel, self.title = channel, title
        self.footer = footer
        self.by_number = {s.number: s for s in self.steps}
        # "changes": tables under every row that changes a pipe's holders or
        # bytes; "descriptors": only where a descriptor came or went; "none":
        # none, where a page shows them beside the picture.
        self.tables = tables
        self.columns = list(walk.columns)
        # A table not there yet is headed as its process begins: "pipe's child".
        self.names = {pid: walk.tag(pid, walk.names[pid][0]) for pid in self.columns}
        self.colour_of = {pid: COLOURS[i % len(COLOURS)] for i, pid in enumerate(self.columns)}
        # Lanes: the first process, the channels, then the others, as a
        # textbook puts the pipe between them.
        self.channels = self._channels()
        self.lanes = 0 < len(self.columns) and len(self.columns) + len(self.channels) <= MOST_LANES
        order = self.columns[:1] + [f"channel {k}" for k in self.channels] + self.columns[1:]
        step = max(LANE_STEP[1], min(LANE_STEP[0], (WIDTH * 0.4 - LANES_LEFT) /
                                     max(1, len(order))))
        self.x_of: Dict[object, float] = {}
        if self.lanes:
            for i, key in enumerate(order):
                self.x_of[key] = round(LANES_LEFT + step * (i + 0.5))
            self.text_x = round(LANES_LEFT + step * len(order) + 14)
        else:
            self.text_x = LANES_LEFT + 90  # the process's name goes before each row
        self.start = walk.rows[0].time if walk.rows else 0.0
        self.marks = Marks()
        self.canvas = Canvas()
        gaps = [b.time - a.time for a, b in zip(self.steps, self.steps[1:])]
        typical = statistics.median([g for g in gaps if g > 0] or [0.0])
        self.breaks = {b.number: b.time - a.time for a, b in zip(self.steps, self.steps[1:])
                       if b.time - a.time > 0.001 and b.time - a.time > 20 * typical}

    def _channels(self) -> List[str]:
        keys: List[str] = []
        for step in self.steps:
            thing = step.effect.thing
            if step.crossing and thing is not None and thing.key not in keys:
                keys.append(thing.key)
        if not keys:
            for step in self.steps:
                for thing in (step.after.things if step.after else ()):
                    if thing.kind in kernel.CHANNELS and thing.key not in keys:
                        keys.append(thing.key)
        return keys[:4]

    def _strip_pids(self, step: Step) -> List[int]:
        if len(self.columns) <= 3:
            return list(self.columns)
        keys = set(step.effect.counts) | ({step.effect.thing.key} if step.effect.thing else set())
        pids = [step.pid]
        for thing in step.after.things:
            if thing.key in keys:
                pids += [p for p in thing.pids if p not in pids]
        for pid, _ in step.effect.added + step.effect.removed:
            if pid not in pids:
                pids.append(pid)
        return [p for p in self.columns if p in pids]

    def layout(self) -> None:
        y = self._head()
        self.rows: List[_Row] = []
        for step in self.steps:
            if step.number in self.breaks:
                y += BREAK_H
                self.marks("break")
            strip = None
            wanted = step.changed if self.tables == "changes" else \
                bool(step.effect.added or step.effect.removed) if self.tables == "descriptors" \
                else False
            if wanted and step.after is not None:
                strip = _Strip(step.after, self._strip_pids(step), WIDTH - 8 - self.text_x,
                               self.names, self.colour_of, self.walk.tag,
                               list(step.effect.counts))
                self.marks("tables")
            self.rows.append(_Row(step, y, self.text_x, strip))
            y += self.rows[-1].height
        self.footer_y = y + 24
        self.footer_lines = [piece for paragraph in self.footer.splitlines()
                             for piece in wrap(paragraph, _chars(WIDTH - 16)) + [""]]
        y += len(self.footer_lines) * LINE + (24 if self.footer_lines else 0)
        self.height = y + 24
        self.anchor = {row.step.number: row.anchor for row in self.rows}

    def _head(self) -> float:
        """The title, the legend (written once the marks are known) and the
        lanes' names; where the rows begin."""
        self.head_y = 12
        self.title_lines = wrap(self.title, _chars(WIDTH - 16) * 12 // 15)
        y = self.head_y + 19 * len(self.title_lines)
        walk = self.walk
        self.folded_lines = []
        if walk.folded or walk.hidden:
            left = wording.left_out(walk.folded, len(walk.hidden)) + "."
            self.folded_lines = wrap(left, _chars(WIDTH - 16))
        y += LINE * len(self.folded_lines)
        self.legend_y = y
        # The legend's room: as long as the longest it could be.
        probe = Marks()
        probe.used = {"break", "wait", "crossing", "refused", "cause", "tables", "cloexec",
                      "path", "counts", "waiting", "strong"}
        y += LINE * len(wrap(legend(probe, self.channel), _chars(WIDTH - 16)))
        y += 14
        self.boxes_y = y
        self.boxes: List[Tuple[float, float, str, str, str]] = []  # x, y, name, stroke, fill
        if self.lanes:
            y = self._place_boxes(y)
        return y

    def _place_boxes(self, top: float) -> float:
        """The lanes' names, each over its lane, in as many rows as it takes
        for no name to lie over another; where the rows begin under them."""
        wanted = [(self.x_of[pid], self.walk.column_name(pid), self.colour_of[pid], "#e4ecf5")
                  for pid in self.columns]
        names = [self.channel] if len(self.channels) <= 1 else \
            [self._thing_name(k) for k in self.channels]
        for key, name in zip(self.channels or [""], names):
            wanted.append((self.x_of.get(f"channel {key}", self.x_of[self.columns[0]]), name,
                           CHANNEL, "#f3ecdd"))
        levels: List[List[Tuple[float, float]]] = []
        heights: List[float] = []
        placed = []
        for x, name, stroke, fill in wanted:
            lines = wrap(name, _chars(BOX_W))
            width = max(len(line) for line in lines) * CHAR + 12
            left, right = x - width / 2, x + width / 2
            level = next((i for i, spans in enumerate(levels)
                          if all(right + 4 <= a or b + 4 <= left for a, b in spans)), None)
            if level is None:
                levels.append([])
                heights.append(0)
                level = len(levels) - 1
            levels[level].append((left, right))
            heights[level] = max(heights[level], len(lines) * LINE + 8)
            placed.append((level, x, name, stroke, fill))
        tops = [top]
        for h in heights:
            tops.append(tops[-1] + h + 6)
        for level, x, name, stroke, fill in placed:
            self.boxes.append((x, tops[level], name, stroke, fill))
        return tops[-1] + 10

    def _draw_head(self) -> None:
        c = self.canvas
        y = self.head_y
        for piece in self.title_lines:
            y += 19
            c.add(c.text(8, y, piece, weight="bold", size=15))
        for piece in self.folded_lines:
            y += LINE
            c.add(c.text(8, y, piece, fill="#555", style="italic"))
        y = self.legend_y
        for piece in wrap(legend(self.marks, self.channel), _chars(WIDTH - 16)):
            y += LINE
            c.add(c.text(8, y, piece, fill="#444"))
        for x, y, name, stroke, fill in self.boxes:
            self._box(x, y, name, name, stroke, fill)

    def _thing_name(self, key: str) -> str:
        for step in self.steps:
            thing = step.after.thing(key) if step.after else None
            if thing is not None:
                return thing.name
        return key

    def _box(self, x: float, y: float, whole: str, name: str, stroke: str, fill: str) -> None:
        c = self.canvas
        lines = wrap(name, _chars(BOX_W))
        width = max(len(line) for line in lines) * CHAR + 12
        c.add(f'<g><title>{_esc(whole)}</title><rect x="{x - width / 2:.0f}" y="{y}" '
              f'width="{width:.0f}" height="{len(lines) * LINE + 8}" rx="4" fill="{fill}" '
              f'stroke="{stroke}"/>')
        c.texts.append(Box(x - width / 2, y, x + width / 2, y + len(lines) * LINE + 8))
        for i, piece in enumerate(lines):
            c.add(c.text(x, y + 15 + i * LINE, piece, anchor="middle", fill=stroke,
                         weight="bold", keep=False))
        c.add("</g>")

    def _backgrounds(self) -> None:
        """Every other row shaded, each a target for the page to mark."""
        for i, row in enumerate(self.rows):
            fill = "#f6f7f9" if i % 2 else "white"
            self.canvas.add(f'<rect class="row" id="row-{row.step.number}" x="0" y="{row.top}" '
                            f'width="{WIDTH}" height="{row.height}" fill="{fill}"/>')

    def _axis(self) -> None:
        c = self.canvas
        if not self.rows:
            return
        first, last = self.rows[0].anchor, self.rows[-1].anchor
        c.add(f'<line x1="{AXIS}" y1="{first}" x2="{AXIS}" y2="{last}" stroke="#999"/>')
        for row in self.rows:
            if row.step.number not in self.breaks:
                continue
            gap, my = self.breaks[row.step.number], row.top - BREAK_H / 2
            c.add(f'<g class="break"><title>{_esc(_time(gap))} pass here, far more than '
                  f'between the rows around</title>'
                  f'<rect x="{AXIS - 6}" y="{my - 6}" width="12" height="12" fill="white"/>'
                  f'<line x1="{AXIS - 7}" y1="{my - 1}" x2="{AXIS + 7}" y2="{my - 7}" '
                  f'stroke="#555"/><line x1="{AXIS - 7}" y1="{my + 6}" x2="{AXIS + 7}" '
                  f'y2="{my}" stroke="#555"/>' +
                  c.text(TIME_RIGHT - 2, my + 4, _time(gap, 1), anchor="end", fill=WAIT_EDGE,
                         style="italic") + '</g>')

    def _lifelines(self) -> None:
        if not self.lanes or not self.rows:
            return
        c = self.canvas
        span: Dict[int, Tuple[float, float]] = {}
        for row in self.rows:
            first, last = span.get(row.step.pid, (row.anchor, row.anchor))
            span[row.step.pid] = (min(first, row.anchor), max(last, row.anchor))
        for pid in self.columns:
            if pid in span:
                x = self.x_of[pid]
                c.add(f'<line x1="{x}" y1="{span[pid][0] - 10}" x2="{x}" y2="{span[pid][1] + 6}" '
                      f'stroke="{self.colour_of[pid]}" stroke-width="1.5"/>')
        for key in self.channels:
            x = self.x_of[f"channel {key}"]
            c.add(f'<line x1="{x}" y1="{self.rows[0].anchor - 14}" x2="{x}" '
                  f'y2="{self.height - 12}" stroke="{CHANNEL}" stroke-width="1.5" '
                  f'stroke-dasharray="6 4"/>')

    def _waits(self) -> None:
        """From the row where a call began to the row where it returned."""
        if not self.lanes:
            return
        c = self.canvas
        begun: Dict[int, Step] = {}
        last = self.rows[-1].anchor if self.rows else 0
        ended = set()
        for step in self.steps:
            if step.begins:
                begun[id(step.event)] = step
            elif step.ends and id(step.event) in begun:
                ended.add(id(step.event))
                self._bar(begun[id(step.event)], self.anchor[step.number], step.waited)
        for key, step in begun.items():
            if key not in ended and step.event.pending:
                self._bar(step, last, None)

    def _bar(self, begun: Step, y2: float, waited: Optional[float]) -> None:
        c = self.canvas
        y1 = self.anchor[begun.number]
        x = self.x_of[begun.pid]
        self.marks("wait")
        how = f"waits {_time(waited)}" if waited is not None else "still waits as the trace ends"
        c.add(f'<rect x="{x - 5}" y="{y1}" width="10" height="{max(4, y2 - y1)}" '
              f'fill="{WAIT_FILL}" stroke="{WAIT_EDGE}"><title>{_esc(how)}</title></rect>')
        c.texts.append(Box(x - 5, y1, x + 5, y1 + max(4, y2 - y1)))

    def _row(self, row: _Row) -> None:
        c = self.canvas
        step, cy = row.step, row.anchor
        colour = self.colour_of[step.pid]
        whole = f"{step.who}: {step.text}" + (f" — {step.note}" if step.note else "")
        c.add(f'<g class="step" id="step-{step.number}" data-step="{step.number}">'
              f'<title>{_esc(whole)}</title>')
        c.add(c.text(TIME_RIGHT, cy + 4, _time(step.time - self.start), anchor="end",
                     fill="#555"))
        if self.lanes:
            c.add(f'<circle cx="{self.x_of[step.pid]}" cy="{cy}" r="3.5" fill="{colour}"/>')
        else:
            c.add(c.text(LANES_LEFT, cy + 4, step.who[:12], fill=colour, weight="bold"))
        c.add(f'<rect x="{self.text_x - 6}" y="{row.top + 3}" width="3" '
              f'height="{row.text_h - 6}" fill="{colour}"/>')
        ty = row.top + 16
        for piece in row.call:
            c.add(c.text(self.text_x, ty, piece, fill="#111"))
            ty += LINE
        for piece in row.note:
            c.add(c.text(self.text_x, ty, piece, fill=colour, style="italic"))
            ty += LINE
        c.add("</g>")
        if row.strip:
            c.add(f'<g class="strip" data-strip="{step.number}">')
            row.strip.draw(c, self.text_x, row.top + row.text_h, self.marks)
            c.add("</g>")

    def _crossings(self) -> None:
        if not self.lanes:
            return
        for row in self.rows:
            step = row.step
            if not step.crossing or step.effect.thing is None:
                continue
            key = f"channel {step.effect.thing.key}"
            if key not in self.x_of:
                continue
            self.marks("crossing")
            if step.crossing == "refused":
                self.marks("refused")
            _crossing(self.canvas, step, self.x_of[step.pid], self.x_of[key], row.anchor)

    def draw(self, causes: Tuple[Cause, ...]) -> str:
        self.layout()
        c = self.canvas
        self._backgrounds()
        self._axis()
        self._lifelines()
        self._waits()
        for row in self.rows:
            self._row(row)
        routed = self._routes(causes) if self.lanes else []
        self._crossings()
        self._causes(routed)
        self._draw_head()
        y = self.footer_y
        for piece in self.footer_lines:
            y += LINE
            if piece:
                c.add(c.text(8, y, piece, fill="#111"))
        body, c.out = c.out, []
        c.add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{self.height}" '
              f'viewBox="0 0 {WIDTH} {self.height}" font-family="{FONT}" font-size="{SIZE}">')
        c.add(f'<title>{_esc(self.title)}</title>')
        c.add(f'<defs>{_MARKERS}</defs>')
        c.add(f'<rect width="{WIDTH}" height="{self.height}" fill="white"/>')
        c.out += body
        c.add("</svg>")
        return "\n".join(c.out) + "\n"

    # --- causes ------------------------------------------------------------------

    def _routes(self, causes: Tuple[Cause, ...]):
        """Each cause's curve, bent round the texts and bars already there;
        the labels of crossings and causes then go where no curve lies."""
        c = self.canvas
        drawn = []
        for cause in causes:
            source, target = self.by_number.get(cause.source), self.by_number.get(cause.target)
            if source is None or target is None:
                continue
            x1, x2 = self.x_of[source.pid], self.x_of[target.pid]
            if x1 == x2:
                continue
            y1, y2 = self.anchor[cause.source], self.anchor[cause.target]
            points = self._route(x1, y1, x2, y2)
            c.curves.append(cubic(points))
            drawn.append((cause, source, target, points))
        return drawn

    def _causes(self, drawn) -> None:
        """Each cause's curve, and its label where no text, bar, curve or
        other label lies."""
        c = self.canvas
        for cause, source, target, points in drawn:
            self.marks("cause")
            (sx, sy), (ax, ay), (bx, by), (ex, ey) = points
            d = f"M {sx:.1f} {sy:.1f} C {ax:.1f} {ay:.1f}, {bx:.1f} {by:.1f}, {ex:.1f} {ey:.1f}"
            c.add(f'<g class="cause"><title>{_esc(source.who)} → {_esc(target.who)}: '
                  f'{_esc(cause.label)}</title>')
            # Drawn over the lifelines it passes with a white edge, so that it
            # reads as passing, not entering.
            c.add(f'<path d="{d}" fill="none" stroke="white" stroke-width="5"/>')
            c.add(f'<path d="{d}" fill="none" stroke="{CAUSE}" stroke-width="1.6" '
                  f'marker-end="url(#cause-head)"/>')
            self._label(cause.label, points)
            c.add("</g>")

    def _route(self, x1: float, y1: float, x2: float, y2: float):
        """A curve that leaves and arrives level, bent so that it crosses no
        text that is there already."""
        c = self.canvas
        start_x = x1 + (5 if x2 > x1 else -5)
        end_x = x2 - (7 if x2 > x1 else -7)
        dx = x2 - x1
        best = None
        for pull in (0.5, 0.3, 0.7, 0.1, 0.9, 0.0, 1.0):
            points = ((start_x, y1), (x1 + dx * pull, y1), (x2 - dx * pull, y2), (end_x, y2))
            sampled = cubic(points)
            if not any(t.holds(x, y, 1) for t in c.texts for x, y in sampled[2:-2]):
                return points
            best = best or points
        return best

    def _label(self, label: str, points) -> None:
        c = self.canvas
        (sx, sy), _, _, (ex, ey) = points
        mx, my = (sx + ex) / 2, (sy + ey) / 2
        left_edge, right_edge = 4, self.text_x - 8
        for lines in ([label], _halves(label)):
            width = max(len(line) for line in lines) * CHAR + 6
            height = LINE * len(lines) + 2
            spots = []
            for dy in range(0, int(abs(ey - sy) / 2 + 6 * LINE), 4):
                for sign in ((1, -1) if dy else (1,)):
                    for x in (mx - width / 2, left_edge + 8, right_edge - width, sx, ex - width):
                        x = min(max(x, left_edge + AXIS - 2), right_edge - width)
                        spots.append((dy, x, my + sign * dy))
            for _, x, y in spots:
                box = Box(x, y - height / 2, x + width, y + height / 2)
                if box.x0 < AXIS + 2 or box.x1 > right_edge:
                    continue
                if c.free(box, 2):
                    self._put_label(lines, box)
                    return
        # Nowhere free: under the curve's end, as before.
        width = len(label) * CHAR + 6
        self._put_label([label], Box(mx - width / 2, my - 8, mx + width / 2, my + 9))

    def _put_label(self, lines: List[str], box: Box) -> None:
        c = self.canvas
        c.add(f'<rect x="{box.x0:.0f}" y="{box.y0:.0f}" width="{box.x1 - box.x0:.0f}" '
              f'height="{box.y1 - box.y0:.0f}" rx="3" fill="white" fill-opacity="0.9"/>')
        for i, line in enumerate(lines):
            c.add(c.text(box.x0 + 3, box.y0 + 12 + i * LINE, line, fill=CAUSE, keep=False))
        c.texts.append(box)


def _halves(label: str) -> List[str]:
    words = label.split()
    if len(words) < 2:
        return [label]
    best = min(range(1, len(words)), key=lambda i: abs(len(" ".join(words[:i])) -
                                                      len(" ".join(words[i:]))))
    return [" ".join(words[:best]), " ".join(words[best:])]


BOX_W = 140  # the widest a lane's name may be before it wraps


def svg(walk: Walk, channel: str, title: str, causes: Tuple[Cause, ...] = (),
        footer: str = "", rows: Optional[List[Step]] = None, tables: str = "changes") -> str:
    """The sequence diagram: a lifeline for each process and for each pipe
    or FIFO among them, arrows for the bytes going in and coming out, a span
    where a process waits, arrows of cause between processes, and under each
    row that changes who holds a pipe, the tables after it."""
    return _Sequence(walk, channel, title, footer, rows, tables).draw(causes)


def _crossing(c: Canvas, step: Step, cx: float, channel_x: float, cy: float) -> None:
    kind = step.crossing
    inward = kind in ("in", "close", "refused")
    x1, x2 = (cx, channel_x) if inward else (channel_x, cx)
    label = {"in": f"{step.event.value} bytes", "out": f"{step.event.value} bytes",
             "eof": "EOF", "close": "close", "refused": "EPIPE"}[kind]
    dashed = kind in ("close", "eof")
    end = x2 - 6 if x2 > x1 else x2 + 6
    dash = ' stroke-dasharray="5 3"' if dashed else ""
    tip = "" if kind == "refused" else ' marker-end="url(#pipe-head)"'
    data = quoted_bytes(step.event) if kind in ("in", "out") else ""
    tooltip = f"<title>{_esc(label + (': ' + data if data else ''))}</title>"
    c.add(f'<g class="crossing">{tooltip}<line x1="{x1}" y1="{cy}" x2="{end}" y2="{cy}" '
          f'stroke="#1f4e79" stroke-width="1.6"{tip}{dash}/>')
    if kind == "refused":
        c.add(f'<path d="M {end - 5} {cy - 5} L {end + 5} {cy + 5} M {end - 5} {cy + 5} '
              f'L {end + 5} {cy - 5}" stroke="{STRONG}" stroke-width="2"/>')
    # The label over its line, or under it, or to one side, where a curve
    # or another label does not take the place.
    width = len(label) * CHAR
    left, right = min(x1, x2), max(x1, x2)
    spots = [((x1 + x2) / 2, y) for y in (cy - 5, cy + 15)] + \
        [(x, y) for y in (cy - 5, cy + 15) for x in (left + width / 2 + 2, right - width / 2 - 2,
                                                    left - width / 2 - 4, right + width / 2 + 4)]
    label_x, label_y = spots[0]
    for x, y in spots:
        if c.free(text_box(x, y, label, "middle"), 1):
            label_x, label_y = x, y
            break
    c.add(c.text(label_x, label_y, label, anchor="middle", fill="#1f4e79") + "</g>")
    c.texts.append(Box(min(x1, x2), cy - 2, max(x1, x2), cy + 2))


# --- A command of one's own: one line a row ----------------------------------------

def _compact(thing: views.ThingView) -> str:
    return f"{thing.name}: {views.counts_words(thing)}; {thing.buffered} bytes in it"


def listing(walk: Walk, title: str, width: int = 120, colour: bool = False) -> str:
    """The rows of a run of any command, one or two lines each: the time,
    the process with its pid, the call, and what it did; under a row that
    changed a pipe's counts, the counts. Many processes fit, as columns
    would not."""
    steps = walk.rows
    start = steps[0].time if steps else 0.0
    who_w = min(22, max((len(f"{s.who} {s.pid}") for s in steps), default=8))
    lead = 9 + 2 + who_w + 2
    room = max(30, width - lead)
    lines = [_paint(title, BOLD, colour)]
    if walk.folded or walk.hidden:
        lines.append(_paint(wording.left_out(walk.folded, len(walk.hidden)), DIM, colour))
    lines.append("")
    lines.append(_paint(f"{'µs':>9}  {'process':<{who_w}}  call, and what it does", BOLD,
                        colour))
    for step in steps:
        who = f"{step.who} {step.pid}"
        if len(who) > who_w:
            who = who[:who_w - len(str(step.pid)) - 2] + "… " + str(step.pid)
        stamp = f"{(step.time - start) * 1e6:9.0f}  {who:<{who_w}}  "
        style = WAIT if step.waited is not None else DIM
        made = step.event.name in ("pipe", "pipe2", "socketpair")  # its note says as much
        states = []
        if step.effect.counts and step.after is not None and not made:
            changed = [t for t in step.after.things if t.key in step.effect.counts and t.made]
            for thing in changed:
                states.append(_compact(thing) if len(changed) > 1 or len(walk_channels(walk)) > 1
                              else _compact(thing).split(": ", 1)[1])
        state = "» " + "; ".join(states) if states else ""
        note = step.note + (f"  {state}" if state else "") if step.note else state
        if note and len(step.text) + 4 + len(note) <= room:
            # The call and what it did on one line, where they fit.
            lines.append(stamp + step.text + _paint(f"  — {note}", style, colour))
            continue
        for i, piece in enumerate(wrap(step.text, room)):
            lines.append((stamp if i == 0 else " " * lead) + piece)
        if note and len(note) <= room - 2:
            lines.append(" " * (lead + 2) + _paint(note, style, colour))
            continue
        for piece in wrap(step.note, room - 2) if step.note else []:
            lines.append(" " * (lead + 2) + _paint(piece, style, colour))
        for piece in wrap(state, room - 2) if state else []:
            lines.append(" " * (lead + 2) + _paint(piece, STATE, colour))
    return "\n".join(lines) + "\n"


def walk_channels(walk: Walk) -> List[str]:
    if not hasattr(walk, "_channels"):
        walk._channels = [k for k, t in walk.model.things.items()
                          if t.channel and t.made and t.key == k]
    return walk._channels


def _count(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "es" if word.endswith("s") else "s")

"""Draws a walkthrough: a timeline for the terminal, one column per process,
and the one picture, an SVG sequence diagram with the descriptor tables
beside the rows that change them. No text is ever cut: it wraps, and every
row's whole line is in its <title> too."""

import html
import statistics
import textwrap
from typing import Dict, List, Tuple

import fds
from notes import quoted_bytes
from steps import Cause, Step

# --- The terminal -----------------------------------------------------------------

BOLD, DIM, WAIT, STATE, RESET = "\033[1m", "\033[2m", "\033[1;33m", "\033[36m", "\033[0m"


def _paint(text: str, style: str, colour: bool) -> str:
    return f"{style}{text}{RESET}" if colour and text else text


def wrap(text: str, width: int) -> List[str]:
    """Lines of at most `width` characters; every character of the text is
    on one of them (a word longer than a line is split, never dropped)."""
    return textwrap.wrap(text, max(8, width), break_on_hyphens=False) or [""]


def _holders(thing: fds.ThingView, modes: Tuple[str, ...]) -> str:
    by: Dict[str, List[str]] = {}
    for who, fd, mode in thing.holders:
        if mode in modes:
            by.setdefault(who, []).append(fd)
    return ", ".join(f"{who} {' '.join(map(str, sorted(fds_)))}" for who, fds_ in by.items()) \
        or "no one"


def state_text(snapshot: fds.Snapshot) -> str:
    """Who holds each pipe or FIFO, and what is in it, in one line."""
    parts = []
    for thing in snapshot.things:
        if thing.kind in ("pipe", "fifo"):
            parts.append(f"{thing.name}: read by {_holders(thing, ('read', 'both'))}; written "
                         f"by {_holders(thing, ('write', 'both'))}; {thing.buffered} bytes in it")
        elif thing.holders:
            parts.append(f"{thing.name}: held by {_holders(thing, ('path', 'read', 'write', 'both'))}")
    return " | ".join(parts)


def timeline(steps: List[Step], columns: Tuple[str, ...], title: str, width: int = 120,
             colour: bool = False) -> str:
    """The steps as rows: microseconds since the first, then the call and a
    note in the column of the process that made it. Waits stand out; under
    a row that changed who holds a pipe, who holds it now."""
    columns = _columns(steps, columns)
    start = steps[0].time if steps else 0.0
    gutter = 9
    column = max(30, (width - gutter) // len(columns))
    lines = [_paint(title, BOLD, colour), ""]
    header = f"{'µs':>7}  " + "".join(f"{name:<{column}}" for name in columns)
    lines.append(_paint(header.rstrip(), BOLD, colour))
    for step in steps:
        at = columns.index(step.who)
        style = WAIT if step.waited is not None else DIM
        rows: List[Tuple[str, str]] = [(t, "") for t in wrap(step.text, column - 2)]
        rows += [("  " + w, style) for w in wrap(step.note, column - 4)] if step.note else []
        if step.changed and step.after is not None and state_text(step.after):
            rows += [("  " + w, STATE) for w in wrap("» " + state_text(step.after), column - 4)]
        for i, (piece, piece_style) in enumerate(rows):
            stamp = f"{(step.time - start) * 1e6:7.0f}  " if i == 0 else " " * gutter
            indent = " " * (column * at)
            lines.append(stamp + indent + _paint(piece, piece_style, colour))
    return "\n".join(lines) + "\n"


def _columns(steps: List[Step], columns: Tuple[str, ...]) -> Tuple[str, ...]:
    """The scenario's columns, and one more for any process it did not name."""
    extra = []
    for step in steps:
        if step.who not in columns and step.who not in extra:
            extra.append(step.who)
    return tuple(columns) + tuple(extra)


# --- The picture ------------------------------------------------------------------

WIDTH = 880  # a README's column: drawn at its own size there, text stays 12 px
FONT = "DejaVu Sans Mono, Liberation Mono, Menlo, Consolas, monospace"
SIZE = 12  # no text is smaller
CHAR = 7.3  # the advance of one character at 12 px in those fonts, a little over
LINE = 15
PAD = 8
TIME_RIGHT, AXIS = 60, 66
LANES = (76, 300)
TEXT_X = 312
SLOT_W, SLOT_H, FD_W, THING_W, GAP = 90, 17, 18, 76, 16
STRIP_W = 2 * SLOT_W + 2 * GAP + THING_W
STRIP_X = WIDTH - 4 - STRIP_W
COLOURS = ("#1f4e79", "#2e6b30", "#7a3b8f", "#8a5a00")
CHANNEL = "#7a5c1f"
CAUSE = "#a0307a"
BREAK_H = 22  # the room a break in the time axis takes
WAIT_FILL, WAIT_EDGE = "#f2b84b", "#a66f00"


def _chars(pixels: float) -> int:
    return int(pixels // CHAR)


def _esc(text: str) -> str:
    return html.escape(text, quote=True)


def _text(x: float, y: float, text: str, *, anchor: str = "start", fill: str = "#111",
          weight: str = "", style: str = "", cls: str = "") -> str:
    extra = (f' font-weight="{weight}"' if weight else "") + \
        (f' font-style="{style}"' if style else "") + (f' class="{cls}"' if cls else "")
    return (f'<text x="{x:.0f}" y="{y:.0f}" text-anchor="{anchor}" fill="{fill}"{extra}>'
            f'{_esc(text)}</text>')


def _time(seconds: float, digits: int = 2) -> str:
    micros = seconds * 1e6
    if micros < 10000:
        return f"{micros:.0f} µs"
    if micros >= 100000:
        digits = min(digits, 1)
    return f"{micros / 1000:.{digits}f} ms"


class _Snapshot:
    """One strip cell: a column of numbered slots per process, the pipes and
    FIFOs between them with their counts, an arrow from each slot to the end
    it holds."""

    def __init__(self, snapshot: fds.Snapshot, columns: Tuple[str, ...]):
        self.snapshot = snapshot
        self.columns = columns
        self.tables = [snapshot.table(who) for who in columns]
        self.things = list(snapshot.things)
        header = max((len(wrap(who, _chars(SLOT_W - 4))) for who in columns), default=1)
        self.header = header * LINE + 4
        slots = max((len(t.slots) if t and t.alive else 1 for t in self.tables), default=1)
        self.tables_h = self.header + slots * SLOT_H + 4
        self.thing_h = [self._thing_lines(t) * LINE + (20 if t.kind in ("pipe", "fifo") else 8)
                        for t in self.things]
        self.height = max(self.tables_h, sum(self.thing_h) + GAP * max(0, len(self.things) - 1)
                          + self.header) + 6

    @staticmethod
    def _thing_lines(thing: fds.ThingView) -> int:
        return 7 if thing.kind in ("pipe", "fifo") else 2

    @property
    def width(self) -> int:
        return SLOT_W * min(2, len(self.columns)) + (GAP + THING_W + GAP) + \
            (SLOT_W + GAP) * max(0, len(self.columns) - 2)

    def draw(self, x0: float, y0: float) -> List[str]:
        out: List[str] = []
        add = out.append
        add(f'<g class="tables" data-step-tables="1">')
        # Table positions: the first column left of the things, the rest right.
        xs = [x0] + [x0 + SLOT_W + GAP + THING_W + GAP + i * (SLOT_W + GAP)
                     for i in range(len(self.columns) - 1)]
        thing_x = x0 + SLOT_W + GAP
        ports: Dict[Tuple[str, str], Tuple[float, float, float]] = {}
        y = y0 + self.header
        for thing, h in zip(self.things, self.thing_h):
            add(f'<rect x="{thing_x}" y="{y}" width="{THING_W}" height="{h}" rx="4" '
                f'fill="#f3ecdd" stroke="{CHANNEL}"/>')
            kind = {"pipe": "", "fifo": "FIFO", "file": "file"}.get(thing.kind, thing.kind)
            title = thing.name.split(" ", 1)
            lines = [title[0], title[1] if len(title) > 1 else kind]
            for i, piece in enumerate(lines):
                add(_text(thing_x + THING_W / 2, y + 14 + i * LINE, piece, anchor="middle",
                          fill=CHANNEL, weight="bold" if i == 0 else ""))
            ports[(thing.key, "path")] = (thing_x, thing_x + THING_W, y + 10)
            if thing.kind in ("pipe", "fifo"):
                line_y = y + 2 * LINE + 6
                add(f'<line x1="{thing_x}" y1="{line_y}" x2="{thing_x + THING_W}" '
                    f'y2="{line_y}" stroke="#d9c9a3"/>')
                for i, (mode, label) in enumerate((("read", "read end"), ("write", "write end"))):
                    py = line_y + 14 + i * LINE
                    add(_text(thing_x + THING_W / 2, py, label, anchor="middle", fill=CHANNEL))
                    ports[(thing.key, mode)] = (thing_x, thing_x + THING_W, py - 4)
                ports[(thing.key, "both")] = ports[(thing.key, "read")]
                line_y += 2 * LINE + 6
                add(f'<line x1="{thing_x}" y1="{line_y}" x2="{thing_x + THING_W}" '
                    f'y2="{line_y}" stroke="#d9c9a3"/>')
                counts = (f"readers {thing.readers}", f"writers {thing.writers}",
                          f"{thing.buffered} bytes")
                for i, piece in enumerate(counts):
                    strong = (i == 1 and thing.writers == 0) or (i == 0 and thing.readers == 0) \
                        or (i == 2 and thing.buffered > 0)
                    add(_text(thing_x + THING_W / 2, line_y + 14 + i * LINE, piece,
                              anchor="middle", weight="bold" if strong else "",
                              fill="#b03a00" if strong else "#333"))
            else:
                for mode in ("read", "write", "both"):
                    ports[(thing.key, mode)] = ports[(thing.key, "path")]
            y += h + GAP

        for i, (who, table) in enumerate(zip(self.columns, self.tables)):
            x = xs[i]
            colour = COLOURS[i % len(COLOURS)]
            for k, piece in enumerate(wrap(who, _chars(SLOT_W - 4))):
                add(_text(x + SLOT_W / 2, y0 + 12 + k * LINE, piece, anchor="middle",
                          fill=colour, weight="bold"))
            if table is None:
                add(_text(x + SLOT_W / 2, y0 + self.header + 12, "not yet", anchor="middle",
                          fill="#888", style="italic"))
                continue
            if not table.alive:
                add(_text(x + SLOT_W / 2, y0 + self.header + 12, "ended", anchor="middle",
                          fill="#888", style="italic"))
                continue
            for k, slot in enumerate(table.slots):
                sy = y0 + self.header + k * SLOT_H
                dash = ' stroke-dasharray="2 2"' if slot.cloexec else ""
                add(f'<rect x="{x}" y="{sy}" width="{SLOT_W}" height="{SLOT_H}" fill="white" '
                    f'stroke="{colour}"{dash}/>')
                add(f'<line x1="{x + FD_W}" y1="{sy}" x2="{x + FD_W}" y2="{sy + SLOT_H}" '
                    f'stroke="{colour}"{dash}/>')
                add(_text(x + FD_W / 2, sy + 13, str(slot.fd), anchor="middle", fill=colour,
                          weight="bold"))
                thing = self.snapshot.thing(slot.thing)
                if thing is None:
                    add(_text(x + FD_W + 3, sy + 13, slot.name, fill="#333"))
                    continue
                label = {"read": "read", "write": "write", "both": "read+write",
                         "path": "O_PATH"}[slot.mode]
                add(_text(x + FD_W + 3, sy + 13, label, fill="#333"))
                left, right, py = ports[(thing.key, slot.mode)]
                on_left = x < thing_x
                sx = x + SLOT_W if on_left else x
                tx = left - 1 if on_left else right + 1
                path_dash = ' stroke-dasharray="4 3"' if slot.mode == "path" else ""
                add(f'<path d="M {sx} {sy + SLOT_H / 2} L {tx} {py}" fill="none" '
                    f'stroke="{colour}" stroke-width="1.3" marker-end="url(#head)"{path_dash}/>')
        add("</g>")
        return out


LEGEND = ("One row per system call, signal or end, in time order, evenly spaced and not to "
          "scale: a break in the time axis marks a wait far longer than the steps around it. "
          "An orange bar is a process waiting; blue arrows are bytes and ends through the "
          "pipe, purple ones one process's step causing another's. Beside each row that "
          "changes who holds the pipe: every process's descriptors after it (a dotted slot "
          "closes on exec).")
_MARKERS = ''.join(
    f'<marker id="{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="{size}" '
    f'markerHeight="{size}" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
    f'fill="{fill}"/></marker>'
    for name, size, fill in (("head", 6, "context-stroke"), ("pipe-head", 7, "#1f4e79"),
                             ("cause-head", 7, CAUSE)))


class _Row:
    """Where one step goes: its top, its height, its text as wrapped."""

    def __init__(self, step: Step, top: float, columns: Tuple[str, ...]):
        self.step = step
        self.top = top
        self.snapshot = _Snapshot(step.after, columns) if step.changed and step.after else None
        right = (STRIP_X - 12) if self.snapshot else (WIDTH - 8)
        self.call = wrap(step.text, _chars(right - TEXT_X - 6))
        self.note = wrap(step.note, _chars(right - TEXT_X - 6)) if step.note else []
        self.height = (len(self.call) + len(self.note)) * LINE + PAD + 4
        if self.snapshot:
            self.height = max(self.height, self.snapshot.height + PAD)

    @property
    def anchor(self) -> float:
        """The y of the row's point on its lane."""
        return self.top + 12


class _Sequence:
    """The sequence diagram, laid out once and drawn part by part."""

    def __init__(self, steps: List[Step], columns: Tuple[str, ...], channel: str, title: str):
        self.steps, self.channel, self.title = steps, channel, title
        self.columns = _columns(steps, columns)
        lanes = _lane_xs(len(self.columns))
        self.x_of = {who: lanes[i] for i, who in enumerate(self.columns)}
        self.channel_x = lanes[-1]
        self.colour_of = {who: COLOURS[i % len(COLOURS)] for i, who in enumerate(self.columns)}
        self.start = steps[0].time if steps else 0.0
        self.out: List[str] = []
        y = self._head()
        # A wait far longer than the steps around it gets a break in the time axis.
        gaps = [b.time - a.time for a, b in zip(steps, steps[1:])]
        typical = statistics.median([g for g in gaps if g > 0] or [0.0])
        self.breaks = {b.number: b.time - a.time for a, b in zip(steps, steps[1:])
                       if b.time - a.time > 0.001 and b.time - a.time > 20 * typical}
        self.rows: List[_Row] = []
        for step in steps:
            if step.number in self.breaks:
                y += BREAK_H
            self.rows.append(_Row(step, y, self.columns))
            y += self.rows[-1].height
        self.height = y + 24
        self.anchor = {row.step.number: row.anchor for row in self.rows}

    def _head(self) -> float:
        """The title, the legend and the lanes' names; where the rows begin."""
        add = self.out.append
        y = 12
        for piece in wrap(self.title, _chars(WIDTH - 16) * 12 // 15):
            y += 19
            add(f'<text x="8" y="{y}" font-size="15" font-weight="bold">{_esc(piece)}</text>')
        for piece in wrap(LEGEND, _chars(WIDTH - 16)):
            y += LINE
            add(_text(8, y, piece, fill="#444"))
        y += 14
        # The processes' names on one line, the channel's under them, between.
        for who in self.columns:
            add(_box(self.x_of[who], y, who, self.colour_of[who], "#e4ecf5"))
        y += max(len(wrap(n, _chars(BOX_W))) for n in self.columns) * LINE + 12
        add(_box(self.channel_x, y, self.channel, CHANNEL, "#f3ecdd"))
        return y + len(wrap(self.channel, _chars(BOX_W))) * LINE + 16

    def _backgrounds(self, add) -> None:
        """Every other row shaded, each a target for the page to mark."""
        for i, row in enumerate(self.rows):
            fill = "#f6f7f9" if i % 2 else "white"
            add(f'<rect class="row" id="row-{row.step.number}" x="0" y="{row.top}" '
                f'width="{WIDTH}" height="{row.height}" fill="{fill}"/>')

    def _axis(self, add) -> None:
        first, last = self.rows[0].anchor, self.rows[-1].anchor
        add(f'<line x1="{AXIS}" y1="{first}" x2="{AXIS}" y2="{last}" stroke="#999"/>')
        for row in self.rows:
            if row.step.number not in self.breaks:
                continue
            gap, my = self.breaks[row.step.number], row.top - BREAK_H / 2
            add(f'<g class="break"><title>{_esc(_time(gap))} pass here, far more than between '
                f'the rows around</title>'
                f'<rect x="{AXIS - 6}" y="{my - 6}" width="12" height="12" fill="white"/>'
                f'<line x1="{AXIS - 7}" y1="{my - 1}" x2="{AXIS + 7}" y2="{my - 7}" stroke="#555"/>'
                f'<line x1="{AXIS - 7}" y1="{my + 6}" x2="{AXIS + 7}" y2="{my}" stroke="#555"/>'
                + _text(TIME_RIGHT - 2, my + 4, _time(gap, 1), anchor="end", fill=WAIT_EDGE,
                        style="italic") + '</g>')

    def _lifelines(self, add) -> None:
        span: Dict[str, Tuple[float, float]] = {}
        for row in self.rows:
            first, last = span.get(row.step.who, (row.anchor, row.anchor))
            span[row.step.who] = (min(first, row.anchor), max(last, row.anchor))
        for who in self.columns:
            if who in span:
                add(f'<line x1="{self.x_of[who]}" y1="{span[who][0] - 10}" x2="{self.x_of[who]}" '
                    f'y2="{span[who][1] + 6}" stroke="{self.colour_of[who]}" stroke-width="1.5"/>')
        add(f'<line x1="{self.channel_x}" y1="{self.rows[0].anchor - 14}" x2="{self.channel_x}" '
            f'y2="{self.height - 12}" stroke="{CHANNEL}" stroke-width="1.5" '
            f'stroke-dasharray="6 4"/>')

    def _waits(self, add) -> None:
        """From the row where a call began to the row where it returned."""
        begun = {}
        for step in self.steps:
            if step.begins:
                begun[id(step.event)] = step
            elif step.ends and id(step.event) in begun:
                y1, y2 = self.anchor[begun[id(step.event)].number], self.anchor[step.number]
                add(f'<rect x="{self.x_of[step.who] - 5}" y="{y1}" width="10" '
                    f'height="{max(4, y2 - y1)}" fill="{WAIT_FILL}" stroke="{WAIT_EDGE}">'
                    f'<title>waits {_esc(_time(step.waited))}</title></rect>')

    def _row(self, add, row: _Row) -> None:
        step, cy = row.step, row.anchor
        cx, colour = self.x_of[step.who], self.colour_of[step.who]
        whole = f"{step.who}: {step.text}" + (f" — {step.note}" if step.note else "")
        add(f'<g class="step" id="step-{step.number}" data-step="{step.number}">'
            f'<title>{_esc(whole)}</title>')
        add(_text(TIME_RIGHT, cy + 4, _time(step.time - self.start), anchor="end", fill="#555"))
        add(f'<circle cx="{cx}" cy="{cy}" r="3.5" fill="{colour}"/>')
        add(f'<rect x="{TEXT_X - 6}" y="{row.top + 3}" width="3" height="{row.height - 6}" '
            f'fill="{colour}"/>')
        ty = row.top + 16
        for piece in row.call:
            add(_text(TEXT_X, ty, piece, fill="#111"))
            ty += LINE
        for piece in row.note:
            add(_text(TEXT_X, ty, piece, fill=colour, style="italic"))
            ty += LINE
        add("</g>")
        _crossing(add, step, cx, self.channel_x, cy)
        if row.snapshot:
            add(f'<g class="strip" data-strip="{step.number}">')
            self.out.extend(row.snapshot.draw(WIDTH - 4 - row.snapshot.width, row.top + 4))
            add("</g>")

    def draw(self, causes: Tuple[Cause, ...]) -> str:
        head, self.out = self.out, []
        add = self.out.append
        add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{self.height}" '
            f'viewBox="0 0 {WIDTH} {self.height}" font-family="{FONT}" font-size="{SIZE}">')
        add(f'<title>{_esc(self.title)}</title>')
        add(f'<defs>{_MARKERS}</defs>')
        add(f'<rect width="{WIDTH}" height="{self.height}" fill="white"/>')
        self.out += head
        self._backgrounds(add)
        self._axis(add)
        self._lifelines(add)
        self._waits(add)
        for row in self.rows:
            self._row(add, row)
        placed: List[Tuple[float, float, float]] = []  # the cause labels so far: left, right, y
        for cause in causes:
            _cause(add, cause, self.anchor, self.steps, self.x_of, placed)
        add("</svg>")
        return "\n".join(self.out) + "\n"


def svg(steps: List[Step], columns: Tuple[str, ...], channel: str, title: str,
        causes: Tuple[Cause, ...] = ()) -> str:
    """The sequence diagram: a lifeline for each process and one for the
    pipe or FIFO among them, arrows for the bytes going in and coming out,
    a span where a process waits, arrows of cause between processes, and
    beside each row that changes who holds the pipe, the tables after it."""
    return _Sequence(steps, columns, channel, title).draw(causes)


def _lane_xs(count: int) -> List[float]:
    """x of each process's lane, the channel's last; the channel between the
    first process and the rest, as a textbook puts the pipe."""
    left, right = LANES
    slots = count + 1
    step = (right - left) / slots
    xs = [left + step * (i + 0.5) for i in range(slots)]
    # The order on the page: first process, channel, the others.
    order = [xs[0]] + xs[2:] + [xs[1]]
    return [round(x) for x in order]


BOX_W = 140  # the widest a lane's name may be before it wraps


def _box(x: float, y: float, name: str, stroke: str, fill: str) -> str:
    lines = wrap(name, _chars(BOX_W))
    width = max(len(line) for line in lines) * CHAR + 12
    parts = [f'<rect x="{x - width / 2:.0f}" y="{y}" width="{width:.0f}" '
             f'height="{len(lines) * LINE + 8}" rx="4" fill="{fill}" stroke="{stroke}"/>']
    for i, piece in enumerate(lines):
        parts.append(_text(x, y + 15 + i * LINE, piece, anchor="middle", fill=stroke,
                           weight="bold"))
    return "".join(parts)


def _crossing(add, step: Step, cx: float, channel_x: float, cy: float) -> None:
    kind = step.crossing
    if not kind:
        return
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
    add(f'<g class="crossing">{tooltip}<line x1="{x1}" y1="{cy}" x2="{end}" y2="{cy}" '
        f'stroke="#1f4e79" stroke-width="1.6"{tip}{dash}/>')
    if kind == "refused":
        add(f'<path d="M {end - 5} {cy - 5} L {end + 5} {cy + 5} M {end - 5} {cy + 5} '
            f'L {end + 5} {cy - 5}" stroke="#b03a00" stroke-width="2"/>')
    # A refused write's label under its line, clear of the cause arriving there.
    label_y = cy + 15 if kind == "refused" else cy - 5
    add(_text((x1 + x2) / 2, label_y, label, anchor="middle", fill="#1f4e79") + "</g>")


def _cause(add, cause: Cause, anchor: Dict[int, float], steps: List[Step],
           x_of: Dict[str, float], placed: List[Tuple[float, float, float]]) -> None:
    source = steps[cause.source - 1]
    target = steps[cause.target - 1]
    x1, x2 = x_of[source.who], x_of[target.who]
    y1, y2 = anchor[cause.source], anchor[cause.target]
    if x1 == x2:
        return
    # A curve that leaves and arrives level, drawn over the lifelines it
    # passes with a white edge, so that it reads as passing, not entering.
    dx = (x2 - x1) / 2
    start_x = x1 + (5 if x2 > x1 else -5)
    end_x = x2 - (7 if x2 > x1 else -7)
    d = f"M {start_x} {y1} C {x1 + dx} {y1}, {x2 - dx} {y2}, {end_x} {y2}"
    add(f'<g class="cause"><title>{_esc(source.who)} → {_esc(target.who)}: '
        f'{_esc(cause.label)}</title>')
    add(f'<path d="{d}" fill="none" stroke="white" stroke-width="5"/>')
    add(f'<path d="{d}" fill="none" stroke="{CAUSE}" stroke-width="1.6" '
        f'marker-end="url(#cause-head)"/>')
    mx, my = (x1 + x2) / 2, (y1 + y2) / 2
    width = len(cause.label) * CHAR + 6
    left = min(max(mx - width / 2, LANES[0] - 8), TEXT_X - 10 - width)
    # Labels of causes that meet near one row go one under the other.
    while any(a < left + width and left < b and abs(y - my) < LINE for a, b, y in placed):
        my += LINE
    placed.append((left, left + width, my))
    add(f'<rect x="{left:.0f}" y="{my - 11:.0f}" width="{width:.0f}" height="15" rx="3" '
        f'fill="white" fill-opacity="0.9"/>')
    add(_text(left + 3, my, cause.label, fill=CAUSE) + "</g>")

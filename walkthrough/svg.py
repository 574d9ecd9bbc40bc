"""The picture: an SVG sequence diagram of a run, a lifeline for each
process and for each pipe or FIFO among them, arrows for the bytes going
in and coming out, a span where a process waits, arrows of cause between
processes, and under each row that changes who holds a pipe, the tables
after it. No text is ever cut: it wraps, and every row's whole line is in
its <title> too. The picture knows every box it draws, and puts each
label of a cause where no text, bar, curve or other label lies."""

import statistics
from typing import Dict, List, Optional, Tuple

import model as kernel
import wording
from canvas import (AXIS, BREAK_H, CAUSE, CHANNEL, CHAR, COLOURS, FONT, LANE_STEP, LANES_LEFT,
                    LINE, MOST_LANES, PAD, SIZE, TIME_RIGHT, WAIT_EDGE, WAIT_FILL, WIDTH, Box,
                    Canvas, Marks, chars, esc, time_text)
from steps import Cause, Step, Walk
from svg_arrows import Arrows
from svg_tables import Strip
from wording import wrap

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


BOX_W = 140  # the widest a lane's name may be before it wraps

_MARKERS = ''.join(
    f'<marker id="{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="{size}" '
    f'markerHeight="{size}" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
    f'fill="{fill}"/></marker>'
    for name, size, fill in (("head", 6, "context-stroke"), ("pipe-head", 7, "#1f4e79"),
                             ("cause-head", 7, CAUSE)))


class _Row:
    """Where one step goes: its top, its height, its text as wrapped."""

    def __init__(self, step: Step, top: float, text_x: float, strip: Optional[Strip]):
        self.step = step
        self.top = top
        self.strip = strip
        width = chars(WIDTH - 8 - text_x)
        self.call = wrap(step.text, width)
        self.note = wrap(step.note, width) if step.note else []
        self.text_h = (len(self.call) + len(self.note)) * LINE + PAD + 4
        self.height = self.text_h + (strip.height + 4 if strip else 0)

    @property
    def anchor(self) -> float:
        """The y of the row's point on its lane."""
        return self.top + 12


class _Sequence(Arrows):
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
                strip = Strip(step.after, self._strip_pids(step), WIDTH - 8 - self.text_x,
                               self.names, self.colour_of, self.walk.tag,
                               list(step.effect.counts))
                self.marks("tables")
            self.rows.append(_Row(step, y, self.text_x, strip))
            y += self.rows[-1].height
        self.footer_y = y + 24
        self.footer_lines = [piece for paragraph in self.footer.splitlines()
                             for piece in wrap(paragraph, chars(WIDTH - 16)) + [""]]
        y += len(self.footer_lines) * LINE + (24 if self.footer_lines else 0)
        self.height = y + 24
        self.anchor = {row.step.number: row.anchor for row in self.rows}

    def _head(self) -> float:
        """The title, the legend (written once the marks are known) and the
        lanes' names; where the rows begin."""
        self.head_y = 12
        self.title_lines = wrap(self.title, chars(WIDTH - 16) * 12 // 15)
        y = self.head_y + 19 * len(self.title_lines)
        walk = self.walk
        self.folded_lines = []
        if walk.folded or walk.hidden:
            left = wording.left_out(walk.folded, len(walk.hidden)) + "."
            self.folded_lines = wrap(left, chars(WIDTH - 16))
        y += LINE * len(self.folded_lines)
        self.legend_y = y
        # The legend's room: as long as the longest it could be.
        probe = Marks()
        probe.used = {"break", "wait", "crossing", "refused", "cause", "tables", "cloexec",
                      "path", "counts", "waiting", "strong"}
        y += LINE * len(wrap(legend(probe, self.channel), chars(WIDTH - 16)))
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
            lines = wrap(name, chars(BOX_W))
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
        for piece in wrap(legend(self.marks, self.channel), chars(WIDTH - 16)):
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
        lines = wrap(name, chars(BOX_W))
        width = max(len(line) for line in lines) * CHAR + 12
        c.add(f'<g><title>{esc(whole)}</title><rect x="{x - width / 2:.0f}" y="{y}" '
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
            c.add(f'<g class="break"><title>{esc(time_text(gap))} pass here, far more than '
                  f'between the rows around</title>'
                  f'<rect x="{AXIS - 6}" y="{my - 6}" width="12" height="12" fill="white"/>'
                  f'<line x1="{AXIS - 7}" y1="{my - 1}" x2="{AXIS + 7}" y2="{my - 7}" '
                  f'stroke="#555"/><line x1="{AXIS - 7}" y1="{my + 6}" x2="{AXIS + 7}" '
                  f'y2="{my}" stroke="#555"/>' +
                  c.text(TIME_RIGHT - 2, my + 4, time_text(gap, 1), anchor="end", fill=WAIT_EDGE,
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
        how = f"waits {time_text(waited)}" if waited is not None else "still waits as the trace ends"
        c.add(f'<rect x="{x - 5}" y="{y1}" width="10" height="{max(4, y2 - y1)}" '
              f'fill="{WAIT_FILL}" stroke="{WAIT_EDGE}"><title>{esc(how)}</title></rect>')
        c.texts.append(Box(x - 5, y1, x + 5, y1 + max(4, y2 - y1)))

    def _row(self, row: _Row) -> None:
        c = self.canvas
        step, cy = row.step, row.anchor
        colour = self.colour_of[step.pid]
        whole = f"{step.who}: {step.text}" + (f" — {step.note}" if step.note else "")
        c.add(f'<g class="step" id="step-{step.number}" data-step="{step.number}">'
              f'<title>{esc(whole)}</title>')
        c.add(c.text(TIME_RIGHT, cy + 4, time_text(step.time - self.start), anchor="end",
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
        c.add(f'<title>{esc(self.title)}</title>')
        c.add(f'<defs>{_MARKERS}</defs>')
        c.add(f'<rect width="{WIDTH}" height="{self.height}" fill="white"/>')
        c.out += body
        c.add("</svg>")
        return "\n".join(c.out) + "\n"


def svg(walk: Walk, channel: str, title: str, causes: Tuple[Cause, ...] = (),
        footer: str = "", rows: Optional[List[Step]] = None, tables: str = "changes") -> str:
    """The sequence diagram: a lifeline for each process and for each pipe
    or FIFO among them, arrows for the bytes going in and coming out, a span
    where a process waits, arrows of cause between processes, and under each
    row that changes who holds a pipe, the tables after it."""
    return _Sequence(walk, channel, title, footer, rows, tables).draw(causes)

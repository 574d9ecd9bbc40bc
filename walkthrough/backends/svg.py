"""The picture: an SVG sequence diagram of a run, a lifeline for each
process and for each pipe or FIFO among them, arrows for the bytes going
in and coming out, a span where a process waits, arrows of cause between
processes; under each row that changes who holds a pipe, the tables after
it, and at the moments that matter (a fork, an exec, a child's closes,
the end) the whole plumbing; under the lanes, how each ended; and at the
stop, who waits for whom. No text is ever cut: it wraps, and every row's
whole line is in its <title> too. The picture knows every box, line and
lane it draws, and puts each label where no text, bar, curve, line or
lane lies."""

import math
import statistics
from typing import Dict, List, Optional, Set, Tuple, Union

from ..model import model as kernel
from ..views import wording
from .canvas import (BREAK_H, CHANNEL, CHAR, COLOURS, DATA, CAUSE, FONT, LANE_STEP, LINE,
                    MOST_LANES, PAD, PIPE_COLOURS, SIZE, WIDTH, Canvas, Marks, chars, esc)
from ..views import shown as showing
from ..views.repeats import channels
from ..views.shown import Shown
from ..views.steps import Cause, Step, Walk
from .svg_arrows import Arrows
from . import svg_key
from .svg_graph import WaitGraph
from .svg_head import Head
from .svg_lanes import Lanes
from .svg_plumbing import Plumbing, fits
from .svg_tables import Strip
from ..views.wording import wrap

REDRAWN = 1500  # rows, beyond which a picture is drawn once
NAME = 12  # characters of a process's name before a row, where there are no lanes

_MARKERS = ''.join(
    f'<marker id="{name}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="{size}" '
    f'markerHeight="{size}" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
    f'fill="{fill}"/></marker>'
    for name, size, fill in (("head", 6, "context-stroke"), ("pipe-head", 7, DATA),
                             ("cause-head", 7, CAUSE), ("wait-head", 8, "#333")))


def bracket(x: float, top: float, bottom: float) -> str:
    """The mark of a band: a bracket on the time axis, as high as its words."""
    return f'<path d="M {x + 5} {top} L {x} {top} L {x} {bottom} L {x + 5} {bottom}" ' \
        f'fill="none" stroke="#555" stroke-width="1.5"/>'


_STAMPS: Dict[int, Tuple[List[Shown], List[str]]] = {}


def _stamps(rows: List[Shown]) -> List[str]:
    """The rows' times, worked out once for a walk drawn in many slices."""
    kept = _STAMPS.get(id(rows))
    if kept is None or kept[0] is not rows:
        start = rows[0].step.time if rows else 0.0
        kept = (rows, wording.stamps([r.step.time - start for r in rows]))
        _STAMPS.clear()
        _STAMPS[id(rows)] = kept
    return kept[1]


class _Row:
    """Where one step goes: its top, its height, its text as wrapped."""

    def __init__(self, shown: Shown, top: float, text_x: float,
                 strip: Optional[Union[Strip, Plumbing]]):
        self.shown = shown
        self.step = shown.step
        self.band = shown.band
        self.top = top
        self.strip = strip
        width = chars(WIDTH - 8 - text_x)
        self.call = wrap(shown.text, width)  # as the text shows it; whole in its <title>
        self.note = wrap(shown.note, width) if shown.note else []
        self.text_h = (len(self.call) + len(self.note)) * LINE + PAD + 4
        self.height = self.text_h + (strip.height + 4 if strip else 0)

    @property
    def anchor(self) -> float:
        """The y of the row's point on its lane."""
        return self.top + 12


class _Sequence(Arrows, Lanes, Head):
    """The sequence diagram, laid out once and drawn part by part."""

    def __init__(self, walk: Walk, channel: str, title: str, footer: str = "",
                 every: Optional[List[Shown]] = None, rows: Optional[List[Shown]] = None,
                 tables: str = "changes", graph=None, key: str = "head",
                 entries: Optional[int] = None, titled: bool = True, lead: str = svg_key.LEAD):
        """`every`: the rows shown (views.shown), every row of the walk where
        None; `rows`: a run of them, where a page keeps a long walk in
        slices; the lanes are those of them all. `graph`: who waits for whom
        at the stop (waitfor.graph), drawn under the last row. `key`: where
        the key goes, "head", "foot" or "none"; at the head, room for
        `entries` of it (for every mark, until the marks are known), led by
        `lead`. `titled`: the title drawn, as a page, which has its own,
        does not."""
        self.walk = walk
        self.every = showing.rows(walk, True) if every is None else every
        self.shown = self.every if rows is None else rows
        self.steps = [row.step for row in self.shown]
        self.whole_walk = bool(self.every) and bool(self.shown) and \
            self.shown[-1] is self.every[-1]
        self.lead = lead
        self.channel, self.title = channel, title
        self.graph = graph if graph is not None and graph.edges and self.whole_walk else None
        # The fix is said once, in bold under the graph, not again at the foot.
        fix = f"The fix: {self.graph.fix}." if self.graph is not None and self.graph.fix else ""
        self.footer = footer.replace(" " + fix, "").replace(fix, "") if fix else footer
        self.key, self.entries, self.titled = key, entries, titled
        self.width = WIDTH
        self.by_number = {s.number: s for s in self.steps}
        # "changes": tables under every row that changes a pipe's holders or
        # bytes, and the whole plumbing at the moments that matter;
        # "descriptors": only where a descriptor came or went; "none": none,
        # where a page shows them beside the picture.
        self.tables = tables
        # The processes with rows of their own: none that only a band stands for.
        drawn = set(showing.pids(self.every))
        self.columns = [pid for pid in walk.columns if pid in drawn]
        # A table not there yet is headed as its process begins: "pipe's child".
        self.names = {pid: walk.tag(pid, walk.names[pid][0]) for pid in self.columns}
        self.colour_of = {pid: COLOURS[i % len(COLOURS)] for i, pid in enumerate(self.columns)}
        made = walk.channels()
        self.pipe_colours = {key: PIPE_COLOURS[i % len(PIPE_COLOURS)]
                             for i, key in enumerate(made)}
        # Times with as many digits as it takes for two rows that differ
        # never to read the same.
        stamps = _stamps(self.every)
        self.stamp = {r.step.number: t for r, t in zip(self.every, stamps)}
        self.time_right = max(60, round(max((len(t) for t in stamps), default=4) * CHAR) + 4)
        self.axis = self.time_right + 6
        self.lanes_left = self.axis + 12
        # Lanes: the first process, the channels, then the others, as a
        # textbook puts the pipe between them.
        self.channels = self._channels()
        order = self.columns[:1] + [f"channel {k}" for k in self.channels] + self.columns[1:]
        step = max(LANE_STEP[1], min(LANE_STEP[0], (WIDTH * 0.4 - self.lanes_left) /
                                     max(1, len(order))))
        text_x = round(self.lanes_left + step * len(order) + 14)
        # As many lanes as leave the whole plumbing its room beside them.
        self.lanes = 0 < len(self.columns) and len(order) <= MOST_LANES and \
            fits(WIDTH - 8 - text_x)
        self.x_of: Dict[object, float] = {}
        if self.lanes:
            for i, key in enumerate(order):
                self.x_of[key] = round(self.lanes_left + step * (i + 0.5))
            self.text_x = text_x
        else:
            # The process's name goes before each row, clear of the row's bar.
            self.text_x = self.lanes_left + round(NAME * CHAR) + 12
        self.marks = Marks()
        self.canvas = Canvas()
        # From the last call a row stands for to the next row: a band's
        # time is in the band.
        gaps = {b.step.number: b.step.time - a.end for a, b in zip(self.shown, self.shown[1:])}
        typical = statistics.median([g for g in gaps.values() if g > 0] or [0.0])
        self.breaks = {n: gap for n, gap in gaps.items() if gap > 0.001 and gap > 20 * typical}

    def pipe_colour(self, key: str) -> str:
        return self.pipe_colours.get(key, CHANNEL)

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
            return [p for p in self.columns if step.after.table_of(p) is not None or
                    not step.whole]
        keys = set(step.effect.counts) | ({step.effect.thing.key} if step.effect.thing else set())
        pids = [step.pid]
        for thing in step.after.things:
            if thing.key in keys:
                pids += [p for p in thing.pids if p not in pids]
        for pid, _ in step.effect.added + step.effect.removed:
            if pid not in pids:
                pids.append(pid)
        return [p for p in self.columns if p in pids]

    def _strip(self, row: Shown, known) -> Optional[Union[Strip, Plumbing]]:
        step = row.step
        if step.after is None or self.tables == "none":
            return None
        width = WIDTH - 8 - self.text_x
        if row.band:
            # The pipes as the last of them left them, and the tables of
            # those of their holders that have rows of their own.
            keys = sorted(channels(row.last))
            pids = {p for t in step.after.things if t.key in keys for p in t.pids}
            self.marks("tables")
            return Strip(step.after, [p for p in self.columns if p in pids], width, self.names,
                         self.colour_of, self.walk.tag, keys, self.pipe_colours, known)
        if self.tables == "changes" and step.moment and step.whole and fits(width):
            whole = Plumbing(step.after, self.columns, width, self.colour_of,
                             self.pipe_colours, self.walk.tag)
            if not whole.empty:
                return whole
        wanted = step.changed if self.tables == "changes" else \
            bool(step.effect.added or step.effect.removed)
        if not wanted:
            return None
        self.marks("tables")
        return Strip(step.after, self._strip_pids(step), width, self.names, self.colour_of,
                     self.walk.tag, list(step.effect.counts), self.pipe_colours, known)

    def layout(self) -> None:
        y = self._head()
        self.rows: List[_Row] = []
        known: Dict[str, object] = {}  # each channel's last view, as rows go by
        for shown in self.shown:
            step = shown.step
            for thing in (step.after.things if step.after else ()):
                known[thing.key] = thing
            if step.number in self.breaks:
                y += BREAK_H
                self.marks("break")
            self.rows.append(_Row(shown, y, self.text_x, self._strip(shown, known)))
            y += self.rows[-1].height
        self.stop_y = y + 6
        y = self._place_ends(self.stop_y) if self.whole_walk else self.stop_y
        self.anchor = {row.step.number: row.anchor for row in self.rows}
        self.graph_y = y + 12
        self.wait_graph = WaitGraph(self.graph, WIDTH - 16, self._graph_colours(), True) \
            if self.graph is not None else None
        if self.wait_graph is not None:
            y = self.graph_y + self.wait_graph.height
        self.foot_y = y
        # A paragraph a block, one blank line between two.
        self.footer_lines = [piece for paragraph in self.footer.splitlines() if paragraph
                             for piece in wrap(paragraph, chars(WIDTH - 16)) + [""]]
        self._foot(0.0)

    def _foot(self, key_h: float) -> None:
        """Where the footer goes, and the height, under a key of that height
        drawn at the foot."""
        y = self.foot_y + (key_h + 12 if key_h else 0)
        self.footer_y = y + 24
        y += len(self.footer_lines) * LINE + (24 if self.footer_lines else 0)
        self.height = math.ceil(y + 24)  # whole pixels: a picture is so many tall

    def _graph_colours(self) -> Dict[int, str]:
        colours = dict(self.colour_of)
        for i, pid in enumerate(p for p in self.graph.names if p not in colours):
            colours[pid] = COLOURS[(len(self.columns) + i) % len(COLOURS)]
        return colours

    def _backgrounds(self) -> None:
        """Every other row shaded, each a target for the page to mark."""
        for i, row in enumerate(self.rows):
            fill = svg_key.BAND if row.band else "#f6f7f9" if i % 2 else "white"
            self.canvas.add(f'<rect class="row{" band" if row.band else ""}" '
                            f'id="row-{row.step.number}" x="0" y="{row.top}" '
                            f'width="{WIDTH}" height="{row.height}" fill="{fill}"/>')

    def _row(self, row: _Row) -> None:
        if row.band:
            self._band(row)
            return
        c = self.canvas
        step, cy = row.step, row.anchor
        colour = self.colour_of[step.pid]
        whole = f"{step.who}: {step.text}" + (f" — {step.note}" if step.note else "")
        c.add(f'<g class="step" id="step-{step.number}" data-step="{step.number}">'
              f'<title>{esc(whole)}</title>')
        c.add(c.text(self.time_right, cy + 4, self.stamp[step.number], anchor="end",
                     fill="#555"))
        if self.lanes:
            c.add(f'<circle cx="{self.x_of[step.pid]}" cy="{cy}" r="3.5" fill="{colour}"/>')
        else:
            who = step.who if len(step.who) <= NAME else step.who[:NAME - 1] + "…"
            c.add(c.text(self.lanes_left, cy + 4, who, fill=colour, weight="bold"))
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
            moment = f' data-moment="{step.moment}"' if isinstance(row.strip, Plumbing) else ""
            c.add(f'<g class="strip" data-strip="{step.number}"{moment}>')
            row.strip.draw(c, self.text_x, row.top + row.text_h, self.marks)
            c.add("</g>")

    def _band(self, row: _Row) -> None:
        """Iterations or turns like one drawn, as one band: where the first
        of them began, a bracket on the time axis for the rows it stands
        for, its words, and the pipes as the last of them left them."""
        c = self.canvas
        step = row.step
        self.marks("band")
        c.add(f'<g class="step band" id="step-{step.number}" data-step="{step.number}" '
              f'data-band="{row.band}"><title>{esc(row.shown.text)}</title>')
        c.add(c.text(self.time_right, row.anchor + 4, self.stamp[step.number], anchor="end",
                     fill="#555"))
        x, top, bottom = self.axis + 3, row.top + 4, row.top + row.text_h - 4
        c.add(bracket(x, top, bottom))
        c.lines += [(x, top, x + 5, top), (x, top, x, bottom), (x, bottom, x + 5, bottom)]
        ty = row.top + 16
        for piece in row.call:
            c.add(c.text(self.text_x, ty, piece, fill="#333", style="italic"))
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
        self._lane_spans()
        self._axis()
        lanes_at = len(c.out)  # the lanes go here, once the labels have cut them
        self._waits()
        for row in self.rows:
            self._row(row)
        if self.whole_walk:
            self._caps()
        routed = self._routes(causes) if self.lanes else []
        self._crossings()
        self._causes(routed)
        if self.whole_walk:
            self._draw_ends()
        if self.wait_graph is not None:
            self.wait_graph.draw(c, 8, self.graph_y, self.marks)
        self._draw_head()
        if self.key == "foot":
            self._foot(svg_key.draw(c, 8, self.foot_y + 12, WIDTH - 16, self.marks.used,
                                    lead_words=self.lead))
        c.out.insert(lanes_at, self._draw_lanes())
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
        footer: str = "", tables: str = "changes", graph=None, titled: bool = True,
        everything: bool = True) -> str:
    """The sequence diagram (see the module's words). `graph`: who waits for
    whom at the stop, from waitfor.graph, drawn under the last row.
    `everything`: every row, as the timeline and --all show them; else the
    rows of the short listing, a step's calls as one and like iterations
    as a band (see views.shown)."""
    return drawn(walk, channel, title, causes, footer, tables=tables, graph=graph,
                 titled=titled, every=showing.rows(walk, everything))[0]


def drawn(walk: Walk, channel: str, title: str, causes: Tuple[Cause, ...] = (),
          footer: str = "", rows: Optional[List[Shown]] = None, tables: str = "changes",
          graph=None, titled: bool = True,
          every: Optional[List[Shown]] = None) -> Tuple[str, Set[str]]:
    """The picture of the rows shown (`every`, from views.shown; every row
    of the walk where None), and the marks it draws. `causes`: between the
    walk's rows, drawn between the rows that stand for them. A slice of a
    long run (`rows`, a run of `every`) has no key: its page shows the key
    of all of them. A long run is drawn once, its key at the foot, where
    no room need be kept for it; any other is drawn again with the room
    its key takes at the head."""
    every = showing.rows(walk, True) if every is None else every
    causes = showing.causes(every, causes)
    lead = lead_of(walk, every)
    where = "none" if rows is not None else "foot" if len(every) > REDRAWN else "head"
    first = _Sequence(walk, channel, title, footer, every, rows, tables, graph, where,
                      titled=titled, lead=lead)
    picture = first.draw(causes)
    entries = len(svg_key.entries(first.marks.used))
    if where == "head" and entries != len(svg_key.ALL):
        again = _Sequence(walk, channel, title, footer, every, rows, tables, graph, where,
                          entries, titled, lead)
        picture = again.draw(causes)
    return picture, set(first.marks.used)


def lead_of(walk: Walk, every: List[Shown]) -> str:
    """The key's first line: one row per call, or per row of the short listing."""
    return svg_key.LEAD if len(every) == len(walk.rows) else svg_key.SHORT_LEAD


def key_alone(marks: Set[str], width: float = WIDTH, lead: str = svg_key.LEAD) -> str:
    """The key of these marks as a picture of its own (see svg_key.alone)."""
    return svg_key.alone(marks, _MARKERS, width, lead)

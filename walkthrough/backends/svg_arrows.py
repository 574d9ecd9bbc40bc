"""The picture's arrows: bytes and ends crossing to and from a pipe's
lane, and causes from one process's row to another's, each curve bent
round the texts already there and its label put where nothing lies: no
text, bar, curve, line, the time axis, nor a lane (a lane is cut under a
label only where no place is free of them all). Part of the sequence
diagram (svg._Sequence), kept apart by what it does."""

from typing import List, Optional, Sequence, Tuple

from .canvas import CAUSE, CHAR, DATA, LINE, STRONG, Box, Canvas, cubic, esc
from ..events.calls import asked_to_write, quoted_bytes
from ..views.steps import Cause, Step
from ..views.wording import number


class Arrows:
    """The arrows of a sequence diagram (see svg._Sequence)."""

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
            if step.crossing in ("refused", "close", "eof"):
                self.marks(step.crossing)
            label, partial = crossing_label(step)
            if partial:
                self.marks("partial")
            crossing(self.canvas, step, label, self.x_of[step.pid], self.x_of[key], row.anchor,
                     self.axis, self.text_x - 8)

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
        """Each cause's curve, and its label where nothing lies."""
        c = self.canvas
        for cause, source, target, points in drawn:
            self.marks("cause")
            (sx, sy), (ax, ay), (bx, by), (ex, ey) = points
            d = f"M {sx:.1f} {sy:.1f} C {ax:.1f} {ay:.1f}, {bx:.1f} {by:.1f}, {ex:.1f} {ey:.1f}"
            c.add(f'<g class="cause"><title>{esc(source.who)} → {esc(target.who)}: '
                  f'{esc(cause.label)}</title>')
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
        left_edge, right_edge = self.axis + 4, self.text_x - 8
        candidates = []
        for lines in ([label], halves(label)):
            width = max(len(line) for line in lines) * CHAR + 6
            height = LINE * len(lines) + 2
            for dy in range(0, int(abs(ey - sy) / 2 + 6 * LINE), 4):
                for sign in ((1, -1) if dy else (1,)):
                    for x in (mx - width / 2, left_edge, right_edge - width, sx, ex - width):
                        x = min(max(x, left_edge), right_edge - width)
                        box = Box(x, my + sign * dy - height / 2, x + width,
                                  my + sign * dy + height / 2)
                        if box.x0 >= left_edge - 0.5 and box.x1 <= right_edge + 0.5:
                            candidates.append((lines, box))
        spot = place(c, [box for _, box in candidates], 2)
        if spot is not None:
            self._put_label(candidates[spot][0], candidates[spot][1])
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


def place(c: Canvas, boxes: Sequence[Box], margin: float) -> Optional[int]:
    """The first of the boxes where nothing lies; failing that, the first
    where only lanes lie, which are then cut under it."""
    for i, box in enumerate(boxes):
        if c.free(box, margin):
            return i
    for i, box in enumerate(boxes):
        if c.free(box, margin, lanes=False):
            c.cut(box)
            return i
    return None


def halves(label: str) -> List[str]:
    words = label.split()
    if len(words) < 2:
        return [label]
    best = min(range(1, len(words)), key=lambda i: abs(len(" ".join(words[:i])) -
                                                      len(" ".join(words[i:]))))
    return [" ".join(words[:best]), " ".join(words[best:])]


def crossing_label(step: Step) -> Tuple[str, bool]:
    """"8 bytes", "EOF", "close", "EPIPE"; "100 of 4,096 bytes" for a
    partial write (and whether it is one)."""
    kind, e = step.crossing, step.event
    if kind in ("in", "out") and step.repeats > 1:
        return f"{number(step.moved)} bytes", False  # a row of like calls: what they moved
    if kind == "in":
        asked = asked_to_write(e)
        if asked is not None and e.value is not None and e.value < asked:
            return f"{number(e.value)} of {number(asked)} bytes", True
    if kind in ("in", "out"):
        return f"{number(e.value or 0)} bytes", False
    return {"eof": "EOF", "close": "close", "refused": "EPIPE"}[kind], False


def crossing(c: Canvas, step: Step, label: str, cx: float, channel_x: float, cy: float,
             axis: float, edge: float) -> None:
    """The arrow of bytes or an end crossing between a process's lane and
    a pipe's, and its label, between the time axis and `edge`."""
    kind = step.crossing
    inward = kind in ("in", "close", "refused")
    x1, x2 = (cx, channel_x) if inward else (channel_x, cx)
    dashed = kind in ("close", "eof")
    end = x2 - 6 if x2 > x1 else x2 + 6
    dash = ' stroke-dasharray="5 3"' if dashed else ""
    tip = "" if kind == "refused" else ' marker-end="url(#pipe-head)"'
    data = quoted_bytes(step.event) if kind in ("in", "out") else ""
    tooltip = f"<title>{esc(label + (': ' + data if data else ''))}</title>"
    c.add(f'<g class="crossing">{tooltip}<line x1="{x1}" y1="{cy}" x2="{end}" y2="{cy}" '
          f'stroke="{DATA}" stroke-width="1.6"{tip}{dash}/>')
    c.lines.append((min(x1, end), cy, max(x1, end), cy))
    if kind == "refused":
        c.add(f'<path d="M {end - 5} {cy - 5} L {end + 5} {cy + 5} M {end - 5} {cy + 5} '
              f'L {end + 5} {cy - 5}" stroke="{STRONG}" stroke-width="2"/>')
        c.lines += [(end - 5, cy - 5, end + 5, cy + 5), (end - 5, cy + 5, end + 5, cy - 5)]
    # The label over its line, or under it, or to one side, where nothing
    # else takes the place; in two lines where one does not fit.
    left, right = min(x1, x2), max(x1, x2)
    for lines in ([label], halves(label)):
        width = max(len(line) for line in lines) * CHAR
        height = len(lines) * LINE
        over, under = cy - 5 - (len(lines) - 1) * LINE, cy + 15
        spots = [((x1 + x2) / 2, y) for y in (over, under)] + \
            [(x, y) for y in (over, under) for x in (left + width / 2 + 2, right - width / 2 - 2,
                                                     left - width / 2 - 4, right + width / 2 + 4)]
        spots += [((x1 + x2) / 2 + dx, y + dy) for y, dy in ((over, -LINE), (under, LINE))
                  for dx in (0, -width / 2, width / 2)]
        boxes = [Box(x - width / 2, y - 10, x + width / 2, y - 10 + height) for x, y in spots]
        allowed = [i for i, b in enumerate(boxes) if b.x0 > axis + 3 and b.x1 < edge]
        chosen = place(c, [boxes[i] for i in allowed], 1)
        if chosen is not None:
            break
    if chosen is None:
        # Crowded: any place in the lanes' room, the nearest first.
        lines = halves(label)
        width = max(len(line) for line in lines) * CHAR
        height = len(lines) * LINE
        spots = sorted(((x, cy + dy) for dy in range(-4 * LINE, 5 * LINE, 5)
                        for x in range(int(axis + 5 + width / 2), int(edge - width / 2), 6)),
                       key=lambda p: abs(p[0] - (x1 + x2) / 2) + 2 * abs(p[1] - cy))
        boxes = [Box(x - width / 2, y - 10, x + width / 2, y - 10 + height) for x, y in spots]
        allowed = list(range(len(spots)))
        chosen = place(c, boxes, 1)
    label_x, label_y = spots[allowed[chosen]] if chosen is not None else spots[0]
    pieces = "".join(c.text(label_x, label_y + i * LINE, line, anchor="middle", fill=DATA)
                     for i, line in enumerate(lines))
    c.add(pieces + "</g>")

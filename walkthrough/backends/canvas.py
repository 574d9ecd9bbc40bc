"""What a picture is drawn on: the grid of its text, the boxes of what it
has drawn where (so that a label goes where nothing lies), its colours,
and the marks it used (for its legend)."""

import html
import math
from dataclasses import dataclass
from typing import Dict, List, Tuple

from ..views import wording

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


def crosses(box: "Box", segment: Tuple[float, float, float, float], margin: float = 0.0) -> bool:
    """Whether a straight line from (x0, y0) to (x1, y1) passes through the box."""
    x0, y0, x1, y1 = segment
    left, top, right, bottom = box.x0 - margin, box.y0 - margin, box.x1 + margin, \
        box.y1 + margin
    t0, t1 = 0.0, 1.0
    dx, dy = x1 - x0, y1 - y0
    for p, q in ((-dx, x0 - left), (dx, right - x0), (-dy, y0 - top), (dy, bottom - y0)):
        if p == 0:
            if q < 0:
                return False
            continue
        t = q / p
        if p < 0:
            t0 = max(t0, t)
        else:
            t1 = min(t1, t)
        if t0 > t1:
            return False
    return True


class Canvas:
    """The SVG's elements, and the boxes of the texts, bars and labels among
    them, the lines and the curves, so that a label can be put where nothing
    lies."""

    def __init__(self):
        self.out: List[str] = []
        self.texts: List[Box] = []  # every text, label or bar
        self.curves: List[List[Tuple[float, float]]] = []
        self.lines: List[Tuple[float, float, float, float]] = []  # arrows, the axis
        # Lanes, by name: a label may lie over one only where the lane is cut
        # for it, as a last resort.
        self.lanes: Dict[str, Tuple[float, float, float, float]] = {}
        self.cuts: Dict[str, List[Tuple[float, float]]] = {}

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
                f'{esc(text)}</text>')

    def free(self, box: Box, margin: float = 1.0, lanes: bool = True) -> bool:
        """Nothing lies there: no text, bar, curve, line, nor (unless
        `lanes` is False) a lane."""
        if any(box.meets(t, margin) for t in self.texts):
            return False
        if any(crosses(box, line, margin) for line in self.lines):
            return False
        if lanes and self.lanes_under(box, margin):
            return False
        return not any(box.holds(x, y, margin + 1) for curve in self.curves for x, y in curve)

    def lanes_under(self, box: Box, margin: float = 1.0) -> List[str]:
        """The lanes a box would lie over, where they are not cut already."""
        found = []
        for name, line in self.lanes.items():
            if crosses(box, line, margin) and not any(
                    a <= box.y0 - margin and box.y1 + margin <= b
                    for a, b in self.cuts.get(name, ())):
                found.append(name)
        return found

    def cut(self, box: Box, margin: float = 3.0) -> None:
        """Cut the lanes under a label, so that it lies over none."""
        for name in self.lanes_under(box, margin):
            self.cuts.setdefault(name, []).append((box.y0 - margin, box.y1 + margin))

    def segments(self, name: str) -> List[Tuple[float, float]]:
        """A lane's pieces, from top to bottom, round its cuts."""
        x0, y0, x1, y1 = self.lanes[name]
        pieces, top = [], y0
        for a, b in sorted(self.cuts.get(name, ())):
            if a > top:
                pieces.append((top, min(a, y1)))
            top = max(top, b)
        if top < y1:
            pieces.append((top, y1))
        return pieces


def esc(text: str) -> str:
    return html.escape(text, quote=True)


def chars(pixels: float) -> int:
    return int(pixels // CHAR)


def time_text(seconds: float, digits: int = 2) -> str:
    """A wait or a gap in the picture: in µs below 10 ms, one digit fewer
    from 100 ms, never in seconds."""
    return wording.duration(seconds, digits if seconds < 0.1 else min(digits, 1),
                            micros_below=0.01, seconds_from=math.inf)



WIDTH = 780  # a README's column: drawn at its own size there, text stays 12 px
LINE = 15
PAD = 8
TIME_RIGHT, AXIS = 60, 66
LANES_LEFT = 78
LANE_STEP = (56, 24)  # the room between two lanes: at most, at least
MOST_LANES = 16  # beyond this many, rows name their process instead of a lane
SLOT_W, SLOT_H, FD_W, THING_W, GAP = 104, 17, 26, 168, 16
FILE_W = 104  # an open file's box
# Processes' colours, and the colours they must never be (a test measures
# the distance): the bytes' arrows (DATA), the causes' (CAUSE), the pipes'
# (PIPE_COLOURS, one for each pipe), the bold red of a count that matters
# (STRONG) and the wait's bar (WAIT_EDGE).
COLOURS = ("#0a7b71", "#4b2a8c", "#b30f38", "#1f5130", "#666666", "#511f3c")
DATA = "#1f4e79"
CAUSE = "#a0307a"
PIPE_COLOURS = ("#7a5c1f", "#547000", "#a04a00", "#512b1f")
CHANNEL = PIPE_COLOURS[0]
STRONG = "#b03a00"
BREAK_H = 22  # the room a break in the time axis takes
WAIT_FILL, WAIT_EDGE = "#f2b84b", "#a66f00"


def tint(colour: str, white: float = 0.88) -> str:
    """The colour ("#rrggbb" or "#rgb"), mixed with white: the fill of a box
    drawn in it."""
    digits = colour.lstrip("#")
    if len(digits) == 3:
        digits = "".join(d * 2 for d in digits)
    rgb = [int(digits[i:i + 2], 16) for i in (0, 2, 4)]
    return "#" + "".join(f"{round(c + (255 - c) * white):02x}" for c in rgb)


class Marks:
    """Which marks a picture uses, for its legend."""

    def __init__(self):
        self.used = set()

    def __call__(self, mark: str) -> None:
        self.used.add(mark)



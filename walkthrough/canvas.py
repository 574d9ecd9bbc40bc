"""What a picture is drawn on: the grid of its text, the boxes of what it
has drawn where (so that a label goes where nothing lies), its colours,
and the marks it used (for its legend)."""

import html
from dataclasses import dataclass
from typing import List, Tuple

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
                f'{esc(text)}</text>')

    def free(self, box: Box, margin: float = 1.0) -> bool:
        if any(box.meets(t, margin) for t in self.texts):
            return False
        return not any(box.holds(x, y, margin + 1) for curve in self.curves for x, y in curve)


def esc(text: str) -> str:
    return html.escape(text, quote=True)


def chars(pixels: float) -> int:
    return int(pixels // CHAR)


def time_text(seconds: float, digits: int = 2) -> str:
    micros = seconds * 1e6
    if micros < 10000:
        return f"{micros:.0f} µs"
    if micros >= 100000:
        digits = min(digits, 1)
    return f"{micros / 1000:.{digits}f} ms"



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


class Marks:
    """Which marks a picture uses, for its legend."""

    def __init__(self):
        self.used = set()

    def __call__(self, mark: str) -> None:
        self.used.add(mark)



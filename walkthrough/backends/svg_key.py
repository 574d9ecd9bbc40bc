"""The picture's key: a line on how the rows are laid out, then each mark
the picture draws, drawn small, beside a few words of what it means; no
mark it does not draw. In two columns, so that it stays a few lines high
whatever the run. Drawn at the picture's head, at its foot where a long
picture is drawn once, or alone for a page whose picture comes in slices."""

from typing import Callable, Dict, List, Sequence, Tuple

from .canvas import (CAUSE, CHANNEL, COLOURS, DATA, FONT, LINE, SIZE, STRONG, WAIT_EDGE,
                     WAIT_FILL, Box, Canvas, chars, esc, tint)
from ..views.wording import wrap

LEAD = "One row per call, signal or end, in the order strace saw them; evenly spaced, " \
    "not to scale."
# Where the rows are the short listing's: a step's calls as one row, like
# iterations or turns as one band.
SHORT_LEAD = "One row per step, as the text lists them, in the order strace saw them; " \
    "evenly spaced, not to scale."
BAND = "#e9eef5"  # a band's ground
ROW = 18  # the height of a line of the key
SAMPLE = 38  # the room of a mark's sample, before its words
COLUMNS = 2


def _line(c: Canvas, x1, y1, x2, y2, stroke, extra="", width=1.6) -> None:
    c.add(f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}" '
          f'stroke-width="{width}"{extra}/>')
    c.lines.append((x1, y1, x2, y2))


def _arrow(c: Canvas, x, y, stroke, dashed=False, head="pipe-head") -> None:
    dash = ' stroke-dasharray="5 3"' if dashed else ""
    c.add(f'<line x1="{x:.1f}" y1="{y:.1f}" x2="{x + 22:.1f}" y2="{y:.1f}" stroke="{stroke}" '
          f'stroke-width="1.6" marker-end="url(#{head})"{dash}/>')
    c.lines.append((x, y, x + 22, y))


def _word(c: Canvas, x, y, text, fill="#333", weight="") -> None:
    c.add(c.text(x, y + 4, text, fill=fill, weight=weight, size=SIZE))


def _lanes(c, x, y):
    _line(c, x + 8, y - 7, x + 8, y + 7, COLOURS[0])
    _line(c, x + 20, y - 7, x + 20, y + 7, CHANNEL, ' stroke-dasharray="6 4"')


def _break(c, x, y):
    _line(c, x + 4, y + 1, x + 18, y - 5, "#555")
    _line(c, x + 4, y + 7, x + 18, y + 1, "#555")


def _wait(c, x, y):
    c.add(f'<rect x="{x + 8}" y="{y - 8}" width="10" height="16" fill="{WAIT_FILL}" '
          f'stroke="{WAIT_EDGE}"/>')
    c.texts.append(Box(x + 8, y - 8, x + 18, y + 8))


def _refused(c, x, y):
    _line(c, x, y, x + 20, y, DATA)
    _line(c, x + 15, y - 5, x + 25, y + 5, STRONG)
    _line(c, x + 15, y + 5, x + 25, y - 5, STRONG)


def _cause(c, x, y):
    c.add(f'<path d="M {x} {y - 6} C {x + 12} {y - 6}, {x + 10} {y + 6}, {x + 22} {y + 6}" '
          f'fill="none" stroke="{CAUSE}" stroke-width="1.6" marker-end="url(#cause-head)"/>')
    c.curves.append([(x, y - 6), (x + 11, y), (x + 22, y + 6)])


def _band(c, x, y):
    c.add(f'<rect x="{x}" y="{y - 8}" width="28" height="16" fill="{BAND}"/>')
    c.add(f'<path d="M {x + 8} {y - 6} L {x + 3} {y - 6} L {x + 3} {y + 6} L {x + 8} {y + 6}" '
          f'fill="none" stroke="#555" stroke-width="1.5"/>')
    c.lines += [(x + 3, y - 6, x + 8, y - 6), (x + 3, y - 6, x + 3, y + 6),
                (x + 3, y + 6, x + 8, y + 6)]


def _slot(c, x, y, dashed=False):
    dash = ' stroke-dasharray="2 2"' if dashed else ""
    c.add(f'<rect x="{x + 2}" y="{y - 7}" width="22" height="14" fill="white" '
          f'stroke="{COLOURS[0]}"{dash}/>')
    c.texts.append(Box(x + 2, y - 7, x + 24, y + 7))


def _tables(c, x, y):
    c.add(f'<rect x="{x}" y="{y - 6}" width="9" height="12" fill="white" stroke="{COLOURS[0]}"/>')
    c.add(f'<rect x="{x + 18}" y="{y - 7}" width="10" height="14" rx="2" fill="{tint(CHANNEL)}" '
          f'stroke="{CHANNEL}"/>')
    _line(c, x + 9, y, x + 17, y, COLOURS[0])


def _plumbing(c, x, y):
    c.add(f'<rect x="{x}" y="{y - 6}" width="7" height="12" fill="white" stroke="{COLOURS[0]}"/>')
    c.add(f'<rect x="{x + 11}" y="{y - 4}" width="8" height="8" rx="3" fill="white" '
          f'stroke="{CHANNEL}"/>')
    c.add(f'<rect x="{x + 22}" y="{y - 7}" width="7" height="14" rx="2" fill="{tint(CHANNEL)}" '
          f'stroke="{CHANNEL}"/>')


def _path(c, x, y):
    c.add(f'<path d="M {x} {y} L {x + 22} {y}" fill="none" stroke="{COLOURS[0]}" '
          f'stroke-width="1.3" stroke-dasharray="4 3" marker-end="url(#head)"/>')
    c.lines.append((x, y, x + 22, y))


def _cap(c, x, y):
    _line(c, x + 12, y - 8, x + 12, y, COLOURS[0])
    _line(c, x + 6, y, x + 18, y, COLOURS[0], width=2.5)


def _sigpipe(c, x, y):
    _line(c, x + 6, y - 6, x + 18, y + 6, STRONG, width=2.5)
    _line(c, x + 6, y + 6, x + 18, y - 6, STRONG, width=2.5)


def _end(c, x, y):
    c.add(f'<rect x="{x + 2}" y="{y - 7}" width="24" height="14" rx="4" '
          f'fill="{tint(COLOURS[0], 0.92)}" stroke="{COLOURS[0]}"/>')


def _graph(c, x, y):
    c.add(f'<rect x="{x}" y="{y - 6}" width="8" height="12" rx="3" fill="{tint(COLOURS[1])}" '
          f'stroke="{COLOURS[1]}"/>')
    c.add(f'<rect x="{x + 20}" y="{y - 6}" width="8" height="12" rx="3" '
          f'fill="{tint(COLOURS[0])}" stroke="{COLOURS[0]}"/>')
    _line(c, x + 9, y, x + 17, y, "#333", ' marker-end="url(#wait-head)"')


def _root(c, x, y):
    c.add(f'<rect x="{x + 4}" y="{y - 7}" width="20" height="14" rx="4" '
          f'fill="{tint(COLOURS[0])}" stroke="{STRONG}" stroke-width="3"/>')


def _text(text: str, fill: str = "#333", weight: str = "") -> Callable:
    def draw(c, x, y):
        c.add(c.text(x, y + 4, text, fill=fill, weight=weight))
    draw.width = len(text)  # type: ignore[attr-defined]
    return draw


# Each mark: how it is drawn small, and its words; in the order a reader
# meets them, top to bottom.
_MARKS: Tuple[Tuple[str, Callable, str], ...] = (
    ("pipe-lane", _lanes, "a process's lane, and a pipe's (dashed)"),
    ("break", _break, "a wait far longer than the rows around"),
    ("band", _band, "iterations or turns like one drawn, counted"),
    ("wait", _wait, "a process that waits in a call"),
    ("crossing", lambda c, x, y: _arrow(c, x, y, DATA), "bytes into or out of a pipe"),
    ("partial", _text("4 of 9", DATA), "a partial write: 4 of the 9 bytes"),
    ("close", lambda c, x, y: _arrow(c, x, y, DATA, True), "a close"),
    ("eof", lambda c, x, y: _arrow(c, x, y, DATA, True), "an end of file"),
    ("refused", _refused, "a write refused: EPIPE"),
    ("cause", _cause, "one process's step lets another's go on"),
    ("tables", _tables, "the tables a row changes: fd → its end"),
    ("plumbing", _plumbing, "all of it: fd → open file → pipe"),
    ("cloexec", lambda c, x, y: _slot(c, x, y, True), "a descriptor that closes on exec"),
    ("nonblock", _text("O_NONBLOCK"), "the open file's: all its fds share it"),
    ("path", _path, "an O_PATH hold, which opens nothing"),
    ("counts", _text("readers 1 · 2 fds"), "open files, and the fds on them"),
    ("waiting", _text("writers 1 · waits"), "a FIFO's open that waits counts"),
    ("flight", _text("· in a message"), "sent in a message, not yet received"),
    ("strong", _text("writers 0", STRONG, "bold"), "what a process waits on, or is lost"),
    ("cap", _cap, "its process has ended"),
    ("sigpipe", _sigpipe, "SIGPIPE ended a writer"),
    ("ends", _end, "how each process ended, under its lane"),
    ("graph", _graph, "who waits for whom, at the foot"),
    ("root", _root, "the end of the chain: look there"),
)
_WORDS: Dict[str, str] = {mark: words for mark, _, words in _MARKS}
ALL = tuple(mark for mark, _, _ in _MARKS)


def entries(used: Sequence[str]) -> List[Tuple[str, Callable, str]]:
    """The key's entries for the marks used, in the key's order. A close
    and an end of file share a dashed arrow: one entry says both."""
    found = [(m, draw, words) for m, draw, words in _MARKS if m in used]
    if "close" in used and "eof" in used:
        found = [(m, d, "a close, or an end of file" if m == "close" else w)
                 for m, d, w in found if m != "eof"]
    return found


def height(count: int, columns: int = COLUMNS) -> float:
    """The key's height, for so many entries at a picture's width: the lead
    line, then the rows."""
    return LINE + 6 + -(-count // columns) * ROW + 4


def sample_width(draw: Callable) -> float:
    return max(SAMPLE, getattr(draw, "width", 0) * 7.3 + 8)


def draw(c: Canvas, x: float, y: float, width: float, used: Sequence[str],
         columns: int = COLUMNS, lead_words: str = LEAD) -> float:
    """The key, its top at y, in so many columns, led by `lead_words`
    (LEAD or SHORT_LEAD); its height."""
    found = entries(used)
    c.add('<g class="key">')
    for i, piece in enumerate(wrap(lead_words, chars(width))):
        c.add(c.text(x, y + 12 + i * LINE, piece, fill="#444"))
    lead = len(wrap(lead_words, chars(width))) * LINE
    rows = -(-len(found) // columns)
    column = width / columns
    for i, (mark, sample, words) in enumerate(found):
        cx = x + (i // rows) * column if rows else x
        cy = y + lead + 6 + (i % rows) * ROW + ROW / 2
        c.add(f'<g class="mark" data-mark="{mark}"><title>{esc(words)}</title>')
        sample(c, cx, cy)
        c.add(c.text(cx + sample_width(sample), cy + 4, words, fill="#444"))
        c.add("</g>")
    c.add("</g>")
    return lead - LINE + height(len(found), columns)


def alone(used: Sequence[str], markers: str, width: float = 780, lead: str = LEAD) -> str:
    """The key as a picture of its own, for a page whose picture comes in
    slices: the marks of all of them."""
    c = Canvas()
    h = draw(c, 8, 4, width - 16, used, 1 if width < 600 else COLUMNS, lead)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{h + 8:.0f}" '
            f'viewBox="0 0 {width:.0f} {h + 8:.0f}" font-family="{FONT}" font-size="{SIZE}">'
            f'<defs>{markers}</defs>' + "\n".join(c.out) + "</svg>")

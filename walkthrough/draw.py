"""Draws a walkthrough: a timeline for the terminal, one column per
process, and a sequence diagram as an SVG picture."""

import html
import textwrap
from typing import List, Tuple

from handoff import Step, quoted_bytes

# --- The terminal -----------------------------------------------------------------

BOLD, DIM, WAIT, RESET = "\033[1m", "\033[2m", "\033[1;33m", "\033[0m"


def _paint(text: str, style: str, colour: bool) -> str:
    return f"{style}{text}{RESET}" if colour and text else text


def timeline(steps: List[Step], columns: List[str], title: str, width: int = 120,
             colour: bool = False) -> str:
    """The steps as rows: microseconds since the first, then the call and a
    note in the column of the process that made it. Waits stand out."""
    start = steps[0].time if steps else 0.0
    gutter = 9
    column = max(30, (width - gutter) // len(columns))
    lines = [_paint(title, BOLD, colour), ""]
    header = f"{'µs':>7}  " + "".join(f"{name:<{column}}" for name in columns)
    lines.append(_paint(header.rstrip(), BOLD, colour))
    for step in steps:
        at = columns.index(step.who)
        text = textwrap.wrap(step.text, column - 2, break_on_hyphens=False) or [""]
        words = textwrap.wrap(step.note, column - 4, break_on_hyphens=False)
        style = WAIT if step.waited is not None else DIM
        rows: List[Tuple[str, str]] = [(t, "") for t in text]
        rows += [("  " + w, style) for w in words]
        for i, (piece, piece_style) in enumerate(rows):
            stamp = f"{(step.time - start) * 1e6:7.0f}  " if i == 0 else " " * gutter
            indent = " " * (column * at)
            lines.append(stamp + indent + _paint(piece, piece_style, colour))
    return "\n".join(lines) + "\n"


# --- The picture ------------------------------------------------------------------

ROW = 44  # pixels from one step to the next
TOP = 96  # where the first step is drawn
WIDTH = 1280


def _lifelines() -> Tuple[int, int, int]:
    return 430, WIDTH // 2, WIDTH - 430


def svg(steps: List[Step], columns: List[str], channel: str, title: str) -> str:
    """A sequence diagram: a lifeline for each process and one for the
    kernel's pipe or FIFO between them, arrows for the bytes going in and
    coming out, and a span where a process waits."""
    left, middle, right = _lifelines()
    x = {columns[0]: left, columns[1]: right}
    height = TOP + ROW * len(steps) + 40
    start = steps[0].time if steps else 0.0
    out: List[str] = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
        f'viewBox="0 0 {WIDTH} {height}" font-family="DejaVu Sans Mono, monospace" font-size="12">')
    add('<defs><marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
        'markerHeight="7" orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" '
        'fill="#1f4e79"/></marker></defs>')
    add(f'<rect width="{WIDTH}" height="{height}" fill="white"/>')
    add(f'<text x="{WIDTH // 2}" y="24" text-anchor="middle" font-size="15" '
        f'font-weight="bold">{html.escape(title)}</text>')

    # Where each process's line begins and ends: its first and last step.
    y = lambda i: TOP + ROW * i  # noqa: E731
    spans = {}
    for i, step in enumerate(steps):
        first, last = spans.get(step.who, (i, i))
        spans[step.who] = (min(first, i), max(last, i))
    for who, cx in x.items():
        first, last = spans.get(who, (0, 0))
        add(f'<rect x="{cx - 70}" y="44" width="140" height="26" rx="4" fill="#dde8f3" '
            f'stroke="#1f4e79"/>')
        add(f'<text x="{cx}" y="61" text-anchor="middle" font-weight="bold">{html.escape(who)}'
            '</text>')
        add(f'<line x1="{cx}" y1="{y(first) - 12}" x2="{cx}" y2="{y(last) + 8}" '
            'stroke="#1f4e79" stroke-width="1.5"/>')
    add(f'<rect x="{middle - 90}" y="44" width="180" height="26" rx="4" fill="#f3ecdd" '
        f'stroke="#7a5c1f"/>')
    add(f'<text x="{middle}" y="61" text-anchor="middle" font-weight="bold">'
        f'{html.escape(channel)}</text>')
    add(f'<line x1="{middle}" y1="70" x2="{middle}" y2="{height - 30}" stroke="#7a5c1f" '
        'stroke-width="1.5" stroke-dasharray="6 4"/>')

    # The waits: from the row where a call began to the row where it returned.
    begun = {}
    for i, step in enumerate(steps):
        if step.waited is None:
            continue
        key = id(step.event)
        if not step.ends:
            begun[key] = i
            continue
        first = begun.get(key, i)
        cx = x[step.who]
        add(f'<rect x="{cx - 6}" y="{y(first)}" width="12" height="{max(4, y(i) - y(first))}" '
            'fill="#f2b84b" stroke="#a66f00"/>')
        if i - first >= 3:  # a short one is told in its note alone
            label_x = cx + 12 if cx < middle else cx - 12
            anchor = "start" if cx < middle else "end"
            add(f'<text x="{label_x}" y="{(y(first) + y(i)) // 2 + 4}" text-anchor="{anchor}" '
                f'font-size="11" fill="#a66f00">waits {step.waited * 1e6:.0f} µs</text>')

    for i, step in enumerate(steps):
        cy = y(i)
        cx = x[step.who]
        add(f'<text x="8" y="{cy + 4}" fill="#666" font-size="11">'
            f'{(step.time - start) * 1e6:.0f} µs</text>')
        side = -1 if cx < middle else 1
        text_x = cx + side * 14
        anchor = "end" if side < 0 else "start"
        call = step.text if len(step.text) <= 40 else step.text[:38] + "…"
        note = textwrap.wrap(step.note, 48, break_on_hyphens=False)
        if len(note) > 2:
            note = [note[0], note[1][:46] + "…"]
        add(f'<text x="{text_x}" y="{cy}" text-anchor="{anchor}">{html.escape(call)}</text>')
        for k, piece in enumerate(note):
            add(f'<text x="{text_x}" y="{cy + 13 + 12 * k}" text-anchor="{anchor}" '
                f'font-size="10.5" fill="#555">{html.escape(piece)}</text>')
        add(f'<circle cx="{cx}" cy="{cy - 4}" r="3" fill="#1f4e79"/>')

        data = quoted_bytes(step.event)
        if step.crossing == "in":
            _arrow(add, cx, middle, cy, f"{step.event.value} bytes in", f"“{data}”")
        elif step.crossing == "out":
            _arrow(add, middle, cx, cy, f"{step.event.value} bytes out", f"“{data}”")
        elif step.crossing == "eof":
            _arrow(add, middle, cx, cy, "end of file", dashed=True)
        elif step.crossing == "close":
            _arrow(add, cx, middle, cy, "close", dashed=True)
        elif step.crossing == "fork":
            _arrow(add, cx, x[columns[1]], cy, "the child starts", dashed=True)
    add("</svg>")
    return "\n".join(out) + "\n"


def _arrow(add, x1: int, x2: int, cy: int, label: str, below: str = "",
           dashed: bool = False) -> None:
    end = x2 - 8 if x2 > x1 else x2 + 8
    dash = ' stroke-dasharray="5 3"' if dashed else ""
    middle = (x1 + x2) // 2
    add(f'<line x1="{x1}" y1="{cy - 4}" x2="{end}" y2="{cy - 4}" stroke="#1f4e79" '
        f'stroke-width="1.5" marker-end="url(#arrow)"{dash}/>')
    add(f'<text x="{middle}" y="{cy - 9}" text-anchor="middle" font-size="10.5" '
        f'fill="#1f4e79">{html.escape(label)}</text>')
    if below:
        add(f'<text x="{middle}" y="{cy + 9}" text-anchor="middle" font-size="10" '
            f'fill="#1f4e79">{html.escape(below)}</text>')

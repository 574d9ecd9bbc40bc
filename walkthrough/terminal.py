"""The text back end: the timeline of a scenario, one column per process,
and the listing of a run of any command, one line a row; for the
terminal, in colour where it is one."""

from typing import Dict, List, Optional, Sequence, Tuple

import sourcelines
import views
import wording
from steps import Step, Walk
from wording import wrap

# --- The terminal -----------------------------------------------------------------

BOLD, DIM, WAIT, STATE, RESET = "\033[1m", "\033[2m", "\033[1;33m", "\033[36m", "\033[0m"


def _paint(text: str, style: str, colour: bool) -> str:
    return f"{style}{text}{RESET}" if colour and text else text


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
    many = len(walk.channels()) > 1
    lines_of: Dict[int, str] = {}  # pid -> the source line shown above its last row
    for step in steps:
        # The line of the program's source that made the call, above it,
        # once for the rows of one process that one line made in a row.
        if (source := sourcelines.row(step.event)) and lines_of.get(step.pid) != source:
            lines += [" " * lead + _paint(w, DIM, colour) for w in wrap(source, room)]
        lines_of[step.pid] = source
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
                states.append(_compact(thing) if len(changed) > 1 or many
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

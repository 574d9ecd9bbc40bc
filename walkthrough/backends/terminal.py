"""The text back end: the timeline of a scenario, one column per process,
and the listing of a run of any command, a row a step, wrapped to the
terminal's width; for the terminal, in colour where it is one."""

import re
import shutil
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..views import repeats
from ..views import shown
from ..events import sourcelines
from ..views import moment
from ..views import wording
from ..model.model import MODES
from ..views.joins import Handed, Waited
from ..views.repeats import Again, Turns
from ..views.steps import Step, Walk
from ..views.wording import wrap

# --- The terminal -----------------------------------------------------------------

BOLD, DIM, WAIT, STATE, RESET = "\033[1m", "\033[2m", "\033[1;33m", "\033[36m", "\033[0m"


def _paint(text: str, style: str, colour: bool) -> str:
    return f"{style}{text}{RESET}" if colour and text else text


def holders_text(thing: moment.ThingView, modes: Tuple[str, ...]) -> str:
    """"pipe fd 3, pipe's child fd 0 and fd 3": who holds the thing how."""
    by: Dict[Tuple[str, int], List[int]] = {}
    pids = thing.pids or (0,) * len(thing.holders)
    for (who, fd, mode), pid in zip(thing.holders, pids):
        if mode in modes:
            by.setdefault((who, pid), []).append(fd)
    parts = []
    for (who, _), numbers in by.items():
        parts.append(f"{who} {wording.listed([f'fd {n}' for n in sorted(numbers)])}")
    parts += [f"{who}, waiting in its open" for who, mode, _ in thing.waiting if mode in modes]
    return ", ".join(parts) or "no one"


def state_text(snapshot: moment.Snapshot, keys: Optional[Sequence[str]] = None) -> str:
    """Who holds each pipe or FIFO, the kernel's counts and what is in it,
    in one line."""
    parts = []
    for thing in snapshot.things:
        if keys is not None and thing.key not in keys or not thing.made:
            continue
        if thing.kind == "socketpair":
            parts.append(f"{thing.name}: held by {holders_text(thing, MODES)}; "
                         f"{moment.held_words(thing)}")
        elif thing.kind in ("pipe", "fifo"):
            outside = "" if thing.made else "; others outside the trace may hold it too"
            parts.append(f"{thing.name}: read by {holders_text(thing, ('read', 'both'))}; "
                         f"written by {holders_text(thing, ('write', 'both'))}; "
                         f"{moment.counts_words(thing)}; {_held(thing)}{outside}")
        elif thing.holders and thing.made and any(m == "path" for _, _, m in thing.holders):
            parts.append(f"{thing.name}: held by {holders_text(thing, MODES)}")
    return " | ".join(parts)


def _held(thing: moment.ThingView) -> str:
    """"14 bytes in it", "0 bytes in it": the timeline's count of bytes."""
    if thing.most > thing.buffered:
        return f"{moment.held_words(thing)} in it"
    return f"{wording.plural(thing.buffered, 'byte')} in it"


def _changed_keys(step: Step) -> Optional[List[str]]:
    keys = list(step.effect.counts)
    if step.effect.thing is not None and step.effect.thing.key not in keys:
        keys.append(step.effect.thing.key)
    return keys or None


def timeline(walk: Walk, title: str, width: int = 120, colour: bool = False,
             said: Sequence[str] = ()) -> str:
    """The rows: microseconds since the first, then the call and a note in
    the column of the process that made it. Waits stand out; under a row
    that changed who holds a pipe, who holds it now. `said`: lines under
    the title."""
    steps, columns = walk.rows, walk.columns
    start = steps[0].time if steps else 0.0
    gutter = 9
    column = max(NARROWEST // 2, (width - gutter) // max(1, len(columns)))
    lines = [_paint(piece, BOLD, colour) for piece in wrap(title, width)]
    lines += [_paint(piece, DIM, colour) for line in said for piece in wrap(line, width)] + [""]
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


# --- A command of one's own: one row a call ------------------------------------------

NARROWEST = 40  # columns: a narrower terminal gets the listing drawn for this many
CALL_ROOM = 30  # columns: with less beside the process, the call goes under it


def width() -> int:
    """The terminal's columns (COLUMNS, where set, wins, as for any program);
    80 where standard output is no terminal."""
    return max(NARROWEST, shutil.get_terminal_size((80, 24)).columns)


def _compact(thing: moment.ThingView) -> str:
    counts = moment.counts_words(thing).replace(" descriptors)", " fds)").replace(
        " descriptor)", " fd)").replace(" descriptors,", " fds,")
    held = moment.held_words(thing)
    held = held if held == "empty" or thing.kind == "socketpair" else f"{held} in it"
    return f"{thing.name}: {counts}; {held}"


def _named(step: Step, thing: moment.ThingView, text: str) -> bool:
    """The row says which pipe its counts are of: its call names it, or it
    is the end of a process that held that pipe alone ("the pipe")."""
    number = thing.name.rsplit("[", 1)[-1].rstrip("]")
    if re.search(rf"\[{re.escape(number)}\]", text):
        return True
    held = {slot.thing.key for _, slot in step.effect.released if slot.thing.channel}
    return step.event.kind in ("exited", "killed") and held == {thing.key}


def counts(step: Step, order: Dict[str, int], text: str = "",
           later: Sequence[Step] = (), child: Optional[int] = None) -> str:
    """The » part of a row: the kernel's counts of each pipe the row changed;
    of a fork, of each pipe whose descriptors it copied, since a fork
    changes who holds them more than any call."""
    if step.after is None or step.event.name in ("pipe", "pipe2", "socketpair"):
        return ""  # the note of a row that makes a pipe says as much
    keys = set(step.effect.counts)
    child = repeats.child_of(step) if child is None else child
    if child is not None:
        table = step.after.table_of(child)
        keys |= {slot.thing for slot in table.slots} if table is not None else set()
    changed = [t for t in step.after.things if t.key in keys and t.made]
    for after in later:  # each pipe as the last of the rows folded into this one left it
        newer = {t.key: t for t in after.after.things} if after.after is not None else {}
        changed = [newer.get(t.key, t) for t in changed]
    if not changed:
        return ""
    changed.sort(key=lambda t: order.get(t.key, len(order)))  # as the trace made them
    if len(changed) == 1 and (len(order) < 2 or _named(step, changed[0], text)):
        return "» " + _compact(changed[0]).split(": ", 1)[1]
    return "» " + "; ".join(_compact(t) for t in changed)


class Entry(NamedTuple):
    """One row of the listing in words, before it is laid out."""

    at: float  # seconds
    who: str
    text: str  # the call, or the calls joined
    note: str
    state: str  # the » counts
    style: str
    pid: int = 0
    sources: Tuple[str, ...] = ()  # the source lines of its calls, where known


def entries(walk: Walk, everything: bool = False) -> List[Entry]:
    """The listing's rows in words: every row, or the short listing's (see
    joins), as every view shows them (see shown)."""
    return _entries(walk, shown.rows(walk, everything))


def _entries(walk: Walk, rows: Sequence[shown.Shown]) -> List[Entry]:
    order = {key: i for i, key in enumerate(walk.channels())}
    out = []
    for row in rows:
        item, step, text, note = row.item, row.base, row.text, row.note
        if isinstance(item, Again):
            out.append(Entry(item.start, "", text, "", "", DIM))
            continue
        if isinstance(item, Turns):
            out.append(Entry(item.start, "", text, "", counts(item.last, order, item.pipe), DIM))
            continue
        if isinstance(item, Handed):
            state = counts(step, order, text, item.closes)
        elif isinstance(item, Waited):
            # A vfork that waited: the pipes its child's copies lead to.
            state = counts(step, order, text, child=repeats.child_of(item.begun))
        else:
            state = counts(step, order, text)
        style = WAIT if row.waits else DIM
        calls = [c for c in row.calls if not (isinstance(item, Waited) and c is item.begun)]
        sources = tuple(dict.fromkeys(sourcelines.row(c.event) for c in calls))
        out.append(Entry(step.time, _who(step), text, note, state, style, step.pid, sources))
    return out


def listing(walk: Walk, title: str, width: int = 80, colour: bool = False,
            everything: bool = False, said: Sequence[str] = ()) -> str:
    """The rows of a run of any command: the time, the process with its pid,
    the call, and what it did, on one line where they fit and under the
    call where they do not; the kernel's counts after » where they changed.
    Many processes fit, as columns would not. Unless `everything`, the
    short listing's rows (see joins): a step's calls on one row, a loop's
    iterations like one shown counted on one line. `said`: lines to say
    under the title first."""
    rows = walk.rows
    width = max(NARROWEST, width)
    start = rows[0].time if rows else 0.0
    items = shown.rows(walk, everything)
    listed = _entries(walk, items)
    stamp_w = max([len("µs")] + [len(f"{(e.at - start) * 1e6:.0f}") for e in listed])
    who_w = min(max(8, width // 4), max([len(e.who) for e in listed] or [8]))
    lead = stamp_w + 2 + who_w + 2
    room = max(NARROWEST // 2, width - lead)
    lines = [_paint(piece, BOLD, colour) for piece in wrap(title, width)]
    told = [line for line in said if line]  # under the title: where the calls came from
    if not rows:
        told.append(wording.touched_nothing(walk.folded, len(walk.hidden)))
        return "\n".join(lines + [_paint(p, DIM, colour) for line in told
                                   for p in wrap(line, width)]) + "\n"
    if walk.folded or walk.hidden:
        told.append(wording.left_out(walk.folded, len(walk.hidden)))
    folded = shown.folded_words(walk, items)
    if folded:
        told.append(folded)
    for said in told:
        lines += [_paint(piece, DIM, colour) for piece in wrap(said, width)]
    lines.append("")
    heading = f"{'µs':>{stamp_w}}  {'process':<{who_w}}  call, and what it does"
    lines.append(_paint(heading if len(heading) <= width else heading.split(",")[0], BOLD,
                        colour))
    lines_of: Dict[int, str] = {}  # pid -> the source line shown above its last row
    for entry in listed:
        # The lines of the program's source that made the row's calls, above
        # it, once for the rows of one process that one line made in a row.
        indent, at = (" " * lead, room) if room >= CALL_ROOM else \
            (" " * (stamp_w + 2), width - stamp_w - 2)
        for source in entry.sources:
            if source and lines_of.get(entry.pid) != source:
                lines += [indent + _paint(w, DIM, colour) for w in wrap(source, at)]
            lines_of[entry.pid] = source
        who = entry.who
        if len(who) > who_w:
            pid = who.rsplit(" ", 1)[-1]
            who = who[:max(1, who_w - len(pid) - 2)] + "… " + pid
        stamp = f"{(entry.at - start) * 1e6:{stamp_w}.0f}  {who:<{who_w}}  "
        lines += _row(stamp, " " * lead, " " * (stamp_w + 2), entry, room, width, colour)
    return "\n".join(lines) + "\n"


def _who(step: Step) -> str:
    """The process column: "child 1105" for a child before its exec, as
    the fork's row names it, so that the column is narrow enough to leave
    the call its room."""
    name = "child" if step.who.endswith("'s child") else step.who
    return f"{name} {step.pid}"


def _row(stamp: str, indent: str, under: str, entry: Entry, room: int, width: int,
         colour: bool) -> List[str]:
    """One row's lines: the call beside its time and process, the rest of
    it under the call; what it did under that, indented from the process,
    so that it takes the width a note needs. A row reads as one unit: only
    its first line has a time."""
    text, note, state, style = entry.text, entry.note, entry.state, entry.style
    plain = not entry.who  # a line that counts iterations: all of it is a note
    tail = "  ".join(p for p in (note, state) if p)
    size = wording.columns
    if tail and size(text) + 4 + size(tail) <= room:
        # The call and what it did on one line, where they fit.
        said = _paint(f"  — {note}", style, colour) if note else ""
        shown = _paint(("  " if note else "  — ") + state, STATE, colour) if state else ""
        return [stamp + text + said + shown]
    if state and size(text) + 2 + size(state) <= room:
        # The counts beside the call, and what it did under them.
        return [stamp + text + "  " + _paint(state, STATE, colour)] + \
            [under + _paint(p, style, colour) for p in wrap(note, width - len(under))]
    out = []
    if room < CALL_ROOM:
        # Too narrow a terminal to give the call its column: it goes under
        # its time and process, as the note does.
        out.append(stamp.rstrip())
        stamp, indent, room = under, under, width - len(under)
    for i, piece in enumerate(wrap(text, room)):
        out.append((stamp if i == 0 else indent) + (_paint(piece, style, colour) if plain
                                                      else piece))
    room = width - len(under)
    pieces = [(p, style) for p in wrap(note, room)] if note else []
    if state:
        if pieces and size(pieces[-1][0]) + 2 + size(state) <= room:
            pieces[-1] = (pieces[-1][0], style, state)  # the counts close the note's last line
        else:
            pieces += [(p, STATE) for p in wrap(state, room)]
    for piece in pieces:
        line = under + _paint(piece[0], piece[1], colour)
        if len(piece) == 3:
            line += "  " + _paint(piece[2], STATE, colour)
        out.append(line)
    return out


PRINTED = 10  # the lines of a command's output shown, unless --all


def printed(text: str, width: int, everything: bool = False) -> str:
    """What the command printed: on the heading's line where it is one short
    line; the first lines of it, and how many more, where it is long. A
    line longer than the width goes on under itself, every character kept.
    Control characters are shown escaped ("\\e[33m"), so that what the
    command meant for a terminal neither colours nor moves this text, and
    widths are a terminal's columns."""
    # Lines end at a newline alone: a carriage return, a form feed and the
    # like are shown within their line, as what they are.
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    if not lines:
        return "what it printed: nothing\n"
    first = wording.terminal_lines(lines[0], width)
    if len(lines) == 1 and len(first) == 1 and wording.columns(first[0]) + 17 <= width:
        return f"what it printed: {first[0]}\n"
    shown = lines if everything or len(lines) <= PRINTED + 1 else lines[:PRINTED]
    out = ["what it printed:"]
    for line in shown:
        out += ["  " + piece for piece in wording.terminal_lines(line, width - 2)]
    if len(shown) < len(lines):
        more = len(lines) - len(shown)
        out.append(f"  … and {wording.plural(more, 'more line')} (--all shows them)")
    return "\n".join(out) + "\n"


def paragraphs(text: str, width: int) -> str:
    """The summary, each paragraph wrapped to the width, its indent kept."""
    out = []
    for line in text.split("\n"):
        body = line.lstrip(" ")
        indent = line[:len(line) - len(body)]
        out += [indent + piece for piece in wrap(body, width - len(indent))] if body else [""]
    return "\n".join(out)

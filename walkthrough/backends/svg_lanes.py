"""The picture's lanes: a lifeline for each process and each pipe, the
bars of the calls that wait, and under the lanes how each process ended
or that it still waits at the stop. Part of the sequence diagram
(svg._Sequence), kept apart by what it does."""

from typing import Dict, List, Optional, Tuple

from .canvas import (BREAK_H, CHAR, LINE, STRONG, WAIT_EDGE, WAIT_FILL, Box, chars, esc, tint,
                    time_text)
from ..views.steps import Step
from .svg_arrows import halves
from ..views.wording import wrap

END_W = 150  # the widest a lane's end may be before it wraps


def end_words(model, pid: int) -> Tuple[str, bool]:
    """How a process's lane ends: "ended (exit 0)", "killed by SIGPIPE",
    "still waiting at the stop"; and whether it is a death by SIGPIPE."""
    p = model.processes.get(pid)
    if p is None:
        return "", False
    if p.alive:
        return ("still waiting at the stop" if p.blocked is not None else
                "still running at the stop"), False
    e = p.ended
    if e is None:
        return "ended", False
    if e.kind == "exited":
        return f"ended (exit {e.status})", False
    if e.kind == "killed":
        return f"killed by {e.name}" + (" (core dumped)" if e.core else ""), e.name == "SIGPIPE"
    if e.kind == "superseded":
        return "became another by an exec", False
    return "let go by strace", False


class Lanes:
    """The lanes of a sequence diagram (see svg._Sequence)."""

    def _place_ends(self, top: float) -> float:
        """Where each lane's end is said, under the lanes, in as many levels
        as it takes for none to lie over another; the y under them."""
        self.ends: List[Tuple[float, float, List[str], str, bool]] = []
        if not self.lanes or not self.rows:
            return top
        levels: List[List[Tuple[float, float]]] = []
        placed = []
        for pid in self.columns:
            words, killed = end_words(self.walk.model, pid)
            if not words:
                continue
            name = self.walk.column_name(pid) if not self.walk.with_pids else \
                self.walk.tag(pid, self.walk.names[pid][-1])
            lines = wrap(name, chars(END_W)) + (halves(words) if len(words) * CHAR > END_W
                                               else [words])
            width = max(len(line) for line in lines) * CHAR + 12
            x = self.x_of[pid]
            left = max(4, min(x - width / 2, self.width - 4 - width))
            right = left + width
            level = next((i for i, spans in enumerate(levels)
                          if all(right + 4 <= a or b + 4 <= left for a, b in spans)), None)
            if level is None:
                levels.append([])
                level = len(levels) - 1
            levels[level].append((left, right))
            placed.append((level, left, width, lines, self.colour_of[pid], killed))
        height = max((len(p[3]) for p in placed), default=0) * LINE + 8
        for level, left, width, lines, colour, killed in placed:
            self.ends.append((left, top + 10 + level * (height + 6), lines, colour, killed))
            self.end_size = (height, width)
        self.end_h = height
        return top + 10 + len(levels) * (height + 6) + 4 if placed else top

    def _lane_spans(self) -> None:
        """Each lane's length, known before anything is drawn over it: a
        process's from its first row to its end, or to the stop while it
        lives; a pipe's from the first row to the stop."""
        c = self.canvas
        if not self.lanes or not self.rows:
            return
        span: Dict[int, Tuple[float, float]] = {}
        for row in self.rows:
            # A band has no point on any lane: the lanes of the processes
            # that made its calls run through it.
            pids = {s.pid for s in row.shown.calls} if row.band else {row.step.pid}
            y = row.top + row.text_h - 4 if row.band else row.anchor
            for pid in pids:
                first, last = span.get(pid, (y, y))
                span[pid] = (min(first, y), max(last, y))
        for pid in self.columns:
            if pid not in span:
                continue
            x = self.x_of[pid]
            alive = self.walk.model.processes.get(pid)
            alive = alive is not None and alive.alive and self.whole_walk
            bottom = self.stop_y if alive else span[pid][1] + 6
            c.lanes[f"lane {pid}"] = (x, span[pid][0] - 10, x, bottom)
        for key in self.channels:
            self.marks("pipe-lane")
            x = self.x_of[f"channel {key}"]
            c.lanes[f"channel {key}"] = (x, self.rows[0].anchor - 14, x, self.stop_y)

    def _draw_lanes(self) -> str:
        """The lanes as cut round the labels that lie over them: drawn
        under everything else."""
        c = self.canvas
        out = []
        for name in c.lanes:
            x = c.lanes[name][0]
            if name.startswith("lane "):
                pid = int(name[5:])
                style = f'stroke="{self.colour_of[pid]}" stroke-width="1.5"'
            else:
                style = f'stroke="{self.pipe_colour(name[8:])}" stroke-width="1.5" ' \
                        f'stroke-dasharray="6 4"'
            for y1, y2 in c.segments(name):
                out.append(f'<line class="lane" x1="{x}" y1="{y1:.1f}" x2="{x}" y2="{y2:.1f}" '
                           f'{style}/>')
        return "\n".join(out)

    def _waits(self) -> None:
        """From the row where a call began to the row where it returned, or
        to the stop; on its own row, where one row stands for both."""
        if not self.lanes:
            return
        begun: Dict[int, Step] = {}
        ended = set()
        for row in self.rows:
            step = row.step
            if row.band:
                continue
            if step.begins:
                begun[id(step.event)] = step
            elif step.ends and id(step.event) in begun:
                ended.add(id(step.event))
                self._bar(begun[id(step.event)], self.anchor[step.number], step.waited)
            elif step.ends and step.waited is not None:
                self._bar(step, row.anchor, step.waited, row.top + 2)
        for key, step in begun.items():
            if key not in ended and step.event.pending:
                self._bar(step, self.stop_y if self.whole_walk else self.rows[-1].anchor,
                          None)

    def _bar(self, begun: Step, y2: float, waited: Optional[float],
             y1: Optional[float] = None) -> None:
        c = self.canvas
        y1 = self.anchor[begun.number] if y1 is None else y1
        x = self.x_of[begun.pid]
        self.marks("wait")
        how = f"waits {time_text(waited)}" if waited is not None else \
            "still waits at the stop"
        c.add(f'<rect x="{x - 5}" y="{y1}" width="10" height="{max(4, y2 - y1)}" '
              f'fill="{WAIT_FILL}" stroke="{WAIT_EDGE}"><title>{esc(how)}</title></rect>')
        c.texts.append(Box(x - 5, y1, x + 5, y1 + max(4, y2 - y1)))

    def _caps(self) -> None:
        """A bar across the end of each lane whose process ended; a red
        cross where SIGPIPE ended a writer."""
        c = self.canvas
        for pid in self.columns:
            lane = c.lanes.get(f"lane {pid}")
            p = self.walk.model.processes.get(pid)
            if lane is None or p is None or (p.alive and self.whole_walk):
                continue
            x, y = lane[0], lane[3]
            if p.ended is not None and p.ended.kind == "killed" and p.ended.name == "SIGPIPE":
                self.marks("sigpipe")
                c.add(f'<path class="cap" d="M {x - 6} {y - 6} L {x + 6} {y + 6} M {x - 6} '
                      f'{y + 6} L {x + 6} {y - 6}" stroke="{STRONG}" stroke-width="2.5">'
                      f'<title>killed by SIGPIPE: it wrote with no reader left</title></path>')
                c.lines += [(x - 6, y - 6, x + 6, y + 6), (x - 6, y + 6, x + 6, y - 6)]
            else:
                self.marks("cap")
                c.add(f'<line class="cap" x1="{x - 6}" y1="{y}" x2="{x + 6}" y2="{y}" '
                      f'stroke="{self.colour_of[pid]}" stroke-width="2.5"/>')
                c.lines.append((x - 6, y, x + 6, y))

    def _draw_ends(self) -> None:
        c = self.canvas
        for left, top, lines, colour, killed in self.ends:
            self.marks("ends")
            width = max(len(line) for line in lines) * CHAR + 12
            height = len(lines) * LINE + 8
            edge = STRONG if killed else colour
            c.add(f'<g class="end"><title>{esc(" ".join(lines))}</title>'
                  f'<rect x="{left:.0f}" y="{top:.0f}" width="{width:.0f}" height="{height}" '
                  f'rx="4" fill="{tint(colour, 0.92)}" stroke="{edge}"/>')
            c.texts.append(Box(left, top, left + width, top + height))
            for i, piece in enumerate(lines):
                last = i == len(lines) - 1
                c.add(c.text(left + width / 2, top + 15 + i * LINE, piece, anchor="middle",
                             fill=STRONG if killed and last else colour,
                             weight="" if last else "bold", keep=False))
            c.add("</g>")

    def _axis(self) -> None:
        c = self.canvas
        if not self.rows:
            return
        first, last = self.rows[0].anchor, self.stop_y if self.whole_walk else \
            self.rows[-1].anchor
        c.add(f'<line x1="{self.axis}" y1="{first}" x2="{self.axis}" y2="{last}" stroke="#999"/>')
        c.lines.append((self.axis, first, self.axis, last))
        for row in self.rows:
            if row.step.number not in self.breaks:
                continue
            gap, my = self.breaks[row.step.number], row.top - BREAK_H / 2
            c.add(f'<g class="break"><title>{esc(time_text(gap))} pass here, far more than '
                  f'between the rows around</title>'
                  f'<rect x="{self.axis - 6}" y="{my - 6}" width="12" height="12" fill="white"/>'
                  f'<line x1="{self.axis - 7}" y1="{my - 1}" x2="{self.axis + 7}" y2="{my - 7}" '
                  f'stroke="#555"/><line x1="{self.axis - 7}" y1="{my + 6}" '
                  f'x2="{self.axis + 7}" y2="{my}" stroke="#555"/>' +
                  c.text(self.time_right - 4, my + 4, time_text(gap, 1), anchor="end",
                         fill=WAIT_EDGE, style="italic") + '</g>')

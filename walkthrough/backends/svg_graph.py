"""Who waits for whom at the stop, drawn: each waiting process a box, each
wait an arrow to the process that could release it, labelled with the
call and the descriptor that keeps it waiting; a cycle drawn as a ring
and named a deadlock, or the root of the chain named as the one process
to look at; and the fix under it (from waitfor.graph)."""

from typing import Dict, List, Tuple

from .canvas import CHAR, LINE, STRONG, Box, Canvas, Marks, chars, cubic, esc, tint
from .svg_arrows import halves
from ..views.waitfor import Edge, Graph
from ..views.wording import wrap

NODE_H = 2 * LINE + 10
ROOM = 4 * LINE + 24  # above and below the nodes, for the arcs and their labels
LOST = -1  # the box of "no process", for a wait no process can release
EDGE = "#333"  # the arrows of waits: a colour of no process, pipe or cause


def edge_label(graph: Graph, e: Edge) -> str:
    if e.kind == "child":
        return f"{e.call}: its child ends"
    on = f" on {e.on}" if e.on and e.kind != "open" else f" of {e.on}" if e.on else ""
    keeper = graph.names.get(e.releaser, "").rsplit(" (", 1)[0] if e.releaser else ""
    if e.releaser == e.waiter:
        keeper = "its own"
    elif keeper:
        keeper += "'s"
    return f"{e.call}{on}" + (f", {keeper} fd {e.fd}" if e.fd is not None else "")


def heading(stopped: bool = True) -> str:
    """The graph's heading, in the picture and beside it on the page."""
    return "Who waits for whom " + ("at the stop" if stopped else "as the trace ends")


class WaitGraph:
    """The graph's layout, made once its width is known; drawn at a y."""

    def __init__(self, graph: Graph, width: float, colours: Dict[int, str], stopped: bool):
        self.graph = graph
        self.width = width
        self.colours = colours
        self.heading = heading(stopped)
        order: List[int] = list(graph.cycle)
        for e in graph.edges:
            for pid in (e.waiter, e.releaser if e.releaser is not None else LOST):
                if pid not in order:
                    order.append(pid)
        self.order = order
        self.edges = self._merged()
        self.boxes: Dict[int, Tuple[float, float]] = {}  # pid -> (centre x, width)
        per_row = max(1, min(len(order), 4))
        self.rows = [order[i:i + per_row] for i in range(0, len(order), per_row)]
        for row in self.rows:
            step = width / len(row)
            for i, pid in enumerate(row):
                lines = self._node_lines(pid)
                w = max(len(line) for line in lines) * CHAR + 16
                self.boxes[pid] = (step * (i + 0.5), min(w, step - 12))
        self.fix_lines = wrap(f"The fix: {graph.fix}.", chars(width - 8)) if graph.fix else []
        # The root's two lines of words lie in the room under its box.
        self.height = LINE + 8 + len(self.rows) * (NODE_H + 2 * ROOM) + \
            len(self.fix_lines) * LINE + 8

    def _merged(self) -> List[Tuple[int, int, str]]:
        """(waiter, releaser, label): one arrow for each pair, every
        descriptor of it named."""
        out: Dict[Tuple[int, int], List[str]] = {}
        for e in self.graph.edges:
            key = (e.waiter, e.releaser if e.releaser is not None else LOST)
            label = edge_label(self.graph, e)
            if label not in out.setdefault(key, []):
                out[key].append(label)
        return [(a, b, "; ".join(labels)) for (a, b), labels in out.items()]

    def _node_lines(self, pid: int) -> List[str]:
        if pid == LOST:
            return ["no process"]
        name = self.graph.names.get(pid, str(pid))
        calls = list(dict.fromkeys(e.call for e in self.graph.out(pid)))
        return [name, "in " + ", ".join(calls) if calls else "waits on no one"]

    def _row_y(self, pid: int, y0: float) -> float:
        """The top of the box of a process."""
        row = next(i for i, r in enumerate(self.rows) if pid in r)
        return y0 + LINE + 8 + ROOM + row * (NODE_H + 2 * ROOM)

    def draw(self, canvas: Canvas, x0: float, y0: float, marks: Marks) -> None:
        add = canvas.add
        self.x0 = x0
        marks("graph")
        add('<g class="waitfor">')
        add(canvas.text(x0, y0 + LINE, self.heading, weight="bold"))
        node: Dict[int, Box] = {}
        for pid in self.order:
            cx, w = self.boxes[pid]
            top = self._row_y(pid, y0)
            box = Box(x0 + cx - w / 2, top, x0 + cx + w / 2, top + NODE_H)
            node[pid] = box
            colour = self.colours.get(pid, "#555555") if pid != LOST else "#888888"
            root = pid == self.graph.root
            dash = ' stroke-dasharray="4 3"' if pid == LOST else ""
            title = " ".join(self._node_lines(pid))
            add(f'<g class="node" data-pid="{pid}"><title>{esc(title)}</title>'
                f'<rect x="{box.x0:.0f}" y="{box.y0:.0f}" width="{w:.0f}" height="{NODE_H}" '
                f'rx="6" fill="{tint(colour)}" stroke="{STRONG if root else colour}" '
                f'stroke-width="{3 if root else 1.5}"{dash}/>')
            canvas.texts.append(box)
            for i, piece in enumerate(self._node_lines(pid)):
                fitted = piece if len(piece) * CHAR <= w - 6 else \
                    piece[:max(1, chars(w - 6) - 1)] + "…"
                add(canvas.text(x0 + cx, top + 15 + i * LINE, fitted, anchor="middle",
                                fill=colour if i == 0 else "#333",
                                weight="bold" if i == 0 else "", keep=False))
            add("</g>")
        for waiter, releaser, label in self.edges:
            self._edge(canvas, node, waiter, releaser, label, marks)
        y = max(b.y1 for b in node.values()) + ROOM
        if self.graph.cycle:
            self._deadlock(canvas, node)
        if self.graph.root is not None and self.graph.root in node:
            box = node[self.graph.root]
            marks("root")
            cx = (box.x0 + box.x1) / 2
            words = ["the one process to look at"] + \
                ([f"it {self.graph.root_why}"] if self.graph.root_why else [])
            y = box.y1 + LINE + 4
            for piece in words:
                add(canvas.text(min(max(cx, x0 + len(piece) * CHAR / 2),
                                    x0 + self.width - len(piece) * CHAR / 2), y, piece,
                                anchor="middle", fill=STRONG, weight="bold"))
                y += LINE
            y = max(y, max(b.y1 for b in node.values()) + ROOM)
        for piece in self.fix_lines:
            y += LINE
            add(canvas.text(x0, y, piece, weight="bold", fill="#111"))
        add("</g>")

    def _deadlock(self, canvas: Canvas, node: Dict[int, Box]) -> None:
        ring = [node[p] for p in self.graph.cycle if p in node]
        cx = sum((b.x0 + b.x1) / 2 for b in ring) / len(ring)
        cy = sum((b.y0 + b.y1) / 2 for b in ring) / len(ring)
        word = "a deadlock"
        width = len(word) * CHAR
        if len(ring) == 1:
            cx = ring[0].x1 + width / 2 + 12
        for dy in (0, -LINE, LINE, -2 * LINE, 2 * LINE, -3 * LINE, 3 * LINE):
            box = Box(cx - width / 2, cy + dy - 9, cx + width / 2, cy + dy + 4)
            if canvas.free(box, 2):
                break
        text = canvas.text(cx, box.y1 - 3, word, anchor="middle", fill=STRONG, weight="bold")
        canvas.add(f'<g class="deadlock">{text}</g>')

    def _edge(self, canvas: Canvas, node: Dict[int, Box], waiter: int, releaser: int,
              label: str, marks: Marks) -> None:
        a, b = node[waiter], node[releaser]
        ax, bx = (a.x0 + a.x1) / 2, (b.x0 + b.x1) / 2
        same_row = abs(a.y0 - b.y0) < 1
        if waiter == releaser:
            # A loop over the box: it waits for itself.
            s = (ax - 10, a.y0)
            points = (s, (ax - 40, a.y0 - 60), (ax + 40, a.y0 - 60), (ax + 10, a.y0 - 1))
            above = True
        elif same_row:
            rightward = bx > ax
            # Rightward waits arc above the boxes, leftward ones below.
            above = rightward
            lift = 28 + 14 * (abs(self.order.index(releaser) - self.order.index(waiter)) - 1)
            y = a.y0 if above else a.y1
            sign = -1 if above else 1
            sx = ax + (a.x1 - ax) / 2 * (1 if rightward else -1)
            ex = bx - (bx - b.x0) / 2 * (1 if rightward else -1)
            points = ((sx, y), (sx, y + sign * lift * 1.6), (ex, y + sign * lift * 1.6),
                      (ex, y + sign * 1))
        else:
            above = False
            points = ((ax, a.y1), (ax, a.y1 + ROOM), (bx, b.y0 - ROOM), (bx, b.y0 - 1))
        (sx, sy), (c1x, c1y), (c2x, c2y), (ex, ey) = points
        d = f"M {sx:.1f} {sy:.1f} C {c1x:.1f} {c1y:.1f}, {c2x:.1f} {c2y:.1f}, {ex:.1f} {ey:.1f}"
        dash = ' stroke-dasharray="5 3"' if releaser == LOST else ""
        marks("waits-for")
        canvas.add(f'<g class="wait-edge"><title>{esc(label)}</title>'
                   f'<path d="{d}" fill="none" stroke="{EDGE}" stroke-width="1.6" '
                   f'marker-end="url(#wait-head)"{dash}/>')
        curve = cubic(points)
        canvas.curves.append(curve)
        peak = min(curve, key=lambda p: p[1]) if above else max(curve, key=lambda p: p[1])
        self._label(canvas, label, peak, above)
        canvas.add("</g>")

    def _label(self, canvas: Canvas, label: str, peak: Tuple[float, float],
               above: bool) -> None:
        px, py = peak
        choices = [[label], halves(label)]
        for lines in choices:
            w = max(len(line) for line in lines) * CHAR + 6
            h = len(lines) * LINE + 2
            for dy in range(0, 3 * LINE, 3):
                for dx in (0, -w / 3, w / 3, -w / 2, w / 2):
                    x = min(max(px + dx - w / 2, self.x0 + 2), self.x0 + self.width - w - 2)
                    y = py - dy - h - 3 if above else py + dy + 3
                    box = Box(x, y, x + w, y + h)
                    if canvas.free(box, 2):
                        return self._put(canvas, lines, box)
        w = len(label) * CHAR + 6
        x = min(max(px - w / 2, self.x0 + 2), self.x0 + self.width - w - 2)
        self._put(canvas, [label], Box(x, py - LINE - 4 if above else py + 3, x + w,
                                       py - 2 if above else py + LINE + 5))

    @staticmethod
    def _put(canvas: Canvas, lines: List[str], box: Box) -> None:
        for i, line in enumerate(lines):
            canvas.add(canvas.text(box.x0 + 3, box.y0 + 12 + i * LINE, line, fill=EDGE,
                                   keep=False))
        canvas.texts.append(box)



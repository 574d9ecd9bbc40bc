"""The picture's head: its title, what it left out, its key, and each
lane's name in a box over its lane, in as many rows as it takes for no
name to lie over another. Part of the sequence diagram (svg._Sequence),
kept apart by what it does."""

from typing import List, Tuple

from . import svg_key
from .canvas import CHAR, LINE, WIDTH, Box, chars, esc, tint
from ..views import shown
from ..views import wording
from ..views.wording import wrap

BOX_W = 140  # the widest a lane's name may be before it wraps


class Head:
    """The head of a sequence diagram (see svg._Sequence)."""

    def _head(self) -> float:
        """The title, the key (drawn once the marks are known) and the
        lanes' names; where the rows begin."""
        self.head_y = 12
        self.title_lines = wrap(self.title, chars(WIDTH - 16) * 12 // 15) if self.titled else []
        y = self.head_y + 19 * len(self.title_lines)
        walk = self.walk
        self.folded_lines = []
        if not walk.rows:
            # As the text says it: no rows to key.
            self.key = "none"
            self.folded_lines = wrap(wording.touched_nothing(walk.folded, len(walk.hidden)),
                                     chars(WIDTH - 16))
        else:
            # What the rows left out, as the text says it.
            said = [wording.left_out(walk.folded, len(walk.hidden))] \
                if walk.folded or walk.hidden else []
            said += [w for w in [shown.folded_words(walk, self.every)] if w]
            self.folded_lines = [piece for words in said
                                 for piece in wrap(words + ".", chars(WIDTH - 16))]
        y += LINE * len(self.folded_lines)
        self.key_y = y + 4
        if self.key == "head":
            # As long as the longest it could be, until the marks are known.
            y += svg_key.height(len(svg_key.ALL) if self.entries is None else self.entries)
        y += 14
        self.boxes_y = y
        self.boxes: List[Tuple[float, float, str, str, str]] = []  # x, y, name, stroke, fill
        if self.lanes:
            y = self._place_boxes(y)
        return y

    def _place_boxes(self, top: float) -> float:
        """The lanes' names, each over its lane, in as many rows as it takes
        for no name to lie over another; where the rows begin under them."""
        wanted = [(self.x_of[pid], self.walk.column_name(pid), self.colour_of[pid],
                   tint(self.colour_of[pid], 0.9)) for pid in self.columns]
        names = [self.channel] if len(self.channels) <= 1 else \
            [self._thing_name(k) for k in self.channels]
        for key, name in zip(self.channels or [""], names):
            colour = self.pipe_colour(key)
            wanted.append((self.x_of.get(f"channel {key}", self.x_of[self.columns[0]]), name,
                           colour, tint(colour)))
        levels: List[List[Tuple[float, float]]] = []
        heights: List[float] = []
        placed = []
        for x, name, stroke, fill in wanted:
            lines = wrap(name, chars(BOX_W))
            width = max(len(line) for line in lines) * CHAR + 12
            left, right = x - width / 2, x + width / 2
            level = next((i for i, spans in enumerate(levels)
                          if all(right + 4 <= a or b + 4 <= left for a, b in spans)), None)
            if level is None:
                levels.append([])
                heights.append(0)
                level = len(levels) - 1
            levels[level].append((left, right))
            heights[level] = max(heights[level], len(lines) * LINE + 8)
            placed.append((level, x, name, stroke, fill))
        tops = [top]
        for h in heights:
            tops.append(tops[-1] + h + 6)
        for level, x, name, stroke, fill in placed:
            self.boxes.append((x, tops[level], name, stroke, fill))
        return tops[-1] + 10

    def _draw_head(self) -> None:
        c = self.canvas
        y = self.head_y
        for piece in self.title_lines:
            y += 19
            c.add(c.text(8, y, piece, weight="bold", size=15))
        for piece in self.folded_lines:
            y += LINE
            c.add(c.text(8, y, piece, fill="#555", style="italic"))
        if self.key == "head":
            svg_key.draw(c, 8, self.key_y, WIDTH - 16, self.marks.used, lead_words=self.lead)
        for x, y, name, stroke, fill in self.boxes:
            self._box(x, y, name, name, stroke, fill)

    def _thing_name(self, key: str) -> str:
        for step in self.steps:
            thing = step.after.thing(key) if step.after else None
            if thing is not None:
                return thing.name
        return key

    def _box(self, x: float, y: float, whole: str, name: str, stroke: str, fill: str) -> None:
        c = self.canvas
        lines = wrap(name, chars(BOX_W))
        width = max(len(line) for line in lines) * CHAR + 12
        c.add(f'<g><title>{esc(whole)}</title><rect x="{x - width / 2:.0f}" y="{y}" '
              f'width="{width:.0f}" height="{len(lines) * LINE + 8}" rx="4" fill="{fill}" '
              f'stroke="{stroke}"/>')
        c.texts.append(Box(x - width / 2, y, x + width / 2, y + len(lines) * LINE + 8))
        for i, piece in enumerate(lines):
            c.add(c.text(x, y + 15 + i * LINE, piece, anchor="middle", fill=stroke,
                         weight="bold", keep=False))
        c.add("</g>")

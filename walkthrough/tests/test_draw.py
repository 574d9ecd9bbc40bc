"""The timeline and the picture drawn from the recorded runs, and from a
fresh run of each scenario where the programs can be traced: nothing cut,
nothing too small, no label over another, no curve through a label, times
that never go back, a legend of the marks used, and the tables under the
rows as the model has them."""

import io
import os
import re
import unittest
import xml.etree.ElementTree as ET

import recorded
from recorded import run, scenarios, steps

import canvas  # noqa: E402
import svg  # noqa: E402
import terminal  # noqa: E402
import walkthrough  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
ADVANCE = 0.602  # DejaVu Sans Mono's advance per pixel of size; Liberation Mono's is the same
COLUMN = 780  # the README's column at a window 880 px wide
BUILT = os.environ.get("WALKTHROUGH_PROGRAMS",
                       os.path.join(recorded.CODE, "..", "build", "bin"))


def words(text):
    return " ".join(text.split())


def drawn(scenario, walk=None):
    walk = walk or recorded.walk(scenario)
    found = scenarios.BY_NAME[scenario]
    picture = svg.svg(walk, found.channel, found.title, tuple(steps.causes(walk.rows)))
    return walk, ET.fromstring(picture)


def size_of(element, root):
    return float(element.get("font-size") or root.get("font-size"))


def boxes(root):
    """Every line of text as (left, top, right, bottom, text)."""
    out = []
    for text in root.iter(SVG + "text"):
        size = size_of(text, root)
        width = len(text.text) * ADVANCE * size
        x, y = float(text.get("x")), float(text.get("y"))
        left = {"start": x, "middle": x - width / 2, "end": x - width}[
            text.get("text-anchor", "start")]
        out.append((left, y - 0.76 * size, left + width, y + 0.24 * size, text.text))
    return out


def curves(root):
    """The points along each cause's curve."""
    out = []
    for group in root.iter(SVG + "g"):
        if group.get("class") != "cause":
            continue
        path = next(p for p in group.iter(SVG + "path") if p.get("stroke") != "white")
        numbers = [float(n) for n in re.findall(r"-?\d+(?:\.\d+)?", path.get("d"))]
        (x0, y0, x1, y1, x2, y2, x3, y3) = numbers
        points = []
        for i in range(41):
            t = i / 40
            a, b, c, d = (1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3
            points.append((a * x0 + b * x1 + c * x2 + d * x3, a * y0 + b * y1 + c * y2 + d * y3))
        out.append(points)
    return out


def group_root(group, root):
    """A group with the picture's font size, for boxes() of its texts."""
    holder = ET.Element("svg", {"font-size": root.get("font-size")})
    holder.append(group)
    return holder


def meets(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class Layout:
    """What every picture must be, recorded or fresh."""

    def assertLaidOut(self, walk, root):
        texts = boxes(root)
        for i, a in enumerate(texts):
            for b in texts[i + 1:]:
                self.assertFalse(meets(a, b), f"{a[4]!r} lies over {b[4]!r}")
        for points in curves(root):
            for x, y in points:
                for box in texts:
                    self.assertFalse(box[0] <= x <= box[2] and box[1] <= y <= box[3],
                                     f"a cause's curve crosses {box[4]!r}")
        bars = [(float(r.get("x")), float(r.get("y")),
                  float(r.get("x")) + float(r.get("width")),
                  float(r.get("y")) + float(r.get("height")))
                for r in root.iter(SVG + "rect") if r.get("fill") == canvas.WAIT_FILL]
        for group in root.iter(SVG + "g"):
            if group.get("class") == "cause":
                for left, top, right, bottom, text in boxes(group_root(group, root)):
                    for bar in bars:
                        self.assertFalse(meets((left, top, right, bottom), bar),
                                         f"{text!r} lies over a wait's bar")
        times = [s.time for s in walk.rows]
        self.assertEqual(times, sorted(times))
        # A wait's length is the time between its two rows, as they show it.
        for row in walk.rows:
            if row.ends:
                begun = next(s for s in walk.rows if s.event is row.event and s.begins)
                self.assertAlmostEqual(row.waited, row.time - begun.time, places=9)
        shown = []
        for group in root.iter(SVG + "g"):
            if group.get("data-step"):
                stamp = group.find(SVG + "text").text
                value, unit = stamp.split()
                shown.append(float(value) * (1000 if unit == "ms" else 1))
        self.assertEqual(len(shown), len(walk.rows))
        self.assertEqual(shown, sorted(shown))


class Timeline(unittest.TestCase):
    def test_every_call_and_note_is_there_whole(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                walk = recorded.walk(scenario)
                text = words(terminal.timeline(walk, scenarios.BY_NAME[scenario].title, 100))
                for row in walk.rows:
                    # Wrapped over lines, but every word in order.
                    pieces = re.escape(words(row.text)).replace(r"\ ", r"\s+")
                    self.assertRegex(text, pieces)
                    self.assertIn(words(row.note).split()[-1], text)

    def test_who_holds_the_pipe_and_what_the_kernel_counts(self):
        walk = recorded.walk("anonymous")
        text = words(terminal.timeline(walk, "", 200))
        self.assertIn("read by pipe fd 3, pipe's child fd 0 and fd 3; written by pipe fd 4, "
                      "pipe's child fd 4; readers 1 (3 descriptors), writers 1 (2 descriptors); "
                      "0 bytes in it", text)
        self.assertIn("read by pipe fd 3, stdinreader fd 0; written by pipe fd 4; readers 1 "
                      "(2 descriptors), writers 1; 14 bytes in it", text)
        named = words(terminal.timeline(recorded.walk("named"), "", 200))
        self.assertIn("written by fifowriter, waiting in its open; readers 0, writers 1 "
                      "(1 waiting in its open)", named)

    def test_times_never_go_back(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                text = terminal.timeline(recorded.walk(scenario), "", 140)
                stamps = [int(m) for m in re.findall(r"^ *(\d+)  ", text, re.M)]
                self.assertEqual(stamps, sorted(stamps))
                self.assertEqual(len(stamps), len(recorded.rows(scenario)))

    def test_colour_only_on_a_terminal_without_no_colour(self):
        walk = recorded.walk("anonymous")
        self.assertNotIn("\033[", terminal.timeline(walk, "x"))
        self.assertIn("\033[1;33m", terminal.timeline(walk, "x", colour=True))

        class Terminal(io.StringIO):
            def isatty(self):
                return True

        self.assertTrue(walkthrough.use_colour(Terminal(), {}))
        self.assertFalse(walkthrough.use_colour(Terminal(), {"NO_COLOR": "1"}))
        self.assertTrue(walkthrough.use_colour(Terminal(), {"NO_COLOR": ""}))
        self.assertFalse(walkthrough.use_colour(io.StringIO(), {}))


class Picture(unittest.TestCase, Layout):
    def test_no_text_is_cut_and_each_row_has_its_whole_line(self):
        for scenario in recorded.ALL:
            walk, root = drawn(scenario)
            groups = {g.get("data-step"): g for g in root.iter(SVG + "g") if g.get("data-step")}
            self.assertEqual(len(groups), len(walk.rows))
            for row in walk.rows:
                with self.subTest(scenario, row=row.number):
                    group = groups[str(row.number)]
                    whole = f"{row.who}: {row.text}" + (f" — {row.note}" if row.note else "")
                    self.assertEqual(group.find(SVG + "title").text, whole)
                    shown = [t.text for t in group.iter(SVG + "text")][1:]  # after the time
                    self.assertEqual(words(" ".join(shown)).replace(" ", ""),
                                     words(row.text + " " + row.note).replace(" ", ""))

    def test_readable_in_the_readmes_column(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                _, root = drawn(scenario)
                width = float(root.get("width"))
                scale = min(1.0, COLUMN / width)
                for text in root.iter(SVG + "text"):
                    self.assertGreaterEqual(size_of(text, root) * scale, 12, text.text)
                for left, _, right, _, text in boxes(root):
                    self.assertGreaterEqual(left, 0, text)
                    self.assertLessEqual(right, width, text)

    def test_no_label_over_another_and_no_curve_through_one(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                self.assertLaidOut(*drawn(scenario))

    def test_a_legend_of_the_marks_used_and_no_other(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                walk, root = drawn(scenario)
                legend = words(" ".join(t.text for t in root.iter(SVG + "text")
                                        if t.get("fill") == "#444")).lower()
                used = {
                    "An orange bar": any(r.get("fill") == canvas.WAIT_FILL
                                         for r in root.iter(SVG + "rect")),
                    "blue arrows": any(g.get("class") == "crossing" for g in root.iter(SVG + "g")),
                    "purple ones": any(g.get("class") == "cause" for g in root.iter(SVG + "g")),
                    "a break in the time axis": any(g.get("class") == "break"
                                                    for g in root.iter(SVG + "g")),
                    "a dotted slot": any(r.get("stroke-dasharray") == "2 2"
                                         for r in root.iter(SVG + "rect")),
                    "O_PATH hold": any(p.get("stroke-dasharray") == "4 3"
                                       for p in root.iter(SVG + "path")),
                    "Bold red": any(t.get("fill") == canvas.STRONG for t in root.iter(SVG + "text")),
                    "counts already": any("· waits" in (t.text or "")
                                          for t in root.iter(SVG + "text")),
                    "the descriptor tables": any(g.get("class") == "strip"
                                                 for g in root.iter(SVG + "g")),
                }
                for words_, is_used in used.items():
                    self.assertEqual(words_.lower() in legend, is_used, words_)

    def test_the_tables_under_the_rows_are_the_models(self):
        walk, root = drawn("anonymous")
        strips = {g.get("data-strip"): g for g in root.iter(SVG + "g") if g.get("data-strip")}
        changed = [r for r in walk.rows if r.changed]
        self.assertEqual(sorted(strips, key=int), [str(r.number) for r in changed])
        for row in changed:
            with self.subTest(row=row.number):
                texts = [t.text for t in strips[str(row.number)].iter(SVG + "text")]
                slots = sum(len(t.slots) for t in row.after.tables if t.alive)
                numbers = [t for t in texts if t.isdigit()]
                self.assertEqual(len(numbers), slots)
                (thing,) = row.after.things
                self.assertTrue(any(t.startswith(f"readers {thing.readers}") for t in texts))
                self.assertTrue(any(t.startswith(f"writers {thing.writers}") for t in texts))
                self.assertIn(f"{thing.buffered} bytes", texts)
                # The child's table is headed as what it is: before its exec,
                # pipe's child; after it, stdinreader.
                child = walk.columns[1]
                table = row.after.table_of(child)
                if table is not None:
                    exec_row = next(s.number for s in walk.rows if s.event.name == "execve" and
                                    s.pid == child)
                    self.assertEqual(table.who, "pipe's child" if row.number < exec_row
                                     else "stdinreader")
                    heads = [t.text for t in strips[str(row.number)].iter(SVG + "text")]
                    self.assertIn(table.who, " ".join(heads))

    def test_causes_waits_and_breaks(self):
        expected = {
            "anonymous": {"starts the child", "the exec lets it go on", "the child's end",
                          "SIGCHLD"},
            "missing-child": {"starts the child", "its end lets it go on", "the child's end",
                              "SIGCHLD"},
            "named": {"a reader comes"},
            "named-reader-first": {"a writer comes"},
            "reader-gone": {"a reader comes", "no reader left"},
            "refused": set(),
        }
        for scenario, labels in expected.items():
            with self.subTest(scenario):
                walk, root = drawn(scenario)
                causes = [g for g in root.iter(SVG + "g") if g.get("class") == "cause"]
                self.assertEqual({" ".join(t.text for t in g.iter(SVG + "text")) for g in causes},
                                 labels)
                waits = [r for r in root.iter(SVG + "rect") if r.get("fill") == canvas.WAIT_FILL]
                self.assertEqual(len(waits), sum(1 for r in walk.rows if r.begins))
        # In missing-child it is the child's exit_group, not its failed exec,
        # that lets pipe go on from its vfork.
        walk = recorded.walk("missing-child")
        (freed,) = [c for c in steps.causes(walk.rows) if c.label == "its end lets it go on"]
        self.assertEqual(walk.rows[freed.source - 1].event.name, "exit_group")
        # The writer waits some 50 ms for its reader, far longer than any step.
        _, root = drawn("named")
        breaks = [g for g in root.iter(SVG + "g") if g.get("class") == "break"]
        self.assertTrue(breaks)
        self.assertRegex(breaks[0].find(SVG + "title").text, r"^\d+\.\d+ ms pass here")


class FreshRuns(unittest.TestCase, Layout):
    """The same of a run made now, as the machine's load may shape it."""

    def test_each_scenario_drawn_now(self):
        if why := run.cannot_trace():
            self.skipTest(why)
        if not BUILT or not os.access(os.path.join(BUILT, "pipe"), os.X_OK):
            self.skipTest(f"no built programs to run in {BUILT or 'this build'}")
        for scenario in scenarios.ALL:
            with self.subTest(scenario.name):
                result = run.run(scenario, BUILT)
                walk, causes = walkthrough.walk_of(scenario, result)
                root = ET.fromstring(svg.svg(walk, scenario.channel, scenario.title, causes))
                self.assertLaidOut(walk, root)


if __name__ == "__main__":
    unittest.main()

"""The timeline and the picture drawn from the recorded runs: nothing cut,
nothing too small, and the tables beside the rows as the model has them."""

import io
import re
import unittest
import xml.etree.ElementTree as ET

import recorded
from recorded import scenarios, steps

import draw  # noqa: E402
import walkthrough  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
# DejaVu Sans Mono's advance at 12 px; Liberation Mono's is the same.
ADVANCE = 0.602 * 12


def words(text):
    return " ".join(text.split())


def drawn(scenario):
    rows = recorded.rows(scenario)
    found = scenarios.BY_NAME[scenario]
    picture = draw.svg(rows, found.columns, found.channel, found.title,
                       tuple(steps.causes(rows)))
    return rows, ET.fromstring(picture)


class Timeline(unittest.TestCase):
    def test_every_call_and_note_is_there_whole(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                rows = recorded.rows(scenario)
                found = scenarios.BY_NAME[scenario]
                text = words(draw.timeline(rows, found.columns, found.title, 100))
                for row in rows:
                    # Wrapped over lines, but every word in order.
                    pieces = re.escape(words(row.text)).replace(r"\ ", r"\s+")
                    self.assertRegex(text, pieces)
                    self.assertIn(words(row.note).split()[-1], text)

    def test_who_holds_the_pipe_under_the_rows_that_change_it(self):
        rows = recorded.rows("anonymous")
        found = scenarios.BY_NAME["anonymous"]
        text = words(draw.timeline(rows, found.columns, found.title, 200))
        self.assertIn("read by pipe 3, stdinreader 0 3; written by pipe 4, stdinreader 4; "
                      "0 bytes in it", text)
        self.assertIn("read by pipe 3, stdinreader 0; written by pipe 4; 14 bytes in it", text)

    def test_colour_only_on_a_terminal_without_no_colour(self):
        rows = recorded.rows("anonymous")
        found = scenarios.BY_NAME["anonymous"]
        self.assertNotIn("\033[", draw.timeline(rows, found.columns, found.title))
        self.assertIn("\033[1;33m", draw.timeline(rows, found.columns, found.title, colour=True))

        class Terminal(io.StringIO):
            def isatty(self):
                return True

        self.assertTrue(walkthrough.use_colour(Terminal(), {}))
        self.assertFalse(walkthrough.use_colour(Terminal(), {"NO_COLOR": "1"}))
        self.assertTrue(walkthrough.use_colour(Terminal(), {"NO_COLOR": ""}))
        self.assertFalse(walkthrough.use_colour(io.StringIO(), {}))


class Picture(unittest.TestCase):
    def test_no_text_is_cut_and_each_row_has_its_whole_line(self):
        for scenario in recorded.ALL:
            rows, root = drawn(scenario)
            groups = {g.get("data-step"): g for g in root.iter(SVG + "g") if g.get("data-step")}
            self.assertEqual(len(groups), len(rows))
            for row in rows:
                with self.subTest(scenario, row=row.number):
                    group = groups[str(row.number)]
                    whole = f"{row.who}: {row.text}" + (f" — {row.note}" if row.note else "")
                    self.assertEqual(group.find(SVG + "title").text, whole)
                    shown = [t.text for t in group.iter(SVG + "text")][1:]  # after the time
                    self.assertEqual(words(" ".join(shown)).replace(" ", ""),
                                     words(row.text + " " + row.note).replace(" ", ""))

    def test_readable_at_880_pixels(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                _, root = drawn(scenario)
                self.assertEqual(root.get("width"), "880")
                self.assertGreaterEqual(float(root.get("font-size")), 12)
                for element in root.iter():
                    if element.get("font-size"):
                        self.assertGreaterEqual(float(element.get("font-size")), 12)
                for text in root.iter(SVG + "text"):
                    width = len(text.text) * ADVANCE * (15 / 12 if text.get("font-size") else 1)
                    x = float(text.get("x"))
                    left = {"start": x, "middle": x - width / 2, "end": x - width}[
                        text.get("text-anchor", "start")]
                    self.assertGreaterEqual(left, 0, text.text)
                    self.assertLessEqual(left + width, 880, text.text)

    def test_the_tables_beside_the_rows_are_the_models(self):
        rows, root = drawn("anonymous")
        strips = {g.get("data-strip"): g for g in root.iter(SVG + "g") if g.get("data-strip")}
        changed = [r for r in rows if r.changed]
        self.assertEqual(sorted(strips, key=int), [str(r.number) for r in changed])
        for row in changed:
            with self.subTest(row=row.number):
                texts = [t.text for t in strips[str(row.number)].iter(SVG + "text")]
                slots = sum(len(t.slots) for t in row.after.tables if t.alive)
                numbers = [t for t in texts if t.isdigit()]
                self.assertEqual(len(numbers), slots)
                (thing,) = row.after.things
                for count in (f"readers {thing.readers}", f"writers {thing.writers}",
                              f"{thing.buffered} bytes"):
                    self.assertIn(count, texts)

    def test_causes_waits_and_breaks(self):
        expected = {
            "anonymous": {"starts the child", "the exec lets it go on", "the child's end",
                          "SIGCHLD"},
            "missing-child": {"starts the child", "the error, in shared memory",
                              "the child's end", "SIGCHLD"},
            "named": {"a reader comes"},
            "named-reader-first": {"a writer comes"},
            "reader-gone": {"a reader comes", "no reader left"},
            "refused": set(),
        }
        for scenario, labels in expected.items():
            with self.subTest(scenario):
                rows, root = drawn(scenario)
                causes = [g for g in root.iter(SVG + "g") if g.get("class") == "cause"]
                self.assertEqual({[t.text for t in g.iter(SVG + "text")][0] for g in causes},
                                 labels)
                waits = [r for r in root.iter(SVG + "rect") if r.get("fill") == draw.WAIT_FILL]
                self.assertEqual(len(waits), sum(1 for r in rows if r.ends))
        # The writer waits some 50 ms for its reader, far longer than any step.
        _, root = drawn("named")
        breaks = [g for g in root.iter(SVG + "g") if g.get("class") == "break"]
        self.assertTrue(breaks)
        self.assertRegex(breaks[0].find(SVG + "title").text, r"^\d+\.\d+ ms pass here")


if __name__ == "__main__":
    unittest.main()

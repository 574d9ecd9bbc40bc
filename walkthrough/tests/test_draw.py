"""The timeline and the picture drawn from the recorded runs, and from a
fresh run of each scenario where the programs can be traced: nothing cut,
nothing too small, no label over another, no curve through a label, times
that never go back, a key of the marks used, and the tables under the
rows as the model has them."""

import gzip
import io
import math
import os
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

import pictures
import recorded
import test_calls  # noqa: E402
from recorded import traced, scenarios, steps

from walkthrough.backends import canvas  # noqa: E402
from walkthrough.backends import svg  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.views import moment  # noqa: E402
from walkthrough.views import joins  # noqa: E402
from walkthrough.views import rowtext  # noqa: E402
from walkthrough.views import shown  # noqa: E402
from walkthrough.run import main  # noqa: E402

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


def drawing(root):
    """Every element drawn, markers' shapes and the key's samples left out."""
    for child in root:
        if child.tag != SVG + "defs" and child.get("class") != "key":
            yield from child.iter()


def _points(d):
    """A path's pieces: ("line", x0, y0, x1, y1) and ("curve", points)."""
    out = []
    tokens = re.findall(r"[MLCz]|-?\d+(?:\.\d+)?", d)
    i, here = 0, None
    while i < len(tokens):
        op = tokens[i]
        if op == "M":
            here = (float(tokens[i + 1]), float(tokens[i + 2]))
            i += 3
        elif op == "L":
            there = (float(tokens[i + 1]), float(tokens[i + 2]))
            out.append(("line", *here, *there))
            here, i = there, i + 3
        elif op == "C":
            x1, y1, x2, y2, x3, y3 = map(float, tokens[i + 1:i + 7])
            x0, y0 = here
            points = []
            for k in range(41):
                t = k / 40
                a, b, c, e = (1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3
                points.append((a * x0 + b * x1 + c * x2 + e * x3,
                               a * y0 + b * y1 + c * y2 + e * y3))
            out.append(("curve", points))
            here, i = (x3, y3), i + 7
        else:
            i += 1
    return out


def curves(root):
    """The points along each curve: causes, and waits in the wait-for graph."""
    return [piece[1] for path in drawing(root) if path.tag == SVG + "path"
            for piece in _points(path.get("d")) if piece[0] == "curve"]


def lines(root):
    """Every straight line drawn: lanes, the time axis, arrows, caps,
    separators, as (x0, y0, x1, y1, what)."""
    out = []
    for element in drawing(root):
        if element.tag == SVG + "line":
            out.append((*(float(element.get(k)) for k in ("x1", "y1", "x2", "y2")),
                        element.get("class") or "a line"))
        elif element.tag == SVG + "path":
            out += [(*piece[1:], "an arrow") for piece in _points(element.get("d"))
                    if piece[0] == "line"]
    return out


def crosses(box, line):
    """Whether a straight line passes through a box (Liang and Barsky's
    clipping, written out here)."""
    x0, y0, x1, y1 = line[:4]
    left, top, right, bottom = box[:4]
    t0, t1 = 0.0, 1.0
    for p, q in ((x0 - x1, x0 - left), (x1 - x0, right - x0), (y0 - y1, y0 - top),
                 (y1 - y0, bottom - y0)):
        if p == 0:
            if q < 0:
                return False
            continue
        t = q / p
        if p < 0:
            t0 = max(t0, t)
        else:
            t1 = min(t1, t)
        if t0 > t1:
            return False
    return True


def group_root(group, root):
    """A group with the picture's font size, for boxes() of its texts."""
    holder = ET.Element("svg", {"font-size": root.get("font-size")})
    holder.append(group)
    return holder


def meets(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def shrunk(box, by=0.5):
    return (box[0] + by, box[1] + by, box[2] - by, box[3] - by, box[4])


def stamp_seconds(stamp):
    value, unit = stamp.split()
    return float(value) * {"µs": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


class Layout:
    """What every picture must be, recorded or fresh."""

    def assertLaidOut(self, walk, root):
        texts = boxes(root)
        for i, a in enumerate(texts):
            for b in texts[i + 1:]:
                self.assertFalse(meets(a, b), f"{a[4]!r} lies over {b[4]!r}")
        # No text over a curve, a lane, the time axis, an arrow or a bar.
        for points in curves(root):
            for box in texts:
                self.assertFalse(any(box[0] <= x <= box[2] and box[1] <= y <= box[3]
                                     for x, y in points), f"a curve crosses {box[4]!r}")
        drawn_lines = lines(root)
        for box in texts:
            for line in drawn_lines:
                self.assertFalse(crosses(shrunk(box), line), f"{line[4]} at "
                                 f"{tuple(round(v) for v in line[:4])} crosses {box[4]!r}")
        bars = [(float(r.get("x")), float(r.get("y")),
                  float(r.get("x")) + float(r.get("width")),
                  float(r.get("y")) + float(r.get("height")))
                for r in root.iter(SVG + "rect") if r.get("fill") == canvas.WAIT_FILL]
        for box in texts:
            for bar in bars:
                self.assertFalse(meets(shrunk(box), bar), f"{box[4]!r} lies over a wait's bar")
        self.assertClearOfBars(root)
        times = [s.time for s in walk.rows]
        self.assertEqual(times, sorted(times))
        # A wait's length is the time between its two rows, as they show it.
        for row in walk.rows:
            begun = next((s for s in walk.rows if s.event is row.event and s.begins), None)
            if row.ends and begun is not None:  # else one row stands for both
                self.assertAlmostEqual(row.waited, row.time - begun.time, places=9)
        shown = []
        for group in root.iter(SVG + "g"):
            if group.get("data-step"):
                shown.append(group.find(SVG + "text").text)
        self.assertEqual(len(shown), len(walk.rows))
        seconds = [stamp_seconds(t) for t in shown]
        self.assertEqual(seconds, sorted(seconds))
        # Two rows at different times never read the same.
        start = walk.rows[0].time if walk.rows else 0
        for (a, ta), (b, tb) in zip(zip(walk.rows, shown), zip(walk.rows[1:], shown[1:])):
            if round((b.time - start) * 1e6) != round((a.time - start) * 1e6):
                self.assertNotEqual(ta, tb, f"rows {a.number} and {b.number}")

    def assertClearOfBars(self, root):
        """No text runs into the bar that marks a row's text as its process's."""
        for group in root.iter(SVG + "g"):
            if not group.get("data-step") or group.get("data-band"):
                continue  # a band has no process, and no bar
            (bar,) = [r for r in group.iter(SVG + "rect") if r.get("width") == "3"]
            x, y = float(bar.get("x")), float(bar.get("y"))
            edge = (x, y, x + 3, y + float(bar.get("height")))
            for box in boxes(group_root(group, root)):
                self.assertFalse(meets(shrunk(box), edge), f"{box[4]!r} runs into its row's bar")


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

        self.assertTrue(main.use_colour(Terminal(), {}))
        self.assertFalse(main.use_colour(Terminal(), {"NO_COLOR": "1"}))
        self.assertTrue(main.use_colour(Terminal(), {"NO_COLOR": ""}))
        self.assertFalse(main.use_colour(io.StringIO(), {}))


def every_picture(rows=False):
    """(name, walk, root) of each scenario's picture, and of the hang, the
    three-stage pipeline and the full-pipe deadlock, drawn by run --from:
    the walk with the rows the picture draws (views.shown's); with `rows`,
    those rows too, as (name, walk, root, rows)."""
    for scenario in recorded.ALL:
        walk, root = drawn(scenario)
        yield (scenario, walk, root) + ((shown.rows(walk, True),) if rows else ())
    for name in pictures.NAMES:
        walk, text, _ = pictures.drawn(name)
        found = pictures.shown(name)
        yield (name, pictures.as_drawn(walk, found), ET.fromstring(text)) + \
            ((found,) if rows else ())


# What each mark looks like in a picture, by the name its entry in the key
# has: a mark has an entry if and only if it is drawn.
MARKS = {
    "break": lambda r: _has(r, "g", cls="break"),
    "band": lambda r: any(g.get("data-band") for g in drawing(r)),
    "pipe-lane": lambda r: any(e.get("class") == "lane" and e.get("stroke-dasharray")
                               for e in drawing(r)),
    "wait": lambda r: _has(r, "rect", fill=canvas.WAIT_FILL),
    "crossing": lambda r: _has(r, "g", cls="crossing"),
    "close": lambda r: _crossing_label(r, "close"),
    "eof": lambda r: _crossing_label(r, "EOF"),
    "refused": lambda r: _crossing_label(r, "EPIPE"),
    "partial": lambda r: any(" of " in words(" ".join(t.itertext()))
                             for g in drawing(r) if g.get("class") == "crossing"
                             for t in g.iter(SVG + "text")),
    "cause": lambda r: _has(r, "g", cls="cause"),
    "tables": lambda r: any(g.get("class") == "strip" and not g.get("data-moment")
                            for g in drawing(r)),
    "plumbing": lambda r: _has(r, "g", cls="plumbing"),
    "cloexec": lambda r: any(e.get("stroke-dasharray") == "2 2" for e in drawing(r)),
    "nonblock": lambda r: any(t.text == "O_NONBLOCK" for t in drawing(r)),
    "path": lambda r: any(p.get("stroke-dasharray") == "4 3" for p in drawing(r)
                          if p.tag == SVG + "path"),
    "counts": lambda r: any((t.text or "").startswith("readers ") for t in drawing(r)),
    "waiting": lambda r: any("· waits" in (t.text or "") for t in drawing(r)),
    "flight": lambda r: any("· in a message" in (t.text or "") for t in drawing(r)),
    "strong": lambda r: any(t.tag == SVG + "text" and t.get("fill") == canvas.STRONG and
                            t.get("font-weight") == "bold" and
                            re.match(r"(readers|writers) \d|[\d,]+ (of|to) [\d,]+ bytes",
                                     t.text)
                            for t in drawing(r)),
    "cap": lambda r: any(e.get("class") == "cap" and e.tag == SVG + "line" for e in drawing(r)),
    "sigpipe": lambda r: any(e.get("class") == "cap" and e.tag == SVG + "path"
                             for e in drawing(r)),
    "ends": lambda r: _has(r, "g", cls="end"),
    "graph": lambda r: _has(r, "g", cls="waitfor"),
    "root": lambda r: any(g.get("class") == "node" and any(
        x.get("stroke") == canvas.STRONG for x in g.iter(SVG + "rect")) for g in drawing(r)),
}


def _has(root, tag, cls=None, **attrs):
    return any(e.tag == SVG + tag and (cls is None or e.get("class") == cls) and
               all(e.get(k.replace("_", "-")) == v for k, v in attrs.items())
               for e in drawing(root))


def _crossing_label(root, label):
    return any(g.get("class") == "crossing" and any(t.text == label for t in g.iter(SVG + "text"))
               for g in drawing(root))


def key_of(root):
    """{mark: its words} of the picture's key."""
    return {g.get("data-mark"): g.findall(SVG + "text")[-1].text for g in root.iter(SVG + "g")
            if g.get("class") == "mark"}


def distance(first, second):
    """CIEDE2000, the CIE's colour difference of 2000, between two sRGB
    colours "#rrggbb" (D65 white): about 1 is the least a viewer sees side
    by side, and above 10 two colours read as different at a glance."""
    def lab(colour):
        r, g, b = (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))
        r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
                   for c in (r, g, b))
        x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
        y = 0.2126 * r + 0.7152 * g + 0.0722 * b
        z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
        f = [t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116 for t in (x, y, z)]
        return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])

    (l1, a1, b1), (l2, a2, b2) = lab(first), lab(second)
    c_mean = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(c_mean ** 7 / (c_mean ** 7 + 25 ** 7)))
    a1, a2 = a1 * (1 + g), a2 * (1 + g)
    c1, c2 = math.hypot(a1, b1), math.hypot(a2, b2)
    h1, h2 = (math.degrees(math.atan2(b, a)) % 360 for a, b in ((a1, b1), (a2, b2)))
    dl, dc = l2 - l1, c2 - c1
    dh = 0.0 if c1 * c2 == 0 else (h2 - h1 + 180) % 360 - 180
    dh_big = 2 * math.sqrt(c1 * c2) * math.sin(math.radians(dh / 2))
    l_mean, c_mean = (l1 + l2) / 2, (c1 + c2) / 2
    if c1 * c2 == 0:
        h_mean = h1 + h2
    elif abs(h1 - h2) <= 180:
        h_mean = (h1 + h2) / 2
    else:
        h_mean = (h1 + h2 + 360) / 2 if h1 + h2 < 360 else (h1 + h2 - 360) / 2
    t = 1 - 0.17 * math.cos(math.radians(h_mean - 30)) + 0.24 * math.cos(
        math.radians(2 * h_mean)) + 0.32 * math.cos(math.radians(3 * h_mean + 6)) - \
        0.2 * math.cos(math.radians(4 * h_mean - 63))
    turn = 30 * math.exp(-((h_mean - 275) / 25) ** 2)
    rc = 2 * math.sqrt(c_mean ** 7 / (c_mean ** 7 + 25 ** 7))
    sl = 1 + 0.015 * (l_mean - 50) ** 2 / math.sqrt(20 + (l_mean - 50) ** 2)
    sc, sh = 1 + 0.045 * c_mean, 1 + 0.015 * c_mean * t
    rt = -math.sin(math.radians(2 * turn)) * rc
    return math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dh_big / sh) ** 2 +
                     rt * (dc / sc) * (dh_big / sh))


# The least CIEDE2000 distance between a process's colour and any colour of
# data, causes or pipes: above 10 reads as another colour at a glance; 15
# leaves room for thin lines and small text, where colours look closer.
THRESHOLD = 15


class Colours(unittest.TestCase):
    def test_the_distance_is_the_cie_s(self):
        # Pairs from Sharma, Wu and Dalal's test data for CIEDE2000, as sRGB
        # of their Lab values is not exact: the distances of a grey to itself
        # and of black to white stand for them.
        self.assertAlmostEqual(distance("#777777", "#777777"), 0.0)
        self.assertAlmostEqual(distance("#000000", "#ffffff"), 100.0, delta=0.1)
        self.assertGreater(distance("#1f4e79", "#a0307a"), 20)

    def test_no_process_looks_like_data_causes_or_a_pipe(self):
        others = {"data": canvas.DATA, "causes": canvas.CAUSE,
                  **{f"pipe {i}": c for i, c in enumerate(canvas.PIPE_COLOURS)}}
        for colour in canvas.COLOURS:
            for name, other in others.items():
                with self.subTest(process=colour, other=name):
                    self.assertGreaterEqual(distance(colour, other), THRESHOLD)

    def test_the_pictures_draw_in_those_colours(self):
        for name, walk, root in every_picture():
            with self.subTest(name):
                lanes = {e.get("stroke") for e in drawing(root) if e.get("class") == "lane"}
                processes = lanes - set(canvas.PIPE_COLOURS)
                self.assertLessEqual(processes, set(canvas.COLOURS))
                self.assertEqual({g.find(SVG + "line").get("stroke") for g in root.iter(SVG + "g")
                                  if g.get("class") == "crossing"} - {canvas.DATA}, set())
                self.assertEqual({p.get("stroke") for g in root.iter(SVG + "g")
                                  if g.get("class") == "cause" for p in g.iter(SVG + "path")}
                                 - {canvas.CAUSE, "white"}, set())
                # Each pipe keeps one colour: its lane's is its box's.
                pipes = {}
                for rect in root.iter(SVG + "rect"):
                    title = rect.find(SVG + "title")
                    if title is not None and title.text.startswith("pipe ["):
                        pipes.setdefault(title.text.split(":")[0], set()).add(rect.get("stroke"))
                for pipe, strokes in pipes.items():
                    self.assertEqual(len(strokes), 1, pipe)
                    self.assertLessEqual(strokes, set(canvas.PIPE_COLOURS))


class Picture(unittest.TestCase, Layout):
    def test_each_row_shows_its_call_as_the_text_does_and_its_whole_line_in_a_title(self):
        for scenario, walk, root, rows in every_picture(rows=True):
            groups = {g.get("data-step"): g for g in root.iter(SVG + "g") if g.get("data-step")}
            self.assertEqual(len(groups), len(walk.rows))
            listed = terminal.entries(walk, everything=True) if scenario in recorded.ALL \
                else terminal.entries(pictures.walk(scenario))
            self.assertEqual(len(listed), len(rows))
            for row, entry in zip(rows, listed):
                step = row.step
                with self.subTest(scenario, row=step.number):
                    group = groups[str(step.number)]
                    # Every call's whole line in the title; a band's words.
                    whole = row.text if row.band else \
                        f"{step.who}: {step.text}" + (f" — {step.note}" if step.note else "")
                    self.assertEqual(group.find(SVG + "title").text, whole)
                    if isinstance(row.item, (joins.Wiring, joins.Handed)):
                        for call in row.calls:
                            self.assertIn(call.text, whole)
                    # The row's words, as the text has them.
                    texts = [t.text for t in group.iter(SVG + "text")][1:]  # after the time
                    self.assertEqual(words(" ".join(texts)).replace(" ", ""),
                                     words(entry.text + " " + entry.note).replace(" ", ""))
                    # Data cut at 20 characters, as the text cuts it; no address.
                    for data in re.findall(r'"((?:[^"\\]|\\.)*)"\.\.\.', " ".join(texts)):
                        self.assertLessEqual(len(data), rowtext.STRING - 4)
                    self.assertNotRegex(" ".join(texts), r"\b0x[0-9a-f]{8,}")

    def test_causes_run_down_the_picture(self):
        # A row that joins calls stands where its last one does: a cause
        # is drawn from an earlier row to a later one, or not at all.
        for scenario, _, root in every_picture():
            for group in root.iter(SVG + "g"):
                if group.get("class") != "cause":
                    continue
                d = next(p.get("d") for p in group.iter(SVG + "path"))
                ys = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?", d)][1::2]
                with self.subTest(scenario, cause=group.findtext(SVG + "title")):
                    self.assertLess(ys[0], ys[-1])

    def test_a_long_write_and_a_buffers_address_are_cut_as_in_the_text(self):
        trace = ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",
                 '1 write(4<pipe:[5]>, "' + "x" * 256 + '"..., 65536) = 65536',
                 "1 read(3<pipe:[5]>,  <unfinished ...>",
                 "1 --- SIGALRM {si_signo=SIGALRM, si_code=SI_KERNEL} ---",
                 "1 <... read resumed>0x7ffd375cd480, 16320) = ? ERESTARTSYS (To be "
                 "restarted if SA_RESTART is set)"]
        text = [f"1 {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n" for i, line in
                enumerate(trace)]
        walk = steps.build(recorded.reader.parse(text), given=test_calls.GIVEN, fold=True,
                           strict=False, moments=True)
        root = ET.fromstring(svg.svg(walk, "the pipe", "cut", ()))
        rows = [" ".join(t.text for t in g.iter(SVG + "text")) for g in root.iter(SVG + "g")
                if g.get("data-step")]
        listing = terminal.listing(walk, "cut", 80, everything=True)
        self.assertTrue(any('write(4<pipe:[5]>, "xxxxxxxxxxxxxxxxxxxx"..., 65536)' in r
                            for r in rows), rows)
        self.assertIn('"xxxxxxxxxxxxxxxxxxxx"..., 65536)', listing)
        self.assertFalse(any("0x7ffd" in r for r in rows), rows)
        self.assertNotIn("0x7ffd", listing)

    def test_readable_in_the_readmes_column(self):
        for scenario, _, root in every_picture():
            with self.subTest(scenario):
                width = float(root.get("width"))
                scale = min(1.0, COLUMN / width)
                for text in root.iter(SVG + "text"):
                    self.assertGreaterEqual(size_of(text, root) * scale, 12, text.text)
                for left, _, right, _, text in boxes(root):
                    self.assertGreaterEqual(left, 0, text)
                    self.assertLessEqual(right, width, text)

    def test_no_text_over_another_a_lane_the_axis_an_arrow_or_a_curve(self):
        for scenario, walk, root in every_picture():
            with self.subTest(scenario):
                self.assertLaidOut(walk, root)

    def test_a_key_of_the_marks_used_and_no_other(self):
        for scenario, walk, root in every_picture():
            key = key_of(root)
            used = {mark for mark, drawn_ in MARKS.items() if drawn_(root)}
            with self.subTest(scenario):
                # A close and an end of file share a dashed arrow, and an entry.
                self.assertEqual(set(key) | ({"eof"} if {"close", "eof"} <= used else set()),
                                 used, key)
                # A few words each, on one line beside the mark; a key of a
                # few lines, not a paragraph.
                rows = {t.get("y") for g in root.iter(SVG + "g") if g.get("class") == "key"
                        for t in g.iter(SVG + "text")}
                self.assertLessEqual(len(rows), 1 + -(-len(key) // 2))
                for mark, said in key.items():
                    self.assertLessEqual(len(said), 45, mark)

    def test_the_tables_under_the_rows_are_the_models(self):
        walk, root = drawn("anonymous")
        strips = {g.get("data-strip"): g for g in root.iter(SVG + "g") if g.get("data-strip")}
        # The whole plumbing at the moments (while a process lives), what
        # changed under the other rows that change who holds the pipe.
        whole = [r for r in walk.rows if r.moment and any(t.alive for t in r.after.tables)]
        self.assertEqual([r.moment for r in whole], ["exec", "fork", "exec"])
        changed = [r for r in walk.rows if r.changed and r not in whole]
        self.assertEqual(sorted(strips, key=int), sorted((str(r.number) for r in changed + whole),
                                                         key=int))
        for row in whole:
            self.assertEqual(strips[str(row.number)].get("data-moment"), row.moment)
        for row in changed + whole:
            with self.subTest(row=row.number):
                texts = [t.text for t in strips[str(row.number)].iter(SVG + "text")]
                slots = sum(len(t.slots) for t in row.after.tables if t.alive)
                numbers = [t for t in texts if t.isdigit()]
                self.assertEqual(len(numbers), slots)
                for thing in row.after.things:  # before the pipe2, none
                    self.assertTrue(any(t.startswith(f"readers {thing.readers}") for t in texts))
                    self.assertTrue(any(t.startswith(f"writers {thing.writers}") for t in texts))
                    self.assertIn(f"{thing.buffered} of 65,536 bytes", texts)
                # The child's table is headed as what it is: before its exec,
                # pipe's child; after it, stdinreader.
                child = walk.columns[1]
                table = row.after.table_of(child)
                if table is not None and table.alive:
                    exec_row = next(s.number for s in walk.rows if s.event.name == "execve" and
                                    s.pid == child)
                    self.assertEqual(table.who, "pipe's child" if row.number < exec_row
                                     else "stdinreader")
                    heads = [t.text for t in strips[str(row.number)].iter(SVG + "text")]
                    self.assertIn(table.who, " ".join(heads))
        # After the vfork, parent and child share the pipe's two open files:
        # an open file's box for each, and three descriptors on the reading one.
        fork = next(r for r in whole if r.moment == "fork")
        files = [" ".join(t.text for t in g.iter(SVG + "text"))
                 for g in strips[str(fork.number)].iter(SVG + "g")
                 if (g.findtext(SVG + "title") or "").startswith("an open file")]
        self.assertEqual(sorted(files), ["read · 2 fds", "write · 2 fds"])

    def test_the_whole_plumbing_of_a_pipeline(self):
        walk, text, _ = pictures.drawn("three-stage")
        walk = pictures.as_drawn(walk, pictures.shown("three-stage"))
        root = ET.fromstring(text)
        moments = [g for g in root.iter(SVG + "g") if g.get("data-moment")]
        self.assertEqual([g.get("data-moment") for g in moments],
                         [r.moment for r in walk.rows if r.moment and r.whole and
                          any(t.alive for t in r.after.tables)])
        self.assertIn("fork", [g.get("data-moment") for g in moments])
        for group in moments:
            number = int(group.get("data-strip"))
            row = walk.rows[number - 1]
            with self.subTest(row=number):
                alive = [t for t in row.after.tables if t.alive and t.pid in walk.columns]
                heads = " ".join(t.text for t in group.iter(SVG + "text"))
                for table in alive:
                    self.assertIn(walk.tag(table.pid, table.who), heads)
                # Every pipe alive is there, each in its one colour, and every
                # descriptor on one has its arrow.
                pipes = [t for t in row.after.things if t.kind == "pipe" and
                         (t.readers or t.writers)]
                boxes_ = [r for r in group.iter(SVG + "rect") if (r.findtext(SVG + "title") or "")
                          .startswith("pipe [")]
                self.assertEqual(len(boxes_), len(pipes))
                on_pipes = sum(1 for t in alive for s in t.slots if s.thing.startswith("pipe:"))
                files = {s.description for t in alive for s in t.slots
                         if s.thing.startswith("pipe:")}
                arrows = [p for p in group.iter(SVG + "path") if p.get("marker-end")]
                self.assertEqual(len(arrows), on_pipes + len(files))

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
                waits = [r for r in drawing(root) if r.tag == SVG + "rect" and
                         r.get("fill") == canvas.WAIT_FILL]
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


class HangInDocs(unittest.TestCase):
    def test_docs_hang_svg_is_drawn_from_its_trace(self):
        # As the README says to draw it: walkthrough/walkthrough.sh run --from
        # walkthrough/tests/fixtures/run/hang.trace --svg docs/hang.svg
        with open(os.path.join(recorded.CODE, "..", "docs", "hang.svg"), encoding="utf-8") as text:
            self.assertTrue(text.read() == pictures.drawn("hang")[1], "draw it again: "
                            "walkthrough/walkthrough.sh run --from "
                            "walkthrough/tests/fixtures/run/hang.trace --svg docs/hang.svg")


class ManyProcesses(unittest.TestCase, Layout):
    def test_a_run_of_many_processes_names_each_row_clear_of_its_bar(self):
        # The loop of 20 pipelines: too many processes for a lane each.
        walk = pictures.walk("loop")
        root = ET.fromstring(svg.svg(walk, "the pipes", "loop", tuple(steps.causes(walk.rows))))
        self.assertFalse(any(e.get("class") == "lane" for e in drawing(root)))
        self.assertClearOfBars(root)
        names = [g.findall(SVG + "text")[1].text for g in root.iter(SVG + "g")
                 if g.get("data-step")]
        self.assertIn("bash's child", names)


def synthetic(*lines):
    """The walk `run --svg` draws of a short trace of one's own."""
    text = [f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
            for i, line in enumerate(lines)]
    return steps.build(recorded.reader.parse(text), given=test_calls.GIVEN, fold=True,
                       strict=False, moments=True)


def pipe_boxes(root):
    """Each pipe's or FIFO's box drawn, as its three lines of counts, and
    which of them are in bold red."""
    out = []
    for rect in drawing(root):
        title = rect.findtext(SVG + "title") or "" if rect.tag == SVG + "rect" else ""
        if not re.search(r": readers \d", title):
            continue
        x, y = float(rect.get("x")), float(rect.get("y"))
        inside = [t for t in drawing(root) if t.tag == SVG + "text" and
                  x < float(t.get("x")) < x + float(rect.get("width")) and
                  y < float(t.get("y")) < y + float(rect.get("height"))]
        lines = [t for t in inside if re.match(
            r"(readers|writers) |[\d,]+ (of|to) [\d,]+ bytes", t.text or "")]
        out.append([(t.text, t.get("fill") == canvas.STRONG) for t in lines])
    return out


class Red(unittest.TestCase):
    def test_red_is_kept_for_what_waits_or_is_lost(self):
        for name, walk, root in every_picture():
            for box in pipe_boxes(root):
                with self.subTest(name, box=box):
                    (readers, r_red), (writers, w_red), (held, b_red) = box
                    no_readers, no_writers = readers.startswith("readers 0"), \
                        writers.startswith("writers 0")
                    # Two zeros: no one holds it, and nothing waits on it.
                    if no_readers and no_writers:
                        self.assertEqual((r_red, w_red), (False, False))
                    self.assertEqual(r_red, no_readers and not no_writers)
                    if w_red:
                        self.assertIn("· waits", readers)
                    # "8 of 65,536 bytes"; where a write that waits leaves it
                    # open, "57,344 to 65,536 bytes", of a pipe full at most.
                    least, most = re.match(r"([\d,]+) (?:of|to) ([\d,]+)", held).groups()
                    full = least == most
                    self.assertEqual(b_red, least != "0" and (no_readers or full))
        # The full pipe of Python and cat: its bytes, and no reader but the
        # one that never reads.
        _, text, _ = pictures.drawn("full-pipe")
        self.assertIn(("65,536 of 65,536 bytes", True),
                      [line for box in pipe_boxes(ET.fromstring(text)) for line in box])
        # A writer whose reader has gone.
        _, root = drawn("reader-gone")
        self.assertTrue(any(line == ("readers 0", True) for box in pipe_boxes(root)
                            for line in box))

    def test_an_end_in_a_message_is_said_so(self):
        walk = synthetic(
            "1 " + test_calls.PAIR, "1 pipe2([5<pipe:[7]>, 6<pipe:[7]>], 0) = 0",
            '1 sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
            'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
            'cmsg_type=SCM_RIGHTS, cmsg_data=[6<pipe:[7]>]}], msg_controllen=24, msg_flags=0}, '
            '0) = 1',
            "1 close(6<pipe:[7]>) = 0")
        root = ET.fromstring(svg.svg(walk, "the pipes", "passed", ()))
        texts = [t.text for t in drawing(root) if t.tag == SVG + "text"]
        self.assertIn("writers 1 · in a message", texts)
        self.assertNotIn("writers 1 · 0 fds", texts)
        self.assertEqual(key_of(root)["flight"], "sent in a message, not yet received")
        (pipe,) = [t for t in walk.rows[-1].after.things if t.kind == "pipe"]
        self.assertEqual(moment.counts_words(pipe),
                         "readers 1, writers 1 (1 in a message not yet received)")


class WiresInPlumbing(unittest.TestCase):
    def test_the_arrows_from_open_files_to_a_pipe_never_cross(self):
        def crossing(a, b):
            (x1, y1, x2, y2), (x3, y3, x4, y4) = a, b
            d = (x2 - x1) * (y4 - y3) - (y2 - y1) * (x4 - x3)
            if d == 0:
                return False
            t = ((x3 - x1) * (y4 - y3) - (y3 - y1) * (x4 - x3)) / d
            u = ((x3 - x1) * (y2 - y1) - (y3 - y1) * (x2 - x1)) / d
            return 0 < t < 1 and 0 < u < 1

        seen = 0
        for name, walk, root in every_picture():
            for group in drawing(root):
                if group.get("class") != "plumbing":
                    continue
                arrows = [piece[1:] for p in group.iter(SVG + "path")
                          for piece in _points(p.get("d")) if piece[0] == "line"]
                if not arrows:
                    continue
                # The files' column is the rightmost that arrows leave from;
                # the arrows into one pipe's box are its ends'.
                right = max(a[0] for a in arrows)
                boxes_ = [(float(r.get("y")), float(r.get("y")) + float(r.get("height")))
                          for r in group.iter(SVG + "rect")
                          if re.search(r": readers \d", r.findtext(SVG + "title") or "")]
                for top, bottom in boxes_:
                    into = [a for a in arrows if abs(a[0] - right) < 1 and top <= a[3] <= bottom]
                    seen += len(into)
                    for i, a in enumerate(into):
                        for b in into[i + 1:]:
                            with self.subTest(name, a=a, b=b):
                                self.assertFalse(crossing(a, b))
        self.assertGreater(seen, 20)


class BackPressure(unittest.TestCase, Layout):
    TRACE = ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",
             "1 fcntl(4<pipe:[5]>, F_SETPIPE_SZ, 131072) = 131072",
             "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
             '1 write(4<pipe:[5]>, "x"..., 200000) = 131072',
             '2 read(3<pipe:[5]>, "x"..., 4096) = 4096',
             "1 close(3<pipe:[5]>) = 0", "2 close(3<pipe:[5]>) = 0",
             '2 write(4<pipe:[5]>, "y", 1) = -1 EPIPE (Broken pipe)',
             "2 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=2, si_uid=0} ---",
             "2 +++ killed by SIGPIPE +++"]

    def test_capacity_a_partial_write_and_a_death_by_sigpipe(self):
        text = [f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} {line.split(' ', 1)[1]}\n"
                for i, line in enumerate(self.TRACE)]
        walk = steps.build(recorded.reader.parse(text), given=test_calls.GIVEN, fold=True,
                           strict=False, moments=True)
        root = ET.fromstring(svg.svg(walk, "the pipe", "back-pressure",
                                     tuple(steps.causes(walk.rows))))
        self.assertLaidOut(walk, root)
        texts = [t.text for t in root.iter(SVG + "text")]
        # The box says what it can hold once F_SETPIPE_SZ has grown it.
        self.assertIn("131,072 of 131,072 bytes", texts)
        self.assertIn("0 of 65,536 bytes", texts)
        crossings = [words(" ".join(t.text for t in g.iter(SVG + "text")))
                     for g in root.iter(SVG + "g") if g.get("class") == "crossing"]
        self.assertIn("131,072 of 200,000 bytes", crossings)  # the partial write's arrow
        self.assertIn("partial", key_of(root))
        # The writer that SIGPIPE ended: a red cross ends its lane, and its
        # end says so.
        (cross,) = [p for p in root.iter(SVG + "path") if p.get("class") == "cap"]
        self.assertEqual(cross.get("stroke"), canvas.STRONG)
        ends = [" ".join(t.text for t in g.iter(SVG + "text")) for g in root.iter(SVG + "g")
                if g.get("class") == "end"]
        self.assertTrue(any(e.endswith("killed by SIGPIPE") for e in ends), ends)
        self.assertEqual(key_of(root)["sigpipe"], "SIGPIPE ended a writer")


class Folded(unittest.TestCase, Layout):
    """The picture of a run draws the rows its text shows: like turns and
    like iterations each as one band, and every row with --all."""

    TURNS = ["1 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0",
             "1 clone(child_stack=NULL, flags=SIGCHLD) = 2", "1 close(3<pipe:[5]>) = 0",
             "2 close(4<pipe:[5]>) = 0",
             *['1 write(4<pipe:[5]>, "x"..., 4096) = 4096',
               '2 read(3<pipe:[5]>, "x"..., 4096) = 4096'] * 9,
             '1 write(4<pipe:[5]>, "x"..., 100) = 100', '2 read(3<pipe:[5]>, "x"..., 4096) = 100',
             "1 close(4<pipe:[5]>) = 0", '2 read(3<pipe:[5]>, "", 4096) = 0']

    def test_turns_are_one_band_with_the_pipe_as_the_last_left_it(self):
        walk = synthetic(*self.TURNS)
        rows = shown.rows(walk)
        root = ET.fromstring(svg.svg(walk, "the pipe", "turns", tuple(steps.causes(walk.rows)),
                                     everything=False))
        self.assertLaidOut(pictures.as_drawn(walk, rows), root)
        groups = [g for g in root.iter(SVG + "g") if g.get("data-step")]
        self.assertEqual(len(groups), len(terminal.entries(walk)))
        (band,) = [g for g in groups if g.get("data-band")]
        (entry,) = [e for e in terminal.entries(walk) if "take turns" in e.text]
        self.assertEqual(band.get("data-band"), "turns")
        self.assertEqual(words(" ".join([t.text for t in band.iter(SVG + "text")][1:])),
                         entry.text)  # after the time
        self.assertEqual(band.findtext(SVG + "title"), entry.text)
        self.assertIn("band", key_of(root))
        # Under it, the pipe as the last turn left it, and its two ends' tables.
        strip = next(g for g in root.iter(SVG + "g")
                     if g.get("data-strip") == band.get("data-step"))
        texts = [t.text for t in strip.iter(SVG + "text")]
        self.assertIn("readers 1", texts)
        self.assertIn("writers 1", texts)
        self.assertIn("0 of 65,536 bytes", texts)
        # The row before the band draws its bytes as the text counts them,
        # and with --all there is no band, and a row for every call.
        every = ET.fromstring(svg.svg(walk, "the pipe", "turns", ()))
        self.assertFalse(any(g.get("data-band") for g in every.iter(SVG + "g")))
        self.assertEqual(sum(1 for g in every.iter(SVG + "g") if g.get("data-step")),
                         len(walk.rows))

    def test_a_joined_row_shows_the_state_after_its_last_call(self):
        # hang's fork and its close of the reading end after it are one row:
        # under it, hang's table without fd 3, as the close left it.
        walk, text, _ = pictures.drawn("hang")
        root = ET.fromstring(text)
        (row,) = [r for r in pictures.shown("hang") if isinstance(r.item, joins.Handed)]
        strip = next(g for g in root.iter(SVG + "g")
                     if g.get("data-strip") == str(row.step.number))
        after = {t.pid: [s.fd for s in t.slots] for t in row.calls[-1].after.tables if t.alive}
        drawn_fds = sorted(int(t.text) for t in strip.iter(SVG + "text")
                           if t.text.isdigit() and int(t.text) not in after)  # not a heading's pid
        self.assertNotIn(3, after[row.base.pid])
        self.assertEqual(drawn_fds, sorted(fd for fds in after.values() for fd in fds))

    def test_a_loop_of_300_is_drawn_as_its_text_is(self):
        folder = tempfile.mkdtemp(prefix="walkthrough-loop-")
        try:
            plain = os.path.join(folder, "loop-300.trace")
            with gzip.open(os.path.join(pictures.RUNS, "loop-300.trace.gz"), "rb") as packed, \
                    open(plain, "wb") as out:
                out.write(packed.read())
            kept = traced.kept(plain)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        walk = steps.build(kept.events, given=kept.given or None, known=kept.kinds, fold=True,
                           strict=False, moments=True)
        rows = shown.rows(walk)
        root = ET.fromstring(svg.svg(walk, "the pipes", "loop", tuple(steps.causes(walk.rows)),
                                     everything=False))
        self.assertLaidOut(pictures.as_drawn(walk, rows), root)
        groups = [g for g in root.iter(SVG + "g") if g.get("data-step")]
        self.assertEqual(len(groups), len(terminal.entries(walk)))
        (band,) = [g for g in groups if g.get("data-band")]
        self.assertRegex(band.findtext(SVG + "title"), r"^the same 299 more times, until ")
        # Few enough processes with rows of their own for a lane each; the
        # shell's runs on through the band, as the shell lives through it.
        shell = [float(e.get("y2")) for e in drawing(root) if e.get("class") == "lane" and
                 e.get("stroke") == canvas.COLOURS[0]]
        (ground,) = [r for r in root.iter(SVG + "rect") if "band" in (r.get("class") or "")]
        self.assertGreater(max(shell), float(ground.get("y")) + 20)
        heading = " ".join(t.text for t in root.iter(SVG + "text"))
        self.assertIn(f"{len(walk.rows):,} rows shown as {len(rows)}", heading)


class FreshRuns(unittest.TestCase, Layout):
    """The same of a run made now, as the machine's load may shape it."""

    def test_each_scenario_drawn_now(self):
        if why := traced.cannot_trace():
            self.skipTest(why)
        if not BUILT or not os.access(os.path.join(BUILT, "pipe"), os.X_OK):
            self.skipTest(f"no built programs to run in {BUILT or 'this build'}")
        for scenario in scenarios.ALL:
            with self.subTest(scenario.name):
                result = traced.run(scenario, BUILT)
                walk, causes = main.walk_of(scenario, result)
                root = ET.fromstring(svg.svg(walk, scenario.channel, scenario.title, causes))
                self.assertLaidOut(walk, root)


def tearDownModule():
    pictures.clean_up()


if __name__ == "__main__":
    unittest.main()

"""The page of --html in a real browser: headless Chromium opens it at
#step=N and the descriptor tables it then shows are the run's. Run by
ctest on its own, as it needs Chromium; exits 77 where there is none that
runs."""

import gzip
import html
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import recorded
from recorded import traced, scenarios, steps

from walkthrough.backends import page  # noqa: E402
from walkthrough.backends import page_data  # noqa: E402
from walkthrough.views import shown as showing  # noqa: E402
import pictures  # noqa: E402
from walkthrough.run import supervise  # noqa: E402

SKIPPED = 77
BROWSERS = ("chromium", "chromium-browser", "google-chrome")


def browser() -> str:
    return next((shutil.which(b) for b in BROWSERS if shutil.which(b)), "")


def dump(url: str, size: str = "") -> str:
    """The page's DOM once its scripts have run. The browser is ended
    before this returns, with all it started: its crash handler leaves the
    browser's process group for a session of its own, and is found as an
    orphan of this process, the group's subreaper."""
    profile = tempfile.mkdtemp(prefix="walkthrough-chromium-")
    try:
        command = [browser(), "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=10000",
                   "--dump-dom", url] + ([f"--window-size={size}"] if size else [])
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium refuses root otherwise
        with supervise.Group() as group:
            shown = group.start(command, cwd=profile, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = shown.communicate(timeout=90)
        if shown.returncode != 0:
            raise RuntimeError(err.decode(errors="replace").strip().splitlines()[-1:]
                               or ["no output"])
        return out.decode(errors="replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return f"{comm.read().strip()} ({pid})"
    except OSError:
        return f"gone ({pid})"


def cannot_run() -> str:
    if not browser():
        return "Chromium is not installed (Debian package chromium)"
    folder = tempfile.mkdtemp(prefix="walkthrough-probe-")
    try:
        probe = os.path.join(folder, "probe.html")
        with open(probe, "w") as out:
            out.write("<p id=x></p><script>x.textContent = location.hash</script>")
        if "#ran" not in dump(f"file://{probe}#ran"):
            return "Chromium runs no script here"
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as error:
        return f"Chromium cannot run here: {error}"
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return ""


class Shown(html.parser.HTMLParser):
    """What the page shows: each process's rows, each pipe's counts."""

    def __init__(self):
        super().__init__()
        self.tables, self.things, self.position, self.current = {}, {}, "", []
        self.closed, self.keys = {}, []
        self.words = {}  # each thing's box, in words
        self._table = None
        self._thing = None
        self._in_position = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table" and "fds" in a.get("class", ""):
            self._table = a["data-who"]
            self.tables.setdefault(self._table, {})
        elif tag == "tr" and self._table is not None and "data-fd" in a:
            classes = a.get("class", "").split()
            if "closed" in classes:
                self.closed.setdefault(self._table, {})[int(a["data-fd"])] = a["data-what"]
            else:
                self.tables[self._table][int(a["data-fd"])] = (a["data-what"],
                                                               "cloexec" in classes)
        elif tag == "div" and a.get("class") == "thing":
            self.things[a["data-thing"]] = tuple(int(a[k]) for k in ("data-readers",
                                                                      "data-writers",
                                                                      "data-bytes"))
            self._thing = a["data-thing"]
            self.words[self._thing] = ""
        elif tag == "span" and a.get("id") == "position":
            self._in_position = True
        elif tag == "rect" and "current" in a.get("class", ""):
            self.current.append(a.get("id"))
        elif tag == "body" and "data-keys" in a:
            self.keys = a["data-keys"].split(";")

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = None
        if tag == "span":
            self._in_position = False
        if tag == "div":
            self._thing = None

    def handle_data(self, data):
        if self._in_position:
            self.position += data
        if self._thing is not None:
            self.words[self._thing] += data


# Presses keys on the page once it has loaded, and notes the step shown after each.
KEYS = """<script>
window.addEventListener("load", () => {
  const pressed = [];
  for (const [key, alt] of [["End", false], ["Home", false], ["ArrowRight", false],
                            ["ArrowLeft", true], ["ArrowRight", false]]) {
    document.dispatchEvent(new KeyboardEvent("keydown", {key: key, altKey: alt}));
    pressed.push((alt ? "Alt+" : "") + key + "=" +
                 /step (\\d+)/.exec(document.getElementById("position").textContent)[1]);
  }
  document.body.dataset.keys = pressed.join(";");
});
</script>"""


# Shows every step in turn once the page has loaded, and keeps what each
# showed: every table's rows (new, closed) and every pipe's counts.
EVERY_STEP = """<script>
window.addEventListener("load", () => {
  const all = [];
  for (let n = 1; n <= steps.length; n++) {
    show(n);
    const tables = {};
    for (const t of document.querySelectorAll("table.fds")) {
      const rows = [];
      for (const r of t.querySelectorAll("tr"))
        rows.push([+r.dataset.fd, r.dataset.what, r.classList.contains("new"),
                   r.classList.contains("closed")]);
      tables[t.dataset.pid] = rows;
    }
    const things = {};
    for (const d of document.querySelectorAll("div.thing"))
      things[d.dataset.thing] = [+d.dataset.readers, +d.dataset.writers, +d.dataset.bytes];
    all.push({tables: tables, things: things,
              graph: document.getElementById("graph").hidden ? "" :
                     document.getElementById("graph").textContent});
  }
  const out = document.createElement("pre");
  out.id = "every";
  out.textContent = JSON.stringify(all);
  document.body.appendChild(out);
});
</script>"""

# Scrolls with the keys, and notes where the page is and the step shown
# after each.
SCROLLS = """<script>
window.addEventListener("load", () => {
  const seen = [];
  for (const [key, shift] of [["PageDown", false], ["PageDown", false], [" ", false],
                              ["PageUp", false], [" ", true], ["ArrowDown", false]]) {
    document.dispatchEvent(new KeyboardEvent("keydown", {key: key, shiftKey: shift}));
    seen.push([key + (shift ? "+Shift" : ""), Math.round(window.scrollY),
               +document.body.dataset.shown]);
  }
  const out = document.createElement("pre");
  out.id = "scrolls";
  out.textContent = JSON.stringify({seen: seen, height: window.innerHeight,
                                    page: document.documentElement.scrollHeight});
  document.body.appendChild(out);
});
</script>"""

# The smallest text the page shows, in pixels on the screen: the header's
# by its style, the picture's by its size as drawn.
SMALLEST = """<script>
window.addEventListener("load", () => {
  let least = 1000;
  for (const e of document.querySelectorAll("header, header *"))
    if (e.textContent.trim() && e.getClientRects().length)
      least = Math.min(least, parseFloat(getComputedStyle(e).fontSize));
  const picture = document.querySelector("main svg");
  const scale = picture.getBoundingClientRect().width / picture.viewBox.baseVal.width;
  for (const t of picture.querySelectorAll("text"))
    least = Math.min(least, parseFloat(t.getAttribute("font-size") ||
                                       picture.getAttribute("font-size")) * scale);
  const out = document.createElement("pre");
  out.id = "smallest";
  out.textContent = JSON.stringify({least: least, width: window.innerWidth});
  document.body.appendChild(out);
});
</script>"""


# Goes to the first step, the middle one, then End, each once the page has
# loaded, and notes what each shows: the panel's position, the row marked
# and where it lies in the window, and the slices still kept.
FOLLOWS = """<script>
window.addEventListener("load", async () => {
  await ready;
  const seen = [];
  const middle = Math.floor(steps.length / 2);
  for (const [n, key] of [[1, ""], [middle, ""], [steps.length, "End"], [2, "Home"]]) {
    if (key) document.dispatchEvent(new KeyboardEvent("keydown", {key: key}));
    else show(n);
    const want = key === "Home" ? 1 : n;
    try {
      await pending;
    } catch (error) {
      seen.push({want: want, error: String(error)});
      break;
    }
    const marked = document.getElementById("row-" + want);
    const row = marked ? marked.getBoundingClientRect() : {top: null, bottom: null};
    seen.push({want: want, position: document.getElementById("position").textContent,
               current: [...document.querySelectorAll("svg .row.current")].map(r => r.id),
               top: Math.round(row.top), bottom: Math.round(row.bottom),
               height: window.innerHeight,
               slices: document.querySelectorAll("script.slice").length});
  }
  const out = document.createElement("pre");
  out.id = "follows";
  out.textContent = JSON.stringify(seen);
  document.body.appendChild(out);
});
</script>"""


def found(dom: str, name: str):
    start = dom.index(f'<pre id="{name}">') + len(f'<pre id="{name}">')
    return json.loads(html.unescape(dom[start:dom.index("</pre>", start)]))


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="walkthrough-page-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def write(self, scenario, extra=""):
        walk = recorded.walk(scenario)
        found = scenarios.BY_NAME[scenario]
        path = os.path.join(self.folder, f"{scenario}.html")
        text = page.page(walk, found.channel, found.title, tuple(steps.causes(walk.rows)))
        with open(path, "w", encoding="utf-8") as out:
            out.write(text.replace("</body>", extra + "</body>"))
        return walk.rows, path

    def shown(self, path, number):
        parsed = Shown()
        parsed.feed(dump(f"file://{path}#step={number}"))
        return parsed

    def test_the_tables_after_the_dup2_the_exec_the_write_and_the_close(self):
        rows, path = self.write("anonymous")
        pipe = next(s for s in rows if s.event.name == "pipe2").after.things[0]
        read, write = (f"{pipe.name}, read end", False), (f"{pipe.name}, write end", False)
        closing = lambda end: (end[0], True)  # noqa: E731
        given = {0: ("/dev/null", False), 1: ("terminal", False), 2: ("terminal", False)}

        def number(who, name, test=lambda e: True):
            return next(s.number for s in rows if s.final and s.who == who
                        and s.event.name == name and test(s.event))

        cases = [
            # dup2 closes what 0 held as it puts the pipe there: marked so.
            ("after the child's dup2", number("pipe's child", "dup2"), {
                "pipe": {**given, 3: closing(read), 4: closing(write)},
                "pipe's child": {0: read, 1: given[1], 2: given[2], 3: closing(read),
                                 4: closing(write)},
            }, (1, 1, 0), {"pipe's child": {0: "/dev/null"}}),
            ("after the exec", number("pipe's child", "execve"), {
                "pipe": {**given, 3: closing(read), 4: closing(write)},
                "stdinreader": {0: read, 1: given[1], 2: given[2]},
            }, (1, 1, 0), {"stdinreader": {3: read[0], 4: write[0]}}),
            ("after the write", number("pipe", "write", lambda e: e.value == 14), {
                "pipe": {**given, 3: closing(read), 4: closing(write)},
                "stdinreader": {0: read, 1: given[1], 2: given[2]},
            }, (1, 1, 14), {}),
            ("after the close", number("pipe", "close"), {
                "pipe": {**given, 3: closing(read)},
                "stdinreader": {0: read, 1: given[1], 2: given[2]},
            }, (1, 0, 14), {"pipe": {4: write[0]}}),
        ]
        for name, step, tables, counts, closed in cases:
            with self.subTest(name):
                shown = self.shown(path, step)
                self.assertEqual(shown.tables, tables)
                self.assertEqual(shown.things, {pipe.key: counts})
                # A descriptor that the step let go is shown struck out, at that step alone.
                self.assertEqual(shown.closed, closed)
                self.assertTrue(shown.position.startswith(f"step {step} of {len(rows)}, "))
                self.assertEqual(shown.current, [f"row-{step}"])

    def run_page(self, name, extra):
        """The page of a recorded run as run --html writes it, with a script added."""
        _, _, path = pictures.drawn(name)
        with open(path, encoding="utf-8") as text:
            content = text.read()
        out = os.path.join(self.folder, f"{name}-{abs(hash(extra))}.html")
        with open(out, "w", encoding="utf-8") as text:
            text.write(content.replace("</body>", extra + "</body>"))
        return out

    def test_the_whole_state_at_every_step_of_a_run(self):
        # The page of a run keeps, at every step, every table and every pipe
        # alive, though each row of a run holds only the tables it bears on:
        # held against the same rows, each with the whole state. A step is a
        # row the text shows (views.shown): calls joined, iterations or
        # turns folded into a band, each with the state after its last call.
        for name in pictures.NAMES:
            with self.subTest(name):
                walk = pictures.walk(name)
                rows = pictures.shown(name)
                kept = pictures.traced.kept(os.path.join(pictures.RUNS, name + ".trace"))
                truth = pictures.steps.build(kept.events, given=kept.given or None,
                                             known=kept.kinds, fold=True, strict=False,
                                             whole_states=True)
                every = found(dump("file://" + self.run_page(name, EVERY_STEP)), "every")
                self.assertEqual(len(every), len(rows))
                drawn = set(showing.pids(rows))
                before = {}  # the pipes alive at the step before
                for row, shown in zip(rows, every):
                    last = max(c.number for c in row.calls)  # its last call
                    whole = truth.rows[last - 1]
                    # A pipe's last view, where a row of like reads or writes gave it.
                    burst = {}
                    for step in walk.rows[:last]:
                        for thing in step.after.things:
                            if step.repeats > 1:
                                burst[thing.key] = thing
                            else:
                                burst.pop(thing.key, None)
                    with self.subTest(name, step=row.step.number):
                        before = self.assertShowsWhole(drawn, row, whole.after, shown, burst,
                                                       before)
                        # The graph is said at the last step alone.
                        self.assertEqual(bool(shown["graph"]), row is rows[-1] and
                                         name not in ("three-stage", "loop"))

    def assertShowsWhole(self, drawn, row, whole, shown, burst, before):
        """The page's state at the row is the whole state; the pipes alive
        after it, which it returns."""
        things = {t.key: t for t in whole.things}
        # Every table of the processes with rows, and every descriptor on a
        # pipe as the same words at every step. (A file a call left out
        # opened or closed shows at the next row that shows its table.)
        want, here = {}, {}
        for table in whole.tables:
            if table.pid in drawn and (table.alive or str(table.pid) in shown["tables"]):
                want[str(table.pid)] = {s.fd: page_data.what(s, things.get(s.thing))
                                        for s in table.slots if s.thing.startswith("pipe:")}
        for pid, rows in shown["tables"].items():
            here[pid] = {fd: what for fd, what, _, closed in rows
                         if not closed and what.startswith("pipe [")}
        self.assertEqual(here, want)
        # Every pipe alive, with the kernel's counts and bytes; a row of like
        # reads or writes stands for all of them, and shows the pipe as they
        # left it.
        pipes = {t.key: [t.readers, t.writers, t.buffered] for t in whole.things
                 if t.kind in ("pipe", "fifo") and (t.readers or t.writers or t.holders)}
        alive = set(pipes)
        # A pipe freed since the step before stays in view at this one, at 0
        # and 0, as the picture shows it.
        for t in whole.things:
            if t.key in before and t.key not in alive:
                pipes[t.key] = [t.readers, t.writers, t.buffered]
        for key, view in burst.items():
            if key in pipes:
                pipes[key] = [view.readers, view.writers, view.buffered]
        if max(row.calls, key=lambda c: c.number).repeats == 1:
            self.assertEqual({k: v for k, v in shown["things"].items()
                              if k.startswith("pipe:")}, pipes)
        # New and closed only where the row's own calls made or closed it;
        # a band marks none.
        calls = [] if row.band else row.calls
        added = {a for c in calls for a in c.effect.added}
        removed = {r for c in calls for r in c.effect.removed}
        new = {(int(pid), fd) for pid, rows in shown["tables"].items()
               for fd, _, is_new, _ in rows if is_new}
        closed = {(int(pid), fd) for pid, rows in shown["tables"].items()
                  for fd, _, _, is_closed in rows if is_closed}
        self.assertLessEqual(new, added)
        self.assertLessEqual(closed, removed)
        for pid, fd in added:
            if fd in {r[0] for r in shown["tables"].get(str(pid), [])}:
                self.assertIn((pid, fd), new)
        return alive

    def test_the_wait_for_graph_in_the_picture_and_beside_it(self):
        for name, says in (("hang", "The fix: close fd 4 in hang before its wait4."),
                           ("full-pipe", "The fix: read the output while writing the input "
                                         "(Python: communicate()).")):
            with self.subTest(name):
                walk, text, path = pictures.drawn(name)
                with open(path, encoding="utf-8") as page_text:
                    content = page_text.read()
                self.assertIn('<g class="waitfor">', content)
                self.assertIn(html.escape(says, quote=False), content)
                last = dump(f"file://{path}#step={len(walk.rows)}")
                start = last.index('<div id="graph"')
                graph = last[start:last.index("</div>", start)]
                self.assertNotIn("hidden", graph[:graph.index(">")])
                self.assertIn("A deadlock", graph)
                self.assertIn(html.escape(says, quote=False), graph)
                first = dump(f"file://{path}#step=1")
                self.assertRegex(first, r'<div id="graph" hidden')

    def test_keys_scroll_a_picture_taller_than_the_window(self):
        walk, _, _ = pictures.drawn("three-stage")
        result = found(dump("file://" + self.run_page("three-stage", SCROLLS), "880,700"),
                       "scrolls")
        self.assertGreater(result["page"], 3 * result["height"])
        seen = result["seen"]
        ys = [y for _, y, _ in seen]
        # PageDown and Space go down, PageUp and Shift+Space back, a window
        # less the header at a time; the step stays until an arrow moves it.
        self.assertTrue(0 < ys[0] < ys[1] < ys[2], seen)
        self.assertTrue(ys[3] < ys[2] and ys[4] < ys[3], seen)
        self.assertGreater(ys[0], result["height"] / 3, seen)
        self.assertEqual([s for _, _, s in seen[:5]], [1] * 5)
        self.assertEqual(seen[5][2], 2)

    def test_text_is_never_under_12_px(self):
        for size in ("600,900", "880,900", "1280,900"):
            with self.subTest(size):
                result = found(dump("file://" + self.run_page("hang", SMALLEST), size),
                               "smallest")
                self.assertEqual(result["width"], int(size.split(",")[0]))
                self.assertGreaterEqual(result["least"], 12)

    def test_keys_step_and_alt_is_the_browsers(self):
        rows, path = self.write("anonymous", KEYS)
        shown = self.shown(path, 3)
        # Home and End go to the first and the last step; Alt+Left is the
        # browser's Back, which the page leaves alone.
        self.assertEqual(shown.keys, ["End=" + str(len(rows)), "Home=1", "ArrowRight=2",
                                      "Alt+ArrowLeft=2", "ArrowRight=3"])

    def test_every_scenario_steps_in_the_browser(self):
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                rows, path = self.write(scenario)
                middle = len(rows) // 2
                shown = self.shown(path, middle)
                self.assertTrue(shown.position.startswith(f"step {middle} of {len(rows)}, "))
                alive = [t.who for t in rows[middle - 1].after.tables]
                self.assertEqual(list(shown.tables), alive)  # in the picture's column order
                # A file is held, and has no bytes in it as a pipe has.
                if scenario == "refused":
                    (words,) = [w for key, w in shown.words.items() if "my_pipe" in key]
                    self.assertNotIn("bytes in it", words)
                # Past the end, the last step.
                self.assertTrue(self.shown(path, 10 ** 6).position
                                .startswith(f"step {len(rows)} of {len(rows)}"))

    def test_a_long_run_in_slices_shows_the_same(self):
        # A long run's picture is kept in compressed slices, and only the
        # slice of the step shown is drawn: the same tables and the same row.
        rows, whole = self.write("anonymous")
        large, size = page.LARGE, page.SLICE
        page.LARGE, page.SLICE = 10, 8
        try:
            _, sliced = self.write("anonymous")
        finally:
            page.LARGE, page.SLICE = large, size
        os.rename(sliced, sliced.replace(".html", "-sliced.html"))
        sliced = sliced.replace(".html", "-sliced.html")
        _, path = self.write("anonymous")
        with open(sliced, encoding="utf-8") as text:
            content = text.read()
        self.assertEqual(content.count('class="slice"'), 3)
        self.assertRegex(content, r"<main>\s*</main>")  # every slice packed
        # The slices have no key of their own: the page has the key of them all.
        self.assertIn('<details class="key">', content)
        for step in (2, 12, len(rows)):
            with self.subTest(step=step):
                a, b = self.shown(path, step), self.shown(sliced, step)
                self.assertEqual((b.tables, b.things, b.position, b.closed),
                                 (a.tables, a.things, a.position, a.closed))
                self.assertEqual(b.current, [f"row-{step}"])

    def loop_page(self, *options):
        """The page of the recorded loop of 300 pipelines, as run --html
        writes it with these options; its path and its text."""
        trace = os.path.join(self.folder, "loop-300.trace")
        if not os.path.exists(trace):
            with gzip.open(os.path.join(pictures.RUNS, "loop-300.trace.gz"), "rb") as packed, \
                    open(trace, "wb") as out:
                out.write(packed.read())
        path = os.path.join(self.folder, f"loop-300{''.join(options)}.html")
        done = subprocess.run([sys.executable, "-B", recorded.SCRIPT, "run", "--from", trace,
                               "--html", path, *options], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path, encoding="utf-8") as text:
            return path, text.read(), done.stdout

    def assertFollows(self, path, content, rows, slices):
        """Each step shown, at the first, the middle and the last, by #step=N
        and by keys, is the step asked for, marked and scrolled to."""
        for number in (1, rows // 2, rows):
            with self.subTest(step=number):
                shown = self.shown(path, number)
                self.assertTrue(shown.position.startswith(f"step {number} of {rows}, "),
                                shown.position)
                self.assertEqual(shown.current, [f"row-{number}"])
        with open(path, "w", encoding="utf-8") as text:
            text.write(content.replace("</body>", FOLLOWS + "</body>"))
        seen = found(dump(f"file://{path}", "1280,900"), "follows")
        for step in seen:
            with self.subTest(step=step["want"]):
                self.assertNotIn("error", step)
                self.assertTrue(step["position"].startswith(f"step {step['want']} of {rows}, "))
                self.assertEqual(step["current"], [f"row-{step['want']}"])
                self.assertEqual(step["slices"], slices)  # none lost to a drawing
                # In the window, not above it nor below it.
                self.assertGreaterEqual(step["top"], 0, step)
                self.assertLessEqual(step["bottom"], step["height"], step)
        self.assertEqual([s["want"] for s in seen], [1, rows // 2, rows, 1])

    def test_a_run_of_thousands_of_rows_follows_every_step(self):
        # The loop of 300 pipelines with --all, every row a step: its
        # picture is kept in slices, and each step shown draws its own
        # slice and scrolls to its row.
        path, content, _ = self.loop_page("--all")
        rows = int(re.search(r"step 1 of (\d+),", self.shown(path, 1).position)[1])
        self.assertGreaterEqual(rows, 4000)
        slices = content.count('class="slice"')
        self.assertEqual(slices, -(-rows // page.SLICE))
        self.assertFollows(path, content, rows, slices)

    def test_a_folded_run_has_a_step_for_each_row_of_its_text(self):
        # The same loop as run shows it: a step for each row of the text,
        # the 299 iterations like the first a band and a step of their own,
        # whose state is the one after its last call.
        path, content, said = self.loop_page()
        rows = int(re.search(r"^[\d,]+ rows shown as ([\d,]*\d)", said, re.M)[1]
                   .replace(",", ""))
        self.assertLess(rows, 100)
        self.assertEqual(content.count('class="slice"'), 0)  # small enough to draw whole
        walk = pictures.steps.build(pictures.traced.kept(
            os.path.join(self.folder, "loop-300.trace")).events, fold=True, strict=False,
            moments=True)
        shown_rows = showing.rows(walk)
        self.assertEqual(len(shown_rows), rows)
        (band,) = [r for r in shown_rows if r.band]
        at = self.shown(path, band.step.number)
        self.assertEqual(at.current, [f"row-{band.step.number}"])
        self.assertRegex(html.unescape(dump(f"file://{path}#step={band.step.number}")),
                         r'<div id="call">the same 299 more times, until [\d.]+ s \(pids ')
        # After the last of them: the shell with no pipe end left, and the
        # first iteration's processes, which have rows of their own, ended;
        # none of the 598 that only the band stands for.
        self.assertEqual(sorted(at.tables["bash"]), [0, 1, 2])
        self.assertEqual(len(at.tables), len(showing.pids(shown_rows)))
        self.assertEqual([t for who, t in at.tables.items() if who != "bash" and t], [])
        self.assertFollows(path, content, rows, 0)

    def test_the_browser_is_gone_when_it_returns(self):
        # Whatever it leaves, in its group or out of it, would come to this
        # process as its subreaper.
        supervise.become_subreaper()
        _, path = self.write("anonymous")
        self.assertIn("step 1 of", self.shown(path, 1).position)
        self.assertEqual([name(pid) for pid in supervise.descendants(os.getpid())], [])

    def test_the_page_needs_nothing_from_outside(self):
        _, path = self.write("named")
        with open(path, encoding="utf-8") as text:
            content = text.read()
        for outside in ("http://", "https://", "src=", "@import", "url(http", "<link"):
            self.assertNotIn(outside, content.replace('xmlns="http://www.w3.org/2000/svg"', ""))


def tearDownModule():
    pictures.clean_up()


if __name__ == "__main__":
    if why := cannot_run():
        print(f"skipped: {why}")
        sys.exit(SKIPPED)
    unittest.main()

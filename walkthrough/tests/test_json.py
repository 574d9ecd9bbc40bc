"""The walkthrough's JSON: every step's state, as the man page's reader
rebuilds it from the key frames and the changes between them, is the
model's own at that row; every file it writes is what the shipped JSON
Schema says; and the text of a run says of each pipe, at each row, what
the JSON's state holds then."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import jsonstates
import recorded
from recorded import reader, scenarios, steps, traced
import test_calls
import test_moments

from walkthrough.backends import jsonout  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.views import joins  # noqa: E402
from walkthrough.views import moment  # noqa: E402
from walkthrough.views import waits  # noqa: E402

TOP = os.path.dirname(recorded.CODE)
MAN = os.path.join(TOP, "man", "pipes-walkthrough.1")
SCHEMA = os.path.join(TOP, "man", "pipes-walkthrough.schema.json")
MARK = "# --- the man page's reader ---\n"
RECORDED = sorted(os.path.join(recorded.FIXTURES, name) for name in os.listdir(recorded.FIXTURES)
                  if name.endswith(".trace")) + \
    [os.path.join(recorded.RUNS, name + ".trace") for name in recorded.ALL_RUNS]

# Changes a row makes that its own call does not name, in traces of lines
# "PID CALL" (given 0 to 2 as test_calls gives them).
UNNAMED = {
    "a fork of a process that holds nothing: the child's table is empty":
        ["1 close(0</dev/null>) = 0", "1 close(1</dev/pts/0>) = 0", "1 close(2</dev/pts/0>) = 0",
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2", "1 getpid() = 1",
         "2 exit_group(0) = ?", "2 +++ exited with 0 +++"],
    "a file deleted as another process has it open: that open file is renamed too":
        ['1 openat(AT_FDCWD</t>, "t", O_RDWR|O_CREAT, 0600) = 3</t/t>',
         "1 clone(child_stack=NULL, flags=SIGCHLD) = 2",
         '2 openat(AT_FDCWD</t>, "t", O_RDONLY) = 4</t/t>',
         "1 dup2(3</t/t>(deleted), 7) = 7</t/t>(deleted)", "1 getpid() = 1"],
}


def parse(lines):
    return reader.parse([f"{line.split(' ', 1)[0]} {1.0 + i / 1000:.6f} "
                         f"{line.split(' ', 1)[1]}\n" for i, line in enumerate(lines)])


def document(walk, title="", command=(), source="trace") -> dict:
    start = walk.rows[0].time if walk.rows else 0.0
    answer = waits.explain(walk.model, start)
    return json.loads(jsonout.document(walk, answer, title, answer.text(), list(command),
                                       source))


def kept_walk(path: str, every: bool) -> steps.Walk:
    """The walk `run --from` makes of a kept trace, with --all where `every`."""
    kept = traced.kept(path)
    return steps.build(kept.events, given=kept.given or None, known=kept.kinds, fold=True,
                       strict=False, states=True, every=every)


def by_id(state: dict) -> dict:
    return {part: {e[key]: e for e in state[part]} for part, key in moment.IDS.items()}


def first_difference(said: dict, true: dict) -> str:
    said, true = by_id(said), by_id(true)
    for part in moment.IDS:
        for key in sorted(set(said[part]) | set(true[part]), key=str):
            if said[part].get(key) != true[part].get(key):
                return f"{part} {key}: the JSON has {said[part].get(key)}, the model " \
                       f"{true[part].get(key)}"
    return ""


class States(unittest.TestCase):
    def test_the_man_page_gives_the_reader_the_tests_use(self):
        with open(MAN, encoding="utf-8") as page:
            text = page.read()
        block = re.search(r"^\.Bd -literal -offset indent\n(IDS = .*?)^\.Ed$", text,
                          re.M | re.S)
        self.assertIsNotNone(block, "the man page's section JSON gives no reader")
        shown = block[1].replace("\\&", "").replace("\\e", "\\")
        with open(jsonstates.__file__, encoding="utf-8") as code:
            self.assertEqual(shown, code.read().split(MARK, 1)[1])

    def check(self, name: str, events, fold: bool, **given) -> None:
        """Each step's state as the reader rebuilds it is the model's whole
        state right after the step's last call: without `fold`, each row's
        own; with it, the state of the row of --all for that call (a row
        of --all stands for one call and keeps the whole state)."""
        if not fold:
            walk = steps.build(events, states=True, **given)
            truth = [moment.state(row.after) for row in walk.rows]
        else:
            every = steps.build(events, fold=True, every=True, whole_states=True, states=True,
                                **given)
            at = {(id(row.event), row.begins): moment.state(row.after) for row in every.rows}
            for row, said in zip(every.rows, jsonstates.states(document(every))):
                self.assertEqual(first_difference(said, at[(id(row.event), row.begins)]), "",
                                 f"{name}, --all, row {row.number}: {row.text}")
            walk = steps.build(events, fold=True, states=True, **given)
            truth = [at[(id(row.last or row.event), row.begins)] for row in walk.rows]
        said = list(jsonstates.states(document(walk)))
        self.assertEqual(len(said), len(walk.rows))
        for row, state, true in zip(walk.rows, said, truth):
            self.assertEqual(first_difference(state, true), "",
                             f"{name}, row {row.number}: {row.text}")

    def test_every_step_is_the_models_state_at_its_row(self):
        for name in recorded.ALL:
            with self.subTest(name):
                found = scenarios.BY_NAME[name]
                self.check(name, recorded.events(name), False, held=found.held,
                           given=found.given)
        for path in RECORDED:
            with self.subTest(path):
                kept = traced.kept(path)
                self.check(path, kept.events, True, given=kept.given or None,
                           known=kept.kinds, strict=False)
        tables = [(f"calls: {row.name}", row.lines, row.known or None)
                  for row in test_calls.ROWS] + \
            [(f"moments: {case.name}", case.lines, None) for case in test_moments.CASES] + \
            [(name, lines, None) for name, lines in UNNAMED.items()]
        for name, lines, known in tables:
            for fold in (False, True):
                with self.subTest(name, fold=fold):
                    self.check(name, parse(lines), fold, given=test_calls.GIVEN, known=known,
                               strict=False)

    def test_a_step_carries_changes_between_its_key_frames(self):
        walk = kept_walk(os.path.join(recorded.RUNS, "loop.trace"), False)
        data = document(walk)
        frames = [i for i, step in enumerate(data["steps"]) if "state" in step]
        self.assertEqual((frames[0], frames[-1]), (0, len(data["steps"]) - 1))
        whole = sum(len(json.dumps(s["state"])) for s in data["steps"] if "state" in s)
        changed = sum(len(json.dumps(s["changes"])) for s in data["steps"] if "changes" in s)
        self.assertLess(whole, changed)  # the key frames are never the most of it
        for i in frames[1:-1]:
            self.assertIn(walk.rows[i].moment, ("fork", "exec"))
        # An ended process and a pipe no open file is on leave the state:
        # a loop's states stay as small as one iteration's.
        made = [t for t in walk.model.unique_things() if t.kind == "pipe" and t.made]
        self.assertGreater(len(made), 20)
        for state in jsonstates.states(data):
            pipes = [o for o in state["objects"] if o["kind"] == "pipe"]
            self.assertLessEqual((len(state["processes"]), len(pipes)), (4, 2))
            self.assertTrue(all(o["readers"] + o["writers"] for o in pipes), pipes)


def _validator():
    try:
        import jsonschema
    except ImportError:
        return None
    with open(SCHEMA, encoding="utf-8") as text:
        schema = json.load(text)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


class Schema(unittest.TestCase):
    def setUp(self):
        self.validator = _validator()
        if self.validator is None:
            self.skipTest("python3-jsonschema is not installed (Debian package "
                          "python3-jsonschema): the schema is not checked")
        self.folder = tempfile.mkdtemp(prefix="walkthrough-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def invalid(self, data: dict) -> str:
        found = next(iter(self.validator.iter_errors(data)), None)
        return "" if found is None else \
            f"{found.message} (at {'/'.join(map(str, found.absolute_path))})"

    def walkthrough(self, *args):
        return subprocess.run([sys.executable, "-B", recorded.SCRIPT, *args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=120)

    def written(self, path: str, every: bool) -> dict:
        out = os.path.join(self.folder, os.path.basename(path) + (".all" if every else "") +
                           ".json")
        done = self.walkthrough("run", "--from", path, "--json", out, *(["--all"] * every))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as text:
            return json.load(text)

    def test_every_recorded_runs_json_is_the_schemas(self):
        for name in recorded.ALL:
            with self.subTest(name):
                found = scenarios.BY_NAME[name]
                walk = steps.build(recorded.events(name), found.held, given=found.given,
                                   states=True)
                self.assertEqual(self.invalid(document(walk, found.title)), "")
        jobs = [(path, every) for path in RECORDED for every in (False, True)]
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            for (path, every), data in zip(jobs, pool.map(lambda job: self.written(*job),
                                                          jobs)):
                with self.subTest(path, every=every):
                    self.assertEqual(self.invalid(data), "")

    def test_why_of_a_live_tree_is_the_schemas(self):
        running = subprocess.Popen(["sh", "-c", "sleep 60 | cat"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + 10
            while not any(traced.comm(p) == "cat" and "pipe_read" in traced.wchan(p)
                          for p in traced.descendants(running.pid)):
                self.assertLess(time.monotonic(), deadline, "cat never came to wait")
                time.sleep(0.01)
            out = os.path.join(self.folder, "why.json")
            done = self.walkthrough("why", "--json", out, str(running.pid))
        finally:
            os.killpg(running.pid, signal.SIGKILL)
            running.wait()
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as text:
            data = json.load(text)
        self.assertEqual(self.invalid(data), "")
        (state,) = jsonstates.states(data)
        cat = next(p for p in state["processes"] if p["name"] == "cat")
        self.assertEqual(cat["blocked"], "read(0)")

    def test_the_schema_refuses_what_a_reader_could_not_read(self):
        data = document(kept_walk(os.path.join(recorded.RUNS, "hang.trace"), False))
        self.assertEqual(self.invalid(data), "")
        first = data["steps"][0]
        pipe = next(o for o in first["state"]["objects"] if o["kind"] == "pipe")
        changed = next(s for s in data["steps"] if "changes" in s)
        broken = {
            "version 1": lambda d: d.update(version=1),
            "a first step with changes only":
                lambda d: d["steps"][0].update(changes={}) or d["steps"][0].pop("state"),
            "a step with both": lambda d: changed.update(state=first["state"]),
            "a pipe without its counts": lambda d: pipe.pop("readers"),
            "a file with its holders": lambda d: first["state"]["files"][0].update(held=[]),
            "an empty list of changes":
                lambda d: changed["changes"].setdefault("files", {}).update(removed=[]),
        }
        for name, breaks in broken.items():
            with self.subTest(name):
                again = json.loads(json.dumps(data))
                first, changed = again["steps"][0], next(s for s in again["steps"]
                                                         if "changes" in s)
                pipe = next(o for o in first["state"]["objects"] if o["kind"] == "pipe")
                breaks(again)
                self.assertNotEqual(self.invalid(again), "")


# --- the text and the JSON at every row ------------------------------------------------

_PART = re.compile(
    r"(?:^|; )(?:(?P<name>[^;:]+): )?(?:readers (?P<readers>\d+)(?: \([^)]*\))?, "
    r"writers (?P<writers>\d+)(?: \([^)]*\))?|open files of each end: (?P<ends>\d+ and \d+))"
    r"; (?P<held>empty|bytes not known|at least (?P<low>[\d,]+) and at most (?P<high>[\d,]+) "
    r"bytes in it|(?P<count>[\d,]+) bytes? in it|(?P<toward>[^;]* toward [^;]*))")
_TOWARD = re.compile(r"([\d,]+) bytes? toward ([^,\s]+)")


def said_of(state: str):
    """(the pipe's name or None, readers, writers, bytes) of each pipe a
    row's » part names: bytes a count, [toward each end], or (at least, at
    most), or None where not known."""
    assert state.startswith("» "), state
    text = state[2:]
    found, at = [], 0
    for match in _PART.finditer(text):
        if match.start() != at:
            break
        at = match.end()
        if match["ends"]:
            readers, writers = map(int, match["ends"].split(" and "))
        else:
            readers, writers = int(match["readers"]), int(match["writers"])
        if match["held"] == "empty":
            held = 0
        elif match["held"] == "bytes not known":
            held = None
        elif match["low"]:
            held = (int(match["low"].replace(",", "")), int(match["high"].replace(",", "")))
        elif match["count"]:
            held = int(match["count"].replace(",", ""))
        else:
            held = {end: int(n.replace(",", "")) for n, end in _TOWARD.findall(match["toward"])}
        found.append((match["name"], readers, writers, held))
    assert found and at == len(text), f"cannot read the counts {state!r}"
    return found


def held_in(obj) -> object:
    """What the JSON says a pipe holds, as said_of() reads the text: a pipe
    no open file is on has left the state, and holds nothing."""
    if obj is None:
        return 0
    if obj["kind"] == "socketpair":
        return {end: n for end, n in zip(obj["key"].split("+"), obj["bytes"] or ()) if n} or 0
    if obj["bytes"] is not None:
        return obj["bytes"]
    if obj["bytes_at_least"] is None:
        return None
    return (obj["bytes_at_least"], obj["bytes_at_most"])


def last_row(item):
    """The row of the last call a row of the listing stands for."""
    if isinstance(item, joins.Waited):
        return item.ended
    return item.last if hasattr(item, "last") and not isinstance(item, steps.Step) else item


class TextAndJson(unittest.TestCase):
    def agree(self, name: str, walk: steps.Walk, every: bool) -> int:
        """Each row's counts in the text against the JSON's state at the
        step of the row's last call; how many rows said counts."""
        data = document(walk)
        states = list(jsonstates.states(data))
        items = list(walk.rows) if every else joins.short(walk.rows)
        entries = terminal.entries(walk, every)
        self.assertEqual(len(items), len(entries))
        names = {t.name: t.key for t in walk.model.unique_things()}
        told = 0
        for item, entry in zip(items, entries):
            if not entry.state:
                continue
            told += 1
            row = last_row(item)
            step = data["steps"][row.number - 1]
            self.assertEqual(step["number"], row.number)
            self.assertEqual(step["lines"], list(row.lines))
            objects = {o["key"]: o for o in states[row.number - 1]["objects"]}
            for pipe, readers, writers, held in said_of(entry.state):
                key = names[pipe] if pipe is not None else self.unnamed(walk, row, entry)
                obj = objects.get(key)
                said = (readers, writers, held)
                true = (obj["readers"], obj["writers"], held_in(obj)) if obj else (0, 0, 0)
                self.assertEqual(said, true, f"{name}{' --all' if every else ''}: the row "
                                             f"{entry.text!r} says {entry.state!r}; the JSON's "
                                             f"step {row.number} has {obj}")
        return told

    def unnamed(self, walk: steps.Walk, row, entry) -> str:
        """The one pipe a row's counts are of where it names none: the one
        its calls name, or the run's only one."""
        named = set(re.findall(r"(?:pipe|socket):\[\d+\]", entry.text))
        keys = [t.key for t in walk.model.unique_things()
                if t.channel and (t.key in named or set(t.ends) & named)]
        if row.event.kind in ("exited", "killed"):  # the pipe it held
            keys = list({slot.thing.key for _, slot in row.effect.released
                         if slot.thing.channel})
        if len(keys) != 1:
            keys = walk.channels()
        self.assertEqual(len(keys), 1, f"which pipe {entry.state!r} of {entry.text!r} is of")
        return keys[0]

    def test_each_row_says_what_the_json_holds_at_its_last_call(self):
        told = 0
        for path in RECORDED:
            for every in (True, False):
                with self.subTest(path, every=every):
                    told += self.agree(path, kept_walk(path, every), every)
        self.assertGreater(told, 200)
        lines = ["1 " + test_moments.PAIR.format(kind="SOCK_STREAM"),
                 '1 write(3<socket:[10]>, "ping", 4) = 4', '1 write(4<socket:[11]>, "po", 2) = 2']
        for every in (True, False):
            walk = steps.build(parse(lines), given=test_calls.GIVEN, fold=True, strict=False,
                               states=True, every=every)
            self.assertGreater(self.agree("a socket pair", walk, every), 0)


if __name__ == "__main__":
    unittest.main()

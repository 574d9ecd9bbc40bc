"""The pictures and pages of recorded runs of any command, drawn as a user
draws them (walkthrough.py run --from FILE --svg --html), with the walk
they were drawn from: the hang of README's hang.c, a three-stage bash
pipeline, a full-pipe deadlock between a Python and cat, and a loop of 20
pipelines, whose like iterations are drawn as one band."""

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile

import recorded
from recorded import traced, steps

from walkthrough.views import shown as showing  # noqa: E402

RUNS = os.path.join(recorded.FIXTURES, "run")
SCRIPT = recorded.SCRIPT
NAMES = ("hang", "three-stage", "full-pipe", "loop")
_FOLDER = tempfile.mkdtemp(prefix="walkthrough-pictures-")
_DRAWN = {}


def walk(name: str) -> steps.Walk:
    """The walk `run --svg` draws: rows folded, the whole state at the moments."""
    kept = traced.kept(os.path.join(RUNS, name + ".trace"))
    return steps.build(kept.events, given=kept.given or None, known=kept.kinds, fold=True,
                       strict=False, moments=True)


def shown(name: str):
    """The rows `run --svg` and `run --html` show of a recorded run: the
    short listing's, as the text shows them."""
    return showing.rows(walk(name))


def as_drawn(walk_: steps.Walk, rows) -> steps.Walk:
    """The walk with the rows a picture draws (views.shown's), each row
    numbered as drawn."""
    return dataclasses.replace(walk_, rows=[row.step for row in rows])


def drawn(name: str):
    """(walk, the SVG's text, the page's path), drawn once for the tests."""
    if name not in _DRAWN:
        picture = os.path.join(_FOLDER, name + ".svg")
        page = os.path.join(_FOLDER, name + ".html")
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--from",
                               os.path.join(RUNS, name + ".trace"), "--svg", picture,
                               "--html", page], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"run --from {name}: {done.stderr}")
        with open(picture, encoding="utf-8") as text:
            _DRAWN[name] = (walk(name), text.read(), page)
    return _DRAWN[name]


def clean_up() -> None:
    shutil.rmtree(_FOLDER, ignore_errors=True)

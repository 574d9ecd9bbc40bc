"""Reviewed copies of what the walkthrough says of every recorded fixture:
the whole text of `run --from NAME --all` (of a scenario's trace, its
timeline) at 80 columns, and the state of every step that changed one, as
the JSON has it. test_golden.py holds each fixture's output against its
copy; a copy is rewritten only on purpose, and the diff read:

    python3 -B walkthrough/tests/golden.py --write [NAME...]

writes the copies anew and prints how each changed (`git diff` shows it
whole)."""

import concurrent.futures
import difflib
import json
import os
import subprocess
import sys
import tempfile
from typing import Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
RUNS = os.path.join(FIXTURES, "run")
COPIES = os.path.join(HERE, "golden")
SCRIPT = os.path.join(os.path.dirname(HERE), "__main__.py")
sys.path.insert(0, HERE)

import jsonstates  # noqa: E402

SCENARIOS = sorted(name[:-6] for name in os.listdir(FIXTURES) if name.endswith(".trace"))
RECORDED = sorted(name[:-6] for name in os.listdir(RUNS) if name.endswith(".trace"))


def names() -> List[str]:
    """Every fixture a copy is kept of: "run/NAME" and "scenario/NAME"."""
    return [f"run/{n}" for n in RECORDED] + [f"scenario/{n}" for n in SCENARIOS]


def _environment() -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    return env


def output(name: str) -> Tuple[str, str]:
    """(the text, the states) the walkthrough gives of a fixture now."""
    kind, base = name.split("/", 1)
    if kind == "scenario":
        done = subprocess.run([sys.executable, "-B", SCRIPT, base, "--from", FIXTURES],
                              capture_output=True, text=True, timeout=120, env=_environment(),
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise AssertionError(f"{name}: {done.stderr}")
        return done.stdout, ""
    with tempfile.TemporaryDirectory(prefix="walkthrough-golden-") as folder:
        path = os.path.join(folder, "states.json")
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", "--all", "--from",
                               os.path.join(RUNS, base + ".trace"), "--json", path],
                              capture_output=True, text=True, timeout=120, env=_environment(),
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise AssertionError(f"{name}: {done.stderr}")
        with open(path, encoding="utf-8") as text:
            data = json.load(text)
    # The text says where it wrote the JSON: a folder of the moment's.
    said = done.stdout.rsplit("\nwrote ", 1)[0] + "\n"
    return said, _states(data)


def _states(data: dict) -> str:
    """A line for each step that carries a state: its number, and the state
    whole or what changed, as the JSON carries it; every state is first
    rebuilt, so that a document the reader cannot follow fails here."""
    jsonstates.states(data)
    lines = []
    for step in data["steps"]:
        for what in ("state", "changes"):
            if step.get(what):
                lines.append(f"{step['number']} {what} "
                             f"{json.dumps(step[what], sort_keys=True, separators=(',', ':'))}")
    return "\n".join(lines) + ("\n" if lines else "")


def _file(name: str, what: str) -> str:
    kind, base = name.split("/", 1)
    return os.path.join(COPIES, kind, f"{base}.{what}")


def copies(name: str) -> Tuple[str, str]:
    """(the text, the states) as the reviewed copy has them."""
    found = []
    for what in ("txt", "states"):
        try:
            with open(_file(name, what), encoding="utf-8") as text:
                found.append(text.read())
        except FileNotFoundError:
            found.append("")
    return found[0], found[1]


def all_outputs(wanted: List[str]) -> Dict[str, Tuple[str, str]]:
    """The outputs of these fixtures, a few at a time."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(wanted, pool.map(output, wanted)))


def main(argv: List[str]) -> int:
    if argv[:1] != ["--write"]:
        print(__doc__.split("\n\n")[1].strip())
        return 2
    wanted = argv[1:] or names()
    for name, (text, states) in all_outputs(wanted).items():
        old_text, old_states = copies(name)
        for what, new, old in (("txt", text, old_text), ("states", states, old_states)):
            if what == "states" and name.startswith("scenario/"):
                continue
            if new == old:
                continue
            changed = sum(1 for line in difflib.unified_diff(old.splitlines(), new.splitlines(),
                                                             n=0)
                          if line[:1] in "+-" and line[:3] not in ("+++", "---"))
            os.makedirs(os.path.dirname(_file(name, what)), exist_ok=True)
            with open(_file(name, what), "w", encoding="utf-8") as out:
                out.write(new)
            print(f"{name}.{what}: {changed} lines changed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The runs recorded from the real programs (fixtures/, written by
walkthrough.sh --docs docs --traces walkthrough/tests/fixtures), loaded as
the walkthrough loads them, and edits of them that plant a fault."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
CODE = os.path.dirname(HERE)  # the package
SCRIPT = os.path.join(CODE, "__main__.py")  # the command, as walkthrough.sh runs it
sys.path.insert(0, os.path.dirname(CODE))

from walkthrough.run import traced  # noqa: E402
from walkthrough.run import scenarios  # noqa: E402
from walkthrough.views import steps  # noqa: E402
from walkthrough.events import calls  # noqa: E402
from walkthrough.events import reader  # noqa: E402


def text(scenario: str) -> str:
    with open(os.path.join(FIXTURES, f"{scenario}.trace"), encoding="utf-8") as trace:
        return trace.read()


def events(scenario: str, trace=None):
    """The events of a recorded run, or of `trace` taken instead of it."""
    found = scenarios.BY_NAME[scenario]
    return traced.events_of(found, trace if trace is not None else text(scenario), scenario)


def walk(scenario: str, trace=None) -> steps.Walk:
    found = scenarios.BY_NAME[scenario]
    return steps.build(events(scenario, trace), found.held, given=found.given)


def rows(scenario: str, trace=None):
    return walk(scenario, trace).rows


def pid_of(trace: str, program: str) -> str:
    """The pid of the process that executes `program` in the trace."""
    return re.search(rf'^(\d+) \S+ execve\("[^"]*{re.escape(program)}"', trace, re.M)[1]


def insert_after(trace: str, pattern: str, line: str) -> str:
    """The trace with a line added behind the first that matches: its
    time a microsecond later, so that it keeps its place."""
    lines = trace.splitlines(True)
    for i, old in enumerate(lines):
        if re.search(pattern, old):
            pid, stamp = old.split()[:2]
            later = f"{float(stamp) + 0.000001:.6f}"
            lines.insert(i + 1, f"{pid} {later} {line.format(pid=pid)}\n")
            return "".join(lines)
    raise AssertionError(f"no line of the trace matches {pattern!r}")


def child_keeps_writing_end() -> str:
    """anonymous with a fault: the child copies the writing end to 5
    before its exec, and dup2 leaves the copy without close-on-exec."""
    trace = text("anonymous")
    pipe = re.search(r"pipe2\(\[3<(pipe:\[\d+\])>", trace)[1]
    return insert_after(trace, r"dup2\(3<pipe:",
                        f"dup2(4<{pipe}>, 5) = 5<{pipe}> <0.000010>")


ALL = [s.name for s in scenarios.ALL]

RUNS = os.path.join(FIXTURES, "run")
# The runs of any command that fixtures/run keeps, by name.
ALL_RUNS = sorted(name[:-6] for name in os.listdir(RUNS) if name.endswith(".trace"))


def run_walk(name: str, every: bool = False, whole: bool = False) -> steps.Walk:
    """The walk `run --from` makes of a kept run: its rows folded (or, with
    `every`, as --all has them), each with its tables (all, with `whole`)."""
    kept = traced.kept(os.path.join(RUNS, name + ".trace"))
    return steps.build(kept.events, given=kept.given or None, known=kept.kinds, fold=True,
                       strict=False, whole_states=whole, every=every)

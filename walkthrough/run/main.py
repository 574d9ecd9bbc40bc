"""Runs a hand-off under strace and shows it step by step. See --help."""

import argparse
import gc
import os
import shutil
import signal
import subprocess
import sys
from typing import List, Optional, Tuple

# The scenarios' check and back ends are loaded where a scenario is shown,
# so that run and why start without them.
from . import cli
from . import files
from . import traced
from . import scenarios
from ..views import steps
from . import verbs
from ..views import wording
from .runs import recorded_words
from .cli import (CANNOT_TRACE, DIFFERS, INTERRUPTED, PROG, UNUSABLE, VERSION, Done, Ended,
                 say, use_colour)
from .scenarios import Scenario

# What the command is called: walkthrough.sh in a checkout, pipes-walkthrough
# where it is installed.
DOCS_PAGE = "anonymous"  # the scenario whose page docs/ keeps

USAGE = f"""{PROG} [--check] [--svg FILE] [--html FILE] [--traces DIR] [--from DIR]
{" " * len(PROG)}        [--timeout S] SCENARIO
       {PROG} --docs DIR [--traces DIR | --from DIR]"""

DESCRIPTION = f"""\
Runs one hand-off of the real programs under strace and shows it system call
by system call: a timeline with a column per process, the time of each step
in microseconds since the first, the call with its arguments and result (a
descriptor shown as what it is: pipe:[...], my_pipe, the terminal), a note
in plain words, how long each wait took, and under each step that changes
who holds the pipe, who holds it then and how many bytes are in it.

scenarios:
""" + "\n".join(f"  {s.name:<20}{line}" if i == 0 else f"  {'':<20}{line}"
                for s in scenarios.ALL
                for i, line in enumerate(wording.wrap(s.summary, 58))) + f"""

The programs write to a terminal of the walkthrough's own, which it shows
after the timeline; stdinreader and fiforeader print line by line there.
Where no terminal can be had they write to a pipe, and say so.

For a program of one's own: {PROG} run -- COMMAND traces any command and
says why a pipe still waits; {PROG} why PID answers the same of a process
tree running now. Each has a --help of its own.
"""

EPILOG = """\
--svg draws the run as a sequence diagram with each process's descriptor
table beside the steps that change it; --html writes one page to step
through the run in a browser (arrow keys, or #step=N in its address).

--check compares the run with the documented order of events and exits 1 on
any difference: each event happens as often as it must (once, mostly), the
events of one process in that order, and of the pairs that the system
orders between two processes (a fork before the child's first step, the
exec before pipe goes on, a write before the read that returns its bytes, a
child's end before its reap, the two opens of a FIFO) none the wrong way
round. Anything else between two processes is the scheduler's choice. One
strace traces every program of a run, so the rows are in the order strace
saw them (not always the kernel's) and all times come from one clock. It
also holds the run against what a learner is told: after its exec the
child holds only 0, 1 and 2; at the write one process alone holds the
writing end; the reader's end of file comes after the last writer's close.

--docs DIR draws every scenario's picture into DIR, and the page of
anonymous; from fresh runs (their traces kept with --traces), or from the
traces of earlier ones with --from.

--svg and --html write a file beside the one named and rename it into
place, so that it is whole or not there; a name that leads to something
else that can be written (a device, a FIFO, - or /dev/stdout for standard
output) is written to as it is, and never replaced. With an output on
standard output, the timeline is not printed.

--timeout S (default 10) ends a run still going after S seconds: every
process it started, in a process group of its own, as on Ctrl-C and on any
error. Nothing the walkthrough starts is left running.

exit status: 0; 1 when --check found a difference, a run went wrong or
standard output could not be written; 2 for a wrong command line or a
file, folder or program that cannot be used; 77 when strace cannot trace
here; 130 after Ctrl-C.
Colour only on a terminal, and never with NO_COLOR set.
"""


def _arguments(argv: List[str]) -> argparse.Namespace:
    parser = cli.Parser(
        prog=PROG, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", nargs="?", choices=[s.name for s in scenarios.ALL],
                        metavar="SCENARIO", help="one of the scenarios above")
    parser.add_argument("--check", action="store_true",
                        help="compare the run with the documented order of events")
    parser.add_argument("--svg", metavar="FILE", help="draw the run as a picture too")
    parser.add_argument("--html", metavar="FILE", help="write a page to step through the run")
    parser.add_argument("--traces", metavar="DIR", help="keep strace's own output in DIR")
    parser.add_argument("--from", dest="source", metavar="DIR",
                        help="show a run recorded with --traces instead of running one")
    parser.add_argument("--docs", metavar="DIR",
                        help="draw every scenario's picture into DIR, for the README")
    parser.add_argument("--timeout", metavar="S", type=cli.seconds, default=traced.TIMEOUT,
                        help=f"end a run still going after S seconds (default {traced.TIMEOUT})")
    parser.add_argument("--recorder", choices=("ebpf", "strace", "auto"), default="strace",
                        help="the source of the calls: strace (the default), the eBPF "
                             "recorder, or the recorder where it can run (auto)")
    parser.add_argument("--bin", help=argparse.SUPPRESS)  # from walkthrough.sh
    args = parser.parse_args(argv)
    if args.docs and (args.scenario or args.svg or args.html or args.check):
        parser.error("--docs draws every scenario: give it no scenario, --svg, --html or --check")
    if not args.docs and not args.scenario:
        parser.error("a scenario, or --docs DIR")
    if args.source and args.traces:
        parser.error("--from shows traces already kept: --traces has nothing to keep")
    if not args.source and not args.bin:
        parser.error("--bin DIR, the folder of the built programs (walkthrough.sh gives it)")
    return args


def _build(folder: str, programs) -> None:
    """Builds the programs where walkthrough.sh says from where, as the
    demonstration does; only a run that needs them gets here."""
    checkout = os.environ.get("WALKTHROUGH_BUILD", "")
    if not checkout or all(os.access(os.path.join(folder, p), os.X_OK) for p in programs):
        return
    if shutil.which("cmake") is None:
        raise files.Unusable(f"the programs are not built in {folder}, and there is no cmake "
                             "to build them (Debian package cmake)")
    print("walkthrough: building the programs first", file=sys.stderr)
    steps_ = []
    if not os.path.isfile(os.path.join(checkout, "build", "CMakeCache.txt")):
        steps_.append(["cmake", "--preset", "demo"])
    steps_.append(["cmake", "--build", os.path.join(checkout, "build"), "--target",
                   "pipe", "stdinreader", "fifowriter", "fiforeader"])
    for command in steps_:
        done = subprocess.run(command, cwd=checkout, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            last = (done.stdout.strip().splitlines() or ["no output"])[-1]
            raise files.Unusable(f"cannot build the programs: {' '.join(command)}: {last}")


def _obtain(scenario: Scenario, args: argparse.Namespace) -> traced.Run:
    if args.source:
        return traced.replay(scenario, args.source)
    _build(args.bin, scenario.launch.copy)
    files.check_programs(args.bin, scenario.launch.copy)
    for program in scenario.needs:
        if shutil.which(program) is None:
            raise files.Unusable(f"{scenario.name} needs {program}, which is not on PATH")
    if why := traced.cannot_trace():
        raise Done(why, CANNOT_TRACE)
    try:
        return traced.run(scenario, args.bin, args.timeout, args.recorder)
    except traced.Failed as error:
        raise Done(str(error), DIFFERS) from None


def _keep_traces(scenario: Scenario, result: traced.Run, folder: Optional[str]) -> None:
    if folder:
        files.write_whole(os.path.join(folder, traced.trace_name(scenario)), result.trace)


def walk_of(scenario: Scenario, result: traced.Run) -> Tuple[steps.Walk, Tuple[steps.Cause, ...]]:
    walk = steps.build(result.events, scenario.held, given=result.given or scenario.given,
                       known=result.kinds or None)
    return walk, tuple(steps.causes(walk.rows))


def picture(scenario: Scenario, walk, causes) -> str:
    from ..backends import svg
    return svg.svg(walk, scenario.channel, scenario.title, causes)


def stepper(scenario: Scenario, walk, causes) -> str:
    from ..backends import page
    return page.page(walk, scenario.channel, scenario.title, causes)


def _docs(args: argparse.Namespace) -> int:
    from . import check
    written = {}
    for scenario in scenarios.ALL:
        result = _obtain(scenario, args)
        walk, causes = walk_of(scenario, result)
        rows = walk.rows
        if not args.source:
            verdict = check.check(rows, scenario)
            if not verdict.ok:
                say(check.verdict_text(verdict, scenario, rows[0].time))
                raise Done(f"the run of {scenario.name} differs from the documented order: "
                           "nothing written", DIFFERS)
            _keep_traces(scenario, result, args.traces)
        written[os.path.join(args.docs, f"{scenario.name}.svg")] = picture(scenario, walk, causes)
        if scenario.name == DOCS_PAGE:
            written[os.path.join(args.docs, f"{scenario.name}.html")] = \
                stepper(scenario, walk, causes)
    for path, text in written.items():
        files.write_whole(path, text)
        say(f"wrote {path}\n")
    return 0


def _one(args: argparse.Namespace, svg_out: Optional[files.Output],
         html: Optional[files.Output]) -> int:
    from . import check
    from ..backends import terminal
    scenario = scenarios.BY_NAME[args.scenario]
    result = _obtain(scenario, args)
    if result.note:
        print(f"walkthrough: {result.note}", file=sys.stderr)
    _keep_traces(scenario, result, args.traces)
    walk, causes = walk_of(scenario, result)
    rows = walk.rows
    if not rows:
        raise Done("the trace holds no step of the hand-off", DIFFERS)
    # An output on standard output leaves it to that output alone.
    quiet = any(o is not None and o.on_standard_output for o in (svg_out, html))
    tell = (lambda text: None) if quiet else say
    colour = use_colour(sys.stdout, os.environ)
    width = terminal.width()
    tell(terminal.timeline(walk, scenario.title, width, colour,
                           said=() if args.source else (recorded_words(result),)))
    if not args.source:
        tell("\nwhat the programs printed:\n")
        tell("".join(f"  {line}\n" for line in result.printed.splitlines()) or "  nothing\n")
    for target, make in ((svg_out, picture), (html, stepper)):
        if target is not None:
            files.write(target, make(scenario, walk, causes))
            tell(f"\nwrote {target.name}\n")
    if args.check:
        verdict = check.check(rows, scenario)
        tell("\n" + check.verdict_text(verdict, scenario, rows[0].time, width))
        return 0 if verdict.ok else DIFFERS
    return 0


def _verb(argv: List[str]) -> Optional[Tuple[int, str]]:
    """Where "run" or "why" stands, behind the --bin that walkthrough.sh gives."""
    index = 2 if argv[:1] == ["--bin"] else 0
    if len(argv) > index and argv[index] in ("run", "why"):
        return index, argv[index]
    return None


def _standard_descriptors() -> bool:
    """Whether standard output is open. A closed 0, 1 or 2 gets /dev/null,
    so that nothing the walkthrough opens lands there by chance."""
    closed = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.append(fd)
    for fd in closed:
        null = os.open(os.devnull, os.O_RDWR)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    return 1 not in closed


def main(argv: List[str]) -> int:
    if not _standard_descriptors():
        print("walkthrough: standard output is closed", file=sys.stderr)
        return DIFFERS
    if argv[2 if argv[:1] == ["--bin"] else 0:] == ["--version"]:
        say(f"{PROG} {VERSION}\n")
        return 0
    for signo in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, cli.ended)
    try:
        verb = _verb(argv)
        if verb is not None:
            index, name = verb
            rest = argv[:index] + argv[index + 1:]
            return verbs.run_verb(rest) if name == "run" else verbs.why_verb(rest)
        args = _arguments(argv)
        svg_out, html = cli.outputs(args)
        return _docs(args) if args.docs else _one(args, svg_out, html)
    except files.Unusable as error:
        print(f"walkthrough: {error}", file=sys.stderr)
        return UNUSABLE
    except Done as error:
        print(f"walkthrough: {error}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        print("walkthrough: interrupted", file=sys.stderr)
        return INTERRUPTED
    except Ended as error:
        print(f"walkthrough: ended by {error}", file=sys.stderr)
        return error.status


def launch() -> None:
    """The command, from its argument list to its exit status."""
    # A run's events, rows and model live until the end: the cycle
    # collector would only walk them again and again (a fifth of the time
    # of a large run), and freeing them one by one at the end costs as much.
    gc.disable()
    status = main(sys.argv[1:])
    # Nothing of Python's own is left to flush where standard output failed.
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(status)

"""Runs a hand-off under strace and shows it step by step. See --help."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
from typing import List, Optional, Tuple

import check
import draw
import calls
import views
from model import CHANNELS
import files
import jsonout
import page
import proc
import run
import scenarios
import steps
import waits
from scenarios import Scenario

# What the command is called: walkthrough.sh in a checkout, pipes-walkthrough
# where it is installed.
PROG = os.environ.get("WALKTHROUGH_PROG", "walkthrough.sh")
VERSION = os.environ.get("WALKTHROUGH_VERSION", "unknown")  # the launchers give the build's
CANNOT_TRACE = 77  # what the suite takes for "skipped"
DIFFERS, UNUSABLE = 1, 2
INTERRUPTED = 130  # 128 + SIGINT, as a shell reports Ctrl-C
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
                for i, line in enumerate(draw.wrap(s.summary, 58))) + f"""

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


def use_colour(stream, environ) -> bool:
    """Colour on a terminal only, and never where NO_COLOR is set."""
    try:
        return stream.isatty() and not environ.get("NO_COLOR")
    except (AttributeError, ValueError):
        return False


class Done(Exception):
    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


class Ended(Exception):
    """A signal that ends the walkthrough: what it started ends with it."""

    def __init__(self, signo: int):
        super().__init__(signal.Signals(signo).name)
        self.status = 128 + signo


def _ended(signo, _frame):
    raise Ended(signo)


def say(text: str) -> None:
    """Standard output, written at once; a failure to is the run's failure."""
    try:
        files.write_all(1, text.encode("utf-8"))
    except OSError as error:
        raise Done(f"cannot write standard output: {files.why(error)}", DIFFERS) from None


class _Parser(argparse.ArgumentParser):
    def _print_message(self, message, file=None):
        if message:
            if file is None or file is sys.stdout:
                say(message)
            else:
                print(message, end="", file=sys.stderr)


def _arguments(argv: List[str]) -> argparse.Namespace:
    parser = _Parser(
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
    parser.add_argument("--timeout", metavar="S", type=_seconds, default=run.TIMEOUT,
                        help=f"end a run still going after S seconds (default {run.TIMEOUT})")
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


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError(f"not between 0 and a day: {text!r}")
    return value


def _outputs(args: argparse.Namespace) -> Tuple[Optional[files.Output], Optional[files.Output]]:
    """Every output can be written, before anything runs."""
    found = tuple(files.output(path) if path is not None else None
                  for path in (args.svg, args.html))
    for folder in (args.traces, getattr(args, "docs", None)):
        if folder is not None:
            files.check_folder(folder)
    return found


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


def _obtain(scenario: Scenario, args: argparse.Namespace) -> run.Run:
    if args.source:
        return run.replay(scenario, args.source)
    _build(args.bin, scenario.launch.copy)
    files.check_programs(args.bin, scenario.launch.copy)
    for program in scenario.needs:
        if shutil.which(program) is None:
            raise files.Unusable(f"{scenario.name} needs {program}, which is not on PATH")
    if why := run.cannot_trace():
        raise Done(why, CANNOT_TRACE)
    try:
        return run.run(scenario, args.bin, args.timeout)
    except run.Failed as error:
        raise Done(str(error), DIFFERS) from None


def _keep_traces(scenario: Scenario, result: run.Run, folder: Optional[str]) -> None:
    if folder:
        files.write_whole(os.path.join(folder, run.trace_name(scenario)), result.trace)


def walk_of(scenario: Scenario, result: run.Run) -> Tuple[steps.Walk, Tuple[steps.Cause, ...]]:
    walk = steps.build(result.events, scenario.held, given=result.given or scenario.given)
    return walk, tuple(steps.causes(walk.rows))


def picture(scenario: Scenario, walk, causes) -> str:
    return draw.svg(walk, scenario.channel, scenario.title, causes)


def stepper(scenario: Scenario, walk, causes) -> str:
    return page.page(walk, scenario.channel, scenario.title, causes)


def _docs(args: argparse.Namespace) -> int:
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


def _one(args: argparse.Namespace, svg: Optional[files.Output],
         html: Optional[files.Output]) -> int:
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
    quiet = any(o is not None and o.on_standard_output for o in (svg, html))
    tell = (lambda text: None) if quiet else say
    colour = use_colour(sys.stdout, os.environ)
    width = shutil.get_terminal_size((140, 24)).columns
    tell(draw.timeline(walk, scenario.title, width, colour))
    if not args.source:
        tell("\nwhat the programs printed:\n")
        tell("".join(f"  {line}\n" for line in result.printed.splitlines()) or "  nothing\n")
    for target, make in ((svg, picture), (html, stepper)):
        if target is not None:
            files.write(target, make(scenario, walk, causes))
            tell(f"\nwrote {target.name}\n")
    if args.check:
        verdict = check.check(rows, scenario)
        tell("\n" + check.verdict_text(verdict, scenario, rows[0].time))
        return 0 if verdict.ok else DIFFERS
    return 0


RUN_USAGE = f"""{PROG} run [--check] [--svg FILE] [--html FILE] [--json FILE]
{" " * len(PROG)}            [--timeout S] [--trace FILE] -- COMMAND [ARG...]
       {PROG} run [--check] [--svg FILE] [--html FILE] [--json FILE] --from FILE"""

RUN_DESCRIPTION = """\
Runs COMMAND under one strace, in this folder, with this standard input and
a terminal of the walkthrough's own for its output, and shows every call
that changes a descriptor table or the ends of a pipe, FIFO or socket pair:
one line a call, the process with its pid, what the call did, and the
kernel's counts of each pipe's readers and writers. Calls and processes
that touch no pipe are left out, and counted.

A command still running after --timeout S seconds (default 10) is stopped,
with every process it started. Then, for each process that waits on a pipe,
FIFO or socket pair, it names the pipe, that it holds no bytes, and every
end still open on the other side: which process, which descriptor, and the
step where that process got it. Whether the command ended or not, it names
each end a process carried across its exec, or into a child, and never
used: a leak, which keeps a reader from ever seeing end of file."""

RUN_EPILOG = """\
--check: exit 1 when anything waits at the time-out or an end leaked, so
that it can serve in a test of one's own program. --trace FILE keeps
strace's own output; --from FILE shows such a trace again, running nothing.
--svg and --html draw the run as the scenarios are drawn. --json writes
every row's state (each process's table, each open file, each pipe's
counts and bytes) and the answer, in the form the man page documents.
Rows are in the order strace saw the calls, which is not always the
kernel's.

exit status: 0; 1 with --check and a wait or a leak, or where the command
could not be run; 2 for a wrong command line or a file that cannot be used;
77 when strace cannot trace here; 130 after Ctrl-C.
"""


def _run_arguments(argv: List[str]) -> argparse.Namespace:
    parser = _Parser(prog=f"{PROG} run", usage=RUN_USAGE, description=RUN_DESCRIPTION,
                     epilog=RUN_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when anything waits at the time-out or an end leaked")
    parser.add_argument("--svg", metavar="FILE", help="draw the run as a picture too")
    parser.add_argument("--html", metavar="FILE", help="write a page to step through the run")
    parser.add_argument("--json", metavar="FILE",
                        help="write every step's state and the answer, for programs")
    parser.add_argument("--timeout", metavar="S", type=_seconds, default=run.TIMEOUT,
                        help=f"stop the command after S seconds (default {run.TIMEOUT})")
    parser.add_argument("--trace", metavar="FILE", help="keep strace's own output in FILE")
    parser.add_argument("--from", dest="source", metavar="FILE",
                        help="show a run kept with --trace instead of running one")
    parser.add_argument("--bin", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND",
                        help="the command and its arguments, after --")
    args = parser.parse_args(argv)
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    if args.source and args.command:
        parser.error("--from shows a run kept before: give it no command")
    if args.source and args.trace:
        parser.error("--from shows a trace already kept: --trace has nothing to keep")
    if not args.source and not args.command:
        parser.error("a command to run, after --, or --from FILE")
    args.traces = None
    return args


def _title(command: List[str]) -> str:
    import shlex
    return " ".join(shlex.quote(word) for word in command)


def _run(argv: List[str]) -> int:
    args = _run_arguments(argv)
    svg, html = _outputs(args)
    json_out = files.output(args.json) if args.json is not None else None
    if args.trace:
        files.output(args.trace)
    if args.source:
        result = run.kept(args.source)
        title = _title(result.command) if result.command else \
            _traced_command(result.events) or args.source
    else:
        if why := run.cannot_trace():
            raise Done(why, CANNOT_TRACE)
        try:
            result = run.run_command(args.command, args.timeout, keep=args.trace)
        except run.Failed as error:
            raise Done(str(error), DIFFERS) from None
        title = _title(args.command)
    walk = steps.build(result.events, given=result.given or None, known=result.kinds,
                       fold=True, strict=False, whole=json_out is not None)
    start = walk.rows[0].time if walk.rows else (result.events[0].start if result.events else 0)
    answer = waits.explain(walk.model, start)
    summary = _summary(result, answer, result.timeout or args.timeout)
    quiet = any(o is not None and o.on_standard_output for o in (svg, html, json_out))
    tell = (lambda text: None) if quiet else say
    if result.note:
        print(f"walkthrough: {result.note}", file=sys.stderr)
    width = shutil.get_terminal_size((120, 24)).columns
    tell(draw.listing(walk, title, width, use_colour(sys.stdout, os.environ)))
    if not args.source:
        tell("\nwhat it printed:\n")
        tell("".join(f"  {line}\n" for line in result.printed.splitlines()) or "  nothing\n")
    tell("\n" + summary)
    causes = tuple(steps.causes(walk.rows))
    for target, make in ((svg, draw.svg), (html, page.page)):
        if target is not None:
            files.write(target, make(walk, "the pipes", title, causes, summary))
            tell(f"\nwrote {target.name}\n")
    if json_out is not None:
        files.write(json_out, jsonout.document(walk, answer, title, summary, result.command,
                                               "trace", result.stopped))
        tell(f"\nwrote {json_out.name}\n")
    if args.check and not answer.clean:
        return DIFFERS
    return 0


def _traced_command(events) -> str:
    first = next((e for e in events if e.kind == "call" and e.name == "execve"), None)
    if first is None:
        return ""
    import shlex
    return shlex.join(calls.command(first))


WHY_USAGE = f"{PROG} why [--svg FILE] [--html FILE] [--json FILE] PID"

WHY_DESCRIPTION = """\
Reads /proc for PID and its descendants, as they run now, with no trace:
each descriptor and what it leads to, its access mode and close-on-exec
flag, and the call each process is blocked in. It then looks in every
process this user may read for the other ends of those pipes, and says,
for each process that waits on a pipe, FIFO or socket pair, which
descriptors keep it waiting. It says in one line what it could not read;
one's own processes need no root."""


def _why(argv: List[str]) -> int:
    parser = _Parser(prog=f"{PROG} why", usage=WHY_USAGE, description=WHY_DESCRIPTION,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--svg", metavar="FILE", help="draw the tables as a picture too")
    parser.add_argument("--html", metavar="FILE", help="write them as a page too")
    parser.add_argument("--json", metavar="FILE",
                        help="write the state and the answer, for programs")
    parser.add_argument("--bin", help=argparse.SUPPRESS)
    parser.add_argument("pid", type=int, metavar="PID", help="the process to start from")
    args = parser.parse_args(argv)
    args.traces = None
    svg, html = _outputs(args)
    json_out = files.output(args.json) if args.json is not None else None
    if not os.path.isdir("/proc/self/fd"):
        raise Done("there is no /proc here to read", DIFFERS)
    try:
        seen = proc.look(args.pid)
    except LookupError as error:
        raise files.Unusable(str(error)) from None
    answer = waits.explain(seen.model, 0.0, stopped=False, only=seen.pids, unseen=seen.unseen)
    for line in proc.words(seen):
        answer.unknown.append(line)
    walk = steps.now(seen.model, seen.pids)
    title = f"why {args.pid}: {seen.model.processes[args.pid].name} and its descendants, now"
    text = _why_text(seen, answer, title)
    quiet = any(o is not None and o.on_standard_output for o in (svg, html, json_out))
    if not quiet:
        say(text)
    summary = "\n".join([w.sentence for w in answer.waits] + answer.unknown) or \
        "Nothing waits on a pipe, FIFO or socket pair."
    for target, make in ((svg, draw.svg), (html, page.page)):
        if target is not None:
            files.write(target, make(walk, "the pipes", title, (), summary + "\n"))
            if not quiet:
                say(f"\nwrote {target.name}\n")
    if json_out is not None:
        files.write(json_out, jsonout.document(walk, answer, title, summary + "\n", [], "proc"))
        if not quiet:
            say(f"\nwrote {json_out.name}\n")
    return 0


def _why_text(seen: proc.Seen, answer: waits.Answer, title: str) -> str:
    model = seen.model
    lines = [title, ""]
    snapshot = views.snapshot(model)
    for pid in seen.pids + [p for p in model.processes if p not in seen.pids]:
        table = snapshot.table_of(pid)
        process = model.processes[pid]
        if table is None:
            continue
        doing = waits.doing_words(model, pid)
        lines.append(f"{process.name} {pid}" + (f", which {doing}" if doing else "") +
                     ("" if pid in seen.pids else ", outside the tree"))
        for slot in table.slots:
            thing = snapshot.thing(slot.thing)
            what = views.words(slot, snapshot).replace("the pipe", thing.name) \
                if thing is not None and thing.kind in CHANNELS else slot.name
            flags = {"read": "read", "write": "write", "both": "read+write",
                     "path": "O_PATH"}[slot.mode] + (", close-on-exec" if slot.cloexec else "")
            lines.append(f"  {slot.fd:>3}  {what}  ({flags})")
    # The channels the tree waits on, whose every holder was looked for.
    waited = set()
    for pid in seen.pids:
        waiting = model.waits_on(pid) if pid in model.processes else None
        if waiting is not None and waiting.thing is not None:
            waited.add(waiting.thing.key)
    channels = [t for t in snapshot.things if t.kind in CHANNELS and t.key in waited]
    if channels:
        lines.append("")
        least = "at least " if seen.unseen else ""
        for thing in channels:
            counts = views.counts_words(thing)
            if least:
                counts = counts.replace("readers ", "readers " + least, 1) \
                    .replace("writers ", "writers " + least, 1)
            lines.append(f"{thing.name}: {counts}; " +
                         (f"{thing.buffered} bytes in it" if thing.bytes_known
                          else "how many bytes it holds is not to be read here"))
    lines.append("")
    lines += [w.sentence for w in answer.waits] or \
        ["Nothing waits on a pipe, FIFO or socket pair."]
    lines += answer.unknown
    return "\n".join(lines) + "\n"


def _summary(result: run.Run, answer: waits.Answer, timeout: float) -> str:
    lines = []
    if result.stopped is not None:
        lines.append(f"Still running after {timeout:g} s: stopped, with every process it "
                     "started. As it stood then:")
    elif answer.waits:
        lines.append("As the trace ends:")
    lines += [w.sentence for w in answer.waits]
    if answer.leaks:
        lines += [leak.sentence for leak in answer.leaks]
    if not answer.waits and not answer.leaks:
        lines.append("Nothing waits on a pipe, FIFO or socket pair, and no process carried an "
                     "end it never used.")
    lines += answer.unknown
    return "\n".join(lines) + "\n"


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
        print(f"{PROG} {VERSION}")
        return 0
    for signo in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, _ended)
    try:
        verb = _verb(argv)
        if verb is not None:
            index, name = verb
            rest = argv[:index] + argv[index + 1:]
            return _run(rest) if name == "run" else _why(rest)
        args = _arguments(argv)
        svg, html = _outputs(args)
        return _docs(args) if args.docs else _one(args, svg, html)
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


if __name__ == "__main__":
    status = main(sys.argv[1:])
    # Nothing of Python's own is left to flush where standard output failed.
    sys.stdout = None
    sys.exit(status)

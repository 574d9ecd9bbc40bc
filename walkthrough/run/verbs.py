"""The walkthrough's `run` and `why`: any command traced, or a process tree
read from /proc as it runs, and the question of why a pipe still waits
answered from the model either fills."""

import argparse
import os
import sys
from typing import List

from ..events import calls
from . import files
from ..sources import proc
from . import recorder
from . import traced
from .runs import recorded_words
from ..views import steps
from ..backends import terminal
from ..views import moment
from ..views import repeats
from ..views import waitfor
from ..views import waits
from ..views import wording
from ..views.wording import plural
from .cli import (CANNOT_TRACE, DIFFERS, PROG, Done, Parser, outputs, say, seconds,
                 use_colour)
from ..model.model import CHANNELS

RUN_USAGE = f"""{PROG} run [--check] [--all] [--svg FILE] [--html FILE]
{" " * len(PROG)}            [--json FILE] [--timeout S] [--trace FILE]
{" " * len(PROG)}            [--recorder ebpf|strace|auto]
{" " * len(PROG)}            [--source | --no-source] -- COMMAND [ARG...]
       {PROG} run [--check] [--all] [--svg FILE] [--html FILE]
{" " * len(PROG)}            [--json FILE] [--no-source] --from FILE"""

RUN_DESCRIPTION = """\
Runs COMMAND under one strace, in this folder, with this standard input and
a terminal of the walkthrough's own for its output, and shows every call
that changes a descriptor table or the ends of a pipe, FIFO or socket pair:
one row a call, the process with its pid, what the call did, and the
kernel's counts of each pipe's readers and writers, wrapped to the
terminal's width (80 columns where the output is no terminal). Calls and
processes that touch no pipe are left out, and counted.

Where one step takes several calls, the listing shows them as one row: a
fork and the parent's closes after it, a child's dup2s and closes and its
exec, a call that waited and its return. The close that frees a pipe no
one can use any more is left out, and counted. A loop is shown once in
full, and each iteration the same as one shown is counted on one line
("the same 499 more times", with their pids); one that differs is shown
in full. Of what the command printed, the first 10 lines are shown.

A command still running after --timeout S seconds (default 10) is stopped,
with every process it started. Then, for each process that waits on a pipe,
FIFO or socket pair, it names the pipe, that it holds no bytes, and every
end still open on the other side: which process, which descriptor, and the
step where that process got it. Whether the command ended or not, it names
each end a process carried across its exec, or into a child, and never
used: a leak, which keeps a reader from ever seeing end of file. Waits
alike, and a chain of them, are told once with their count, as why tells
them.

Where COMMAND's program has a line table (built with -g), each of its
calls names the line of its source that made it ("hang.c:7: if (pipe(p)
!= 0) return 1;"), and so does the answer ("from its pipe2 at 12 µs
(hang.c:7)"): strace -k gives each call's stack, and addr2line (binutils)
the line. A program without one, or an interpreter (sh, bash, Python),
whose own C lines are not its script's, is named once instead."""

RUN_EPILOG = """\
--check: exit 1 when anything waits at the time-out or an end leaked, so
that it can serve in a test of one's own program. --all: every row of its
own, and all the command printed, nothing folded. --trace FILE keeps
strace's own output, and the source lines found; --from FILE shows such a
trace again, running nothing. --svg and --html draw the run as the
scenarios are drawn, a row for each row of the text (one band for like
iterations or turns), and with --all every row. --json writes every row's state (each process's
table, each open file, each pipe's counts and bytes) and the answer, in
the form the man page documents. Rows are in the order strace saw the
calls, which is not always the kernel's.

--recorder chooses the source of the calls: ebpf, the kernel's own
report through pipes-trace, which stops no process, so the command runs
at nearly its own speed (it needs root, or CAP_BPF with CAP_PERFMON, and
this kernel's BTF); strace, which stops every process at every call; or
auto, the default: eBPF where it can run, strace otherwise (and always
for an ordinary user). A run whose recorder lost events says so first.

--no-source names no source lines. --source looks for them even where
COMMAND's own program has no line table (a shell or make that starts
programs built with -g). strace -k makes a run many times slower, which
is why it is asked for only where there are lines to find.

exit status: 0; 1 with --check and a wait or a leak, or where the command
could not be run; 2 for a wrong command line or a file that cannot be used;
77 when strace cannot trace here; 130 after Ctrl-C.
"""


def _run_arguments(argv: List[str]) -> argparse.Namespace:
    parser = Parser(prog=f"{PROG} run", usage=RUN_USAGE, description=RUN_DESCRIPTION,
                     epilog=RUN_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when anything waits at the time-out or an end leaked")
    parser.add_argument("--svg", metavar="FILE", help="draw the run as a picture too")
    parser.add_argument("--html", metavar="FILE", help="write a page to step through the run")
    parser.add_argument("--json", metavar="FILE",
                        help="write every step's state and the answer, for programs")
    parser.add_argument("--timeout", metavar="S", type=seconds, default=traced.TIMEOUT,
                        help=f"stop the command after S seconds (default {traced.TIMEOUT})")
    parser.add_argument("--trace", metavar="FILE", help="keep strace's own output in FILE")
    parser.add_argument("--all", action="store_true",
                        help="show every row, and all the command printed: fold nothing")
    parser.add_argument("--recorder", choices=("ebpf", "strace", "auto"), default="auto",
                        help="where the calls come from: the kernel (eBPF), strace, or "
                             "auto (eBPF where it can, the default)")
    parser.add_argument("--from", dest="source", metavar="FILE",
                        help="show a run kept with --trace instead of running one")
    lines = parser.add_mutually_exclusive_group()
    lines.add_argument("--no-source", dest="lines", action="store_false", default=None,
                       help="name no source lines, and run strace without -k")
    lines.add_argument("--source", dest="lines", action="store_true",
                       help="look for source lines in every program the command starts")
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
    if args.source and args.lines:
        parser.error("--from shows the lines a trace holds: --source has nothing to run")
    if not args.source and not args.command:
        parser.error("a command to run, after --, or --from FILE")
    args.traces = None
    return args


def _title(command: List[str]) -> str:
    return wording.shell_line(command)


def run_verb(argv: List[str]) -> int:
    args = _run_arguments(argv)
    svg_out, html = outputs(args)
    json_out = files.output(args.json) if args.json is not None else None
    if args.trace:
        files.output(args.trace)
    if args.source:
        result = traced.kept(args.source, source=args.lines is not False)
        title = _title(result.command) if result.command else \
            _traced_command(result.events) or args.source
    else:
        ebpf = recorder.cannot() if args.recorder != "strace" else "strace asked for"
        if args.recorder == "ebpf" and ebpf:
            raise Done(f"cannot record with eBPF: {ebpf}", CANNOT_TRACE)
        if ebpf and (why := traced.cannot_trace()):
            raise Done(why, CANNOT_TRACE)
        try:
            result = traced.run_command(args.command, args.timeout, keep=args.trace,
                                        source=args.lines is not False, always=bool(args.lines),
                                        asked=args.recorder)
        except traced.Failed as error:
            raise Done(str(error), DIFFERS) from None
        title = _title(args.command)
    walk = steps.build(result.events, given=result.given or None, known=result.kinds,
                       fold=True, strict=False, states=json_out is not None,
                       moments=svg_out is not None or html is not None, every=args.all)
    start = walk.rows[0].time if walk.rows else (result.events[0].start if result.events else 0)
    answer = waits.explain(walk.model, start)
    answer.graph = waitfor.graph(walk.model, start)
    timeout = result.timeout or args.timeout
    before = after = ""
    if result.lost:
        lost = recorder.lost_words(result.lost)
        before = lost[0].upper() + lost[1:] + ".\n"
        result.note = lost + (f"; {result.note}" if result.note else "")
    if result.lines is not None:
        after = "".join(f"{line}\n" for line in result.lines.said())
    # The pictures and the JSON hold every wait; the text folds those alike.
    summary = before + _summary(result, answer, timeout) + after
    told = summary if args.all else \
        before + _summary(result, answer, timeout, fold=True) + after
    quiet = any(o is not None and o.on_standard_output for o in (svg_out, html, json_out))
    tell = (lambda text: None) if quiet else say
    if result.note:
        print(f"walkthrough: {result.note}", file=sys.stderr)
    width = terminal.width()
    tell(terminal.listing(walk, title, width, use_colour(sys.stdout, os.environ), args.all,
                          said=[recorded_words(result)]))
    if not args.source:
        tell("\n" + terminal.printed(result.printed, width, args.all))
    tell("\n" + terminal.paragraphs(told, width))
    causes = tuple(steps.causes(walk.rows))
    for target, make in ((svg_out, _svg), (html, _page)):
        if target is not None:
            files.write(target, make(walk, "the pipes", title, causes, summary,
                                     graph=answer.graph, everything=args.all))
            tell(f"\nwrote {target.name}\n")
    if json_out is not None:
        files.write(json_out, _json(walk, answer, title, summary, result.command,
                                               "trace", result.stopped))
        tell(f"\nwrote {json_out.name}\n")
    if args.check and (not answer.clean or result.lost):
        return DIFFERS
    return 0


def _traced_command(events) -> str:
    first = next((e for e in events if e.kind == "call" and e.name == "execve"), None)
    if first is None:
        return ""
    return wording.shell_line(*calls.command_cut(first))


WHY_USAGE = f"{PROG} why [--all] [--svg FILE] [--html FILE] [--json FILE] PID"

WHY_DESCRIPTION = """\
Reads /proc for PID and its descendants, as they run now, with no trace:
each descriptor and what it leads to, its access mode and close-on-exec
flag, and the call each process is blocked in. It then looks in every
process this user may read for the other ends of those pipes, and says,
for each process that waits on a pipe, FIFO or socket pair, which
descriptors keep it waiting. It says in one line what it could not read;
one's own processes need no root.

Processes alike but for their pids and their pipes' numbers (the same
program, the same descriptors leading to the same kinds of ends, blocked
in the same call) are shown once, with how many they are and their pids;
so are pipes alike, and the waits of such processes. A chain of like
waits is told in one sentence, by its two ends ("300 cats, each waiting
in read(0) on a pipe for the one before"). --all shows every one. Only
the text folds: --json holds every process, wait and link."""


def why_verb(argv: List[str]) -> int:
    parser = Parser(prog=f"{PROG} why", usage=WHY_USAGE, description=WHY_DESCRIPTION,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--all", action="store_true",
                        help="show every process, pipe and wait of its own: fold nothing")
    parser.add_argument("--svg", metavar="FILE", help="draw the tables as a picture too")
    parser.add_argument("--html", metavar="FILE", help="write them as a page too")
    parser.add_argument("--json", metavar="FILE",
                        help="write the state and the answer, for programs")
    parser.add_argument("--bin", help=argparse.SUPPRESS)
    parser.add_argument("pid", type=int, metavar="PID", help="the process to start from")
    args = parser.parse_args(argv)
    args.traces = None
    svg_out, html = outputs(args)
    json_out = files.output(args.json) if args.json is not None else None
    if not os.path.isdir("/proc/self/fd"):
        raise Done("there is no /proc here to read", DIFFERS)
    try:
        seen = proc.look(args.pid)
    except LookupError as error:
        raise files.Unusable(str(error)) from None
    answer, walk, title, text = why_now(seen, fold=not args.all)
    quiet = any(o is not None and o.on_standard_output for o in (svg_out, html, json_out))
    if not quiet:
        say(terminal.paragraphs(text, terminal.width()))
    summary = "\n".join(_said(answer, fold=False) or
                        ["Nothing waits on a pipe, FIFO or socket pair."]) + "\n"
    for target, make in ((svg_out, _svg), (html, _page)):
        if target is not None:
            files.write(target, make(walk, "the pipes", title, (), summary,
                                     graph=answer.graph))
            if not quiet:
                say(f"\nwrote {target.name}\n")
    if json_out is not None:
        files.write(json_out, _json(walk, answer, title, summary, [], "proc"))
        if not quiet:
            say(f"\nwrote {json_out.name}\n")
    return 0


def why_now(seen: proc.Seen, fold: bool = True):
    """What why says of a tree /proc showed: the answer, the one row of its
    tables, the title, and the text, unwrapped; with `fold`, processes,
    pipes, waits and links alike told once, with their count."""
    # /proc tells no call's start: no time is told.
    answer = waits.explain(seen.model, None, stopped=False, only=seen.pids, unseen=seen.unseen)
    answer.graph = waitfor.graph(seen.model, None, only=seen.pids, unseen=seen.unseen)
    for line in unread_lines(seen):
        answer.unknown.append(line)
    walk = steps.now(seen.model, seen.pids)
    title = f"why {seen.root}: {seen.model.processes[seen.root].name} and its descendants, now"
    return answer, walk, title, _why_text(seen, answer, title, walk.rows[0].after, fold)


def unread_lines(seen: proc.Seen) -> List[str]:
    """What could not be read, and what ended as it was read, in a line each."""
    lines = []
    for pid, why in seen.unread:
        lines.append(f"could not read process {pid}: {why}")
    for pid, name in seen.ended:
        who = f"{name} ({pid})" if name else f"process {pid}"
        lines.append(f"{who} ended while being read: it holds nothing")
    if seen.hidden_others:
        lines.append(f"could not look in {plural(seen.hidden_others, 'other process')} for "
                     "the other ends (not this user's)")
    for pid in seen.pids:
        process = seen.model.processes.get(pid)
        if process is not None and process.zombie:
            lines.append(f"{process.name} ({pid}) has ended, and waits for its parent to reap "
                         "it (a zombie): it holds nothing")
    if seen.counts_are_descriptors:
        lines.append("kcmp is refused here: each descriptor counts as an open file of its own")
    return lines


def _why_text(seen: proc.Seen, answer: waits.Answer, title: str,
              snapshot: moment.Snapshot, fold: bool) -> str:
    model = seen.model
    lines = [title, ""]
    order = [p for p in seen.pids + [p for p in model.processes if p not in seen.pids]
             if snapshot.table_of(p) is not None]
    inside = set(seen.pids)
    alike = repeats.groups(order, lambda p: repeats.process_shape(
        model, snapshot, p, p in inside)) if fold else [[p] for p in order]
    for group in alike:
        shown = group if len(group) < repeats.SMALLEST else group[:1]
        for pid in shown:
            table = snapshot.table_of(pid)
            doing = waits.doing_words(model, pid)
            who = f"{model.processes[pid].name} {pid}" if len(shown) == len(group) else \
                repeats.like_words(group, model.processes[pid].name)
            lines.append(who + (f", which {doing}" if doing else "") +
                         ("" if pid in inside else ", outside the tree"))
            for slot in table.slots:
                thing = snapshot.thing(slot.thing)
                what = moment.words(slot, snapshot).replace("the pipe", thing.name) \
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
        for group in repeats.groups(channels, repeats.thing_shape) if fold else \
                [[t] for t in channels]:
            thing = group[0]
            counts = moment.counts_words(thing)
            if least:
                counts = counts.replace("readers ", "readers " + least, 1) \
                    .replace("writers ", "writers " + least, 1)
            name, held = thing.name, "it"
            if len(group) >= repeats.SMALLEST:
                kind = "socket pairs" if thing.kind == "socketpair" else f"{thing.kind}s"
                name = f"{thing.name} and {len(group) - 1:,} more {kind} like it"
                held = "each"
            for shown in group if len(group) < repeats.SMALLEST else group[:1]:
                lines.append(f"{shown.name if held == 'it' else name}: {counts}; " +
                             (f"{plural(shown.buffered, 'byte')} in {held}"
                              if shown.bytes_known
                              else "how many bytes it holds is not to be read here"))
    lines.append("")
    lines += _said(answer, fold) or ["Nothing waits on a pipe, FIFO or socket pair."]
    return "\n".join(lines) + "\n"


def _said(answer: waits.Answer, fold: bool) -> List[str]:
    """Who waits for whom, and each wait in detail; what is not known."""
    lines = []
    graph = answer.graph
    if graph is not None and graph.paragraph:
        lines += [graph.folded if fold else graph.paragraph, "", "In detail:"]
    return lines + answer.told(fold) + answer.unknown


def _summary(result: traced.Run, answer: waits.Answer, timeout: float,
             fold: bool = False) -> str:
    lines = []
    if result.stopped is not None:
        lines.append(f"Still running after {timeout:g} s: stopped, with every process it "
                     "started. As it stood then:")
    elif answer.waits:
        lines.append("As the trace ends:")
    graph = answer.graph
    if graph is not None and graph.paragraph:
        lines += [graph.folded if fold else graph.paragraph, "", "In detail:"]
    lines += answer.told(fold)
    if answer.leaks:
        lines += [leak.sentence for leak in answer.leaks]
    if not answer.waits and not answer.leaks:
        lines.append("Nothing waits on a pipe, FIFO or socket pair, and no process carried an "
                     "end it never used.")
    lines += answer.unknown
    return "\n".join(lines) + "\n"




# The back ends that only some runs ask for, loaded when they are.
def _svg(*args, **named) -> str:
    from ..backends import svg
    return svg.svg(*args, **named)


def _page(*args, **named) -> str:
    from ..backends import page
    return page.page(*args, **named)


def _json(*args) -> str:
    from ..backends import jsonout
    return jsonout.document(*args)

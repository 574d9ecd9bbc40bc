"""Runs a hand-off under strace and shows it step by step. See --help."""

import argparse
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
from typing import List, Tuple

import draw
import handoff
import strace_log

# The calls that carry a hand-off. Nothing of the C library's start-up
# before main is among them but the program's own execve.
TRACED = ("pipe2,vfork,clone,clone3,dup2,dup3,rt_sigaction,rt_sigprocmask,execve,mknodat,"
          "openat,newfstatat,fstat,fcntl,read,write,close,waitid,wait4,exit_group")
TIMEOUT = 10  # seconds for any one program
CANNOT_TRACE = 77  # what the suite takes for "skipped"

DESCRIPTION = """\
Runs one hand-off of the real programs under strace and shows it system call
by system call: a timeline with a column per process, the time of each step
in microseconds since the first, the call with its arguments and result (a
descriptor shown as what it is: pipe:[...], my_pipe, the terminal), a note
in plain words, and how long each wait took.

scenarios:
  anonymous      pipe starts stdinreader and hands it "Hello from Go!"
  named          fifowriter in a fresh folder, fiforeader a moment later, so
                 that the writer's wait in its open shows
  missing-child  pipe in a folder without stdinreader: the failed exec goes
                 back through the vfork and becomes pipe's failure line

The programs write to a terminal of the walkthrough's own, which it shows
after the timeline; stdinreader and fiforeader print line by line there.
"""

EPILOG = """\
--check compares the run with the documented order of events and exits 1 on
any difference: each event must happen exactly once, the events of one
process in that order, and of the pairs that the system orders between two
processes (a fork before the child's first step, the exec before pipe goes
on, a write before the read that returns its bytes, a child's end before
its reap, the two opens of a FIFO) none the wrong way round. Anything else
between two processes is the scheduler's choice: the child's read, say,
returns as soon as the message is in, before or after pipe's close. The
named pair is traced by two strace processes, whose clocks are read each in
its own time: between them an order counts only by more than a millisecond.

exit status: 0, or 1 when --check found a difference, 2 for a wrong
command line, 77 when strace cannot trace here.
Colour only on a terminal, and never with NO_COLOR set.
"""


def _fail(message: str, status: int = 1) -> None:
    print(f"walkthrough: {message}", file=sys.stderr)
    sys.exit(status)


def _cannot_trace() -> str:
    if shutil.which("strace") is None:
        return "strace is not installed (Debian package strace)"
    probe = subprocess.run(["strace", "-o", "/dev/null", "true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()
    return ""


def _traced(program: str, cwd: str, trace: str, terminal: int) -> subprocess.Popen:
    command = ["strace", "-f", "-ttt", "-T", "-y", "-s", "64", "-e", "trace=" + TRACED,
               "-o", trace, "--", program]
    return subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=terminal,
                            stderr=terminal)


def _finish(process: subprocess.Popen) -> None:
    try:
        process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        _fail(f"{process.args[-1]} did not end within {TIMEOUT} s")


def _read_terminal(master: int) -> str:
    os.set_blocking(master, False)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")


def use_colour(stream, environ) -> bool:
    """Colour on a terminal only, and never where NO_COLOR is set."""
    return stream.isatty() and not environ.get("NO_COLOR")


def run(scenario: str, bin_dir: str, keep: str = "") -> Tuple[List[strace_log.Event], str]:
    """The merged trace of one run, and what the programs printed; with
    `keep`, strace's own files are copied there."""
    master, terminal = pty.openpty()
    with tempfile.TemporaryDirectory(prefix="walkthrough-") as work:
        traces = []
        if scenario == "anonymous":
            traces.append(os.path.join(work, "pipe.trace"))
            _finish(_traced("./pipe", bin_dir, traces[0], terminal))
        elif scenario == "missing-child":
            shutil.copy2(os.path.join(bin_dir, "pipe"), work)
            traces.append(os.path.join(work, "pipe.trace"))
            _finish(_traced("./pipe", work, traces[0], terminal))
        else:
            for program in ("fifowriter", "fiforeader"):
                shutil.copy2(os.path.join(bin_dir, program), work)
            traces = [os.path.join(work, name) for name in ("writer.trace", "reader.trace")]
            writer = _traced("./fifowriter", work, traces[0], terminal)
            deadline = time.monotonic() + TIMEOUT
            while not os.path.exists(os.path.join(work, "my_pipe")):
                if time.monotonic() > deadline or writer.poll() is not None:
                    writer.kill()
                    _fail("fifowriter made no my_pipe")
                time.sleep(0.005)
            time.sleep(0.05)  # a moment, so that the writer's wait shows
            reader = _traced("./fiforeader", work, traces[1], terminal)
            _finish(reader)
            _finish(writer)
        os.close(terminal)
        printed = _read_terminal(master)
        os.close(master)
        if keep:
            os.makedirs(keep, exist_ok=True)
            for trace in traces:
                shutil.copy(trace, os.path.join(keep, f"{scenario}-{os.path.basename(trace)}"))
        parsed = []
        for trace in traces:
            with open(trace, encoding="utf-8", errors="replace") as lines:
                parsed.append(strace_log.parse(lines))
    return strace_log.merge(*parsed), printed


def columns_of(scenario: str) -> List[str]:
    return {"anonymous": ["pipe", "stdinreader"], "named": ["fifowriter", "fiforeader"],
            "missing-child": ["pipe", "pipe's child"]}[scenario]


def channel_of(scenario: str) -> str:
    return "my_pipe (a FIFO)" if scenario == "named" else "the pipe (kernel)"


def title_of(scenario: str) -> str:
    return {"anonymous": 'pipe hands "Hello from Go!" to stdinreader',
            "named": 'fifowriter hands "Hello from the writer program!" to fiforeader',
            "missing-child": "pipe in a folder without stdinreader"}[scenario]


def verdict_text(verdict: handoff.Verdict, scenario: str, start: float) -> str:
    lines = [f"check: {scenario}, against the documented order"]
    for milestone, found in verdict.found:
        mark = "ok" if len(found) == 1 else "--"
        at = f"{(found[0].end - start) * 1e6:8.0f} µs" if len(found) == 1 else ""
        lines.append(f"  {mark}  {milestone.label:<52}{at}")
    lines += [f"  difference: {problem}" for problem in verdict.problems]
    lines.append("as documented" if verdict.ok else "differs from the documented order")
    return "\n".join(lines) + "\n"


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="walkthrough.sh", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=handoff.SCENARIOS, nargs="?")
    parser.add_argument("--svg", metavar="FILE", help="also draw the run as a sequence diagram")
    parser.add_argument("--check", action="store_true",
                        help="compare the run with the documented order of events")
    parser.add_argument("--docs", metavar="DIR",
                        help="draw the pictures of the normal runs into DIR, for the README")
    parser.add_argument("--traces", metavar="DIR", help="keep strace's own output in DIR")
    parser.add_argument("--bin", required=True, help=argparse.SUPPRESS)  # from walkthrough.sh
    args = parser.parse_args(argv)
    if args.scenario is None and args.docs is None:
        parser.error("a scenario, or --docs DIR")
    if why := _cannot_trace():
        _fail(why, CANNOT_TRACE)

    if args.docs:
        os.makedirs(args.docs, exist_ok=True)
        for scenario in ("anonymous", "named"):
            events, _ = run(scenario, args.bin, args.traces or "")
            steps = handoff.steps(events, scenario)
            path = os.path.join(args.docs, f"{scenario}.svg")
            with open(path, "w", encoding="utf-8") as out:
                out.write(draw.svg(steps, columns_of(scenario), channel_of(scenario),
                                   title_of(scenario)))
            print(f"wrote {path}")
        return 0

    events, printed = run(args.scenario, args.bin, args.traces or "")
    steps = handoff.steps(events, args.scenario)
    colour = use_colour(sys.stdout, os.environ)
    width = shutil.get_terminal_size((140, 24)).columns
    sys.stdout.write(draw.timeline(steps, columns_of(args.scenario), title_of(args.scenario),
                                   width, colour))
    sys.stdout.write("\nwhat the programs printed:\n")
    sys.stdout.write("".join(f"  {line}\n" for line in printed.splitlines()) or "  nothing\n")
    if args.svg:
        with open(args.svg, "w", encoding="utf-8") as out:
            out.write(draw.svg(steps, columns_of(args.scenario), channel_of(args.scenario),
                               title_of(args.scenario)))
        print(f"\nwrote {args.svg}")
    if args.check:
        verdict = handoff.check(events, args.scenario)
        sys.stdout.write("\n" + verdict_text(verdict, args.scenario, events[0].start))
        return 0 if verdict.ok else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The walkthrough's model held against the kernel, over generated programs.

    python3 -B walkthrough/tests/oracle.py --seed S --count N [--keep DIR] [--jobs J]

For each seed: the program of programs.py, compiled, runs under one strace
with the walkthrough's own flags, in a process group of its own. Once every
process and thread of it waits in its last call, and before the group is
ended, the kernel's state of those processes is read from /proc: each
descriptor, its open file's flags and position, which descriptors share an
open file and which processes share a table (kcmp), the bytes in each pipe
and toward each end of a socket pair (FIONREAD on a copy that pidfd_getfd
takes), and which sockets are a pair (sock_diag). Then the group is ended,
the trace cut at the stop, and the model built from it. Its last state must
be the kernel's, fact for fact.

What /proc cannot show, a FIFO's open that still waits or a descriptor in
flight in a message, the kernel's behaviour shows instead: the model's
state just before each read, write and open of a pipe, FIFO or socket pair
must predict what strace saw it return.

Every comparison is of plain states in the form of state-schema.md; the
model is read in model_states() alone.

Exit status 0 when every seed agrees, 1 on any difference, 77 where strace,
a C compiler, kcmp or pidfd_getfd cannot be had.
"""

import argparse
import concurrent.futures
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
CODE = os.path.dirname(HERE)
sys.path.insert(0, os.path.dirname(CODE))
sys.path.insert(0, HERE)

# All the oracle takes from the walkthrough to run a program, in one place.
from walkthrough.run.traced import STRACE, cannot_trace, cut  # noqa: E402
from walkthrough.run.supervise import Group, descendants  # noqa: E402
from walkthrough.events import reader  # noqa: E402

import programs  # noqa: E402
from proc_state import Unreadable, cannot_look, kernel_state, read_text  # noqa: E402
from states import differences, mispredictions  # noqa: E402

SETTLE_SECONDS = 20.0  # for a program to come to wait in its last calls
LOOK_APART = 0.02  # seconds between two looks that must agree
# What the program is given as 0, 1 and 2: /dev/null to read, and one open
# file of /dev/null to write, as both 1 and 2.
GIVEN = {0: ("/dev/null", "read", None), 1: ("/dev/null", "write", None),
         2: ("/dev/null", "write", 1)}
CC = ("cc", "-std=gnu11", "-O0", "-pthread", "-static")

_RT_SIGSUSPEND = 130  # x86-64: the call barrier() waits in


class Failed(Exception):
    """The seed could not be compared: it did not build, run or settle."""


# --- The model: the one place that reads it -----------------------------------------------

def model_states(events, given) -> Tuple[dict, Dict[int, dict]]:
    """The model's state after the last event, and the state just before
    each event that begins a row (by its index in `events`), as plain
    values: the rows' as the walkthrough's --json writes them, read back
    as its man page reads them (jsonstates.py)."""
    import json
    import jsonstates
    from walkthrough.backends import jsonout
    from walkthrough.views import moment, steps, waits

    walk = steps.build(events, given=given, fold=False, strict=False, states=True)
    written = json.loads(jsonout.document(walk, waits.Answer(), "", "", [], "trace"))
    index = {id(e): i for i, e in enumerate(events)}
    before: Dict[int, dict] = {}
    state = _empty()
    for row, now in zip(walk.rows, jsonstates.states(written)):
        i = index.get(id(row.event))
        if i is not None and i not in before:
            before[i] = state
        state = now
    return moment.state(moment.snapshot(walk.model)), before


def _empty() -> dict:
    return {"processes": [], "files": [], "objects": []}


# --- Waiting until every process waits ---------------------------------------------------

def _look(root: int) -> Dict[Tuple[int, int], Tuple[str, str, int]]:
    """(state, system call, start time) of every thread of every process
    under root."""
    seen = {}
    for pid in descendants(root):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                fields = read_text(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            try:
                call = read_text(f"/proc/{pid}/task/{tid}/syscall").strip()
            except OSError:
                call = ""  # ended meanwhile
            seen[(pid, int(tid))] = (fields[0], call, int(fields[19]))
    return seen


def _waits(state: str, call: str, started: int = 0) -> bool:
    """Asleep inside a system call (not stopped for strace, not running)."""
    number = call.split(" ", 1)[0]
    return state in ("S", "D") and number.isdigit()


def settle(group: Group, limit: float = SETTLE_SECONDS) -> List[int]:
    """Until every process and thread under strace waits in the same call
    at two looks apart; the one that waits in barrier() is signalled to go
    on, each time. The processes, as they stand then."""
    deadline = time.monotonic() + limit
    last: Dict = {}
    while True:
        if group.process.poll() is not None:
            raise Failed(f"strace ended (status {group.process.returncode}) before the "
                         "program came to wait")
        now = _look(group.pid)
        # A leader whose other thread makes an exec is a zombie for a moment.
        gone = sorted(pid for (pid, tid), (state, _, _) in now.items()
                      if pid == tid and state in ("Z", "X") and
                      last.get((pid, tid), ("",))[0] in ("Z", "X"))
        if gone:
            raise Failed(f"process {gone[0]} ended: every process must end waiting")
        if now and now == last and all(_waits(*v) for v in now.values()):
            # A process that waits in barrier() for its child may have a
            # parent that waits in barrier() for it: the latest one goes on.
            barrier = sorted((started, pid) for (pid, _), (_, call, started) in now.items()
                             if call.split(" ", 1)[0] == str(_RT_SIGSUSPEND))
            if not barrier:
                return sorted({pid for pid, _ in now})
            os.kill(barrier[-1][1], signal.SIGUSR1)
            last = {}
            time.sleep(0.002)
            continue
        if time.monotonic() > deadline:
            busy = [f"{tid} ({state}, {call.split(' ', 1)[0] or 'no call'})"
                    for (_, tid), (state, call, _) in sorted(now.items())
                    if not _waits(state, call)]
            raise Failed(f"not every process and thread waited within {limit:g} s: still "
                         f"going: {', '.join(busy) or 'none, but each look differed'}")
        last = now
        time.sleep(LOOK_APART)


# --- One seed ------------------------------------------------------------------------------

@dataclass
class Outcome:
    seed: int
    verdict: str  # "agrees", "differs" or "failed" (could not be compared)
    fact: str  # the first differing fact
    source: str
    calls: int
    seconds: float
    facts: Tuple[str, ...] = ()  # every differing fact, the first among them


def compile_program(source: str, folder: str) -> str:
    path = os.path.join(folder, "program")
    with open(path + ".c", "w") as text:
        text.write(source)
    try:
        built = subprocess.run([*CC, "-o", path, path + ".c"], capture_output=True, text=True,
                               timeout=60)
    except subprocess.TimeoutExpired:
        raise Failed("the compiler did not end within 60 s") from None
    if built.returncode != 0 and "-static" in CC:
        built = subprocess.run([c for c in CC if c != "-static"] + ["-o", path, path + ".c"],
                               capture_output=True, text=True, timeout=60)
    if built.returncode != 0:
        raise Failed("the program does not compile:\n" + built.stderr[-2000:])
    return path


def _check_failed(text: str) -> str:
    match = re.search(r'"(check failed at line \d+: [^"]*?)(?:\\n)?"', text)
    return match[1].replace('\\"', '"') if match else ""


def run_seed(seed: int, keep: Optional[str] = None, calls: Optional[int] = None) -> Outcome:
    program = programs.generate(seed, calls)
    begun = time.monotonic()
    folder = tempfile.mkdtemp(prefix="walkthrough-oracle-")
    verdict, fact, facts = "failed", "the oracle itself failed", ()
    try:
        verdict, facts = _run(program, folder)
        fact = facts[0] if facts else ""
    except (Failed, Unreadable) as error:
        fact = str(error)
        if said := _check_failed(_trace_text(folder)):
            fact += f" ({said})"
    except Exception as error:  # the model, the parser or the oracle broke on it
        fact = f"{type(error).__name__}: {error} ({_where(error)})"
    finally:
        if keep and verdict != "agrees":
            kept = os.path.join(keep, f"seed-{seed}")
            os.makedirs(kept, exist_ok=True)
            for name in ("program.c", "program", "trace"):
                if os.path.exists(os.path.join(folder, name)):
                    shutil.copy2(os.path.join(folder, name), kept)
            with open(os.path.join(kept, "difference"), "w") as out:
                out.write(fact + "\n")
        shutil.rmtree(folder, ignore_errors=True)
    return Outcome(seed, verdict, fact, program.source, program.calls,
                   time.monotonic() - begun, facts or (fact,))


def _where(error: Exception) -> str:
    frame = traceback.extract_tb(error.__traceback__)[-1]
    return f"{os.path.basename(frame.filename)}, line {frame.lineno}, in {frame.name}"


def _trace_text(folder: str) -> str:
    try:
        with open(os.path.join(folder, "trace"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _run(program: programs.Program, folder: str) -> Tuple[str, Tuple[str, ...]]:
    binary = compile_program(program.source, folder)
    trace = os.path.join(folder, "trace")
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as out, Group() as group:
        group.start([*STRACE, "-o", trace, "--", binary], cwd=folder, stdin=stdin, stdout=out,
                    stderr=out)
        try:
            pids = settle(group)
            kernel = kernel_state(pids)
            stopped = time.time()
        finally:
            # The traced processes first, so that strace writes their ends
            # and the whole of its trace before it ends.
            for pid in reversed(descendants(group.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            group.wait(10)
    text = _trace_text(folder)
    kept = cut(text, stopped)
    with open(trace, "w") as out:
        out.write(kept)
    events = reader.parse(kept.splitlines(True))
    last, before = model_states(events, GIVEN)
    # The earliest first: a wrong prediction comes before the last state.
    wrong = tuple(itertools.islice(itertools.chain(mispredictions(events, before),
                                                   differences(last, kernel)), 50))
    return ("differs" if wrong else "agrees"), wrong


# --- The command ------------------------------------------------------------------------------

def cannot_run() -> str:
    """Why the oracle cannot run here, or ""."""
    if shutil.which(CC[0]) is None:
        return "no C compiler (cc) is installed (Debian package gcc)"
    return cannot_trace() or cannot_look()


def _kind(fact: str) -> str:
    """A difference with its numbers taken out: one fault, many seeds."""
    fact = re.sub(r"line \d+: ", "", fact)
    fact = re.sub(r"\[\d+\]", "[N]", fact)
    fact = re.sub(r"/\S*/", "/.../", fact)
    fact = re.sub(r"\d+:\d+(, \d+:\d+)*", "...", fact)
    return re.sub(r"\d+", "N", fact)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1, help="the first seed (1)")
    parser.add_argument("--count", type=int, default=1, help="how many seeds, one after another")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep each differing seed's program, binary and trace here")
    parser.add_argument("--jobs", type=int, default=1, help="seeds run at once (1)")
    parser.add_argument("--calls", type=int,
                        help="programs of this many calls (else 10 to 40, as the seed says)")
    parser.add_argument("--every", action="store_true",
                        help="count every differing fact of a seed by its kind, not the first")
    parser.add_argument("--show", type=int, default=3,
                        help="print the programs of this many differing seeds (3)")
    args = parser.parse_args(argv)
    if why := cannot_run():
        print(f"skipped: {why}")
        return 77
    seeds = range(args.seed, args.seed + args.count)
    begun = time.monotonic()
    if args.jobs > 1:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            outcomes = list(pool.map(run_seed, seeds, [args.keep] * len(seeds),
                                     [args.calls] * len(seeds)))
    else:
        outcomes = [run_seed(seed, args.keep, args.calls) for seed in seeds]
    # A seed that differs, or could not be compared, under the load of many
    # at once is run again alone: a program made to be run one process at a
    # time can still lose the race to settle on a loaded machine. Where it
    # agrees then, it is said so, and counted as agreeing.
    bad = [o for o in outcomes if o.verdict != "agrees"]
    if bad and args.jobs > 1:
        again = {o.seed: run_seed(o.seed, args.keep, args.calls) for o in bad}
        for o in bad:
            if again[o.seed].verdict == "agrees":
                print(f"seed {o.seed} {o.verdict} with {args.jobs} at once, and agreed when "
                      f"run alone: {o.fact}")
        bad = [again[o.seed] for o in bad if again[o.seed].verdict != "agrees"]
    for shown, o in enumerate(bad):
        print(f"seed {o.seed} {o.verdict}: {o.fact}")
        if shown < args.show:
            print(programs.generated_part(o.source))
    if bad:
        kinds: Dict[str, List[Outcome]] = {}
        for o in bad:
            head = "could not compare: " if o.verdict == "failed" else ""
            for kind in dict.fromkeys(_kind(f) for f in (o.facts if args.every else (o.fact,))):
                kinds.setdefault(head + kind, []).append(o)
        print(f"{'every difference' if args.every else 'first differences'} by kind, "
              "in how many seeds (the seed with the fewest calls):")
        for kind, found in sorted(kinds.items(), key=lambda k: -len(k[1])):
            least = min(found, key=lambda o: o.calls)
            print(f"  {len(found):4}  seed {least.seed} ({least.calls} calls): {kind}")
    elapsed = time.monotonic() - begun
    print(f"oracle: {len(outcomes) - len(bad)} passed, {len(bad)} failed "
          f"(seeds {args.seed} to {args.seed + args.count - 1}, {elapsed:.1f} s, "
          f"{args.jobs} at once)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

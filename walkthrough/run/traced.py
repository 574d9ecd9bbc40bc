"""Runs the scenarios and any command under one strace, and replays a
trace kept before. What a run starts is supervised by supervise.py."""

import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from typing import List, Optional, Sequence, Tuple

from . import files
from ..events import calls
from ..events import reader
from ..events import sourcelines
from . import recorder
from .supervise import Group, Output, comm, descendants, wchan
from .scenarios import Scenario
from .runs import TIMEOUT, Failed, Run, first_exec_failure  # noqa: F401 (what callers take)

# The calls that carry a hand-off. Nothing of the C library's start-up
# before main is among them but the program's own execve.
TRACED = ("pipe2,vfork,clone,clone3,dup2,dup3,rt_sigaction,rt_sigprocmask,execve,mknodat,"
          "openat,newfstatat,fstat,fcntl,read,write,close,waitid,wait4,exit_group")
STRACE = ("strace", "-f", "-ttt", "-T", "-y", "-s", "256")
OPENAT = 257  # x86-64


def cannot_trace() -> str:
    """Why strace cannot trace here, or "" where it can."""
    if shutil.which("strace") is None:
        return "strace is not installed (Debian package strace)"
    try:
        probe = subprocess.run(["strace", "-o", "/dev/null", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"strace cannot trace here: {error}"
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()
    return ""


def trace_name(scenario: Scenario) -> str:
    return f"{scenario.name}.trace"


def parse(name: str, text: str) -> List[calls.Event]:
    """The events of strace's text, or of the eBPF recorder's."""
    if recorder.is_recorded(text):
        return recorder.read(text, name).events
    try:
        return reader.parse(text.splitlines(True))
    except reader.TraceError as error:
        raise files.Unusable(f"cannot read the trace {name}: {error}") from None


def launched(events: List[calls.Event]) -> List[calls.Event]:
    """The events of the programs a launcher started: without the launcher's
    own (the first process), nor its children's before their exec."""
    if not events:
        return events
    launcher = events[0].pid
    children = {e.value for e in events if e.pid == launcher and e.kind == "call"
                and e.name in ("clone", "clone3", "fork", "vfork") and (e.value or 0) > 0}
    started = set()
    kept = []
    for e in events:
        if e.pid == launcher:
            continue
        if e.pid in children and e.pid not in started:
            if e.kind == "call" and e.name == "execve" and not e.failed:
                started.add(e.pid)
            else:
                continue
        kept.append(e)
    return kept


def events_of(scenario: Scenario, text: str, name: str) -> List[calls.Event]:
    events = parse(name, text)
    return launched(events) if len(scenario.launch.starts) > 1 else events


def replay(scenario: Scenario, folder: str) -> Run:
    """A run recorded before: its trace."""
    path = os.path.join(folder, trace_name(scenario))
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as trace:
            text = trace.read()
    except OSError as error:
        raise files.Unusable(f"cannot read {path}: {files.why(error)}") from None
    return Run(events_of(scenario, text, path), trace=text)


# --- Where the programs can run ----------------------------------------------------------

def _runs_here(folder: str) -> bool:
    try:
        return not os.statvfs(folder).f_flag & os.ST_NOEXEC
    except OSError:
        return False


def work_folder(bin_dir: str) -> tempfile.TemporaryDirectory:
    """A fresh folder where the copied programs may be run: the temporary
    folder, or beside the build where that is mounted noexec."""
    tried = []
    for base in (tempfile.gettempdir(), os.path.dirname(os.path.abspath(bin_dir)),
                 os.environ.get("XDG_RUNTIME_DIR", ""),
                 os.path.join(os.path.expanduser("~"), ".cache")):
        if not base or base in tried or not os.path.isdir(base):
            continue
        tried.append(base)
        if not _runs_here(base):
            continue
        try:
            return tempfile.TemporaryDirectory(prefix="walkthrough-", dir=base)
        except OSError:
            continue
    raise Failed("no folder to run the programs in: " + ", ".join(tried) +
                 " cannot be written or are mounted noexec (set TMPDIR to one that can)")


# --- Running a scenario -------------------------------------------------------------------

def _waits_in_open(pid: int) -> bool:
    """The process sleeps in the kernel in an openat: the open of a FIFO
    that waits for its other side."""
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            if wchan.read().strip() == "wait_for_partner":
                return True
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as syscall:
            number = syscall.read().split()[0]
    except (OSError, IndexError):
        return False
    return state == "S" and number == str(OPENAT)


def _trace_of(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as trace:
            return trace.read()
    except OSError:
        raise Failed("strace left no trace") from None


def _wait_until_blocked(group: Group, program: str, deadline: float, timeout: float) -> None:
    """Until the process that runs `program` waits in its open of a FIFO."""
    while True:
        for pid in descendants(group.pid):
            if comm(pid) == program[:15] and _waits_in_open(pid):
                return
        if group.process.poll() is not None:
            raise Failed(f"{program} ended before it waited in its open")
        if time.monotonic() > deadline:
            raise Failed(f"{program} did not come to wait in its open within {timeout:g} s")
        time.sleep(0.002)


def launcher_script(commands: List[Tuple[str, ...]], go: int) -> str:
    """A shell that starts each command in the folder, the next only once
    it hears so on descriptor `go` (0 to 9), which none of the commands gets."""
    lines = []
    for i, command in enumerate(commands):
        quoted = " ".join(shlex.quote(word) for word in command)
        if i < len(commands) - 1:
            lines.append(f"{quoted} {go}<&- &")
            lines.append(f"read go <&{go}")
        else:
            lines.append(f"{quoted} {go}<&-")
    lines.append("wait")
    return "\n".join(lines)


def run(scenario: Scenario, bin_dir: str, timeout: float = TIMEOUT,
        asked: str = "strace") -> Run:
    """One run of the scenario: its trace and what the programs printed.
    `asked`: the source, "strace", "ebpf" or "auto"; a scenario that holds
    a call back (strace's inject) runs under strace."""
    launch = scenario.launch
    if launch.inject and asked != "strace":
        chosen, not_ebpf = "strace", recorder.cannot(injects=True)
    else:
        chosen, not_ebpf = recorder.choose(asked, False)
    if chosen == "ebpf" and asked == "ebpf" and (why := recorder.cannot()):
        raise Failed(f"cannot record with eBPF: {why}")
    output = Output()
    given = {0: ("/dev/null", "read", None), 1: given_of(output.writing),
             2: given_of(output.writing, shares=1)}
    go_read = go_write = -1
    try:
        with work_folder(bin_dir) as work, Group() as group:
            for program in launch.copy:
                shutil.copy2(os.path.join(bin_dir, program), work)
            if launch.fifo:
                os.mkfifo(os.path.join(work, "my_pipe"), 0o666)
            if launch.regular_file:
                with open(os.path.join(work, "my_pipe"), "w") as regular:
                    regular.write("a regular file, no FIFO\n")
            trace_path = os.path.join(work, ".trace")
            if chosen == "ebpf":
                command = [recorder.program(), "-o", trace_path, "--"]
            else:
                command = [*STRACE, "-e", "trace=" + TRACED]
                for inject in launch.inject:
                    command += ["-e", "inject=" + inject]
                command += ["-o", trace_path, "--"]
            if len(launch.starts) == 1:
                command += list(launch.starts[0].command)
                pass_fds: Tuple[int, ...] = ()
            else:
                go_read, go_write = os.pipe()
                go = _low(go_read)
                if go != go_read:
                    os.close(go_read)
                    go_read = go
                command += ["sh", "-c", launcher_script([s.command for s in launch.starts],
                                                        go_read)]
                pass_fds = (go_read,)
            deadline = time.monotonic() + timeout
            group.start(command, cwd=work, stdin=subprocess.DEVNULL, stdout=output.writing,
                        stderr=output.writing, pass_fds=pass_fds)
            if go_read >= 0:
                os.close(go_read)
                go_read = -1
            for start in launch.starts[:-1]:
                _wait_until_blocked(group, start.who, deadline, timeout)
                time.sleep(start.then_wait)
                try:
                    os.write(go_write, b"go\n")
                except BrokenPipeError:
                    pass
            if go_write >= 0:
                os.close(go_write)
                go_write = -1
            status = group.wait(max(0.0, deadline - time.monotonic()))
            if status is None:
                raise Failed(f"{scenario.name} did not end within {timeout:g} s: every process "
                             "it started is ended")
            text = _trace_of(trace_path)
            printed = output.read_all()
    finally:
        for fd in (go_read, go_write):
            if fd >= 0:
                os.close(fd)
        output.close()
    events = parse("of the run", text)
    if why := first_exec_failure(events):
        raise Failed(f"cannot run {launch.starts[0].command[0]}: {why}")
    if status != 0 and not events:
        raise Failed(f"{'the recorder' if chosen == 'ebpf' else 'strace'} ended with status "
                     f"{status} and no trace")
    shown = launched(events) if len(launch.starts) > 1 else events
    made = Run(shown, printed, text, output.note, given)
    made.recorder, made.why = chosen, not_ebpf
    if chosen == "ebpf":
        record = recorder.read(text, "of the run")
        made.lost, made.kinds = record.lost, dict(record.kinds)  # what its objects are
    return made


def _low(fd: int) -> int:
    """The descriptor, or a copy of it, as one digit: all a shell reads."""
    if fd <= 9:
        return fd
    for low in range(3, 10):
        try:
            os.fstat(low)
        except OSError:
            os.dup2(fd, low, inheritable=False)
            return low
    raise Failed("no descriptor below 10 is free for the launcher")


# --- Running a command of one's own ------------------------------------------------------

def given_of(fd: int, shares: Optional[int] = None) -> Tuple[str, str, Optional[int]]:
    """What the walkthrough's own descriptor is, as a traced program gets
    it: its -y label, how it is open, and the descriptor of the program's
    that has the same open file (output and error are one)."""
    try:
        label = os.readlink(f"/proc/self/fd/{fd}")
        with open(f"/proc/self/fdinfo/{fd}") as info:
            flags = int(re.search(r"^flags:\s*(\d+)", info.read(), re.M)[1], 8)
    except (OSError, TypeError):
        return ("", "read" if fd == 0 else "write", shares)
    return (label, {0: "read", 1: "write", 2: "both"}.get(flags & 3, "read"), shares)


def cut(text: str, stopped: float) -> str:
    """The trace as it stood when the run was stopped: the lines strace
    wrote before then (reader.as_at)."""
    return "".join(reader.as_at(text.splitlines(True), stopped))


def _unwinds() -> bool:
    """Whether this strace was built to write stacks (-k)."""
    try:
        done = subprocess.run(["strace", "-V"], capture_output=True, text=True, timeout=TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "stack-trace" in done.stdout


def _stacks_at_stop(strace: int, trace_path: str) -> None:
    """Has strace write the frames of each call that still waits at the
    stop, as it writes them only when a call returns. A signal interrupts
    every such call of a traced process, even one ignored: strace shows it
    resumed, with its frames, then the signal. All that comes after the
    stop, and cut() keeps only the frames. SIGURG, whose default is to be
    ignored and which few programs handle (Go's runtime does, harmlessly):
    SIGSTOP would be no one's to catch, but strace fails to follow a
    process killed in its stop, and says so on the program's output."""
    pids = descendants(strace)
    try:
        seen = os.path.getsize(trace_path)
    except OSError:
        return
    for pid in pids:
        try:
            os.kill(pid, signal.SIGURG)
        except (ProcessLookupError, PermissionError):
            pass
    left = {str(pid) for pid in pids}
    deadline = time.monotonic() + 1.0
    tail = b""
    while left and time.monotonic() < deadline:
        time.sleep(0.005)
        try:
            with open(trace_path, "rb") as trace:
                trace.seek(seen)
                more = trace.read()
        except OSError:
            return
        seen += len(more)
        *done, tail = (tail + more).split(b"\n")
        for line in done:
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[2].startswith((b"+++ ", b"--- SIGURG ")):
                left.discard(fields[0].decode())


def header(result: "Run", command: Sequence[str], timeout: float) -> str:
    """The first line of a kept trace: what a replay needs that strace's
    own lines do not say (the command as given, what it was given, what
    the paths were, where it was stopped, the source lines found)."""
    data = {"version": 1, "command": list(command), "timeout": timeout,
            "stopped": result.stopped,
            "given": {str(fd): list(what) for fd, what in sorted(result.given.items())},
            "kinds": result.kinds, "recorder": result.recorder}
    if result.why:
        data["why"] = result.why
    if result.lines is not None:
        data["source"] = result.lines.kept()
    return calls.HEADER + json.dumps(data, ensure_ascii=False) + "\n"


def kept(path: str, source: bool = True) -> "Run":
    """A run kept with --trace: its header, where it has one, and its
    trace; and, unless not asked for, the source line of each call."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as trace:
            text = trace.read()
    except OSError as error:
        raise files.Unusable(f"cannot read {path}: {files.why(error)}") from None
    if recorder.is_recorded(text):
        return recorder.kept(path, text)
    events = parse(path, text)
    if not events:
        raise files.Unusable(f"{path} holds no trace: not one line of strace's")
    result = Run(events, trace=text)
    if text.startswith(calls.HEADER):
        try:
            data = json.loads(text.split("\n", 1)[0][len(calls.HEADER):])
            result.command = [str(w) for w in data.get("command", [])]
            result.timeout = float(data.get("timeout") or TIMEOUT)
            result.stopped = data.get("stopped")
            result.given = {int(fd): (what[0], what[1], what[2])
                            for fd, what in data.get("given", {}).items()}
            result.kinds = {str(k): str(v) for k, v in data.get("kinds", {}).items()}
            result.why = str(data.get("why", ""))
            if source:
                result.lines = sourcelines.Lines(data.get("source"))
        except (ValueError, TypeError, KeyError, IndexError, AttributeError):
            raise files.Unusable(f"cannot read {path}: its first line is not what --trace "
                                 "writes") from None
    if source:
        result.lines = result.lines or sourcelines.Lines()
        result.lines.resolve(events)
    return result


def run_command(command: Sequence[str], timeout: float = TIMEOUT,
                keep: Optional[str] = None, on_stop=None, source: bool = True,
                always: bool = False, asked: str = "strace") -> Run:
    """The command under one strace, in the caller's folder with the
    caller's standard input; its output to a terminal of the walkthrough's
    own. Still running after `timeout` seconds, it is stopped, and its
    whole process group with it: the trace is taken as it stood then.
    With `source`, where the command's program has a line table (or
    `always`), strace writes each call's stack, and each call's line is
    looked for. `asked`: the source, "strace", "ebpf" or "auto" (the eBPF
    recorder where it can run, strace otherwise)."""
    stacks, said = (True, "") if source and always else \
        sourcelines.ahead(command, folder=os.getcwd()) if source else (False, "")
    made, not_ebpf = recorder.attempt(asked, stacks, said, command, timeout, keep, on_stop)
    if made is not None:
        return made
    output = Output()
    folder = os.getcwd()
    given = {0: given_of(0), 1: given_of(output.writing), 2: given_of(output.writing, shares=1)}
    stopped = None
    # strace -k makes a run many times slower: only where there are lines.
    if stacks and not _unwinds():
        stacks, said = False, "strace here was built without stack traces (-k): the source " \
                              "lines are not known."
    with tempfile.TemporaryDirectory(prefix="walkthrough-") as work, Group() as group:
        trace_path = os.path.join(work, "trace")
        strace = [*STRACE, *(["-k"] if stacks else []), "-o", trace_path, "--", *command]
        try:
            group.start(strace, cwd=folder, stdin=None, stdout=output.writing,
                        stderr=output.writing, hand_terminal=True)
        except OSError as error:
            raise Failed(f"cannot start strace: {error.strerror or error}") from None
        output.close_writing()
        deadline = time.monotonic() + timeout
        while True:
            status = group.wait(0.02)
            output.drain()
            if status is not None:
                break
            if time.monotonic() > deadline:
                stopped = time.time()
                if on_stop is not None:
                    on_stop(group.pid)  # the moment the run is stopped, for a look at /proc
                if stacks:
                    _stacks_at_stop(group.pid, trace_path)
                break
        group.end()
        text = _trace_of(trace_path)
        printed = output.read_all()
        if stopped is not None:
            text = cut(text, stopped)
    events = parse("of the run", text)
    if not events and status:
        raise Failed(f"strace ended with status {status}: " + (printed.strip().splitlines()
                                                               or ["no trace"])[-1])
    if why := first_exec_failure(events):
        raise Failed(f"cannot run {command[0]}: {why}")
    result = Run(events, printed, text, output.note, given, stopped)
    result.kinds = files.kinds_now(events, folder)
    result.command, result.timeout, result.why = list(command), timeout, not_ebpf
    if source:
        result.lines = sourcelines.Lines(notes=[said] if said else [])
        result.lines.resolve(events)
    if keep:
        files.write_whole(keep, header(result, command, timeout) + text)
    return result

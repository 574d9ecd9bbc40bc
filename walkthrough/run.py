"""Runs programs under one strace, or replays a trace recorded before.

Everything a run starts (strace, the programs, whatever they start) goes
into a process group of its own, which is ended whole on every way out: a
time-out, Ctrl-C, an error, the end of the run. The walkthrough is also
their subreaper, so that a program that leaves the group is still found
and ended.
"""

import ctypes
import errno
import os
import pty
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

import files
import calls
from scenarios import Scenario

# The calls that carry a hand-off. Nothing of the C library's start-up
# before main is among them but the program's own execve.
TRACED = ("pipe2,vfork,clone,clone3,dup2,dup3,rt_sigaction,rt_sigprocmask,execve,mknodat,"
          "openat,newfstatat,fstat,fcntl,read,write,close,waitid,wait4,exit_group")
STRACE = ("strace", "-f", "-ttt", "-T", "-y", "-s", "256")
TIMEOUT = 10  # seconds for any one run
OPENAT = 257  # x86-64


class Failed(Exception):
    """The run itself went wrong: a program hung, could not start, or never
    waited."""


@dataclass
class Run:
    events: List[calls.Event]
    printed: str = ""
    trace: str = ""  # strace's own text
    note: str = ""  # said on standard error: how the run differs from the usual
    given: Dict[int, Tuple[str, str]] = field(default_factory=dict)
    stopped: Optional[float] = None  # when the time-out stopped it (seconds, strace's clock)
    kinds: Dict[str, str] = field(default_factory=dict)  # what paths were, seen after the run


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
    try:
        return calls.parse(text.splitlines(True))
    except calls.TraceError as error:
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
        with open(path, encoding="utf-8", errors="replace") as trace:
            text = trace.read()
    except OSError as error:
        raise files.Unusable(f"cannot read {path}: {files.why(error)}") from None
    return Run(events_of(scenario, text, path), trace=text)


# --- Where the programs write ---------------------------------------------------------

class Output:
    """Where the programs write: a terminal of the walkthrough's own, or a
    pipe where no terminal can be had."""

    def __init__(self):
        self.note = ""
        try:
            self.reading, self.writing = pty.openpty()
        except OSError as error:
            why = error.strerror or str(error)
            self.note = (f"no terminal to be had ({why.lower()}): the programs write to a pipe "
                         "instead, so stdinreader and fiforeader buffer their output and print "
                         "it as they end")
            self.reading, self.writing = os.pipe()
        self.chunks: List[bytes] = []

    def label(self) -> str:
        try:
            return os.readlink(f"/proc/self/fd/{self.writing}")
        except OSError:
            return ""

    def drain(self) -> None:
        """Takes what is there, so that a program never waits on a full terminal."""
        os.set_blocking(self.reading, False)
        while True:
            try:
                chunk = os.read(self.reading, 65536)
            except (BlockingIOError, OSError):
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def close_writing(self) -> None:
        if self.writing >= 0:
            os.close(self.writing)
            self.writing = -1

    def read_all(self) -> str:
        self.close_writing()
        self.drain()
        self.close()
        return b"".join(self.chunks).decode(errors="replace").replace("\r\n", "\n")

    def close(self) -> None:
        self.close_writing()
        if self.reading >= 0:
            os.close(self.reading)
            self.reading = -1


# --- A process group of the run's own --------------------------------------------------

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper() -> None:
    """Orphans of the run come to the walkthrough, not to init, so that
    they can be found and ended. Where that cannot be had, the group and
    the tree under strace still are."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _children(pid: int) -> List[int]:
    found: List[int] = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as text:
                found += [int(c) for c in text.read().split()]
        except OSError:
            pass
    return found


def descendants(pid: int) -> List[int]:
    out, todo = [], [pid]
    while todo:
        for child in _children(todo.pop()):
            if child not in out:
                out.append(child)
                todo.append(child)
    return out


class Group:
    """strace and all it runs, in a process group of their own."""

    def __init__(self):
        self.process: Optional[subprocess.Popen] = None
        self.foreground: Optional[int] = None  # the terminal whose foreground it was given

    def start(self, command: Sequence[str], *, cwd: str, stdin, stdout, stderr,
              pass_fds: Tuple[int, ...] = (), hand_terminal: bool = False) -> subprocess.Popen:
        become_subreaper()
        self.process = subprocess.Popen(list(command), cwd=cwd, stdin=stdin, stdout=stdout,
                                        stderr=stderr, pass_fds=pass_fds,
                                        preexec_fn=_own_group)
        if hand_terminal:
            self._hand_terminal()
        return self.process

    def _hand_terminal(self) -> None:
        """A command that reads the caller's terminal gets it as its
        foreground, so that it is not stopped for reading it."""
        try:
            if os.isatty(0) and os.tcgetpgrp(0) == os.getpgrp():
                with _quiet_ttou():
                    os.tcsetpgrp(0, self.process.pid)
                self.foreground = 0
        except OSError:
            self.foreground = None

    def _take_terminal_back(self) -> None:
        if self.foreground is None:
            return
        try:
            with _quiet_ttou():
                os.tcsetpgrp(self.foreground, os.getpgrp())
        except OSError:
            pass
        self.foreground = None

    @property
    def pid(self) -> int:
        return self.process.pid if self.process else 0

    def wait(self, timeout: float) -> Optional[int]:
        """strace's status, or None where it has not ended in time."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self) -> None:
        """Ends every process of the run, in the group or not, and reaps it."""
        self._take_terminal_back()
        if self.process is None:
            return
        # The traced programs first: strace ending first would let them go
        # on. Given a moment, strace writes their ends and ends itself.
        for pid in reversed(descendants(self.process.pid)):
            _kill(pid)
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        # Orphans that came to the walkthrough as their subreaper.
        for pid in descendants(os.getpid()):
            if pid != self.process.pid:
                _kill(pid)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                if not descendants(os.getpid()):
                    break
                time.sleep(0.005)

    def __enter__(self) -> "Group":
        return self

    def __exit__(self, *_) -> None:
        self.end()


def _own_group() -> None:
    os.setpgid(0, 0)


def _kill(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class _quiet_ttou:
    """A process outside the terminal's foreground may not set it unless it
    ignores SIGTTOU."""

    def __enter__(self):
        self.old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)

    def __exit__(self, *_):
        signal.signal(signal.SIGTTOU, self.old)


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


def _proc_line(pid: int, what: str) -> str:
    try:
        with open(f"/proc/{pid}/{what}") as text:
            return text.read().strip()
    except OSError:
        return ""


def comm(pid: int) -> str:
    """The process's name, as /proc has it ("" once it is gone)."""
    return _proc_line(pid, "comm")


def wchan(pid: int) -> str:
    """Where in the kernel the process sleeps ("" once it is gone)."""
    return _proc_line(pid, "wchan")


def _trace_of(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as trace:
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


def _first_exec_failure(events: List[calls.Event]) -> str:
    """What kept the first program from starting: its first exec failed, and
    no later one of the same process (as a search of PATH makes) did not."""
    first = next((e for e in events if e.kind == "call" and e.name == "execve"), None)
    if first is None or not first.failed or any(
            e.kind == "call" and e.name == "execve" and not e.failed and e.pid == first.pid
            for e in events):
        return ""
    return f"{os.strerror(getattr(errno, first.errno, 0)).lower()} ({first.errno})"


def run(scenario: Scenario, bin_dir: str, timeout: float = TIMEOUT) -> Run:
    """One run of the scenario: its trace and what the programs printed."""
    launch = scenario.launch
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
    if why := _first_exec_failure(events):
        raise Failed(f"cannot run {launch.starts[0].command[0]}: {why}")
    if status != 0 and not events:
        raise Failed(f"strace ended with status {status} and no trace")
    shown = launched(events) if len(launch.starts) > 1 else events
    return Run(shown, printed, text, output.note, given)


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
    wrote before then. A call begun and not resumed by then still waits;
    the ends that the stop itself brought are left out."""
    kept = []
    for line in text.splitlines(True):
        fields = line.split(None, 2)
        try:
            if len(fields) >= 2 and float(fields[1]) > stopped:
                break
        except ValueError:
            pass
        kept.append(line)
    return "".join(kept)


def _kinds_of(events: List[calls.Event], folder: str) -> Dict[str, str]:
    """What the paths the trace opened are now, where they are still there:
    a FIFO made before the trace began shows itself so."""
    found: Dict[str, str] = {}
    for e in events:
        if e.kind != "call" or e.name not in ("open", "openat", "openat2", "creat", "mknodat",
                                              "mknod"):
            continue
        paths = [e.label] if e.label else []
        match = re.match(r'(?:AT_FDCWD|\d+)<([^>]*)>, "((?:[^"\\]|\\.)*)"', e.args) or \
            re.match(r'()"((?:[^"\\]|\\.)*)"', e.args)
        if match:
            paths.append(os.path.normpath(os.path.join(match[1] or folder, match[2])))
        for path in paths:
            if path in found or not path.startswith("/"):
                continue
            try:
                mode = os.stat(path).st_mode
            except OSError:
                continue
            if stat.S_ISFIFO(mode):
                found[path] = "fifo"
    return found


def run_command(command: Sequence[str], timeout: float = TIMEOUT,
                keep: Optional[str] = None, on_stop=None) -> Run:
    """The command under one strace, in the caller's folder with the
    caller's standard input; its output to a terminal of the walkthrough's
    own. Still running after `timeout` seconds, it is stopped, and its
    whole process group with it: the trace is taken as it stood then."""
    output = Output()
    folder = os.getcwd()
    given = {0: given_of(0), 1: given_of(output.writing), 2: given_of(output.writing, shares=1)}
    stopped = None
    with tempfile.TemporaryDirectory(prefix="walkthrough-") as work, Group() as group:
        trace_path = os.path.join(work, "trace")
        strace = [*STRACE, "-o", trace_path, "--", *command]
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
                break
        group.end()
        text = _trace_of(trace_path)
        printed = output.read_all()
        if stopped is not None:
            text = cut(text, stopped)
        if keep:
            files.write_whole(keep, text)
    events = parse("of the run", text)
    if not events and status:
        raise Failed(f"strace ended with status {status}: " + (printed.strip().splitlines()
                                                               or ["no trace"])[-1])
    if why := _first_exec_failure(events):
        raise Failed(f"cannot run {command[0]}: {why}")
    result = Run(events, printed, text, output.note, given, stopped)
    result.kinds = _kinds_of(events, folder)
    return result

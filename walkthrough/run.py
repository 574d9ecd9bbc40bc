"""Runs a scenario's programs under strace in a fresh folder, or replays the
traces of a run recorded before."""

import os
import pty
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import Dict, List

import files
import strace_log
from scenarios import Scenario

# The calls that carry a hand-off. Nothing of the C library's start-up
# before main is among them but the program's own execve.
TRACED = ("pipe2,vfork,clone,clone3,dup2,dup3,rt_sigaction,rt_sigprocmask,execve,mknodat,"
          "openat,newfstatat,fstat,fcntl,read,write,close,waitid,wait4,exit_group")
TIMEOUT = 10  # seconds for any one program
OPENAT = 257  # x86-64


class Failed(Exception):
    """The run itself went wrong: a program hung, or never waited."""


@dataclass
class Run:
    events: List[strace_log.Event]
    printed: str = ""
    traces: Dict[str, str] = field(default_factory=dict)  # who -> strace's text
    note: str = ""  # said on standard error: how the run differs from the usual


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


def trace_name(scenario: Scenario, who: str) -> str:
    return f"{scenario.name}.{who}.trace"


def parse(name: str, text: str) -> List[strace_log.Event]:
    try:
        return strace_log.parse(text.splitlines(True))
    except strace_log.TraceError as error:
        raise files.Unusable(f"cannot read the trace {name}: {error}") from None


def replay(scenario: Scenario, folder: str) -> Run:
    """A run recorded before: its traces, one per program started."""
    traces = {}
    for start in scenario.launch.starts:
        path = os.path.join(folder, trace_name(scenario, start.who))
        try:
            with open(path, encoding="utf-8", errors="replace") as trace:
                traces[start.who] = trace.read()
        except OSError as error:
            raise files.Unusable(f"cannot read {path}: {os.strerror(error.errno).lower()}") \
                from None
    parsed = [parse(os.path.join(folder, trace_name(scenario, who)), text)
              for who, text in traces.items()]
    return Run(strace_log.merge(*parsed), traces=traces)


class _Output:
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

    def close_writing(self) -> None:
        if self.writing >= 0:
            os.close(self.writing)
            self.writing = -1

    def read_all(self) -> str:
        self.close_writing()
        os.set_blocking(self.reading, False)
        chunks = []
        while True:
            try:
                chunk = os.read(self.reading, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.close(self.reading)
        return b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")


def _tracee(strace: subprocess.Popen) -> int:
    """The program strace started: its one child."""
    path = f"/proc/{strace.pid}/task/{strace.pid}/children"
    try:
        with open(path) as children:
            found = children.read().split()
    except OSError:
        return 0
    return int(found[0]) if found else 0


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


def _wait_until_blocked(strace: subprocess.Popen, who: str) -> None:
    deadline = time.monotonic() + TIMEOUT
    while True:
        pid = _tracee(strace)
        if pid and _waits_in_open(pid):
            return
        if strace.poll() is not None:
            raise Failed(f"{who} ended before it waited in its open")
        if time.monotonic() > deadline:
            raise Failed(f"{who} did not come to wait in its open within {TIMEOUT} s")
        time.sleep(0.002)


def _finish(process: subprocess.Popen, who: str) -> None:
    try:
        process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failed(f"{who} did not end within {TIMEOUT} s") from None


def run(scenario: Scenario, bin_dir: str) -> Run:
    """One run of the scenario: the merged trace and what the programs printed."""
    launch = scenario.launch
    output = _Output()
    started: List[subprocess.Popen] = []
    with tempfile.TemporaryDirectory(prefix="walkthrough-") as work:
        for program in launch.copy:
            shutil.copy2(os.path.join(bin_dir, program), work)
        if launch.fifo:
            os.mkfifo(os.path.join(work, "my_pipe"), 0o666)
        if launch.regular_file:
            with open(os.path.join(work, "my_pipe"), "w") as regular:
                regular.write("a regular file, no FIFO\n")
        try:
            for start in launch.starts:
                command = ["strace", "-f", "-ttt", "-T", "-y", "-s", "256",
                           "-e", "trace=" + (start.trace or TRACED)]
                for inject in start.inject:
                    command += ["-e", "inject=" + inject]
                command += ["-o", os.path.join(work, start.who + ".trace"), "--", *start.command]
                process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL,
                                           stdout=output.writing, stderr=output.writing)
                started.append(process)
                if start.then_wait:
                    _wait_until_blocked(process, start.who)
                    time.sleep(start.then_wait)
            for process, start in zip(reversed(started), reversed(launch.starts)):
                _finish(process, start.who)
        finally:
            for process in started:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        printed = output.read_all()
        traces = {}
        for start in launch.starts:
            path = os.path.join(work, start.who + ".trace")
            try:
                with open(path, encoding="utf-8", errors="replace") as trace:
                    traces[start.who] = trace.read()
            except OSError:
                raise Failed(f"strace left no trace of {start.who}") from None
    parsed = [parse(f"of {who}", text) for who, text in traces.items()]
    return Run(strace_log.merge(*parsed), printed, traces, output.note)

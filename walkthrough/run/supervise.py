"""Process supervision: whatever the walkthrough runs (strace, the
programs, whatever they start) goes into a process group of its own,
which is ended whole on every way out: a time-out, Ctrl-C, an error, the
end of the run. The walkthrough is also their subreaper, so that a
program that leaves the group is still found and ended. And the terminal
(or pipe) the programs write to, which the walkthrough reads as they run.
"""

import ctypes
import os
import pty
import signal
import subprocess
import time
from typing import List, Optional, Sequence, Tuple

TIMEOUT = 10  # seconds for any one wait on what was started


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


# --- What /proc says of a process -----------------------------------------------------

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

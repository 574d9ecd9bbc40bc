"""What one run of a command gives, whichever source recorded it: its
events, what it printed, what it was given, where it was stopped; and how
it can fail."""

import errno
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from ..events import calls, sourcelines

TIMEOUT = 10  # seconds for any one run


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
    command: List[str] = field(default_factory=list)  # as it was given, where known
    timeout: float = 0.0  # the time-out it was run with
    lines: Optional[sourcelines.Lines] = None  # the source lines of its calls, where looked for
    recorder: str = "strace"  # which source ran: "strace" or "ebpf"
    why: str = ""  # why strace ran, where the eBPF recorder was not asked for or cannot run
    lost: int = 0  # events the eBPF recorder lost


def first_exec_failure(events: List[calls.Event]) -> str:
    """What kept the first program from starting: its first exec failed, and
    no later one of the same process (as a search of PATH makes) did not."""
    first = next((e for e in events if e.kind == "call" and e.name == "execve"), None)
    if first is None or not first.failed or any(
            e.kind == "call" and e.name == "execve" and not e.failed and e.pid == first.pid
            for e in events):
        return ""
    return f"{os.strerror(getattr(errno, first.errno, 0)).lower()} ({first.errno})"


def recorded_words(result: Run) -> str:
    """Which source gave the calls, and why it was strace."""
    if result.recorder == "ebpf":
        words = "recorded in the kernel by eBPF (pipes-trace)"
        return words + (f"; it lost {result.lost} events" if result.lost else "")
    return "recorded by strace" + (f": {result.why}" if result.why else "")

"""Runs a command under the eBPF recorder (pipes-trace) instead of
strace: the kernel reports each call without stopping anyone, so the
command runs at nearly its own speed. Where the recorder cannot run here,
cannot() says why, in the words the header keeps; the run is strace's."""

import json
import os
import signal
import tempfile
import time
from typing import Optional, Sequence

from . import files
from ..events import calls
from ..events import recorded
from .supervise import Group, Output

ENV = "WALKTHROUGH_RECORDER"  # where the launchers say the recorder lies
BTF = "/sys/kernel/btf/vmlinux"
CAP_PERFMON, CAP_BPF, CAP_SYS_ADMIN = 38, 39, 21
SETUP_FAILED = 125  # the recorder's status where it could not load or attach
STOP_SECONDS = 10  # for the recorder to stop the command and write the rest


def program() -> str:
    """The recorder's path, or "" where it was not built."""
    path = os.environ.get(ENV, "")
    return path if path and os.access(path, os.X_OK) else ""


def _capabilities() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return int(line.split()[1], 16)
    except (OSError, ValueError, IndexError):
        pass
    return 0


def cannot(source_lines: bool = False, injects: bool = False) -> str:
    """Why the recorder cannot run this, or "" where it can: the reason
    the header gives for strace."""
    if injects:
        return "the scenario injects faults, which only strace can"
    if source_lines:
        return "source lines are wanted, which only strace -k gives"
    if not program():
        return "the eBPF recorder was not built"
    if not os.path.exists(BTF):
        return f"no {BTF}: the kernel has no BTF for the recorder"
    caps = _capabilities()
    if not (caps >> CAP_BPF & 1 and caps >> CAP_PERFMON & 1) and not caps >> CAP_SYS_ADMIN & 1:
        return "no CAP_BPF and CAP_PERFMON (run as root to record with eBPF)"
    return ""


def choose(asked: str, lines_wanted: bool):
    """(the source to run, why it is strace): "auto" is the recorder
    wherever it can run, strace otherwise."""
    if asked == "strace":
        return "strace", "--recorder strace was asked for"
    if asked == "ebpf":
        return "ebpf", ""
    why = cannot(source_lines=lines_wanted)
    return ("strace", why) if why else ("ebpf", "")


def attempt(asked: str, lines_wanted: bool, said: str, command: Sequence[str],
            timeout: float, keep: Optional[str], on_stop):
    """(the run, None) under the recorder where it is chosen and starts;
    (None, why strace runs instead) otherwise."""
    from .runs import Failed
    chosen, why = choose(asked, lines_wanted)
    if chosen != "ebpf":
        return None, why
    try:
        made = run(command, timeout, keep, on_stop)
    except Unavailable as error:
        if asked == "ebpf":
            raise Failed(str(error)) from None
        return None, f"the eBPF recorder could not start: {error}"
    from ..events import sourcelines
    notes = ["the eBPF recorder sees no call stacks: the source lines are not known."] \
        if lines_wanted else [said] if said else []
    made.lines = sourcelines.Lines(notes=notes)
    return made, ""


class Unavailable(Exception):
    """The recorder could not load or attach here, before the command ran."""


def run(command: Sequence[str], timeout: float, keep: Optional[str] = None, on_stop=None,
        ring_kb: int = 0):
    """The command under the recorder, in the caller's folder with the
    caller's standard input, its output to a terminal of the walkthrough's
    own; stopped after `timeout` seconds, the records as they stood then."""
    from .runs import Failed, Run, first_exec_failure
    output = Output()
    folder = os.getcwd()
    stopped = None
    with tempfile.TemporaryDirectory(prefix="walkthrough-") as work, Group() as group:
        path = os.path.join(work, "record")
        argv = [program(), "-o", path] + (["--ring-kb", str(ring_kb)] if ring_kb else []) + \
            ["--", *command]
        try:
            group.start(argv, cwd=folder, stdin=None, stdout=output.writing,
                        stderr=output.writing, hand_terminal=True)
        except OSError as error:
            raise Failed(f"cannot start the recorder: {error.strerror or error}") from None
        output.close_writing()
        deadline = time.monotonic() + timeout
        while True:
            status = group.wait(0.02)
            output.drain()
            if status is not None:
                break
            if time.monotonic() > deadline:
                stopped = time.monotonic()
                if on_stop is not None:
                    on_stop(group.pid)
                group.process.send_signal(signal.SIGTERM)  # it stops and ends the command
                status = group.wait(STOP_SECONDS)
                break
        group.end()
        printed = output.read_all()
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as record:
                text = record.read()
        except OSError:
            text = ""
    if status == SETUP_FAILED and not text.count("\n") > 1:
        raise Unavailable((printed.strip().splitlines() or ["the recorder failed"])[-1]
                          .removeprefix("pipes-trace: "))
    made = read(text, "of the run")
    printed = "\n".join(line for line in printed.split("\n")
                        if not line.startswith("pipes-trace: lost "))
    if why := first_exec_failure(made.events):
        raise Failed(f"cannot run {command[0]}: {why}")
    result = Run(made.events, printed, text, output.note, made.given, stopped)
    result.kinds = {**files.kinds_now(made.events, folder), **made.kinds}
    result.command, result.timeout = list(command), timeout
    result.recorder, result.lost = "ebpf", made.lost
    if keep:
        files.write_whole(keep, header(result, made) + body(text))
    return result


def read(text: str, name: str) -> recorded.Recorded:
    try:
        return recorded.read(text.splitlines(True))
    except recorded.FormError as error:
        raise files.Unusable(f"cannot read the record {name}: {error}") from None


def body(text: str) -> str:
    """The records without their header."""
    return text.split("\n", 1)[1] if "\n" in text else ""


def header(result, made: recorded.Recorded) -> str:
    """The recorder's header with what a replay needs beside it: the
    command as given, the time-out, where it was stopped, what paths were."""
    data = dict(made.header)
    data.update({"command": list(result.command), "timeout": result.timeout,
                 "stopped": result.stopped, "kinds": result.kinds, "lost": made.lost,
                 "recorder": "ebpf"})
    return recorded.HEADER + json.dumps(data, ensure_ascii=False) + "\n"


def kept(path: str, text: str):
    """A run kept with --trace under the recorder."""
    from .runs import Run, TIMEOUT
    made = read(text, path)
    if not made.events:
        raise files.Unusable(f"{path} holds no record: not one call")
    result = Run(made.events, trace=text, given=made.given)
    data = made.header
    result.command = [str(w) for w in data.get("command", [])]
    result.timeout = float(data.get("timeout") or TIMEOUT)
    result.stopped = data.get("stopped")
    result.kinds = {**made.kinds, **{str(k): str(v) for k, v in data.get("kinds", {}).items()}}
    result.recorder, result.lost = "ebpf", made.lost
    return result


def lost_words(lost: int) -> str:
    """What a run with a loss says in its first lines, and in its summary."""
    return (f"the eBPF recorder lost {lost} event{'s' if lost != 1 else ''} (its ring buffer "
            "was full): what follows may be incomplete")


# Where the two sources meet: a kept file is told by its first line.
def is_recorded(text: str) -> bool:
    return recorded.is_recorded(text) and not text.startswith(calls.HEADER)

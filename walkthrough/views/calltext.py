"""strace's text of a call, made short enough for a row to read: labels
as a reader knows them, clone's and sigaction's noise left out, and a
call that waits as it stood when it began."""

import re

from ..events import calls
from ..events.calls import Event, READS, WAITS


def _short_label(label: str) -> str:
    """What -y shows for a descriptor, as a reader wants it."""
    if label.startswith("/dev/pts/") or label.startswith("/dev/tty"):
        return "terminal"
    if label.startswith("/") and label != "/dev/null":
        return label.rsplit("/", 1)[-1]
    return label


def shorten(text: str) -> str:
    text = calls.readable(text)
    text = re.sub(r"<([^<>]*)>(?:\(([a-z][a-z ]*)\))?",
                  lambda m: "<" + _short_label(m[1]) + (f" ({m[2]})" if m[2] else "") + ">",
                  text)
    text = re.sub(r"AT_FDCWD<[^>]*>", "AT_FDCWD", text)
    text = re.sub(r", sa_restorer=0x[0-9a-f]+", "", text)
    text = re.sub(r"0x[0-9a-f]+ (/\* \d+ vars \*/)", r"\1", text)
    text = re.sub(r"\{st_mode=([^,}]*)[^}]*\}", r"{st_mode=\1, ...}", text)
    text = re.sub(r"\{si_signo=SIG\w+, si_code=(\w+), si_pid=(\d+), [^}]*si_status=(\w+)[^}]*\}",
                  r"{\1, si_pid=\2, si_status=\3}", text)
    text = re.sub(r"\{si_signo=(SIG\w+), si_code=(\w+), si_pid=(\d+), [^}]*\}",
                  r"{\2, si_pid=\3}", text)
    text = re.sub(r"child_stack=NULL, ", "", text)
    text = re.sub(r", child_tidptr=0x[0-9a-f]+", ", ...", text)
    return text


def call_text(event: Event) -> str:
    if event.kind == "call":
        if event.pending:
            return begun_text(event)
        head = "... " if event.before else ""
        return shorten(f"{head}{event.name}({event.args}) = {event.result or '?'}")
    if event.kind == "signal":
        return shorten(f"--- {event.name} {event.args} ---")
    if event.kind == "stopped":
        return f"--- stopped by {event.name} ---"
    if event.kind == "exited":
        return f"+++ exited with {event.status} +++"
    if event.kind == "superseded":
        return f"+++ superseded by execve in pid {event.value} +++"
    if event.kind == "detached":
        return "<detached ...>"
    return f"+++ killed by {event.name}{' (core dumped)' if event.core else ''} +++"


def begun_text(event: Event) -> str:
    """A call that waits, as it stood when it began: what comes back (the
    bytes read, the child's status) is not there yet."""
    args = event.args
    if event.name in READS:
        # The bytes, or the buffer's address while nothing is in it yet.
        args = re.sub(r'"(?:[^"\\]|\\.)*"\.{0,3}|(?<=, )0x[0-9a-f]+(?=, )', "...", args,
                      count=1)
    elif event.name in WAITS:
        args = ", ".join([a for a in calls.split(args) if a][:2]) + ", ..."
    return shorten(f"{event.name}({args.rstrip(', ')}) ...")



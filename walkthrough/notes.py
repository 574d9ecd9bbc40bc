"""A note in plain words for every row of a walkthrough, written from its
event and from what the event did to the descriptor tables."""

from __future__ import annotations  # Step, from steps, which imports this

import re
from typing import Dict, List, Optional

import fds
from strace_log import Event


def quoted_bytes(event: Event) -> str:
    """The bytes a call shows between quotes, as strace wrote them."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', event.args)
    return match[1] if match else ""


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def _signal_action(text: str) -> str:
    if text == "NULL":
        return ""
    handler = re.search(r"sa_handler=(\w+)", text)
    return handler[1] if handler else ""


class Notes:
    """Writes each row's note from its event and what it did to the tables."""

    def __init__(self, events: List[Event], names: Dict[int, str], held: str):
        self.events = events
        self.names = names
        self.held = held
        self.parents = {child: e.pid for child, e in fds.forks(events).items()}
        self.ignored: Dict[int, set] = {}  # pid -> signals it ignores

    def _parent(self, pid: int) -> str:
        return self.names.get(self.parents.get(pid, -1), "its parent")

    def _child_exec(self, child: int) -> Optional[Event]:
        return next((e for e in self.events if e.pid == child and e.name == "execve"
                     and not e.failed), None)

    def note(self, step: Step, tables: fds.Tables) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = tables.processes.get(e.pid)
        if e.kind == "signal":
            if e.name == "SIGCHLD":
                return f"the kernel tells {who} that its child has ended"
            if e.name in self.ignored.get(e.pid, set()):
                return f"{e.name} comes with it; {who} ignores it and goes on"
            return f"{e.name} arrives"
        if e.kind in ("exited", "killed"):
            how = f"with status {e.status}" if e.kind == "exited" else f"by {e.name}"
            text = f"{who} has ended {how}"
            ends = [f"{fd} ({name})" for fd, name in effect.released if name]
            if ends:
                text += "; the kernel closes all it held, with it " + ", ".join(ends)
            return text
        name = e.name
        if name == "execve":
            return self._execve(step, tables)
        if name == "close":
            return self._close(step)
        if name == "mknodat":
            path = re.search(r'"([^"]*)"', e.args)
            what = path[1] if path else "it"
            if e.errno == "EEXIST":
                return f"{what} is there already, which is fine"
            if e.failed:
                return f"fails: {e.errno}"
            return f"makes the FIFO {what} (mode 0666 less the umask)"
        if e.failed and name not in ("write",):
            return f"fails: {e.errno}"
        if name == "pipe2":
            match = re.match(r"\[(\d+)<[^>]*>, (\d+)<", e.args)
            ends = f"{match[1]} reads, {match[2]} writes" if match else "two ends"
            closes = "both close on exec" if "O_CLOEXEC" in e.args else "neither closes on exec"
            return f"the pipe: {ends}; {closes}"
        if name in fds.FORKS:
            if step.begins:
                if name == "vfork":
                    return (f"starts the child, which runs in {who}'s memory until its exec; "
                            f"{who} waits until then")
                return "starts a child, with a copy of its descriptors"
            if name == "vfork":
                if self._child_exec(e.value) is not None:
                    return f"the child {e.value} has made its exec: {who} goes on"
                return f"the child {e.value} has given up: {who} goes on"
            return f"the child {e.value} has a copy of every descriptor"
        if name in ("dup2", "dup3"):
            if effect.thing is None:
                return "copies a descriptor"
            target = fds.STANDARD.get(e.value, f"descriptor {e.value}")
            return f"{fds.end_words(effect.mode, effect.thing)} becomes its {target}, " \
                   f"descriptor {e.value}" if e.value in fds.STANDARD else \
                f"{fds.end_words(effect.mode, effect.thing)} is now descriptor {e.value} too"
        if name == "rt_sigaction":
            return self._sigaction(step, process)
        if name == "rt_sigprocmask":
            where = " in the child" if process and process.shares_memory else ""
            return f"no signal blocked{where}" if "[]" in e.args else f"sets its signal mask{where}"
        if name == "fcntl":
            if "F_DUPFD" in e.args:
                return f"moves descriptor {effect.fd} to {e.value}, above 2"
            if "F_SETFD" in e.args:
                return "marks it close-on-exec" if "FD_CLOEXEC" in e.args \
                    else "clears its close-on-exec flag"
            return "looks at a descriptor's flags"
        if name in ("openat", "open"):
            return self._open(step)
        if name in ("newfstatat", "fstat", "statx"):
            return self._stat(step)
        if name == "write":
            return self._write(step)
        if name == "read":
            if step.begins:
                return "waits in its read until bytes or end of file come"
            if e.value == 0:
                return "end of file: no writer is left"
            held = f" {effect.after[2]} bytes stay in it" if effect.after[2] else ""
            return f"its one read: the {e.value} bytes of the message in one piece" + \
                (";" + held if held else "")
        if name in ("waitid", "wait4"):
            if step.begins:
                return "waits for the child to end"
            match = re.search(r"si_code=(\w+).*?si_status=(\w+)", e.args)
            if match and match[1] == "CLD_EXITED":
                return f"the child has ended with status {match[2]}: {who} reaps it"
            if match:
                return f"the child was ended by {match[2]}: {who} reaps it"
            return "the child has ended"
        if name == "exit_group":
            return f"ends with status {e.args}"
        return ""

    def _execve(self, step: Step, tables: fds.Tables) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = tables.processes.get(e.pid)
        if e.failed:
            if process is not None and process.shares_memory:
                return (f"the exec fails ({e.errno}); the child leaves the error number in the "
                        f"memory it shares with {self._parent(e.pid)}")
            return f"the exec fails ({e.errno})"
        if process is None or process.parent is None or process.execs > 1:
            return f"{who} starts"
        text = f"the child becomes {_program_path(e)}"
        if effect.dropped:
            fds_ = " and ".join(str(fd) for fd in effect.dropped)
            text += f"; close-on-exec drops its {fds_}"
            after = tables.snapshot()
            for thing in after.things:
                writers = thing.writing_processes()
                if thing.kind == "pipe" and len(writers) == 1:
                    text += f", so the writing end is {writers[0]}'s alone"
        return text

    def _close(self, step: Step) -> str:
        e, effect = step.event, step.effect
        thing = effect.thing
        if thing is None:
            return f"fails: {e.errno}" if e.failed else "closes a descriptor"
        if effect.fd in fds.STANDARD and not thing.made:
            return f"the C library closes {fds.STANDARD[effect.fd]} as the program ends"
        if effect.mode == "path":
            return f"lets go of its O_PATH hold on {thing.name}"
        text = f"closes {fds.end_words(effect.mode, thing)}"
        if not thing.channel:
            return text
        readers, writers, _ = effect.after
        if effect.before[1] > 0 and writers == 0:
            if readers:
                return text + ": no writer is left, so behind the message the reader sees " \
                              "end of file"
            return text + ": no one has it open any more"
        if effect.before[0] > 0 and readers == 0:
            if writers:
                return text + ": no reader is left, so a write now fails with EPIPE"
            return text + ": no one has it open any more"
        return text + f"; {_plural(writers, 'writer')} and {_plural(readers, 'reader')} left"

    def _sigaction(self, step: Step, process: Optional[fds.Process]) -> str:
        e, who = step.event, step.who
        match = re.match(r"(SIG\w+), (NULL|\{[^}]*\}), (NULL|\{[^}]*\})", e.args)
        if not match:
            return "sets how a signal is handled"
        signal, new, old = match[1], _signal_action(match[2]), _signal_action(match[3])
        child = process is not None and process.shares_memory
        if not new:
            how = {"SIG_DFL": "by default", "SIG_IGN": "ignored"}.get(old, "caught")
            return f"asks how {signal} is handled: {how}"
        if new == "SIG_IGN":
            self.ignored.setdefault(e.pid, set()).add(signal)
            if child:
                return f"{signal} ignored again for the child, as {self._parent(e.pid)} " \
                       "was given it"
            if signal == "SIGPIPE":
                return "ignores SIGPIPE: a reader that has gone shows as a failed write"
            return f"ignores {signal}"
        self.ignored.setdefault(e.pid, set()).discard(signal)
        if new == "SIG_DFL" and old == "SIG_DFL" and not child:
            why = f", so that {who} can wait for its child" if signal == "SIGCHLD" else ""
            return f"sets {signal} to its default, as it was already{why}"
        if new == "SIG_DFL":
            if child:
                return f"{signal} back to {self._parent(e.pid)}'s own for the child" \
                    if old == "SIG_IGN" or signal == "SIGCHLD" else \
                    f"{signal} back to its default for the child"
            if signal == "SIGCHLD":
                return f"SIGCHLD back to its default, so that {who} can wait for its child"
            return f"{signal} back to its default"
        return f"catches {signal}"

    def _open(self, step: Step) -> str:
        e, effect = step.event, step.effect
        path = re.search(r'"([^"]*)"', e.args)
        name = path[1] if path else "it"
        if effect.thing is not None:
            name = effect.thing.name
        if e.failed:
            return f"fails: {e.errno}"
        if "O_PATH" in e.args:
            return f"takes hold of {name} without opening it for reading or writing"
        fifo = effect.thing is not None and effect.thing.kind == "fifo"
        through = "/proc/self/fd/" in e.args
        how = "writing" if effect.mode == "write" else "reading"
        if not fifo:
            return f"opens {name} for {how}"
        other = "reader" if effect.mode == "write" else "writer"
        what = f"that very FIFO, through /proc, for {how}" if through else f"{name} for {how}"
        if step.begins:
            return f"opens {what}: waits until a {other} opens it too"
        held = f"; {self.held}" if e.held and self.held else ""
        if step.ends:
            return f"a {other} has opened {name} too: the open returns {e.value}{held}"
        return f"opens {what}: a {other} waits in its open already, so this one returns " \
               f"at once{held}"

    def _stat(self, step: Step) -> str:
        e, effect = step.event, step.effect
        kind = re.search(r"st_mode=(S_IF\w+)", e.args)
        what = {"S_IFIFO": "a FIFO", "S_IFREG": "a regular file, no FIFO",
                "S_IFDIR": "a directory", "S_IFCHR": "a character device"}.get(
                    kind[1] if kind else "", "something")
        if effect.fd == 1 and effect.thing is not None and not effect.thing.made:
            printing = "a terminal, so it prints line by line" if "S_IFCHR" in e.args \
                else "no terminal, so it prints when it ends"
            return f"the C library looks at standard output: {printing}"
        if effect.mode == "path":
            return f"checks what it holds: {what}"
        return f"checks what its open gave it: {what}"

    def _write(self, step: Step) -> str:
        e, effect = step.event, step.effect
        data = quoted_bytes(e)
        thing = effect.thing
        if thing is not None and thing.made and thing.channel:
            if e.errno == "EPIPE":
                return f"fails with EPIPE: no reader has {thing.name if thing.kind != 'pipe' else 'the pipe'} " \
                       "open any more"
            if e.failed:
                return f"fails: {e.errno}"
            where = "the pipe" if thing.kind == "pipe" else thing.name
            return f"the message, all {e.value} bytes in one write: they wait in {where}"
        if e.failed:
            return f"fails: {e.errno}"
        if data.count("\\n") > 1:
            return f"its {data.count(chr(92) + 'n')} lines in one write, kept by the C library " \
                   "until the end"
        if data.startswith("starting C program!"):
            return "its start line"
        if data.startswith("Error"):
            return "its failure line, in one write"
        return "its result line"


def _program_path(event: Event) -> str:
    match = re.match(r'"([^"]*)"', event.args)
    return match[1] if match else "a new program"

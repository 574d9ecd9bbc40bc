"""A note in plain words for every row of a walkthrough, written from its
event and from what the event did to the descriptor tables."""

from __future__ import annotations  # Step, from steps, which imports this

import re
from collections import Counter
from typing import Dict, List, Optional

import calls
from calls import Event, EXECS, FORKS, OPENS, READS, WRITES
from model import STANDARD, Effect, Model, Process, Thing
from views import thing_end_words
from wording import plural


def quoted_bytes(event: Event) -> str:
    """The bytes a call shows between quotes, as strace wrote them."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', event.args)
    return match[1] if match else ""


def _signal_action(text: str) -> str:
    if text == "NULL":
        return ""
    handler = re.search(r"sa_handler=(\w+)", text)
    return handler[1] if handler else ""


def _what_ends(effect: Effect) -> str:
    return ", ".join(f"{fd} ({thing_end_words(slot.mode, slot.thing)})"
                     for fd, slot in effect.released if slot.thing.made or slot.thing.channel)


def asked(event: Event) -> Optional[int]:
    """How many bytes a read asked for, where its arguments say."""
    if event.name in ("read", "pread64", "recvfrom"):
        count = event.arg(2)
        return int(count) if count.isdigit() else None
    if event.name in ("readv", "preadv", "preadv2"):
        lengths = re.findall(r"iov_len=(\d+)", event.arg(1))
        return sum(int(n) for n in lengths) if lengths else None
    return None


class Notes:
    """Writes each row's note from its event and what it did to the tables."""

    def __init__(self, events: List[Event], held: str, terse: bool = False):
        self.events = events
        self.held = held
        self.terse = terse  # a few words each, for a run of any command on one screen
        self.execs = {e.pid for e in events if e.kind == "call" and e.name in EXECS
                      and not e.failed}
        # Where a run makes more than one pipe, each is named.
        self.many = sum(1 for e in events if e.kind == "call" and e.name in
                        ("pipe", "pipe2", "socketpair", "mknodat", "mknod")) > 1

    def _parent(self, process: Optional[Process], model: Model) -> str:
        parent = model.process(process.parent) if process and process.parent else None
        return parent.name if parent is not None else "its parent"

    def note(self, step, model: Model) -> str:
        if self.terse:
            short = self._terse(step, model)
            if short is not None:
                return short
        return self._note(step, model)

    def _terse(self, step, model: Model) -> Optional[str]:
        """The few words a row of any command needs; None for the full note."""
        e, effect = step.event, step.effect
        thing = effect.thing
        if e.kind != "call" or e.failed or e.pending or step.begins:
            return None
        name = e.name
        if name in ("pipe", "pipe2") and thing is not None:
            match = re.match(r"\[(\d+)<[^>]*>, (\d+)<", e.args)
            closes = ", both close-on-exec" if "O_CLOEXEC" in e.args else ""
            return f"{thing.name}: {match[1]} reads, {match[2]} writes{closes}" if match \
                else None
        if name in FORKS and "CLONE_THREAD" not in calls.clone_flags(e) and \
                "CLONE_VFORK" not in calls.clone_flags(e):
            shared = "CLONE_FILES" in calls.clone_flags(e)
            return f"child {e.value}: " + ("the same table" if shared else
                                            "a copy of every descriptor")
        if name == "close" and thing is not None and thing.channel:
            end = {"read": "reading end", "write": "writing end"}.get(effect.mode, "end")
            if not effect.counts.get(thing.key):
                others = _others(model, thing, effect.mode, step.pid, effect.fd)
                return f"its {end}; still held by {others}" if others else f"its {end}"
            readers, writers, _ = effect.after
            if thing.kind == "socketpair":
                return f"its end; open files of each end: {readers} and {writers}"
            if effect.before[1] > 0 and writers == 0 and readers:
                return f"the last writer: a reader sees end of file once {thing.name} is empty"
            if effect.before[0] > 0 and readers == 0 and writers:
                return "the last reader: a write now fails with EPIPE"
            if readers == 0 and writers == 0:
                return f"the last open file of {thing.name}: it is gone"
            return f"its {end}; readers {readers}, writers {writers} left"
        if name in ("dup2", "dup3") and thing is not None and e.value in STANDARD:
            return f"{thing_end_words(effect.mode, thing).replace('the pipe', thing.name)} " \
                   f"becomes its {STANDARD[e.value]}"
        if name in EXECS:
            return None
        if name in READS and thing is not None and thing.channel:
            if e.value == 0:
                return "asks for no bytes" if asked(e) == 0 else "end of file"
            return plural(e.value, "byte")
        if name in WRITES and thing is not None and thing.channel:
            return f"{plural(e.value or 0, 'byte')} into {thing.name}"
        return None

    def _note(self, step, model: Model) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = model.process(step.pid)
        if e.kind == "signal":
            return self._signal(step, process, model)
        if e.kind == "stopped":
            return f"{who} stops, as {e.name} asks, until a SIGCONT"
        if e.kind in ("exited", "killed"):
            how = f"with status {e.status}" if e.kind == "exited" else f"by {e.name}"
            text = f"{who} has ended {how}"
            ends = _what_ends(effect)
            if ends:
                text += "; the kernel closes all it held, with it " + ends
            return text
        if e.kind == "superseded":
            return f"thread {e.value}'s exec ends every other thread of the process, this one " \
                   f"too; the process goes on under its own pid, {e.pid}, as the new program"
        if e.kind == "detached":
            return "strace has let go of it: what it does from here is not in the trace"
        if e.pending and not step.ends:
            return self._pending(step)
        if e.before:
            return "a call begun before the trace: only its return is seen"
        if e.interrupted:
            again = "the kernel starts it again after the signal" if e.restart is not None \
                else "it fails with EINTR"
            return f"interrupted by a signal: {again}"
        name = e.name
        if e.restarted and name in OPENS and not step.ends:
            return self._open(step) + " (the interrupted open, again)"
        if name in EXECS:
            return self._execve(step, process, model)
        if name == "close":
            return self._close(step, model)
        if name == "close_range":
            return self._close_range(step)
        if name == "mknodat":
            return self._mknod(step, model)
        if e.failed and name not in WRITES:
            return f"fails: {e.errno}"
        if name in ("pipe", "pipe2"):
            match = re.match(r"\[(\d+)<[^>]*>, (\d+)<", e.args)
            ends = f"{match[1]} reads, {match[2]} writes" if match else "two ends"
            closes = "both close on exec" if "O_CLOEXEC" in e.args else "neither closes on exec"
            which = f"a pipe, {effect.thing.name}" if self.many and effect.thing else "the pipe"
            return f"{which}: {ends}; {closes}"
        if name == "socketpair":
            match = re.search(r"\[(\d+)<[^>]*>, (\d+)<", e.args)
            ends = f"{match[1]} and {match[2]}" if match else "two ends"
            return f"a socket pair: {ends}, each end reads and writes"
        if name in FORKS:
            return self._fork(step, process)
        if name in ("dup", "dup2", "dup3"):
            if effect.thing is None:
                return "copies a descriptor"
            what = thing_end_words(effect.mode, effect.thing)
            if e.value in STANDARD:
                return f"{what} becomes its {STANDARD[e.value]}, descriptor {e.value}"
            return f"{what} is now descriptor {e.value} too"
        if name == "rt_sigaction":
            return self._sigaction(step, process, model)
        if name == "rt_sigprocmask":
            where = " in the child" if process and process.shares_memory else ""
            if "SIG_SETMASK, []" in e.args:
                return f"no signal blocked{where}"
            return f"sets its signal mask{where}"
        if name == "fcntl":
            return self._fcntl(step)
        if name == "ioctl" and e.arg(1) in ("FIOCLEX", "FIONCLEX", "FIONBIO"):
            return {"FIOCLEX": "marks it close-on-exec",
                    "FIONCLEX": "clears its close-on-exec flag: a child's exec keeps it",
                    "FIONBIO": "sets O_NONBLOCK on its open file, for every descriptor "
                               "of it"}[e.arg(1)]
        if name in calls.SPLICES:
            return self._splice(step)
        if name == "pidfd_getfd":
            origin = model.process(step.pid).table.slots.get(e.value) if e.value else None
            whose = f" {origin.origin.parent}'s" if origin is not None and \
                origin.origin.parent else " another process's"
            return f"a copy of{whose} descriptor {calls.fd(e.arg(1))[0]}, as its {e.value}: " \
                   "the same open file, so no new reader or writer"
        if name in ("pidfd_open",):
            return f"a descriptor that stands for process {e.arg(0)}"
        if name == "unshare":
            return "takes a copy of its descriptor table for itself alone"
        if name in OPENS:
            return self._open(step)
        if name in ("newfstatat", "fstat", "statx"):
            return self._stat(step)
        if name in WRITES:
            return self._write(step, model)
        if name in READS:
            return self._read(step)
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
        if name == "exit":
            return "this thread ends"
        return ""

    def _fcntl(self, step) -> str:
        e, effect = step.event, step.effect
        command = e.arg(1)
        if command in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
            closes = ", close-on-exec" if command == "F_DUPFD_CLOEXEC" else ""
            return f"copies descriptor {effect.fd} to {e.value}, the lowest free from " \
                   f"{e.arg(2)}{closes}"
        if command == "F_SETFD":
            return "marks it close-on-exec" if "FD_CLOEXEC" in e.arg(2) or e.arg(2) == "1" \
                else "clears its close-on-exec flag: a child's exec keeps it"
        if command == "F_SETFL":
            on = "O_NONBLOCK" in calls.flags(e.arg(2))
            return ("sets" if on else "clears") + " O_NONBLOCK on its open file, for every " \
                "descriptor of it"
        if command in ("F_GETFD", "F_GETFL"):
            return "looks at a descriptor's flags"
        if command == "F_SETPIPE_SZ":
            return f"the pipe now holds up to {e.value} bytes"
        if command.startswith("0x403"):  # F_DUPFD_QUERY, which this strace does not name
            return "asks whether two descriptors lead to one open file: " + \
                ("they do" if e.value == 1 else "they do not")
        return f"fcntl {command}"

    def _splice(self, step) -> str:
        e = step.event
        if e.failed:
            return f"fails: {e.errno}"
        count = plural(e.value or 0, "byte")
        return {"splice": f"moves {count} from one descriptor to the other, inside the kernel",
                "tee": f"copies {count} from one pipe to another; the first keeps them",
                "vmsplice": f"{count} between its memory and the pipe",
                "sendfile": f"copies {count} from a file to the other descriptor",
                "copy_file_range": f"copies {count} between the two files"}[e.name]

    def _pending(self, step) -> str:
        e = step.event
        if e.name in READS:
            return "waits in its read; the trace ends before it returns"
        if e.name in WRITES:
            return "waits in its write: the pipe has no room; the trace ends before it returns"
        if e.name in OPENS:
            return self._open(step) + "; the trace ends before it returns"
        if e.name in ("waitid", "wait4"):
            return "waits for a child to end; the trace ends before it does"
        return "the trace ends before this call returns"

    def _signal(self, step, process: Optional[Process], model: Model) -> str:
        e, who = step.event, step.who
        if e.name == "SIGCHLD":
            return f"the kernel tells {who} that its child has ended"
        sender = re.search(r"si_pid=(\d+)", e.args)
        own = sender is not None and int(sender[1]) == e.pid
        if e.name == "SIGPIPE":
            why = f"the kernel sends it for {who}'s own write, so si_pid is {who}'s own pid " \
                  f"({e.pid})" if own else "the kernel sends it for a write with no reader left"
            action = process.signals.actions.get("SIGPIPE") if process is not None else None
            if action == "ignore":
                return f"SIGPIPE comes with the failed write: {why}; {who} ignores it and goes on"
            if action == "catch":
                return f"SIGPIPE: {why}; {who} catches it, and its handler runs"
            return f"SIGPIPE: {why}; by default it ends {who}"
        action = process.signals.actions.get(e.name) if process is not None else None
        if action == "ignore":
            return f"{e.name} comes; {who} ignores it and goes on"
        if action == "catch":
            return f"{e.name} comes; {who} catches it, and its handler runs"
        return f"{e.name} arrives"

    def _fork(self, step, process: Optional[Process]) -> str:
        e, who = step.event, step.who
        flags = calls.clone_flags(e)
        if "CLONE_THREAD" in flags:
            return "starts a thread: it shares the descriptor table"
        shares = "CLONE_FILES" in flags
        vfork = "CLONE_VFORK" in flags
        if step.begins or (step.phase == "whole" and not vfork):
            if vfork:
                return (f"starts the child, which runs in {who}'s memory until its exec; "
                        f"{who} waits until then")
            if shares:
                return "starts a child that shares its descriptor table"
            return "starts a child, with a copy of its descriptors"
        if vfork:
            if e.value in self.execs:
                return f"the child {e.value} has made its exec: {who} goes on"
            return f"the child {e.value} has ended without an exec: {who} goes on"
        return f"the child {e.value} has a copy of every descriptor"

    def _mknod(self, step, model: Model) -> str:
        e = step.event
        folder, what = calls.path_of(e)
        what = what or "it"
        if e.errno == "EEXIST":
            # Only what the trace showed before this row: a FIFO made, or seen.
            known = model.things.get(calls.joined(folder, what))
            if known is not None and known.kind == "fifo":
                return f"{what} is there already, a FIFO, as the trace showed before: " \
                       "mknodat leaves it be"
            return f"{what} is there already: mknodat leaves it be, whatever it is, and what " \
                   "comes next shows what it is"
        if e.failed:
            return f"fails: {e.errno}"
        return f"makes the FIFO {what} (mode 0666 less the umask)"

    def _execve(self, step, process: Optional[Process], model: Model) -> str:
        e, effect = step.event, step.effect
        if e.failed:
            if process is not None and process.shares_memory:
                return (f"the exec fails ({e.errno}); the child leaves the error number in the "
                        f"memory it shares with {self._parent(process, model)}")
            return f"the exec fails ({e.errno})"
        if process is None or process.first and process.execs <= 1:
            return f"{process.name if process else 'it'} starts"
        text = f"becomes {_program_path(e)}" if process.execs > 1 or process.parent is None \
            else f"the child becomes {_program_path(e)}"
        if effect.dropped:
            fds_ = " and ".join(str(fd) for fd in effect.dropped)
            text += f"; close-on-exec drops its {fds_}"
            # Of the pipes it let go of: where one process alone writes now.
            for key in sorted(effect.keys):
                thing = model.things[key]
                writers = sorted({h.who for h in model.holders(thing)
                                  if h.mode in ("write", "both")})
                if thing.kind == "pipe" and len(writers) == 1:
                    text += f", so the writing end is {writers[0]}'s alone"
        kept = [fd for fd, s in sorted(process.table.slots.items())
                if fd > 2 and s.thing.channel]
        if kept:
            text += "; it keeps " + ", ".join(
                f"{fd} ({thing_end_words(process.table.slots[fd].mode, process.table.slots[fd].thing)})"
                for fd in kept) + ", which has no close-on-exec"
        return text

    def _close(self, step, model: Model) -> str:
        e, effect = step.event, step.effect
        thing = effect.thing
        if thing is None:
            return f"fails: {e.errno}" if e.failed else "closes a descriptor"
        if effect.fd in STANDARD and not thing.made:
            return f"closes its {STANDARD[effect.fd]}"
        if effect.mode == "path":
            return f"lets go of its O_PATH hold on {thing.name}"
        text = f"closes {thing_end_words(effect.mode, thing)}"
        if not thing.channel:
            return text
        readers, writers, _ = effect.after
        if not effect.counts.get(thing.key):
            others = _others(model, thing, effect.mode, step.pid, effect.fd)
            if others:
                return text + f"; {others} still holds that open file"
            if effect.file is not None and effect.file.flight:
                return text + "; a copy in a message not yet received still holds that open file"
            return text + "; another descriptor still holds that open file"
        if thing.kind == "socketpair":
            end = effect.file.end if effect.file is not None else 0
            if (readers, writers)[end] == 0:
                return text + ": no one holds this end any more, so a read of the other end " \
                              "sees end of file"
            return text
        if effect.before[1] > 0 and writers == 0:
            if readers:
                return text + ": no writer is left, so once it is empty a reader sees end of " \
                              "file"
            return text + ": no one has it open any more"
        if effect.before[0] > 0 and readers == 0:
            if writers:
                return text + ": no reader is left, so a write now fails with EPIPE"
            return text + ": no one has it open any more"
        return text + f"; {plural(writers, 'writer')} and {plural(readers, 'reader')} left"

    def _close_range(self, step) -> str:
        e, effect = step.event, step.effect
        if "CLOSE_RANGE_CLOEXEC" in e.args:
            return "marks every descriptor in the range close-on-exec"
        gone = [fd for _, fd in effect.removed]
        if not gone:
            return "closes a range of descriptors: none was open"
        return "closes " + ", ".join(map(str, gone)) + " in one call"

    def _sigaction(self, step, process: Optional[Process], model: Model) -> str:
        e, who = step.event, step.who
        match = re.match(r"(SIG\w+), (NULL|\{[^}]*\}), (NULL|\{[^}]*\})", e.args)
        if not match:
            return "sets how a signal is handled"
        signal, new, old = match[1], _signal_action(match[2]), _signal_action(match[3])
        child = process is not None and process.shares_memory
        parent = self._parent(process, model)
        if not new:
            how = {"SIG_DFL": "by default", "SIG_IGN": "ignored"}.get(old, "caught")
            return f"asks how {signal} is handled: {how}"
        if new == "SIG_IGN":
            if child:
                return f"{signal} ignored again for the child, as {parent} was given it"
            if signal == "SIGPIPE":
                return "ignores SIGPIPE: a reader that has gone shows as a failed write"
            return f"ignores {signal}"
        if new == "SIG_DFL" and old == "SIG_DFL" and not child:
            why = f", so that {who} can wait for its child" if signal == "SIGCHLD" else ""
            return f"sets {signal} to its default, as it was already{why}"
        if new == "SIG_DFL":
            if child:
                return f"{signal} back to {parent}'s own for the child" \
                    if old == "SIG_IGN" or signal == "SIGCHLD" else \
                    f"{signal} back to its default for the child"
            if signal == "SIGCHLD":
                return f"SIGCHLD back to its default, so that {who} can wait for its child"
            return f"{signal} back to its default"
        return f"catches {signal}"

    def _open(self, step) -> str:
        e, effect = step.event, step.effect
        name = calls.path_of(e)[1] or "it"
        if effect.thing is not None:
            name = effect.thing.name
        if e.failed and not e.interrupted:
            if e.errno == "ENXIO" and "O_NONBLOCK" in calls.open_flags(e):
                return f"fails with ENXIO: no process has {name} open for reading, and " \
                       "O_NONBLOCK will not wait for one"
            return f"fails: {e.errno}"
        how_flags = calls.open_flags(e)
        if "O_PATH" in how_flags:
            return f"takes hold of {name} without opening it for reading or writing"
        fifo = effect.thing is not None and effect.thing.kind == "fifo"
        through = "/proc/" in e.arg(1) or "/dev/fd/" in e.arg(1)
        how = {"write": "writing", "both": "reading and writing"}.get(effect.mode, "reading")
        if not fifo:
            return f"opens {name} for {how}"
        what = f"that very FIFO, through /proc, for {how}" if through else f"{name} for {how}"
        if effect.mode == "both":
            return f"opens {what}: a reader and a writer at once, so it never waits"
        other = "reader" if effect.mode == "write" else "writer"
        if step.begins:
            counted = "readers" if effect.mode == "read" else "writers"
            return f"opens {what}: it counts among the {counted} already, and waits until " \
                   f"a {other} opens it too"
        held = f"; {self.held}" if e.held and self.held else ""
        if step.ends:
            return f"a {other} has opened {name} too: the open returns {e.value}{held}"
        side = 0 if other == "reader" else 1
        before = _counts_before(effect)
        count, waiting = (before[side], before[3 + side]) if before else \
            (effect.before[side], 0)
        if waiting:
            return f"opens {what}: a {other} waits in its open already, so this one " \
                   f"returns at once{held}"
        if count:
            return f"opens {what}: a {other} has it open already ({other}s {count}), so " \
                   f"this one returns at once{held}"
        if "O_NONBLOCK" in how_flags:
            return f"opens {what} without waiting (O_NONBLOCK){held}"
        return f"opens {what}{held}"

    def _stat(self, step) -> str:
        e, effect = step.event, step.effect
        kind = calls.STAT_MODE.search(e.args)
        what = {"S_IFIFO": "a FIFO", "S_IFREG": "a regular file, no FIFO",
                "S_IFDIR": "a directory", "S_IFCHR": "a character device"}.get(
                    kind[1] if kind else "", "something")
        held = f"; {self.held}" if e.held and self.held else ""
        folder, path = calls.path_of(e)
        if path and e.name != "fstat":
            return f"looks at {path}: {what}{held}"
        if effect.fd == 1 and effect.thing is not None and not effect.thing.made:
            printing = "a terminal, so it prints line by line" if "S_IFCHR" in e.args \
                else "no terminal, so it prints when it ends"
            return f"the C library looks at standard output: {printing}{held}"
        if effect.mode == "path":
            return f"checks what it holds: {what}{held}"
        if effect.fd is None:
            return f"looks at a file: {what}{held}"
        return f"checks what its descriptor {effect.fd} leads to: {what}{held}"

    def _read(self, step) -> str:
        e, effect = step.event, step.effect
        if step.begins:
            return "waits in its read until bytes or end of file come"
        if e.failed:
            if e.errno == "EAGAIN":
                return "fails with EAGAIN: nothing to read yet, and O_NONBLOCK will not wait"
            return f"fails: {e.errno}"
        thing = effect.thing
        if e.value == 0 and asked(e) == 0:
            return "asks for no bytes, and gets none: no end of file"
        if thing is None or not thing.channel or not thing.made:
            return f"reads {plural(e.value or 0, 'byte')}" if e.value else "end of file"
        if e.value == 0:
            return "end of file: no writer is left, and it is empty"
        left = effect.after[2]
        held = f"; {left} bytes stay in it" if left and thing.kind != "socketpair" else ""
        text = f"its read: {plural(e.value, 'byte')} in one piece{held}"
        if e.name == "recvmsg" and "SCM_RIGHTS" in e.args:
            got = [fd for pid, fd in effect.added if pid == step.pid]
            text += "; with the message come " + ", ".join(map(str, got)) + \
                ": the sender's open files, under new descriptors here"
        return text

    def _write(self, step, model: Model) -> str:
        e, effect = step.event, step.effect
        data = quoted_bytes(e)
        thing = effect.thing
        if thing is not None and thing.channel and thing.made:
            where = "the pipe" if thing.kind == "pipe" else thing.name
            if e.errno == "EPIPE":
                return f"fails with EPIPE: no reader has {where} open any more"
            if e.errno == "EAGAIN":
                return f"fails with EAGAIN: {where} is full, and O_NONBLOCK will not wait"
            if e.failed:
                return f"fails: {e.errno}"
            if step.begins:
                return f"writes into {where}"
            text = f"{plural(e.value or 0, 'byte')} in one write"
            if e.name == "sendmsg" and "SCM_RIGHTS" in e.args:
                sent = re.findall(r"(\d+)<", e.args[e.args.find("cmsg_data="):])
                text += f", and descriptor{'s' if len(sent) > 1 else ''} " \
                        f"{', '.join(sent)} in the message: their open files stay open " \
                        "while it is on its way"
            woken = _waiting_readers(model, thing, step.pid)
            if woken:
                return text + f": {woken} waits in its read, and is woken"
            return text + f" into {where}, until a reader reads them"
        if e.failed:
            return f"fails: {e.errno}"
        if data.count("\\n") > 1:
            return f"its {data.count(chr(92) + 'n')} lines in one write, kept by the C library " \
                   "until the end"
        if data.startswith("starting C program!"):
            return "its start line"
        if data.startswith("Error"):
            return "its failure line, in one write"
        return "its result line" if data.endswith("\\n") else "writes its output"


def _counts_before(effect: Effect):
    """The thing's counts before the step, with the waiting opens, where it changed."""
    if effect.thing is None or effect.thing.key not in effect.counts:
        return None
    return effect.counts[effect.thing.key][0]


def _waiting_readers(model: Model, thing: Thing, writer: int) -> str:
    """Who waits in a read of the thing now, but the writer."""
    found = []
    for process in model.processes.values():
        call = process.blocked
        if not process.alive or process.pid == writer or call is None or call.name not in READS:
            continue
        slot = process.table.slots.get(calls.first_fd(call))
        if slot is not None and slot.thing is thing:
            found.append(f"{process.name} ({process.pid})")
    return " and ".join(found)


def _others(model: Model, thing: Thing, mode: str, pid: int, fd: Optional[int]) -> str:
    """Who else holds the same end, as "bash's child fd 4"."""
    others = [(h.who, h.fd, h.mode, h.pid) for h in model.holders(thing)
              if h.mode == mode and (h.pid, h.fd) != (pid, fd)]
    if not others:
        return ""
    names = Counter(p.name for p in model.processes.values() if p.alive)
    found = [f"{who} {holder} fd {number}" if names[who] > 1 else f"{who} fd {number}"
             for who, number, _, holder in others]
    if len(found) > 2:
        return f"{found[0]}, {found[1]} and {len(found) - 2} more"
    return " and ".join(found)


def _program_path(event: Event) -> str:
    match = re.match(r'"([^"]*)"', event.args)
    return match[1] if match else "a new program"

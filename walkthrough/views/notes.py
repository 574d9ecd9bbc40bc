"""A note in plain words for every row of a walkthrough, written from its
event and from what the event did to the descriptor tables."""

from __future__ import annotations  # Step, from steps, which imports this

import re
from typing import List, Optional

from ..events import calls
from . import notes_fds
from ..events.calls import Event, EXECS, FORKS, OPENS, READS, WAITS, WRITES
from ..model.model import STANDARD, Effect, Model, Process
from .moment import thing_end_words
from .wording import listed, plural


def _signal_action(text: str) -> str:
    if text == "NULL":
        return ""
    handler = re.search(r"sa_handler=(\w+)", text)
    return handler[1] if handler else ""


# What a signal does by default, where it neither ends the process nor is
# caught: stops it, or nothing.
_STOPS = ("SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU")
_IGNORED = ("SIGCHLD", "SIGCONT", "SIGURG", "SIGWINCH")


def _interrupted(e: Event, who: str, process: Optional[Process]) -> str:
    """A call a signal interrupted: what the signal did, as the trace goes
    on to show it, and why, as the process's dispositions say."""
    signal = e.signal.name if e.signal is not None else "a signal"
    if e.signal is not None and e.signal.fatal:
        return f"interrupted by {signal}, whose action is the default: {who} ends inside " \
               "the call"
    caught = e.signal is not None and process is not None and \
        process.signals.actions.get(signal) == "catch"
    if e.restart is not None:
        how = " once its handler has run (SA_RESTART)" if caught else ""
        return f"interrupted by {signal}: the kernel starts the call again{how}"
    why = " (its handler was set without SA_RESTART)" if caught and \
        e.errno == "ERESTARTSYS" else ""
    return f"interrupted by {signal}: its handler runs, and the call fails with EINTR{why}"


def _poll(e: Event, begins: bool) -> str:
    """poll, select, epoll_wait: which descriptors were ready, and for what."""
    if begins:
        return "waits until one of its descriptors is ready"
    if e.failed:
        return f"fails: {e.errno}"
    ready = re.findall(r"fd=(\d+), revents=([A-Z|]+)", e.result)
    if not ready:
        return "none of its descriptors is ready" if e.value == 0 else ""
    how = {"POLLIN": "to read", "POLLOUT": "to write", "POLLHUP": "hung up"}
    return "ready: " + ", ".join(
        f"{fd} " + " and ".join(how.get(flag, flag) for flag in flags.split("|"))
        for fd, flags in ready)


def _signal(step, process: Optional[Process]) -> str:
    """What a signal does as it comes, by the process's disposition."""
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
    if e.fatal:
        return f"{e.name} comes, and its action is the default: it ends {who}"
    if action == "ignore":
        return f"{e.name} comes; {who} ignores it and goes on"
    if action == "catch":
        return f"{e.name} comes; {who} catches it, and its handler runs"
    if e.name in _STOPS:
        return f"{e.name} comes, and its action is the default: it stops {who}"
    if e.name in _IGNORED:
        return f"{e.name} comes, and its action is the default: nothing happens"
    return f"{e.name} arrives"


def _what_ends(effect: Effect) -> str:
    released = [(fd, slot) for fd, slot in effect.released
                if slot.thing.made or slot.thing.channel]
    return _ends_listed([(fd, slot.mode, slot.thing) for fd, slot in released])


def _ends_listed(held) -> str:
    """"3 (the writing end of the pipe) and 4 (...)", (fd, mode, thing) each;
    each pipe named where they are ends of more than one."""
    named = len({thing.key for _, _, thing in held if thing.channel}) > 1
    return listed([f"{fd} ({thing_end_words(mode, thing, named)})" for fd, mode, thing in held])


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
                others = notes_fds.holders_but(model, thing, effect.mode, step.pid, effect.fd,
                                               effect.file)
                if not others and effect.file is not None and effect.file.flight:
                    others = "a message not yet received"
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
                return "asks for no bytes" if calls.asked(e) == 0 else "end of file"
            return plural(calls.moved(e), "byte") + notes_fds.passed(step, model)
        if name in WRITES and thing is not None and thing.channel:
            return f"{plural(calls.moved(e), 'byte')} into {thing.name}" + \
                notes_fds.passed(step, model)
        return None

    def _note(self, step, model: Model) -> str:
        e, who, effect = step.event, step.who, step.effect
        process = model.process(step.pid)
        if e.kind == "signal":
            return _signal(step, process)
        if e.kind == "stopped":
            return f"{who} stops, as {e.name} asks, until a SIGCONT"
        if e.kind in ("exited", "killed"):
            how = f"with status {e.status}" if e.kind == "exited" else f"by {e.name}"
            text = f"{who} has ended {how}"
            if e.kind == "killed" and e.name == "SIGPIPE":
                text += ", as SIGPIPE does by default: it wrote with no reader left"
            elif e.kind == "killed" and e.name != "SIGKILL":
                text += f", as {e.name} does by default"
            if e.kind == "killed" and e.core:
                text += ", and left a core dump"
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
        if e.interrupted and not step.begins:
            return _interrupted(e, who, process)
        name = e.name
        if e.restarted and name in OPENS and not step.ends:
            return notes_fds.open_note(step, self.held) + " (the interrupted open, again)"
        if name in EXECS:
            return self._execve(step, process, model)
        if name == "close":
            return notes_fds.close_note(step, model)
        if name == "close_range":
            return notes_fds.close_range_note(step)
        if name == "mknodat":
            return notes_fds.mknod_note(step, model)
        if e.failed and name not in WRITES and name not in READS:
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
            return notes_fds.fcntl_note(step)
        if name == "ioctl" and e.arg(1) in ("FIOCLEX", "FIONCLEX", "FIONBIO"):
            return {"FIOCLEX": "marks it close-on-exec",
                    "FIONCLEX": "clears its close-on-exec flag: a child's exec keeps it",
                    "FIONBIO": "sets O_NONBLOCK on its open file, for every descriptor "
                               "of it"}[e.arg(1)]
        if name in calls.SPLICES:
            return notes_fds.splice_note(step)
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
            return notes_fds.open_note(step, self.held)
        if name in ("newfstatat", "fstat", "statx"):
            return notes_fds.stat_note(step, self.held)
        if name in WRITES:
            return notes_fds.write_note(step, model)
        if name in READS:
            return notes_fds.read_note(step, model)
        if name in calls.POLLS:
            return _poll(e, step.begins)
        if name in WAITS:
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

    def _pending(self, step) -> str:
        e = step.event
        if e.name in READS:
            return "waits in its read; the trace ends before it returns"
        if e.name in WRITES:
            return "waits in its write: the pipe has no room; the trace ends before it returns"
        if e.name in OPENS:
            return notes_fds.open_note(step, self.held) + "; the trace ends before it returns"
        if e.name in WAITS:
            return "waits for a child to end; the trace ends before it does"
        return "the trace ends before this call returns"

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
            text += f"; close-on-exec drops its {listed([str(fd) for fd in effect.dropped])}"
            # Of the pipes it let go of: where one process alone writes now.
            for key in sorted(effect.keys):
                thing = model.things[key]
                writers = sorted({h.who for h in model.holders(thing)
                                  if h.mode in ("write", "both")})
                if thing.kind == "pipe" and len(writers) == 1:
                    of = f" of {thing.name}" if self.many else ""
                    text += f", so the writing end{of} is {writers[0]}'s alone"
        kept = [fd for fd, s in sorted(process.table.slots.items())
                if fd > 2 and s.thing.channel]
        if kept:
            slots = process.table.slots
            text += "; it keeps " + _ends_listed([(fd, slots[fd].mode, slots[fd].thing)
                                                  for fd in kept]) + \
                (", which has no close-on-exec" if len(kept) == 1 else
                 ", which have no close-on-exec")
        return text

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

def _program_path(event: Event) -> str:
    match = re.match(r'"([^"]*)"', event.args)
    return match[1] if match else "a new program"

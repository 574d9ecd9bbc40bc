"""The notes of calls on descriptors: opens, closes, dups, fcntl, stats,
reads, writes and the splice family, each written from its event and
what it did to the tables. notes.Notes picks them."""

import re
from typing import Optional

from ..events import calls
from ..events.calls import READS
from ..model.model import STANDARD, Effect, Model, OpenFile, Thing
from .moment import thing_end_words
from .wording import listed, number, plural


def _counts_before(effect: Effect):
    """The thing's counts before the step, with the waiting opens, where it changed."""
    if effect.thing is None or effect.thing.key not in effect.counts:
        return None
    return effect.counts[effect.thing.key][0]

def _waiting_readers(model: Model, thing: Thing, writer: int) -> str:
    """Who waits in a read of the thing now, but the writer."""
    found = []
    for holder in model.holders(thing):
        process = model.processes.get(holder.pid)
        call = process.blocked if process is not None else None
        if holder.pid == writer or call is None or call.name not in READS or \
                calls.first_fd(call) != holder.fd:
            continue
        name = f"{process.name} ({process.pid})"
        if name not in found:
            found.append(name)
    return " and ".join(found)


def holders_but(model: Model, thing: Thing, mode: str, pid: int, fd: Optional[int],
                file: Optional[OpenFile] = None, exact: bool = False) -> str:
    """Who else holds the same end, as "bash's child fd 4": of a pipe, the
    ends open this way; of a socket pair, the socket of `file`; with
    `exact`, the open file `file` alone."""
    def same(h) -> bool:
        if exact or thing.kind == "socketpair":
            return file is not None and h.file is not None and (
                h.file is file if exact else h.file.end == file.end)
        return h.mode == mode

    others = [(h.who, h.fd, h.mode, h.pid) for h in model.holders(thing)
              if same(h) and (h.pid, h.fd) != (pid, fd)]
    if not others:
        return ""
    found = [f"{who} {holder} fd {number}" if model.shared_name(who) else f"{who} fd {number}"
             for who, number, _, holder in others]
    if len(found) > 2:
        return f"{found[0]}, {found[1]} and {len(found) - 2} more"
    return " and ".join(found)


def passed(step, model: Model) -> str:
    """What a message carries besides its bytes (SCM_RIGHTS), at both ends:
    ", and it passes fd 6, the writing end of pipe [7]" where it is sent;
    ", and the writing end of pipe [7] arrives as fd 3" where it is
    received. "" for a message of bytes alone."""
    e = step.event
    if "SCM_RIGHTS" not in e.args or e.failed:
        return ""
    process = model.process(step.pid)
    slots = process.table.slots if process is not None and process.alive else {}
    if e.name in READS:
        got = sorted(fd for pid, fd in step.effect.added if pid == step.pid)
        said = [f"{_held(slots.get(fd))} arrives as fd {fd}" for fd in got]
        return ", and " + listed(said) if said else ""
    data = e.args[e.args.find("cmsg_data="):]
    sent = [int(fd) for fd in re.findall(r"(\d+)<", data[:data.find("]") + 1])]
    said = [f"fd {fd}, {_held(slots.get(fd))}" for fd in sent]
    return ", and it passes " + listed(said) if said else ""


def _held(slot) -> str:
    return thing_end_words(slot.mode, slot.thing, named=True) if slot is not None else \
        "a descriptor"


def _nonblock(effect: Effect) -> str:
    """Why a read or write did not wait: its open file's O_NONBLOCK, and
    the call that set it."""
    made = effect.file
    if made is None or not made.nonblock:
        return "its open file is non-blocking (O_NONBLOCK, set where the trace does not " \
               "show), so it does not wait"
    by = f", from its {made.nonblock_from}" if made.nonblock_from else ""
    return f"its open file is non-blocking (O_NONBLOCK{by}), so it does not wait"


def fcntl_note(step) -> str:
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
        text = ("sets" if on else "clears") + " O_NONBLOCK on its open file, for every " \
            "descriptor of it"
        if effect.thing is not None and effect.thing.channel:
            text += ": a read or write that would wait fails with EAGAIN instead" if on else \
                ": a read or write waits again"
        return text
    if command in ("F_GETFD", "F_GETFL"):
        return "looks at a descriptor's flags"
    if command == "F_SETPIPE_SZ":
        if e.failed:
            return f"fails: {e.errno}"
        return f"the pipe now holds up to {number(e.value or 0)} bytes"
    if command.startswith("0x403"):  # F_DUPFD_QUERY, which this strace does not name
        return "asks whether two descriptors lead to one open file: " + \
            ("they do" if e.value == 1 else "they do not")
    return f"fcntl {command}"

def splice_note(step) -> str:
    e = step.event
    if e.failed:
        return f"fails: {e.errno}"
    count = plural(e.value or 0, "byte")
    return {"splice": f"moves {count} from one descriptor to the other, inside the kernel",
            "tee": f"copies {count} from one pipe to another; the first keeps them",
            "vmsplice": f"{count} between its memory and the pipe",
            "sendfile": f"copies {count} from a file to the other descriptor",
            "copy_file_range": f"copies {count} between the two files"}[e.name]

def mknod_note(step, model: Model) -> str:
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

def close_note(step, model: Model) -> str:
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
        others = holders_but(model, thing, effect.mode, step.pid, effect.fd, effect.file,
                             exact=True)
        if others:
            return text + f"; {others} still {'hold' if ' and ' in others else 'holds'} " \
                          "that open file"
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

def close_range_note(step) -> str:
    e, effect = step.event, step.effect
    if "CLOSE_RANGE_CLOEXEC" in e.args:
        return "marks every descriptor in the range close-on-exec"
    gone = [fd for _, fd in effect.removed]
    if not gone:
        return "closes a range of descriptors: none was open"
    return "closes " + ", ".join(map(str, gone)) + " in one call"

def open_note(step, held: str = "") -> str:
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
    held = f"; {held}" if e.held and held else ""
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

def stat_note(step, held: str = "") -> str:
    e, effect = step.event, step.effect
    kind = calls.STAT_MODE.search(e.args)
    what = {"S_IFIFO": "a FIFO", "S_IFREG": "a regular file, no FIFO",
            "S_IFDIR": "a directory", "S_IFCHR": "a character device"}.get(
                kind[1] if kind else "", "something")
    held = f"; {held}" if e.held and held else ""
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

def read_note(step, model: Model) -> str:
    e, effect = step.event, step.effect
    if step.begins:
        return "waits in its read until bytes or end of file come"
    if e.failed:
        if e.errno == "EAGAIN":
            return "fails with EAGAIN: nothing to read yet, and " + _nonblock(effect)
        return f"fails: {e.errno}"
    thing = effect.thing
    if e.value == 0 and calls.asked(e) == 0:
        return "asks for no bytes, and gets none: no end of file"
    if thing is None or not thing.channel or not thing.made:
        return f"reads {plural(e.value or 0, 'byte')}" if e.value else "end of file"
    if e.value == 0:
        return "end of file: no writer is left, and it is empty"
    left = effect.after[2]
    held = f"; {plural(left, 'byte')} {'stays' if left == 1 else 'stay'} in it" \
        if left and thing.kind != "socketpair" else ""
    return f"its read: {plural(e.value, 'byte')} in one piece{held}" + passed(step, model)

def write_note(step, model: Model) -> str:
    e, effect = step.event, step.effect
    data = calls.quoted_bytes(e)
    thing = effect.thing
    if thing is not None and thing.channel and thing.made:
        where = "the pipe" if thing.kind == "pipe" else thing.name
        if e.errno == "EPIPE":
            return f"fails with EPIPE: no reader has {where} open any more"
        if e.errno == "EAGAIN":
            full = f" (it holds {number(thing.capacity)} bytes, as F_SETPIPE_SZ made it)" \
                if thing.sized else ""
            return f"fails with EAGAIN: {where} has no room for it{full}, and " + \
                _nonblock(effect)
        if e.failed:
            return f"fails: {e.errno}"
        if step.begins:
            return f"writes into {where}"
        wanted = calls.asked_to_write(e)
        went = calls.moved(e)
        partial = wanted is not None and e.value is not None and e.value < wanted
        if partial:
            text = f"a partial write: {number(e.value)} of the {number(wanted)} bytes asked " \
                   f"went into {where}"
        elif e.name == "sendmmsg":
            text = f"{plural(went, 'byte')} in {plural(e.value or 0, 'message')}"
        else:
            text = f"{plural(went, 'byte')} in one write"
        writers = {h.pid for h in model.holders(thing) if h.mode in ("write", "both")}
        if len(writers) > 1 and thing.kind != "socketpair":
            text += (" (whole: a write of up to 4,096 bytes, PIPE_BUF, is never cut by "
                     "another writer's)") if (wanted or e.value or 0) <= 4096 else \
                " (a write of more than 4,096 bytes, PIPE_BUF, may be cut by another writer's)"
        carried = passed(step, model)
        if carried:
            carried += ", open while the message is on its way"
        woken = _waiting_readers(model, thing, step.pid)
        if woken:
            return text + f": {woken} waits in its read, and is woken" + carried
        if partial:
            return text + carried
        return text + f" into {where}, until a reader reads them" + carried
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

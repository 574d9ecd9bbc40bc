"""When a call of a trace takes effect, for the strace source: whether it
waits (the model's answer, or the trace's where the model cannot tell),
and whether a call that did not wait ran only after what strace showed
between its beginning and its return. Part of strace.Source."""

from ..events import calls
from ..events.calls import Event, OPENS, READS, WAITS, WRITES

WAIT_SECONDS = 0.001  # a call that took this long, where the model cannot tell, waited


class Timing:
    """The strace source's part that places a call's effect (see strace.Source)."""

    def would_wait(self, event: Event) -> bool:
        """As the call begins: it waits for another process, which the model
        answers from the objects the call works on (an empty pipe, a full
        one, a FIFO with no other side, a child not yet ended); where the
        model cannot tell (a write into a pipe whose bytes are known only
        within bounds, a poll), the trace does: the call was split by
        another process's lines and took long. A call the trace never saw
        return is still in it at the stop."""
        if event.kind != "call":
            return False
        if event.pending:
            return True
        process = self.process_of(event)
        target = self.open_target(process, event) if event.name in OPENS else None
        said = self.model.blocks(process, event, target)
        if said is not None:
            return said
        return event.split and event.duration >= WAIT_SECONDS


    def ran_late(self, event: Event) -> bool:
        """A call that did not wait, whose result the state as it began does
        not allow: the kernel ran it only after some of what strace showed
        between its beginning and its return (bytes written since, a reader
        or writer gone since, a child ended since)."""
        process = self.model.process(event.tid or event.pid)
        if process is None or event.kind != "call":
            return False
        name = event.name
        if name in WAITS:
            return (event.value or 0) > 0 and event.value not in self.model.zombies(process.pid)
        fd = calls.first_fd(event)
        slot = process.table.slots.get(fd) if fd is not None else None
        if slot is None or not slot.thing.channel:
            return False
        thing, got = slot.thing, event.value or 0
        if name in READS and not event.failed:
            held = thing.toward[slot.file.end] if thing.kind == "socketpair" else thing.most
            return got > held or (got == 0 and calls.asked(event) != 0 and (
                held > 0 or thing.kind != "socketpair" and thing.writers > 0))
        if name in WRITES:
            return event.errno == "EPIPE" and thing.readers > 0 or \
                event.errno == "EAGAIN" and self.model.write_blocks(
                    slot.file, calls.asked_to_write(event), anyway=True) is False
        return False



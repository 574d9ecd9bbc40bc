"""Small C programs, made from a seed, for the oracle to run: each is a
random sequence of the calls that change descriptor tables, open files,
pipes, FIFOs and socket pairs, valid by construction.

The generator keeps its own account of what the kernel will hold after
each call, so that it knows every result beforehand: the program checks
each one (a wrong guess ends that process with "check failed at line N"
on standard error, which the trace shows), and it never makes a call
that would wait, but for the one each process and thread ends in.

Only one process or thread runs at a time. A process that starts another
waits in barrier() until the harness has seen every other one wait in its
last call, and signals it to go on: so the order strace shows is the
order the kernel did things in, and no result depends on timing.
"""

import copy
import os
import random
from dataclasses import dataclass
from typing import List, Optional

from account import MOST_CHUNKS, Obj, Proc, Sim, Slot, Table

SIZES = (1, 3, 8, 17, 64, 100, 512)
BIG_WRITE = 70000  # more than a pipe holds: the write fills it and waits
MOST_PROCESSES = 6

# The helpers every program begins with, pasted in whole: a program kept
# after a failure builds alone.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "prelude.c")) as _text:
    PRELUDE = _text.read()


# --- The generator -------------------------------------------------------------------------

@dataclass
class Program:
    seed: int
    source: str
    calls: int  # the calls it makes, but for those each process ends in


def generated_part(source: str) -> str:
    """The program without the helpers every program begins with."""
    end = source.find("sigsuspend(&none);\n}\n")
    return source[end + len("sigsuspend(&none);\n}\n"):].lstrip("\n") if end >= 0 else source


def generate(seed: int, calls: Optional[int] = None) -> Program:
    """The program of this seed: the same text for the same seed, always."""
    gen = _Generator(seed, calls)
    return Program(seed, gen.source(), gen.made)


_FLAG_WORDS = {"cloexec": "O_CLOEXEC", "nonblock": "O_NONBLOCK"}


def _flags(*words: str) -> str:
    return " | ".join(words) if words else "0"


class _Generator:
    def __init__(self, seed: int, calls: Optional[int]):
        self.rng = random.Random(seed)
        self.seed = seed
        self.sim = Sim()
        self.budget = calls if calls is not None else self.rng.randint(10, 40)
        self.made = 0
        self.functions: List[List[str]] = []
        self.globals: List[str] = []
        self.letters = 0
        self.fifos = 0
        self.main = ["  " + line for line in self.block("main")]

    def source(self) -> str:
        head = [f"/* The oracle's program of seed {self.seed}. */", PRELUDE.rstrip("\n")]
        if self.globals:
            head += [""] + self.globals
        parts = ["\n".join(head)]
        parts += ["\n".join(f) for f in self.functions]
        parts.append("\n".join(
            ["int main(int argc, char **argv)", "{", "  self = argv[0];",
             "  if (argc > 1) /* started by an exec: keeps what the exec kept, and waits */",
             "    for (;;)", "      pause();", "  setup();"] + self.main + ["}"]))
        return "\n\n".join(parts) + "\n"

    # --- blocks of steps ---------------------------------------------------------

    def block(self, who: str, steps: Optional[int] = None) -> List[str]:
        """The steps of one process or thread, then the call it ends in: lines
        at the block's own indentation."""
        out: List[str] = []
        kind = self.sim.procs[who].kind
        if steps is None:
            steps = self.budget if who == "main" else \
                self.rng.randint(1, max(1, min(8, self.budget)))
        tries = 0
        while steps > 0 and self.budget > 0 and tries < 200:
            tries += 1
            lines = self.attempt(who, self.choose(kind))
            if lines is None:
                continue
            out.extend(lines)
            steps -= 1
            self.budget -= 1
            self.made += 1
        return out + self.last(who)

    def choose(self, kind: str):
        if kind == "vfork":
            table = [(self.op_dup, 4), (self.op_cloexec, 3), (self.op_close, 3),
                     (self.op_close_range, 1)]
        else:
            table = [(self.op_pipe, 6), (self.op_pair, 3), (self.op_mkfifo, 2),
                     (self.op_open, 6), (self.op_fifo_probe, 6), (self.op_dup, 9), (self.op_cloexec, 4),
                     (self.op_nonblock, 3), (self.op_close, 7), (self.op_close_range, 3),
                     (self.op_write, 9), (self.op_read, 8), (self.op_splice, 3),
                     (self.op_send, 3), (self.op_recv, 4), (self.op_pidfd_open, 2),
                     (self.op_pidfd_getfd, 3)]
            if kind != "thread":
                table += [(self.op_fork, 3), (self.op_vfork, 2), (self.op_clone, 2),
                          (self.op_thread, 2)]
        ops, weights = zip(*table)
        return self.rng.choices(ops, weights)[0]

    def attempt(self, who: str, op) -> Optional[List[str]]:
        """The op's lines, where it can be made here and leaves every last
        call as it was; else nothing, and the account as it was."""
        saved = copy.deepcopy(self.sim)
        saved_names = (self.letters, self.fifos)
        # What an op refused half way had added already goes with it.
        saved_parts = (len(self.functions), list(self.globals))
        try:
            lines = op(self.sim.procs[who])
        except _Refused:
            lines = None
        if lines is None or not self.sim.sound():
            self.sim = saved
            self.letters, self.fifos = saved_names
            del self.functions[saved_parts[0]:]
            self.globals[:] = saved_parts[1]
            return None
        return lines

    # --- choosing descriptors ----------------------------------------------------

    def fds(self, proc: Proc, test=None, changing: bool = False) -> List[int]:
        return sorted(fd for fd, s in proc.table.fds.items()
                      if (test is None or test(s)) and not (changing and fd in proc.table.pinned))

    def pick(self, items):
        items = list(items)
        if not items:
            raise _Refused
        return self.rng.choice(items)

    def target_fd(self, proc: Proc) -> int:
        """A descriptor number to copy onto: free, taken, or 0 to 2 at times."""
        taken = self.fds(proc, changing=True)
        roll = self.rng.random()
        if roll < 0.1:
            fd = self.rng.randint(0, 2)
        elif roll < 0.45 and taken:
            fd = self.rng.choice(taken)
        else:
            fd = self.rng.randint(3, 24)
        if fd in proc.table.pinned:
            raise _Refused
        return fd

    # --- making pipes, pairs and FIFOs --------------------------------------------

    def letter(self) -> str:
        self.letters += 1
        return "abcdefghijklmnopqrstuvwxyz"[(self.letters - 1) % 26]

    def op_pipe(self, proc: Proc):
        words = [w for w in ("cloexec", "nonblock") if self.rng.random() < 0.35]
        obj = Obj("pipe", self.letter())
        self.sim.objs.append(obj)
        sim, t = self.sim, proc.table
        r = sim.lowest(t)
        sim.put(t, r, sim.new_file(obj, "r", nonblock="nonblock" in words), "cloexec" in words)
        w = sim.lowest(t)
        sim.put(t, w, sim.new_file(obj, "w", nonblock="nonblock" in words), "cloexec" in words)
        return [f"PIPE({_flags(*(_FLAG_WORDS[x] for x in words))}, {r}, {w}); /* pipe {obj.name} */"]

    def op_pair(self, proc: Proc):
        cloexec = self.rng.random() < 0.5
        obj = Obj("pair", self.letter())
        self.sim.objs.append(obj)
        sim, t = self.sim, proc.table
        a = sim.lowest(t)
        sim.put(t, a, sim.new_file(obj, "rw", end=0), cloexec)
        b = sim.lowest(t)
        sim.put(t, b, sim.new_file(obj, "rw", end=1), cloexec)
        kind = "SOCK_STREAM | SOCK_CLOEXEC" if cloexec else "SOCK_STREAM"
        return [f"PAIR({kind}, {a}, {b}); /* socket pair {obj.name} */"]

    def op_mkfifo(self, proc: Proc):
        if self.fifos >= 3:
            raise _Refused
        self.fifos += 1
        obj = Obj("fifo", f"f{self.fifos}", made=True)
        self.sim.objs.append(obj)
        return [f'IS(mkfifo("{obj.name}", 0600), 0);']

    def op_open(self, proc: Proc):
        sim = self.sim
        fifo = self.pick(o for o in sim.objs if o.kind == "fifo")
        readers, writers = sim.count(fifo, "r"), sim.count(fifo, "w")
        how = self.pick(["rdonly_nb", "wronly_nb", "rdwr", "rdonly", "wronly"])
        if how == "rdonly" and not writers or how == "wronly" and not readers:
            raise _Refused  # it would wait
        cloexec = self.rng.random() < 0.3
        words = {"rdonly_nb": ["O_RDONLY", "O_NONBLOCK"], "wronly_nb": ["O_WRONLY", "O_NONBLOCK"],
                 "rdwr": ["O_RDWR"], "rdonly": ["O_RDONLY"], "wronly": ["O_WRONLY"]}[how]
        if self.rng.random() < 0.15 and how == "rdwr":
            words.append("O_NONBLOCK")
        if cloexec:
            words.append("O_CLOEXEC")
        call = f'open("{fifo.name}", {" | ".join(words)})'
        if how == "wronly_nb" and not readers:
            return [f"FAILS({call}, ENXIO); /* no reader */"]
        mode = {"rdonly_nb": "r", "rdonly": "r", "wronly_nb": "w", "wronly": "w"}.get(how, "rw")
        f = sim.new_file(fifo, mode, nonblock="O_NONBLOCK" in words)
        fd = sim.lowest(proc.table)
        sim.put(proc.table, fd, f, cloexec)
        # A reader's open lets waiting writers' opens return, and so on.
        if "r" in mode:
            sim.release_waiting(fifo, "w")
        if "w" in mode:
            sim.release_waiting(fifo, "r")
        return [f"IS({call}, {fd});"]

    def op_fifo_probe(self, proc: Proc):
        """The other side of a FIFO whose open waits in another process,
        opened without waiting and used at once: the waiting open counts as
        a writer (a read fails with EAGAIN, not end of file) or as a reader
        (the open does not fail with ENXIO)."""
        sim = self.sim
        waiting = self.pick(f for f in sim.files if f.waiting)
        fifo = waiting.obj
        mode = "r" if "w" in waiting.mode else "w"
        new = sim.new_file(fifo, mode, nonblock=True)
        fd = sim.lowest(proc.table)
        sim.put(proc.table, fd, new, False)
        sim.release_waiting(fifo, "w" if mode == "r" else "r")
        flags = "O_RDONLY | O_NONBLOCK" if mode == "r" else "O_WRONLY | O_NONBLOCK"
        lines = [f'IS(open("{fifo.name}", {flags}), {fd}); /* an open waits on the other side */']
        n = self.rng.choice(SIZES)
        if mode == "w":
            fifo.bytes += n
            fifo.chunks += 1
            return lines + [f"IS(write({fd}, buf, {n}), {n});"]
        if fifo.bytes:
            got = min(n, fifo.bytes)
            fifo.bytes -= got
            return lines + [f"IS(read({fd}, buf, {n}), {got});"]
        return lines + [f"FAILS(read({fd}, buf, {n}), EAGAIN); /* a writer, in its open */"]

    # --- descriptors ---------------------------------------------------------------

    def op_dup(self, proc: Proc):
        sim, t = self.sim, proc.table
        old = self.pick(self.fds(proc))
        how = self.rng.choice(["dup", "dup2", "dup3", "F_DUPFD", "F_DUPFD_CLOEXEC"])
        f = t.fds[old].file
        if how == "dup":
            fd, cloexec, call = sim.lowest(t), False, f"dup({old})"
        elif how in ("dup2", "dup3"):
            fd = self.target_fd(proc)
            if how == "dup3" and fd == old:
                raise _Refused  # EINVAL
            flag = self.rng.random() < 0.6 if how == "dup3" else False
            cloexec = flag
            call = f"dup2({old}, {fd})" if how == "dup2" else \
                f"dup3({old}, {fd}, {'O_CLOEXEC' if flag else '0'})"
            if fd == old:  # dup2 onto itself changes nothing
                return [f"IS({call}, {fd});"]
        else:
            low = self.rng.randint(0, 20)
            fd, cloexec = sim.lowest(t, low), how == "F_DUPFD_CLOEXEC"
            call = f"fcntl({old}, {how}, {low})"
        if fd in t.pinned:
            raise _Refused
        sim.put(t, fd, f, cloexec)
        return [f"IS({call}, {fd});"]

    def op_cloexec(self, proc: Proc):
        fd = self.pick(self.fds(proc))
        on = self.rng.random() < 0.5
        proc.table.fds[fd].cloexec = on
        if self.rng.random() < 0.5:
            return [f"IS(ioctl({fd}, {'FIOCLEX' if on else 'FIONCLEX'}), 0);"]
        return [f"IS(fcntl({fd}, F_SETFD, {'FD_CLOEXEC' if on else '0'}), 0);"]

    def op_nonblock(self, proc: Proc):
        fd = self.pick(self.fds(proc, lambda s: s.file.obj.kind in ("pipe", "fifo", "pair")))
        on = self.rng.random() < 0.6
        proc.table.fds[fd].file.nonblock = on
        return [f"IS(fcntl({fd}, F_SETFL, {'O_NONBLOCK' if on else '0'}), 0);"]

    def op_close(self, proc: Proc):
        choices = self.fds(proc, changing=True)
        fd = self.pick([f for f in choices if f > 2] if self.rng.random() < 0.9 else choices)
        self.sim.drop(proc.table, fd)
        return [f"IS(close({fd}), 0);"]

    def op_close_range(self, proc: Proc):
        sim, t = self.sim, proc.table
        low = self.rng.randint(3, 16)
        high = self.rng.choice([low, low + 1, low + 3, low + 8, None])
        flags = self.rng.choice(["0", "CLOSE_RANGE_CLOEXEC", "CLOSE_RANGE_UNSHARE",
                                 "CLOSE_RANGE_CLOEXEC | CLOSE_RANGE_UNSHARE"])
        if "UNSHARE" in flags and (proc.kind == "thread" or self.sim.procs[proc.process].threads):
            raise _Refused  # it would give one thread a table its process does not show
        covered = [fd for fd in t.fds if low <= fd and (high is None or fd <= high)]
        if any(fd in t.pinned for fd in covered) and "CLOEXEC" not in flags:
            raise _Refused
        if "UNSHARE" in flags and self.shared(proc):
            proc.table = t = self.copy_table(t)
        for fd in sorted(covered):
            if "CLOEXEC" in flags:
                t.fds[fd].cloexec = True
            else:
                sim.drop(t, fd)
        top = "~0U" if high is None else str(high)
        return [f"IS(syscall(SYS_close_range, {low}, {top}, {flags}), 0);"]

    def shared(self, proc: Proc) -> bool:
        return any(p.table is proc.table and p.process != proc.process
                   for p in self.sim.procs.values())

    def copy_table(self, table: Table) -> Table:
        copied = Table()
        for fd, s in table.fds.items():
            s.file.refs += 1
            copied.fds[fd] = Slot(s.file, s.cloexec)
        return copied

    # --- bytes -------------------------------------------------------------------------

    def op_write(self, proc: Proc):
        sim = self.sim
        fd = self.pick(self.fds(proc, lambda s: "w" in s.file.mode and
                                s.file.obj.kind in ("pipe", "fifo", "pair")))
        f = proc.table.fds[fd].file
        obj, n = f.obj, self.rng.choice(SIZES)
        call = f"write({fd}, buf, {n})"
        if obj.kind == "pair":
            toward = 1 - f.end
            if not sim.end_open(obj, toward):
                return [f"FAILS({call}, EPIPE); /* the other end is closed */"]
            obj.queue[toward].append(["data", n])
        else:
            if not sim.count(obj, "r"):
                return [f"FAILS({call}, EPIPE); /* no reader */"]
            if obj.full:
                raise _Refused
            obj.bytes += n
            obj.chunks += 1
        return [f"IS({call}, {n});"]

    def op_read(self, proc: Proc):
        sim = self.sim
        fd = self.pick(self.fds(proc, lambda s: "r" in s.file.mode and
                                s.file.obj.kind in ("pipe", "fifo", "pair")))
        f = proc.table.fds[fd].file
        obj, n = f.obj, self.rng.choice(SIZES)
        call = f"read({fd}, buf, {n})"
        if obj.kind == "pair":
            queue = obj.queue[f.end]
            if queue and queue[0][0] == "fds":
                raise _Refused  # a plain read would throw the descriptors away
            ahead = 0
            for item in queue:
                if item[0] != "data":
                    # A read of more runs on into the message, and throws
                    # its descriptors away.
                    n = min(n, ahead)
                    call = f"read({fd}, buf, {n})"
                    break
                ahead += item[1]
            if ahead:
                got = min(n, ahead)
                left = got
                while left:
                    take = min(left, queue[0][1])
                    queue[0][1] -= take
                    left -= take
                    if not queue[0][1]:
                        queue.pop(0)
                return [f"IS({call}, {got});"]
            if not sim.end_open(obj, 1 - f.end):
                return [f"IS({call}, 0); /* end of file */"]
        else:
            if obj.full:
                raise _Refused
            if obj.bytes:
                got = min(n, obj.bytes)
                obj.bytes -= got
                if not obj.bytes:
                    obj.chunks = 0
                return [f"IS({call}, {got});"]
            if not sim.count(obj, "w"):
                return [f"IS({call}, 0); /* end of file */"]
        if not f.nonblock:
            raise _Refused  # it would wait
        return [f"FAILS({call}, EAGAIN);"]

    def op_splice(self, proc: Proc):
        sim = self.sim
        pipes = ("pipe", "fifo")
        src = self.pick(self.fds(proc, lambda s: "r" in s.file.mode and s.file.obj.kind in pipes
                                 and s.file.obj.bytes and not s.file.obj.full))
        sobj = proc.table.fds[src].file.obj
        dst = self.pick(self.fds(proc, lambda s: "w" in s.file.mode and s.file.obj.kind in pipes
                                 and s.file.obj is not sobj and not s.file.obj.full))
        dobj = proc.table.fds[dst].file.obj
        n = self.rng.choice(SIZES)
        tee = self.rng.random() < 0.4
        call = f"tee({src}, {dst}, {n}, 0)" if tee else f"splice({src}, 0, {dst}, 0, {n}, 0)"
        if not sim.count(dobj, "r"):
            return [f"FAILS({call}, EPIPE); /* no reader */"]
        got = min(n, sobj.bytes)
        dobj.bytes += got
        dobj.chunks += sobj.chunks + 1
        if not tee:
            sobj.bytes -= got
            if not sobj.bytes:
                sobj.chunks = 0
        return [f"IS({call}, {got});"]

    # --- descriptors in flight ---------------------------------------------------------

    def op_send(self, proc: Proc):
        sim = self.sim
        sock = self.pick(self.fds(proc, lambda s: s.file.obj.kind == "pair"))
        f = proc.table.fds[sock].file
        toward = 1 - f.end
        if not sim.end_open(f.obj, toward) or f.obj.quiet:
            raise _Refused
        ends = self.fds(proc, lambda s: s.file.obj.kind in ("pipe", "fifo"))
        if not ends:
            raise _Refused
        chosen = self.rng.sample(ends, min(len(ends), self.rng.choice([1, 1, 2])))
        sent = [proc.table.fds[fd].file for fd in chosen]
        for s in sent:
            s.refs += 1
        f.obj.queue[toward].append(["fds", sent])
        second = chosen[1] if len(chosen) > 1 else -1
        return [f"SEND({sock}, {chosen[0]}, {second});"]

    def op_recv(self, proc: Proc):
        sim = self.sim
        sock = self.pick(self.fds(proc, lambda s: s.file.obj.kind == "pair" and
                                  s.file.obj.queue[s.file.end] and
                                  s.file.obj.queue[s.file.end][0][0] == "fds"))
        f = proc.table.fds[sock].file
        _, sent = f.obj.queue[f.end].pop(0)
        cloexec = self.rng.random() < 0.4
        got = []
        for s in sent:
            fd = sim.lowest(proc.table)
            proc.table.fds[fd] = Slot(s, cloexec)  # the copy in flight becomes this one
            got.append(fd)
        second = got[1] if len(got) > 1 else -1
        flags = "MSG_CMSG_CLOEXEC" if cloexec else "0"
        return [f"RECV({sock}, {flags}, {got[0]}, {second});"]

    # --- pidfds ----------------------------------------------------------------------

    def op_pidfd_open(self, proc: Proc):
        sim = self.sim
        me = sim.procs[proc.process]
        known = [p for p in sim.procs.values() if p.name in proc.knows and p.kind != "thread"]
        target = self.pick(known + [me])
        obj = Obj("pidfd", "pidfd", target=target.name)
        sim.objs.append(obj)
        fd = sim.lowest(proc.table)
        sim.put(proc.table, fd, sim.new_file(obj, "rw"), True)  # a pidfd is close-on-exec
        who = "getpid()" if target is me else target.name
        return [f"IS(syscall(SYS_pidfd_open, {who}, 0), {fd});"]

    def op_pidfd_getfd(self, proc: Proc):
        sim = self.sim
        pidfd = self.pick(self.fds(proc, lambda s: s.file.obj.kind == "pidfd" and
                                   sim.procs[s.file.obj.target].settled))
        target = sim.procs[proc.table.fds[pidfd].file.obj.target]
        fd = self.pick(self.fds(target))
        f = target.table.fds[fd].file
        new = sim.lowest(proc.table)
        sim.put(proc.table, new, f, True)  # pidfd_getfd's copy is always close-on-exec
        return [f"IS(syscall(SYS_pidfd_getfd, {pidfd}, {fd}, 0), {new});"]

    # --- processes and threads --------------------------------------------------------

    def processes(self) -> int:
        return sum(1 for p in self.sim.procs.values() if p.kind != "thread")

    def child(self, parent: Proc, kind: str, prefix: str) -> Proc:
        sim = self.sim
        if self.processes() >= MOST_PROCESSES or self.budget < 2:
            raise _Refused
        name = sim.name(prefix)
        if kind == "thread":
            table, process = parent.table, parent.process
            sim.procs[parent.process].threads += 1
        elif kind == "clone":
            table, process = parent.table, name
        else:
            table, process = self.copy_table(parent.table), name
        # A child's own pid variable is 0 (or unset) in its memory: it is
        # getpid() to it.
        proc = Proc(name, kind, table, process, set(parent.knows))
        sim.procs[name] = proc
        if kind != "thread":
            for p in sim.procs.values():  # the parent's threads share its memory
                if p.process == parent.process:
                    p.knows.add(name)
        return proc

    def nested(self, child: Proc, steps: Optional[int] = None) -> List[str]:
        """The child's block, its call counted as one of the budget."""
        self.budget -= 1
        body = self.block(child.name, steps)
        self.budget += 1
        return body

    def op_fork(self, proc: Proc):
        child = self.child(proc, "fork", "c")
        self.globals.append(f"static pid_t {child.name};")
        body = self.nested(child)
        return [f"if (({child.name} = fork()) == 0) {{"] + ["  " + x for x in body] + \
            ["}", "barrier();"]

    def op_vfork(self, proc: Proc):
        child = self.child(proc, "vfork", "c")
        self.globals.append(f"static pid_t {child.name};")
        body = self.nested(child, self.rng.randint(0, 3))
        return [f"if (({child.name} = vfork()) == 0) {{"] + ["  " + x for x in body] + \
            ["}", "barrier();"]

    def op_clone(self, proc: Proc):
        child = self.child(proc, "clone", "c")
        self.globals.append(f"static pid_t {child.name};")
        self.globals.append(f"static char stack_{child.name}[1 << 16];")
        body = self.nested(child)
        self.functions.append([f"/* {child.name}: a process that shares its parent's table */",
                               f"static int run_{child.name}(void *arg)", "{", "  (void)arg;"] +
                              ["  " + x for x in body] + ["  return 0;", "}"])
        return [f"{child.name} = clone(run_{child.name}, stack_{child.name} + "
                f"sizeof stack_{child.name}, CLONE_FILES | SIGCHLD, 0);", "barrier();"]

    def op_thread(self, proc: Proc):
        if self.sim.procs[proc.process].threads >= 2:
            raise _Refused
        child = self.child(proc, "thread", "t")
        self.need_thread()
        body = self.nested(child)
        self.functions.append([f"static void *{child.name}(void *arg)", "{"] +
                              ["  " + x for x in body] + ["  return arg;", "}"])
        return [f"IS(pthread_create(&thread, 0, {child.name}, 0), 0);", "barrier();"]

    def need_thread(self) -> None:
        if "static pthread_t thread;" not in self.globals:
            self.globals.append("static pthread_t thread;")

    # --- the call each one ends in ------------------------------------------------------

    def last(self, who: str) -> List[str]:
        proc = self.sim.procs[who]
        if proc.kind == "vfork":
            options = ["exec"]
        else:
            options = ["pause", "read", "read", "write"]
            private = not self.shared(proc) and not self.sim.procs[proc.process].threads
            if proc.kind in ("main", "fork") and private:
                options += ["open", "open", "exec"]
            if proc.kind == "fork" and private:
                options.append("thread_exec")
        self.rng.shuffle(options)
        for option in options:
            saved = copy.deepcopy(self.sim)
            saved_parts = (len(self.functions), list(self.globals))
            try:
                lines = getattr(self, "last_" + option)(self.sim.procs[who])
            except _Refused:
                lines = None
            if lines is not None and self.sim.sound():
                self.sim.procs[who].done = True
                return lines
            self.sim = saved
            del self.functions[saved_parts[0]:]
            self.globals[:] = saved_parts[1]
        self.sim.procs[who].done = True
        return self.last_pause(self.sim.procs[who])

    @staticmethod
    def last_pause(proc: Proc) -> List[str]:
        return ["for (;;)", "  pause();"]

    def last_exec(self, proc: Proc) -> List[str]:
        sim = self.sim
        if self.shared(proc):
            proc.table = self.copy_table(proc.table)
        for fd in [fd for fd, s in proc.table.fds.items() if s.cloexec]:
            sim.drop(proc.table, fd)
        proc.table.pinned = set()
        proc.kind = "helper"
        return ['execl(self, self, "pause", (char *)0);', "_exit(127);"]

    def last_read(self, proc: Proc) -> List[str]:
        sim = self.sim

        def waits(s: Slot) -> bool:
            f, obj = s.file, s.file.obj
            if "r" not in f.mode or f.nonblock or obj.full:
                return False
            if obj.kind == "pair":
                return not obj.queue[f.end] and sim.end_open(obj, 1 - f.end)
            return obj.kind in ("pipe", "fifo") and not obj.bytes and sim.count(obj, "w") > 0

        fd = self.pick(self.fds(proc, waits))
        f = proc.table.fds[fd].file
        f.obj.quiet.add(f.end)
        proc.table.pinned.add(fd)
        return [f"read({fd}, buf, 1); /* never gets a byte */", "for (;;)", "  pause();"]

    def last_write(self, proc: Proc) -> List[str]:
        sim = self.sim
        fd = self.pick(self.fds(proc, lambda s: "w" in s.file.mode and not s.file.nonblock and
                                s.file.obj.kind in ("pipe", "fifo") and not s.file.obj.bytes
                                and not s.file.obj.quiet and sim.count(s.file.obj, "r")))
        obj = proc.table.fds[fd].file.obj
        obj.full, obj.bytes, obj.chunks = True, 65536, MOST_CHUNKS
        proc.table.pinned.add(fd)
        return [f"write({fd}, buf, {BIG_WRITE}); /* fills the pipe, and waits */", "for (;;)",
                "  pause();"]

    def last_open(self, proc: Proc) -> List[str]:
        sim = self.sim
        fifo = self.pick(o for o in sim.objs if o.kind == "fifo" and
                         not any(f.obj is o and f.waiting for f in sim.files))
        side = self.rng.choice(["r", "w"])
        if sim.count(fifo, "w" if side == "r" else "r"):
            raise _Refused  # it would not wait
        cloexec = self.rng.random() < 0.3
        sim.new_file(fifo, side, waiting=proc.name, cloexec=cloexec)
        words = ["O_RDONLY" if side == "r" else "O_WRONLY"] + (["O_CLOEXEC"] if cloexec else [])
        return [f'open("{fifo.name}", {" | ".join(words)}); /* waits for the other side */',
                "for (;;)", "  pause();"]

    def last_thread_exec(self, proc: Proc) -> List[str]:
        """A thread of this process makes the exec: the process goes on under
        its own pid, as the helper."""
        if self.processes() >= MOST_PROCESSES:
            raise _Refused
        me, name = proc.name, self.sim.name("t")
        self.sim.procs[name] = Proc(name, "thread", proc.table, proc.process, set(proc.knows))
        self.need_thread()
        body: List[str] = []
        for _ in range(self.rng.randint(0, 3)):
            if self.budget <= 0:
                break
            lines = self.attempt(name, self.choose("vfork"))
            if lines is not None:
                body.extend(lines)
                self.budget -= 1
                self.made += 1
        del self.sim.procs[name]
        body += self.last_exec(self.sim.procs[me])
        self.functions.append([f"/* {name}: a thread that makes its process the helper */",
                               f"static void *{name}(void *arg)", "{"] +
                              ["  " + x for x in body] + ["  return arg;", "}"])
        return [f"IS(pthread_create(&thread, 0, {name}, 0), 0);", "for (;;)", "  pause();"]


class _Refused(Exception):
    """The op cannot be made here and now."""

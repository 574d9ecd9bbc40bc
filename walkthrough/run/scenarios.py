"""The scenarios, each one record: what it shows, its columns, how it is
launched, the events a run must have (its milestones), and the pairs of
those that the system itself orders between two processes."""

from dataclasses import dataclass, field
from typing import Callable, Dict, Optional, Tuple

# A milestone's test sees one row of the walkthrough (steps.Step): the event
# and what it did to the descriptor tables.
Test = Callable[[object], bool]


@dataclass(frozen=True)
class Start:
    """One program started in the scenario's folder. Where a scenario has
    two, one strace traces both: a shell starts them, and its own calls are
    left out."""

    who: str  # the program it runs, as /proc shows its name
    command: Tuple[str, ...]
    # Before the next program starts, wait until this one blocks in its
    # open of a FIFO, then this long (seconds), so that the wait shows.
    then_wait: float = 0.0


@dataclass(frozen=True)
class Launch:
    copy: Tuple[str, ...]  # built programs to copy into a fresh folder
    starts: Tuple[Start, ...]
    fifo: bool = False  # make my_pipe, a FIFO, before anything starts
    regular_file: bool = False  # make my_pipe, a regular file, before anything starts
    # strace -e inject=... options, where the walkthrough holds a call. The
    # count of `when` is each process's own.
    inject: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Milestone:
    label: str
    who: str  # any name its process has in the run: "pipe's child" is stdinreader too
    test: Test
    times: int = 1  # how often it must happen: 0 for a thing that must not
    at: str = "end"  # "end": the row where the call returns; "start": where it begins


@dataclass(frozen=True)
class Link:
    earlier: str
    later: str
    why: str


@dataclass(frozen=True)
class Scenario:
    name: str
    summary: str  # one line for --help
    title: str
    channel: str
    launch: Launch
    milestones: Tuple[Milestone, ...]
    links: Tuple[Link, ...] = ()
    # Said on the row of a call that the walkthrough held, and why.
    held: str = ""
    needs: Tuple[str, ...] = field(default=())  # programs from PATH
    # What every program the walkthrough starts is given: /dev/null as its
    # standard input, and output and error to the walkthrough's terminal
    # (or pipe), which the trace names where a program writes there: one
    # open file under 1 and 2, as one descriptor is handed as both.
    given: Dict[int, Tuple[str, str, Optional[int]]] = field(default_factory=lambda: {
        0: ("/dev/null", "read", None), 1: ("", "write", None), 2: ("", "write", 1)})


# --- Tests of one row ----------------------------------------------------------

def call(name: str, test: Test = lambda s: True) -> Test:
    return lambda s: s.event.kind == "call" and s.event.name == name and test(s)


def ok(s) -> bool:
    return not s.event.failed


def on_channel(s) -> bool:
    """The call's descriptor is an end of a pipe or FIFO the programs made."""
    thing = s.effect.thing
    return thing is not None and thing.made and thing.channel


def mode(*modes: str) -> Test:
    return lambda s: s.effect.mode in modes


def returned(value: int) -> Test:
    return lambda s: s.event.value == value


def says(text: str) -> Test:
    return lambda s: text in s.event.args


def flags(*wanted: str, without: Tuple[str, ...] = ()) -> Test:
    return lambda s: all(f in s.event.args for f in wanted) and \
        not any(f in s.event.args for f in without)


def both(*tests: Test) -> Test:
    return lambda s: all(t(s) for t in tests)


def exits(status: int) -> Test:
    return lambda s: s.event.kind == "exited" and s.event.status == status


def child_starts(s) -> bool:
    return s.event.kind == "call" and s.event.name in ("vfork", "clone", "clone3", "fork") \
        and (s.event.value or 0) > 0


def reaps(status: int) -> Test:
    return call("waitid", says(f"si_status={status}"))


def opens_fifo(*modes: str) -> Test:
    return call("openat", both(ok, on_channel, mode(*modes)))


def begins_fifo_open(*modes: str) -> Test:
    """An open of a FIFO that waits, or would: O_PATH and O_NONBLOCK never do."""
    return call("openat", both(lambda s: "my_pipe" in s.event.args or "/proc/self/fd/" in
                               s.event.args, lambda s: "O_PATH" not in s.event.args,
                               mode(*modes)))


def prints(data: str) -> Test:
    """Standard output gets the line: alone on a terminal, with the lines
    before it where the C library buffers until the end."""
    shown = data.replace("\\", "\\\\").replace("\n", "\\n")[:60]
    return call("write", lambda s: shown in s.event.args and (s.event.value or 0) >= len(data))


def one_write(data: str, length: Optional[int] = None) -> Test:
    """Standard output gets the line in one write; strace shows 64 bytes of
    a longer one, and the length tells that the rest is there."""
    size = len(data.encode()) if length is None else length
    shown = data.replace("\\", "\\\\").replace("\n", "\\n")[:60]
    return call("write", lambda s: shown in s.event.args and s.event.value == size)


# --- The scenarios ----------------------------------------------------------------

PIPE_MESSAGE = "Hello from Go!"
FIFO_MESSAGE = "Hello from the writer program!"
READER_LINE = "Data read from the named pipe: " + FIFO_MESSAGE + "\n"

ANONYMOUS = Scenario(
    name="anonymous",
    summary='pipe starts stdinreader and hands it "Hello from Go!"',
    title='pipe hands "Hello from Go!" to stdinreader',
    channel="the pipe",
    launch=Launch(copy=("pipe", "stdinreader"), starts=(Start("pipe", ("./pipe",)),)),
    milestones=(
        Milestone("pipe2", "pipe", call("pipe2", ok)),
        Milestone("the child starts", "pipe", child_starts, at="start"),
        Milestone("in the child: dup2 of the reading end onto 0", "stdinreader",
                  call("dup2", both(ok, returned(0), on_channel, mode("read")))),
        Milestone("in the child: exec", "stdinreader", call("execve", ok)),
        Milestone("pipe's vfork returns", "pipe", call("vfork", lambda s: (s.event.value or 0) > 0)),
        Milestone("pipe's one write of 14 bytes", "pipe",
                  call("write", both(on_channel, returned(14))), at="start"),
        Milestone("pipe's close of the writing end", "pipe",
                  call("close", both(on_channel, mode("write")))),
        Milestone("the child's read returns those 14 bytes", "stdinreader",
                  call("read", both(on_channel, returned(14), says(PIPE_MESSAGE)))),
        Milestone("the child's output", "stdinreader",
                  prints("C Program received: " + PIPE_MESSAGE + "\n")),
        Milestone("the child exits 0", "stdinreader", exits(0)),
        Milestone("pipe's waitid returns", "pipe",
                  call("waitid", both(says("CLD_EXITED"), says("si_status=0")))),
        Milestone("pipe exits 0", "pipe", exits(0)),
    ),
    links=(
        Link("the child starts", "in the child: dup2 of the reading end onto 0",
             "a child runs only once its fork has begun"),
        Link("in the child: exec", "pipe's vfork returns",
             "vfork holds pipe until the child's exec"),
        Link("pipe's one write of 14 bytes", "the child's read returns those 14 bytes",
             "a read returns bytes only once they are written"),
        Link("the child exits 0", "pipe's waitid returns", "waitid returns when the child ends"),
    ),
)

MISSING_CHILD = Scenario(
    name="missing-child",
    summary="pipe in a folder without stdinreader: the failed exec goes back through the "
            "vfork and becomes pipe's failure line",
    title="pipe in a folder without stdinreader",
    channel="the pipe",
    launch=Launch(copy=("pipe",), starts=(Start("pipe", ("./pipe",)),)),
    milestones=(
        Milestone("pipe2", "pipe", call("pipe2", ok)),
        Milestone("the child starts", "pipe", child_starts, at="start"),
        Milestone("in the child: dup2 of the reading end onto 0", "pipe's child",
                  call("dup2", both(ok, returned(0), on_channel))),
        Milestone("in the child: the exec fails with ENOENT", "pipe's child",
                  call("execve", lambda s: s.event.errno == "ENOENT")),
        Milestone("the child's exit_group", "pipe's child", call("exit_group")),
        Milestone("pipe's vfork returns", "pipe", call("vfork", lambda s: (s.event.value or 0) > 0)),
        Milestone("the child exits 127", "pipe's child", exits(127)),
        Milestone("pipe reaps it", "pipe", reaps(127)),
        Milestone("pipe's failure line", "pipe",
                  one_write("Error starting C program: fork/exec ./stdinreader: no such file "
                            "or directory\n")),
        Milestone("no byte into the pipe", "pipe", call("write", on_channel), times=0),
        Milestone("pipe exits 1", "pipe", exits(1)),
    ),
    links=(
        Link("the child starts", "in the child: dup2 of the reading end onto 0",
             "a child runs only once its fork has begun"),
        Link("the child's exit_group", "pipe's vfork returns",
             "the child's end lets pipe go on from its vfork"),
        Link("the child exits 127", "pipe reaps it", "waitid returns when the child ends"),
    ),
)


def _named_milestones(reader: str) -> Tuple[Milestone, ...]:
    return (
        Milestone("the writer's mknodat, or EEXIST", "fifowriter",
                  call("mknodat", lambda s: not s.event.failed or s.event.errno == "EEXIST")),
        Milestone("the writer takes hold of my_pipe with O_PATH", "fifowriter",
                  call("openat", both(ok, flags("O_PATH")))),
        Milestone("the writer's open for writing begins", "fifowriter",
                  begins_fifo_open("write"), at="start"),
        Milestone("the writer's open for writing completes", "fifowriter",
                  opens_fifo("write")),
        Milestone("the reader's open begins", reader, begins_fifo_open("read"), at="start"),
        Milestone("the reader's open completes", reader, opens_fifo("read")),
        Milestone("the one write of 30 bytes", "fifowriter",
                  call("write", both(on_channel, returned(30))), at="start"),
        Milestone("the writer's close", "fifowriter", call("close", both(on_channel, mode("write")))),
        Milestone("the reader's read of 30 bytes", reader,
                  call("read", both(on_channel, returned(30), says(FIFO_MESSAGE)))),
        Milestone("the reader's output", reader, prints(READER_LINE)),
        Milestone("the writer exits 0", "fifowriter", exits(0)),
        Milestone("the reader exits 0", reader, exits(0)),
    )


# Between the two opens of a FIFO each waits for the other: neither
# returns before the other has begun.
_OPENS_MEET = (
    Link("the writer's open for writing begins", "the reader's open completes",
         "the reader's open returns only once a writer has begun its open"),
    Link("the reader's open begins", "the writer's open for writing completes",
         "the writer's open returns only once a reader has begun its open"),
)
_WRITE_BEFORE_READ = Link("the one write of 30 bytes", "the reader's read of 30 bytes",
                          "a read returns bytes only once they are written")

NAMED = Scenario(
    name="named",
    summary="fifowriter in a fresh folder, fiforeader a moment later, so that the "
            "writer's wait in its open shows",
    title='fifowriter hands "Hello from the writer program!" to fiforeader',
    channel="my_pipe (a FIFO)",
    launch=Launch(copy=("fifowriter", "fiforeader"), starts=(
        Start("fifowriter", ("./fifowriter",), then_wait=0.05),
        Start("fiforeader", ("./fiforeader",)))),
    milestones=_named_milestones("fiforeader"),
    links=(Link("the writer's mknodat, or EEXIST", "the reader's open completes",
                "the reader can open my_pipe only once it is there"),) + _OPENS_MEET + (
        _WRITE_BEFORE_READ,),
)

NAMED_READER_FIRST = Scenario(
    name="named-reader-first",
    summary="my_pipe there already, fiforeader first: the reader waits in its open until "
            "fifowriter comes",
    title="fiforeader waits in its open until fifowriter comes",
    channel="my_pipe (a FIFO)",
    launch=Launch(copy=("fifowriter", "fiforeader"), fifo=True, starts=(
        Start("fiforeader", ("./fiforeader",), then_wait=0.05),
        Start("fifowriter", ("./fifowriter",)))),
    milestones=tuple(m if m.label != "the writer's mknodat, or EEXIST" else
              Milestone("the writer's mknodat finds my_pipe there", "fifowriter",
                        call("mknodat", lambda s: s.event.errno == "EEXIST"))
              for m in _named_milestones("fiforeader")),
    links=_OPENS_MEET + (
        Link("the reader's open begins", "the writer's mknodat finds my_pipe there",
             "the walkthrough starts the writer once the reader waits"),
        _WRITE_BEFORE_READ,
    ),
)

READER_GONE = Scenario(
    name="reader-gone",
    summary="a reader that opens my_pipe and closes it at once: fifowriter's write fails "
            "with EPIPE, and as SIGPIPE is ignored it prints its failure line",
    title="fifowriter writes after its reader has gone",
    channel="my_pipe (a FIFO)",
    launch=Launch(copy=("fifowriter",), starts=(
        Start("fifowriter", ("./fifowriter",), then_wait=0.02),
        Start("sh", ("sh", "-c", "exec 3<my_pipe 3<&-"))),
        # The writer's look at what its open gave it (its second newfstatat)
        # returns 100 ms late, so that the reader is gone by the write. The
        # reader's second is its loader's, before it opens my_pipe.
        inject=("newfstatat:delay_exit=100000:when=2",)),
    milestones=(
        Milestone("the writer ignores SIGPIPE", "fifowriter",
                  call("rt_sigaction", both(says("SIGPIPE"), says("SIG_IGN")))),
        Milestone("the writer's open for writing completes", "fifowriter",
                  opens_fifo("write")),
        Milestone("the reader's open begins", "sh", begins_fifo_open("read"), at="start"),
        Milestone("the reader's open completes", "sh", opens_fifo("read")),
        Milestone("the reader's close", "sh", call("close", both(on_channel, mode("read")))),
        Milestone("the write fails with EPIPE", "fifowriter",
                  call("write", both(on_channel, lambda s: s.event.errno == "EPIPE"))),
        Milestone("the writer's failure line", "fifowriter",
                  one_write("Error writing to named pipe: write my_pipe: broken pipe\n")),
        Milestone("the writer's close", "fifowriter", call("close", both(on_channel, mode("write")))),
        Milestone("the writer exits 1", "fifowriter", exits(1)),
        Milestone("the reader exits 0", "sh", exits(0)),
    ),
    links=_OPENS_MEET[1:] + (
        Link("the reader's close", "the write fails with EPIPE",
             "the write fails because no reader is left"),
    ),
    held="the walkthrough holds this look's return 100 ms, so that the reader is gone "
         "before the write",
    needs=("sh",),
)

REFUSED = Scenario(
    name="refused",
    summary="my_pipe is a regular file: fifowriter takes it with O_PATH, checks it and "
            "refuses it without ever opening it for writing",
    title="fifowriter refuses a regular file named my_pipe",
    channel="my_pipe (a regular file)",
    launch=Launch(copy=("fifowriter",), regular_file=True,
                  starts=(Start("fifowriter", ("./fifowriter",)),)),
    milestones=(
        Milestone("mknodat finds my_pipe there", "fifowriter",
                  call("mknodat", lambda s: s.event.errno == "EEXIST")),
        Milestone("takes hold of my_pipe with O_PATH", "fifowriter",
                  call("openat", both(ok, flags("O_PATH")))),
        Milestone("the check: a regular file", "fifowriter",
                  lambda s: s.event.kind == "call" and s.event.name in ("newfstatat", "fstat")
                  and s.effect.mode == "path" and "S_IFREG" in s.event.args),
        Milestone("an open of my_pipe for writing", "fifowriter",
                  call("openat", lambda s: ('"my_pipe"' in s.event.args
                                            or "/proc/self/fd/" in s.event.args)
                       and "O_PATH" not in s.event.args
                       and ("O_WRONLY" in s.event.args or "O_RDWR" in s.event.args)), times=0),
        Milestone("the failure line", "fifowriter",
                  one_write("Error opening named pipe for writing: open my_pipe: not a named "
                            "pipe\n")),
        Milestone("fifowriter exits 1", "fifowriter", exits(1)),
    ),
)

ALL: Tuple[Scenario, ...] = (ANONYMOUS, NAMED, MISSING_CHILD, NAMED_READER_FIRST, READER_GONE,
                             REFUSED)
BY_NAME: Dict[str, Scenario] = {s.name: s for s in ALL}

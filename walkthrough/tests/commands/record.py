"""Records fixtures/run/NAME.trace for every command of commands.py (or for
the NAMEs given), each in a fresh folder holding the files x1 and y2, the C
programs built with cc; a long run (LONG) trimmed and compressed, as
NAME.trace.gz. With --recorder ebpf, as root, each command of commands.py
under the eBPF recorder instead, as fixtures/run/ebpf-NAME.trace: the
same commands, as the other source records them (but the long ones it
would keep trimmed, which only strace's form is). Run it again where a
change of the walkthrough's run needs new traces:
    python3 -B walkthrough/tests/commands/record.py [--recorder ebpf] [NAME...]"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(HERE))))

from walkthrough.run import traced  # noqa: E402
from commands import COMMANDS, C_PROGRAMS, LONG, TRIMMED  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "run")


# Calls that change no descriptor table and touch no pipe: the loader's and
# libc's work, and the shell's looks at itself.
_IDLE = {"mmap", "mprotect", "munmap", "brk", "arch_prctl", "set_tid_address",
         "set_robust_list", "rseq", "prlimit64", "getrandom", "rt_sigaction", "rt_sigprocmask",
         "getuid", "getgid", "geteuid", "getegid", "getpid", "getppid", "uname", "futex",
         "access", "newfstatat", "pread64", "fadvise64", "sysinfo", "getpgrp", "getcwd",
         "faccessat2", "statx", "lseek", "getdents64", "fstat", "sigaltstack", "madvise"}
_HEAD = re.compile(r"^(\d+) +[\d.]+ (?:<\.\.\. (\w+) resumed>|(\w+)\()")


def trimmed(text: str) -> str:
    """The trace without the calls of _IDLE, the opens that failed, and each
    file's open and close in one process (with its reads between), which
    leave its table as it was: what `run` shows of it is the same, less the
    count of calls left out. A call split over two lines goes whole."""
    lines = text.splitlines(True)
    keep = [True] * len(lines)
    found = []  # [pid, name, line numbers, text]
    split = {}
    for i, line in enumerate(lines):
        head = _HEAD.match(line)
        if not head:
            continue
        if head[2]:
            at = split.pop((head[1], head[2]), None)
            if at is not None:
                found[at][2].append(i)
                found[at][3] += line.split("resumed>", 1)[1]
            continue
        if "<unfinished" in line:
            split[(head[1], head[3])] = len(found)
        found.append([head[1], head[3], [i], line.split(" <unfinished")[0]])
    opened = {}  # (pid, fd): (line numbers, path)
    for pid, name, numbers, call in found:
        if "<unfinished" in lines[numbers[-1]]:
            continue  # it never returns in the trace
        if name in _IDLE or name == "openat" and re.search(r"\) = -1 ", call):
            numbers_of = numbers
        elif name in ("clone", "clone3", "vfork", "fork", "execve"):
            for key in [k for k in opened if k[0] == pid]:
                del opened[key]  # a child's copy, or an exec, may still use it
            continue
        elif name == "openat":
            made = re.search(r"\) = (\d+)<(/[^<>]*)>", call)
            if made and not made[2].startswith("/dev/"):
                opened[(pid, made[1])] = (list(numbers), made[2])
            continue
        else:
            used = re.match(r"^\d+ +[\d.]+ \w+\((\d+)<([^<>]*)>", call)
            if not used or opened.get((pid, used[1]), ((), ""))[1] != used[2]:
                continue
            if name == "close":
                numbers_of = opened.pop((pid, used[1]))[0] + numbers
            elif name in ("read", "ioctl", "fcntl"):
                opened[(pid, used[1])][0].extend(numbers)
                continue
            else:
                del opened[(pid, used[1])]
                continue
        for i in numbers_of:
            keep[i] = False
    return "".join(line for line, kept in zip(lines, keep) if kept)


def main() -> int:
    os.makedirs(FIXTURES, exist_ok=True)
    built = tempfile.mkdtemp(prefix="walkthrough-commands-")
    try:
        for program in C_PROGRAMS:
            subprocess.run(["cc", "-O1", "-o", os.path.join(built, program),
                            os.path.join(HERE, program + ".c"), "-lpthread"], check=True)
        names = sys.argv[1:]
        source = "strace"
        if names[:1] == ["--recorder"]:
            source, names = names[1], names[2:]
        wanted = {name: (command, 1) for name, (command, _) in COMMANDS.items()
                  if source == "strace" or name not in TRIMMED}
        if source == "strace":
            wanted.update({name: (command, 120) for name, command in LONG.items()})
        for name, (command, timeout) in wanted.items():
            if names and name not in names:
                continue
            folder = tempfile.mkdtemp(prefix="walkthrough-run-")
            try:
                for made in ("x1", "y2"):
                    open(os.path.join(folder, made), "w").close()
                here = os.getcwd()
                os.chdir(folder)
                try:
                    prefix = "" if source == "strace" else source + "-"
                    kept = os.path.join(FIXTURES, prefix + name + ".trace")
                    traced.run_command([word.replace("{bin}", built) for word in command],
                                       timeout, keep=kept, source=False, asked=source)
                finally:
                    os.chdir(here)
                if source == "strace" and (name in TRIMMED or name in LONG):
                    with open(kept, encoding="utf-8") as text:
                        short = trimmed(text.read())
                    with open(kept, "w", encoding="utf-8") as text:
                        text.write(short)
                if name in LONG:
                    with open(kept, "rb") as text:
                        packed = gzip.compress(text.read(), 9, mtime=0)
                    with open(kept + ".gz", "wb") as out:
                        out.write(packed)
                    os.remove(kept)
                print(f"recorded {name}")
            finally:
                shutil.rmtree(folder)
    finally:
        shutil.rmtree(built)
    return 0


if __name__ == "__main__":
    sys.exit(main())

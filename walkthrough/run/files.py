"""The walkthrough's own files: each checked before anything is traced, and
written whole or not at all.

A name that leads to a regular file, or to nothing yet, is written beside
it and renamed into place, so that a reader sees the old file or the new
one. Anything else that can be written (a device, a FIFO, standard output
as "-" or /dev/stdout) is written to as it is, in one piece: it is never
replaced."""

import errno
import os
import re
import stat
import tempfile
from dataclasses import dataclass
from typing import Dict, List

from ..events import calls

STANDARD_OUTPUT = "-"
# Names of a descriptor the walkthrough holds: written to that descriptor,
# not opened anew (which would write a file it leads to from its start).
_DESCRIPTOR = re.compile(r"/dev/(?:std(in|out|err)|fd/(\d+))|/proc/(?:self|thread-self)/fd/(\d+)")


class Unusable(Exception):
    """An output, input or program that cannot be used, said in one line."""


def why(error: OSError) -> str:
    return os.strerror(error.errno).lower() if error.errno else str(error)


def _try_folder(folder: str, what: str) -> None:
    """Makes and removes a file in the folder, as the real output will."""
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".walkthrough-")
    except OSError as error:
        raise Unusable(f"cannot write {what}: {why(error)}") from None
    os.close(fd)
    os.unlink(probe)


@dataclass(frozen=True)
class Output:
    """Where an output goes, and how it is written there."""

    name: str  # as the user gave it
    path: str  # what is written: the file a link leads to
    how: str  # "replace", "direct" or "descriptor"
    fd: int = -1  # for "descriptor": which one

    @property
    def on_standard_output(self) -> bool:
        return self.how == "descriptor" and self.fd == 1


def output(name: str) -> Output:
    """What an output's name leads to, checked before anything runs."""
    if name == "":
        raise Unusable("an output needs a name: a file, or - for standard output")
    if name == STANDARD_OUTPUT:
        return Output(name, name, "descriptor", 1)
    if match := _DESCRIPTOR.fullmatch(name):
        fd = ("in", "out", "err").index(match[1]) if match[1] else int(match[2] or match[3])
        try:
            os.fstat(fd)
        except OSError as error:
            raise Unusable(f"cannot write {name}: {why(error)}") from None
        return Output(name, name, "descriptor", fd)
    try:
        found = os.stat(name)
    except FileNotFoundError:
        found = None
    except OSError as error:
        raise Unusable(f"cannot write {name}: {why(error)}") from None
    if found is not None and stat.S_ISDIR(found.st_mode):
        raise Unusable(f"cannot write {name}: it is a folder")
    if found is not None and not stat.S_ISREG(found.st_mode):
        # A device, a FIFO, a terminal: written to, never replaced.
        if not os.access(name, os.W_OK):
            raise Unusable(f"cannot write {name}: permission denied")
        return Output(name, name, "direct")
    # A regular file, or nothing yet: its place, through any link.
    path = os.path.realpath(name)
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise Unusable(f"cannot write {name}: there is no folder {folder}")
    _try_folder(folder, name)
    return Output(name, path, "replace")


def check_folder(path: str) -> None:
    """An output folder, made where missing, that takes a new file."""
    if path == "":
        raise Unusable("a folder needs a name")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Unusable(f"cannot make the folder {path}: {why(error)}") from None
    _try_folder(path, f"into {path}")


def _failed(name: str, error: OSError) -> Unusable:
    said = "the disk is full" if error.errno in (errno.ENOSPC, errno.EDQUOT) else why(error)
    return Unusable(f"cannot write {name}: {said}")


def write_all(fd: int, data: bytes) -> None:
    """Every byte, however many writes it takes; a write of none is an error."""
    view = memoryview(data)
    while view:
        try:
            done = os.write(fd, view)
        except InterruptedError:
            continue
        if done <= 0:
            raise OSError(errno.EIO, "a write took nothing")
        view = view[done:]


def write(target: Output, text: str) -> None:
    """Writes the whole text where the output leads."""
    data = text.encode("utf-8")
    if target.how == "descriptor":
        try:
            write_all(target.fd, data)
        except OSError as error:
            raise _failed("standard output" if target.name == "-" else target.name,
                          error) from None
        return
    if target.how == "direct":
        try:
            fd = os.open(target.path, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
        except OSError as error:
            raise _failed(target.name, error) from None
        try:
            write_all(fd, data)
        except OSError as error:
            raise _failed(target.name, error) from None
        finally:
            os.close(fd)
        return
    write_whole(target.path, text, target.name)


def write_whole(path: str, text: str, name: str = "") -> None:
    """Writes the file beside itself and renames it into place: a reader
    sees the old file or the new one, and a failure leaves neither a partial
    file nor the temporary one."""
    name = name or path
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.")
    except OSError as error:
        raise Unusable(f"cannot write {name}: {why(error)}") from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except OSError as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise _failed(name, error) from None


def check_programs(folder: str, programs) -> None:
    """Each program is there and may be run."""
    if not os.path.isdir(folder):
        raise Unusable(f"no folder {folder} to take the programs from "
                       "(PIPES_BIN names the folder of the built programs)")
    for program in programs:
        path = os.path.join(folder, program)
        # Copied to where it runs: marked executable, and readable here,
        # even on a file system that runs nothing.
        if not (os.path.isfile(path) and os.stat(path).st_mode & 0o111 and
                os.access(path, os.R_OK)):
            raise Unusable(f"{folder} has no program {program} to run "
                           "(PIPES_BIN names the folder of the built programs)")


def kinds_now(events: List[calls.Event], folder: str) -> Dict[str, str]:
    """What the paths the trace opened are now, where they are still there:
    a FIFO made before the trace began shows itself so."""
    found: Dict[str, str] = {}
    for e in events:
        if e.kind != "call" or e.name not in ("open", "openat", "openat2", "creat", "mknodat",
                                              "mknod"):
            continue
        paths = [e.label] if e.label else []
        where, path = calls.path_of(e)
        if path:
            paths.append(calls.joined(where or folder, path))
        for path in paths:
            if path in found or not path.startswith("/"):
                continue
            try:
                mode = os.stat(path).st_mode
            except (OSError, ValueError):
                continue
            if stat.S_ISFIFO(mode):
                found[path] = "fifo"
    return found

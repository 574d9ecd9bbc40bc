"""The walkthrough's own files: each checked before anything is traced, and
written whole or not at all."""

import errno
import os
import tempfile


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


def check_file(path: str) -> None:
    """An output file that can be written: its folder exists and takes a new
    file, and the name is no folder."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Unusable(f"cannot write {path}: it is a folder")
    if not os.path.isdir(folder):
        raise Unusable(f"cannot write {path}: there is no folder {folder}")
    _try_folder(folder, path)


def check_folder(path: str) -> None:
    """An output folder, made where missing, that takes a new file."""
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Unusable(f"cannot make the folder {path}: {why(error)}") from None
    _try_folder(path, f"into {path}")


def write_whole(path: str, text: str) -> None:
    """Writes the file beside itself and renames it into place: a reader
    sees the old file or the new one, and a failure leaves neither a partial
    file nor the temporary one."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.")
    except OSError as error:
        raise Unusable(f"cannot write {path}: {why(error)}") from None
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
        said = "the disk is full" if error.errno in (errno.ENOSPC, errno.EDQUOT) else why(error)
        raise Unusable(f"cannot write {path}: {said}") from None


def check_programs(folder: str, programs) -> None:
    """Each program is there and may be run."""
    if not os.path.isdir(folder):
        raise Unusable(f"no folder {folder} to take the programs from "
                       "(PIPES_BIN names the folder of the built programs)")
    for program in programs:
        path = os.path.join(folder, program)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise Unusable(f"{folder} has no program {program} to run "
                           "(PIPES_BIN names the folder of the built programs)")

"""What the walkthrough's commands share: their name, their exit
statuses, the one way they write standard output, their failures, and
the checks of a command line's times and outputs."""

import argparse
import os
import signal
import sys
from typing import Optional, Tuple

from . import files

PROG = os.environ.get("WALKTHROUGH_PROG", "walkthrough.sh")
VERSION = os.environ.get("WALKTHROUGH_VERSION", "unknown")  # the launchers give the build's
CANNOT_TRACE = 77  # what the suite takes for "skipped"
DIFFERS, UNUSABLE = 1, 2
INTERRUPTED = 130  # 128 + SIGINT, as a shell reports Ctrl-C

def use_colour(stream, environ) -> bool:
    """Colour on a terminal only, and never where NO_COLOR is set."""
    try:
        return stream.isatty() and not environ.get("NO_COLOR")
    except (AttributeError, ValueError):
        return False


class Done(Exception):
    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


class Ended(Exception):
    """A signal that ends the walkthrough: what it started ends with it."""

    def __init__(self, signo: int):
        super().__init__(signal.Signals(signo).name)
        self.status = 128 + signo


def ended(signo, _frame):
    raise Ended(signo)


def say(text: str) -> None:
    """Standard output, written at once; a failure to is the run's failure."""
    try:
        files.write_all(1, text.encode("utf-8"))
    except OSError as error:
        raise Done(f"cannot write standard output: {files.why(error)}", DIFFERS) from None


class Parser(argparse.ArgumentParser):
    def _print_message(self, message, file=None):
        if message:
            if file is None or file is sys.stdout:
                say(message)
            else:
                print(message, end="", file=sys.stderr)


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError(f"not between 0 and a day: {text!r}")
    return value


def outputs(args: argparse.Namespace) -> Tuple[Optional[files.Output], Optional[files.Output]]:
    """Every output can be written, before anything runs."""
    found = tuple(files.output(path) if path is not None else None
                  for path in (args.svg, args.html))
    for folder in (args.traces, getattr(args, "docs", None)):
        if folder is not None:
            files.check_folder(folder)
    return found



"""The words every part shares: plurals, durations, lists, wrapping at a
terminal's columns, a name made safe to print, a command quoted as the
shell would. Written once, so that a row, a diagnosis and a picture say a
thing the same way."""

import shlex
import unicodedata
from typing import List, Sequence


def plural(n: int, one: str, many: str = "") -> str:
    """"1 byte", "2 bytes"; "1 process", "2 processes"."""
    if n == 1:
        return f"{n} {one}"
    if not many:
        many = one + ("es" if one.endswith(("s", "sh", "ch", "x")) else "s")
    return f"{n:,} {many}"


def named(n: int, name: str, more: str = "") -> str:
    """"300 cats", "2 more sleeps", "3 python3 processes": processes by the
    name of their program, where it takes an English plural plainly."""
    plain = len(name) >= 3 and name.isascii() and name.isalpha() and name.islower() and \
        not name.endswith(("s", "sh", "ch", "x", "z"))
    return plural(n, f"{more}{name}") if plain else \
        plural(n, f"{more}{name} process", f"{more}{name} processes")


def number(n: int) -> str:
    """"65,536": a count of bytes as a reader reads it."""
    return f"{n:,}"


def listed(items: Sequence[str]) -> str:
    """"a", "a and b", "a, b and c"."""
    items = list(items)
    if len(items) <= 1:
        return "".join(items)
    return ", ".join(items[:-1]) + " and " + items[-1]


def duration(seconds: float, digits: int = 1, micros_below: float = 0.001,
             seconds_from: float = 1.0) -> str:
    """"14 µs", "3.2 ms", "1.25 s": a length of time as a reader says it;
    in microseconds below `micros_below`, in seconds from `seconds_from`."""
    seconds = max(0.0, seconds)
    if seconds < micros_below:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < seconds_from:
        return f"{seconds * 1e3:.{digits}f} ms"
    return f"{seconds:.{max(2, digits)}f} s"


def stamps(times: Sequence[float]) -> List[str]:
    """Each time since the first, with as many digits as it takes for two
    times that differ never to read the same."""
    for digits in range(1, 5):
        shown = [duration(t, digits) for t in times]
        if all(a != b or x == y for a, b, x, y in zip(shown, shown[1:], times, times[1:])):
            return shown
    return [duration(t, 4) for t in times]


def char_columns(char: str) -> int:
    """The columns a terminal gives one character: 2 for a wide one (CJK,
    most emoji), 0 for one that combines with the one before it."""
    if " " <= char <= "~":
        return 1
    if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf") or \
            "\u1160" <= char <= "\u11ff":
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


def columns(text: str) -> int:
    """The columns a terminal takes to show the text, as printable text."""
    if text.isascii():
        return len(text)
    return sum(char_columns(c) for c in text)


def _cut(text: str, width: int) -> int:
    """How many characters of the text fill at most `width` columns."""
    if text.isascii():
        return min(len(text), width)
    used = 0
    for i, char in enumerate(text):
        used += char_columns(char)
        if used > width:
            return i
    return len(text)


def wrap(text: str, width: int) -> List[str]:
    """Lines of at most `width` columns, broken at spaces; a word longer
    than a line is broken after a comma, a | or a /, and split only where
    it has none. Every character but the spaces at the breaks stays."""
    width = max(8, width)
    lines: List[str] = []
    line, used = "", 0
    for word in text.split():
        for i, piece in enumerate(_pieces(word, width)):
            sep = " " if i == 0 and line else ""
            size = columns(piece)
            if used + len(sep) + size <= width:
                line += sep + piece
                used += len(sep) + size
            else:
                if line:
                    lines.append(line)
                line, used = piece, size
    if line:
        lines.append(line)
    return lines or [""]


def _pieces(word: str, width: int) -> List[str]:
    out = []
    while columns(word) > width:
        room = max(1, _cut(word, width))
        cut = max(word.rfind(mark, 0, room) for mark in ",|/") + 1 or room
        out.append(word[:cut])
        word = word[cut:]
    out.append(word)
    return out


# What a terminal would take as a command, shown as the escape a C
# programmer writes instead.
_ESCAPES = {"\x1b": "\\e", "\r": "\\r", "\b": "\\b", "\a": "\\a", "\f": "\\f",
            "\v": "\\v", "\x00": "\\0"}


def terminal_units(line: str) -> List[str]:
    """A line of a command's output as a terminal would show it, in units
    never to be split: each character, a tab as the spaces to its next
    stop, and each control character escaped ("\\e" for ESC, so that
    "\\e[33m" shows as the colour it asked for, and changes none)."""
    out: List[str] = []
    at = 0
    for char in line:
        if char == "\t":
            unit = " " * (8 - at % 8)
        elif char in _ESCAPES:
            unit = _ESCAPES[char]
        elif char < " " or char == "\x7f":
            unit = f"\\x{ord(char):02x}"
        elif "\x80" <= char <= "\x9f" or "\udc80" <= char <= "\udcff":
            # C1 controls (a terminal reads \x9b as ESC [), bytes not text
            unit = f"\\x{ord(char) & 0xff:02x}"
        else:
            unit = char
        out.append(unit)
        at += columns(unit)
    return out


def terminal_lines(line: str, width: int) -> List[str]:
    """A line of a command's output, escaped (see terminal_units), in pieces
    of at most `width` columns: every character kept, no escape split."""
    pieces, piece, used = [], "", 0
    for unit in terminal_units(line):
        size = columns(unit)
        if used + size > width and piece:
            pieces.append(piece)
            piece, used = "", 0
        piece += unit
        used += size
    pieces.append(piece)
    return pieces


_SHELL_ESCAPES = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\x1b": "\\e", "\a": "\\a",
                  "\b": "\\b", "\f": "\\f", "\v": "\\v", "\\": "\\\\", "'": "\\'"}


def shell_word(word: str, cut: bool = False) -> str:
    """A word as a shell would need it typed: bare, in '...', or where it
    holds a newline or another character that is not text, in bash's
    $'...' with that character escaped. A word strace cut ends in "…"."""
    if all(c.isprintable() for c in word):
        quoted = shlex.quote(word) if word or not cut else ""
    else:
        quoted = "$'" + "".join(
            _SHELL_ESCAPES.get(c) or (c if c.isprintable() else
                                      f"\\x{ord(c) & 0xff:02x}" if ord(c) < 0x100 or
                                      "\udc80" <= c <= "\udcff" else f"\\u{ord(c):04x}")
            for c in word) + "'"
    return quoted + ("…" if cut else "")


def shell_line(words: Sequence[str], cut: Sequence[bool] = (), more: bool = False) -> str:
    """A command line as the shell would have it typed (see shell_word);
    `cut`: which words strace cut; `more`: strace left out the words after
    the last."""
    flags = list(cut) + [False] * (len(words) - len(cut))
    return " ".join([shell_word(w, c) for w, c in zip(words, flags)] + (["…"] if more else []))


def printable(text: str) -> str:
    """A name as the file system has it, with any byte that is not text
    shown as \\xNN, so that it can be printed anywhere."""
    if text.isascii() and text.isprintable():
        return text
    out = []
    for char in text:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte os.fsdecode could not read as text
            out.append(f"\\x{code - 0xDC00:02x}")
        elif not char.isprintable():
            out.append(f"\\x{code:02x}" if code < 256 else f"\\u{code:04x}")
        else:
            out.append(char)
    return "".join(out)


def touched_nothing(calls: int, processes: int) -> str:
    """The one sentence of a run in which no call touched a pipe."""
    if not calls:
        return "No call touched a pipe, FIFO or socket pair."
    return f"None of its {plural(calls, 'call')}" + \
        (f", in {plural(processes, 'process')}," if processes else "") + \
        " touched a pipe, FIFO or socket pair."


def left_out(calls: int, processes: int) -> str:
    """What a folded run leaves out, as both the text and the picture say it."""
    text = f"{plural(calls, 'call')} that {'touches' if calls == 1 else 'touch'} no pipe, FIFO " \
           "or socket pair left out"
    if processes:
        text += f", and {plural(processes, 'process')} that never held one"
    return text

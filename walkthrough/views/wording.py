"""The words every part shares: plurals, durations, lists, wrapping, and a
name made safe to print. Written once, so that a row, a diagnosis and a
picture say a thing the same way."""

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


def wrap(text: str, width: int) -> List[str]:
    """Lines of at most `width` characters, broken at spaces; a word longer
    than a line is broken after a comma, a | or a /, and split only where
    it has none. Every character but the spaces at the breaks stays."""
    width = max(8, width)
    lines: List[str] = []
    line = ""
    for word in text.split():
        for i, piece in enumerate(_pieces(word, width)):
            sep = " " if i == 0 and line else ""
            if len(line) + len(sep) + len(piece) <= width:
                line += sep + piece
            else:
                if line:
                    lines.append(line)
                line = piece
    if line:
        lines.append(line)
    return lines or [""]


def _pieces(word: str, width: int) -> List[str]:
    out = []
    while len(word) > width:
        cut = max(word.rfind(mark, 0, width) for mark in ",|/") + 1 or width
        out.append(word[:cut])
        word = word[cut:]
    out.append(word)
    return out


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


def left_out(calls: int, processes: int) -> str:
    """What a folded run leaves out, as both the text and the picture say it."""
    text = f"{plural(calls, 'call')} that {'touches' if calls == 1 else 'touch'} no pipe, FIFO " \
           "or socket pair left out"
    if processes:
        text += f", and {plural(processes, 'process')} that never held one"
    return text

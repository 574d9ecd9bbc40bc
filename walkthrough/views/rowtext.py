"""A call's text as a row shows it: steps.shorten's text, less what a
learner does without (clone's bookkeeping flags, the environment's size,
the label a dup repeats, a buffer's address), with long strings cut, so
that a row reads at 80 columns and no word is longer than a line. The
text, the picture and the page show a call the same way; the whole line
stays in the JSON and in the picture's titles."""

import re
from typing import List

from ..events.calls import FORKS
from .steps import Step

STRING = 24  # the most of a string of bytes a row shows, in characters of strace's text
# clone's flags that a learner of pipes does without: glibc's bookkeeping of
# thread ids and thread-local storage, and what a thread shares besides its
# memory and its descriptors (its folder, signal handlers, semaphores).
_BOOKKEEPING = {"CLONE_CHILD_CLEARTID", "CLONE_CHILD_SETTID", "CLONE_PARENT_SETTID",
                "CLONE_SETTLS", "CLONE_SYSVSEM", "CLONE_FS", "CLONE_SIGHAND",
                "CLONE_CLEAR_SIGHAND"}
_FLAGS = re.compile(r"(?<=flags=)[A-Z0-9_|]+")
_CLONE3_NOISE = re.compile(r", (?:pidfd|child_tid|parent_tid|stack|stack_size|tls|set_tid|"
                           r"set_tid_size|cgroup)=[^,}]*")
_DUP_RESULT = re.compile(r"^((?:dup|dup2|dup3|fcntl)\(.*\) = \d+)<[^<>]*>$")
_MADE = re.compile(r"^(pipe2?\(\[)(\d+)<[^<>]*>, (\d+)<[^<>]*>\]")
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?', re.S)
_UNIT = re.compile(r"\\(?:x[0-9a-fA-F]{2}|[0-7]{1,3}|.)|.", re.S)
_VARS = re.compile(r"/\* \d+ vars? \*/")
# A buffer's address (a read that returned nothing, a call that never did)
# says nothing to a learner; a string that holds such digits stays.
_POINTER = re.compile(r'"(?:[^"\\]|\\.)*"|\b0x[0-9a-f]{8,}\b', re.S)


def _flags(match: "re.Match") -> str:
    flags = match[0].split("|")
    kept = [f for f in flags if f not in _BOOKKEEPING]
    return "|".join((["..."] if len(kept) < len(flags) else []) + kept)


def _string(match: "re.Match") -> str:
    body = match[1]
    if len(body) <= STRING:
        return match[0]
    kept = ""
    for unit in _UNIT.findall(body):  # never half of an escape
        if len(kept) + len(unit) > STRING - 4:
            break
        kept += unit
    return f'"{kept}"...'


def brief(step: Step, text: str = "") -> str:
    """A row's call as the listing shows it: steps.shorten's text, less what
    a learner does not need (clone's bookkeeping flags, the environment's
    size, the label a dup repeats, a buffer's address), and with long
    strings cut, so that a row reads at 80 columns and no word is longer
    than a line."""
    text = text or step.text
    e = step.event
    if e.kind != "call":
        return text
    if e.name in FORKS:
        text = _FLAGS.sub(_flags, text)
        if e.name == "clone3":
            cut = _CLONE3_NOISE.sub("", text)
            text = cut.replace("}", ", ...}", 1) if cut != text else text
    elif e.name in ("execve", "execveat"):
        text = _VARS.sub("...", text)
        text = re.sub(r"\[([^\[\]]*)\]", lambda m: "[" + _argv(m[1]) + "]", text, count=1)
    text = _DUP_RESULT.sub(r"\1", text)
    text = _MADE.sub(r"\1\2, \3]", text)  # the note names the pipe
    if "0x" in text:
        text = _POINTER.sub(lambda m: m[0] if m[0].startswith('"') else "...", text)
    return _QUOTED.sub(_string, text)


def _argv(listed: str) -> str:
    """The first few of an exec's arguments, where they are many or long."""
    words = [w for w in re.split(r"(?<=\"), (?=\")", listed)]
    kept: List[str] = []
    for word in words:
        if kept and sum(len(k) + 2 for k in kept) + len(word) > 2 * STRING:
            return ", ".join(kept + ["..."])
        kept.append(word)
    return ", ".join(kept)


def bare(step: Step) -> str:
    """"dup2(3, 0)", "close(4)", 'execve("/usr/bin/wc", ["wc", "-l"])': a
    call with neither labels nor result, nor the environment's place."""
    return re.sub(r"<[^<>]*>", "", brief(step)).split(" = ")[0].replace(", ...)", ")")

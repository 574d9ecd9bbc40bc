"""The line of a program's own source that made a call: of the frames
strace -k writes under the call, the first in the program's executable
(not the C library's, nor the loader's) that the executable's line table
knows, as "hang.c:7" and the text of that line. addr2line (binutils) is
run once per executable, over all its addresses.

Lines are known only where the executable has a line table (built with
-g). An interpreter's (sh, bash, Python) own C lines are never the lines
of the script it runs, so they are not looked for: that is said once,
as is a program built without -g, instead of a line on each row. What
was found is kept in a kept trace's header, so that a replay names the
lines where the program or its source has gone since."""

import os
import re
import shutil
import struct
import subprocess
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from .calls import Event, Place
from .reader import frame

# Programs that run a program of their own language: their C frames say
# where the interpreter was, not the script.
INTERPRETERS = re.compile(
    r"(?:(?:ba|da|z|k|mk|c|tc|fi|ya|po|)sh|busybox|(?:python|pypy|perl|ruby|lua|luajit|tclsh|"
    r"wish|php|guile)[0-9.]*|node(?:js)?|[gmn]?awk|java|Rscript)")
TIMEOUT = 60  # seconds for addr2line over one program

# What an object in the frames is.
LIBRARY = "library"  # a shared library or the loader: never the program's own
LINES = "lines"  # an executable with a line table
NONE = "none"  # an executable without one: built without -g, or stripped
SCRIPT = "script"  # an interpreter
GONE = "gone"  # no longer there to be read
UNREADABLE = "unreadable"  # there, but not to be read by this user


def _interpreter(path: str) -> bool:
    return any(INTERPRETERS.fullmatch(os.path.basename(p))
               for p in (path, os.path.realpath(path)))


# --- The ELF file: executable or library, line table, where its code lies -------------------

class _Elf:
    def __init__(self):
        self.program = False
        self.lines = False
        self.loads: List[Tuple[int, int, int]] = []  # (file offset, address, size) of each PT_LOAD


def _elf(path: str) -> Optional[_Elf]:
    """What the ELF file says of itself; None where it is none."""
    with open(path, "rb") as f:
        ident = f.read(64)
        if len(ident) < 52 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2):
            return None
        wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
        if wide:
            (kind, _, _, _, phoff, shoff, _, _, phsize, phnum, shsize, shnum,
             shstrndx) = struct.unpack_from(order + "HHIQQQIHHHHHH", ident, 16)
        else:
            (kind, _, _, _, phoff, shoff, _, _, phsize, phnum, shsize, shnum,
             shstrndx) = struct.unpack_from(order + "HHIIIIIHHHHHH", ident, 16)
        found = _Elf()
        interp = pie = soname = False
        dynamic = None
        f.seek(phoff)
        table = f.read(phsize * phnum)
        for i in range(phnum if len(table) == phsize * phnum else 0):
            if wide:
                p_type, _, offset, vaddr, _, filesz, _, _ = \
                    struct.unpack_from(order + "IIQQQQQQ", table, i * phsize)
            else:
                p_type, offset, vaddr, _, filesz, _, _, _ = \
                    struct.unpack_from(order + "IIIIIIII", table, i * phsize)
            if p_type == 1:  # PT_LOAD
                found.loads.append((offset, vaddr, filesz))
            elif p_type == 2:  # PT_DYNAMIC
                dynamic = (offset, filesz)
            elif p_type == 3:  # PT_INTERP
                interp = True
        if dynamic is not None:
            f.seek(dynamic[0])
            data = f.read(dynamic[1])
            size = 16 if wide else 8
            for at in range(0, len(data) - size + 1, size):
                tag, value = struct.unpack_from(order + ("qQ" if wide else "iI"), data, at)
                if tag == 0:
                    break
                soname = soname or tag == 14  # DT_SONAME
                if tag == 0x6ffffffb and value & 0x08000000:  # DT_FLAGS_1 has DF_1_PIE
                    pie = True
        # ET_EXEC; or ET_DYN marked PIE (static-pie too), or loaded by an
        # interpreter with no name to be linked by (the C library has one).
        found.program = kind == 2 or kind == 3 and (pie or interp and not soname)
        names = _section_names(f, order, wide, shoff, shsize, shnum, shstrndx)
        found.lines = bool({".debug_line", ".zdebug_line"} & set(names)) or \
            _separate_debug(path, f, order, wide, found, names)
    return found


def _section_names(f, order: str, wide: bool, shoff: int, shsize: int, shnum: int,
                   shstrndx: int) -> Dict[str, Tuple[int, int]]:
    """{name: (file offset, size)} of every section."""
    if not shoff or not shnum or shstrndx >= shnum:
        return {}
    f.seek(shoff)
    table = f.read(shsize * shnum)
    if len(table) < shsize * shnum:
        return {}
    layout = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")
    headers = [struct.unpack_from(layout, table, i * shsize) for i in range(shnum)]
    f.seek(headers[shstrndx][4])
    strings = f.read(headers[shstrndx][5])
    names = {}
    for h in headers:
        end = strings.find(b"\0", h[0])
        names[strings[h[0]:end if end >= 0 else None].decode(errors="replace")] = (h[4], h[5])
    return names


def _separate_debug(path: str, f, order: str, wide: bool, found: _Elf,
                    names: Dict[str, Tuple[int, int]]) -> bool:
    """Whether a debug file of the executable's own lies where addr2line
    looks for one: by its build ID, or by the name .gnu_debuglink gives."""
    places = []
    if ".note.gnu.build-id" in names:
        offset, size = names[".note.gnu.build-id"]
        f.seek(offset)
        note = f.read(size)
        if len(note) >= 16:
            namesz, descsz, _ = struct.unpack_from(order + "III", note)
            desc = note[12 + (namesz + 3) // 4 * 4:][:descsz].hex()
            if len(desc) > 2:
                places.append(f"/usr/lib/debug/.build-id/{desc[:2]}/{desc[2:]}.debug")
    if ".gnu_debuglink" in names:
        offset, size = names[".gnu_debuglink"]
        f.seek(offset)
        name = os.fsdecode(f.read(size).split(b"\0", 1)[0])
        folder = os.path.dirname(os.path.realpath(path))
        if name and "/" not in name:
            places += [os.path.join(folder, name), os.path.join(folder, ".debug", name),
                       "/usr/lib/debug" + os.path.join(folder, name)]
    return any(os.path.isfile(p) for p in places)


# --- Before a run: whether to ask strace for stacks -----------------------------------------

def ahead(command: Sequence[str], folder: str) -> Tuple[bool, str]:
    """Whether the command's program has a line table, so that strace is
    asked for stacks (which makes it many times slower); where not, what
    to say of its lines instead ("" where nothing is to be said)."""
    word = command[0]
    path = os.path.normpath(os.path.join(folder, word)) if "/" in word else shutil.which(word)
    if not path:
        return False, ""
    name = os.path.basename(word)
    try:
        with open(path, "rb") as f:
            script = f.read(2) == b"#!"
        info = None if script else _elf(path)
    except OSError:
        return False, ""
    if script or _interpreter(path):
        return False, _script(name, path if not script else "", script)
    if info is None or not info.program:
        return False, ""
    if not info.lines:
        return False, _without(name, path)
    if shutil.which("addr2line") is None:
        return False, "addr2line is not installed (Debian package binutils): the source " \
                      "lines are not known."
    return True, ""


def _script(name: str, path: str, script: bool = False) -> str:
    if script:
        return f"{name} is a script: which of its lines made each call is not known (the " \
               "interpreter's own C lines are not the script's)."
    return f"{name} ({path}) runs a script: which of its lines made each call is not known " \
           "(the interpreter's own C lines are not the script's)."


def _without(name: str, path: str) -> str:
    return f"{name} ({path}): its source lines are not known (built without -g)."


# --- After a run: every call's line ------------------------------------------------------

class Lines:
    """What each object in a trace's frames is, and the line of each
    address asked for, kept per object."""

    def __init__(self, kept: Optional[dict] = None, notes: Iterable[str] = ()):
        kept = kept or {}
        self.notes: List[str] = list(kept.get("notes", [])) + list(notes)
        self.kinds: Dict[str, str] = dict(kept.get("objects", {}))
        self.places: Dict[str, Dict[int, Optional[Place]]] = {
            obj: {int(at, 16): Place(*place) for at, place in found.items()}
            for obj, found in kept.get("places", {}).items()}
        self._elves: Dict[str, _Elf] = {}
        self._sources: Dict[str, List[str]] = {}
        self._seen: List[str] = []  # the executables met, in order
        self._frames: Dict[str, Tuple[str, Optional[int]]] = {}  # frame -> (object, offset)
        self._failed = ""  # why addr2line could not be run

    def kind(self, obj: str) -> str:
        found = self.kinds.get(obj)
        if found is None:
            found = self.kinds[obj] = self._look(obj)
        return found

    def _look(self, obj: str) -> str:
        if obj.endswith(" (deleted)"):
            return GONE
        try:
            info = _elf(obj)
        except OSError as error:
            # Only its name tells a library from a program.
            if re.search(r"\.so(\.|$)|/ld-linux", obj):
                return LIBRARY
            return GONE if isinstance(error, FileNotFoundError) else UNREADABLE
        if info is None or not info.program:
            return LIBRARY
        self._elves[obj] = info
        if _interpreter(obj):
            return SCRIPT
        return LINES if info.lines else NONE

    def resolve(self, events: Iterable[Event]) -> None:
        """Sets each event's place: its program's own line, where known."""
        wanted: List[Tuple[Event, str, List[int]]] = []
        asked: Dict[str, set] = {}
        for e in events:
            if not e.stack:
                continue
            obj, offsets = self._own(e.stack)
            if obj and offsets:
                wanted.append((e, obj, offsets))
                known = self.places.setdefault(obj, {})
                asked.setdefault(obj, set()).update(o for o in offsets if o not in known)
        for obj, offsets in asked.items():
            if offsets:
                self._ask(obj, sorted(offsets))
        for e, obj, offsets in wanted:
            known = self.places[obj]
            e.place = next((known[o] for o in offsets if known.get(o) is not None), None)

    def _own(self, stack: Tuple[str, ...]) -> Tuple[str, List[int]]:
        """The program's executable among the frames, and the offsets of
        its frames, innermost first; ("", []) where none is."""
        mine, offsets = "", []
        frames = self._frames
        for text in stack:
            found = frames.get(text)
            if found is None:
                obj, _, offset = frame(text)
                found = frames[text] = (obj, offset)
            obj, offset = found
            if mine:
                if obj == mine and offset is not None:
                    offsets.append(offset)
                continue
            if not obj.startswith("/"):
                continue
            kind = self.kind(obj)
            if kind == LIBRARY:
                continue
            if obj not in self._seen:
                self._seen.append(obj)
            if kind != LINES:
                return "", []
            mine = obj
            if offset is not None:
                offsets.append(offset)
        return mine, offsets

    def _ask(self, obj: str, offsets: List[int]) -> None:
        """addr2line over every address of the object at once."""
        known = self.places[obj]
        for offset in offsets:
            known[offset] = None
        info = self._elves.get(obj)
        if info is None:
            return  # known from a kept trace's header: what it holds is all there is
        tool = shutil.which("addr2line")
        if tool is None:
            self._failed = "addr2line is not installed (Debian package binutils)"
            return
        # The return address, one byte back: inside the call that made it.
        addresses = [f"{_address(info, o) - 1:x}" for o in offsets]
        try:
            done = subprocess.run([tool, "-e", obj], input="\n".join(addresses) + "\n",
                                  capture_output=True, text=True, errors="surrogateescape",
                                  timeout=TIMEOUT, env={**os.environ, "LC_ALL": "C"})
        except (OSError, subprocess.TimeoutExpired) as error:
            self._failed = f"addr2line failed on {obj}: {error}"
            return
        answers = done.stdout.splitlines()
        if done.returncode != 0 or len(answers) != len(offsets):
            self._failed = f"addr2line failed on {obj}: " + (done.stderr.strip() or
                                                             "not one line an address")
            return
        for offset, answer in zip(offsets, answers):
            known[offset] = self._place(obj, answer)

    def _place(self, obj: str, answer: str) -> Optional[Place]:
        """"/src/hang.c:7 (discriminator 1)" as a place; None for "??:0"."""
        answer = re.sub(r" \(discriminator \d+\)$", "", answer.strip())
        path, _, number = answer.rpartition(":")
        if not path or path.startswith("??") or not number.isdigit() or number == "0":
            return None
        return Place(path, int(number), self._text(obj, path, int(number)))

    def _text(self, obj: str, path: str, number: int) -> str:
        """The line as the source has it, where it is not newer than the
        program (then it may no longer be the line that was built)."""
        if path not in self._sources:
            try:
                if os.stat(path).st_mtime > os.stat(obj).st_mtime:
                    raise OSError("changed since the build")
                with open(path, encoding="utf-8", errors="replace") as source:
                    self._sources[path] = source.read().splitlines()
            except OSError:
                self._sources[path] = []
        lines = self._sources[path]
        return " ".join(lines[number - 1].split()) if 0 < number <= len(lines) else ""

    def said(self) -> List[str]:
        """What is said once of the lines: each program whose lines are
        not known, and why."""
        out = list(self.notes)
        for obj in self._seen:
            kind, name = self.kinds.get(obj), os.path.basename(obj.replace(" (deleted)", ""))
            if kind == NONE:
                out.append(_without(name, obj))
            elif kind == SCRIPT:
                out.append(_script(name, obj))
            elif kind == GONE:
                out.append(f"{name} ({obj}) is no longer there: its source lines are not "
                           "known.")
            elif kind == UNREADABLE:
                out.append(f"{name} ({obj}) cannot be read here: its source lines are not "
                           "known.")
        if self._failed:
            out.append(f"{self._failed}: the source lines are not known.")
        return list(dict.fromkeys(out))

    def kept(self) -> dict:
        """What a replay needs to name the same lines: for a trace's header."""
        return {"notes": self.said(),
                "objects": dict(self.kinds),
                "places": {obj: {f"{o:#x}": list(p) for o, p in found.items() if p is not None}
                           for obj, found in self.places.items()}}


def _address(info: _Elf, offset: int) -> int:
    """An offset in the file as the address the line table uses."""
    for start, address, size in info.loads:
        if start <= offset < start + size:
            return offset - start + address
    return offset


# --- In words ---------------------------------------------------------------------------

def at(event: Optional[Event]) -> str:
    """"hang.c:7", or "" where the line is not known."""
    place = event.place if event is not None else None
    return f"{os.path.basename(place.file)}:{place.line}" if place is not None else ""


def row(event: Optional[Event]) -> str:
    """"hang.c:7: if (pipe(p) != 0) return 1;", for the row of the call."""
    where = at(event)
    if not where:
        return ""
    return f"{where}: {event.place.text}" if event.place.text else where

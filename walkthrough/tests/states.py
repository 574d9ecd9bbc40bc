"""Two states in the form of state-schema.md held against each other, fact
by fact, the most basic first; and what a state predicts a read, write or
open of a pipe, FIFO or socket pair returns. Plain values only: the model
and the kernel are read elsewhere."""

import os
import re
from typing import Dict, Iterator, List, Optional, Tuple

CHANNELS = ("pipe", "fifo", "socketpair", "socket")


def _visible(state: dict) -> Dict[str, dict]:
    """What /proc lets one see of each pipe and FIFO (its readers, writers
    and bytes) and of each end of a socket pair (its open files, and the
    bytes toward it): the open files that some descriptor holds. Opens that
    wait and copies in flight with no descriptor are the state's own to
    count, and are taken off."""
    unseen: Dict[str, List[dict]] = {}
    for f in state["files"]:
        if not f["held"] and (f["waiting"] or f["in_flight"]):
            unseen.setdefault(f["object"], []).append(f)
    found = {}
    for obj in state["objects"]:
        if obj["kind"] not in CHANNELS:
            continue
        hidden = unseen.get(obj["key"], ())
        if obj["kind"] in ("socketpair", "socket"):
            ends = obj["key"].split("+")
            counts = [obj["readers"], obj["writers"]][:len(ends)]
            data = obj["bytes"] if isinstance(obj["bytes"], list) else [obj["bytes"]]
            for f in hidden:
                counts[ends.index(f["end"]) if f.get("end") in ends else 0] -= 1
            for end, count in zip(ends, counts):
                if count:
                    found[end] = {"kind": "socket", "readers": count, "writers": None,
                                  "bytes": data[ends.index(end)] if data else None}
            continue
        readers = obj["readers"] - sum(f["mode"] in ("read", "both") for f in hidden)
        writers = obj["writers"] - sum(f["mode"] in ("write", "both") for f in hidden)
        if readers or writers:
            found[obj["key"]] = {"kind": obj["kind"], "readers": readers, "writers": writers,
                                 "bytes": obj["bytes"]}
    return found


def differences(model: dict, kernel: dict) -> Iterator[str]:
    """Each fact on which the model's state is not the kernel's, the most
    basic first: processes, tables, descriptors, open files, then pipes."""
    mine = {p["pid"]: p for p in model["processes"]}
    theirs = {p["pid"]: p for p in kernel["processes"]}
    if set(mine) != set(theirs):
        yield (f"processes alive: the model has {sorted(mine)}, the kernel "
               f"{sorted(theirs)}")
        return
    pids = [p["pid"] for p in kernel["processes"]]
    files = {"model": {f["id"]: f for f in model["files"]},
             "kernel": {f["id"]: f for f in kernel["files"]}}

    def sharing(procs, pid):
        return sorted(q for q, p in procs.items() if p["table"] == procs[pid]["table"] and
                      q != pid)

    for pid in pids:
        if sharing(mine, pid) != sharing(theirs, pid):
            yield (f"process {pid} shares its descriptor table with {sharing(mine, pid)} in "
                   f"the model, with {sharing(theirs, pid)} in the kernel")
    for pid in pids:
        if sorted(mine[pid]["threads"]) != sorted(theirs[pid]["threads"]):
            yield (f"process {pid} has threads {sorted(mine[pid]['threads'])} in the model, "
                   f"{sorted(theirs[pid]['threads'])} in the kernel")
    for pid in pids:
        m = {e["fd"]: e for e in mine[pid]["fds"]}
        k = {e["fd"]: e for e in theirs[pid]["fds"]}
        for fd in sorted(set(m) | set(k)):
            if fd not in m:
                f = files["kernel"][k[fd]["file"]]
                yield (f"process {pid} fd {fd}: open in the kernel ({f['object']}, "
                       f"{f['mode']}), not in the model")
            elif fd not in k:
                f = files["model"][m[fd]["file"]]
                yield (f"process {pid} fd {fd}: open in the model ({f['object']}, "
                       f"{f['mode']}), not in the kernel")
    both = [(pid, said, true) for pid in pids
            for said, true in _paired(mine[pid]["fds"], theirs[pid]["fds"])]
    for pid, said_fd, entry in both:
        fd = entry["fd"]
        mf, kf = files["model"][said_fd["file"]], files["kernel"][entry["file"]]
        if kf.get("end"):  # a socket: its pair may be half closed, so by its end
            ends = mf["object"].split("+")
            said = mf["end"] if mf.get("end") else kf["end"] if kf["end"] in ends else \
                mf["object"]
            facts = [("socket", said, kf["end"])]
        else:
            facts = [("object", _label(model, mf["object"]), _label(kernel, kf["object"]))]
        facts += [("mode", mf["mode"], kf["mode"]),
                  ("close-on-exec", said_fd["cloexec"], entry["cloexec"]),
                  ("O_NONBLOCK", mf["nonblock"], kf["nonblock"]),
                  ("O_APPEND", mf["append"], kf["append"])]
        for name, said, true in facts:
            if said != true:
                yield f"process {pid} fd {fd}: {name} is {said} in the model, {true} in the " \
                      "kernel"
    for pid, said_fd, entry in both:
        said = sorted(tuple(h) for h in files["model"][said_fd["file"]]["held"])
        true = sorted(tuple(h) for h in files["kernel"][entry["file"]]["held"])
        if said != true:
            yield (f"process {pid} fd {entry['fd']}: its open file is held as {_held(said)} in "
                   f"the model, as {_held(true)} in the kernel")
    seen_model, seen_kernel = _visible(model), _visible(kernel)
    for key in sorted(set(seen_model) | set(seen_kernel)):
        m, k = seen_model.get(key), seen_kernel.get(key)
        if m is None or k is None:
            yield f"{key}: {'not held' if m is None else 'held'} in the model, " \
                  f"{'not held' if k is None else 'held'} in the kernel"
            continue
        if k["kind"] == "socket":
            if m["readers"] != k["readers"]:
                yield f"{key}: {m['readers']} open files in the model, {k['readers']} in the kernel"
            if m["bytes"] is not None and k["bytes"] is not None and m["bytes"] != k["bytes"]:
                yield f"{key}: {m['bytes']} bytes toward it in the model, {k['bytes']} in the kernel"
            continue
        for name in ("readers", "writers"):
            if m[name] != k[name]:
                yield f"{key}: {name} {m[name]} in the model, {k[name]} in the kernel"
        if m["bytes"] is not None and k["bytes"] is not None and m["bytes"] != k["bytes"]:
            yield f"{key}: {m['bytes']} bytes in it in the model, {k['bytes']} in the kernel"
    for pid in pids:
        m, k = mine[pid], theirs[pid]
        if len(k["threads"]) == 1 and (m["blocked"] or "(").split("(")[0] != \
                (k["blocked"] or "(").split("(")[0]:
            yield (f"process {pid} waits in {m['blocked'] or 'no call'} in the model, in "
                   f"{k['blocked'] or 'no call'} in the kernel")


def _paired(model_fds, kernel_fds):
    """(the model's entry, the kernel's) of each descriptor both have, in
    the kernel's order."""
    mine = {e["fd"]: e for e in model_fds}
    return [(mine[e["fd"]], e) for e in kernel_fds if e["fd"] in mine]


def _label(state: dict, key: str) -> str:
    """What strace or /proc names an object by: its label where it has one
    (many pidfds are one anon_inode:[pidfd]), else its key."""
    obj = next((o for o in state["objects"] if o["key"] == key), None)
    return obj.get("label") or key if obj is not None else key


def _held(pairs) -> str:
    return ", ".join(f"{pid}:{fd}" for pid, fd in pairs) or "nothing"


def first_difference(model: dict, kernel: dict) -> Optional[str]:
    return next(differences(model, kernel), None)


# --- Predicting what each call returns --------------------------------------------------------

_FD_ARG = re.compile(r"(\d+)(?:<([^>]*)>)?")
_OPEN = re.compile(r'(?:(AT_FDCWD|\d+)(?:<([^>]*)>)?, )?"([^"]*)", ([A-Z0-9_|]+)')
_MKNOD = re.compile(r'(?:AT_FDCWD|\d+)<([^>]*)>, "([^"]*)", S_IFIFO')


def _process_of(state: dict, tid: int) -> Optional[dict]:
    return next((p for p in state["processes"] if tid == p["pid"] or tid in p["threads"]), None)


def _object(state: dict, key: str) -> Optional[dict]:
    return next((o for o in state["objects"] if o["key"] == key), None)


def predicted(event, state: dict, fifos) -> Optional[Tuple[object, str]]:
    """What the state predicts the call returns (a count, an errno's name,
    "opens" or "waits"), and the call in words; None for a call it does not
    bear on."""
    name = event.name
    if name in ("read", "write"):
        match = _FD_ARG.match(event.args)
        if not match:
            return None
        size = re.search(r", (\d+)$", event.args.rstrip(", "))
        fd, count = int(match[1]), int(size[1]) if size else None
        label = match[2] or ""
        what = f"{name}({fd}, {count})"
        process = _process_of(state, event.pid)
        if not label.startswith(("pipe:", "socket:", "/")) or label.startswith("/dev/"):
            return None
        entry = next((e for e in process["fds"] if e["fd"] == fd), None) if process else None
        if entry is None:
            return ("no descriptor", what)
        file = next(f for f in state["files"] if f["id"] == entry["file"])
        obj = _object(state, file["object"])
        if obj is None or obj["kind"] not in ("pipe", "fifo", "socketpair"):
            return None
        if obj["kind"] == "socketpair":
            ends = obj["key"].split("+")
            end = ends.index(label) if label in ends else 0
            other = obj["writers"] if end == 0 else obj["readers"]
            held = (obj["bytes"] or [0, 0])[end]
        else:
            other = obj["writers"] if name == "read" else obj["readers"]
            held = obj["bytes"]
        if held is None:
            return None
        if name == "read":
            if held:
                return (min(count, held) if count is not None else "bytes", what)
            if not other:
                return (0, what)
            return ("EAGAIN" if file["nonblock"] else "waits", what)
        if not other:
            return ("EPIPE", what)
        if count is None:
            return None
        if obj["kind"] != "socketpair" and held + count > (obj["capacity"] or 65536):
            return ("EAGAIN" if file["nonblock"] else "waits", what)
        return (count, what)
    if name in ("open", "openat"):
        match = _OPEN.match(event.args)
        if not match:
            return None
        folder, path, flags = match[2] or "", match[3], match[4]
        full = os.path.normpath(path if path.startswith("/") else os.path.join(folder, path))
        if full not in fifos:
            return None
        obj = _object(state, full)
        readers = obj["readers"] if obj else 0
        writers = obj["writers"] if obj else 0
        what = f'open("{path}", {flags})'
        if "O_RDWR" in flags:
            return ("opens", what)
        reading = "O_WRONLY" not in flags
        if "O_NONBLOCK" in flags:
            return ("ENXIO" if not reading and not readers else "opens", what)
        return ("waits" if not (writers if reading else readers) else "opens", what)
    return None


def _returned(event) -> object:
    if event.pending:
        return "waits"
    if event.errno:
        return event.errno
    if event.name in ("open", "openat"):
        return "opens"
    return event.value


def mispredictions(events, before: Dict[int, dict]) -> Iterator[str]:
    """Each read, write and open of a pipe, FIFO or socket pair whose result
    the model's state just before it does not predict, in the trace's order."""
    fifos = set()
    for e in events:
        if e.kind == "call" and e.name == "mknodat" and not e.failed:
            match = _MKNOD.match(e.args)
            if match:
                fifos.add(os.path.normpath(os.path.join(match[1], match[2])))
    for i, e in enumerate(events):
        if e.kind != "call" or i not in before:
            continue
        guess = predicted(e, before[i], fifos)
        if guess is None:
            continue
        said, what = guess
        true = _returned(e)
        if said == "no descriptor":
            yield (f"line {e.line}: process {e.pid}'s {what}: the model has no descriptor "
                   "of that number then")
        elif said != true and not (said == "waits" and e.split and not e.pending):
            yield (f"line {e.line}: process {e.pid}'s {what}: the model's state before it "
                   f"says {_words(said)}, the kernel {_words(true)}")


def _words(result) -> str:
    if result == "waits":
        return "it waits"
    if result == "opens":
        return "it opens"
    if result == "bytes":
        return "it returns bytes"
    if isinstance(result, int):
        return f"it returns {result}"
    return f"it fails with {result}"

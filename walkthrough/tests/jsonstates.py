"""The reader of the walkthrough's JSON that its man page gives: every
step's whole state, rebuilt from the key frames and the changes between
them. The man page shows the lines below the mark as they are, and a
test holds the two the same; the tests and the oracle read the JSON
through it."""

# --- the man page's reader ---
IDS = {"processes": "pid", "files": "id", "objects": "key"}


def states(document):
    """Each step's whole state, in the order of the steps."""
    now = {part: {} for part in IDS}
    for step in document["steps"]:
        if "state" in step:
            now = {part: {e[key]: e for e in step["state"][part]}
                   for part, key in IDS.items()}
        for part, change in step.get("changes", {}).items():
            for e in change.get("added", []) + change.get("changed", []):
                now[part][e[IDS[part]]] = e
            for gone in change.get("removed", []):
                del now[part][gone]
        held = {number: [] for number in now["files"]}
        for p in now["processes"].values():
            for slot in p["fds"]:
                held[slot["file"]].append([p["pid"], slot["fd"]])
        files = [dict(f, held=sorted(held[n])) for n, f in now["files"].items()]
        yield {"processes": list(now["processes"].values()), "files": files,
               "objects": list(now["objects"].values())}

"""One self-contained HTML page to step through a run: the picture, and for
the step shown its call, its note, every process's descriptor table and
each pipe's state after it. No network, no outside script or font; the
arrow keys and two buttons step, and #step=N in the URL picks the step."""

import html
import json
from typing import List, Tuple

import draw
from steps import Cause, Step

_STYLE = """
body { margin: 0; font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
       color: #111; background: white; }
header { position: sticky; top: 0; z-index: 1; background: white; padding: 8px 12px;
         border-bottom: 1px solid #ccc; max-width: 880px; box-sizing: border-box; }
h1 { font-size: 17px; margin: 0 0 6px; }
button { font: inherit; padding: 2px 10px; }
.hint { color: #666; }
#call { font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: 13px;
        margin-top: 6px; overflow-wrap: anywhere; }
#note { font-style: italic; color: #1f4e79; }
#view { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; margin-top: 6px; }
table.fds { border-collapse: collapse; font-family: "DejaVu Sans Mono", monospace;
            font-size: 13px; }
table.fds caption { font-weight: bold; text-align: left; }
table.fds th, table.fds td { border: 1px solid #1f4e79; padding: 0 6px; text-align: left; }
table.fds tr.cloexec td, table.fds tr.cloexec th { border-style: dashed; }
table.fds tr.new td { background: #fff0b3; }
.ended { color: #888; font-style: italic; }
.thing { border: 1px solid #7a5c1f; background: #f3ecdd; border-radius: 4px; padding: 2px 8px;
         font-family: "DejaVu Sans Mono", monospace; font-size: 13px; }
.thing b { color: #7a5c1f; }
main { max-width: 880px; }
main svg { width: 100%; height: auto; }
svg .row.current { fill: #fff0b3; }
"""

_SCRIPT = """
const steps = JSON.parse(document.getElementById("steps").textContent);
let current = 0;
function cell(tag, text, cls) {
  const e = document.createElement(tag);
  e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function show(n) {
  current = Math.max(1, Math.min(steps.length, n));
  const step = steps[current - 1];
  const before = current > 1 ? steps[current - 2] : null;
  document.getElementById("position").textContent =
    "step " + current + " of " + steps.length + ", " + step.time + ", " + step.who;
  document.getElementById("call").textContent = step.text;
  document.getElementById("note").textContent = step.note;
  const view = document.getElementById("view");
  view.replaceChildren();
  for (const table of step.tables) {
    const t = document.createElement("table");
    t.className = "fds";
    t.dataset.who = table.who;
    t.appendChild(cell("caption", table.who + (table.alive ? "" : " (ended)")));
    const old = before ? before.tables.find(x => x.who === table.who) : null;
    for (const slot of table.alive ? table.slots : []) {
      const row = document.createElement("tr");
      row.dataset.fd = slot.fd;
      row.dataset.what = slot.what;
      if (slot.cloexec) row.classList.add("cloexec");
      const was = old ? old.slots.find(s => s.fd === slot.fd) : null;
      if (!was || was.what !== slot.what) row.classList.add("new");
      row.appendChild(cell("th", String(slot.fd)));
      row.appendChild(cell("td", slot.what + (slot.cloexec ? ", close-on-exec" : "")));
      t.appendChild(row);
    }
    view.appendChild(t);
  }
  for (const thing of step.things) {
    const d = document.createElement("div");
    d.className = "thing";
    d.dataset.thing = thing.key;
    d.dataset.readers = thing.readers;
    d.dataset.writers = thing.writers;
    d.dataset.bytes = thing.buffered;
    d.appendChild(cell("b", thing.name));
    d.appendChild(document.createTextNode(thing.kind === "pipe" || thing.kind === "fifo"
      ? ": readers " + thing.readers + ", writers " + thing.writers + ", " +
        thing.buffered + " bytes in it"
      : ": held by " + (thing.holders || "no one")));
    view.appendChild(d);
  }
  for (const row of document.querySelectorAll("svg .row.current")) row.classList.remove("current");
  const row = document.getElementById("row-" + current);
  if (row) {
    row.classList.add("current");
    const header = document.querySelector("header").getBoundingClientRect().height;
    // The first step leaves the picture's title and legend in view.
    const top = current === 1 ? 0 : row.getBoundingClientRect().top + window.scrollY - header - 8;
    if (document.readyState === "complete") window.scrollTo({top: top});
  }
  if (location.hash !== "#step=" + current) history.replaceState(null, "", "#step=" + current);
}
function fromHash() {
  const m = /step=(\\d+)/.exec(location.hash);
  show(m ? parseInt(m[1], 10) : 1);
}
document.getElementById("previous").addEventListener("click", () => show(current - 1));
document.getElementById("next").addEventListener("click", () => show(current + 1));
document.addEventListener("keydown", e => {
  if (e.key === "ArrowRight" || e.key === "ArrowDown") { show(current + 1); e.preventDefault(); }
  if (e.key === "ArrowLeft" || e.key === "ArrowUp") { show(current - 1); e.preventDefault(); }
});
window.addEventListener("hashchange", fromHash);
window.addEventListener("load", () => show(current));
fromHash();
"""


def _what(slot, things) -> str:
    thing = next((t for t in things if t.key == slot.thing), None)
    if thing is None:
        return slot.name
    if slot.mode == "path":
        return f"{thing.name}, O_PATH"
    end = {"read": "read end", "write": "write end", "both": "read and write"}[slot.mode]
    return f"{thing.name}, {end}"


def data(steps: List[Step]) -> list:
    """What the page shows at each step, as plain values."""
    start = steps[0].time if steps else 0.0
    out = []
    for step in steps:
        after = step.after
        out.append({
            "number": step.number, "who": step.who, "text": step.text, "note": step.note,
            "time": draw._time(step.time - start),
            "tables": [{"who": t.who, "alive": t.alive,
                        "slots": [{"fd": s.fd, "what": _what(s, after.things),
                                   "cloexec": s.cloexec} for s in t.slots]}
                       for t in after.tables],
            "things": [{"key": t.key, "name": t.name, "kind": t.kind, "readers": t.readers,
                        "writers": t.writers, "buffered": t.buffered,
                        "holders": ", ".join(f"{who} {fd}" for who, fd, _ in t.holders)}
                       for t in after.things],
        })
    return out


def page(steps: List[Step], columns: Tuple[str, ...], channel: str, title: str,
         causes: Tuple[Cause, ...]) -> str:
    picture = draw.svg(steps, columns, channel, title, causes)
    # Inside a script element only "</" could end it early.
    payload = json.dumps(data(steps), ensure_ascii=False).replace("</", "<\\/")
    return f"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}: step by step</title>
<style>{_STYLE}</style>
</head>
<body>
<header>
<h1>{html.escape(title)}</h1>
<div class="controls"><button id="previous" type="button">&#9664; previous</button>
<button id="next" type="button">next &#9654;</button>
<span id="position"></span> <span class="hint">(or the arrow keys)</span></div>
<div id="call"></div>
<div id="note"></div>
<div id="view"></div>
</header>
<main>
{picture}
</main>
<script type="application/json" id="steps">{payload}</script>
<script>{_SCRIPT}</script>
</body>
</html>
"""

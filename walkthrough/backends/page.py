"""One self-contained HTML page to step through a run: the picture, and for
the step shown its call, its note, every process's descriptor table and
each pipe's state after it, and at the last step who waits for whom. No
network, no outside script or font; the arrow keys, Home, End and two
buttons step, PageUp, PageDown and Space scroll a picture taller than the
window, and #step=N in the URL picks the step. The page holds what each
step changes, not every table at every step, so that a run of a thousand
processes stays small; it shows the whole state at every step all the
same."""

import base64
import gzip
import html
import json
from typing import Tuple

from . import page_data
from . import svg
from ..views import shown as showing
from ..views.steps import Cause, Walk

_STYLE = """
body { margin: 0; font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
       color: #111; background: white; }
#layout { display: grid; grid-template-columns: minmax(0, 780px); }
header { position: sticky; top: 0; z-index: 1; background: white; padding: 8px 12px;
         border-bottom: 1px solid #ccc; box-sizing: border-box; max-height: 60vh;
         overflow: auto; }
@media (min-width: 1180px) {
  #layout { grid-template-columns: 780px minmax(340px, 1fr); }
  header { grid-column: 2; grid-row: 1; align-self: start; height: 100vh; max-height: none;
           border-bottom: none; border-left: 1px solid #ccc; }
  main { grid-column: 1; grid-row: 1; }
}
h1 { font-size: 17px; margin: 0 0 6px; }
button { font: inherit; padding: 2px 10px; }
.hint { color: #666; }
#call { font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: 13px;
        margin-top: 6px; overflow-wrap: anywhere; }
#note { font-style: italic; color: #333; }
.legend { color: #444; font-size: 13px; margin-top: 4px; }
#graph { border-left: 4px solid #b03a00; padding: 2px 8px; margin-top: 8px; }
#graph b { color: #b03a00; }
#view { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; margin-top: 6px; }
table.fds { border-collapse: collapse; font-family: "DejaVu Sans Mono", monospace;
            font-size: 13px; }
table.fds caption { font-weight: bold; text-align: left; }
table.fds th, table.fds td { border: 1px solid #555; padding: 0 6px; text-align: left; }
table.fds tr.cloexec td, table.fds tr.cloexec th { border-style: dashed; }
table.fds tr.new td { background: #fff0b3; }
table.fds tr.closed td, table.fds tr.closed th { background: #ffe0cc; color: #8a3a10;
            text-decoration: line-through; }
.ended { color: #888; font-style: italic; }
.thing { border: 1px solid #7a5c1f; background: #f3ecdd; border-radius: 4px; padding: 2px 8px;
         font-family: "DejaVu Sans Mono", monospace; font-size: 13px; }
.thing b { color: #7a5c1f; }
/* The picture at its own size: its text stays 12 px, and a narrow window
   scrolls it sideways rather than shrinks it. */
main { overflow-x: auto; }
main svg { width: 780px; max-width: none; height: auto; display: block; }
svg .row.current { fill: #fff0b3; }
"""

LEGEND = ("The yellow row in the picture is the step shown. In the tables, a yellow row is a "
          "descriptor that came at this step, and a struck-out orange one a descriptor that it "
          "closed.")

# Beyond this many rows the picture is kept in slices, each compressed, and
# only the slice of the step shown is drawn, its tables left to the page's
# own: a run of a thousand processes stays small and opens at once.
LARGE = 1500
SLICE = 300

_SCRIPT = """
let data = null, steps = [];
const KEEP = 64;  // a whole state kept every so many steps
const kept = [];
let current = 0;
let drawn = -1;  // the slice of the picture in place, where it comes in slices
async function unpack(element) {
  const bytes = Uint8Array.from(atob(element.textContent.trim()), c => c.charCodeAt(0));
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  return await new Response(stream).text();
}
function picture(n) {
  // The slice of the picture that holds step n, where it is not in place:
  // a promise; null where nothing need be drawn first. The slices are kept
  // outside <main>, which each drawing replaces.
  const slices = document.querySelectorAll("#slices script.slice");
  if (!slices.length) return null;
  const which = Math.floor((n - 1) / data.slice);
  if (which === drawn) return null;
  return unpack(slices[which]).then(svg => {
    // A later step may have been asked for while this one was unpacked.
    if (which !== Math.floor((current - 1) / data.slice) || which === drawn) return;
    document.querySelector("main").innerHTML = svg;
    drawn = which;
  });
}
function emptyState() { return {tables: new Map(), things: new Map(), names: new Map()}; }
function copy(state) {
  const tables = new Map();
  for (const [pid, t] of state.tables) tables.set(pid, {alive: t.alive, slots: new Map(t.slots)});
  return {tables: tables, things: new Map(state.things), names: new Map(state.names)};
}
function apply(state, step) {
  for (const [pid, name] of step.names || []) state.names.set(pid, name);
  for (const [pid, alive] of step.alive || []) {
    if (!state.tables.has(pid)) state.tables.set(pid, {alive: alive, slots: new Map()});
    const t = state.tables.get(pid);
    t.alive = alive;
    if (!alive) t.slots = new Map();
  }
  for (const [pid, fd] of step.del || []) state.tables.get(pid).slots.delete(fd);
  for (const [pid, fd, what, cloexec] of step.set || []) {
    if (!state.tables.has(pid)) state.tables.set(pid, {alive: true, slots: new Map()});
    state.tables.get(pid).slots.set(fd, {what: what, cloexec: cloexec});
  }
  for (const thing of step.things || []) state.things.set(thing.key, thing);
  for (const key of step.gone || []) state.things.delete(key);
}
function stateAt(n) {
  // kept[i]: the state after step i * KEEP.
  if (kept.length === 0) kept.push(emptyState());
  const want = Math.floor(n / KEEP);
  while (kept.length <= want) {
    const i = kept.length;
    const state = copy(kept[i - 1]);
    for (let k = (i - 1) * KEEP + 1; k <= i * KEEP; k++) apply(state, steps[k - 1]);
    kept.push(state);
  }
  const state = copy(kept[want]);
  for (let k = want * KEEP + 1; k <= n; k++) apply(state, steps[k - 1]);
  return state;
}
function cell(tag, text, cls) {
  const e = document.createElement(tag);
  e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
let pending = Promise.resolve();  // the step asked for last, once shown
function show(n) {
  if (!steps.length) {
    document.getElementById("position").textContent = data.empty;
    return pending = Promise.resolve();
  }
  current = Math.max(1, Math.min(steps.length, n));
  const drawing = picture(current);
  if (drawing) pending = drawing.then(() => shown(current));
  else pending = Promise.resolve(shown(current));
  return pending;
}
function shown(n) {
  if (n !== current) return;
  const step = steps[current - 1];
  const state = stateAt(current);
  const closed = new Map();
  for (const [pid, fd, what, implicit] of step.closed || []) {
    if (!closed.has(pid)) closed.set(pid, []);
    closed.get(pid).push([fd, what, implicit]);
  }
  const added = new Set((step.new || []).map(s => s[0] + ":" + s[1]));
  document.getElementById("position").textContent =
    "step " + current + " of " + steps.length + ", " + step.time + (step.who ? ", " + step.who : "");
  document.getElementById("call").textContent = step.text;
  document.getElementById("note").textContent = step.note;
  document.body.dataset.shown = current;
  const view = document.getElementById("view");
  view.replaceChildren();
  for (const [pid, last] of data.columns) {
    const name = state.names.get(pid) || last;
    const table = state.tables.get(pid);
    if (!table && !closed.has(pid)) continue;
    const t = document.createElement("table");
    t.className = "fds";
    t.dataset.who = name;
    t.dataset.pid = pid;
    const alive = table ? table.alive : false;
    t.appendChild(cell("caption", name + " (" + pid + ")" + (alive ? "" : " (ended)")));
    const rows = [];
    for (const [fd, slot] of (table && table.alive ? table.slots : new Map()))
      rows.push([fd, slot, false]);
    for (const [fd, what, implicit] of closed.get(pid) || [])
      if (implicit || !(table && table.alive && table.slots.has(fd)))
        rows.push([fd, {what: what, cloexec: false, implicit: implicit}, true]);
    // A descriptor closed and put again in one call: the closed one first.
    rows.sort((a, b) => a[0] - b[0] || (b[2] ? 1 : 0) - (a[2] ? 1 : 0));
    for (const [fd, slot, gone] of rows) {
      const row = document.createElement("tr");
      row.dataset.fd = fd;
      row.dataset.what = slot.what;
      if (slot.cloexec) row.classList.add("cloexec");
      if (gone) row.classList.add("closed");
      else if (added.has(pid + ":" + fd)) row.classList.add("new");
      row.appendChild(cell("th", String(fd)));
      if (gone && slot.implicit) row.classList.add("implicit");
      row.appendChild(cell("td", slot.what + (gone && slot.implicit ?
        ", closed here: the call put another in its place" : gone ? ", closed here" :
        slot.cloexec ? ", close-on-exec" : "")));
      t.appendChild(row);
    }
    view.appendChild(t);
  }
  for (const thing of state.things.values()) {
    const d = document.createElement("div");
    d.className = "thing";
    d.dataset.thing = thing.key;
    d.dataset.readers = thing.readers;
    d.dataset.writers = thing.writers;
    d.dataset.bytes = thing.buffered;
    d.appendChild(cell("b", thing.name));
    d.appendChild(document.createTextNode(": " + thing.counts +
                                          (thing.channel ? "; " + thing.held + " in it" : "")));
    view.appendChild(d);
  }
  const graph = document.getElementById("graph");
  if (data.graph && current === steps.length) {
    graph.replaceChildren(cell("b", data.graph.heading),
                          document.createTextNode(data.graph.paragraph));
    graph.hidden = false;
  } else {
    graph.hidden = true;
  }
  for (const row of document.querySelectorAll("svg .row.current")) row.classList.remove("current");
  const row = document.getElementById("row-" + current);
  if (row) {
    row.classList.add("current");
    const header = document.querySelector("header");
    const above = getComputedStyle(header).position === "sticky" &&
      header.getBoundingClientRect().width < document.documentElement.clientWidth * 0.8
      ? 0 : header.getBoundingClientRect().height;
    // The first step leaves the picture's title and legend in view.
    const top = current === 1 ? 0 : row.getBoundingClientRect().top + window.scrollY - above - 8;
    if (document.readyState === "complete" || drawn >= 0) window.scrollTo({top: top});
  }
  if (location.hash !== "#step=" + current) history.replaceState(null, "", "#step=" + current);
}
function fromHash() {
  const m = /step=(\\d+)/.exec(location.hash);
  show(m ? parseInt(m[1], 10) : 1);
}
document.getElementById("previous").addEventListener("click", () => show(current - 1));
document.getElementById("next").addEventListener("click", () => show(current + 1));
function page(direction) {
  // A window's height less the header that stays over it, and a line or
  // two kept in view, as a reader expects of PageDown.
  const header = document.querySelector("header").getBoundingClientRect();
  const over = header.width < document.documentElement.clientWidth * 0.8 ? 0 : header.height;
  window.scrollBy({top: direction * Math.max(40, window.innerHeight - over - 40)});
}
document.addEventListener("keydown", e => {
  if (e.altKey || e.ctrlKey || e.metaKey) return;  // the browser's own: Back, and the rest
  const go = {ArrowRight: current + 1, ArrowDown: current + 1, ArrowLeft: current - 1,
              ArrowUp: current - 1, Home: 1, End: steps.length}[e.key];
  if (go !== undefined) { show(go); e.preventDefault(); return; }
  // The picture is longer than the window: these scroll it, and the step stays.
  const scroll = {PageDown: 1, PageUp: -1, " ": e.shiftKey ? -1 : 1}[e.key];
  if (scroll !== undefined) { page(scroll); e.preventDefault(); }
});
async function start() {
  const element = document.getElementById("steps");
  data = JSON.parse(element.dataset.packed ? await unpack(element) : element.textContent);
  steps = data.steps;
  window.addEventListener("hashchange", fromHash);
  window.addEventListener("load", () => show(current));
  fromHash();
  await pending;
}
const ready = start();  // the steps unpacked, and the first shown
"""


def _packed(text: str) -> str:
    return base64.b64encode(gzip.compress(text.encode("utf-8"), 9, mtime=0)).decode("ascii")


def page(walk: Walk, channel: str, title: str, causes: Tuple[Cause, ...],
         footer: str = "", graph=None, everything: bool = True) -> str:
    """`graph`: who waits for whom at the stop (waitfor.graph), drawn under
    the picture's last row and said beside it at the last step.
    `everything`: a step for every row, as the timeline and --all show
    them; else a step for each row of the short listing (views.shown), a
    band of iterations or turns a step of its own."""
    rows = showing.rows(walk, everything)
    values = page_data.data(walk, graph, rows)
    slices = key = ""
    if len(rows) <= LARGE:
        # Its title is the page's own.
        picture = svg.drawn(walk, channel, title, causes, footer, graph=graph, titled=False,
                            every=rows)[0]
        # Inside a script element only "</" could end it early.
        payload = json.dumps(values, ensure_ascii=False, separators=(",", ":")) \
            .replace("</", "<\\/")
        steps_element = f'<script type="application/json" id="steps">{payload}</script>'
    else:
        values["slice"] = SLICE
        parts = [rows[i:i + SLICE] for i in range(0, len(rows), SLICE)]
        picture, packed, marks = "", [], set()
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            drawn, used = svg.drawn(walk, channel, title, causes, footer if last else "", part,
                                    "none", graph if last else None, titled=False, every=rows)
            packed.append(f'<script type="application/gzip" class="slice">{_packed(drawn)}'
                          '</script>\n')
            marks |= used
        slices = "".join(packed)
        # The slices have no key: the page has the key of them all.
        key = f'<details class="key"><summary>The marks in the picture</summary>' \
              f'{svg.key_alone(marks, 340, svg.lead_of(walk, rows))}</details>'
        steps_element = f'<script type="application/gzip" id="steps" data-packed="1">' \
                        f'{_packed(json.dumps(values, ensure_ascii=False, separators=(",", ":")))}' \
                        '</script>'
    return _page(title, picture, steps_element, slices, key)


def _page(title: str, picture: str, steps_element: str, slices: str = "", key: str = "") -> str:
    return f"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}: step by step</title>
<style>{_STYLE}</style>
</head>
<body>
<div id="layout">
<header>
<h1>{html.escape(title)}</h1>
<div class="controls"><button id="previous" type="button">&#9664; previous</button>
<button id="next" type="button">next &#9654;</button>
<span id="position"></span> <span class="hint">(or the arrow keys, Home and End;
PageUp, PageDown and Space scroll)</span></div>
<div id="call"></div>
<div id="note"></div>
<div id="view"></div>
<div id="graph" hidden></div>
<div class="legend">{html.escape(LEGEND)}</div>{key}
</header>
<main>
{picture}
</main>
</div>
{f'<div id="slices" hidden>{slices}</div>' if slices else ""}
{steps_element}
<script>{_SCRIPT}</script>
</body>
</html>
"""

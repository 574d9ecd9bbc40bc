"""The walkthrough at scale, as seconds of one core and bytes:

- a generated trace of 1,000 processes and about 200,000 lines, read,
  modelled and explained (walkthrough.sh run --from does this);
- its page: the bytes, and how long Chromium takes from the start of the
  page to its first step shown, where Chromium runs;
- why over a tree of 500 processes running now, each holding pipe ends;

and two ratios of wall time, each measured side by side in one run:

- a real run, 500 small pipelines in a loop of bash's (about 1,500
  processes): walkthrough.sh run --from over its trace, against strace's
  own recording of the same command (goal: at most 0.5); and the lines
  its text takes at 80 columns, with what folding the loop costs;
- why over the tree of 500 processes, against lsof -n -P +E over the same
  processes (goal: at most 1), where lsof is installed.

and, with --stacks alone (it takes some ten minutes), what naming the
source lines costs: strace recording the same loop with and without -k
(its stacks), run --from over each trace, and run over hang's fix (built
with -g) with its lines and with --no-source.

With --pictures alone: the SVG (bytes, pixels tall) and the page (bytes,
steps) that run --svg --html draws of a loop of small pipelines, the
recorded 300 of the tests and, where strace records them, 100 and 1,000
more, folded as the text is; and of the 300 with --all, every row.

Usage: python3 -B bench/walkthrough.py [PROCESSES [LINES]]
       python3 -B bench/walkthrough.py --stacks
       python3 -B bench/walkthrough.py --pictures
Timings drift on a shared machine: each is the best of three, but for
the slow recording with -k (once)."""

import base64
import gzip
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from walkthrough.views import joins  # noqa: E402
from walkthrough.backends import page  # noqa: E402
from walkthrough.sources import proc  # noqa: E402
from walkthrough.views import steps  # noqa: E402
from walkthrough.events import reader  # noqa: E402
from walkthrough.backends import terminal  # noqa: E402
from walkthrough.views import waits  # noqa: E402


def generated(processes: int, lines: int) -> str:
    """A shell that starts processes - 1 children, each writing its bytes one
    at a time into a pipe of its own that the shell reads: every line is one
    strace could write. The last child never ends and its pipe's writing end
    stays in the shell, so there is a wait to explain."""
    out = []
    clock = [1700000000.0]

    def line(pid: int, text: str) -> None:
        clock[0] += 0.000013
        out.append(f"{pid} {clock[0]:.6f} {text}")

    shell = 1000
    children = processes - 1
    writes = max(1, (lines // children - 12) // 2)
    line(shell, 'execve("/usr/bin/sh", ["sh", "-c", "..."], 0x7ffd /* 9 vars */) = 0 <0.000100>')
    for i in range(children):
        child = 2000 + i
        pipe = f"pipe:[{50000 + i}]"
        line(shell, f"pipe2([3<{pipe}>, 4<{pipe}>], 0) = 0 <0.000010>")
        line(shell, "clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|"
                    f"SIGCHLD, child_tidptr=0x7f00) = {child} <0.000050>")
        line(child, f"dup2(4<{pipe}>, 1</dev/pts/0>) = 1<{pipe}> <0.000010>")
        line(child, f"close(3<{pipe}>) = 0 <0.000010>")
        line(child, f"close(4<{pipe}>) = 0 <0.000010>")
        line(child, f'execve("/usr/bin/yes", ["yes"], 0x7ffd /* 9 vars */) = 0 <0.000100>')
        last = i == children - 1
        if not last:
            line(shell, f"close(4<{pipe}>) = 0 <0.000010>")
        for _ in range(writes):
            line(child, f'write(1<{pipe}>, "y\\n", 2) = 2 <0.000010>')
            line(shell, f'read(3<{pipe}>, "y\\n", 128) = 2 <0.000010>')
        if last:
            line(shell, f"read(3<{pipe}>,  <unfinished ...>")
            break
        line(child, "exit_group(0) = ?")
        line(child, "+++ exited with 0 +++")
        line(shell, f'read(3<{pipe}>, "", 128) = 0 <0.000010>')
        line(shell, f"close(3<{pipe}>) = 0 <0.000010>")
        line(shell, f"wait4(-1, [{{WIFEXITED(s) && WEXITSTATUS(s) == 0}}], 0, NULL) = {child} "
                    "<0.000010>")
    return "\n".join(out) + "\n"


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best(runs: int, work):
    times, result = [], None
    for _ in range(runs):
        begun = cpu()
        result = work()
        times.append(cpu() - begun)
    return min(times), result


def model(text: str):
    walk = steps.build(reader.parse(text.splitlines(True)), fold=True, strict=False)
    return walk, waits.explain(walk.model, walk.rows[0].time)


def _chromium(url: str, browser: str) -> float:
    """Wall seconds of one headless Chromium that opens the page and shows
    its first step (its virtual time lets the page's own decompression run),
    and the page said it did."""
    profile = tempfile.mkdtemp(prefix="bench-chromium-")
    try:
        command = [browser, "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=20000",
                   "--dump-dom", url]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        begun = time.monotonic()
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        took = time.monotonic() - begun
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if "data-shown=" not in done.stdout and "empty" not in url:
        raise RuntimeError("the page showed no step")
    return took


def chromium_ms(path: str) -> str:
    """How much longer Chromium takes to open the page and show its first
    step than to open an empty page: the best of three each."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        return "no Chromium here to tell"
    empty = os.path.join(os.path.dirname(path), "empty.html")
    with open(empty, "w") as out:
        out.write("<!doctype html><title>empty</title>")
    try:
        page_s = min(_chromium(f"file://{path}#step=1", browser) for _ in range(3))
        empty_s = min(_chromium(f"file://{empty}", browser) for _ in range(3))
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
        return f"not at all ({error})"
    return f"{(page_s - empty_s) * 1000:.0f} ms longer than an empty page"


def tree(count: int):
    """count processes: a root and its children, each child with a pipe of
    its own whose reading end it waits on, its writing end kept by the root.
    Each child closes what it does not use, as a careful program does."""
    reading, writing = os.pipe()
    root = os.fork()
    if root == 0:
        os.close(reading)
        for _ in range(count - 1):
            r, w = os.pipe()
            if os.fork() == 0:
                os.closerange(3, r)
                os.closerange(r + 1, 65536)
                os.read(r, 1)
                os._exit(0)
            os.close(r)
        os.write(writing, b"x")
        signal.pause()
        os._exit(0)
    os.close(writing)
    os.read(reading, 1)
    os.close(reading)
    return root


def main(argv) -> int:
    for flag, lines_of in (("--stacks", stacks), ("--pictures", pictures)):
        if argv == [flag]:
            folder = tempfile.mkdtemp(prefix="bench-walkthrough-")
            try:
                for said in lines_of(folder):
                    print(said, flush=True)
            finally:
                shutil.rmtree(folder)
            return 0
    processes = int(argv[0]) if argv else 1000
    lines = int(argv[1]) if len(argv) > 1 else 200000
    text = generated(processes, lines)
    count = text.count("\n")
    seconds, (walk, answer) = best(3, lambda: model(text))
    print(f"a trace of {processes} processes and {count} lines: read, modelled and explained "
          f"in {seconds:.2f} s of CPU; {len(walk.rows)} rows shown, {walk.folded} folded, "
          f"{len(answer.waits)} waits")
    folder = tempfile.mkdtemp(prefix="bench-walkthrough-")
    try:
        path = os.path.join(folder, "page.html")
        begun = cpu()
        with open(path, "w", encoding="utf-8") as out:
            out.write(page.page(walk, "the pipes", "a generated run", (), answer.text()))
        made = cpu() - begun
        size = os.path.getsize(path)
        print(f"its page: {size / 1e6:.2f} MB, written in {made:.2f} s; Chromium opens it and "
              f"shows its first step {chromium_ms(path)}")
    finally:
        shutil.rmtree(folder)
    folder = tempfile.mkdtemp(prefix="bench-walkthrough-")
    try:
        print(real_run(folder))
    finally:
        shutil.rmtree(folder)
    root = tree(500)
    try:
        seconds, (seen, answer) = best(3, lambda: _why(root))
        print(f"why over a tree of {len(seen.pids)} processes: {seconds:.2f} s of CPU; "
              f"{len(answer.waits)} waits explained")
        print(against_lsof(root, seen.pids))
    finally:
        for pid in proc.tree(root, proc.parents())[::-1]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.waitpid(root, 0)
    return 0


LOOP = ["bash", "-c", "for i in $(seq 500); do echo $i | cat | wc -c; done"]
SCRIPT = os.path.join(HERE, "..", "walkthrough", "__main__.py")


def wall(runs: int, command, **kwargs) -> float:
    """The best wall time of so many runs of a command."""
    times = []
    for _ in range(runs):
        begun = time.monotonic()
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=600, **kwargs)
        times.append(time.monotonic() - begun)
    return min(times)


def real_run(folder: str) -> str:
    """strace recording the loop, then run --from processing it: both wall."""
    if shutil.which("strace") is None:
        return "no strace here to record with"
    trace = os.path.join(folder, "loop.trace")
    record = wall(2, ["strace", "-f", "-ttt", "-T", "-y", "-s", "256", "-o", trace, *LOOP])
    lines = sum(1 for _ in open(trace, errors="replace"))
    process = wall(3, [sys.executable, "-B", SCRIPT, "run", "--from", trace])
    ratio = process / record
    return (f"500 pipelines of bash's ({lines} lines): strace records them in {record:.2f} s, "
            f"run --from processes them in {process:.2f} s: {ratio:.2f} of the recording "
            f"({'meets' if ratio <= 0.5 else 'misses'} the goal of 0.5)\n" +
            read_as_text(trace, process))


def read_as_text(trace: str, process: float) -> str:
    """What a learner reads of the loop at 80 columns, short and with --all,
    and what the short listing costs: its folding, and its drawing against
    that of every row, in seconds of one core."""
    printed = {}
    for how in ((), ("--all",)):
        done = subprocess.run([sys.executable, "-B", SCRIPT, "run", *how, "--from", trace],
                              capture_output=True, text=True, check=True, timeout=600,
                              env={**os.environ, "COLUMNS": "80"}, stdin=subprocess.DEVNULL)
        printed[how] = done.stdout.count("\n")
    with open(trace, encoding="utf-8", errors="replace") as text:
        walk = steps.build(reader.parse(text), fold=True, strict=False)
    folding, items = best(3, lambda: joins.short(walk.rows))
    short, _ = best(3, lambda: terminal.listing(walk, "", 80))
    every, _ = best(3, lambda: terminal.listing(walk, "", 80, everything=True))
    return (f"its text at 80 columns: {printed[()]} lines ({printed[('--all',)]} with --all), "
            f"{len(walk.rows)} rows shown as {len(items)}; folding them takes {folding:.2f} s "
            f"of CPU ({folding / process:.0%} of run --from's wall time); the short listing, "
            f"folding and all, is drawn in {short:.2f} s, every row in {every:.2f} s")


STRACE = ["strace", "-f", "-ttt", "-T", "-y", "-s", "256"]
FIXED = os.path.join(HERE, "..", "build", "walkthrough", "commands", "fixed")


def stacks(folder: str):
    """What strace -k costs, on the loop and on a small C program."""
    if shutil.which("strace") is None:
        yield "no strace here to record with"
        return
    traces = {}
    for flag, runs in (("", 2), ("-k", 1)):
        trace = traces[flag] = os.path.join(folder, f"loop{flag}.trace")
        record = wall(runs, [*STRACE, *([flag] if flag else []), "-o", trace, *LOOP])
        size = os.path.getsize(trace)
        process = wall(3, [sys.executable, "-B", SCRIPT, "run", "--from", trace])
        yield (f"500 pipelines of bash's, strace {flag or 'without -k'}: recorded in "
               f"{record:.2f} s ({size / 1e6:.0f} MB), run --from processes them in "
               f"{process:.2f} s")
    if not os.access(FIXED, os.X_OK):
        yield f"{FIXED} is not built: no figure for a program with lines"
        return
    for flag in ("", "--no-source"):
        took = wall(5, [sys.executable, "-B", SCRIPT, "run", *([flag] if flag else []), "--",
                        FIXED], cwd=folder)
        yield f"run over fixed (built with -g) {flag or 'with its lines'}: {took:.2f} s"


RECORDED = os.path.join(HERE, "..", "walkthrough", "tests", "fixtures", "run",
                        "loop-300.trace.gz")


def _loop(count: int):
    return ["bash", "-c", f"for i in $(seq {count}); do echo $i | cat >/dev/null; done"]


def pictures(folder: str):
    """The picture and the page of loops of 100, 300 and 1,000 pipelines."""
    traces = []
    recorded = os.path.join(folder, "loop-300.trace")
    with gzip.open(RECORDED, "rb") as packed, open(recorded, "wb") as out:
        out.write(packed.read())
    for count in (100, 300, 1000):
        if count == 300:
            traces.append((count, recorded, "recorded for the tests"))
            continue
        if shutil.which("strace") is None:
            yield f"{count} pipelines: no strace here to record them with"
            continue
        trace = os.path.join(folder, f"loop-{count}.trace")
        subprocess.run([sys.executable, "-B", SCRIPT, "run", "--timeout", "600", "--trace",
                        trace, "--", *_loop(count)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=600)
        traces.append((count, trace, "recorded now"))
    for count, trace, how in sorted(traces):
        for options in ((), ("--all",)) if count == 300 else ((),):
            yield f"{count} pipelines ({how}){' ' + ' '.join(options) if options else ''}: " + \
                drawn_sizes(folder, trace, options)


def drawn_sizes(folder: str, trace: str, options) -> str:
    """What run --svg --html writes of a trace: the picture's bytes and
    height, the page's bytes and steps, and the wall time it took."""
    svg, html = os.path.join(folder, "loop.svg"), os.path.join(folder, "loop.html")
    begun = time.monotonic()
    subprocess.run([sys.executable, "-B", SCRIPT, "run", *options, "--from", trace, "--svg", svg,
                    "--html", html], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   check=True, timeout=1200)
    took = time.monotonic() - begun
    with open(svg, encoding="utf-8") as text:
        tall = int(re.search(r'<svg [^>]*height="(\d+)"', text.read(4096))[1])
    with open(html, encoding="utf-8") as text:
        content = text.read()
    found = re.search(r'<script type="application/(json|gzip)" id="steps"[^>]*>(.*?)</script>',
                      content, re.S)
    data = found[2] if found[1] == "json" else \
        gzip.decompress(base64.b64decode(found[2])).decode("utf-8")
    steps_ = len(json.loads(data.replace("<\\/", "</"))["steps"])
    return (f"SVG {os.path.getsize(svg):,} bytes, {tall:,} px tall; page "
            f"{os.path.getsize(html):,} bytes, {steps_:,} steps; drawn in {took:.1f} s")


def against_lsof(root: int, pids) -> str:
    """why over the tree, against lsof +E over the same processes: both wall."""
    lsof = shutil.which("lsof")
    if lsof is None:
        return "no lsof here to compare with (Debian package lsof)"
    why = wall(3, [sys.executable, "-B", SCRIPT, "why", str(root)])
    listed = wall(3, [lsof, "-n", "-P", "+E", "-p", ",".join(map(str, pids))])
    ratio = why / listed
    return (f"why over {len(pids)} processes: {why:.2f} s; lsof -n -P +E over the same: "
            f"{listed:.2f} s: {ratio:.2f} of lsof's time "
            f"({'meets' if ratio <= 1 else 'misses'} the goal of 1)")


def _why(root: int):
    seen = proc.look(root)
    return seen, waits.explain(seen.model, None, stopped=False, only=seen.pids)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

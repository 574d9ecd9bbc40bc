#!/usr/bin/env python3
"""The walkthrough's two sources side by side: each workload run alone,
under the eBPF recorder (pipes-trace) and under strace as `run` calls it,
in turn, ROUNDS times (default 7); for each source the median over the
rounds of its wall time divided by the untraced run's of the same round.

    bench/recorder.py [PIPES_TRACE...]  (as root; PIPES_TRACE defaults to build/libexec/pipes-trace)

Several recorders (two builds, to weigh a change) are run in the same
rounds, each a source of its own with a column of its own.

Also: the recorder's start and stop around /bin/true, in seconds; 300,000
writes of 16 bytes, with the events the recorder lost; and how much
slower an untraced process runs while the recorder is attached to
another command. JOBS (default 8) sets make's -j. Each run starts GAP
seconds (default 0.3) after the last: attaching to sys_enter waits out
the grace period that the last detach began, about 0.1 s here, which a
recorder started by hand never meets. Prints a Markdown table and the
load average before and after."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDERS = [os.path.abspath(path) for path in sys.argv[1:]] or \
    [os.path.join(os.path.dirname(HERE), "build", "libexec", "pipes-trace")]
ROUNDS = int(os.environ.get("ROUNDS", "7"))
JOBS = os.environ.get("JOBS", "8")
GAP = float(os.environ.get("GAP", "0.3"))
STRACE = ["strace", "-f", "-ttt", "-T", "-y", "-s", "256"]


def timed(argv, cwd, before=None) -> float:
    if before:
        subprocess.run(before, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL)
    time.sleep(GAP)
    begun = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - begun


def under(source, argv, work):
    """A source is "alone", "strace" or a recorder's path."""
    if source == "alone":
        return list(argv)
    if source == "strace":
        return [*STRACE, "-o", os.path.join(work, "trace"), "--", *argv]
    return [source, "-o", os.path.join(work, "record"), "--", *argv]


def ratios(argv, work, before=None):
    """{source: median of traced / untraced}, the runs of a round in turn,
    each round starting one source further on."""
    sources = ["alone", *RECORDERS, "strace"]
    found = {s: [] for s in sources[1:]}
    for round_ in range(ROUNDS):
        at = round_ % len(sources)
        order = sources[at:] + sources[:at]
        took = {s: timed(under(s, argv, work), work, before) for s in order}
        for s in found:
            found[s].append(took[s] / took["alone"])
    return {s: statistics.median(v) for s, v in found.items()}


def make_tree(work):
    src = os.path.join(work, "make")
    os.mkdir(src)
    for i in range(40):
        with open(os.path.join(src, f"f{i}.c"), "w") as f:
            f.write(f'#include <stdio.h>\n#include <string.h>\nint f{i}(const char *s) '
                    f'{{ return (int)strlen(s) + {i}; }}\n')
    with open(os.path.join(src, "Makefile"), "w") as f:
        f.write("OBJS := $(patsubst %.c,%.o,$(wildcard *.c))\nall: $(OBJS)\n"
                "%.o: %.c\n\tcc -O2 -c $< -o $@\nclean:\n\trm -f *.o\n")
    return src


def start_stop(work, recorder):
    """Seconds the recorder adds around /bin/true: its load, attach, stop."""
    out = []
    for _ in range(ROUNDS):
        alone = timed(["/bin/true"], work)
        traced = timed(under(recorder, ["/bin/true"], work), work)
        out.append(traced - alone)
    return statistics.median(out)


def writes(work, recorder):
    argv = ["dd", "if=/dev/zero", "of=/dev/null", "bs=16", "count=300000"]
    subprocess.run(under(recorder, argv, work), cwd=work, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "record")) as record:
        last = record.read().rstrip("\n").rsplit("\n", 1)[-1]
    return int(last.rsplit("lost=", 1)[1])


def others(work, recorder, argv):
    """An untraced command's time while the recorder follows a sleeping
    one, against its time with nothing attached: how much slower, in %."""
    out = []
    for _ in range(ROUNDS):
        alone = timed(argv, work)
        loader = subprocess.Popen(under(recorder, ["sleep", "60"], work), cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached
        beside = timed(argv, work)
        loader.terminate()
        loader.wait(timeout=30)
        out.append(beside / alone)
    return (statistics.median(out) - 1) * 100


def main() -> int:
    if os.geteuid() != 0:
        print("bench/recorder.py: the recorder needs root", file=sys.stderr)
        return 77
    for tool in (*RECORDERS, shutil.which("strace") or ""):
        if not tool or not os.access(tool, os.X_OK):
            print(f"bench/recorder.py: not found: {tool or 'strace'}", file=sys.stderr)
            return 77
    work = tempfile.mkdtemp(prefix="bench-recorder-")
    load = "load average %.1f %.1f %.1f" % os.getloadavg()
    try:
        rows = [
            ("shell loop of 500 `echo \\| cat`",
             ratios(["sh", "-c", "for i in $(seq 500); do echo x | cat >/dev/null; done"], work),
             "≤ 1.5"),
            (f"`make -j{JOBS}` of 40 small C files",
             ratios(["make", "-s", f"-j{JOBS}", "-C", make_tree(work)], work,
                    before="make -s -C make clean"), "≤ 2.0"),
            ("`head -c 200M /dev/zero \\| gzip -1 \\| wc -c`",
             ratios(["sh", "-c", "head -c 200M /dev/zero | gzip -1 | wc -c"], work), "≤ 1.3"),
        ]
        named = len(RECORDERS) > 1
        heads = "".join(f" eBPF{f' ({r})' if named else ''} ÷ untraced |" for r in RECORDERS)
        print(f"| workload |{heads} strace ÷ untraced | goal |")
        print("|---|" + "---:|" * (len(RECORDERS) + 1) + "---|")

        def row(name, values, strace, goal):
            print(f"| {name} | " + " | ".join(values) + f" | {strace} | {goal} |")
        for name, found, goal in rows:
            row(name, [f"{found[r]:.2f}" for r in RECORDERS], f"{found['strace']:.2f}", goal)
        row("start and stop around `/bin/true`",
            [f"{start_stop(work, r):.3f} s" for r in RECORDERS], "", "≤ 0.25 s")
        row("300,000 writes of 16 bytes (`dd bs=16`)",
            [f"{writes(work, r)} events lost" for r in RECORDERS], "", "no loss")
        gzip = ["sh", "-c", "head -c 50M /dev/zero | gzip -1 | wc -c"]
        row("an untraced `head -c 50M /dev/zero \\| gzip -1 \\| wc -c` while the recorder "
            "is attached", [f"{others(work, r, gzip):+.1f} %" for r in RECORDERS], "",
            "≤ 5 % slower")
        dd = ["dd", "if=/dev/zero", "of=/dev/null", "bs=16", "count=300000"]
        row("an untraced `dd bs=16 count=300000` (nothing but calls) while the recorder is "
            "attached", [f"{others(work, r, dd):+.1f} %" for r in RECORDERS], "", "")
        print(f"\n{os.cpu_count()} CPUs; before: {load}; after: "
              "load average %.1f %.1f %.1f" % os.getloadavg())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

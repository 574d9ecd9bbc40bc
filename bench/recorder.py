#!/usr/bin/env python3
"""The walkthrough's two sources side by side: each workload run alone,
under the eBPF recorder (pipes-trace) and under strace as `run` calls it,
in turn, ROUNDS times (default 7); for each source the median over the
rounds of its wall time divided by the untraced run's of the same round.

    bench/recorder.py [PIPES_TRACE]     (as root; PIPES_TRACE defaults to build/libexec/pipes-trace)

Also: the recorder's start and stop around /bin/true, in seconds; 300,000
writes of 16 bytes, with the events the recorder lost; and how much
slower an untraced process runs while the recorder is attached to
another command. JOBS (default 8) sets make's -j. Prints a Markdown table."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else \
    os.path.join(os.path.dirname(HERE), "build", "libexec", "pipes-trace")
ROUNDS = int(os.environ.get("ROUNDS", "7"))
JOBS = os.environ.get("JOBS", "8")
STRACE = ["strace", "-f", "-ttt", "-T", "-y", "-s", "256"]


def timed(argv, cwd, before=None) -> float:
    if before:
        subprocess.run(before, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL)
    begun = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - begun


def under(source, argv, work):
    if source == "ebpf":
        return [RECORDER, "-o", os.path.join(work, "record"), "--", *argv]
    if source == "strace":
        return [*STRACE, "-o", os.path.join(work, "trace"), "--", *argv]
    return list(argv)


def ratios(argv, work, before=None):
    """{source: median of traced / untraced}, the runs of a round in turn,
    each round starting one source further on."""
    sources = ["alone", "ebpf", "strace"]
    found = {s: [] for s in sources[1:]}
    for round_ in range(ROUNDS):
        order = sources[round_ % 3:] + sources[:round_ % 3]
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


def start_stop(work):
    """Seconds the recorder adds around /bin/true: its load, attach, stop."""
    out = []
    for _ in range(ROUNDS):
        alone = timed(["/bin/true"], work)
        traced = timed(under("ebpf", ["/bin/true"], work), work)
        out.append(traced - alone)
    return statistics.median(out)


def writes(work):
    argv = ["dd", "if=/dev/zero", "of=/dev/null", "bs=16", "count=300000"]
    subprocess.run(under("ebpf", argv, work), cwd=work, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "record")) as record:
        last = record.read().rstrip("\n").rsplit("\n", 1)[-1]
    return int(last.rsplit("lost=", 1)[1])


def others(work, argv):
    """An untraced command's time while the recorder follows a sleeping
    one, against its time with nothing attached."""
    out = []
    for _ in range(ROUNDS):
        alone = timed(argv, work)
        loader = subprocess.Popen(under("ebpf", ["sleep", "60"], work), cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached
        beside = timed(argv, work)
        loader.terminate()
        loader.wait(timeout=30)
        out.append(beside / alone)
    return statistics.median(out)


def main() -> int:
    if os.geteuid() != 0:
        print("bench/recorder.py: the recorder needs root", file=sys.stderr)
        return 77
    for tool in (RECORDER, shutil.which("strace") or ""):
        if not tool or not os.access(tool, os.X_OK):
            print(f"bench/recorder.py: not found: {tool or 'strace'}", file=sys.stderr)
            return 77
    work = tempfile.mkdtemp(prefix="bench-recorder-")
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
        print("| workload | eBPF ÷ untraced | strace ÷ untraced | goal |")
        print("|---|---:|---:|---|")
        for name, found, goal in rows:
            print(f"| {name} | {found['ebpf']:.2f} | {found['strace']:.2f} | {goal} |")
        print(f"| start and stop around `/bin/true` | {start_stop(work):.3f} s | | ≤ 0.25 s |")
        print(f"| 300,000 writes of 16 bytes (`dd bs=16`) | {writes(work)} events lost | | "
              "no loss |")
        gzip = ["sh", "-c", "head -c 50M /dev/zero | gzip -1 | wc -c"]
        print(f"| an untraced `head -c 50M /dev/zero \\| gzip -1 \\| wc -c` while the "
              f"recorder is attached | {(others(work, gzip) - 1) * 100:+.1f} % | | "
              "≤ 5 % slower |")
        dd = ["dd", "if=/dev/zero", "of=/dev/null", "bs=16", "count=300000"]
        print(f"| an untraced `dd bs=16 count=300000` (nothing but calls) while the "
              f"recorder is attached | {(others(work, dd) - 1) * 100:+.1f} % | | |")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

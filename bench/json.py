"""What `run --json` costs as a loop grows, before and after a change,
measured side by side in one run: bash's loop of small pipelines,

    for i in $(seq N); do echo $i | cat >/dev/null; done

recorded once for each N with `run --trace`, then read with `run --from
TRACE --json FILE` by each version of the walkthrough in turn: the file's
size, the peak memory (/usr/bin/time -v's maximum resident set size) and
the wall time, beside `run --from` without --json (the run alone). A
version that takes more memory than --limit is stopped there (RLIMIT_AS)
and said so.

Usage: python3 -B bench/json.py [--before REV] [--limit GIB] [N...]
       (default N: 100 300 1000; --before: a git revision of this
       checkout, whose walkthrough/ is taken out with git archive)

Needs strace, bash and /usr/bin/time (Debian package time); exits 77
without them."""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
LOOP = "for i in $(seq {n}); do echo $i | cat >/dev/null; done"
TIME = "/usr/bin/time"


def record(folder: str, n: int) -> str:
    """The loop's trace, as `run --trace` keeps it."""
    trace = os.path.join(folder, f"loop{n}.trace")
    subprocess.run([sys.executable, "-B", os.path.join(CHECKOUT, "walkthrough", "__main__.py"),
                    "run", "--no-source", "--timeout", "600", "--trace", trace, "--", "bash",
                    "-c", LOOP.format(n=n)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=900)
    return trace


def measure(code: str, trace: str, out: str, limit: int) -> str:
    """"size, peak memory, seconds" of one `run --from` (with --json where
    `out`), or why there are none."""
    command = [TIME, "-v", sys.executable, "-B", os.path.join(code, "walkthrough", "__main__.py"),
               "run", "--from", trace] + (["--json", out] if out else [])

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    begun = time.monotonic()
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=1800,
                              preexec_fn=cap, start_new_session=True)
    except subprocess.TimeoutExpired:
        return "did not end within 30 minutes"
    took = time.monotonic() - begun
    peak = next((int(line.rsplit(":", 1)[1]) for line in done.stderr.splitlines()
                 if "Maximum resident set size" in line), 0)
    if done.returncode != 0:
        said = [line for line in done.stderr.splitlines() if line and not line[0].isspace()]
        why = "out of memory" if "MemoryError" in done.stderr else (said[-1] if said else "")
        return f"failed after {took:.1f} s at the limit of {limit / 2 ** 30:g} GiB ({why})"
    size = f"{os.path.getsize(out) / 1e6:.1f} MB, " if out else ""
    return f"{size}{peak / 1024:.0f} MB, {took:.1f} s"


def main(argv) -> int:
    parser = argparse.ArgumentParser(prog="bench/json.py")
    parser.add_argument("--before", metavar="REV", help="the version to compare with")
    parser.add_argument("--limit", metavar="GIB", type=float, default=6.0,
                        help="the memory one run may take (default 6 GiB)")
    parser.add_argument("sizes", metavar="N", type=int, nargs="*", default=[100, 300, 1000])
    args = parser.parse_args(argv)
    for tool in ("strace", "bash", TIME):
        if shutil.which(tool) is None:
            print(f"bench/json.py: skipped, {tool} is not installed")
            return 77
    folder = tempfile.mkdtemp(prefix="bench-json-")
    try:
        versions = [("after", CHECKOUT)]
        if args.before:
            before = os.path.join(folder, "before")
            os.mkdir(before)
            archive = subprocess.run(["git", "-C", CHECKOUT, "archive", args.before,
                                      "walkthrough"], capture_output=True, check=True)
            subprocess.run(["tar", "-x", "-C", before], input=archive.stdout, check=True)
            versions.insert(0, (f"before ({args.before})", before))
        limit = int(args.limit * 2 ** 30)
        print("| loop | " + " | ".join(f"--json, {name}" for name, _ in versions) +
              " | the run alone | load average |")
        print("|---:|" + "---:|" * (len(versions) + 2))
        for n in args.sizes:
            trace = record(folder, n)
            cells = [measure(code, trace, os.path.join(folder, f"{n}.json"), limit)
                     for _, code in versions]
            cells.append(measure(CHECKOUT, trace, "", limit))
            load = " ".join(f"{x:.2f}" for x in os.getloadavg())
            print(f"| {n:,} | " + " | ".join(cells) + f" | {load} |", flush=True)
            os.unlink(trace)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("(each cell: the JSON's size, the peak memory, the wall time)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The commands of other people's kinds that the walkthrough's `run` is held
to, each recorded in fixtures/run/NAME.trace by record.py, and what its
answer must be. {bin} is the folder of the small C programs beside this
file, as the build makes them."""

PYTHON = "/usr/bin/python3"  # the system's, not a shim: its own start-up is short

# name: (command, what the answer is: "clean", "waits" or "leaks")
COMMANDS = {
    "bash-pipeline": (["bash", "-c", "ls | grep x | wc -l"], "clean"),
    "dash-pipeline": (["dash", "-c", "ls | grep x | wc -l"], "clean"),
    "hang": (["{bin}/hang"], "waits"),
    "fixed": (["{bin}/fixed"], "clean"),
    "leak": (["{bin}/leak"], "leaks"),
    "python-close-fds": ([PYTHON, "-I", "-S", "-c",
                          "import subprocess; subprocess.run(['cat'], input=b'hi\\n')"], "clean"),
    "python-pass-fds": ([PYTHON, "-I", "-S", "-c",
                         "import os, subprocess; r, w = os.pipe(); "
                         "subprocess.run(['sh', '-c', 'echo hi >&%d' % w], pass_fds=(w,)); "
                         "os.close(w); print(os.read(r, 10))"], "clean"),
    "python-pass-fds-unused": ([PYTHON, "-I", "-S", "-c",
                                "import os, subprocess; r, w = os.pipe(); "
                                "subprocess.run(['true'], pass_fds=(w,))"], "leaks"),
    "posix-spawn": (["{bin}/spawn"], "clean"),
    "threads": (["{bin}/threads"], "clean"),
    "close-range": (["{bin}/close_range"], "clean"),
    "fifo": (["sh", "-c", "mkfifo f; cat f & echo hi > f; wait; rm f"], "clean"),
    "fifo-no-writer": (["sh", "-c", "mkfifo f; exec cat f"], "waits"),
    "stderr-into-pipe": (["sh", "-c", "ls /nonexistent 2>&1 | cat"], "clean"),
    "loop": (["bash", "-c", "for i in $(seq 20); do echo $i | cat | wc -c; done"], "clean"),
    "printf-pipeline": (["bash", "-c", "printf 'a\\nb\\n' | grep a | wc -l"], "clean"),
}

# Traces kept without the calls that cannot change a table or touch a pipe
# (record.trimmed), so that a run of many processes is a small fixture.
TRIMMED = ("loop", "printf-pipeline")

# Runs long enough that every view must cope with thousands of rows: kept
# as NAME.trace.gz, trimmed, and read by the tests that need them alone.
LONG = {
    "loop-300": ["bash", "-c", "for i in $(seq 300); do echo $i | cat >/dev/null; done"],
}

# Run live too, as nobody here wrote them: other shells' pipelines, process
# substitution, a coprocess, a here-document, xargs and tee.
LIVE = {
    "bash-pipeline": COMMANDS["bash-pipeline"][0],
    "dash-pipeline": COMMANDS["dash-pipeline"][0],
    "process-substitution": ["bash", "-c", "cat <(echo hi)"],
    "coprocess": ["bash", "-c", "coproc cat; echo hi >&${COPROC[1]}; exec {COPROC[1]}>&-; "
                                "read l <&${COPROC[0]}; echo $l; wait"],
    "here-document": ["bash", "-c", "cat <<EOF\nhi\nEOF"],
    "xargs": ["sh", "-c", "echo a b | xargs echo"],
    "tee": ["sh", "-c", "echo hi | tee /dev/null | cat"],
}

C_PROGRAMS = ("hang", "fixed", "leak", "spawn", "threads", "close_range")

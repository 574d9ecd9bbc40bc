"""Records fixtures/run/NAME.trace for every command of commands.py, each in
a fresh folder holding the files x1 and y2, the C programs built with cc.
Run it again where a change of the walkthrough's run needs new traces:
    python3 -B walkthrough/tests/commands/record.py"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

import run  # noqa: E402
from commands import COMMANDS, C_PROGRAMS  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "run")


def main() -> int:
    os.makedirs(FIXTURES, exist_ok=True)
    built = tempfile.mkdtemp(prefix="walkthrough-commands-")
    try:
        for program in C_PROGRAMS:
            subprocess.run(["cc", "-O1", "-o", os.path.join(built, program),
                            os.path.join(HERE, program + ".c"), "-lpthread"], check=True)
        for name, (command, _) in COMMANDS.items():
            folder = tempfile.mkdtemp(prefix="walkthrough-run-")
            try:
                for made in ("x1", "y2"):
                    open(os.path.join(folder, made), "w").close()
                here = os.getcwd()
                os.chdir(folder)
                try:
                    run.run_command([word.replace("{bin}", built) for word in command], 1,
                                    keep=os.path.join(FIXTURES, name + ".trace"))
                finally:
                    os.chdir(here)
                print(f"recorded {name}")
            finally:
                shutil.rmtree(folder)
    finally:
        shutil.rmtree(built)
    return 0


if __name__ == "__main__":
    sys.exit(main())

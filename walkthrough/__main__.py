"""python3 -m walkthrough, or this file given to python3 as it lies."""

import os
import sys

if not __package__:
    # Run as a file: the folder that holds the package is where it is found
    # from, in place of the package's own folder.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from walkthrough.run.main import launch  # noqa: E402

if __name__ == "__main__":
    launch()

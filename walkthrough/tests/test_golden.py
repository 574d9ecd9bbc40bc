"""What the walkthrough says of every recorded fixture, held against its
reviewed copy in golden/: the whole text of `run --all`, a scenario's
timeline, and every step's state as the JSON carries it. A change of any
word, row or count of any fixture fails here, with its diff; where the
change is meant, golden.py --write makes the copies anew, to be read."""

import difflib
import unittest

import golden

AGAIN = "where the change is meant: python3 -B walkthrough/tests/golden.py --write, and " \
        "read the diff"


class Golden(unittest.TestCase):
    def test_every_fixture_says_what_its_reviewed_copy_says(self):
        outputs = golden.all_outputs(golden.names())
        for name, (text, states) in outputs.items():
            old_text, old_states = golden.copies(name)
            for what, new, old in (("text", text, old_text), ("states", states, old_states)):
                with self.subTest(name, what=what):
                    if new != old:
                        diff = "\n".join(list(difflib.unified_diff(
                            old.splitlines(), new.splitlines(), "copy", "now", n=1,
                            lineterm=""))[:40])
                        self.fail(f"{name} {what} differs from its copy ({AGAIN}):\n{diff}")


if __name__ == "__main__":
    unittest.main()

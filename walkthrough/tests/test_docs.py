"""docs/ holds the pictures and the page of the recorded runs, drawn by
today's code, and the README shows the same run as its pictures."""

import os
import unittest

import recorded
from recorded import scenarios, steps

from walkthrough.backends import terminal  # noqa: E402
from walkthrough.run import main  # noqa: E402

DOCS = os.path.join(recorded.CODE, "..", "docs")
README = os.path.join(recorded.CODE, "..", "README.md")
AGAIN = ("draw them again: walkthrough/walkthrough.sh --docs docs --from "
         "walkthrough/tests/fixtures")


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


class Docs(unittest.TestCase):
    def test_the_pictures_and_the_page_are_of_the_recorded_runs(self):
        for scenario in scenarios.ALL:
            with self.subTest(scenario.name):
                walk = recorded.walk(scenario.name)
                causes = tuple(steps.causes(walk.rows))
                self.assertTrue(read(os.path.join(DOCS, f"{scenario.name}.svg")) ==
                                main.picture(scenario, walk, causes), AGAIN)
                if scenario.name == main.DOCS_PAGE:
                    self.assertTrue(read(os.path.join(DOCS, f"{scenario.name}.html")) ==
                                    main.stepper(scenario, walk, causes), AGAIN)

    def test_the_readme_shows_the_run_of_its_pictures(self):
        scenario = scenarios.BY_NAME["anonymous"]
        shown = terminal.timeline(recorded.walk("anonymous"), scenario.title, 120)
        block = "".join(f"    {line}\n" if line else "\n" for line in shown.splitlines())
        self.assertTrue(block in read(README), "paste the timeline of COLUMNS=120 "
                        "walkthrough/walkthrough.sh anonymous --from walkthrough/tests/fixtures")
        self.assertIn("](docs/anonymous.svg)", read(README))
        self.assertIn("](docs/anonymous.html)", read(README))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The layer check on a small library tree: what it lets through and what it reports."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from check_layers import faults  # noqa: E402

# A base, a layer above it, and two fronts beside each other on top.
TARGETS = {
    "base": {"links": [], "files": ["dedar/Json.h", "dedar/Json.cpp"]},
    "managers": {"links": ["base"], "files": ["dedar/Manager.h", "dedar/Manager.cpp"]},
    "cli": {"links": ["managers"], "files": ["dedar/cli/Cli.h", "dedar/cli/Cli.cpp"]},
    "exporter": {"links": ["managers"], "files": ["dedar/exporter/Exporter.cpp"]},
}
CLEAN = {
    "dedar/Json.h": "#include <string>\n",
    "dedar/Json.cpp": '#include "dedar/Json.h"\n',
    "dedar/Manager.h": '#include "dedar/Json.h"\n',
    "dedar/Manager.cpp": '#include "dedar/Manager.h"\n#include <vector>\n',
    "dedar/cli/Cli.h": '#include "dedar/Manager.h"\n',
    "dedar/cli/Cli.cpp": '#include "dedar/cli/Cli.h"\n#include "dedar/Json.h"\n',
    "dedar/exporter/Exporter.cpp": '  #  include "dedar/Manager.h"\n',
}


def check(changes):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**CLEAN, **changes}.items():
            (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
            (Path(root) / path).write_text(text)
        return faults(root, TARGETS)


class LayerCheck(unittest.TestCase):
    def test_includes_of_own_and_lower_layers_pass(self):
        self.assertEqual(check({}), [])

    def test_each_fault_names_the_file_and_the_include(self):
        cases = [
            ("upward", {"dedar/Json.cpp": '#include "dedar/Manager.h"\n'},
             'dedar/Json.cpp (base) includes "dedar/Manager.h" of managers'),
            ("two levels up", {"dedar/Json.h": '#include "dedar/cli/Cli.h"\n'},
             'dedar/Json.h (base) includes "dedar/cli/Cli.h" of cli'),
            ("beside", {"dedar/exporter/Exporter.cpp": '#include "dedar/cli/Cli.h"\n'},
             'dedar/exporter/Exporter.cpp (exporter) includes "dedar/cli/Cli.h" of cli'),
            ("outside the library", {"dedar/Manager.cpp": '#include "app/window/MainWindow.h"\n'},
             'dedar/Manager.cpp includes "app/window/MainWindow.h", which no target'),
            ("Qt", {"dedar/Manager.cpp": "#include <QString>\n"},
             "dedar/Manager.cpp includes <QString>: the library does not use Qt"),
            ("a file in no target", {"dedar/communication/Protocol.h": "#pragma once\n"},
             "dedar/communication/Protocol.h is in no target"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                found = check(changes)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Tests of check_includes.py on small trees built in a temporary directory."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_includes.py")

# Two folders with folder headers (a, b), one without (main); a has a sub-folder and test helpers.
BASE_TREE = {
    "src/a/a.h": '#pragma once\n#include "a/inner.h"\n',
    "src/a/inner.h": "#pragma once\n",
    "src/a/inner.cc": '#include "a/inner.h"\n',
    "src/a/sub/deep.h": '#pragma once\n#include "a/inner.h"\n',
    "src/a/testing/fixture.h": "#pragma once\n",
    "src/a/run_test_util.h": "#pragma once\n",
    "src/b/b.h": '#pragma once\n#include "a/a.h"\n',
    "src/b/b.cc": '#include "b/b.h"\n\n#include "a/a.h"\n',
    "src/main/cli.h": "#pragma once\n",
    "src/main/main.cc": '#include "main/cli.h"\n#include "b/b.h"\n',
}


def run_checker(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        proc = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return proc.returncode, proc.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_checker(BASE_TREE)
        self.assertEqual((code, out), (0, ""))

    def test_allowed_includes(self):
        cases = {
            # a folder's own files and its sub-folders reach any of its headers
            "src/a/sub/deep.cc": '#include "a/sub/deep.h"\n#include "a/inner.h"\n',
            "src/a/inner_test.cc": '#include "a/inner.h"\n#include "a/sub/deep.h"\n',
            # test-only helpers from anywhere
            "src/b/b_test.cc": '#include "a/testing/fixture.h"\n#include "a/run_test_util.h"\n',
            # benchmarks and end-to-end tests are not checked
            "bench/a/a_bench.cc": '#include "a/inner.h"\n#include "a/sub/deep.h"\n',
            "tests/e2e/run_test.cc": '#include "a/inner.h"\n#include "main/cli.h"\n',
            # includes that name no src folder
            "src/b/other.cc": '#include "tests/fakes/fake.h"\n#include "inner.h"\n#include <a/inner.h>\n',
        }
        for rel, text in cases.items():
            with self.subTest(file=rel):
                code, out = run_checker({**BASE_TREE, rel: text})
                self.assertEqual((code, out), (0, ""))

    def test_violations_name_file_and_line(self):
        cases = [
            # (file, text, expected report line)
            ("src/b/b.cc", '#include "b/b.h"\n\n#include "a/inner.h"\n',
             'src/b/b.cc:3: "a/inner.h" is internal to src/a: include "a/a.h"'),
            ("src/b/b.h", '#pragma once\n  #  include "a/sub/deep.h"\n',
             'src/b/b.h:2: "a/sub/deep.h" is internal to src/a: include "a/a.h"'),
            ("src/b/b_test.cc", '#include "b/b.h"\n#include "a/inner.h"\n',
             'src/b/b_test.cc:2: "a/inner.h" is internal to src/a: include "a/a.h"'),
            ("tests/fakes/fake.cc", '#include "a/inner.h"\n',
             'tests/fakes/fake.cc:1: "a/inner.h" is internal to src/a: include "a/a.h"'),
            ("src/b/b.cc", '#include "main/cli.h"\n',
             'src/b/b.cc:1: "main/cli.h" is internal to src/main, which has no folder header'),
        ]
        for rel, text, expected in cases:
            with self.subTest(file=rel, expected=expected):
                code, out = run_checker({**BASE_TREE, rel: text})
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [expected])

    def test_every_violation_is_reported_in_path_order(self):
        code, out = run_checker({
            **BASE_TREE,
            "src/main/main.cc": '#include "b/b.h"\n#include "a/inner.h"\n',
            "src/b/b.cc": '#include "a/sub/deep.h"\n#include "a/inner.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual([line.split(": ")[0] for line in out.splitlines()],
                         ["src/b/b.cc:1", "src/b/b.cc:2", "src/main/main.cc:2"])

    def test_tree_without_src_is_refused(self):
        code, _ = run_checker({"other/x.cc": '#include "a/inner.h"\n'})
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Tests of scripts/check-layers: small source trees written into a temporary
directory, each checked by the script as a separate process, and the real
source tree, which must be clean."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "check-layers")
TOP = os.path.dirname(os.path.dirname(HERE))

# A clean little library: base, log and thread (siblings that use each
# other), xdr on top, each public header implemented by a source of its name,
# a module-private header used inside its module, and a test that may
# include anything.
CLEAN = {
    "lib/util/String.h": "#pragma once\n#include <string>\n",
    "lib/util/Debug.h": '#pragma once\n#include "util/String.h"\n',
    "lib/thread/Semaphore.h": '#pragma once\n#include "util/Debug.h"\n',
    "lib/util/NetStream.h": '#pragma once\n#include "thread/Semaphore.h"\n',
    "libwqapi/base/String.cpp": '#include "util/String.h"\n#include <vector>\n',
    "libwqapi/log/Debug.cpp": '#include "util/Debug.h"\n#include "thread/Semaphore.h"\n',
    "libwqapi/thread/Semaphore.cpp": '#include "thread/Semaphore.h"\n#include "SemInternal.h"\n',
    "libwqapi/thread/SemInternal.h": "#pragma once\n",
    "libwqapi/xdr/NetStream.cpp": '#include "util/NetStream.h"\n#include "generated.h"\n',
    "libwqapi/base/tests/StringTest.cpp": '#include "util/NetStream.h"\n#include "../../thread/SemInternal.h"\n',
}

# Each case: what it adds to (or replaces in) the clean tree, and the lines
# the check must print; no lines means the tree passes.
CASES = [
    ("clean tree", {}, []),
    ("source includes a header of a higher module",
     {"libwqapi/base/String.cpp": '#include "util/String.h"\n\n#include "util/NetStream.h"\n'},
     ["libwqapi/base/String.cpp:3 includes util/NetStream.h (module xdr) which sits above module base"]),
    ("public header includes a header of a higher module",
     {"lib/util/Debug.h": '#pragma once\n#include "util/NetStream.h"\n'},
     ["lib/util/Debug.h:2 includes util/NetStream.h (module xdr) which sits above module log"]),
    ("header-only header placed by its directory",
     {"lib/thread/Ranks.h": "#pragma once\n",
      "libwqapi/base/String.cpp": '#include "util/String.h"\n#include "thread/Ranks.h"\n'},
     ["libwqapi/base/String.cpp:2 includes thread/Ranks.h (module thread) which sits above module base"]),
    ("module-private header used by another module",
     {"libwqapi/xdr/NetStream.cpp": '#include "util/NetStream.h"\n#include "../thread/SemInternal.h"\n'},
     ["libwqapi/xdr/NetStream.cpp:2 includes ../thread/SemInternal.h, a private header of module thread; "
      "give module xdr what it needs through a public header"]),
    ("public header that no source implements",
     {"lib/util/Orphan.h": "#pragma once\n"},
     ["lib/util/Orphan.h: no source implements it; place it in OWNERS in scripts/check-layers"]),
    ("include that leaves the library",
     {"libwqapi/log/Debug.cpp": '#include "util/Debug.h"\n#include "../../schedd/Daemon.h"\n',
      "schedd/Daemon.h": "#pragma once\n"},
     ["libwqapi/log/Debug.cpp:2 includes schedd/Daemon.h, which is outside the library"]),
    ("module the levels do not know",
     {"libwqapi/extra/Thing.cpp": '#include "util/String.h"\n'},
     ["libwqapi/extra/Thing.cpp: module extra has no level in scripts/check-layers"]),
]


def run(root, *args):
    return subprocess.run([sys.executable, SCRIPT, *args, root], capture_output=True, text=True)


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, change, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**CLEAN, **change})
                r = run(root)
                self.assertEqual(r.stdout.splitlines(), expected)
                self.assertEqual(r.returncode, 1 if expected else 0, r.stderr)

    def test_every_offence_is_listed(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**CLEAN, **CASES[1][1], **CASES[2][1]})
            r = run(root)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(sorted(r.stdout.splitlines()), sorted(CASES[1][2] + CASES[2][2]))

    def test_graph_marks_back_edges_and_fails_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**CLEAN, **CASES[1][1]})
            r = run(root, "--graph")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertTrue(any(l.split()[:3] == ["base", "->", "xdr"] and "BACK" in l for l in lines), lines)
            self.assertTrue(any(l.split()[:3] == ["log", "->", "thread"] and "BACK" not in l for l in lines), lines)

    def test_bad_usage(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run(root).returncode, 2)  # no libwqapi directory
            self.assertEqual(run(root, "--frobnicate").returncode, 2)

    def test_source_tree_is_clean(self):
        r = run(TOP)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()

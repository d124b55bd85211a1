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
# other), xdr on top, each public header at the top of its module's folder,
# module-private headers in a subfolder used inside their module, a test
# that may include anything, and a program that uses public headers.
CLEAN = {
    "libwqapi/base/String.h": "#pragma once\n#include <string>\n",
    "libwqapi/log/Debug.h": '#pragma once\n#include "base/String.h"\n',
    "libwqapi/thread/Semaphore.h": '#pragma once\n#include "log/Debug.h"\n',
    "libwqapi/xdr/NetStream.h": '#pragma once\n#include "thread/Semaphore.h"\n',
    "libwqapi/base/String.cpp": '#include "base/String.h"\n#include <vector>\n',
    "libwqapi/log/Debug.cpp": '#include "log/Debug.h"\n#include "thread/Semaphore.h"\n',
    "libwqapi/thread/Semaphore.cpp": '#include "thread/Semaphore.h"\n#include "internal/SemInternal.h"\n',
    "libwqapi/thread/internal/SemInternal.h": "#pragma once\n",
    "libwqapi/thread/timer/Wheel.cpp": '#include "../internal/SemInternal.h"\n#include "WheelImpl.h"\n',
    "libwqapi/thread/timer/WheelImpl.h": "#pragma once\n",
    "libwqapi/xdr/NetStream.cpp": '#include "xdr/NetStream.h"\n#include "generated.h"\n',
    "libwqapi/base/tests/StringTest.cpp": '#include "xdr/NetStream.h"\n#include "../../thread/internal/SemInternal.h"\n',
    "schedd/Schedd.cpp": '#include "xdr/NetStream.h"\n#include "Schedd.h"\n#include "../libwqapi/log/Debug.h"\n',
    "schedd/Schedd.h": "#pragma once\n",
    "schedd/tests/ScheddTest.cpp": '#include "thread/internal/SemInternal.h"\n',
}

# Each case: what it adds to (or replaces in) the clean tree, and the lines
# the check must print; no lines means the tree passes.
CASES = [
    ("clean tree", {}, []),
    ("source includes a header of a higher module",
     {"libwqapi/base/String.cpp": '#include "base/String.h"\n\n#include "xdr/NetStream.h"\n'},
     ["libwqapi/base/String.cpp:3 includes xdr/NetStream.h (module xdr) which sits above module base"]),
    ("public header includes a header of a higher module",
     {"libwqapi/log/Debug.h": '#pragma once\n#include "xdr/NetStream.h"\n'},
     ["libwqapi/log/Debug.h:2 includes xdr/NetStream.h (module xdr) which sits above module log"]),
    ("private header includes a header of a higher module",
     {"libwqapi/thread/internal/SemInternal.h": '#pragma once\n#include "xdr/NetStream.h"\n'},
     ["libwqapi/thread/internal/SemInternal.h:2 includes xdr/NetStream.h (module xdr) "
      "which sits above module thread"]),
    ("module-private header used by another module",
     {"libwqapi/xdr/NetStream.cpp": '#include "xdr/NetStream.h"\n#include "../thread/internal/SemInternal.h"\n'},
     ["libwqapi/xdr/NetStream.cpp:2 includes ../thread/internal/SemInternal.h, a private header of module "
      "thread; give module xdr what it needs through a public header"]),
    ("module-private header reached through the include root",
     {"libwqapi/xdr/NetStream.cpp": '#include "xdr/NetStream.h"\n#include "thread/timer/WheelImpl.h"\n'},
     ["libwqapi/xdr/NetStream.cpp:2 includes thread/timer/WheelImpl.h, a private header of module "
      "thread; give module xdr what it needs through a public header"]),
    ("program includes a module-private header",
     {"schedd/Schedd.cpp": '#include "xdr/NetStream.h"\n#include "thread/internal/SemInternal.h"\n'},
     ["schedd/Schedd.cpp:2 includes thread/internal/SemInternal.h, a private header of module thread; "
      "programs use the library's public headers"]),
    ("include that leaves the library",
     {"libwqapi/log/Debug.cpp": '#include "log/Debug.h"\n#include "../../schedd/Schedd.h"\n'},
     ["libwqapi/log/Debug.cpp:2 includes schedd/Schedd.h, which is outside the library"]),
    ("module the levels do not know",
     {"libwqapi/extra/Thing.cpp": '#include "base/String.h"\n'},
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



# ---- the daemons' folders -----------------------------------------------------
# A little central manager beside a library of one module: the model at the
# bottom, the process object above it, the program on top; its tests may
# include anything.
DAEMON = {
    "libwqapi/base/String.cpp": "int s;\n",
    "cm/CMakeLists.txt": "",
    "cm/state/cmStep.h": "#pragma once\n",
    "cm/state/cmStep.cpp": '#include "state/cmStep.h"\n#include <vector>\n',
    "cm/core/cm.h": '#pragma once\n#include "state/cmStep.h"\n',
    "cm/core/cm.cpp": '#include "core/cm.h"\n',
    "cm/daemon/main.cpp": '#include "core/cm.h"\n',
    "cm/tests/CmTest.cpp": '#include "daemon/main.cpp"\n',
}

DAEMON_CASES = [
    ("clean daemon", {}, []),
    ("the model includes the daemon object",
     {"cm/state/cmStep.cpp": '#include "state/cmStep.h"\n#include "core/cm.h"\n'},
     ["cm/state/cmStep.cpp:2 includes core/cm.h (folder cm/core) which sits above folder cm/state; "
      "cm/state may use: state"]),
    ("a source outside every folder",
     {"cm/Loose.cpp": '#include "core/cm.h"\n'},
     ["cm/Loose.cpp sits in no folder of cm/; move it into one of: accounting, core, daemon, gang, orders, "
      "queues, receive, requests, reservations, scheduler, state"]),
    ("a folder with no level",
     {"cm/attic/Old.cpp": "int x;\n"},
     ["cm/attic/Old.cpp: folder cm/attic has no level in scripts/check-layers"]),
    ("another daemon's header",
     {"schedd/CMakeLists.txt": "", "schedd/core/KxDaemon.h": "#pragma once\n",
      "cm/core/cm.cpp": '#include "core/cm.h"\n#include "../../schedd/core/KxDaemon.h"\n'},
     ["cm/core/cm.cpp:2 includes schedd/core/KxDaemon.h, a file of another daemon"]),
]


class DaemonLevelsTest(unittest.TestCase):
    """The daemons' folders (the block check_daemons of check-layers)."""

    def test_cases(self):
        for name, change, expected in DAEMON_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**DAEMON, **change})
                r = run(root)
                self.assertEqual(r.stdout.splitlines(), expected)
                self.assertEqual(r.returncode, 1 if expected else 0)

    def test_graph_marks_back_edges(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**DAEMON, **DAEMON_CASES[1][1]})
            r = run(root, "--graph")
            self.assertEqual(r.returncode, 0)
            lines = [l for l in r.stdout.splitlines() if l.startswith("cm ")]
            self.assertTrue(any("state" in l.split("->")[0] and "BACK" in l for l in lines), lines)
            self.assertFalse(any("daemon" in l.split("->")[0] and "BACK" in l for l in lines), lines)


if __name__ == "__main__":
    unittest.main()

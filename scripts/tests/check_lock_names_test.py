#!/usr/bin/env python3
"""Tests of scripts/check-lock-names: small source trees written into a
temporary directory, each checked by the script as a separate process, and
the real source tree, which must be clean."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "check-lock-names")
TOP = os.path.dirname(os.path.dirname(HERE))

TABLE = """constexpr LockRank kTable[] = {
    {"Configuration", 10, false},
    {"Update Queues", 110, false},
    {"cm_machine", 510, true},
    {"serverpath", 100, false},
    {"master failover", 20, false},
    {"Step", 550, true},
%s};
"""

# Each way a lock of the code is named, once.
CLEAN = {
    "libwqapi/config/SemaphoreConfig.h":
        'class SemaphoreConfig : public Semaphore {\n'
        '    static const char* name() { return "Configuration"; }\n};\n',
    "cm/state/cmModel.cpp": '    : update_queues(1, 0, "Update Queues"),\n',
    "cm/state/cmMachine.h": '    Semaphore machine_lock_{1, 0, "cm_machine"};\n',
    "cm/core/cm.h": '    BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare, "serverpath"};\n',
    "master/Master.h": '    RankedMutex failover_mutex_{"master failover"};\n',
    "libwqapi/records/Step.cpp": 'void f() { WQ_WRITE_LOCK(lock_, "Step"); }\n',
    # Tests and comments name no lock of the code.
    "cm/tests/T.cpp": 'Semaphore s(1, 0, "only in a test");\n',
    "cm/Other.cpp": '// WQ_READ_LOCK(x, "only in a comment");\nint x;\n',
}

CASES = [
    ("clean tree", {}, "", []),
    ("a row that names no lock", {}, '    {"Gone Lock", 600, false},\n',
     ['libwqapi/thread/LockRanks.cpp: the row "Gone Lock" names no lock of the code']),
    ("a lock outside the table", {"startd/core/Startd.h": '    RankedMutex m_{"unranked lock"};\n'}, "",
     ['startd/core/Startd.h: the lock "unranked lock" is not in the table of named locks']),
    ("a take under a name outside the table",
     {"cm/core/Orders.cpp": 'void g() { TracedLock::write(d->q, fn, "Update Queue"); }\n'}, "",
     ['cm/core/Orders.cpp: the lock "Update Queue" is not in the table of named locks']),
    ("a row whose only lock is in a test or a comment", {}, '    {"only in a test", 900, false},\n'
     '    {"only in a comment", 900, false},\n',
     ['libwqapi/thread/LockRanks.cpp: the row "only in a test" names no lock of the code',
      'libwqapi/thread/LockRanks.cpp: the row "only in a comment" names no lock of the code']),
]


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return p.returncode, [l for l in p.stdout.splitlines() if l]


class CheckLockNames(unittest.TestCase):
    def test_cases(self):
        for name, files, rows, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree = dict(CLEAN)
                tree.update(files)
                tree["libwqapi/thread/LockRanks.cpp"] = TABLE % rows
                for rel, text in tree.items():
                    path = os.path.join(root, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(text)
                rc, lines = run(root)
                self.assertEqual(sorted(lines), sorted(expected))
                self.assertEqual(rc, 1 if expected else 0)

    def test_source_tree_is_clean(self):
        rc, lines = run(TOP)
        self.assertEqual(lines, [])
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Tests of scripts/check-routes: small source trees written into a temporary
directory, each checked by the script as a separate process, and the real
source tree, which must be clean."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "check-routes")
TOP = os.path.dirname(os.path.dirname(HERE))

# A daemon source that writes its order with its declared body, mentions
# the calls only in a comment and a log text, and a test that routes by
# hand (tests may).
CLEAN = {
    "cm/core/Orders.cpp": (
        "// Not s->route(v) nor s->endofrecord(true): the body does it.\n"
        "void f(WqStream* s) {\n"
        "    wq::JobPrioBody body;\n"
        "    wq::encode_body(*s, body);\n"
        '    dprintfx(D_ALWAYS, "cannot s->endofrecord(true)\\n");\n'
        "}\n"),
    "cm/tests/OrdersTest.cpp": "void t(WqStream& s) { int v = 0; s.route(v); s.endofrecord(true); }\n",
    "libwqapi/trans/TransBody.cpp": "int g(WqStream& s) { return s.endofrecord(true); }\n",
}

CASES = [
    ("clean tree", {}, []),
    ("a body routed by hand in a daemon",
     {"schedd/traffic/CmOrders.cpp": "void h(WqStream& s) {\n    String id;\n    s.route(id);\n}\n"},
     ["schedd/traffic/CmOrders.cpp:3: s.route(id);"]),
    ("an end of record by hand after a body",
     {"master/Orders.cpp": "void h(WqStream* s) {\n    wq::encode_body(*s, b, nullptr, false);\n"
                           "    s->endofrecord(true);\n}\n"},
     ["master/Orders.cpp:3: s->endofrecord(true);"]),
    ("an element routed on its own in a command",
     {"commands/wqx/Send.cpp": "void h(WqStream& s, Element* e) { e->route(s); }\n"},
     ["commands/wqx/Send.cpp:1: void h(WqStream& s, Element* e) { e->route(s); }"]),
    ("a call after a string that holds a quote",
     {"startd/Orders.cpp": 'void h(WqStream& s) { const char* t = "a\\"b"; s.route(t); }\n'},
     ['startd/Orders.cpp:1: void h(WqStream& s) { const char* t = "a\\"b"; s.route(t); }']),
    ("the allow-list names a file and a text of its line, not a whole file",
     {"cm/requests/Queries.cpp": "void h(Q* q, Element* e) {\n    q->stream_->route(e);\n    q->stream_->endofrecord(true);\n}\n"},
     ["cm/requests/Queries.cpp:3: q->stream_->endofrecord(true);"]),
]


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    lines = [l.split("  (write it")[0] for l in p.stdout.splitlines()]
    return p.returncode, lines


class CheckRoutes(unittest.TestCase):
    def test_cases(self):
        for name, files, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree = dict(CLEAN)
                tree.update(files)
                for rel, text in tree.items():
                    path = os.path.join(root, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(text)
                rc, lines = run(root)
                self.assertEqual(lines, want)
                self.assertEqual(rc, 1 if want else 0)

    def test_bad_usage(self):
        p = subprocess.run([sys.executable, SCRIPT, "--x"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)

    def test_the_source_tree_is_clean(self):
        rc, lines = run(TOP)
        self.assertEqual(lines, [])
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()

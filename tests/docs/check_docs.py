#!/usr/bin/env python3
"""The documents against what the build installs.

Installs the build into a scratch prefix with `cmake --install` and checks:
- the program table of docs/administration.md ("## Installed programs")
  names every program installed into bin/, and every program it names is
  installed (one whose row says "built only where" may be missing on a
  host without what it needs);
- every installed program has exactly one manual page, share/man/man1 for
  a command, man8 for a daemon or a program only a daemon runs, in the
  section the table gives, and no page is left without its program;
- every page renders with man-db without a warning;
- every test the README and docs/ name (`..._test`) is a test of the build.

  check_docs.py <cmake> <ctest> <build dir> <source dir> <scratch prefix>
"""
import os
import re
import shutil
import subprocess
import sys


def installed(cmake, build, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    r = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"cmake --install failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return sorted(os.listdir(os.path.join(prefix, "bin")))


def documented(source):
    """The rows of the program table: name -> (section, optional)."""
    path = os.path.join(source, "docs", "administration.md")
    rows = {}
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## Installed programs"
                continue
            if not inside:
                continue
            m = re.match(r"\|\s*`([^`]+)`\s*\|\s*(\d)\s*\|(.*)\|\s*$", line)
            if m:
                rows[m.group(1)] = (m.group(2), "built only where" in m.group(3))
    if not rows:
        sys.exit(f"{path} has no table of installed programs under '## Installed programs'")
    return rows


def main():
    cmake, ctest, build, source, prefix = sys.argv[1:6]
    failures = []
    programs = installed(cmake, build, prefix)
    rows = documented(source)
    for p in programs:
        if p not in rows:
            failures.append(f"{p} is installed but docs/administration.md does not list it")
    for p, (_, optional) in sorted(rows.items()):
        if p not in programs and not optional:
            failures.append(f"docs/administration.md lists {p}, which the install does not hold")

    man = os.path.join(prefix, "share", "man")
    pages = {}
    for section in ("1", "8"):
        d = os.path.join(man, "man" + section)
        for f in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            pages.setdefault(re.sub(r"\.[18]$", "", f), []).append((section, os.path.join(d, f)))
    for p in programs:
        have = pages.get(p, [])
        if len(have) != 1:
            failures.append(f"{p} has {len(have)} manual pages under share/man (one is wanted)")
        elif p in rows and have[0][0] != rows[p][0]:
            failures.append(f"{p}'s page is in section {have[0][0]}, the table says {rows[p][0]}")
    for name in pages:
        if name not in programs:
            failures.append(f"share/man has a page for {name}, which is not installed")

    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_DISABLE_SECCOMP="1")
    for name, have in sorted(pages.items()):
        for _, path in have:
            r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
            if r.returncode != 0 or r.stderr.strip():
                failures.append(f"man -l {path} warns (status {r.returncode}):\n{r.stderr.strip()}")
            elif name not in r.stdout.split("\n", 3)[0] and name.upper() not in r.stdout.split("\n", 3)[0]:
                failures.append(f"man -l {path} does not show the page of {name}: {r.stdout[:200]!r}")

    r = subprocess.run([ctest, "--test-dir", build, "-N"], capture_output=True, text=True)
    tests = set(re.findall(r"Test\s+#\d+: (\S+)", r.stdout))
    docs = [os.path.join(source, "README.md")] + [
        os.path.join(source, "docs", f) for f in sorted(os.listdir(os.path.join(source, "docs"))) if f.endswith(".md")]
    for path in docs:
        with open(path, encoding="utf-8") as f:
            for name in sorted(set(re.findall(r"`([a-z0-9_]+_test)`", f.read()))):
                if name != "wq_add_test" and name not in tests:
                    failures.append(f"{os.path.relpath(path, source)} names the test {name}, which the build has not")

    shutil.rmtree(prefix, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(programs)} installed programs, {len(rows)} listed, {sum(len(v) for v in pages.values())} pages")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

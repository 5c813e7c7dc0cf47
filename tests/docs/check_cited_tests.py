#!/usr/bin/env python3
"""Checks the tests the documentation cites.

Every `Suite.Name` (or `Suite.*`) in backticks in the given Markdown files must be a test
defined under tests/ (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P; a parameterised suite is
cited by the name in its macro). A backticked lower-case name after "Test:" or "Tests:" must
be a CTest test added with add_test(NAME ...). In a rule file (one that says "Each rule names
the test"), every top-level bullet must cite a test or say "no test".

usage: check_cited_tests.py SOURCE_DIR [MARKDOWN...]   (default: README.md and docs/**/*.md)
Prints one line per fault and exits 1 when there is any.
"""
import pathlib
import re
import sys

TEST_MACRO = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")
ADD_TEST = re.compile(r"add_test\(\s*NAME\s+([\w-]+)")
CITED = re.compile(r"`([A-Z][A-Za-z0-9_]*)\.([A-Z][A-Za-z0-9_]*|\*)`")
TEST_CLAUSE = re.compile(r"\bTests?:(.*)", re.S)
SNAKE = re.compile(r"`([a-z][a-z0-9]*(?:_[a-z0-9]+)+)`")
RULE_FILE_MARK = "Each rule names the test"


def defined_tests(source):
    tests, suites = set(), set()
    for path in (source / "tests").rglob("*"):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        for suite, name in TEST_MACRO.findall(path.read_text(errors="replace")):
            tests.add(f"{suite}.{name}")
            suites.add(suite)
    return tests, suites


def ctest_names(source):
    names = set()
    for root in ("tests", "cmake", "fuzz"):
        for path in (source / root).rglob("*"):
            if path.is_file() and (path.name == "CMakeLists.txt" or path.suffix == ".cmake"):
                names.update(ADD_TEST.findall(path.read_text(errors="replace")))
    return names


def bullets(text):
    """Top-level bullets ('- ' at the line start) with their continuation lines."""
    out, current = [], None
    for line in text.splitlines():
        if line.startswith("- "):
            if current is not None:
                out.append(current)
            current = line
        elif current is not None and line.startswith("  ") and line.strip():
            current += "\n" + line
        else:
            if current is not None:
                out.append(current)
            current = None
    if current is not None:
        out.append(current)
    return out


def check(source, files):
    tests, suites = defined_tests(source)
    ctests = ctest_names(source)
    faults = []
    for path in files:
        text = path.read_text()
        rel = path.relative_to(source) if path.is_relative_to(source) else path
        for suite, name in CITED.findall(text):
            known = suite in suites if name == "*" else f"{suite}.{name}" in tests
            if not known:
                faults.append(f"{rel}: cites {suite}.{name}, which no test under tests/ defines")
        for bullet in bullets(text):
            clause = TEST_CLAUSE.search(bullet)
            if clause:
                for name in SNAKE.findall(clause.group(1)):
                    if name not in ctests:
                        faults.append(f"{rel}: cites CTest test {name}, which no add_test defines")
        if RULE_FILE_MARK in text:
            for bullet in bullets(text):
                if not (TEST_CLAUSE.search(bullet) or "no test" in bullet.lower()):
                    first = bullet.splitlines()[0][:70]
                    faults.append(f"{rel}: rule without a test or \"no test\": {first}")
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    source = pathlib.Path(argv[1]).resolve()
    files = [pathlib.Path(a).resolve() for a in argv[2:]]
    if not files:
        files = [source / "README.md"] + sorted((source / "docs").rglob("*.md"))
    faults = check(source, files)
    for fault in faults:
        print(fault)
    print(f"{len(files)} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

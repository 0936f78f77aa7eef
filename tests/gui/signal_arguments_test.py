#!/usr/bin/env python3
"""Every signal the GUI declares takes its arguments by value.

A signal queued to another thread has its arguments copied into Qt's event
on the emitting thread, and the thread-sanitizer suppression of that copy
(tests/tsan.supp, QMetaType::construct) is sound only while what is copied is
the signal's own parameter. A reference, a pointer or a view would let the
copy read the caller's object, which another thread may be writing, and the
suppression would hide that race.

Usage: signal_arguments_test.py SOURCE_DIR...
"""

import pathlib
import re
import sys

# A "signals:" (or "Q_SIGNALS:") section runs to the next access label or to
# the end of the class.
SECTION = re.compile(r"\b(?:signals|Q_SIGNALS)\s*:(.*?)(?=\b(?:public|protected|private)\b|\};)",
                     re.S)
DECLARATION = re.compile(r"\bvoid\s+(\w+)\s*\(([^)]*)\)\s*;")
# What shares the caller's storage instead of copying it.
SHARING = re.compile(r"[&*]|\w*_view\b|\w*View\b|\bspan\b")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def shared_arguments(text):
    """(signal, parameter) for every parameter not taken by value."""
    found = []
    for section in SECTION.findall(strip_comments(text)):
        for name, parameters in DECLARATION.findall(section):
            for parameter in filter(None, (p.strip() for p in parameters.split(","))):
                if SHARING.search(parameter):
                    found.append((name, parameter))
    return found


def signal_count(text):
    return sum(len(DECLARATION.findall(s)) for s in SECTION.findall(strip_comments(text)))


def main(roots):
    # The scanner first proves itself on a class of each kind.
    bad = ("class A : public QObject {\n Q_OBJECT\n signals:\n"
           "  void changed(const std::string& id, int n);\n  void seen(QStringView t);\n"
           " public:\n  void Set(const std::string& id);\n};\n")
    good = "class B : public QObject {\n signals:\n  void changed(std::string id, int n);\n};\n"
    if [n for n, _ in shared_arguments(bad)] != ["changed", "seen"] or shared_arguments(good):
        print("the scanner no longer tells a shared argument from a copied one")
        return 1

    failures = []
    signals = 0
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            signals += signal_count(text)
            failures += [(path, n, p) for n, p in shared_arguments(text)]
    if signals == 0:
        print("no signal found under", ", ".join(roots))
        return 1
    for path, name, parameter in failures:
        print(f"{path}: signal {name} shares its argument '{parameter}': take it by value")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

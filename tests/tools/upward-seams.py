#!/usr/bin/env python3
"""Lists the upward seams of a source tree: a function or object declared in a
header of one folder and defined in a later folder of the same library (quib/
or ek/), as "header name defining-file", one per line, sorted.  Such a seam is
how a lower folder calls what only a higher one can do; each is a reviewed
decision, kept in tests/tree/upward_seams.txt.

Usage: upward-seams.py ROOT"""
import os
import re
import sys

RANKS = {
    "quib": {"core": 0, "archive": 1, "link": 1, "formats": 1, "elf": 2, "dwarf": 3, "elflink": 4,
             "sparc": 5, "vectors": 6},
    "ek": {"base": 0, "layout": 1, "script": 2, "emul": 3, "plugin": 4, "driver": 5},
}
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype", "static_assert"}

HEAD = r"^(?!\s)(?:\[\[\w+\]\]\s*)?(?!static\b|return\b|typedef\b|using\b|namespace\b|#)[\w:<>*&, ]*?[\s*&](\w+)\s*\(([^;{}]*?)\)\s*(?:const\s*)?(?:noexcept\s*)?"
DECLARED_FUNCTION = re.compile(HEAD + ";", re.M)
DECLARED_OBJECT = re.compile(r"^extern\s[^;(]*?\b(\w+)\s*(?:\[\])?\s*;", re.M)
DEFINED_FUNCTION = re.compile(HEAD + r"\{", re.M)
DEFINED_OBJECT = re.compile(r"^(?!\s)(?!static\b|extern\b|return\b|using\b)(?:const\s+|constinit\s+)*[\w:<>*& ]+?[\s*&](\w+)\s*(?:\[\])?\s*=", re.M)


def code_only(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r'"(\\.|[^"\\\n])*"', '""', text)


def rank_of(path):
    parts = path.split("/")
    if len(parts) < 3 or parts[0] not in RANKS:
        return None, None
    return parts[0], RANKS[parts[0]].get(parts[1])


def seams(root):
    declared, defined = {}, {}
    for library in RANKS:
        for folder, _, files in os.walk(os.path.join(root, library)):
            for name in sorted(files):
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = code_only(f.read())
                if name.endswith(".h"):
                    for pattern in (DECLARED_FUNCTION, DECLARED_OBJECT):
                        for m in pattern.finditer(text):
                            declared.setdefault(m.group(1), set()).add(path)
                else:
                    for pattern in (DEFINED_FUNCTION, DEFINED_OBJECT):
                        for m in pattern.finditer(text):
                            defined.setdefault(m.group(1), set()).add(path)
    found = set()
    for name, headers in declared.items():
        if name in KEYWORDS:
            continue
        for header in headers:
            library, rank = rank_of(header)
            for source in defined.get(name, ()):
                other_library, other_rank = rank_of(source)
                if library == other_library and rank is not None and other_rank is not None and other_rank > rank:
                    found.add((header, name, source))
    return sorted(found)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for seam in seams(sys.argv[1]):
        print(" ".join(seam))

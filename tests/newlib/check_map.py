#!/usr/bin/python3
"""Checks a link map's "Archive member included" list against the output: every
member listed defines a global symbol the output defines, and every global the
output defines that only archive members define comes from a member listed.
Usage: check_map.py MAP OUTPUT OBJECT... -- ARCHIVE...
Prints one line per disagreement and exits 1 if there is any."""
import io
import os
import re
import sys

from elftools.elf.elffile import ELFFile


def defined_globals(elf):
    table = elf.get_section_by_name(".symtab")
    names = set()
    if table is None:
        return names
    for sym in table.iter_symbols():
        if sym.entry.st_info.bind in ("STB_GLOBAL", "STB_WEAK") and sym.entry.st_shndx != "SHN_UNDEF" and sym.name:
            names.add(sym.name)
    return names


def members(path):
    """(name, bytes) of each member of a GNU-format archive."""
    data = open(path, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit(path + ": not an archive")
    pos, long_names = 8, b""
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode().rstrip()
        size = int(header[48:58].decode())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == "//":
            long_names = body
            continue
        if name in ("/", "/SYM64/"):
            continue
        if name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            name = long_names[start:long_names.index(b"\n", start)].decode()
        yield name.rstrip("/"), body


def included(map_path):
    """(archive path, member) pairs the map lists."""
    lines = open(map_path).read().split("\n")
    try:
        start = lines.index("Archive member included to satisfy reference by file (symbol)")
    except ValueError:
        return set()
    found = set()
    for line in lines[start + 1:]:
        if not line.strip() or line[0].isspace():
            continue
        m = re.match(r"^(\S+)\(([^()]+)\)(\s|$)", line)
        if not m:
            break
        found.add((os.path.realpath(m.group(1)), m.group(2)))
    return found


def main(argv):
    split = argv.index("--")
    map_path, output, objects, archives = argv[1], argv[2], argv[3:split], argv[split + 1:]
    with open(output, "rb") as f:
        held = defined_globals(ELFFile(f))
    own = set()
    for path in objects:
        with open(path, "rb") as f:
            own |= defined_globals(ELFFile(f))
    listed = included(map_path)
    definers = {}
    problems = []
    known = set()
    for archive in map(os.path.realpath, archives):
        for name, body in members(archive):
            known.add((archive, name))
            for sym in defined_globals(ELFFile(io.BytesIO(body))):
                definers.setdefault(sym, []).append((archive, name))
    for archive, name in sorted(listed):
        if (archive, name) not in known:
            problems.append("listed member not in the archives given: %s(%s)" % (archive, name))
            continue
    member_symbols = {}
    for sym, where in definers.items():
        for m in where:
            member_symbols.setdefault(m, set()).add(sym)
    for m in sorted(listed & known):
        if not member_symbols.get(m, set()) & held:
            problems.append("listed, but none of its globals is in the output: %s(%s)" % m)
    for sym in sorted(held - own):
        where = definers.get(sym)
        if where and not any(m in listed for m in where):
            problems.append("%s is in the output, but no member defining it is listed: %s" %
                            (sym, " ".join("%s(%s)" % m for m in where)))
    if not listed:
        problems.append("the map lists no archive member")
    for p in problems:
        print(p)
    print("%d members listed, %d output globals" % (len(listed), len(held)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

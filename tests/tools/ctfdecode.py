#!/usr/bin/python3
# An independent reader of CTF dictionaries and CTF archives, written from the
# format alone, for the tests: it prints every dict as lines of text, types
# with their references spelled out by name, so that a test can compare
# results without trusting the library's own reader.
#
#   ctfdecode.py FILE [--elf OBJECT] [--section NAME]
#
# FILE holds one dict or an archive (or, with --section, FILE is an ELF file
# and the named section is read from it).  With --elf the unindexed symbol-type
# sections are tied to the object's .symtab (or .dynsym, by the dict's flag)
# and printed by symbol name.
import struct
import sys
import zlib

KINDS = ["unknown", "integer", "float", "pointer", "array", "function", "struct", "union", "enum",
         "forward", "typedef", "volatile", "const", "restrict", "slice"]
ARCHIVE_MAGIC = 0x8b47f2a4d7623eeb


class Dict:
    def __init__(self, data, label, external=None):
        self.label = label
        self.external = external
        magic = struct.unpack_from("<H", data, 0)[0]
        if magic == 0xdff2:
            self.e = "<"
        elif struct.unpack_from(">H", data, 0)[0] == 0xdff2:
            self.e = ">"
        else:
            raise ValueError("bad magic %x" % magic)
        self.version, self.flags = data[2], data[3]
        if self.version != 4:
            raise ValueError("version %d" % self.version)
        # The 4-byte preamble, then twelve header words: 52 bytes in all.
        (self.parent_label, self.parent_name_ref, self.cu_name_ref, self.labeloff, self.objoff, self.funcoff,
         self.objidxoff, self.funcidxoff, self.varoff, self.typeoff, self.stroff,
         self.strlen) = struct.unpack_from(self.e + "12I", data, 4)
        body = data[52:]
        if self.flags & 1:
            body = zlib.decompress(body)
        if len(body) != self.stroff + self.strlen:
            raise ValueError("body is %d bytes, header says %d" % (len(body), self.stroff + self.strlen))
        self.body = body
        self.strings = body[self.stroff:self.stroff + self.strlen]
        self.parent = None
        self.parent_name = self.name(self.parent_name_ref) if self.parent_name_ref else None
        self.cu_name = self.name(self.cu_name_ref) if self.cu_name_ref else None
        self.child = self.parent_name_ref != 0
        self.types = {}
        self.order = []
        self.read_types()

    def u32(self, off):
        return struct.unpack_from(self.e + "I", self.body, off)[0]

    def name(self, ref):
        if ref & 0x80000000:
            if self.external is None:
                return "<ext:%x>" % (ref & 0x7fffffff)
            off = ref & 0x7fffffff
            return self.external[off:self.external.index(b"\0", off)].decode()
        return self.strings[ref:self.strings.index(b"\0", ref)].decode()

    def read_types(self):
        p, end, index = self.typeoff, self.stroff, 1
        while p < end:
            name, info, size = struct.unpack_from(self.e + "3I", self.body, p)
            kind, root, vlen = info >> 26, (info >> 25) & 1, info & 0xffffff
            p += 12
            if size == 0xffffffff:
                hi, lo = struct.unpack_from(self.e + "2I", self.body, p)
                size = hi << 32 | lo
                p += 8
            t = {"kind": kind, "name": self.name(name) if name else "", "root": root, "vlen": vlen, "size": size}
            if kind in (1, 2):
                w = self.u32(p)
                t["enc"] = (w >> 24, (w >> 16) & 0xff, w & 0xffff)
                p += 4
            elif kind == 4:
                t["array"] = struct.unpack_from(self.e + "3I", self.body, p)
                p += 12
            elif kind == 5:
                t["args"] = list(struct.unpack_from(self.e + "%dI" % vlen, self.body, p))
                p += 4 * (vlen + (vlen & 1))
            elif kind in (6, 7):
                members = []
                for _ in range(vlen):
                    if size >= 0x20000000:
                        n, hi, mt, lo = struct.unpack_from(self.e + "4I", self.body, p)
                        off = hi << 32 | lo
                        p += 16
                    else:
                        n, off, mt = struct.unpack_from(self.e + "3I", self.body, p)
                        p += 12
                    members.append((self.name(n) if n else "", mt, off))
                t["members"] = members
            elif kind == 8:
                t["enums"] = []
                for _ in range(vlen):
                    n, v = struct.unpack_from(self.e + "Ii", self.body, p)
                    t["enums"].append((self.name(n), v))
                    p += 8
            elif kind == 14:
                ref, off, bits = struct.unpack_from(self.e + "IHH", self.body, p)
                t["slice"] = (ref, off, bits)
                p += 8
            elif kind > 14:
                raise ValueError("kind %d" % kind)
            tid = (index | 0x80000000) if self.child else index
            self.types[tid] = t
            self.order.append(tid)
            index += 1

    def lookup(self, tid):
        if self.child and tid <= 0x7fffffff:
            return self.parent.types.get(tid) if self.parent else None
        return self.types.get(tid)

    def render(self, tid, depth=0):
        if tid == 0:
            return "void"
        t = self.lookup(tid)
        if t is None:
            return "?%x" % tid
        if depth > 8:
            return "..."
        k, n = t["kind"], t["name"]
        if k in (6, 7, 8):
            return "%s %s" % (KINDS[k] if k != 8 else "enum", n or "<anon>")
        if k == 9:
            return "%s %s" % (KINDS[t["size"]], n)
        if k == 3:
            return self.render(t["size"], depth + 1) + " *"
        if k in (11, 12, 13):
            return "%s %s" % (KINDS[k], self.render(t["size"], depth + 1))
        if k == 4:
            return "%s[%d]" % (self.render(t["array"][0], depth + 1), t["array"][2])
        if k == 5:
            return "%s (*)(%s)" % (self.render(t["size"], depth + 1),
                                   ", ".join(self.render(a, depth + 1) for a in t["args"]))
        if k == 14:
            return "%s:%d" % (self.render(t["slice"][0], depth + 1), t["slice"][2])
        return n or "<anon %s>" % KINDS[k]

    def describe(self, tid):
        t = self.types[tid]
        k = t["kind"]
        words = [KINDS[k], t["name"] or "-"]
        if k in (1, 2):
            words.append("size=%d enc=%d/%d/%d" % ((t["size"],) + t["enc"]))
        elif k in (3, 10, 11, 12, 13):
            words.append("-> " + self.render(t["size"]))
        elif k == 4:
            words.append("[%d] of %s index %s" % (t["array"][2], self.render(t["array"][0]),
                                                   self.render(t["array"][1])))
        elif k == 5:
            words.append("returns %s args (%s)" % (self.render(t["size"]),
                                                    ", ".join(self.render(a) for a in t["args"])))
        elif k in (6, 7):
            words.append("size=%d {%s}" % (t["size"], ", ".join(
                "%s:%s@%d" % (n, self.render(mt), off) for n, mt, off in t["members"])))
        elif k == 8:
            words.append("{%s}" % ", ".join("%s=%d" % e for e in t["enums"]))
        elif k == 9:
            words.append("fwd " + KINDS[t["size"]])
        elif k == 14:
            words.append("of %s %d/%d" % ((self.render(t["slice"][0]),) + t["slice"][1:]))
        if not t["root"]:
            words.append("hidden")
        return " ".join(words)

    def symtypetab(self, start, end, idxstart, idxend):
        types = [self.u32(p) for p in range(start, end, 4)]
        if idxend > idxstart:
            names = [self.name(self.u32(p)) for p in range(idxstart, idxend, 4)]
            return list(zip(names, types)), True
        return types, False

    def dump(self, out, symbols=None):
        out.append("dict %s parent=%s cu=%s flags=%x types=%d" % (
            self.label, self.parent_name or "-", self.cu_name or "-", self.flags, len(self.order)))
        for tid in self.order:
            out.append("T %x %s" % (tid, self.describe(tid)))
        for p in range(self.varoff, self.typeoff, 8):
            n, t = struct.unpack_from(self.e + "2I", self.body, p)
            out.append("V %s %s" % (self.name(n), self.render(t)))
        for tag, (a, b, c, d) in (("O", (self.objoff, self.funcoff, self.objidxoff, self.funcidxoff)),
                                  ("F", (self.funcoff, self.objidxoff, self.funcidxoff, self.varoff))):
            entries, indexed = self.symtypetab(a, b, c, d)
            if indexed:
                for n, t in entries:
                    out.append("%s %s %s" % (tag, n, self.render(t)))
            elif symbols is not None:
                wanted = "STT_OBJECT" if tag == "O" else "STT_FUNC"
                named = [s for s in symbols if s[1] == wanted]
                for (n, _), t in zip(named, entries):
                    if t:
                        out.append("%s %s %s" % (tag, n, self.render(t)))
            else:
                for i, t in enumerate(entries):
                    if t:
                        out.append("%s #%d %s" % (tag, i, self.render(t)))


def elf_symbols(path, dynamic):
    from elftools.elf.elffile import ELFFile
    f = ELFFile(open(path, "rb"))
    table = f.get_section_by_name(".dynsym" if dynamic else ".symtab")
    out = []
    if table is None:
        return out, None
    for s in table.iter_symbols():
        shndx = s["st_shndx"]
        typ = s["st_info"]["type"]
        if not s.name or shndx == "SHN_UNDEF" or s.name in ("_START_", "_END_"):
            continue
        if typ == "STT_OBJECT" and shndx == "SHN_ABS" and s["st_value"] == 0:
            continue
        out.append((s.name, typ))
    strtab = f.get_section(table["sh_link"]).data()
    return out, strtab


def main():
    args = sys.argv[1:]
    path = args[0]
    elf = args[args.index("--elf") + 1] if "--elf" in args else None
    section = args[args.index("--section") + 1] if "--section" in args else None
    if section:
        from elftools.elf.elffile import ELFFile
        data = ELFFile(open(path, "rb")).get_section_by_name(section).data()
    else:
        data = open(path, "rb").read()
    out = []
    symbols, strtab = (None, None)
    if elf:
        # The flag that says which symbol table applies is in the first dict's
        # header; read it from the first member or the dict itself.
        first = data
        if len(data) > 8 and struct.unpack_from("<Q", data, 0)[0] == ARCHIVE_MAGIC:
            first = data[struct.unpack_from("<Q", data, 32)[0] + 8:]
        symbols, strtab = elf_symbols(elf, bool(first[3] & 8))
    if len(data) > 8 and struct.unpack_from("<Q", data, 0)[0] == ARCHIVE_MAGIC:
        model, count, names_off, members_off = struct.unpack_from("<4Q", data, 8)
        assert members_off == 40 + 16 * count
        entries = [struct.unpack_from("<2Q", data, 40 + 16 * i) for i in range(count)]

        def name_at(off):
            return data[names_off + off:data.index(b"\0", names_off + off)].decode()
        names = [name_at(n) for n, _ in entries]
        assert names == sorted(names, key=lambda s: s.encode()), names
        out.append("archive count=%d model=%d index=%s" % (count, model, ",".join(names)))
        dicts = {}
        for (n, m), name in zip(entries, names):
            at = members_off + m
            assert at % 8 == 0
            length = struct.unpack_from("<Q", data, at)[0]
            dicts[name] = Dict(data[at + 8:at + length], name, strtab)
        file_order = sorted(entries, key=lambda e: e[1])
        out.append("members " + ",".join(name_at(n) for n, _ in file_order))
        ordered = [dicts[name] for name in sorted(dicts, key=lambda s: (s != ".ctf", s))]
    else:
        ordered = [Dict(data, ".ctf", strtab)]
    parent = next((d for d in ordered if d.label == ".ctf"), None)
    for d in ordered:
        if d.child:
            d.parent = parent
    for d in ordered:
        d.dump(out, symbols)
    print("\n".join(out))


if __name__ == "__main__":
    main()

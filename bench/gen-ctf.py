#!/usr/bin/python3
# Writes a CTF dict of about 200 types for object number N of a synthetic
# program: four fifths of the types are the same in every object (base types,
# structs pointing at each other, typedefs, arrays, function types), the rest
# are the object's own.  Used by ctf-link-scale.sh to give each object a .ctf.
#
#   gen-ctf.py N OUT
import struct
import sys

SHARED, OWN = 30, 10


class Dict:
    def __init__(self):
        self.strings = bytearray(b"\0")
        self.names = {}
        self.types = bytearray()
        self.count = 0

    def name(self, s):
        if s not in self.names:
            self.names[s] = len(self.strings)
            self.strings += s.encode() + b"\0"
        return self.names[s]

    def record(self, name, kind, vlen, size, data=b""):
        self.types += struct.pack("<3I", self.name(name) if name else 0, kind << 26 | 1 << 25 | vlen, size) + data
        self.count += 1
        return self.count

    def integer(self, name, size, flags):
        return self.record(name, 1, 0, size, struct.pack("<I", flags << 24 | size * 8))

    def pointer(self, ref):
        return self.record(None, 3, 0, ref)

    def struct(self, name, size, members):
        data = b"".join(struct.pack("<3I", self.name(n), off, t) for n, t, off in members)
        return self.record(name, 6, len(members), size, data)

    def typedef(self, name, ref):
        return self.record(name, 10, 0, ref)

    def array(self, elem, index, n):
        return self.record(None, 4, 0, 0, struct.pack("<3I", elem, index, n))

    def function(self, ret, args):
        data = struct.pack("<%dI" % len(args), *args) + (b"\0\0\0\0" if len(args) & 1 else b"")
        return self.record(None, 5, len(args), ret, data)

    def bytes(self, cu):
        cu_ref = self.name(cu)
        body = bytes(self.types) + bytes(self.strings)
        typeoff, stroff = 0, len(self.types)
        header = struct.pack("<HBB12I", 0xdff2, 4, 2, 0, 0, cu_ref, 0, 0, 0, 0, 0, 0, typeoff, stroff,
                             len(self.strings))
        return header + body


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    d = Dict()
    i = d.integer("int", 4, 1)
    u = d.integer("unsigned int", 4, 0)
    c = d.integer("char", 1, 3)
    l = d.integer("long", 4, 1)
    cp = d.pointer(c)
    d.pointer(i)
    # Forward references between the shared structs: IDs are known in advance.
    first = d.count + 1
    structs = [first + 2 * k for k in range(SHARED)]
    pointers = [s + 1 for s in structs]

    def members(k):
        return [("count", i, 0), ("flags", u, 32), ("name", cp, 64), ("next", pointers[(k + 1) % SHARED], 96),
                ("size", l, 128)]
    for k in range(SHARED):
        d.struct("s%d" % k, 20, members(k))
        d.pointer(structs[k])
    for k in range(SHARED):
        d.typedef("s%d_t" % k, structs[k])
        d.array(structs[k], i, k + 1)
        d.function(i, [pointers[k]])
    for k in range(OWN):
        s = d.struct("own%d_%d" % (n, k), 20, members(k))
        p = d.pointer(s)
        d.typedef("own%d_%d_t" % (n, k), s)
        d.function(p, [p])
    open(out, "wb").write(d.bytes("unit%d.c" % n))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a synthetic freestanding C program of N objects with M functions
each, for the link benchmark (link-scale.sh).

Each function calls a function of the next object and reads a table of the
previous one, so every object refers to its neighbours; every object also has
initialised data, a .bss array, string literals that repeat across objects
(merged at link time) and a table of function pointers.  main.c walks the
chain and returns a checksum through the exit status, so the linked program
can be run under qemu-sparc as a sanity check.

    gen-program.py N M DIR     writes DIR/main.c and DIR/obj0.c .. DIR/obj{N-1}.c
"""
import os
import sys


def object_source(k, n, m):
    nxt = (k + 1) % n
    prv = (k - 1) % n
    lines = [
        "/* Generated object %d of %d. */" % (k, n),
        "extern const int table_%d[%d];" % (prv, m),
    ]
    for j in range(m):
        lines.append("int f_%d_%d(int x);" % (nxt, j))
    lines += [
        "const int table_%d[%d] = {%s};" % (k, m, ", ".join(str((k * 31 + j * 7) % 101) for j in range(m))),
        "int counter_%d = %d;" % (k, k),
        "static int scratch_%d[64];" % k,
        "const char* name_%d(void) { return \"shared name for every object\"; }" % k,
        "const char* label_%d(void) { return \"label of object %d\"; }" % (k, k),
    ]
    for j in range(m):
        # The last object ends the chain instead of calling the first again.
        call = "f_%d_%d(x - 1)" % (nxt, j) if nxt != 0 else "x"
        lines += [
            "int f_%d_%d(int x) {" % (k, j),
            "  scratch_%d[%d] += x;" % (k, j % 64),
            "  if (x <= 0) return table_%d[%d] + counter_%d;" % (prv, j, k),
            "  return (%s + table_%d[%d]) & 0xffff;" % (call, prv, j),
            "}",
        ]
    lines.append("int (*const handlers_%d[%d])(int) = {%s};" % (k, m, ", ".join("f_%d_%d" % (k, j) for j in range(m))))
    return "\n".join(lines) + "\n"


def main_source(n, m):
    lines = ["int f_0_%d(int x);" % j for j in range(m)]
    lines += [
        "int main(void) {",
        "  int sum = 0;",
    ]
    lines += ["  sum += f_0_%d(%d);" % (j, n) for j in range(min(m, 4))]
    lines += ["  return sum & 0x7f;", "}"]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    n, m, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if n < 1 or m < 1:
        sys.exit("gen-program.py: N and M must be positive")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "main.c"), "w") as f:
        f.write(main_source(n, m))
    for k in range(n):
        with open(os.path.join(out, "obj%d.c" % k), "w") as f:
            f.write(object_source(k, n, m))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Checks an output's .eh_frame_hdr against its .eh_frame: the header points at
.eh_frame, the table is sorted, each entry's FDE starts at an FDE whose initial
location is the entry's, every FDE has one entry, a PT_GNU_EH_FRAME segment
covers the header, and no dynamic relocation lands in .eh_frame.
Usage: check_eh_frame.py FILE.  Prints problems and exits 1 if there is any."""
import struct
import sys

from elftools.elf.elffile import ELFFile


def uleb(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def read_encoded(data, pos, encoding, field_address, data_base):
    """The value of a DW_EH_PE-encoded field at data[pos]: (value, next pos)."""
    if encoding == 0xFF:
        return None, pos
    kind = encoding & 0x0F
    formats = {0x00: ">I", 0x02: ">H", 0x03: ">I", 0x04: ">Q", 0x0A: ">h", 0x0B: ">i", 0x0C: ">q"}
    if kind == 0x01:
        value, pos = uleb(data, pos)
    else:
        fmt = formats[kind]
        value = struct.unpack_from(fmt, data, pos)[0]
        pos += struct.calcsize(fmt)
    application = encoding & 0x70
    if application == 0x10:
        value += field_address
    elif application == 0x30:
        value += data_base
    elif application != 0:
        raise ValueError("unexpected pointer application 0x%x" % application)
    return value & 0xFFFFFFFF, pos


def fde_records(eh, base):
    """{address of FDE: initial location} of every FDE in .eh_frame."""
    cies, fdes, pos = {}, {}, 0
    while pos + 4 <= len(eh):
        length = struct.unpack_from(">I", eh, pos)[0]
        if length == 0:
            break
        if length == 0xFFFFFFFF:
            raise ValueError("64-bit .eh_frame record at 0x%x" % (base + pos))
        body = pos + 4
        cie_pointer = struct.unpack_from(">I", eh, body)[0]
        if cie_pointer == 0:
            p = body + 5
            end = eh.index(b"\0", p)
            augmentation = eh[p:end].decode()
            p = end + 1
            _, p = uleb(eh, p)  # code alignment
            _, p = uleb(eh, p)  # data alignment (the value is not needed here)
            p = p + 1 if eh[body + 4] == 1 else uleb(eh, p)[1]
            encoding = 0
            if augmentation.startswith("z"):
                _, p = uleb(eh, p)
                for c in augmentation[1:]:
                    if c == "R":
                        encoding = eh[p]
                        p += 1
                    elif c == "L":
                        p += 1
                    elif c == "P":
                        _, p = read_encoded(eh, p + 1, eh[p] & 0x7F, base + p + 1, 0)
            cies[pos] = encoding
        else:
            cie = body - cie_pointer
            if cie not in cies:
                raise ValueError("FDE at 0x%x names no CIE seen before it" % (base + pos))
            start = body + 4
            location, _ = read_encoded(eh, start, cies[cie], base + start, 0)
            fdes[base + pos] = location
        pos = body + length
    return fdes


def main(path):
    problems = []
    with open(path, "rb") as f:
        elf = ELFFile(f)
        hdr = elf.get_section_by_name(".eh_frame_hdr")
        frame = elf.get_section_by_name(".eh_frame")
        if hdr is None or frame is None:
            print("no .eh_frame_hdr or no .eh_frame")
            return 1
        h, h_addr = hdr.data(), hdr["sh_addr"]
        eh, eh_addr = frame.data(), frame["sh_addr"]
        if h[0] != 1:
            problems.append("header version %d" % h[0])
        frame_pointer, pos = read_encoded(h, 4, h[1], h_addr + 4, h_addr)
        if frame_pointer != eh_addr:
            problems.append("header points at 0x%x, .eh_frame is at 0x%x" % (frame_pointer, eh_addr))
        count, pos = read_encoded(h, pos, h[2], h_addr + pos, h_addr)
        if h[3] != 0x3B:
            problems.append("table encoding 0x%x, not datarel sdata4" % h[3])
        fdes = fde_records(eh, eh_addr)
        entries = []
        for i in range(count):
            location, pos = read_encoded(h, pos, h[3], h_addr + pos, h_addr)
            fde, pos = read_encoded(h, pos, h[3], h_addr + pos, h_addr)
            entries.append((location, fde))
        if pos > len(h):
            problems.append("table of %d entries runs past the section" % count)
        for (a, _), (b, _) in zip(entries, entries[1:]):
            if a >= b:
                problems.append("table not sorted at 0x%x, 0x%x" % (a, b))
        for location, fde in entries:
            if fde not in fdes:
                problems.append("entry 0x%x: no FDE starts at 0x%x" % (location, fde))
            elif fdes[fde] != location:
                problems.append("entry 0x%x: the FDE at 0x%x is for 0x%x" % (location, fde, fdes[fde]))
        if sorted(fdes) != sorted(fde for _, fde in entries):
            problems.append("%d FDEs, %d table entries" % (len(fdes), len(entries)))
        segments = [s for s in elf.iter_segments() if s["p_type"] == "PT_GNU_EH_FRAME"]
        if len(segments) != 1 or segments[0]["p_vaddr"] != h_addr or segments[0]["p_memsz"] != hdr["sh_size"]:
            problems.append("no PT_GNU_EH_FRAME segment covering .eh_frame_hdr")
        for section in elf.iter_sections():
            if section["sh_type"] not in ("SHT_RELA", "SHT_REL") or not section["sh_flags"] & 2:
                continue
            for r in section.iter_relocations():
                if eh_addr <= r["r_offset"] < eh_addr + frame["sh_size"]:
                    problems.append("%s: relocation at 0x%x in .eh_frame" % (section.name, r["r_offset"]))
        for p in problems:
            print(p)
        print("%d FDEs, %d entries" % (len(fdes), len(entries)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

# Describes a SPARC relocatable object for the DWARF reader tests: its sections
# (debug sections with their R_SPARC_32/UA32 relocations applied against section
# offsets, as the linker's relocated-contents service gives them) or, with
# --file, the code section of each line sequence; then the rows of
# llvm-dwarfdump --debug-line and the functions of llvm-dwarfdump --debug-info.
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

R_SPARC_NONE, R_SPARC_32, R_SPARC_UA32 = 0, 3, 23


def sections(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        data = {}
        for s in elf.iter_sections():
            if s['sh_type'] in ('SHT_PROGBITS', 'SHT_NOBITS') and s.name:
                data[s.name] = bytearray(s.data()) if s['sh_type'] == 'SHT_PROGBITS' else bytearray()
        symtab = elf.get_section_by_name('.symtab')
        # The reader gives the allocated sections of a relocatable object
        # distinct addresses, in section order, before it relocates.
        placed, running = {}, 0
        for i, s in enumerate(elf.iter_sections()):
            if s['sh_flags'] & 2 and s['sh_type'] in ('SHT_PROGBITS', 'SHT_NOBITS'):
                align = max(s['sh_addralign'], 1)
                running = (running + align - 1) // align * align
                placed[i] = running
                running += s['sh_size']
        for s in elf.iter_sections():
            if not isinstance(s, RelocationSection):
                continue
            target = elf.get_section(s['sh_info'])
            if not target.name.startswith('.debug'):
                continue
            buf = data[target.name]
            for r in s.iter_relocations():
                t = r['r_info_type']
                if t == R_SPARC_NONE:
                    continue
                if t not in (R_SPARC_32, R_SPARC_UA32):
                    sys.exit('unexpected relocation type %d' % t)
                sym = symtab.get_symbol(r['r_info_sym'])
                base = placed.get(sym['st_shndx'], 0) if isinstance(sym['st_shndx'], int) else 0
                value = (sym['st_value'] + base + r['r_addend']) & 0xffffffff
                buf[r['r_offset']:r['r_offset'] + 4] = value.to_bytes(4, 'big')
        for s in elf.iter_sections():
            if s.name in data:
                flags = s['sh_flags']
                kind = 'code' if flags & 4 else ('alloc' if flags & 2 else 'debug')
                print('section', s.name, kind, s['sh_size'], s['sh_addralign'], data[s.name].hex() or '-')


def dump(path, what):
    return subprocess.run(['llvm-dwarfdump', what, path], check=True, capture_output=True, text=True).stdout


def rows(path):
    files = {}
    for line in dump(path, '--debug-line').splitlines():
        m = re.match(r'file_names\[\s*(\d+)\]:', line)
        if m:
            current = int(m.group(1))
            continue
        m = re.match(r'\s+name: (?:.*= )?"(.*)"', line)
        if m:
            files[current] = m.group(1)
            continue
        if line.startswith('debug_line['):
            files = {}
        m = re.match(r'0x([0-9a-f]{16})\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+(\d+)\s*(.*)', line)
        if m:
            address, number, _, file_index, disc, flags = m.groups()
            end = 1 if 'end_sequence' in flags else 0
            print('row', int(address, 16), number, files.get(int(file_index), '?'), end, disc)


def functions(path):
    dies = []
    for line in dump(path, '--debug-info').splitlines():
        m = re.match(r'0x[0-9a-f]+:(\s+)(DW_TAG_\w+|NULL)', line)
        if m:
            dies.append({'depth': len(m.group(1)), 'tag': m.group(2), 'ranges': []})
            continue
        if not dies:
            continue
        d = dies[-1]
        m = re.match(r'\s+DW_AT_(\w+)\s+\((.*)', line)
        if m:
            attr, value = m.groups()
            d['last'] = attr
            if attr in ('name', 'linkage_name'):
                d.setdefault('name', re.match(r'"(.*)"', value).group(1))
            elif attr in ('abstract_origin', 'specification'):
                n = re.search(r'"(.*)"', value)
                if n:
                    d.setdefault('name', n.group(1))
            elif attr == 'low_pc':
                d['low'] = int(re.match(r'0x([0-9a-f]+)', value).group(1), 16)
            elif attr == 'high_pc':
                d['high'] = int(re.match(r'0x([0-9a-f]+)', value).group(1), 16)
            elif attr == 'call_line':
                d['call_line'] = int(value.rstrip(')'))
            elif attr == 'ranges':
                for lo, hi in re.findall(r'\[0x([0-9a-f]+), 0x([0-9a-f]+)\)', value):
                    d['ranges'].append((int(lo, 16), int(hi, 16)))
            continue
        if d.get('last') == 'ranges':
            for lo, hi in re.findall(r'\[0x([0-9a-f]+), 0x([0-9a-f]+)\)', line):
                d['ranges'].append((int(lo, 16), int(hi, 16)))
    for d in dies:
        if d['tag'] not in ('DW_TAG_subprogram', 'DW_TAG_inlined_subroutine'):
            continue
        ranges = list(d['ranges'])
        if 'low' in d and 'high' in d:
            high = d['high'] if d['high'] >= d['low'] else d['low'] + d['high']
            ranges.append((d['low'], high))
        if not ranges:
            continue
        print('func', d['tag'][7:], d['depth'], d.get('name', '?'), d.get('call_line', 0),
              ' '.join('%d %d' % r for r in ranges))


def sequences(path):
    # The code section each line sequence starts in: the targets of the
    # relocations of .debug_line that point into code, in offset order.
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        for s in elf.iter_sections():
            if not isinstance(s, RelocationSection) or elf.get_section(s['sh_info']).name != '.debug_line':
                continue
            for r in sorted(s.iter_relocations(), key=lambda r: r['r_offset']):
                sym = symtab.get_symbol(r['r_info_sym'])
                if isinstance(sym['st_shndx'], int) and elf.get_section(sym['st_shndx'])['sh_flags'] & 4:
                    print('seq', elf.get_section(sym['st_shndx']).name)


if __name__ == '__main__':
    # With --file the object is read as it stands (the reader relocates it
    # itself), so only the sequences' sections are added to the answers.
    if sys.argv[1] == '--file':
        sequences(sys.argv[2])
    else:
        sections(sys.argv[1])
    rows(sys.argv[-1])
    functions(sys.argv[-1])

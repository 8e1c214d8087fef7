// The tests' own reader of ek's image outputs (raw binary, Intel Hex,
// S-records, Tektronix hex, Verilog), written from the formats' definitions:
// Python text that a test's script starts with, so that every end-to-end test
// of images decodes them the same way and none trusts the library's readers.
#pragma once

namespace imagetest {

// Defines fail(message), which prints the reason and exits 1, and
// read_image(kind, raw, base) -> (bytes by address, start address or None,
// Tektronix hex section ranges by name, Tektronix hex symbols by name).  A raw
// image starts at base.  Every record's length, checksum and type are checked,
// and what the writers promise: an ending record, an S-record count that
// matches, Tektronix hex data in whole 32-byte blocks.
inline const char* const image_reader_py = R"PY(
import sys

def fail(message):
    print(message)
    sys.exit(1)

def read_image(kind, raw, base):
    got, start, ranges, symbols = {}, None, {}, {}
    if kind == 'binary':
        for i, b in enumerate(raw):
            got[base + i] = b
    elif kind == 'ihex':
        upper, ended = 0, False
        for n, line in enumerate(raw.decode('ascii').splitlines(), 1):
            if ended or not line.startswith(':'):
                fail('line %d: %r' % (n, line))
            rec = bytes.fromhex(line[1:])
            if len(rec) != rec[0] + 5 or sum(rec) & 0xff:
                fail('line %d: bad length or checksum' % n)
            at, t, data = rec[1] << 8 | rec[2], rec[3], rec[4:-1]
            if t == 0:
                for i, b in enumerate(data):
                    got[upper + at + i] = b
            elif t == 1:
                ended = True
            elif t == 2:
                upper = (data[0] << 8 | data[1]) << 4
            elif t == 4:
                upper = (data[0] << 8 | data[1]) << 16
            elif t == 3:
                start = ((data[0] << 8 | data[1]) << 4) + (data[2] << 8 | data[3])
            elif t == 5:
                start = int.from_bytes(data, 'big')
            else:
                fail('line %d: record type %d' % (n, t))
        if not ended:
            fail('no end record')
    elif kind == 'srec':
        widths = {'0': 2, '1': 2, '2': 3, '3': 4, '5': 2, '6': 3, '7': 4, '8': 3, '9': 2}
        records = 0
        for n, line in enumerate(raw.decode('ascii').splitlines(), 1):
            if len(line) < 4 or line[0] != 'S' or line[1] not in widths:
                fail('line %d: %r' % (n, line))
            rec = bytes.fromhex(line[2:])
            if len(rec) != rec[0] + 1 or (sum(rec) & 0xff) != 0xff:
                fail('line %d: bad length or checksum' % n)
            t, width = line[1], widths[line[1]]
            at = int.from_bytes(rec[1:1 + width], 'big')
            if t in '123':
                records += 1
                for i, b in enumerate(rec[1 + width:-1]):
                    got[at + i] = b
            elif t in '56':
                if at != records:
                    fail('count record says %d, %d data records' % (at, records))
            elif t in '789':
                start = at
    elif kind == 'verilog':
        at = None
        for n, line in enumerate(raw.decode('ascii').split('\r\n'), 1):
            if line.startswith('@'):
                at = int(line[1:], 16)
            elif line:
                if at is None:
                    fail('line %d: data before an address' % n)
                for word in line.split(' '):
                    got[at] = int(word, 16)
                    at += 1
    elif kind == 'tekhex':
        value = {c: i for i, c in enumerate('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$%._abcdefghijklmnopqrstuvwxyz')}
        def field(text):
            count = int(text[0], 16) or 16
            return text[1:1 + count], text[1 + count:]
        ended = False
        for n, line in enumerate(raw.decode('ascii').split('\n'), 1):
            if not line:
                continue
            if ended or line[0] != '%' or int(line[1:3], 16) != len(line) - 1:
                fail('line %d: %r' % (n, line))
            if sum(value.get(c, 0) for c in line[1:4] + line[6:]) & 0xff != int(line[4:6], 16):
                fail('line %d: bad checksum' % n)
            body = line[6:]
            if line[3] == '6':
                at, body = field(body)
                data = bytes.fromhex(body)
                if len(data) != 32:
                    fail('line %d: a block of %d bytes' % (n, len(data)))
                for i, b in enumerate(data):
                    got[int(at, 16) + i] = b
            elif line[3] == '3':
                section, body = field(body)
                while body:
                    item, body = body[0], body[1:]
                    if item == '1':
                        low, body = field(body)
                        high, body = field(body)
                        ranges[section] = (int(low, 16), int(high, 16))
                    elif item in '0234678':
                        name, body = field(body)
                        at, body = field(body)
                        symbols[name] = int(at, 16)
                    else:
                        fail('line %d: item %s' % (n, item))
            elif line[3] == '8':
                ended = True
            else:
                fail('line %d: record type %s' % (n, line[3]))
        if not ended:
            fail('no end record')
    else:
        fail('unknown kind ' + kind)
    return got, start, ranges, symbols
)PY";

}  // namespace imagetest

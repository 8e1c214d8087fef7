// Tests of opening CTF dicts: argument and header refusals with their
// diagnostics, compressed, foreign-order, version 1 and version 3 dicts, type
// and name indexing, symbol mapping, parents, reference counts and accessors.
#include <gtest/gtest.h>

#include <zlib.h>
#include <string>
#include <vector>

#include "ctf_test_util.h"
#include "quib/core/byteorder.h"

namespace {

using ctftest::dict_builder;

// Opens a dict from bare bytes with no symbol or string table (null pointers and zero sizes), so
// symbol translation is skipped. The data model therefore stays ILP32, as expect_sample checks.
ctf_dict* open_bytes(const std::vector<uint8_t>& bytes, int* err) {
  return ctf_open_raw(bytes.data(), bytes.size(), nullptr, 0, 0, nullptr, 0, err);
}

// A small parent dict: int, a non-root int of the same name, a pointer to the
// struct, the struct with two members, a function, an enum and a variable.
dict_builder sample() {
  // Type ids follow the order of the b.type calls, starting at 1. Each call takes name, kind, root
  // flag, vlen and size-or-type. b.data appends the kind's trailing words to the last type.
  dict_builder b;
  uint32_t n_int = b.str("int");
  uint32_t n_s = b.str("s");
  uint32_t n_a = b.str("a");
  uint32_t n_f = b.str("f");
  uint32_t n_e = b.str("e");
  uint32_t n_v = b.str("v");
  b.type(n_int, CTF_K_INTEGER, true, 0, 4);  // 1
  b.data({ctf_int_data(1, 0, 32)});
  // Only the root int at id 1 may own the name "int". expect_sample checks that the name lookup
  // yields 1, not this one.
  b.type(n_int, CTF_K_INTEGER, false, 0, 4);  // 2: a bit-field int
  b.data({ctf_int_data(1, 0, 3)});
  // For a pointer the last argument is the target type: 4, the struct declared next. This makes
  // the forward reference land in the pointer table as [4] = 3.
  b.type(0, CTF_K_POINTER, true, 0, 4);   // 3 -> 4
  b.type(n_s, CTF_K_STRUCT, true, 2, 8);  // 4
  // Members are (name, offset, type) triples. Both are called "a": one at bit 0 of type 1, one at
  // bit 32 of type 3, the pointer.
  b.data({n_a, 0, 1, n_a, 32, 3});
  b.type(n_f, CTF_K_FUNCTION, true, 1, 1);  // 5
  // The return type 1 is the last type argument. The data holds the single argument, type 1, then
  // a zero word.
  b.data({1, 0});
  b.type(n_e, CTF_K_ENUM, true, 1, 4);  // 6
  // A single enumerator (name, value): "a" = 7, which expect_sample reads back after the enum
  // record.
  b.data({n_a, 7});
  b.variable(n_v, 1);
  b.cu_name = b.str("unit.c");
  return b;
}

TEST(CtfOpen, RefusedArguments) {
  std::vector<uint8_t> good = sample().bytes();
  // Section views are (name, data, size, entry size). The CTF view uses entry size 1.
  ctf_section_view ctf{".ctf", good.data(), good.size(), 1};
  static const uint8_t syms[32] = {};
  static const char strs[] = "";
  // Only the entry size differs between sym16 and sym8. 16 is accepted here and 24 in
  // SymbolTranslation, while 8 draws CTF_ERR_SYMTAB_ENTSIZE.
  ctf_section_view sym16{".symtab", syms, 32, 16}, sym8{".symtab", syms, 32, 8}, sym_null{".symtab", nullptr, 0, 16};
  ctf_section_view str{".strtab", strs, 1, 1}, str_null{".strtab", nullptr, 0, 1};
  // Three bytes cannot hold the four-byte preamble (two magic bytes, version, flags), so this is
  // refused as no CTF buffer rather than as corrupt.
  ctf_section_view tiny{".ctf", good.data(), 3, 1}, no_data{".ctf", nullptr, 0, 1};
  struct {
    const char* what;
    const ctf_section_view *c, *sy, *st;
    int want;
  } cases[] = {
      {"no CTF view", nullptr, nullptr, nullptr, CTF_SYS_EINVAL},
      {"symbols without strings", &ctf, &sym16, nullptr, CTF_SYS_EINVAL},
      {"bad entry size", &ctf, &sym8, &str, CTF_ERR_SYMTAB_ENTSIZE},
      {"no symbol data", &ctf, &sym_null, &str, CTF_ERR_SYMTAB_BUF},
      {"no string data", &ctf, nullptr, &str_null, CTF_ERR_STRTAB_BUF},
      {"three bytes", &tiny, nullptr, nullptr, CTF_ERR_NO_CTF_BUF},
      {"no CTF data", &no_data, nullptr, nullptr, CTF_ERR_NO_CTF_BUF},
  };
  // The rows are checked in order and each expects a null dict plus the listed error.
  for (auto& c : cases) {
    int err = 0;
    EXPECT_EQ(ctf_bufopen(c.c, c.sy, c.st, nullptr, 0, &err), nullptr) << c.what;
    EXPECT_EQ(err, c.want) << c.what;
  }
  // With a null error out-pointer the call must still return null rather than write through it.
  EXPECT_EQ(ctf_bufopen(nullptr, nullptr, nullptr, nullptr, 0, nullptr), nullptr);  // no out-pointer
}

TEST(CtfOpen, RefusedPreambles) {
  // Any diagnostics queued by earlier tests are drained so that the per-case counts below start
  // from zero.
  ctftest::drain(nullptr);
  std::vector<uint8_t> good = sample().bytes();
  struct {
    const char* what;
    uint16_t magic;
    uint8_t version, flags;
    size_t size;
    int want;
    const char* diagnostic;
  } cases[] = {
      {"bad magic", 0x1234, 4, 0, 0, CTF_ERR_NO_CTF_BUF, nullptr},
      {"version 0", CTF_MAGIC, 0, 0, 0, CTF_ERR_CTF_VERSION, nullptr},
      {"version 5", CTF_MAGIC, 5, 0, 0, CTF_ERR_CTF_VERSION, nullptr},
      {"foreign version 3", CTF_MAGIC_FOREIGN, 3, 0, 0, CTF_ERR_CTF_VERSION, nullptr},
      {"flags 16", CTF_MAGIC, 4, 16, 0, CTF_ERR_FLAGS, "ctf_bufopen: invalid header flags: 10"},
      {"short header", CTF_MAGIC, 4, 0, 51, CTF_ERR_NO_CTF_BUF, nullptr},
      {"short old header", CTF_MAGIC, 3, 0, 39, CTF_ERR_NO_CTF_BUF, nullptr},
  };
  // Each row patches a copy of a good sample. The magic goes in bytes 0–1, the version in byte 2
  // and the flags in byte 3, and a nonzero size truncates the copy.
  for (auto& c : cases) {
    std::vector<uint8_t> bytes = good;
    ctf_put_u16(bytes.data(), c.magic);
    bytes[2] = c.version;
    bytes[3] = c.flags;
    // 39 bytes is one short of the 40-byte version 3 header (four preamble bytes and nine words,
    // as Version3HeaderHasNoIndexSections builds it). 51 is likewise cut below the version 4
    // header.
    if (c.size) bytes.resize(c.size);
    int err = 0;
    EXPECT_EQ(open_bytes(bytes, &err), nullptr) << c.what;
    EXPECT_EQ(err, c.want) << c.what;
    auto q = ctftest::drain(nullptr);
    // Only the flags row is expected to report: its 16 appears in the message as the hex "10".
    // Every other refusal must stay silent.
    if (c.diagnostic) {
      ASSERT_EQ(q.size(), 1u) << c.what;
      EXPECT_EQ(q[0].text, c.diagnostic);
    } else {
      EXPECT_TRUE(q.empty()) << c.what;
    }
  }

  // Versions 1 and 2 cannot be opened with a symbol table.
  std::vector<uint8_t> v2 = good;
  // Only the version byte changes. The body is still the version 4 layout, but the refusal comes
  // from the version check before that layout matters.
  v2[2] = 2;
  static const uint8_t syms[16] = {};
  int err = 0;
  // A single all-zero 16-byte symbol and a one-byte empty string table are enough to make this a
  // symbol-table opening.
  EXPECT_EQ(ctf_open_raw(v2.data(), v2.size(), syms, 16, 16, "", 1, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_NOT_SUPPORTED);
  auto q = ctftest::drain(nullptr);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "ctf_bufopen: CTF version 2 symsect not supported");
}

TEST(CtfOpen, HeaderFaults) {
  ctftest::drain(nullptr);
  dict_builder b;
  // Objects, functions and the object index are 8 bytes each. Judging by the "typeoff 25" row,
  // that puts typeoff at 24 in the base header.
  b.objects.resize(8);
  b.functions.resize(8);
  b.object_index.resize(8);
  // Each row patches a copy of this one header, so the faults never stack.
  const ctf_header_t base = b.header();
  struct {
    const char* what;
    void (*patch)(ctf_header_t&);
    const char* diagnostic;  // null: opens
  } cases[] = {
      {"label beyond", [](ctf_header_t& h) { h.cth_labeloff = 1000; }, "header offset exceeds CTF size"},
      {"type beyond", [](ctf_header_t& h) { h.cth_typeoff = 1000; }, "header offset exceeds CTF size"},
      {"overlap", [](ctf_header_t& h) { h.cth_objoff = h.cth_funcoff + 4; }, "overlapping CTF sections"},
      {"objoff 6", [](ctf_header_t& h) { h.cth_objoff = 6; }, "CTF sections not properly aligned"},
      {"objoff 5", [](ctf_header_t& h) { h.cth_objoff = 5; },
       "Object index section is neither empty nor the same length as the object section: 3 versus 8 bytes"},
      {"typeoff 25", [](ctf_header_t& h) { h.cth_typeoff += 1, h.cth_stroff += 1; },
       "CTF sections not properly aligned"},
      {"short object index", [](ctf_header_t& h) { h.cth_funcidxoff -= 4, h.cth_varoff -= 4; },
       "Object index section is neither empty nor the same length as the object section: 8 versus 4 bytes"},
      {"function index without flag", [](ctf_header_t& h) { h.cth_varoff += 4, h.cth_typeoff += 4, h.cth_stroff += 4; },
       nullptr},
      {"function index with flag",
       [](ctf_header_t& h) {
         // Only with CTF_F_NEWFUNCINFO set is the 4-byte function index held to the length of the
         // 8-byte function section. The row above, without the flag, opens with the same layout.
         h.cth_varoff += 4, h.cth_typeoff += 4, h.cth_stroff += 4, h.cth_flags = CTF_F_NEWFUNCINFO;
       },
       "Function index section is neither empty nor the same length as the function section: 8 versus 4 bytes"},
  };
  for (auto& c : cases) {
    ctf_header_t h = base;
    c.patch(h);
    std::vector<uint8_t> bytes = b.bytes(&h);
    // The 8 spare bytes keep layouts pushed forward by a patch inside the buffer. The intended
    // check therefore fires, not the overrun check.
    bytes.resize(bytes.size() + 8);  // room for the patched layouts
    int err = 0;
    ctf_dict* d = open_bytes(bytes, &err);
    auto q = ctftest::drain(nullptr);
    // A row with no diagnostic must open cleanly; it is closed and the loop moves on.
    if (!c.diagnostic) {
      EXPECT_NE(d, nullptr) << c.what << " " << err;
      ctf_dict_close(d);
      continue;
    }
    EXPECT_EQ(d, nullptr) << c.what;
    // Every header fault, whatever its message, is reported as CTF_ERR_CORRUPT with exactly one
    // diagnostic.
    EXPECT_EQ(err, CTF_ERR_CORRUPT) << c.what;
    ASSERT_EQ(q.size(), 1u) << c.what;
    EXPECT_EQ(q[0].text, c.diagnostic) << c.what;
  }
}

TEST(CtfOpen, BodyOverrunsSection) {
  ctftest::drain(nullptr);
  std::vector<uint8_t> bytes = sample().bytes();
  size_t full = bytes.size();
  // Dropping the last byte of the string table makes the header's sizes exceed the buffer by one.
  bytes.pop_back();
  int err = 0;
  EXPECT_EQ(open_bytes(bytes, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_CORRUPT);
  auto q = ctftest::drain(nullptr);
  ASSERT_EQ(q.size(), 1u);
  // Both figures count the header. With full = 1000, the message would read "1000 byte long CTF
  // dictionary overruns 999 byte long CTF section".
  EXPECT_EQ(q[0].text, std::to_string(full) + " byte long CTF dictionary overruns " + std::to_string(full - 1) +
                           " byte long CTF section");
}

// Decodes the size and record length of the type at this index using the dict's version row. The
// decoder is bounded by the body bytes left after that type's offset, so a bad offset cannot read
// past the body.
ctf_type_record record_of(ctf_dict* d, uint32_t index) {
  ctf_type_record r{};
  const uint8_t* p = d->ctf_buf + d->ctf_type_offsets[index];
  d->ctf_version_row->size_and_length(p, d->ctf_body_size - d->ctf_type_offsets[index], &r);
  return r;
}

// What every opening of the sample must give, whatever form it came in.
void expect_sample(ctf_dict* d) {
  // Every check below dereferences d, so a failed open stops here.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ctf_type_count, 6u);
  EXPECT_EQ(d->ctf_flags & CTF_DICT_CHILD, 0u);
  // Root integers and functions, like "f" below, are found through the typedef-kind name table.
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "int"), 1u);  // the root int
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_STRUCT, "s"), 4u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "f"), 5u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_ENUM, "e"), 6u);
  // The pointer table is indexed by target: struct 4 maps to its pointer, 3.
  EXPECT_EQ(d->ctf_pointer_table[4], 3u);
  EXPECT_EQ(d->ctf_var_count, 1u);
  // The first word of each variable record is its name offset.
  EXPECT_STREQ(ctf_name_string(d, ctf_get_u32(d->ctf_vars)), "v");
  ctf_type_record r = record_of(d, 4);
  EXPECT_EQ(ctf_info_kind(r.info), CTF_K_STRUCT);
  EXPECT_EQ(r.size, 8u);
  // Struct members begin right after the record header. Each member is 12 bytes (name, offset,
  // type), so +12 is the second member and +4/+8 are its offset and type.
  const uint8_t* members = d->ctf_buf + d->ctf_type_offsets[4] + r.record_length;
  EXPECT_EQ(ctf_get_u32(members + 12 + 4), 32u);  // second member's offset
  EXPECT_EQ(ctf_get_u32(members + 12 + 8), 3u);   // and type
  r = record_of(d, 6);
  // +4 skips the enumerator's name word to reach its value, 7.
  EXPECT_EQ(ctf_get_u32(d->ctf_buf + d->ctf_type_offsets[6] + r.record_length + 4), 7u);
  EXPECT_STREQ(ctf_get_cu_name(d), "unit.c");
  // With no symbol table given there are no entry sizes to judge by, and the dict reports ILP32.
  EXPECT_EQ(ctf_get_data_model(d), CTF_MODEL_ILP32);
  EXPECT_EQ(d->ctf_ref_count, 1u);
}

TEST(CtfOpen, NativeDictReadInPlace) {
  std::vector<uint8_t> bytes = sample().bytes();
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  expect_sample(d);
  // The dict points into the caller's vector rather than copying it, so bytes must outlive d. The
  // closing call comes before the vector goes out of scope.
  EXPECT_EQ(d->ctf_base, bytes.data());
  EXPECT_EQ(d->ctf_buf, bytes.data() + CTF_HEADER_SIZE);
  EXPECT_EQ(d->ctf_owned_buf, nullptr);
  EXPECT_STREQ(ctf_get_data_section(d).cts_name, ".ctf");
  ctf_dict_close(d);
}

TEST(CtfOpen, CompressedDicts) {
  ctftest::drain(nullptr);
  dict_builder b = sample();
  b.flags = CTF_F_COMPRESS;
  // The header sizes describe this uncompressed body. Only the stream after the header is
  // compressed.
  std::vector<uint8_t> body = b.body();
  auto compressed = [&](const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(CTF_HEADER_SIZE);
    ctf_header_t h = b.header();
    ctf_header_write(&h, out.data());
    // compressBound gives the worst-case output size; compress then lowers n to the real length,
    // and only n bytes are appended.
    uLongf n = compressBound(data.size());
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, data.data(), data.size());
    out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(n));
    return out;
  };
  std::vector<uint8_t> bytes = compressed(body);
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  expect_sample(d);
  // Inflating needs a buffer of the dict's own. The flag is cleared in the working header but kept
  // in the open flags, so the compressed origin stays visible.
  EXPECT_NE(d->ctf_owned_buf, nullptr);
  EXPECT_EQ(d->ctf_header->cth_flags & CTF_F_COMPRESS, 0);
  EXPECT_EQ(d->ctf_open_flags & CTF_F_COMPRESS, CTF_F_COMPRESS);
  ctf_dict_close(d);

  // The header still claims the full body, so the stream inflates one byte short. The diagnostic
  // gives both counts, for example "got 99 of 100 bytes".
  std::vector<uint8_t> short_body(body.begin(), body.end() - 1);
  bytes = compressed(short_body);
  EXPECT_EQ(open_bytes(bytes, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_CORRUPT);
  auto q = ctftest::drain(nullptr);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "zlib inflate short: got " + std::to_string(body.size() - 1) + " of " +
                           std::to_string(body.size()) + " bytes");

  // A header that claims far more than the stream can give is refused before
  // a buffer of the claimed size is made or anything is inflated.
  bytes = compressed(body);
  ctf_header_t huge = b.header();
  // The claimed inflated size is stroff + strlen, computed in 64 bits in the expected message so
  // the sum cannot wrap in the test.
  huge.cth_strlen = 0xfff00000u;
  ctf_header_write(&huge, bytes.data());
  EXPECT_EQ(open_bytes(bytes, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_CORRUPT);
  q = ctftest::drain(nullptr);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, std::to_string(bytes.size() - CTF_HEADER_SIZE) +
                           " byte long compressed CTF dictionary claims to inflate to " +
                           std::to_string(uint64_t{huge.cth_stroff} + huge.cth_strlen) + " bytes");

  // So is a stream that would give what it claims, past 64 times its own
  // size: here a string table of NUL bytes.  Up to 4 MiB any claim is read.
  for (size_t strings : {size_t{4} << 20, size_t{8} << 20}) {
    dict_builder nuls;
    nuls.flags = CTF_F_COMPRESS;
    nuls.strings = std::string(strings, '\0');
    std::vector<uint8_t> plain = nuls.body();
    std::vector<uint8_t> zipped(CTF_HEADER_SIZE);
    ctf_header_t h = nuls.header();
    ctf_header_write(&h, zipped.data());
    uLongf n = compressBound(plain.size());
    // The vector first grows to the worst-case bound and is then shrunk to the compressed length
    // that compress returns in n.
    zipped.resize(CTF_HEADER_SIZE + n);
    compress(zipped.data() + CTF_HEADER_SIZE, &n, plain.data(), plain.size());
    zipped.resize(CTF_HEADER_SIZE + n);
    // Without this guard a weaker compression ratio would make the 8 MiB pass refuse for the wrong
    // reason, or not at all.
    ASSERT_GT(plain.size(), 64 * n);
    d = open_bytes(zipped, &err);
    q = ctftest::drain(nullptr);
    if (strings == size_t{4} << 20) {
      EXPECT_NE(d, nullptr) << err;
      EXPECT_TRUE(q.empty());
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(err, CTF_ERR_CORRUPT);
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].text, std::to_string(n) + " byte long compressed CTF dictionary claims to inflate to " +
                               std::to_string(plain.size()) + " bytes");
    }
    // This runs on both passes: d is null on the refused pass, which ctf_dict_close accepts, as
    // ParentsAndReferenceCounts shows.
    ctf_dict_close(d);
  }

  bytes = compressed(body);
  // The header plus six bytes of stream ends mid-stream. zlib fails outright here, giving
  // CTF_ERR_DECOMPRESS rather than the short-inflate corruption above.
  bytes.resize(CTF_HEADER_SIZE + 6);  // a cut stream
  EXPECT_EQ(open_bytes(bytes, &err), nullptr);
  EXPECT_EQ(err, CTF_ERR_DECOMPRESS);
  q = ctftest::drain(nullptr);
  ASSERT_EQ(q.size(), 1u);
  // rfind from position 0 only tests that the message starts with the prefix; zlib's own text
  // follows it.
  EXPECT_EQ(q[0].text.rfind("zlib inflate err: ", 0), 0u);
}

TEST(CtfOpen, ForeignByteOrder) {
  dict_builder b = sample();
  ctf_header_t h = b.header();
  std::vector<uint8_t> body = b.body();
  // The body is swapped while h still holds native offsets, and only then is the header itself
  // swapped.
  ASSERT_EQ(ctf_flip_body(nullptr, &h, body.data(), body.size(), true), 0);
  ctf_flip_header(&h);
  std::vector<uint8_t> bytes(CTF_HEADER_SIZE);
  ctf_header_write(&h, bytes.data());
  bytes.insert(bytes.end(), body.begin(), body.end());
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  expect_sample(d);
  // A foreign-order dict cannot be read in place, so opening it leaves d owning a byte-swapped
  // copy.
  EXPECT_NE(d->ctf_owned_buf, nullptr);
  ctf_dict_close(d);
}

TEST(CtfOpen, Version3HeaderHasNoIndexSections) {
  dict_builder b = sample();
  // A version 3 header has no CU-name field, so the builder must not count one.
  b.cu_name = 0;
  ctf_header_t h = b.header();
  std::vector<uint8_t> bytes(CTF_HEADER_V3_SIZE);
  ctf_put_u16(bytes.data(), CTF_MAGIC);
  bytes[2] = 3;
  // The nine words follow the four-byte preamble. Two leading zeros precede the section offsets,
  // and the header has no index sections.
  const uint32_t words[] = {
      0, 0, h.cth_labeloff, h.cth_objoff, h.cth_funcoff, h.cth_varoff, h.cth_typeoff, h.cth_stroff, h.cth_strlen};
  for (int i = 0; i < 9; i++) ctf_put_u32(&bytes[4 + 4 * i], words[i]);
  std::vector<uint8_t> body = b.body();
  bytes.insert(bytes.end(), body.begin(), body.end());
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  ASSERT_NE(d, nullptr) << err;
  // Opening fills in the absent index offsets at varoff, which makes both index sections zero
  // length.
  EXPECT_EQ(d->ctf_header->cth_objidxoff, h.cth_varoff);
  EXPECT_EQ(d->ctf_header->cth_funcidxoff, h.cth_varoff);
  EXPECT_EQ(d->ctf_header->cth_cu_name, 0u);
  EXPECT_EQ(d->ctf_format_version, 3);
  EXPECT_EQ(d->ctf_max_parent_type, CTF_MAX_PTYPE);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_STRUCT, "s"), 4u);
  ctf_dict_close(d);
}

// A version 1 dict, written by hand in the 16-bit record form.
TEST(CtfOpen, Version1RecordsAreWidened) {
  // Explicit length 13 keeps the embedded NULs and the final one. The offsets are int 1, s 5, m 7
  // and big 9, which the records below use.
  std::string strs("\0int\0s\0m\0big", 13);
  std::vector<uint8_t> t;
  auto u16 = [&](uint16_t v) {
    size_t n = t.size();
    t.resize(n + 2);
    ctf_put_u16(&t[n], v);
  };
  auto u32 = [&](uint32_t v) { ctftest::put32(t, v); };
  // The version 1 info is a 16-bit word: kind in the top bits from bit 11, the root flag at bit
  // 10, vlen below.
  auto info = [](uint32_t kind, uint32_t root, uint32_t vlen) {
    return static_cast<uint16_t>(kind << 11 | root << 10 | vlen);
  };
  u32(1), u16(info(CTF_K_INTEGER, 1, 0)), u16(4), u32(ctf_int_data(1, 0, 32));      // 1 int
  u32(0), u16(info(CTF_K_POINTER, 1, 0)), u16(3);                                   // 2 -> 3
  u32(5), u16(info(CTF_K_STRUCT, 1, 2)), u16(8);                                    // 3 struct s
  // A version 1 member is a u32 name, a u16 type and a u16 offset: "m" of type 1 at 0, and "m" of
  // type 2 at 32.
  u32(7), u16(1), u16(0), u32(7), u16(2), u16(32);                                  //   members
  // The return type is 1 and the three argument types are 1, 2 and 3, padded with a zero to an
  // even count.
  u32(0), u16(info(CTF_K_FUNCTION, 1, 3)), u16(1), u16(1), u16(2), u16(3), u16(0);  // 4
  // The array size is 40, then u16 contents 1, u16 index 1 and u32 element count 10.
  u32(0), u16(info(CTF_K_ARRAY, 1, 0)), u16(40), u16(1), u16(1), u32(10);           // 5
  // A size of 0xffff marks a large size, carried in the two words after it (high 0, low 0x10000).
  u32(9), u16(info(CTF_K_STRUCT, 1, 1)), u16(0xffff), u32(0), u32(0x10000);         // 6 struct big
  // A large struct's member is u32 name, u16 type, u16 pad, then the offset split into high and
  // low words.
  u32(7), u16(1), u16(0), u32(0), u32(0x8000);                                      //   long member
  std::vector<uint8_t> bytes(CTF_HEADER_V3_SIZE);
  ctf_put_u16(bytes.data(), CTF_MAGIC);
  bytes[2] = 1;
  // All earlier sections are empty (offsets 0), so the type section is t and the strings start
  // right after it.
  uint32_t stroff = static_cast<uint32_t>(t.size());
  const uint32_t words[] = {0, 0, 0, 0, 0, 0, 0, stroff, static_cast<uint32_t>(strs.size())};
  for (int i = 0; i < 9; i++) ctf_put_u32(&bytes[4 + 4 * i], words[i]);
  bytes.insert(bytes.end(), t.begin(), t.end());
  bytes.insert(bytes.end(), strs.begin(), strs.end());

  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  ASSERT_NE(d, nullptr) << err;
  // Opening widens the records into the version 2 layout and records version 2 in the working
  // header. The parent-id limit of version 1 is kept.
  EXPECT_EQ(d->ctf_format_version, 2);
  EXPECT_EQ(d->ctf_header->cth_version, 2);
  EXPECT_EQ(d->ctf_max_parent_type, CTF_MAX_PTYPE_V1);
  EXPECT_EQ(d->ctf_type_count, 6u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_STRUCT, "s"), 3u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_STRUCT, "big"), 6u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "int"), 1u);
  EXPECT_EQ(d->ctf_pointer_table[3], 2u);

  ctf_type_record r = record_of(d, 3);
  // The widened record header is 12 bytes, which is why the member, argument and array pointers
  // below all add 12.
  EXPECT_EQ(r.record_length, 12u);
  const uint8_t* m = d->ctf_buf + d->ctf_type_offsets[3] + 12;
  EXPECT_EQ(ctf_get_u32(m + 12), 7u);       // name
  EXPECT_EQ(ctf_get_u32(m + 12 + 4), 32u);  // offset
  EXPECT_EQ(ctf_get_u32(m + 12 + 8), 2u);   // type
  r = record_of(d, 4);
  EXPECT_EQ(r.size_or_type, 1u);
  const uint8_t* args = d->ctf_buf + d->ctf_type_offsets[4] + 12;
  // Arguments widen to 4 bytes each, so +8 is the third one, type 3.
  EXPECT_EQ(ctf_get_u32(args + 8), 3u);
  // The three 4-byte arguments are padded to four, 16 bytes, after the 12-byte header: 28 in all.
  EXPECT_EQ(d->ctf_type_offsets[5] - d->ctf_type_offsets[4], 12u + 16u);
  r = record_of(d, 5);
  const uint8_t* arr = d->ctf_buf + d->ctf_type_offsets[5] + 12;
  EXPECT_EQ(ctf_get_u32(arr), 1u);
  // The widened array data is contents, index and count, each 4 bytes, so +8 is the count.
  EXPECT_EQ(ctf_get_u32(arr + 8), 10u);
  r = record_of(d, 6);
  EXPECT_EQ(r.size, 0x10000u);
  const uint8_t* big = d->ctf_buf + d->ctf_type_offsets[6] + 12;
  EXPECT_EQ(ctf_get_u32(big + 4), 0x8000u);  // a 12-byte member in the 32-bit form
  EXPECT_EQ(ctf_get_u32(big + 8), 1u);
  EXPECT_STREQ(ctf_name_string(d, 9), "big");  // strings moved with the growth
  ctf_dict_close(d);
}

TEST(CtfOpen, NamePrecedence) {
  dict_builder b;
  uint32_t n_t = b.str("t"), n_s = b.str("s"), n_u = b.str("u"), n_i = b.str("i");
  b.type(n_t, CTF_K_TYPEDEF, true, 0, 0);             // 1
  b.type(n_t, CTF_K_TYPEDEF, true, 0, 0);             // 2: the later one wins
  b.type(n_s, CTF_K_FORWARD, true, 0, CTF_K_STRUCT);  // 3
  b.type(n_s, CTF_K_STRUCT, true, 0, 0);              // 4: the definition replaces the forward
  b.type(n_u, CTF_K_UNION, true, 0, 0);               // 5
  b.type(n_u, CTF_K_FORWARD, true, 0, CTF_K_UNION);   // 6: a later forward does not
  b.type(n_i, CTF_K_INTEGER, false, 0, 4);            // 7: non-root, first of its name
  b.data({ctf_int_data(0, 0, 32)});
  b.type(n_i, CTF_K_INTEGER, false, 0, 4);  // 8: non-root, name taken
  b.data({ctf_int_data(0, 0, 32)});
  std::vector<uint8_t> bytes = b.bytes();
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "t"), 2u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_STRUCT, "s"), 4u);
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_UNION, "u"), 5u);
  // A non-root type enters the name table only when its name is still free. So "i" resolves to 7,
  // while the sample's non-root "int" loses to the root one.
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "i"), 7u);
  ctf_dict_close(d);
}

TEST(CtfOpen, ChildDictsUseHighIds) {
  dict_builder b;
  // Naming a parent is what makes this dict a child. Its own types then get ids with the top bit
  // set, 0x80000001 onward.
  b.parent_name = b.str("shared");
  uint32_t n = b.str("c");
  b.type(n, CTF_K_TYPEDEF, true, 0, 1);            // refers to parent type 1
  b.type(0, CTF_K_POINTER, true, 0, 0x80000001u);  // pointer to own type 1
  b.type(0, CTF_K_POINTER, true, 0, 1);            // pointer into the parent: not tabled
  std::vector<uint8_t> bytes = b.bytes();
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_NE(d->ctf_flags & CTF_DICT_CHILD, 0u);
  EXPECT_STREQ(ctf_get_parent_name(d), "shared");
  EXPECT_EQ(ctf_named_type_in_kind(d, CTF_K_TYPEDEF, "c"), 0x80000001u);
  // The table is keyed by local index: own type 1 maps to pointer 2. Pointer 3 targets parent type
  // 1 and gets no entry.
  EXPECT_EQ(d->ctf_pointer_table[1], 2u);
  EXPECT_EQ(ctf_index_to_type(d, 3), 0x80000003u);
  // Index 3 and id 0x80000003 convert both ways, differing only in the child bit.
  EXPECT_EQ(ctf_type_to_index(d, 0x80000003u), 3u);
  ctf_dict_close(d);
}

TEST(CtfOpen, CorruptTypeSections) {
  ctftest::drain(nullptr);
  struct {
    const char* what;
    void (*build)(dict_builder&);
    const char* diagnostic;
  } cases[] = {
      {"kind 15", [](dict_builder& b) { b.type(0, 15, true, 0, 0); }, "detected invalid CTF kind: f"},
      {"members past the end", [](dict_builder& b) { b.type(0, CTF_K_STRUCT, true, 100, 8); },
       "CTF type record runs past the end of the type section"},
      {"cut record",
       [](dict_builder& b) {
         // A name word and an integer info are written with no size word after them. The record is
         // therefore cut inside its fixed part.
         b.data({0, ctf_type_info(CTF_K_INTEGER, 1, 0)});
       },
       "CTF type record runs past the end of the type section"},
      {"cut large size", [](dict_builder& b) { b.type(0, CTF_K_ARRAY, true, 0, CTF_LSIZE_SENT); },
       "CTF type record runs past the end of the type section"},
  };
  for (auto& c : cases) {
    dict_builder b;
    c.build(b);
    std::vector<uint8_t> bytes = b.bytes();
    int err = 0;
    EXPECT_EQ(open_bytes(bytes, &err), nullptr) << c.what;
    EXPECT_EQ(err, CTF_ERR_CORRUPT) << c.what;
    auto q = ctftest::drain(nullptr);
    ASSERT_EQ(q.size(), 1u) << c.what;
    EXPECT_EQ(q[0].text, c.diagnostic) << c.what;
  }
  // Names that point outside the string section, or into an external one
  // there is none of: refused at opening wherever a name table would hold
  // them (base types hidden or not), not where none would (a hidden typedef).
  struct name_case {
    const char* what;
    uint32_t name, kind;
    bool root;
    int err;  // 0: opens
  } names[] = {
      {"root typedef", 5000, CTF_K_TYPEDEF, true, CTF_ERR_BAD_NAME},
      {"external root typedef", CTF_NAME_EXTERNAL | 1, CTF_K_TYPEDEF, true, CTF_ERR_STRTAB},
      {"hidden integer", 5000, CTF_K_INTEGER, false, CTF_ERR_BAD_NAME},
      {"hidden typedef", 5000, CTF_K_TYPEDEF, false, 0},
  };
  for (const name_case& c : names) {
    dict_builder b;
    // An integer gets size 4 and a raw 32-bit encoding word. The other kinds take no data.
    b.type(c.name, c.kind, c.root, 0, c.kind == CTF_K_INTEGER ? 4 : 0);
    if (c.kind == CTF_K_INTEGER) b.data({32});
    std::vector<uint8_t> bytes = b.bytes();
    int err = 0;
    ctf_dict* d = open_bytes(bytes, &err);
    EXPECT_EQ(d == nullptr, c.err != 0) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    ctf_dict_close(d);
    // Each case's diagnostics are drained so that none carry into the next one or a later test.
    ctftest::drain(nullptr);
  }
}

// The fields follow the ELF32 symbol layout: name at 0, value at 4, size at 8 (left zero), info at
// 12 and section index at 14. le picks the byte order for the multi-byte fields.
std::vector<uint8_t> elf32_sym(uint32_t name, uint32_t value, uint8_t type, uint16_t shndx, bool le = true) {
  std::vector<uint8_t> e(16, 0);
  (le ? quib_put_le32 : quib_put_be32)(name, &e[0]);
  (le ? quib_put_le32 : quib_put_be32)(value, &e[4]);
  (le ? quib_put_le16 : quib_put_be16)(shndx, &e[14]);
  // 0x10 sets the global binding in the info byte's high nibble; type 1 is an object and type 2 a
  // function.
  e[12] = static_cast<uint8_t>(0x10 | type);
  return e;
}

TEST(CtfOpen, SymbolTranslation) {
  dict_builder b = sample();
  b.flags = CTF_F_NEWFUNCINFO;
  // The object section has two entries (types 1 and 4), and the function section one (type 5).
  ctftest::put32(b.objects, 1);
  ctftest::put32(b.objects, 4);
  ctftest::put32(b.functions, 5);
  static const char strtab[] = "\0x\0y\0fn\0_START_\0abs";
  struct sym {
    uint32_t name, value;
    uint8_t type;
    uint16_t shndx;
  } syms[] = {
      {0, 0, 0, 0},        // null symbol
      {1, 8, 1, 3},        // x: object entry 0
      {16, 0, 1, 0xfff1},  // abs at 0: skipped
      {7, 0, 1, 3},        // _START_: skipped
      {5, 16, 2, 2},       // fn: function entry 0
      {3, 4, 1, 0},        // y undefined: skipped
      {3, 4, 1, 3},        // y: object entry 1
      {3, 4, 1, 3},        // no object entries left
  };
  std::vector<uint8_t> symtab;
  for (auto& s : syms) {
    auto e = elf32_sym(s.name, s.value, s.type, s.shndx);
    symtab.insert(symtab.end(), e.begin(), e.end());
  }
  std::vector<uint8_t> bytes = b.bytes();
  int err = 0;
  ctf_dict* d = ctf_open_raw(bytes.data(), bytes.size(), symtab.data(), symtab.size(), 16, strtab, sizeof strtab, &err);
  ASSERT_NE(d, nullptr) << err;
  const ctf_header_t* h = d->ctf_header;
  std::vector<uint32_t> want = {0xffffffffu,    h->cth_objoff, 0xffffffffu,       0xffffffffu,
                                h->cth_funcoff, 0xffffffffu,   h->cth_objoff + 4, 0xffffffffu};
  // Matched symbols take the next entry of their section in .symtab order: x gets objoff, fn gets
  // funcoff and the second y gets objoff+4. All other symbols get 0xffffffff.
  EXPECT_EQ(std::vector<uint32_t>(d->ctf_symbol_xlate, d->ctf_symbol_xlate + d->ctf_symbol_count), want);
  EXPECT_EQ(ctf_get_data_model(d), CTF_MODEL_ILP32);

  // Read as big-endian the entries make no sense: nothing maps.
  ctf_set_symbol_byte_order(d, 0);
  // Switching the order rebuilds the translation. Switching back restores x's mapping, so nothing
  // stale survives either change.
  EXPECT_EQ(d->ctf_symbol_xlate[1], 0xffffffffu);
  ctf_set_symbol_byte_order(d, 1);
  EXPECT_EQ(d->ctf_symbol_xlate[1], h->cth_objoff);
  ctf_dict_close(d);

  // Without the new-style flag functions are not mapped.
  b.flags = 0;
  bytes = b.bytes();
  d = ctf_open_raw(bytes.data(), bytes.size(), symtab.data(), symtab.size(), 16, strtab, sizeof strtab, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ctf_symbol_xlate[4], 0xffffffffu);
  ctf_dict_close(d);

  // 24-byte entries select LP64.
  std::vector<uint8_t> sym64(48, 0);
  bytes = sample().bytes();
  d = ctf_open_raw(bytes.data(), bytes.size(), sym64.data(), sym64.size(), 24, strtab, sizeof strtab, &err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(ctf_get_data_model(d), CTF_MODEL_LP64);
  ctf_dict_close(d);
}

// A big-endian symbol table: lookups by name made before the byte order is
// set must not leave the name cache of the wrong reading behind.
TEST(CtfOpen, SymbolNamesAfterTheByteOrderChanges) {
  dict_builder b = sample();
  b.flags = CTF_F_NEWFUNCINFO;
  ctftest::put32(b.objects, 1);
  ctftest::put32(b.objects, 4);
  static const char strtab[] = "\0x\0y";
  std::vector<uint8_t> symtab;
  for (auto e : {elf32_sym(0, 0, 0, 0, false), elf32_sym(1, 8, 1, 3, false), elf32_sym(3, 4, 1, 3, false)})
    symtab.insert(symtab.end(), e.begin(), e.end());
  std::vector<uint8_t> bytes = b.bytes();
  int err = 0;
  ctf_dict* d = ctf_open_raw(bytes.data(), bytes.size(), symtab.data(), symtab.size(), 16, strtab, sizeof strtab, &err);
  ASSERT_NE(d, nullptr) << err;
  // Read little-endian, the big-endian name offsets point nowhere useful.
  EXPECT_EQ(ctf_symbol_index_of(d, "y"), -1);  // read little-endian, no name matches
  ctf_set_symbol_byte_order(d, 0);
  // After the switch, the earlier failed lookup must not answer from a cache: y is found at symbol
  // 2, and its type is 4, the second object entry.
  EXPECT_EQ(ctf_symbol_index_of(d, "y"), 2);
  EXPECT_EQ(ctf_symbol_index_of(d, "x"), 1);
  EXPECT_EQ(ctf_type_of_symbol_name(d, "y"), 4u);
  ctf_set_symbol_byte_order(d, 1);
  // Going back to little-endian must again hide x, so the names cached under big-endian are
  // dropped.
  EXPECT_EQ(ctf_symbol_index_of(d, "x"), -1);
  ctf_dict_close(d);
}

TEST(CtfOpen, ParentsAndReferenceCounts) {
  std::vector<uint8_t> pbytes = sample().bytes();
  dict_builder cb;
  cb.type(cb.str("c"), CTF_K_TYPEDEF, true, 0, 1);
  std::vector<uint8_t> cbytes = cb.bytes();
  int err = 0;
  ctf_dict* parent = open_bytes(pbytes, &err);
  ctf_dict* child = open_bytes(cbytes, &err);
  ASSERT_TRUE(parent && child);

  // Importing a dict as its own parent is refused with EINVAL.
  EXPECT_EQ(ctf_import_parent(child, child), -1);
  EXPECT_EQ(ctf_last_error(child), CTF_SYS_EINVAL);
  // Import adds a reference to the parent. The child, built with no parent name, then reports
  // "PARENT".
  ASSERT_EQ(ctf_import_parent(child, parent), 0);
  EXPECT_EQ(parent->ctf_ref_count, 2u);
  EXPECT_STREQ(ctf_get_parent_name(child), "PARENT");
  EXPECT_EQ(ctf_get_parent(child), parent);
  EXPECT_NE(child->ctf_flags & CTF_DICT_CHILD, 0u);

  // Importing null drops the parent and its reference, but the child keeps its child flag.
  ASSERT_EQ(ctf_import_parent(child, nullptr), 0);
  EXPECT_EQ(parent->ctf_ref_count, 1u);
  EXPECT_EQ(ctf_get_parent(child), nullptr);
  EXPECT_NE(child->ctf_flags & CTF_DICT_CHILD, 0u);

  // The unref variant links the parent without taking a reference and records that in
  // ctf_parent_unref.
  ASSERT_EQ(ctf_import_parent_unref(child, parent), 0);
  EXPECT_EQ(parent->ctf_ref_count, 1u);
  EXPECT_EQ(child->ctf_parent_unref, 1);

  ctf_set_data_model(parent, CTF_MODEL_LP64);
  // A parent with a different data model is refused. 7 is refused as a data model value at all.
  EXPECT_EQ(ctf_import_parent(child, parent), -1);
  EXPECT_EQ(ctf_last_error(child), CTF_ERR_DATA_MODEL);
  EXPECT_EQ(ctf_set_data_model(parent, 7), -1);
  EXPECT_EQ(ctf_last_error(parent), CTF_SYS_EINVAL);
  ctf_set_data_model(parent, CTF_MODEL_ILP32);

  // The child's reference keeps the parent alive past the caller's close.
  ASSERT_EQ(ctf_import_parent(child, parent), 0);
  // The caller's close only drops its own reference; the child's reference keeps the parent open
  // with a count of 1.
  ctf_dict_close(parent);
  EXPECT_EQ(parent->ctf_ref_count, 1u);
  ctf_dict_ref(child);
  ctf_dict_close(child);
  EXPECT_EQ(child->ctf_ref_count, 1u);
  // The child's last close frees it and releases the parent it referenced; closing null does
  // nothing.
  ctf_dict_close(child);  // releases the parent too (checked by the sanitizer)
  ctf_dict_close(nullptr);
}

TEST(CtfOpen, SettersAndWritableOpen) {
  std::vector<uint8_t> bytes = sample().bytes();
  int err = 0;
  ctf_dict* d = open_bytes(bytes, &err);
  ASSERT_EQ(ctf_set_cu_name(d, "other.c"), 0);
  EXPECT_STREQ(ctf_get_cu_name(d), "other.c");
  ASSERT_EQ(ctf_set_cu_name(d, "third.c"), 0);
  EXPECT_STREQ(ctf_get_cu_name(d), "third.c");
  ASSERT_EQ(ctf_set_parent_name(d, "p"), 0);
  EXPECT_STREQ(ctf_get_parent_name(d), "p");
  int x;
  ctf_set_user_data(d, &x);
  EXPECT_EQ(ctf_get_user_data(d), &x);
  EXPECT_EQ(ctf_get_archive(d), nullptr);
  // The lookup table is checked through fixed slots: slot 0 uses the struct name table, slot 3 has
  // an empty prefix and slot 4 a null one.
  EXPECT_EQ(d->ctf_name_lookups[0].ctl_names, &d->ctf_struct_names);
  EXPECT_STREQ(d->ctf_name_lookups[3].ctl_prefix, "");
  EXPECT_EQ(d->ctf_name_lookups[4].ctl_prefix, nullptr);
  ctf_dict_close(d);

  // Opened writable through either public entry, the dict shows its types,
  // and every adder refuses it as read-only instead of reaching tables that a
  // dict read from bytes does not have.
  ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
  for (int entry = 0; entry < 2; entry++) {
    SCOPED_TRACE(entry);
    // Each pass opens the same bytes writable: the first through the raw entry with a final flag
    // of 1, the second through a section view.
    d = entry == 0 ? ctf_open_raw_writable(bytes.data(), bytes.size(), nullptr, 0, 0, nullptr, 0, nullptr, 1, &err)
                   : ctf_bufopen(&view, nullptr, nullptr, nullptr, 1, &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->ctf_ref_count, 1u);
    EXPECT_EQ(d->ctf_type_count, 6u);
    EXPECT_EQ(ctf_type_by_name(d, "struct s"), 4);
    EXPECT_EQ(ctf_kind_of(d, 6), CTF_K_ENUM);
    ctf_encoding e{0, 0, 32};
    // Each adder must fail with CTF_ERR_READ_ONLY and set it as the dict's last error, the symbol
    // and enum-value adders returning -1.
    EXPECT_EQ(ctf_add_integer_type(d, CTF_ADD_ROOT, "long", &e), CTF_ERR);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    EXPECT_EQ(ctf_add_struct_type(d, CTF_ADD_ROOT, "t"), CTF_ERR);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    EXPECT_EQ(ctf_add_enum_type(d, CTF_ADD_ROOT, "en"), CTF_ERR);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    EXPECT_EQ(ctf_add_forward_type(d, CTF_ADD_ROOT, "fw", CTF_K_STRUCT), CTF_ERR);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    EXPECT_EQ(ctf_add_object_symbol(d, "obj", 1), -1);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    EXPECT_EQ(ctf_add_enum_value(d, 6, "b", 1), -1);
    EXPECT_EQ(ctf_last_error(d), CTF_ERR_READ_ONLY);
    ctf_dict_close(d);
  }
}

}  // namespace

namespace {

// The fuzzer's seeds are meant to reach deep: each must open.  The first byte
// is the fuzzer's mode byte; mode 1 carries a symbol and string table tail.
TEST(CtfOpen, FuzzSeedsOpen) {
  for (const char* name : {"native", "compressed", "foreign", "version1", "symbols"}) {
    std::string path = std::string(EK_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_ctf_open/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    fclose(f);
    ASSERT_GE(bytes.size(), 2u);
    // Byte 0 is the mode byte; the dict and any tail follow it.
    const uint8_t* data = bytes.data() + 1;
    size_t size = bytes.size() - 1;
    const uint8_t* syms = nullptr;
    const char* strs = nullptr;
    size_t nsyms = 0;
    // In mode bit 1, the last 32 bytes are the string table, preceded by ((mode >> 2) & 3) × 16
    // bytes of symbols. Mode 0x09, for example, gives 32 bytes of symbols.
    if (bytes[0] & 1) {
      nsyms = ((bytes[0] >> 2) & 3) * 16;
      strs = reinterpret_cast<const char*>(data + size - 32);
      syms = data + size - 32 - nsyms;
      size -= 32 + nsyms;
    }
    int err = 0;
    // Without a tail, strs is null and the string size passed is 0, as in open_bytes.
    ctf_dict* d = ctf_open_raw(data, size, syms, nsyms, 16, strs, strs ? 32 : 0, &err);
    EXPECT_NE(d, nullptr) << name << " " << err;
    if (d && syms) {
      // A seed carrying symbols must actually map its first symbol; just opening would not show
      // that translation ran.
      EXPECT_NE(d->ctf_symbol_xlate[0], 0xffffffffu) << name;
    }
    ctf_dict_close(d);
  }
}

}  // namespace

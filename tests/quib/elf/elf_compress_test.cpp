// Compressed debugging sections: clang- and llvm-mc-made objects in both
// compressed forms and plain, decompressed on reading and compressed again,
// with their names and contents carried into another file as a copying tool
// would (checked with Python's zlib and pyelftools), the ELF compression
// header re-encoded between ELF classes, and hostile compression headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/quib/elf_fakes.h"
#include "tests/quib/memory_files.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-compress.h"
#include "quib/elf/elfcode.h"

namespace {

using bytes = std::string;

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

uint32_t be32(const bytes& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
void put_be32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (24 - 8 * i));
}
uint64_t le64(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | uint8_t(b[at + i]);
  return v;
}
uint32_t le32(const bytes& b, size_t at) { return static_cast<uint32_t>(le64(b.substr(at, 4) + bytes(4, '\0'), 0)); }
uint64_t be64(const bytes& b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

const char* const source = R"(
struct point { int x, y; };
static struct point origin = {1, 2};
int distance(struct point *p) { return p->x - origin.x + p->y - origin.y; }
const char *label(int i) { return i ? "positive" : "zero or negative"; }
)";

// The three objects, made once per test process: compressed in the ELF
// header form, in the .zdebug form (clang cannot make it, llvm-mc can), and plain.
struct objects {
  std::string dir, gabi, gnu, plain;
  bool ok = false;
  objects() {
    dir = ektest::scratch_dir("elfcompress");
    if (dir.empty()) return;
    std::ofstream(dir + "/c.c") << source;
    gabi = dir + "/gabi.o";
    gnu = dir + "/gnu.o";
    plain = dir + "/plain.o";
    std::string clang = "clang --target=sparc-unknown-linux-gnu -fintegrated-as -O1 -g ";
    for (const std::string& c :
         {clang + "-gz=zlib -c " + dir + "/c.c -o " + gabi, clang + "-S " + dir + "/c.c -o " + dir + "/c.s",
          "llvm-mc -triple=sparc -filetype=obj --compress-debug-sections=zlib-gnu " + dir + "/c.s -o " + gnu,
          clang + "-c " + dir + "/c.c -o " + plain}) {
      ektest::command_result r = ektest::run(c);
      if (r.status != 0) {
        ADD_FAILURE() << c << "\n" << r.output;
        return;
      }
    }
    ok = true;
  }
  // Only the process that made them removes them: a death test's child
  // runs this destructor too when it exits, while the tests go on.
  pid_t maker = getpid();
  ~objects() {
    if (!dir.empty() && getpid() == maker) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
};

objects& fixture_objects() {
  static objects o;
  return o;
}

// pyelftools finds the section; Python's zlib inflates it when it is
// compressed in either form.  The plain bytes, or "<failed>".
bytes python_plain_section(const std::string& path, const std::string& name) {
  std::string out = path + "." + name + ".py";
  std::string script = fixture_objects().dir + "/plain.py";
  std::ofstream(script) << R"(import sys, zlib, struct
from elftools.elf.elffile import ELFFile
with open(sys.argv[1], 'rb') as f:
    sec = ELFFile(f).get_section_by_name(sys.argv[2])
    f.seek(sec['sh_offset'])
    raw = f.read(sec['sh_size'])
    if sec['sh_flags'] & 0x800:
        ch_type, ch_size, ch_align = struct.unpack('>III', raw[:12])
        assert ch_type == 1
        raw = zlib.decompress(raw[12:])
        assert len(raw) == ch_size
    elif raw[:4] == b'ZLIB':
        size = struct.unpack('>Q', raw[4:12])[0]
        raw = zlib.decompress(raw[12:])
        assert len(raw) == size
    open(sys.argv[3], 'wb').write(raw)
)";
  ektest::command_result r = ektest::run("/usr/bin/python3 " + script + " " + path + " " + name + " " + out);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0 ? read_file(out) : bytes("<failed>");
}

// Python's zlib on the bytes behind a header of the given size.
bytes python_inflate(const bytes& data, size_t header) {
  std::string dir = fixture_objects().dir;
  std::ofstream(dir + "/z.in", std::ios::binary) << data.substr(header);
  ektest::command_result r = ektest::run(
      "/usr/bin/python3 -c \"import zlib,sys; open(sys.argv[2],'wb').write("
      "zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
      dir + "/z.in " + dir + "/z.out");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0 ? read_file(dir + "/z.out") : bytes("<failed>");
}

// An object read with the given flags.
struct opened {
  quibtest::memory_input in;
  bool ok;
  opened(const bytes& object, uint32_t flags) : in(object, "elf32-sparc", "in.o") {
    in.file->flags |= flags;
    ok = in.check();
  }
  quib_section* section(const char* name) { return quib_section_by_name(in.file, name); }
};

struct copied {
  bool ok = false;
  std::string name;
  uint64_t setup_size = 0;
  bytes contents;
};

// What a copying tool does with one section: its output name and size, then
// its whole contents, converted for the output.
copied copy_section(quib* in, quib_section* s, quib* out) {
  copied c;
  const char* name = nullptr;
  if (!quib_compress_convert_setup(in, s, out, &name, &c.setup_size)) return c;
  c.name = name;
  uint8_t* buffer = nullptr;
  if (!quib_section_full_contents(in, s, &buffer)) return c;
  uint64_t size = s->size;
  c.ok = quib_compress_convert_contents(in, s, out, &buffer, &size);
  if (buffer) c.contents.assign(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  return c;
}

// Sections in both compressed forms and plain, carried between the forms
// both ways.  The plain bytes always come from Python, never from us.
TEST(ElfCompressCopy, SectionsChangeFormBothWays) {
  objects& o = fixture_objects();
  ASSERT_TRUE(o.ok);
  enum expect_form { plain, zdebug, gabi, raw_file_bytes };
  struct row {
    const char* what;
    std::string path;
    const char* name;  // in the input as read
    uint32_t in_flags, out_flags;
    const char* out_name;
    expect_form form;
  };
  const uint32_t gabi_out = QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI;
  const std::vector<row> rows = {
      {"zlib-gnu to none", o.gnu, ".zdebug_info", QUIB_F_DECOMPRESS, QUIB_F_DECOMPRESS, ".debug_info", plain},
      {"zlib-gnu strings to none", o.gnu, ".zdebug_str", QUIB_F_DECOMPRESS, QUIB_F_DECOMPRESS, ".debug_str", plain},
      {"zlib gABI to none", o.gabi, ".debug_info", QUIB_F_DECOMPRESS, QUIB_F_DECOMPRESS, ".debug_info", plain},
      {"zlib gABI lines to none", o.gabi, ".debug_line", QUIB_F_DECOMPRESS, 0, ".debug_line", plain},
      {"none to zlib-gnu", o.plain, ".debug_info", QUIB_F_COMPRESS, QUIB_F_COMPRESS, ".zdebug_info", zdebug},
      {"none to zlib gABI", o.plain, ".debug_info", gabi_out, gabi_out, ".debug_info", gabi},
      {"zlib-gnu to zlib gABI", o.gnu, ".zdebug_info", gabi_out, gabi_out, ".debug_info", gabi},
      {"zlib gABI to zlib-gnu", o.gabi, ".debug_info", QUIB_F_COMPRESS, QUIB_F_COMPRESS, ".zdebug_info", zdebug},
      {"zlib-gnu kept as it is", o.gnu, ".zdebug_info", 0, QUIB_F_COMPRESS_GABI, ".debug_info", raw_file_bytes},
      {"zlib gABI kept as it is", o.gabi, ".debug_info", 0, 0, ".debug_info", raw_file_bytes},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    opened in(read_file(r.path), r.in_flags);
    ASSERT_TRUE(in.ok);
    quib_section* s = in.section(r.name);
    ASSERT_NE(s, nullptr);
    quibtest::memory_output out("elf32-sparc");
    out.file->flags |= r.out_flags;
    copied c = copy_section(in.in.file, s, out.file);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.name, r.out_name);
    EXPECT_EQ(c.setup_size, c.contents.size());
    bytes expected = python_plain_section(r.path, r.name);
    switch (r.form) {
      case plain:
        EXPECT_EQ(c.contents, expected);
        EXPECT_EQ(s->compress_status, QUIB_CS_DECOMPRESS_ZLIB);
        break;
      case zdebug:
        ASSERT_GE(c.contents.size(), 12u);
        EXPECT_EQ(c.contents.substr(0, 4), "ZLIB");
        EXPECT_EQ(be64(c.contents, 4), expected.size());
        EXPECT_LT(c.contents.size(), expected.size());
        EXPECT_EQ(python_inflate(c.contents, 12), expected);
        break;
      case gabi:
        ASSERT_GE(c.contents.size(), 12u);
        EXPECT_EQ(be32(c.contents, 0), 1u);  // zlib
        EXPECT_EQ(be32(c.contents, 4), expected.size());
        EXPECT_EQ(be32(c.contents, 8), 1u);  // .debug_info's own alignment
        EXPECT_EQ(s->align_power, 2u);
        EXPECT_TRUE(elf_section_data(s)->own_hdr.sh_flags & SHF_COMPRESSED);
        EXPECT_EQ(python_inflate(c.contents, 12), expected);
        break;
      case raw_file_bytes: {
        bytes file = read_file(r.path);
        ASSERT_GE(file.size(), static_cast<uint64_t>(s->filepos) + c.contents.size());
        EXPECT_EQ(c.contents, file.substr(static_cast<size_t>(s->filepos), c.contents.size()));
        EXPECT_EQ(python_inflate(c.contents, 12), expected);
        break;
      }
    }
  }
}

// Compression of sections for output: a section that zlib shrinks gets the
// header of the output's form; one it does not stays as it is.
TEST(ElfCompressCopy, CompressingForOutput) {
  struct row {
    const char* what;
    uint32_t flags;
    bytes data;
    bool shrinks;
  };
  bytes noise;
  for (int i = 0; i < 10; i++) noise += char(0x9d * (i + 3) ^ 0x5a);
  const std::vector<row> rows = {
      {"zeros, ELF header form", QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI, bytes(100, '\0'), true},
      {"zeros, .zdebug form", QUIB_F_COMPRESS, bytes(100, '\0'), true},
      {"ten bytes of noise", QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI, noise, false},
      {"zstd asked for: left plain", QUIB_F_COMPRESS | QUIB_F_COMPRESS_GABI | QUIB_F_COMPRESS_ZSTD, bytes(100, '\0'),
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    quibtest::memory_output out("elf32-sparc");
    out.file->flags |= r.flags;
    quib_section* s = out.add(".debug_info", 0, r.data.size(), QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING);
    ASSERT_NE(s, nullptr);
    s->align_power = 3;
    auto* heap = static_cast<uint8_t*>(quib_heap_alloc(r.data.size()));
    memcpy(heap, r.data.data(), r.data.size());
    ASSERT_TRUE(quib_section_compress_for_write(out.file, s, heap));
    bytes now(reinterpret_cast<const char*>(s->contents), s->size);
    bool gabi_flag = elf_section_data(s)->own_hdr.sh_flags & SHF_COMPRESSED;
    if (!r.shrinks) {
      EXPECT_EQ(s->compress_status, QUIB_CS_NONE);
      EXPECT_FALSE(gabi_flag);
      EXPECT_EQ(now, r.data);
      continue;
    }
    EXPECT_EQ(s->compress_status, QUIB_CS_COMPRESSED);
    ASSERT_LT(s->size, 100u);
    if (r.flags & QUIB_F_COMPRESS_GABI) {
      EXPECT_TRUE(gabi_flag);
      EXPECT_EQ(be32(now, 0), 1u);
      EXPECT_EQ(be32(now, 4), 100u);
      EXPECT_EQ(be32(now, 8), 8u);  // the old alignment
      EXPECT_EQ(s->align_power, 2u);
    } else {
      EXPECT_FALSE(gabi_flag);
      EXPECT_EQ(now.substr(0, 4), "ZLIB");
      EXPECT_EQ(be64(now, 4), 100u);
      EXPECT_EQ(s->align_power, 0u);
    }
    EXPECT_EQ(python_inflate(now, 12), r.data);
  }
}

// A vector of another ELF class: the ELF32 record with the class changed,
// little-endian, so that both the header's shape and its byte order change.
struct elf64_vectors : elftest::elf_vectors {
  elf_class_table class64 = elf32_class_table;
  elf_backend_hooks backend64 = elftest::make_backend();
  elf64_vectors() {
    class64.elf_class = ELFCLASS64;
    backend64.class_table = &class64;
    little.elf_backend = &backend64;
  }
};

// The compressed form of .debug_info in the gABI object, as it stands in the file.
bytes compressed_debug_info() {
  objects& o = fixture_objects();
  opened in(read_file(o.gabi), 0);
  EXPECT_TRUE(in.ok);
  quib_section* s = in.section(".debug_info");
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  uint8_t* buffer = nullptr;
  EXPECT_TRUE(quib_section_full_contents(in.in.file, s, &buffer));
  bytes b(reinterpret_cast<const char*>(buffer), s->size);
  free(buffer);
  return b;
}

// The ELF compression header changes shape between the classes, and the
// payload is carried untouched; there and back gives the original bytes.
TEST(ElfCompressCopy, HeaderChangesShapeBetweenClasses) {
  objects& o = fixture_objects();
  ASSERT_TRUE(o.ok);
  elf64_vectors v;
  opened in(read_file(o.gabi), 0);
  ASSERT_TRUE(in.ok);
  quib_section* s = in.section(".debug_info");
  ASSERT_NE(s, nullptr);
  bytes original = compressed_debug_info();
  ASSERT_EQ(original.size(), s->size);
  bytes plain = python_plain_section(o.gabi, ".debug_info");

  quib* wide = elftest::new_file(&v.little);
  copied c = copy_section(in.in.file, s, wide);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.name, ".debug_info");
  EXPECT_EQ(c.setup_size, original.size() + 12);
  ASSERT_EQ(c.contents.size(), original.size() + 12);
  EXPECT_EQ(le32(c.contents, 0), 1u);
  EXPECT_EQ(le32(c.contents, 4), 0u);
  EXPECT_EQ(le64(c.contents, 8), plain.size());
  EXPECT_EQ(le64(c.contents, 16), be32(original, 8));
  EXPECT_EQ(c.contents.substr(24), original.substr(12));
  EXPECT_EQ(python_inflate(c.contents, 24), plain);

  // Back from the wide file to an ELF32 one.
  quib_section* w = quib_section_create_with_flags(wide, ".debug_info", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING);
  ASSERT_NE(w, nullptr);
  elf_section_data(w)->own_hdr.sh_flags = SHF_COMPRESSED;
  ASSERT_TRUE(quib_section_set_size(w, c.contents.size()));
  quibtest::memory_output narrow("elf32-sparc");
  const char* name = nullptr;
  uint64_t size = 0;
  ASSERT_TRUE(quib_compress_convert_setup(wide, w, narrow.file, &name, &size));
  EXPECT_EQ(size, original.size());
  auto* buffer = static_cast<uint8_t*>(quib_heap_alloc(c.contents.size()));
  memcpy(buffer, c.contents.data(), c.contents.size());
  size = c.contents.size();
  ASSERT_TRUE(quib_compress_convert_contents(wide, w, narrow.file, &buffer, &size));
  EXPECT_EQ(bytes(reinterpret_cast<const char*>(buffer), size), original);
  free(buffer);

  // A decompressing input, and a section without the compressed flag, are left alone.
  wide->flags |= QUIB_F_DECOMPRESS;
  ASSERT_TRUE(quib_compress_convert_setup(wide, w, narrow.file, &name, &size));
  EXPECT_EQ(size, c.contents.size());
  wide->flags &= ~QUIB_F_DECOMPRESS;
  elf_section_data(w)->own_hdr.sh_flags = 0;
  ASSERT_TRUE(quib_compress_convert_setup(wide, w, narrow.file, &name, &size));
  EXPECT_EQ(size, c.contents.size());
  quib_close_without_writing(wide);
}

// Headers that cannot be carried to the other class fail with the codes of
// the compression routines, leaving the caller's buffer its own.
TEST(ElfCompressCopy, HeadersThatCannotBeConverted) {
  elf64_vectors v;
  quib* wide = elftest::new_file(&v.little);
  quibtest::memory_output narrow("elf32-sparc");
  quib_section* w = quib_section_create_with_flags(wide, ".debug_info", QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING);
  ASSERT_NE(w, nullptr);
  elf_section_data(w)->own_hdr.sh_flags = SHF_COMPRESSED;
  struct row {
    const char* what;
    bytes data;
    quib_error code;
  };
  bytes huge(40, '\0');
  huge[0] = 1;
  huge[12] = 1;  // ch_size 2**32
  huge[16] = 1;
  bytes wide_align(40, '\0');
  wide_align[0] = 1;
  wide_align[8] = 16;
  wide_align[20] = 1;  // ch_addralign 2**32
  const std::vector<row> rows = {
      {"shorter than its header", bytes(20, '\1'), QUIB_ERR_WRONG_FORMAT},
      {"uncompressed size of 4 GiB", huge, QUIB_ERR_NONREPRESENTABLE_SECTION},
      {"alignment of 4 GiB", wide_align, QUIB_ERR_NONREPRESENTABLE_SECTION},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(quib_section_set_size(w, r.data.size()));
    const char* name = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(quib_compress_convert_setup(wide, w, narrow.file, &name, &size));
    auto* buffer = static_cast<uint8_t*>(quib_heap_alloc(r.data.size()));
    memcpy(buffer, r.data.data(), r.data.size());
    size = r.data.size();
    quib_set_error(QUIB_ERR_NONE);
    EXPECT_FALSE(quib_compress_convert_contents(wide, w, narrow.file, &buffer, &size));
    EXPECT_EQ(quib_error_code(), r.code);
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(buffer), size), r.data);
    free(buffer);
  }
  quib_close_without_writing(wide);
}

// Hostile compression headers in an object read with decompression: each
// fails with its message and code, and nothing of the claimed size is allocated.
TEST(ElfCompressRead, HostileCompressionHeaders) {
  objects& o = fixture_objects();
  ASSERT_TRUE(o.ok);
  bytes good = read_file(o.gabi);
  bytes gnu = read_file(o.gnu);
  uint64_t chdr = 0, plain_size = 0, zdebug = 0;
  {
    opened in(good, 0);
    ASSERT_TRUE(in.ok);
    quib_section* s = in.section(".debug_info");
    ASSERT_NE(s, nullptr);
    chdr = static_cast<uint64_t>(s->filepos);
    plain_size = be32(good, chdr + 4);
    opened z(gnu, 0);
    ASSERT_TRUE(z.ok);
    zdebug = static_cast<uint64_t>(z.section(".zdebug_info")->filepos);
  }
  struct row {
    const char* what;
    bool zdebug_form;
    size_t at;
    uint32_t value;
    bool opens;           // recognition succeeds; the contents then fail
    quib_error code;      // of the failed read
    const char* message;  // among the messages
  };
  const std::vector<row> rows = {
      {"ch_type 3", false, 0, 3, false, QUIB_ERR_NONE, "in.o: unable to decompress section .debug_info"},
      {"ch_type 0", false, 0, 0, false, QUIB_ERR_NONE, "in.o: unable to decompress section .debug_info"},
      {"zstd", false, 0, 2, false, QUIB_ERR_NONE,
       "in.o: section .debug_info is compressed with zstd, but QUIB is not built with zstd support"},
      {"alignment 3", false, 8, 3, false, QUIB_ERR_NONE, "in.o: unable to decompress section .debug_info"},
      {"claims 2 GiB", false, 4, 0x7fffffff, true, QUIB_ERR_BAD_VALUE,
       "error: in.o(.debug_info) is too large (0x7fffffff bytes)"},
      {"claims a few bytes more", false, 4, static_cast<uint32_t>(plain_size + 40), true, QUIB_ERR_BAD_VALUE, nullptr},
      {"claims a few bytes fewer", false, 4, static_cast<uint32_t>(plain_size - 40), true, QUIB_ERR_BAD_VALUE, nullptr},
      {".zdebug claims 4 GiB", true, 4, 1, false, QUIB_ERR_NONE, "in.o: unable to decompress section .zdebug_info"},
      {".zdebug claims 1 GiB", true, 8, 0x40000000, true, QUIB_ERR_BAD_VALUE,
       "error: in.o(.zdebug_info) is too large (0x40000000 bytes)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bytes object = r.zdebug_form ? gnu : good;
    put_be32(object, (r.zdebug_form ? zdebug : chdr) + r.at, r.value);
    quibtest::capture_messages capture;
    quib_set_error(QUIB_ERR_NONE);
    opened in(object, QUIB_F_DECOMPRESS);
    EXPECT_EQ(in.ok, r.opens);
    bool read = false;
    if (in.ok) {
      quib_section* s = in.section(r.zdebug_form ? ".zdebug_info" : ".debug_info");
      ASSERT_NE(s, nullptr);
      uint8_t* buffer = nullptr;
      quib_set_error(QUIB_ERR_NONE);
      read = quib_section_full_contents(in.in.file, s, &buffer);
      EXPECT_EQ(buffer, nullptr);
      free(buffer);
      EXPECT_EQ(quib_error_code(), r.code);
    } else {
      // Recognition keeps the messages of a vector that refused the file to
      // itself: ask the vector directly to see them.
      quibtest::memory_input probe(object, "elf32-sparc", "in.o");
      probe.file->flags |= QUIB_F_DECOMPRESS;
      quib_io_seek(probe.file, 0, SEEK_SET);
      EXPECT_EQ(probe.file->target->check_format_object(probe.file), nullptr);
    }
    EXPECT_FALSE(read);
    if (r.message) {
      std::vector<std::string> messages = quibtest::captured_messages();
      bool found = false;
      for (const std::string& m : messages) found |= m == r.message;
      EXPECT_TRUE(found) << ::testing::PrintToString(messages);
    }
  }
}

// A string table that happens to begin with "ZLIB" and a printable byte is
// plain; any other section beginning so is compressed in the .zdebug form.
TEST(ElfCompressRead, LegacyHeaderRecognition) {
  struct row {
    const char* name;
    bytes data;
    bool compressed;
  };
  bytes header = bytes("ZLIB") + bytes(7, '\0') + char(8);
  const std::vector<row> rows = {
      {".debug_str", bytes("ZLIBRARY_PATH\0more", 18), false},
      {".debug_str", header + "x", true},
      {".debug_info", bytes("ZLIBRARY_PATH\0more", 18), true},
      {".debug_info", "zlib", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.data);
    quibtest::memory_output out("elf32-sparc");
    out.file->direction = QUIB_DIR_BOTH;
    quib_section* s = out.add(r.name, 0, r.data.size(), QUIB_SEC_HAS_CONTENTS | QUIB_SEC_DEBUGGING);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(out.write(s, r.data));
    int32_t h = 0;
    uint64_t size = 0;
    uint32_t power = 0, type = 0;
    EXPECT_EQ(quib_is_section_compressed_info(out.file, s, &h, &size, &power, &type), r.compressed);
    if (r.compressed) {
      EXPECT_EQ(type, QUIB_CMP_ZLIB_ZDEBUG);
    }
  }
}

}  // namespace

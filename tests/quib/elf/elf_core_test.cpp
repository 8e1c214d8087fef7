// ELF core files built from bytes: what the library and the quibinfo tool make
// of their notes and segments (register and note pseudo sections, the failing
// command, signal and pid, the executable match, a build id inside a mapped
// image), damaged cores, the core-note writers checked with pyelftools, and
// an ELF image read back from memory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-core-write.h"
#include "tests/quib/core_bytes.h"
#include "tests/quib/pyelf_dump.h"
#include "testutil.h"

namespace {

using coretest::note;
using coretest::segment;

std::string quibinfo() { return std::string(EK_TOOLS_DIR) + "/quibinfo"; }

std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Two threads' status notes (threads 7 and 8), process information, an
// auxiliary vector and a file note, then two loaded segments.
std::string two_thread_core() {
  std::string notes = note("CORE", 1, coretest::prstatus432(11, 1234, 7, 'a')) +
                      note("CORE", 3, coretest::prpsinfo260("prog", "/usr/bin/prog -x ")) +
                      note("CORE", 1, coretest::prstatus432(11, 1234, 8, 'b')) +
                      note("CORE", 6, std::string(16, '\x01')) + note("CORE", 0x46494c45, std::string(24, '\x02'));
  return coretest::elf_file({{coretest::PT_NOTE, 0, notes, 0, 0, 4},
                             {coretest::PT_LOAD, 0x10000, std::string(64, '\x90'), 0, 5, 0x2000},
                             {coretest::PT_LOAD, 0x20000, std::string(32, '\x33'), 0x2000, 6, 0x2000}});
}

// The line quibinfo prints for a section, from its name to its size and file position.
std::string section_line(const std::string& output, const std::string& name) {
  size_t at = output.find(" " + name + " size=");
  if (at == std::string::npos) return std::string();
  size_t end = output.find(" vma=", at);
  size_t filepos = output.find(" filepos=", at);
  return output.substr(at + 1, end - at - 1) + output.substr(filepos, output.find(' ', filepos + 1) - filepos);
}

struct quib_file {
  quib* file = nullptr;
  explicit quib_file(const std::string& bytes, const char* name = "core") {
    file = quib_open_memory(name, "elf32-sparc", bytes.data(), bytes.size());
  }
  ~quib_file() {
    if (file) quib_close_without_writing(file);
  }
  quib_file(const quib_file&) = delete;
  quib_file& operator=(const quib_file&) = delete;
};

TEST(ElfCore, ThreadsProcessAndNotesBecomeSectionsAndAnswers) {
  std::string dir = ektest::scratch_dir("core");
  ASSERT_FALSE(dir.empty());
  std::string core = two_thread_core();
  std::string path = write_file(dir, "core", core);
  ektest::command_result r = ektest::run(quibinfo() + " " + path);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("format: core\ntarget: elf32-sparc\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("arch: sparc\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("core-command: /usr/bin/prog -x\ncore-signal: 11\ncore-pid: 1234\n"), std::string::npos)
      << r.output;
  // The notes start after the ELF header and three program headers; each
  // "CORE" note has a 20-byte head, so thread 7's registers are at 148 + 20 + 356.
  uint64_t first_regs = 148 + 20 + 356;
  uint64_t second_regs = 148 + (20 + 432) + (20 + 260) + 20 + 356;
  auto hex = [](uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return std::string(text);
  };
  EXPECT_EQ(section_line(r.output, ".reg/7"), ".reg/7 size=0x4c filepos=" + hex(first_regs));
  EXPECT_EQ(section_line(r.output, ".reg/8"), ".reg/8 size=0x4c filepos=" + hex(second_regs));
  // The un-numbered name stays with the first thread.
  EXPECT_EQ(section_line(r.output, ".reg"), ".reg size=0x4c filepos=" + hex(first_regs));
  EXPECT_EQ(section_line(r.output, ".auxv"), ".auxv size=0x10 filepos=" + hex(148 + 452 + 280 + 452 + 20));
  EXPECT_NE(section_line(r.output, ".note.linuxcore.file/8"), std::string()) << r.output;
  EXPECT_NE(section_line(r.output, ".note.linuxcore.file"), std::string()) << r.output;
  // Program headers: the note segment and the loads, the second split at the end of its bytes.
  EXPECT_NE(r.output.find(" note0 size="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" load1 size=0x40 vma=0x10000 lma=0x10000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" load2a size=0x20 vma=0x20000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" load2b size=0x1fe0 vma=0x20020"), std::string::npos) << r.output;

  // The register bytes of thread 7 come back through .reg.
  std::string regs = dir + "/regs";
  r = ektest::run(quibinfo() + " -x .reg=" + regs + " " + path);
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(regs, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(76, 'a'));
}

TEST(ElfCore, MatchesAnExecutableByProgramNameOrBuildId) {
  std::string dir = ektest::scratch_dir("core-match");
  ASSERT_FALSE(dir.empty());
  std::string path = write_file(dir, "core", two_thread_core());
  std::string executable = coretest::elf_file({{coretest::PT_LOAD, 0x10000, std::string(64, '\x01'), 0, 5, 0x2000}}, 2);
  ASSERT_EQ(system(("mkdir -p " + dir + "/build").c_str()), 0);
  std::string prog = write_file(dir, "build/prog", executable);
  std::string prog2 = write_file(dir, "build/prog2", executable);
  ektest::command_result r = ektest::run(quibinfo() + " -e " + prog + " " + path);
  EXPECT_NE(r.output.find("core-matches " + prog + ": yes\n"), std::string::npos) << r.output;
  r = ektest::run(quibinfo() + " -e " + prog2 + " " + path);
  EXPECT_NE(r.output.find("core-matches " + prog2 + ": no\n"), std::string::npos) << r.output;

  // Without process information any executable matches.
  quib_file bare(coretest::elf_file({{coretest::PT_LOAD, 0x10000, std::string(8, '\0'), 0, 5, 0x2000}}));
  quib_file exe(executable, "build/other");
  ASSERT_TRUE(quib_format_check(bare.file, QUIB_FORMAT_CORE));
  ASSERT_TRUE(quib_format_check(exe.file, QUIB_FORMAT_OBJECT));
  EXPECT_TRUE(quib_core_matches_executable(bare.file, exe.file));
  // The wrong pair of formats is refused.
  EXPECT_FALSE(quib_core_matches_executable(exe.file, bare.file));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
}

TEST(ElfCore, CoreWithoutNotesHasAnEmptyBlockAndObjectsRefuseCoreQuestions) {
  quib_file core(coretest::elf_file({{coretest::PT_LOAD, 0x10000, std::string(8, '\0'), 0, 5, 0x2000}}));
  ASSERT_TRUE(quib_format_check(core.file, QUIB_FORMAT_CORE));
  EXPECT_EQ(quib_core_failing_command(core.file), nullptr);
  EXPECT_EQ(quib_core_failing_signal(core.file), 0);
  EXPECT_EQ(quib_core_pid(core.file), 0);

  quib_file object(coretest::elf_file({{coretest::PT_LOAD, 0x10000, std::string(8, '\0'), 0, 5, 0x2000}}, 2));
  ASSERT_TRUE(quib_format_check(object.file, QUIB_FORMAT_OBJECT));
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_core_failing_signal(object.file), 0);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(quib_core_failing_command(object.file), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
}

TEST(ElfCore, BuildIdOfAnImageInsideTheCore) {
  // The second loaded segment holds an ELF image whose PT_NOTE carries a build id.
  std::string id = "\x12\x34\x56\x78\x9a\xbc\xde\xf0";
  std::string image = coretest::elf_file({{coretest::PT_NOTE, 0, note("GNU", 3, id), 0, 4, 4}}, 2);
  std::string core = coretest::elf_file({{coretest::PT_LOAD, 0x10000, std::string(16, '\0'), 0, 5, 0x2000},
                                         {coretest::PT_LOAD, 0x20000, image, 0, 5, 0x2000}});
  std::string dir = ektest::scratch_dir("core-id");
  ASSERT_FALSE(dir.empty());
  ektest::command_result r = ektest::run(quibinfo() + " " + write_file(dir, "core", core));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("build-id: 123456789abcdef0\n"), std::string::npos) << r.output;
}

TEST(ElfCore, OtherSystemsNotes) {
  // NetBSD process information (signal at 8, pid at 80, command at 124) from
  // thread 3 of the owner name, and SPARC register notes of type 32.
  std::string procinfo(156, '\0');
  coretest::set32(procinfo, 8, 6);
  coretest::set32(procinfo, 80, 99);
  procinfo.replace(124, 5, "sleep");
  // A QNX status note names thread 5, which the register note after it takes.
  std::string status(16, '\0');
  coretest::set32(status, 0, 77);
  coretest::set32(status, 4, 5);
  coretest::set16(status, 14, 9);
  std::string notes = note("NetBSD-CORE", 1, procinfo) + note("NetBSD-CORE@3", 32, std::string(40, 'r')) +
                      note("QNX", 8, status) + note("QNX", 9, std::string(12, 'q'));
  quib_file core(coretest::elf_file({{coretest::PT_NOTE, 0, notes, 0, 0, 4}}));
  ASSERT_TRUE(quib_format_check(core.file, QUIB_FORMAT_CORE)) << quib_error_message(quib_error_code());
  EXPECT_STREQ(quib_core_failing_command(core.file), "sleep");
  EXPECT_EQ(quib_core_failing_signal(core.file), 9);
  EXPECT_EQ(quib_core_pid(core.file), 77);
  quib_section* reg3 = quib_section_by_name(core.file, ".reg/3");
  ASSERT_NE(reg3, nullptr);
  EXPECT_EQ(reg3->size, 40u);
  ASSERT_NE(quib_section_by_name(core.file, ".reg/5"), nullptr);
  EXPECT_NE(quib_section_by_name(core.file, ".qnx_core_status/5"), nullptr);
  EXPECT_NE(quib_section_by_name(core.file, ".note.netbsdcore.procinfo"), nullptr);
}

// A NetBSD owner name's thread id is read while it fits a 32-bit one; more
// digits than that come from a damaged note, and the core is refused.
TEST(ElfCore, NetbsdThreadIdsBeyond32BitsAreRefused) {
  struct row {
    const char* owner;
    const char* section;  // the register section made, none: the core is refused
  } rows[] = {
      {"NetBSD-CORE@2147483647", ".reg/2147483647"},
      {"NetBSD-CORE@02147483647", ".reg/2147483647"},
      {"NetBSD-CORE@2147483648", nullptr},
      {"NetBSD-CORE@99999999999999", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.owner);
    quib_file core(coretest::elf_file({{coretest::PT_NOTE, 0, note(r.owner, 32, std::string(40, 'r')), 0, 0, 4}}));
    ASSERT_NE(core.file, nullptr);
    bool recognised = quib_format_check(core.file, QUIB_FORMAT_CORE);
    EXPECT_EQ(recognised, r.section != nullptr);
    if (r.section) {
      EXPECT_NE(quib_section_by_name(core.file, r.section), nullptr);
    } else {
      EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_NOT_RECOGNIZED);
    }
  }
}

// Damaged cores are refused with an error, never read past their bytes.
TEST(ElfCore, DamagedCoresAreRefused) {
  std::string good = two_thread_core();
  struct damage {
    const char* what;
    size_t at;
    uint32_t word;
  };
  // Offsets: e_phnum at 44; the note segment's p_filesz at 52 + 16; the first note's descsz at 148 + 4.
  const damage cases[] = {
      {"note descriptor past the segment", 148 + 4, 0x10000},
      {"note name past the segment", 148, 0x7fffffff},
      {"note segment past the file", 52 + 16, 0x100000},
      {"note segment offset past the file", 52 + 4, 0x7ffffff0},
  };
  for (const damage& d : cases) {
    std::string bytes = good;
    coretest::set32(bytes, d.at, d.word);
    quib_file core(bytes);
    ASSERT_NE(core.file, nullptr);
    EXPECT_FALSE(quib_format_check(core.file, QUIB_FORMAT_CORE)) << d.what;
  }
  std::string many = good;
  coretest::set16(many, 44, 0xfff0);
  quib_file huge(many);
  EXPECT_FALSE(quib_format_check(huge.file, QUIB_FORMAT_CORE));

  // Every truncation of a good core is refused or read within its bytes.
  for (size_t size = 0; size < good.size(); size += 7) {
    quib_file cut(good.substr(0, size));
    ASSERT_NE(cut.file, nullptr);
    if (quib_format_check(cut.file, QUIB_FORMAT_CORE)) {
      for (quib_section* s = cut.file->first_section; s; s = s->next) {
        if (!(s->flags & QUIB_SEC_HAS_CONTENTS) || s->size == 0) continue;
        uint8_t* contents = nullptr;
        if (quib_section_full_contents(cut.file, s, &contents)) free(contents);
      }
    }
  }
}

// Notes written by the writers, gathered into a core file's PT_NOTE and
// decoded by pyelftools.
TEST(ElfCoreWriters, NotesDecodeWithAnIndependentReader) {
  quib* templ = _quib_new_object();
  ASSERT_TRUE(templ && quib_target_for_file("elf32-sparc", templ));
  char* buffer = nullptr;
  int32_t count = 0;
  elf_linux_prpsinfo info{};
  info.state = 1;
  info.state_letter = 'S';
  info.nice = -2;
  info.flags = 0x400;
  info.uid = 1000;
  info.gid = 100;
  info.pid = 4321;
  info.ppid = 1;
  info.pgrp = 4321;
  info.sid = 17;
  strcpy(info.name, "worker");
  strcpy(info.arguments, "worker --fast");
  buffer = elf_core_write_linux_prpsinfo32(templ, buffer, &count, &info);
  ASSERT_NE(buffer, nullptr);
  // The SPARC layout has 16-bit ids: 124 bytes after a 20-byte head.
  EXPECT_EQ(count, 20 + 124);
  buffer = elf_core_write_register_note(templ, buffer, &count, ".reg2", "fpregs", 6);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(count, 144 + 20 + 8);
  buffer = elf_core_write_file_note(templ, buffer, &count, "\0\0\0\0\0\0\x20\0", 8);
  ASSERT_NE(buffer, nullptr);
  buffer = elf_core_write_note(templ, buffer, &count, nullptr, 0x77, "abcd", 4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(count, 172 + 20 + 8 + 16);
  // An unknown section name leaves the buffer as it was.
  int32_t before = count;
  EXPECT_EQ(elf_core_write_register_note(templ, buffer, &count, ".reg-none", "x", 1), nullptr);
  EXPECT_EQ(count, before);
  std::string notes(buffer, static_cast<size_t>(count));
  free(buffer);
  // The second note: "CORE" takes 8 bytes of name field, the 6-byte descriptor 8 with descsz 6.
  EXPECT_EQ(notes.substr(144, 20), std::string("\0\0\0\x05\0\0\0\x06\0\0\0\x02"
                                               "CORE\0\0\0\0",
                                               20));
  EXPECT_EQ(notes.substr(200, 16), std::string("\0\0\0\0\0\0\0\x04\0\0\0\x77"
                                               "abcd",
                                               16));
  // The process-status writer has no SPARC back-end hook: the buffer is freed.
  char* lost = static_cast<char*>(malloc(4));
  int32_t lost_count = 0;
  EXPECT_EQ(elf_core_write_prstatus(templ, lost, &lost_count, 1, 2, nullptr), nullptr);
  quib_close_without_writing(templ);

  std::string dir = ektest::scratch_dir("core-notes");
  ASSERT_FALSE(dir.empty());
  // pyelftools reads no note without an owner name: the last note stays out of its file.
  std::string path =
      write_file(dir, "core", coretest::elf_file({{coretest::PT_NOTE, 0, notes.substr(0, 200), 0, 0, 4}}));
  std::vector<std::string> lines =
      pyelf::run(path,
                 "seg = f.get_segment(0)\n"
                 "for n in seg.iter_notes():\n"
                 "  print(n['n_name'], n['n_type'], n['n_descsz'])\n"
                 "  if n['n_type'] == 'NT_PRPSINFO':\n"
                 "    d = n['n_desc']\n"
                 "    print(d['pr_sname'].decode(), d['pr_nice'], d['pr_flag'], "
                 "d['pr_uid'], d['pr_gid'], d['pr_pid'], d['pr_ppid'], d['pr_pgrp'], "
                 "d['pr_sid'], d['pr_fname'].rstrip(b'\\0').decode(), d['pr_psargs'].rstrip(b'\\0').decode())\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "CORE NT_PRPSINFO 124");
  EXPECT_EQ(lines[1], "S 254 1024 1000 100 4321 1 4321 17 worker worker --fast");
  EXPECT_EQ(lines[2], "CORE NT_FPREGSET 6");
  EXPECT_EQ(lines[3], "CORE NT_FILE 8");

  // The same bytes read back as a core: the process information and the register note.
  quib_file core(coretest::elf_file({{coretest::PT_NOTE, 0, notes, 0, 0, 4}}));
  ASSERT_TRUE(quib_format_check(core.file, QUIB_FORMAT_CORE));
  EXPECT_NE(quib_section_by_name(core.file, ".reg2"), nullptr);
  EXPECT_NE(quib_section_by_name(core.file, ".note.linuxcore.file"), nullptr);
}

// ---- an ELF image in a process's memory ----
const std::string* memory_image = nullptr;
constexpr uint64_t image_base = 0x40000000;

int read_memory(uint64_t address, uint8_t* buffer, uint64_t length) {
  if (address < image_base || address - image_base > memory_image->size() ||
      length > memory_image->size() - (address - image_base))
    return EFAULT;
  memcpy(buffer, memory_image->data() + (address - image_base), length);
  return 0;
}

TEST(ElfMemoryImage, ReadsTheLoadedImageThroughTheCallback) {
  // The loaded segment starts at file offset 84, mapped at that address.
  std::string image = coretest::elf_file({{coretest::PT_LOAD, 84, std::string(200, '\x5a'), 0, 5, 0x2000}}, 2, 0x80);
  memory_image = &image;
  quib* templ = _quib_new_object();
  ASSERT_TRUE(templ && quib_target_for_file("elf32-sparc", templ));
  uint64_t load_base = 1;
  quib* file = quib_elf_from_memory_image(templ, image_base, 0, &load_base, read_memory);
  ASSERT_NE(file, nullptr) << quib_error_message(quib_error_code());
  EXPECT_EQ(load_base, image_base);
  ASSERT_TRUE(quib_format_check(file, QUIB_FORMAT_OBJECT)) << quib_error_message(quib_error_code());
  EXPECT_EQ(file->start_address, 0x80u);
  uint64_t size = 0;
  const uint8_t* bytes = quib_memory_bytes(file, &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size).substr(0, 52), image.substr(0, 52));
  quib_close_without_writing(file);

  // An unreadable address fails with the host's error; a template of another format is refused.
  EXPECT_EQ(quib_elf_from_memory_image(templ, 0x1000, 0, &load_base, read_memory), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
  quib* srec = _quib_new_object();
  ASSERT_TRUE(srec && quib_target_for_file("srec", srec));
  EXPECT_EQ(quib_elf_from_memory_image(srec, image_base, 0, &load_base, read_memory), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_close_without_writing(srec);
  quib_close_without_writing(templ);
  memory_image = nullptr;
}

}  // namespace

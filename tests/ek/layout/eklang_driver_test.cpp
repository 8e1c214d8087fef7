// The layout driver and the opening of the output and inputs, seen from the
// command line: the entry address, --defsym values, required symbols, the
// output named like an input, scripts met as inputs, -EB/-EL target choice;
// and in-process: --exclude-libs matching and the section address checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dorvel/ctf-api.h"
#include "dorvel/ctf-impl.h"
#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekmain.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-region.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/core/io.h"
#include "quib/core/link-context.h"
#include "quib/core/output-file.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/memory_files.h"
#include "testutil.h"

namespace {

const std::string ek = EK_BINARY;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Links raw binary inputs into an S-record image (the generic linker's road):
// the start record then shows the entry address.
class LinkFromCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ektest::scratch_dir("driver");
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/d.bin", "ABCD");
    write_file(dir + "/s.t", "SECTIONS { . = 0x1000; .data : { *(.data) } }\n");
  }
  ektest::command_result link(const std::string& args) {
    // The generic final link leaves its output symbol array to the end of the process.
    return ektest::run("cd '" + dir + "' && ASAN_OPTIONS=detect_leaks=0 " + ek + " " + args);
  }
  // The S9 start record of the image, or "" without one.
  std::string start_record(const std::string& name) {
    std::string text = read_file(dir + "/" + name);
    size_t at = text.find("S9");
    return at == std::string::npos ? "" : text.substr(at, text.find_first_of("\r\n", at) - at);
  }
  std::string dir;
};

TEST_F(LinkFromCommandLine, EntryAddressFromSymbolNumberOrNothing) {
  struct entry_case {
    const char* args;
    const char* start;
    const char* message;  // part of the output, or "" for none
  };
  const entry_case cases[] = {
      {"-e 0x1234", "S9031234B6", ""},
      // x = 7 is a symbol, so the entry takes its value.
      {"--defsym x=1+2*3 -e x", "S9030007F5", ""},
      {"-e foo", "S9030000FC", "warning: cannot find entry symbol foo; not setting start address"},
      {"", "S9030000FC", ""},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = link(std::string("-b binary --oformat srec -T s.t -o o.srec d.bin ") + c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(start_record("o.srec"), c.start);
    if (*c.message)
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    else
      EXPECT_EQ(r.output, "");
  }
}

TEST_F(LinkFromCommandLine, FailedLinksLeaveNoOutput) {
  struct failure_case {
    const char* args;
    const char* message;
  };
  const failure_case cases[] = {
      {"--require-defined=bar", ": required symbol `bar' not defined\n"},
      {"-r --gc-sections", ": --gc-sections requires a defined symbol root specified by -e or -u\n"},
      {"missing.bin", ": cannot find missing.bin: No such file or directory\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.args);
    write_file(dir + "/o.srec", "old");
    auto r = link(std::string("-b binary --oformat srec -T s.t -o o.srec d.bin ") + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(exists(dir + "/o.srec"));
  }
  // A required symbol that is defined passes.
  auto r = link("-b binary --oformat srec -T s.t -o o.srec d.bin --defsym bar=1 --require-defined=bar");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(LinkFromCommandLine, OutputNamedLikeAnInputIsRefused) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "/sub'").c_str()), 0);
  ASSERT_EQ(system(("ln -sf d.bin '" + dir + "/alias.bin'").c_str()), 0);
  for (const char* output : {"d.bin", "./sub/../d.bin", "alias.bin", "sub/../alias.bin"}) {
    SCOPED_TRACE(output);
    auto r = link(std::string("-b binary --oformat srec -T s.t d.bin -o ") + output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, ek + ": input file 'd.bin' is the same as output file\n");
    EXPECT_EQ(read_file(dir + "/d.bin"), "ABCD");
  }
  // An input that does not exist still compares by name.
  auto r = link("-b binary --oformat srec -T s.t gone.bin -o gone.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, ek + ": input file 'gone.bin' is the same as output file\n");
}

TEST_F(LinkFromCommandLine, ScriptsMetAsInputsAreReadInPlace) {
  // No target recognises the scripts; their inputs are raw binary, looked
  // for beside the script first.  -t shows the order inputs are opened in.
  write_file(dir + "/e.bin", "EFGH");
  write_file(dir + "/more", "TARGET(binary)\nINPUT(e.bin)\n");
  auto r = link("-t --oformat srec -T s.t -o o.srec more -b binary d.bin");
  EXPECT_EQ(r.status, 0) << r.output;
  // The script's inputs come right after it, before the later inputs.
  EXPECT_EQ(r.output, "more\n./e.bin\nd.bin\n");

  // A script that declares output sections has its statements put last.
  write_file(dir + "/layout", "SECTIONS { .extra : { *(.extra) } }\nTARGET(binary)\nINPUT(e.bin)\n");
  r = link("-t --oformat srec -T s.t -o o.srec layout -b binary d.bin");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "layout\n" + ek + ": warning: layout contains output sections; did you forget -T?\nd.bin\n./e.bin\n");
}

TEST_F(LinkFromCommandLine, ByteOrderRequestWithoutAMatchingTargetWarns) {
  // The SPARC vector has no little-endian twin and no other ELF target of
  // that order comes close, so the name stays.
  auto r = link("-EL -T s.t -o o.srec d.bin");
  EXPECT_NE(r.output.find(ek + ": warning: target elf32-sparc has no little-endian form\n"), std::string::npos)
      << r.output;
}

// ---- in-process ----

class LayoutState : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_default_target = ek_driver().default_target;
    saved_emulation = ek_current_emulation();
    emul_select_by_name("elf32_sparc");
    ek_driver().default_target = "elf32-sparc";
    ek_config_defaults();
    ek_link_context_defaults();
    file_set_output_arch("sparc", QUIB_ARCH_SPARC);
    lang_initialize();
  }
  void TearDown() override {
    ek_cmdline().endian = ek_endian_none;
    ek_link_context_defaults();
    ek_config_defaults();
    lang_cleanup();
    lang_initialize();
    file_reset();
    ek_driver().default_target = saved_default_target;
    ek_current_emulation() = saved_emulation;
  }
  const char* saved_default_target = nullptr;
  ek_emulation* saved_emulation = nullptr;
};

TEST_F(LayoutState, ExcludeLibsMatchesBaseNamesWithOrWithoutDotA) {
  lang_add_exclude_libs("libfoo.a,bar:libbaz");
  const std::pair<const char*, bool> cases[] = {
      {"/usr/lib/libfoo.a", true}, {"libfoo.a", true}, {"bar", true},      {"sub/bar.a", true}, {"libbar.a", false},
      {"barx.a", false},           {"libbaz.a", true}, {"libba.a", false}, {"bar.ab", false},   {"libbaz.so", false},
  };
  for (const auto& [path, matches] : cases) EXPECT_EQ(lang_exclude_libs_match(path), matches) << path;
  lang_add_exclude_libs("ALL");
  EXPECT_TRUE(lang_exclude_libs_match("anything.a"));
}

TEST_F(LayoutState, OtherEndianTwinOrClosestTargetIsChosen) {
  const quib_target* big = quib_target_info("elf32-big", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(big, nullptr);
  // The generic vectors never stand in for another.
  EXPECT_EQ(lang_closest_target_match(big, false), nullptr);
  const quib_target* sparc = quib_target_info("elf32-sparc", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sparc, nullptr);
  EXPECT_EQ(lang_closest_target_match(sparc, false), nullptr);
  const quib_target* found = lang_closest_target_match(sparc, true);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "elf32-sparc");

  std::string dir = ektest::scratch_dir("driver-endian");
  ASSERT_FALSE(dir.empty());
  std::string name = dir + "/out";
  lang_layout().output_target = "elf32-big";
  ek_cmdline().endian = ek_endian_little;
  auto* os = lang_new_statement<lang_output_statement>(stmt_output);
  os->name = name.c_str();
  lang_output_statement_open(os);
  lang_layout().output_target = nullptr;
  ASSERT_NE(ek_link_context().output, nullptr);
  EXPECT_STREQ(ek_link_context().output->target->name, "elf32-little");
  EXPECT_TRUE(lang_output_opened());
  ek_link_context().link_table->release_fn(ek_link_context().output);
  quib_close_discarding_output(ek_link_context().output);
  ek_link_context().output = nullptr;
  EXPECT_FALSE(exists(name));
}

// A library found because another library needs it may be the earlier
// output only where the output is written beside it.  Written through (a
// descriptor's link to the library), reading and writing meet and the
// library is refused, as it is when it is a side file.  Seen in-process: a
// link writing through empties the library as it opens the output, so its
// search never takes it.
TEST_F(LayoutState, ANeededLibraryMayBeTheOutputOnlyWhenWrittenBeside) {
  std::string dir = ektest::scratch_dir("driver-needed");
  ASSERT_FALSE(dir.empty());
  const std::string library = dir + "/libb.so", out = dir + "/out";
  write_file(library, "earlier\n");
  struct stat st;
  ASSERT_EQ(stat(library.c_str(), &st), 0);
  const quib_stat status{st.st_dev,  st.st_ino, st.st_mode, st.st_uid, st.st_gid, static_cast<uint64_t>(st.st_size),
                         st.st_mtime};
  const int fd = open(library.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string through = "/dev/fd/" + std::to_string(fd);
  const char* saved_output = ek_driver().output_filename;
  struct row {
    std::string output;
    const char* map;
    std::string message;  // "" when the library is read
  } rows[] = {
      {library, nullptr, ""},
      {out, library.c_str(), "input file '" + library + "' is the same as map file\n"},
      {through, nullptr, "input file '" + library + "' is the same as output file\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.output);
    ek_config().map_filename = r.map;
    auto* os = lang_new_statement<lang_output_statement>(stmt_output);
    os->name = r.output.c_str();
    ASSERT_TRUE(lang_output_statement_open(os));
    testing::internal::CaptureStderr();
    const bool read = lang_check_needed_library(library.c_str(), nullptr, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read, r.message.empty());
    EXPECT_EQ(err.empty(), r.message.empty()) << err;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    ek_link_context().link_table->release_fn(ek_link_context().output);
    quib_close_discarding_output(ek_link_context().output);
    ek_link_context().output = nullptr;
    ek_config().map_filename = nullptr;
    ek_driver().output_filename = saved_output;
    ek_link_ended_forget();
    lang_open_reset();
  }
  close(fd);
  EXPECT_FALSE(exists(out));
}

TEST_F(LayoutState, CtfDiagnosticsArePrintedOldestFirst) {
  testing::internal::CaptureStderr();
  lang_ctf_report_errors(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ctf_record_diagnostic(nullptr, 1, 0, "type %d dropped", 7);
  ctf_record_diagnostic(nullptr, 0, CTF_ERR_CONFLICT, "cannot merge");
  testing::internal::CaptureStderr();
  lang_ctf_report_errors(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("CTF warning: type 7 dropped\nCTF error: cannot merge", 0), 0u) << err;
  ctf_state_reset();
}

class AddressChecks : public LayoutState {
 protected:
  void SetUp() override {
    LayoutState::SetUp();
    out = std::make_unique<quibtest::memory_output>("elf32-big");
    ek_link_context().output = out->file;
  }
  void TearDown() override {
    ek_link_context().output = nullptr;
    out.reset();
    LayoutState::TearDown();
  }
  quib_section* section(const char* name, uint64_t vma, uint64_t lma, uint64_t size) {
    quib_section* s = out->add(name, vma, size);
    s->lma = lma;
    return s;
  }
  std::string check() {
    testing::internal::CaptureStderr();
    lang_check_section_addresses();
    return testing::internal::GetCapturedStderr();
  }
  std::unique_ptr<quibtest::memory_output> out;
};

TEST_F(AddressChecks, OverlapsAreReportedByLoadAndRunAddress) {
  section(".a", 0x1000, 0x1000, 0x100);
  section(".b", 0x1080, 0x1080, 0x100);
  section(".c", 0x3000, 0x3000, 0x10);
  std::string err = check();
  EXPECT_NE(err.find("section .b LMA [00001080,0000117f] overlaps section .a LMA [00001000,000010ff]"),
            std::string::npos)
      << err;
  // A section reported for its load address is not reported again.
  EXPECT_EQ(err.find("VMA"), std::string::npos) << err;
}

TEST_F(AddressChecks, OverlaysHideRunAddressOverlapsOnly) {
  section(".ov1", 0x1000, 0x4000, 0x100);
  section(".ov2", 0x1000, 0x4080, 0x100);
  section(".x", 0x1010, 0x8000, 0x100);
  std::string err = check();
  EXPECT_NE(err.find("section .ov2 LMA [00004080,0000417f] overlaps section .ov1 LMA [00004000,000040ff]"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("VMA"), std::string::npos) << err;

  TearDown();
  SetUp();
  section(".p", 0x1000, 0x4000, 0x100);
  section(".q", 0x1010, 0x8000, 0x100);
  err = check();
  EXPECT_NE(err.find("section .q VMA [00001010,0000110f] overlaps section .p VMA [00001000,000010ff]"),
            std::string::npos)
      << err;
}

TEST_F(AddressChecks, WrapsAndRegionOverflowsAreReported) {
  section(".top", 0xffffff00, 0xffffff00, 0x200);
  lang_memory_region* r = lang_region_lookup("rom", true);
  r->origin = 0;
  r->length = 0x100;
  r->current = 0x101;
  r->had_full_message = 1;
  lang_memory_region* r2 = lang_region_lookup("ram", true);
  r2->origin = 0x100;
  r2->length = 0x10;
  r2->current = 0x120;
  r2->had_full_message = 1;
  std::string err = check();
  EXPECT_NE(err.find("section .top VMA wraps around address space"), std::string::npos) << err;
  EXPECT_NE(err.find("region `rom' overflowed by 1 byte\n"), std::string::npos) << err;
  EXPECT_NE(err.find("region `ram' overflowed by 16 bytes\n"), std::string::npos) << err;
  // With one section, nothing can overlap.
  EXPECT_EQ(err.find("overlaps"), std::string::npos) << err;
}

// A 32-bit output cannot hold an address past 0xffffffff: a section that
// starts or ends there is refused, by run or load address, rather than put
// at its truncated address; its last byte may be 0xffffffff.
TEST_F(AddressChecks, SectionsPastTheAddressSpaceAreRefused) {
  struct row {
    uint64_t vma, lma, size;
    const char* message;  // null: none
  } rows[] = {
      {0x100000000, 0x100000000, 0x80, "section .s VMA wraps around address space"},
      {0x100000000, 0x100000000, 0, "section .s VMA wraps around address space"},
      {0xffffffffffffffff, 0xffffffffffffffff, 0x10, "section .s VMA wraps around address space"},
      {0xfffffe00, 0xfffffe00, 0x280, "section .s VMA wraps around address space"},
      {0xfffffe00, 0xfffffe00, 0x201, "section .s VMA wraps around address space"},
      {0x1000, 0x100001000, 0x10, "section .s LMA wraps around address space"},
      {0x1000, 0xfffffff8, 0x10, "section .s LMA wraps around address space"},
      {0xffffff80, 0xffffff80, 0x80, nullptr},
      {0xffffffff, 0xffffffff, 1, nullptr},
      {0x1000, 0xfffffff0, 0x10, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vma << " " << r.lma << " " << r.size);
    TearDown();
    SetUp();
    section(".s", r.vma, r.lma, r.size);
    std::string err = check();
    if (r.message)
      EXPECT_NE(err.find(r.message), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
}

}  // namespace

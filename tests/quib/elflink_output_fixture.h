// A test fixture for the ELF linker's tables: an elf32-sparc output in a fresh
// temporary file, its ELF link table and a link context for an executable,
// released again after each test.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/elflink/elflink.h"

namespace elflinktest {

class elf_output_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ek-elflink-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    output = quib_open_for_writing(path.c_str(), "elf32-sparc");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(quib_format_set(output, QUIB_FORMAT_OBJECT));
    table = static_cast<elf_link_table*>(elf_link_table_create(output));
    ASSERT_NE(table, nullptr);
    link = quib_link_context{};
    link.output = output;
    link.link_table = table;
    link.output_kind = QUIB_OUTPUT_EXECUTABLE;
  }
  void TearDown() override {
    if (output) {
      table->release_fn(output);
      quib_close_without_writing(output);
    }
    unlink(path.c_str());
  }
  elf_link_sym* entry(const char* name) {
    return static_cast<elf_link_sym*>(quib_link_table_lookup(table, name, true, true, false));
  }
  std::string path;
  quib* output = nullptr;
  elf_link_table* table = nullptr;
  quib_link_context link{};
};

}  // namespace elflinktest

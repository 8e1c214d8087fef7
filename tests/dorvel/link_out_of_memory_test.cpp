// The CTF link running out of memory.  This program's operator new fails on
// request, but only where the library has set the new-handler aside (where a
// handler would end the program, as ek's does): the merge and the
// serialization are run with each of their allocations failing in turn and
// must fail with an out-of-memory error, or absorb the failure, and leave
// nothing behind (LeakSanitizer looks at exit); and ek, running the same
// link in this process, warns and writes its output without CTF.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <new>

#include "dorvel/ctf_files.h"
#include "ek/driver/ekmain.h"

namespace {

// Allocations to let through before one fails, while armed.
long allocations_left = -1;
// Allocations seen while armed.
long allocations_seen = 0;

void* allocate(size_t size) {
  if (allocations_left >= 0 && !std::get_new_handler()) {
    allocations_seen++;
    if (allocations_left-- == 0) throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = malloc(size ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

using namespace ctftest;

// Outside the library a failing allocation is a real one: the test cannot go on.
void outside_the_library() { abort(); }

// While alive, the allocation after `left` more inside the library fails.
struct failing_allocation {
  std::new_handler saved;
  explicit failing_allocation(long left) : saved(std::set_new_handler(outside_the_library)) {
    allocations_seen = 0;
    allocations_left = left;
  }
  ~failing_allocation() {
    allocations_left = -1;
    std::set_new_handler(saved);
  }
};

constexpr ctf_encoding int32{CTF_INT_SIGNED, 0, 32};
constexpr ctf_encoding char8{CTF_INT_SIGNED | CTF_INT_CHAR, 0, 8};

// A unit with struct s {int a; <member> b;}, a pointer to it, and a variable
// and a data symbol of that type.
std::vector<unsigned char> unit(const char* cu, const ctf_encoding& member) {
  int err = 0;
  ctf_dict* d = ctf_new_writable_dict(&err);
  ctf_set_cu_name(d, cu);
  ctf_id_t i = ctf_add_integer_type(d, CTF_ADD_ROOT, "int", &int32);
  ctf_id_t m = member.cte_bits == 32 ? i : ctf_add_integer_type(d, CTF_ADD_ROOT, "char", &member);
  ctf_id_t s = ctf_add_struct_type(d, CTF_ADD_ROOT, "s");
  ctf_add_member_aligned(d, s, "a", i);
  ctf_add_member_aligned(d, s, "b", m);
  ctf_id_t p = ctf_add_pointer_type(d, CTF_ADD_ROOT, s);
  ctf_define_variable(d, "v", p);
  ctf_add_object_symbol(d, "o", s);
  std::vector<unsigned char> bytes = serialize(d);
  ctf_dict_close(d);
  return bytes;
}

class LinkOutOfMemory : public CtfFiles {
 protected:
  void TearDown() override { ctf_state_reset(); }
};

TEST_F(LinkOutOfMemory, EveryAllocationOfTheMergeAndTheSerializationMayFail) {
  const std::vector<unsigned char> inputs[] = {unit("a.c", int32), unit("b.c", char8), unit("c.c", int32)};
  for (int flags : {0, CTF_LINK_FLAG_SHARE_DUPLICATED}) {
    long k = 0;
    for (;; k++) {
      int err = 0;
      ctf_dict* output = ctf_new_writable_dict(&err);
      ASSERT_NE(output, nullptr);
      int i = 0;
      for (const auto& bytes : inputs) {
        ctf_section_view view{".ctf", bytes.data(), bytes.size(), 1};
        ASSERT_EQ(ctf_link_add_input(output, ctf_arc_bufopen(&view, nullptr, nullptr, &err),
                                     ("input" + std::to_string(i++)).c_str()),
                  0);
      }
      int merged;
      unsigned char* written = nullptr;
      size_t size = 0;
      bool struck;
      {
        failing_allocation fail(k);
        merged = ctf_link_merge(output, flags);
        if (merged == 0) written = ctf_link_serialize(output, &size, 4096);
        struck = allocations_seen > k;
      }
      if (!struck) {
        // Every allocation went through: the link as it is without failures.
        EXPECT_EQ(merged, 0);
        EXPECT_NE(written, nullptr);
        free(written);
        ctf_dict_close(output);
        break;
      }
      // The failure ends the step with error 12 (11 from the type adders),
      // unless the library made do without.
      if (merged < 0 || !written) {
        int error = ctf_last_error(output);
        EXPECT_TRUE(error == CTF_SYS_ENOMEM || error == CTF_SYS_EAGAIN) << "allocation " << k << ": " << error;
      }
      free(written);
      ctf_dict_close(output);
      ctf_state_reset();
    }
    EXPECT_GT(k, 100) << "flags " << flags;
  }
}

TEST_F(LinkOutOfMemory, EkWarnsAndWritesTheOutputWithoutCtf) {
  compile("a", "int a_value = 1;\n");
  compile("b", "int b_value = 2;\n");
  put("a.ctf", unit("a.c", int32));
  put("b.ctf", unit("b.c", char8));
  inject("a.o", "a.ctf", "a-ctf.o");
  inject("b.o", "b.ctf", "b-ctf.o");
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The link in this process, with the allocation after `left` failing: its status and what it printed.
  auto link = [&](long left, bool* struck) {
    std::vector<std::string> words = {"ek", "-r", "-o", "out.o", "a-ctf.o", "b-ctf.o"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status;
    {
      failing_allocation fail(left);
      status = ek_link(static_cast<int>(words.size()), argv.data());
      *struck = left >= 0 && allocations_seen > left;
    }
    std::string printed = testing::internal::GetCapturedStderr();
    ctf_state_reset();
    return std::pair{status, printed};
  };
  bool struck = false;
  // How many allocations the library makes in this link.
  auto [status, printed] = link(1L << 40, &struck);
  long total = allocations_seen;
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed, "");
  ASSERT_GT(total, 100);
  EXPECT_EQ(ctf_sections("out.o"), 1);
  int link_failures = 0;
  for (long left = 0; left < total; left += total / 40 + 1) {
    SCOPED_TRACE("allocation " + std::to_string(left) + " of " + std::to_string(total));
    auto [status, printed] = link(left, &struck);
    ASSERT_TRUE(struck);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed.find("internal error"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("out of memory allocating"), std::string::npos) << printed;
    int sections = ctf_sections("out.o");
    EXPECT_LE(sections, 1);
    if (printed.find("warning: CTF linking failed; output will have no CTF section: Cannot allocate memory") !=
        std::string::npos) {
      link_failures++;
      EXPECT_EQ(sections, 0) << printed;
    }
  }
  EXPECT_GT(link_failures, 0);
  EXPECT_EQ(chdir(here), 0);
  free(here);
}

}  // namespace

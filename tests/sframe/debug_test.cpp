// SFRAME_DEBUG output.  The switch is read once, by the first decode of the
// process, so each case runs in a child process of its own and the standard
// error it wrote is compared.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "sframe/sframe-internal.h"
#include "tests/sframe/sframe_builder.h"

using namespace sframe_test;

namespace {

constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Runs body in a child process and returns what it wrote to standard error.
std::string child_stderr(void (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    // Another test of this process may have decoded first and fixed the
    // switch before the fork: the child reads the environment afresh.
    sframe_debug_reset();
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[child failed]";
  return out;
}

section_plan two_fres() {
  section_plan s;
  s.fdes = {{0x10, 0x20, 0, 0, {{0, fre_info(1, 0), {8}}, {4, fre_info(2, 1), {16, -8}}}}};
  return s;
}

// Decodes a foreign-order section, reads its second FRE and writes it again
// in the other order.
void decode_and_encode() {
  section_plan s = two_fres();
  std::vector<uint8_t> b = build(s, !host_big);
  int err;
  sframe_decoder_ctx* d = sframe_decode(b.data(), b.size(), &err);
  sframe_frame_row_entry fre;
  if (!d || sframe_decoder_fre_at(d, 0, 1, &fre) != 0) _exit(1);
  sframe_decoder_release(&d);
  s.abi = host_big ? 2 : SFRAME_ABI_BIG_ENDIAN;
  sframe_encoder_ctx* e = encode(s);
  size_t size;
  if (!e || !sframe_encoder_serialize(e, &size, &err)) _exit(1);
  sframe_encoder_release(&e);
}

}  // namespace

TEST(SframeDebug, LinesForHeaderAndEveryFre) {
  std::string out = child_stderr([] {
    setenv("SFRAME_DEBUG", "1", 1);
    decode_and_encode();
  });
  // The magic as found, before the byte swap.
  std::string want =
      "sframe_decode: magic=0xe2de version=2 flags=0\n"
      // converting the two FREs
      "offset_size =  1\n"
      "offset_size =  2\n"
      "20 total fidx size\n"
      "9 total fre bytes\n"
      // reading the second FRE walks over the first
      "offset_size =  1\n"
      "offset_size =  2\n"
      // writing both, then converting them to the other order
      "offset_size =  1\n"
      "offset_size =  2\n"
      "offset_size =  1\n"
      "offset_size =  2\n";
  EXPECT_EQ(out, want);
}

TEST(SframeDebug, SwitchIsReadOnlyByTheFirstDecode) {
  std::string out = child_stderr([] {
    unsetenv("SFRAME_DEBUG");
    std::vector<uint8_t> b = build(section_plan{}, host_big);
    int err;
    sframe_decoder_ctx* d = sframe_decode(b.data(), b.size(), &err);
    sframe_decoder_release(&d);
    setenv("SFRAME_DEBUG", "1", 1);
    decode_and_encode();
  });
  EXPECT_EQ(out, "");
}

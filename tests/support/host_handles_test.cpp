// The host-handle owners close what they hold, once, and hand it over on release or move.
#include "support/host-handles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

// F_GETFD returns -1 for a descriptor that is not open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(HostHandles, DescriptorOwnerClosesUnlessReleased) {
  std::string path = ektest::scratch_dir("host-handles") + "/f";
  int err = 0;
  int fd = host_open_write(path.c_str(), false, &err);
  ASSERT_GE(fd, 0);
  {
    host_fd_owner owner(fd);
    // The move leaves owner empty, so only moved closes fd when the scope ends.
    host_fd_owner moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(fd, moved.get());
  }
  EXPECT_FALSE(fd_open(fd));

  fd = host_open_read(path.c_str(), &err);
  ASSERT_GE(fd, 0);
  {
    host_fd_owner owner(fd);
    // release returns the descriptor without closing it, so the test closes it itself.
    EXPECT_EQ(fd, owner.release());
  }
  EXPECT_TRUE(fd_open(fd));
  host_close(fd);
}

TEST(HostHandles, StreamOwnerFlushesOnCloseAndClosesOnScopeExit) {
  std::string path = ektest::scratch_dir("host-handles") + "/s";
  {
    host_stream_owner out(fopen(path.c_str(), "wb"));
    ASSERT_TRUE(out);
    fputs("abc", out.get());
    // close returns true on success and leaves the owner empty; on an empty owner it also returns
    // true.
    EXPECT_TRUE(out.close());
    EXPECT_FALSE(out);
    EXPECT_TRUE(out.close());  // nothing left to close
  }
  host_stream_owner in(fopen(path.c_str(), "rb"));
  ASSERT_TRUE(in);
  char buf[4] = {};
  EXPECT_EQ(3u, fread(buf, 1, 3, in.get()));
  EXPECT_STREQ("abc", buf);
  int fd = fileno(in.get());
  // reset closes the stream, so its descriptor is closed too.
  in.reset();
  EXPECT_FALSE(fd_open(fd));
}

}  // namespace

// The buffered descriptor stream behind every file the library opens by name:
// whatever order reads, writes and seeks come in, the file and every read
// must be what plain positioned reads and writes would have given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "quib/core/file-stream.h"
#include "support/host.h"
#include "testutil.h"

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected file: bytes written at a position, zeros in any gap.
void model_write(std::string* model, uint64_t at, const std::string& bytes) {
  if (model->size() < at + bytes.size()) model->resize(at + bytes.size(), '\0');
  model->replace(at, bytes.size(), bytes);
}

std::string model_read(const std::string& model, uint64_t at, uint64_t count) {
  if (at >= model.size()) return "";
  return model.substr(at, count);
}

std::string stream_read(quib_file_stream* s, uint64_t count) {
  std::string got(count, '\0');
  int64_t n = quib_file_stream_read(s, got.data(), count);
  if (n < 0) return "<error>";
  got.resize(static_cast<size_t>(n));
  return got;
}

TEST(FileStream, MixedOperationsMatchPositionedIo) {
  // Sizes around the 64 KiB window and write runs, positions in a few
  // interleaved regions (as an output's sections are written) and anywhere.
  const uint64_t sizes[] = {1, 3, 60, 700, 4096, 65535, 65536, 70000, 200000};
  std::mt19937 random(20261216);
  std::string dir = ektest::scratch_dir("file_stream");
  for (int round = 0; round < 20; round++) {
    std::string path = dir + "/f" + std::to_string(round);
    quib_file_stream* s = quib_file_stream_open(path.c_str(), "w+b");
    ASSERT_NE(s, nullptr);
    std::string model;
    uint64_t region[24] = {};
    for (int r = 0; r < 24; r++) region[r] = static_cast<uint64_t>(r) * 50000;
    // Odd rounds rarely read (a read sends every buffered byte), so that
    // buffered writes overlap each other and must land in order.
    bool overwrite = round % 2 == 1;
    for (int op = 0; op < 400; op++) {
      int kind = static_cast<int>(random() % 10);
      if (overwrite && kind >= 8 && random() % 20 != 0) kind = 7;
      uint64_t count = sizes[random() % (kind < 8 ? 6 : 9)] % (1 + random() % 70000) + 1;
      uint64_t at;
      if (kind < 5) {
        // Appends to one of the regions: the pattern runs are built for.
        int r = static_cast<int>(random() % 24);
        at = region[r];
        region[r] += count;
      } else {
        at = overwrite ? random() % 150000 : random() % (model.size() + 100000);
      }
      ASSERT_EQ(quib_file_stream_seek(s, static_cast<int64_t>(at), 0), 0);
      uint64_t moved;
      if (kind < 8) {
        std::string bytes(count, '\0');
        for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
        ASSERT_EQ(quib_file_stream_write(s, bytes.data(), count), static_cast<int64_t>(count));
        model_write(&model, at, bytes);
        moved = count;
      } else {
        std::string expected = model_read(model, at, count);
        ASSERT_EQ(stream_read(s, count), expected) << "round " << round << " op " << op;
        moved = expected.size();
      }
      ASSERT_EQ(quib_file_stream_tell(s), static_cast<int64_t>(at + moved));
    }
    ASSERT_EQ(quib_file_stream_close(s), 0);
    ASSERT_EQ(file_bytes(path), model) << "round " << round;
  }
}

TEST(FileStream, ReadsAcrossWindowsAndPastTheEnd) {
  std::string dir = ektest::scratch_dir("file_stream_read");
  std::string path = dir + "/in";
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << content;
  quib_file_stream* s = quib_file_stream_open(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  struct {
    int64_t at;
    uint64_t count;
  } reads[] = {{65530, 12},     {0, 52},     {199990, 20}, {131072, 65536},
               {70000, 130000}, {200000, 1}, {250000, 8},  {5, 70000}};
  for (const auto& r : reads) {
    ASSERT_EQ(quib_file_stream_seek(s, r.at, 0), 0);
    EXPECT_EQ(stream_read(s, r.count), model_read(content, static_cast<uint64_t>(r.at), r.count)) << r.at;
  }
  // A relative seek moves from the position the read left.
  ASSERT_EQ(quib_file_stream_seek(s, 10, 0), 0);
  ASSERT_EQ(stream_read(s, 4), content.substr(10, 4));
  ASSERT_EQ(quib_file_stream_seek(s, -8, 1), 0);
  EXPECT_EQ(stream_read(s, 4), content.substr(6, 4));
  EXPECT_EQ(quib_file_stream_seek(s, -100, 1), -1);
  // Writing a file opened for reading fails with the host's error.
  EXPECT_EQ(quib_file_stream_write(s, "x", 1), 1);  // buffered: the failure shows when it is sent
  EXPECT_EQ(quib_file_stream_close(s), -1);
  EXPECT_EQ(file_bytes(path), content);
  EXPECT_EQ(quib_file_stream_open((dir + "/missing").c_str(), "rb"), nullptr);
}

// The stream keeps what its open learned of the file (the look that refuses
// a directory), so that the cache maps a file and the link knows which file
// it is without asking the host again: a regular file's size and identity, a
// pipe as a pipe; a later change on disk leaves it.
TEST(FileStream, StatusIsTheOpenedFiles) {
  std::string dir = ektest::scratch_dir("file_stream_status");
  std::string path = dir + "/in";
  std::ofstream(path, std::ios::binary) << std::string(1234, 'x');
  quib_file_stream* s = quib_file_stream_open(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  const host_file_status& st = quib_file_stream_status(s);
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.is_regular);
  EXPECT_FALSE(st.is_pipe);
  EXPECT_EQ(st.size, 1234u);
  host_file_info on_disk{};
  ASSERT_TRUE(host_stat_info(path.c_str(), &on_disk));
  const host_file_info& info = quib_file_stream_info(s);
  EXPECT_EQ(info.device, on_disk.device);
  EXPECT_EQ(info.inode, on_disk.inode);
  EXPECT_TRUE(host_mode_is_regular(info.mode));
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(quib_file_stream_close(s), 0);

  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  s = quib_file_stream_open(fifo.c_str(), "r+b");  // read and write: the open does not wait
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(quib_file_stream_status(s).is_pipe);
  EXPECT_FALSE(quib_file_stream_status(s).is_regular);
  EXPECT_EQ(quib_file_stream_close(s), 0);

  errno = 0;
  EXPECT_EQ(quib_file_stream_open(dir.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace

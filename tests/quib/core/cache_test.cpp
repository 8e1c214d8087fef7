// The open-file cache: never more than ten cacheable host files open, the least
// recently used one closed first and reopened transparently at its position;
// files on a caller's descriptor are never closed by it; files opened only for
// reading are mapped at their first read and never reopened to be read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

std::vector<std::string> make_files(const std::string& dir, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; i++) {
    std::string p = dir + "/in" + std::to_string(i);
    std::ofstream(p, std::ios::binary) << "file" << i << "-0123456789";
    paths.push_back(p);
  }
  return paths;
}

std::string read_n(quib* f, uint64_t n) {
  std::string s(n, '\0');
  int64_t got = quib_io_read(s.data(), n, f);
  if (got < 0) return "<error>";
  s.resize(static_cast<size_t>(got));
  return s;
}

// A file of `size` bytes, holes but for "start<d>" at its start and "end<d>"
// at its end (d the last digit of i), opened for reading.
quib* open_marked(const std::string& dir, size_t i, uint64_t size) {
  std::string p = dir + "/big" + std::to_string(i);
  {
    std::ofstream out(p, std::ios::binary);
    out << "start" << i % 10;
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "end" << i % 10;
  }
  return quib_open_for_reading(p.c_str(), nullptr);
}

// `count` such files of one size; an empty list when one cannot be opened.
std::vector<quib*> open_marked_files(const std::string& dir, size_t count, uint64_t size) {
  std::vector<quib*> files;
  for (size_t i = 0; i < count; i++) {
    files.push_back(open_marked(dir, i, size));
    if (!files.back()) return {};
  }
  return files;
}

// Reads both marks of such a file.
void expect_marks(quib* f, size_t i, uint64_t size) {
  ASSERT_EQ(quib_io_seek(f, 0, 0), 0);
  EXPECT_EQ(read_n(f, 6), "start" + std::to_string(i % 10));
  ASSERT_EQ(quib_io_seek(f, static_cast<int64_t>(size - 4), 0), 0);
  EXPECT_EQ(read_n(f, 4), "end" + std::to_string(i % 10));
}

TEST(QuibCache, ElevenInputsKeepAtMostTenOpen) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cache");
  std::vector<std::string> paths = make_files(dir, 11);
  int base = open_fd_count();
  std::vector<quib*> files;
  for (int i = 0; i < 11; i++) {
    // Open for writing too, so that the cache reads them through their streams.
    quib* f = quib_open_stream_by_name(paths[i].c_str(), nullptr, "r+b", -1);
    ASSERT_NE(f, nullptr);
    files.push_back(f);
    EXPECT_EQ(read_n(f, 5), "file" + std::to_string(i).substr(0, 1)) << i;
    EXPECT_LE(open_fd_count(), base + 10);
  }
  EXPECT_EQ(quib_cache_open_count(), 10u);
  EXPECT_EQ(open_fd_count(), base + 10);
  EXPECT_EQ(files[0]->stream, nullptr);
  EXPECT_TRUE(files[0]->flags & QUIB_F_CLOSED_BY_CACHE);
  EXPECT_EQ(files[0]->position, 5u);  // saved when it was closed

  // Reading the first file again reopens it where it was and closes the least
  // recently used of the others.
  EXPECT_EQ(read_n(files[0], 4), "-012");
  EXPECT_NE(files[0]->stream, nullptr);
  EXPECT_FALSE(files[0]->flags & QUIB_F_CLOSED_BY_CACHE);
  EXPECT_EQ(files[1]->stream, nullptr);
  EXPECT_EQ(quib_cache_open_count(), 10u);
  EXPECT_EQ(open_fd_count(), base + 10);
  EXPECT_EQ(read_n(files[1], 3), "-01");
  EXPECT_EQ(files[2]->stream, nullptr);

  // tell and flush do not reopen a closed file.
  EXPECT_EQ(quib_io_tell(files[2]), 5u);
  EXPECT_EQ(files[2]->stream, nullptr);
  EXPECT_EQ(quib_io_flush(files[2]), 0);
  EXPECT_EQ(files[2]->stream, nullptr);
  // An absolute seek reopens it.
  ASSERT_EQ(quib_io_seek(files[2], 0, 0), 0);
  EXPECT_EQ(read_n(files[2], 5), "file2");

  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ(quib_cache_open_count(), 0u);
  EXPECT_EQ(open_fd_count(), base);
}

TEST(QuibCache, ReadOnlyInputsAreReadFromTheirMappingAfterTheirStreamsClose) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachemap");
  std::vector<std::string> paths = make_files(dir, 12);
  int base = open_fd_count();
  std::vector<quib*> files;
  for (int i = 0; i < 12; i++) {
    quib* f = quib_open_for_reading(paths[i].c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    files.push_back(f);
    EXPECT_EQ(read_n(f, 5), "file" + std::to_string(i).substr(0, 1)) << i;
  }
  EXPECT_EQ(files[0]->stream, nullptr);
  EXPECT_EQ(files[1]->stream, nullptr);
  EXPECT_EQ(open_fd_count(), base + 10);
  // Reads, seeks and tells of closed files: the bytes come from the mapping,
  // and nothing is reopened.
  EXPECT_EQ(read_n(files[0], 4), "-012");
  EXPECT_EQ(quib_io_tell(files[0]), 9u);
  ASSERT_EQ(quib_io_seek(files[1], 1, 0), 0);
  EXPECT_EQ(read_n(files[1], 4), "ile1");
  ASSERT_EQ(quib_io_seek(files[1], -2, 1), 0);
  EXPECT_EQ(read_n(files[1], 3), "e1-");
  EXPECT_EQ(files[0]->stream, nullptr);
  EXPECT_EQ(files[1]->stream, nullptr);
  EXPECT_EQ(open_fd_count(), base + 10);
  // The end of the file and positions before its start behave as a stream's.
  ASSERT_EQ(quib_io_seek(files[0], 14, 0), 0);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(read_n(files[0], 8), "89");
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(read_n(files[0], 1), "");
  EXPECT_EQ(quib_io_seek(files[0], -100, 1), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(quib_io_tell(files[0]), 16u);
  // The bytes stay readable after the file under the name is gone.
  ASSERT_EQ(unlink(paths[1].c_str()), 0);
  ASSERT_EQ(quib_io_seek(files[1], 0, 0), 0);
  EXPECT_EQ(read_n(files[1], 5), "file1");
  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ(open_fd_count(), base);
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibCache, MappedBytesGivenBackAreReadAgainFromTheFile) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cacheresident");
  // Two files larger together than the resident limit, holes but for marks.
  const uint64_t size = QUIB_CACHE_RESIDENT_BYTES / 2 + 4096;
  std::vector<quib*> files = open_marked_files(dir, 2, size);
  ASSERT_FALSE(files.empty());
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < 2; i++) expect_marks(files[i], i, size);
  }
  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
}

// Many files over the limit, read round after round: the pages go back in runs
// of files mapped side by side, and every read still finds its file's bytes.
TEST(QuibCache, PagesGoBackInRunsAndAreReadAgain) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cacheruns");
  // Smaller than the slack given back at once: each give-back takes several.
  const uint64_t size = QUIB_CACHE_RESIDENT_BYTES / 64 + 100;
  std::vector<quib*> files = open_marked_files(dir, 100, size);
  ASSERT_FALSE(files.empty());
  for (int round = 0; round < 3; round++) {
    uint64_t resident = 0;
    for (size_t i = 0; i < files.size(); i++) {
      expect_marks(files[i], i, size);
      if (round == 2 && i % 3 == 0) quib_cache_reading_done(files[i]);
      resident = 0;
      for (quib* f : files) resident += f->resident ? f->mapped_size : 0;
      EXPECT_LE(resident, QUIB_CACHE_RESIDENT_BYTES) << round << " " << i;
    }
    EXPECT_GT(resident, QUIB_CACHE_RESIDENT_BYTES / 2) << round;
  }
  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
}

// The mappings of the files under dir (the host names them by canonical path).
int mappings_under(const std::string& dir) {
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return -1;
  std::string prefix = std::string(real) + "/";
  free(real);
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(prefix) != std::string::npos) n++;
  return n;
}

// Closed files' mappings end in runs of neighbours: a file opened and read
// between the closings finds its own bytes, and once the cache is reset no
// closed file is mapped any more.
TEST(QuibCache, ClosedFilesAreUnmappedInRuns) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cacheunmap");
  const uint64_t size = 3 * 4096 + 100;
  std::vector<quib*> files = open_marked_files(dir, 12, size);
  ASSERT_FALSE(files.empty());
  for (size_t i = 0; i < files.size(); i++) expect_marks(files[i], i, size);
  EXPECT_EQ(mappings_under(dir), 12);
  // In order, then one out of order, then the rest in reverse.
  for (size_t i : {0, 1, 2, 3, 7}) EXPECT_TRUE(quib_close_without_writing(files[i]));
  quib* late = open_marked(dir, 20, size);
  ASSERT_NE(late, nullptr);
  expect_marks(late, 20, size);
  for (size_t i : {4, 5, 6}) expect_marks(files[i], i, size);
  for (size_t i : {11, 10, 9, 8, 6, 5, 4}) EXPECT_TRUE(quib_close_without_writing(files[i]));
  expect_marks(late, 20, size);
  EXPECT_TRUE(quib_close_without_writing(late));
  _quib_cache_reset();
  EXPECT_EQ(mappings_under(dir), 0);
}

// Bytes read in place: a mapped file's bytes at any offset inside it, a
// member's inside its window; none before the file is mapped, past its end or
// past the member's.
TEST(QuibCache, ViewsOfMappedBytes) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cacheview");
  const uint64_t size = 2 * 4096 + 10;
  quib* f = open_marked(dir, 3, size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(quib_io_view(f, 0, 6), nullptr);  // not read yet, so not mapped
  expect_marks(f, 3, size);
  uint64_t position = f->position;
  auto viewed = [](const uint8_t* p, size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "<none>";
  };
  EXPECT_EQ(viewed(quib_io_view(f, 0, 6), 6), "start3");
  EXPECT_EQ(viewed(quib_io_view(f, size - 4, 4), 4), "end3");
  EXPECT_EQ(quib_io_view(f, size - 4, 5), nullptr);
  EXPECT_EQ(quib_io_view(f, size + 1, 0), nullptr);
  EXPECT_EQ(quib_io_view(f, UINT64_MAX, 2), nullptr);
  EXPECT_EQ(f->position, position);

  quib* member = _quib_new_contained_object(f);
  ASSERT_NE(member, nullptr);
  member->origin = size - 8;
  auto* h = static_cast<quib_member_header*>(calloc(1, sizeof(quib_member_header)));
  ASSERT_NE(h, nullptr);
  h->parsed_size = 6;
  h->raw = h->raw_header;
  memset(h->raw_header, ' ', 60);
  h->raw_header[58] = '`';
  h->raw_header[59] = '\n';
  member->member_header = h;
  EXPECT_EQ(viewed(quib_io_view(member, 4, 2), 2), "en");
  EXPECT_EQ(quib_io_view(member, 4, 3), nullptr);  // past the member, though inside the file
  EXPECT_EQ(quib_io_view(member, 7, 0), nullptr);
  EXPECT_TRUE(quib_close_without_writing(member));
  EXPECT_TRUE(quib_close_without_writing(f));
}

// Files their reader is done with keep their pages until a slack's worth of
// them is done, then give them back together; over the resident limit they go
// first.  Any file's bytes are read again after its pages went back.
TEST(QuibCache, FilesTheReaderIsDoneWithGiveTheirPagesBackFirst) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachedone");
  const uint64_t limit = QUIB_CACHE_RESIDENT_BYTES;
  const uint64_t slack = QUIB_CACHE_RESIDENT_SLACK;
  // Four quarters of the slack, half the limit, half the slack, and one that
  // goes over the limit with the two before it.
  const uint64_t sizes[] = {
      slack / 4, slack / 4, slack / 4, slack / 4, limit / 2, slack / 2, limit / 2 + slack / 2 + 4096};
  std::vector<quib*> files;
  for (uint64_t size : sizes) {
    files.push_back(open_marked(dir, files.size(), size));
    ASSERT_NE(files.back(), nullptr);
  }
  auto read_marks = [&](size_t i) {
    expect_marks(files[i], i, sizes[i]);
    EXPECT_EQ(files[i]->resident, 1u) << i;
  };
  auto resident = [&](size_t i) { return files[i]->resident; };
  for (size_t i = 0; i < 4; i++) read_marks(i);
  for (size_t i : {0, 1, 0, 2}) quib_cache_reading_done(files[i]);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(resident(i), 1u) << i;
  quib_cache_reading_done(files[3]);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(resident(i), 0u) << i;
  // The last file goes over the limit: the done one gives its pages back
  // first, then the one read just before the last.
  read_marks(5);
  quib_cache_reading_done(files[5]);
  EXPECT_EQ(resident(5), 1u);
  read_marks(4);
  read_marks(6);
  EXPECT_EQ(resident(5), 0u);
  EXPECT_EQ(resident(4), 0u);
  // Done, then read again: the file is back among those still to be read.
  quib_cache_reading_done(files[6]);
  read_marks(6);
  EXPECT_EQ(files[6]->read_done, 0u);
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 0}) read_marks(i);
  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
}

TEST(QuibCache, CallerDescriptorsAreNeverClosed) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachefd");
  std::vector<std::string> paths = make_files(dir, 13);
  std::vector<quib*> files;
  for (int i = 0; i < 11; i++) {
    int fd = open(paths[i].c_str(), O_RDONLY);
    quib* f = quib_open_descriptor(paths[i].c_str(), nullptr, fd);
    ASSERT_NE(f, nullptr);
    files.push_back(f);
  }
  // Beyond the limit: nothing can be closed, so the count exceeds it.
  EXPECT_EQ(quib_cache_open_count(), 11u);
  for (quib* f : files) EXPECT_NE(f->stream, nullptr);
  // Cacheable files join them; only those are ever closed.
  quib* c = quib_open_for_reading(paths[11].c_str(), nullptr);
  EXPECT_EQ(quib_cache_open_count(), 12u);
  EXPECT_EQ(read_n(files[0], 4), "file");
  quib* d = quib_open_for_reading(paths[12].c_str(), nullptr);
  EXPECT_EQ(c->stream, nullptr);
  EXPECT_NE(d->stream, nullptr);
  EXPECT_EQ(quib_cache_open_count(), 12u);
  EXPECT_EQ(read_n(c, 6), "file11");
  EXPECT_EQ(d->stream, nullptr);
  for (quib* f : files) EXPECT_NE(f->stream, nullptr);
  EXPECT_TRUE(quib_cache_close_all());
  EXPECT_EQ(quib_cache_open_count(), 0u);
  for (quib* f : files) EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_TRUE(quib_close_without_writing(c));
  EXPECT_TRUE(quib_close_without_writing(d));
}

TEST(QuibCache, WritingThroughTheCacheSurvivesAClose) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachewrite");
  std::string path = dir + "/out";
  quib* f = quib_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(quib_io_write("first-", 6, f), 6);
  ASSERT_TRUE(quib_cache_close(f));
  // Reopened "r+b" at the saved position: nothing written so far is lost.
  EXPECT_EQ(quib_io_write("second", 6, f), 6);
  EXPECT_TRUE(quib_close_without_writing(f));
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "first-second");
}

TEST(QuibCache, AFreshOutputReplacesAnOldFileInsteadOfWritingThroughIt) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachelink");
  std::string path = dir + "/out", other = dir + "/link";
  std::ofstream(path) << "old contents";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  quib* f = quib_open_for_writing(path.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(quib_io_write("new", 3, f), 3);
  EXPECT_TRUE(quib_close_without_writing(f));
  std::ifstream in(other);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "old contents");
}

TEST(QuibCache, AFailedReopenIsReported) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("cachegone");
  std::vector<std::string> paths = make_files(dir, 1);
  quib* f = quib_open_for_reading(paths[0].c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(quib_cache_close(f));
  ASSERT_EQ(unlink(paths[0].c_str()), 0);
  quibtest::capture_messages cap;
  char buf[4];
  EXPECT_EQ(quib_io_read(buf, 4, f), -1);
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "reopening " + paths[0] + ": No such file or directory");
  quib_stat st;
  EXPECT_EQ(quib_io_stat(f, &st), -1);
  EXPECT_TRUE(quib_close_without_writing(f));
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibCacheDeath, LookupsOfMemoryFilesAreInternalErrors) {
  quib* f = _quib_new_object();
  ASSERT_TRUE(quib_to_memory_writable(f));
  EXPECT_EXIT(quib_cache_lookup_worker(f, 0), testing::ExitedWithCode(1), "in quib_cache_lookup_worker");
  EXPECT_EXIT(quib_cache_io_ops.mmap(f, nullptr, 0, 0, 0, 0, nullptr, nullptr), testing::ExitedWithCode(1),
              "in cache_bmmap");
  quib_close_without_writing(f);
}

}  // namespace

// Descriptor life: identifiers, the ways of opening (path, host descriptor,
// host stream, callbacks, memory, archive members), renaming, closing with the
// executable bits, and reading a real SPARC object through the I/O layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/quib/quib_fakes.h"
#include "testutil.h"

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string read_through(quib* f) {
  std::string data;
  char buf[1000];
  int64_t n;
  while ((n = quib_io_read(buf, sizeof buf, f)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Object identifiers come from one running counter, with a second, downward-counting supply taken
// while quib_reserved_id_count is non-zero.
TEST(QuibDescriptor, IdentifiersAndReservedIdentifiers) {
  quibtest::library_state_scope state;
  quib* a = _quib_new_object();
  quib* b = _quib_new_object();
  // Ordinary objects take consecutive identifiers, so b is exactly one past a.
  EXPECT_EQ(b->id, a->id + 1);
  // With one reservation pending, the next object gets a negative identifier and uses up the
  // reservation, bringing the count back to 0. The ordinary counter is not advanced, so d still
  // follows b directly.
  quib_reserved_id_count = 1;
  quib* c = _quib_new_object();
  EXPECT_EQ(c->id, -1);
  EXPECT_EQ(quib_reserved_id_count, 0u);
  quib* d = _quib_new_object();
  EXPECT_EQ(d->id, b->id + 1);
  quib_reserved_id_count = 1;
  // A second reservation gives -2, not -1 again, so reserved identifiers keep counting downward
  // across uses.
  quib* e = _quib_new_object();
  EXPECT_EQ(e->id, -2);
  // Every object, reserved or not, starts with the unknown architecture, no shared descriptor
  // (-1), a 13-slot section table, an unknown format and no direction.
  for (quib* f : {a, b, c, d, e}) {
    EXPECT_EQ(f->arch, &quib_arch_unknown);
    EXPECT_EQ(f->shared_fd, -1);
    EXPECT_EQ(f->section_table.size, 13u);
    EXPECT_EQ(f->format, QUIB_FORMAT_UNKNOWN);
    EXPECT_EQ(f->direction, QUIB_DIR_NONE);
    // No target: closing must not call through it.
    EXPECT_TRUE(quib_close_without_writing(f));
  }
}

// Each fopen-style mode maps to a direction: "r" alone reads, "w" and "a" alone write, and any "+"
// gives both.
TEST(QuibDescriptor, ModesGiveDirections) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("modes");
  std::string path = dir + "/f";
  struct {
    const char* mode;
    uint8_t direction;
  } cases[] = {{"rb", QUIB_DIR_READ},  {"r+b", QUIB_DIR_BOTH}, {"w+b", QUIB_DIR_BOTH},
               {"wb", QUIB_DIR_WRITE}, {"ab", QUIB_DIR_WRITE}, {"a+", QUIB_DIR_BOTH}};
  for (const auto& c : cases) {
    // The file is rewritten before every case, because "wb" truncates it and "rb" and "r+b" need
    // it to exist.
    write_whole(path, "x");
    quib* f = quib_open_stream_by_name(path.c_str(), nullptr, c.mode, -1);
    ASSERT_NE(f, nullptr) << c.mode;
    EXPECT_EQ(f->direction, c.direction) << c.mode;
    // A file opened by name is marked as opened once and cacheable. A null target name leaves the
    // library's default target in place, which the scope sets to the fake ELF target.
    EXPECT_TRUE(f->opened_once);
    EXPECT_TRUE(f->cacheable);
    EXPECT_TRUE(f->target_defaulted);
    EXPECT_EQ(f->target, &quibtest::fake_elf_target());
    EXPECT_TRUE(quib_close_without_writing(f));
  }
}

TEST(QuibDescriptor, UnknownTargetOrMissingFileFailsCleanly) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("fail");
  // The error is cleared first, so the checks below see only the codes set by these calls.
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_open_for_reading((dir + "/none").c_str(), nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
  write_whole(dir + "/there", "x");
  // The file exists, so this failure can only come from the target name.
  EXPECT_EQ(quib_open_for_reading((dir + "/there").c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_TARGET);
  // The caller's descriptor is closed on failure.
  int fd = open((dir + "/there").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quib_open_descriptor((dir + "/there").c_str(), "no-such-target", fd), nullptr);
  // F_GETFD returns -1 on a descriptor that is no longer open, so this shows the library closed
  // the caller's descriptor even though the open failed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // The error is cleared so that later tests do not inherit it.
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibDescriptor, SparcObjectReadsTheSameThroughEveryOpener) {
  quibtest::default_target_scope scope;
  std::string path = ektest::fixture("chain.o");
  std::string direct = read_whole(path);
  // At least 52 bytes are needed, the size of the ELF32 file header read below.
  ASSERT_GT(direct.size(), 52u);

  quib* f = quib_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_through(f), direct);
  // After reading to the end, the position and the host size both equal the file's length.
  EXPECT_EQ(quib_io_tell(f), direct.size());
  EXPECT_EQ(quib_io_host_size(f), direct.size());
  // Header fields through the byte-order helpers.
  uint8_t ehdr[52];
  // An origin of 0 seeks from the start. The relative seeks in CallbackFiles use 1.
  ASSERT_EQ(quib_io_seek(f, 0, 0), 0);
  ASSERT_EQ(quib_io_read(ehdr, sizeof ehdr, f), 52);
  EXPECT_EQ(memcmp(ehdr,
                   "\x7f"
                   "ELF",
                   4),
            0);
  // e_type sits at offset 16 and e_machine at offset 18 of the header. They are read as big-endian
  // because the fixture is a big-endian SPARC object.
  EXPECT_EQ(quib_get_be16(ehdr + 18), 2u);  // EM_SPARC
  EXPECT_EQ(quib_get_be16(ehdr + 16), 1u);  // ET_REL
  EXPECT_TRUE(quib_close_file(f));

  // On a read-only host descriptor (a fixed "r+b" would fail here).
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A caller's read-only descriptor gives a read-only, non-cacheable file.
  quib* g = quib_open_descriptor(path.c_str(), nullptr, fd);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->direction, QUIB_DIR_READ);
  EXPECT_FALSE(g->cacheable);
  EXPECT_EQ(read_through(g), direct);
  EXPECT_TRUE(quib_close_without_writing(g));
  // Closing without writing still closes the caller's descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  FILE* s = fopen(path.c_str(), "rb");
  // A file opened from a host stream is neither cacheable nor counted as opened once. The test
  // never calls fclose on s.
  quib* h = quib_open_from_stream(path.c_str(), nullptr, s);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->cacheable);
  EXPECT_FALSE(h->opened_once);
  EXPECT_EQ(read_through(h), direct);
  EXPECT_TRUE(quib_close_without_writing(h));
}

TEST(QuibDescriptor, WritingOnACallersDescriptor) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("fdwrite");
  std::string path = dir + "/out";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // A caller's read-write descriptor opened for writing gets the write direction only, and is not
  // cacheable.
  quib* f = quib_open_descriptor_for_writing(path.c_str(), nullptr, fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->direction, QUIB_DIR_WRITE);
  EXPECT_FALSE(f->cacheable);
  EXPECT_EQ(quib_io_write("abc", 3, f), 3);
  EXPECT_TRUE(quib_close_without_writing(f));
  // The three bytes reach the file by the time the descriptor is closed without writing.
  EXPECT_EQ(read_whole(path), "abc");
}

// user_file is the fake stream behind the callback opener. It counts closes and stats so the test
// can check how often each callback runs.
struct user_file {
  std::string data;
  int closes = 0;
  int stats = 0;
};

// user_open returns its closure as the stream, so every later callback receives &u.
void* user_open(quib*, void* closure) { return closure; }
// user_pread is a positioned read that returns 0 at or past the end and shortens a read that runs
// over it. For example, pos 10 with count 4 on the 16-byte data copies "abcd".
int64_t user_pread(quib*, void* stream, void* buffer, uint64_t count, int64_t pos) {
  auto* u = static_cast<user_file*>(stream);
  if (pos < 0 || static_cast<uint64_t>(pos) >= u->data.size()) return 0;
  uint64_t n = std::min<uint64_t>(count, u->data.size() - static_cast<uint64_t>(pos));
  memcpy(buffer, u->data.data() + pos, n);
  return static_cast<int64_t>(n);
}
int user_close(quib*, void* stream) {
  static_cast<user_file*>(stream)->closes++;
  return 0;
}
// user_stat reports the data length as the size and counts its calls.
int user_stat(quib*, void* stream, quib_stat* st) {
  auto* u = static_cast<user_file*>(stream);
  u->stats++;
  st->size = u->data.size();
  return 0;
}
// An open callback that returns null makes quib_open_with_callbacks fail.
void* user_refuse(quib*, void*) { return nullptr; }

TEST(QuibDescriptor, CallbackFiles) {
  quibtest::default_target_scope scope;
  user_file u;
  u.data = "0123456789abcdef";
  quib* f = quib_open_with_callbacks("cb.o", nullptr, user_open, &u, user_pread, user_close, user_stat);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->direction, QUIB_DIR_READ);
  EXPECT_EQ(f->io_ops, &quib_callback_io_ops);
  char buf[8];
  // Seeking to 10 and reading 4 gives "abcd" and leaves the position at 14. A relative seek of -12
  // then moves it to 2, where the next two bytes are "23".
  ASSERT_EQ(quib_io_seek(f, 10, 0), 0);
  ASSERT_EQ(quib_io_read(buf, 4, f), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(quib_io_tell(f), 14u);
  ASSERT_EQ(quib_io_seek(f, -12, 1), 0);
  ASSERT_EQ(quib_io_read(buf, 2, f), 2);
  EXPECT_EQ(std::string(buf, 2), "23");
  // The callback file was opened only for reading, so a write returns -1.
  EXPECT_EQ(quib_io_write("x", 1, f), -1);
  // The host size comes from user_stat, which has run exactly once at this point.
  EXPECT_EQ(quib_io_host_size(f), 16u);
  EXPECT_EQ(u.stats, 1);

  // A member shares the archive's callback stream but does not close it.
  quib* m = _quib_new_contained_object(f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->stream, f->stream);
  EXPECT_TRUE(quib_close_without_writing(m));
  EXPECT_EQ(u.closes, 0);
  EXPECT_TRUE(quib_close_without_writing(f));
  EXPECT_EQ(u.closes, 1);

  // A refusing open fails even though no close or stat callbacks are given.
  EXPECT_EQ(quib_open_with_callbacks("none", nullptr, user_refuse, nullptr, user_pread, nullptr, nullptr), nullptr);
}

TEST(QuibDescriptor, MembersInheritFromTheirArchive) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("member");
  quib* lib = quib_open_for_writing((dir + "/lib.a").c_str(), nullptr);
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(lib->target_defaulted);
  // These three flags are set on the archive so the test can see which of them the member takes
  // over.
  lib->no_export = 1;
  lib->lto_output = 1;
  lib->has_armap = 1;
  quib* m = _quib_new_contained_object(lib);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->container, lib);
  // The member reads even though its archive was opened for writing. It takes no_export,
  // lto_output, the defaulted target and the target itself, but not has_armap.
  EXPECT_EQ(m->direction, QUIB_DIR_READ);
  EXPECT_TRUE(m->target_defaulted);
  EXPECT_TRUE(m->no_export);
  EXPECT_TRUE(m->lto_output);
  EXPECT_FALSE(m->has_armap);
  EXPECT_EQ(m->target, lib->target);
  quib_close_without_writing(m);
  quib_close_without_writing(lib);

  quib* mem = quib_create_object("mem.a", nullptr);
  // Once an archive has been moved to writable memory, it can no longer produce a contained
  // object. The attempt fails with the malformed-archive error.
  ASSERT_TRUE(quib_to_memory_writable(mem));
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(_quib_new_contained_object(mem), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_MALFORMED_ARCHIVE);
  quib_close_without_writing(mem);
  quib_set_error(QUIB_ERR_NONE);
}

// mode_of returns only the permission bits of the file's mode, masking out the file type.
uint32_t mode_of(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(QuibDescriptor, ClosingAWrittenExecutableAddsExecuteBits) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("exec");
  // A fixed umask of 022 makes the expected modes predictable. The old mask is restored at the end
  // of the test.
  mode_t old_mask = umask(022);
  struct {
    const char* name;
    uint32_t flags;
    uint32_t mode;
  } cases[] = {{"a.out", QUIB_F_EXEC, 0755}, {"lib.so", QUIB_F_DYNAMIC, 0755}, {"r.o", 0, 0644}};
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    quib* f = quib_open_for_writing(path.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
    // The mode is set to 0644 so every case starts from a known mode, whatever mode the open
    // created the file with.
    chmod(path.c_str(), 0644);
    f->flags |= c.flags;
    EXPECT_EQ(quib_io_write("data", 4, f), 4);
    // The counter is sampled so the test can check that closing calls the target's contents writer
    // exactly once.
    int writes = quibtest::fake_state().write_contents_calls;
    EXPECT_TRUE(quib_close_file(f));
    EXPECT_EQ(quibtest::fake_state().write_contents_calls, writes + 1);
    EXPECT_EQ(mode_of(path), c.mode) << c.name;
    EXPECT_EQ(read_whole(path), "data");
  }
  umask(old_mask);
}

TEST(QuibDescriptor, FailedWriteStillReleasesTheFile) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("failwrite");
  quib* f = quib_open_for_writing((dir + "/out").c_str(), nullptr);
  ASSERT_TRUE(quib_format_set(f, QUIB_FORMAT_OBJECT));
  f->flags |= QUIB_F_EXEC;
  // The fake's result is restored so that later tests see successful writes again.
  quibtest::fake_state().write_contents_result = false;
  EXPECT_FALSE(quib_close_file(f));
  quibtest::fake_state().write_contents_result = true;
  // The failed close still leaves no files open in the cache.
  EXPECT_EQ(quib_cache_open_count(), 0u);
}

TEST(QuibDescriptor, Renaming) {
  quibtest::default_target_scope scope;
  std::string dir = ektest::scratch_dir("rename");
  write_whole(dir + "/a", "abc");
  quib* f = quib_open_for_reading((dir + "/a").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->cacheable);
  // Renaming succeeds, and it stops the file from being cacheable.
  ASSERT_NE(quib_file_name_set(f, "renamed"), nullptr);
  EXPECT_STREQ(f->name, "renamed");
  EXPECT_FALSE(f->cacheable);
  quib_close_without_writing(f);

  quib* g = quib_open_for_reading((dir + "/a").c_str(), nullptr);
  // After the cache has closed the file, renaming it is refused as an invalid operation, and the
  // name stays the same.
  ASSERT_TRUE(quib_cache_close(g));
  EXPECT_TRUE(g->flags & QUIB_F_CLOSED_BY_CACHE);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_file_name_set(g, "other"), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(std::string(g->name), dir + "/a");
  quib_close_without_writing(g);
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibDescriptor, MemoryFileWrittenThenRead) {
  quibtest::default_target_scope scope;
  // Re-recognition probes the registry, where the default vector wins at once.
  quibtest::registry_scope registry({&quibtest::fake_elf_target()});
  quib* f = quib_create_object("mem.o", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->format, QUIB_FORMAT_OBJECT);
  // A created object has the object format but no direction until it is given memory.
  EXPECT_EQ(f->direction, QUIB_DIR_NONE);

  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(quib_memory_to_readable(f));  // not in memory yet
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);

  ASSERT_TRUE(quib_to_memory_writable(f));
  // Only the first move to writable memory succeeds. It sets the in-memory flag.
  EXPECT_FALSE(quib_to_memory_writable(f));  // only once
  EXPECT_TRUE(f->flags & QUIB_F_IN_MEMORY);
  EXPECT_EQ(quib_io_write("hello world", 11, f), 11);
  // These flags are set before the conversion to show which survive it: no_export stays, mtime_set
  // is cleared.
  f->no_export = 1;
  f->mtime_set = 1;
  // Turning the memory back into a readable file re-runs the target's object check once.
  int checks = quibtest::fake_state().check_object_calls;
  ASSERT_TRUE(quib_memory_to_readable(f));
  EXPECT_EQ(quibtest::fake_state().check_object_calls, checks + 1);
  EXPECT_EQ(f->direction, QUIB_DIR_READ);
  EXPECT_TRUE(f->target_defaulted);
  EXPECT_TRUE(f->no_export);
  EXPECT_FALSE(f->mtime_set);
  EXPECT_EQ(f->format, QUIB_FORMAT_OBJECT);
  EXPECT_EQ(f->arch, &quib_arch_unknown);
  ASSERT_EQ(quib_io_seek(f, 6, 0), 0);
  char buf[16];
  // Of the 11 bytes written, 5 remain after position 6, so the request for 16 returns only
  // "world".
  EXPECT_EQ(quib_io_read(buf, 16, f), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_FALSE(quib_memory_to_readable(f));  // open for reading now
  EXPECT_TRUE(quib_close_without_writing(f));
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibDescriptor, ReleasingCachedInfoKeepsTheName) {
  quibtest::default_target_scope scope;
  quib* f = quib_create_object("keep-me.o", nullptr);
  // Releasing the cached info frees the pool but keeps the name. A second release also succeeds.
  ASSERT_TRUE(_quib_release_cached_info(f));
  EXPECT_EQ(f->pool, nullptr);
  EXPECT_STREQ(f->name, "keep-me.o");
  EXPECT_TRUE(_quib_release_cached_info(f));
  EXPECT_TRUE(quib_close_without_writing(f));
}

}  // namespace

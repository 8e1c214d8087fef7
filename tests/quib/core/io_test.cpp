// The generic I/O layer: archive-member windows, the forced seek between writes
// and reads, memory files, size and time queries, lock hooks, and the generic
// reading of section contents.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "tests/quib/quib_fakes.h"

namespace {

// A stream whose operations record what the layer asks of them.
struct recorder {
  // Each read, write and seek is logged here in call order as text such as "seek 0 1", so a test
  // can compare the whole list against the sequence it expects.
  std::vector<std::string> calls;
  // Counts rec_stat calls, which shows whether the layer reused a remembered size or time or asked
  // the stream again.
  int stats = 0;
  uint64_t size = 100;
  // When nonzero, rec_seek fails and sets errno to this value, so tests can drive both seek error
  // mappings.
  int seek_errno = 0;
};

recorder* rec(quib* f) { return static_cast<recorder*>(f->stream); }
// Always fills with 'r' and reports the full count, so any short read comes from the layer's
// clipping; the member section test expects "rrrr".
int64_t rec_read(quib* f, void* buf, uint64_t count) {
  rec(f)->calls.push_back("read " + std::to_string(count));
  memset(buf, 'r', count);
  return static_cast<int64_t>(count);
}
int64_t rec_write(quib* f, const void*, uint64_t count) {
  rec(f)->calls.push_back("write " + std::to_string(count));
  return static_cast<int64_t>(count);
}
// Returns the layer's own position field instead of a stream offset, so quib_io_tell reflects only
// what the layer tracked.
int64_t rec_tell(quib* f) { return static_cast<int64_t>(f->position); }
int rec_seek(quib* f, int64_t offset, int whence) {
  rec(f)->calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(whence));
  if (rec(f)->seek_errno) {
    errno = rec(f)->seek_errno;
    return -1;
  }
  return 0;
}
int rec_close(quib*) { return 0; }
int rec_flush(quib*) { return 0; }
int rec_stat(quib* f, quib_stat* st) {
  rec(f)->stats++;
  *st = quib_stat{};
  st->size = rec(f)->size;
  // Bit 32 and the low bit are both set, so a result cut to 32 bits reads back as 1 in
  // ModificationTime.
  st->mtime = 0x100000001ll;
  return 0;
}
// Hands the requested offset back as the pointer, so a test can see which absolute offset the
// layer passed; a member offset of 5 comes back as 105.
void* rec_mmap(quib*, void*, uint64_t, int, int, int64_t offset, void**, uint64_t*) {
  return reinterpret_cast<void*>(offset);
}
// Aggregate initialisation fills the quib_io_ops slots in declaration order, so this list must
// follow that order.
const quib_io_ops recording_ops = {rec_read, rec_write, rec_tell, rec_seek, rec_close, rec_flush, rec_stat, rec_mmap};

// A fresh object backed by a recorder and open in both directions, so reads and writes are both
// allowed.
struct recorded_file {
  recorder r;
  quib* f;
  recorded_file() {
    f = _quib_new_object();
    f->stream = &r;
    f->io_ops = &recording_ops;
    f->direction = QUIB_DIR_BOTH;
  }
  // Members are destroyed after this body runs, so the recorder is still alive while the object
  // closes.
  ~recorded_file() { quib_close_without_writing(f); }
};

// Trace: write 3 moves the position to 3, the switch to reading forces a relative seek of 0, read
// 2 moves it to 5, and the switch back forces another, then write 1 ends at 6.
TEST(QuibIo, SwitchingBetweenWriteAndReadForcesASeek) {
  recorded_file rf;
  EXPECT_EQ(quib_io_write("abc", 3, rf.f), 3);
  char buf[4];
  EXPECT_EQ(quib_io_read(buf, 2, rf.f), 2);
  EXPECT_EQ(quib_io_write("z", 1, rf.f), 1);
  std::vector<std::string> expect = {"write 3", "seek 0 1", "read 2", "seek 0 1", "write 1"};
  EXPECT_EQ(rf.r.calls, expect);
  EXPECT_EQ(rf.f->position, 6u);
}

int64_t short_write(quib*, const void*, uint64_t count) { return static_cast<int64_t>(count / 2); }

// short_write reports half the request, so writing 4 bytes gives 2.
TEST(QuibIo, AShortWriteIsASystemError) {
  recorded_file rf;
  quib_io_ops ops = recording_ops;
  ops.write = short_write;
  rf.f->io_ops = &ops;
  quib_set_error(QUIB_ERR_NONE);
  errno = 0;
  EXPECT_EQ(quib_io_write("abcd", 4, rf.f), 2);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
  // The position advances only by the 2 bytes the stream accepted, not by the 4 requested.
  EXPECT_EQ(rf.f->position, 2u);
  rf.f->io_ops = &recording_ops;
  quib_set_error(QUIB_ERR_NONE);
}

// The stream is called only when the target differs from the current position; absolute 10 and
// then relative -4 leave the position at 6.
TEST(QuibIo, SeeksOnlyWhenThePositionMoves) {
  recorded_file rf;
  EXPECT_EQ(quib_io_seek(rf.f, 0, 0), 0);  // already there
  EXPECT_EQ(quib_io_seek(rf.f, 0, 1), 0);  // no movement
  EXPECT_EQ(quib_io_seek(rf.f, 10, 0), 0);
  EXPECT_EQ(quib_io_seek(rf.f, -4, 1), 0);
  std::vector<std::string> expect = {"seek 10 0", "seek -4 1"};
  EXPECT_EQ(rf.r.calls, expect);
  EXPECT_EQ(rf.f->position, 6u);
  EXPECT_EQ(quib_io_tell(rf.f), 6u);

  // A failed seek leaves the position at 6; EINVAL maps to a truncated-file error and any other
  // errno maps to a system-call error.
  rf.r.seek_errno = EINVAL;
  EXPECT_NE(quib_io_seek(rf.f, 50, 0), 0);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(rf.f->position, 6u);
  rf.r.seek_errno = EIO;
  EXPECT_NE(quib_io_seek(rf.f, 50, 0), 0);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_SYSTEM_CALL);
  quib_set_error(QUIB_ERR_NONE);
}

// Whence 2 is rejected before the stream is touched, and the failed assertion is reported on
// stderr with the source file name.
TEST(QuibIo, AWhenceOtherThanAbsoluteOrRelativeIsAnAssertion) {
  recorded_file rf;
  testing::internal::CaptureStderr();
  EXPECT_NE(quib_io_seek(rf.f, 0, 2), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion fail quib/core/io.cpp:"), std::string::npos);
  EXPECT_TRUE(rf.r.calls.empty());
  quib_set_error(QUIB_ERR_NONE);
}

// An object with no io_ops: read, write, seek and stat fail, with read setting the
// invalid-operation error, while tell, flush, host size and mtime give 0 and mmap gives (void*)-1.
TEST(QuibIo, NoStreamOperations) {
  quib* f = _quib_new_object();
  char buf[4];
  quib_stat st;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_io_read(buf, 4, f), -1);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(quib_io_write(buf, 4, f), -1);
  EXPECT_EQ(quib_io_seek(f, 1, 0), -1);
  EXPECT_EQ(quib_io_tell(f), 0u);
  EXPECT_EQ(quib_io_flush(f), 0);
  EXPECT_EQ(quib_io_stat(f, &st), -1);
  EXPECT_EQ(quib_io_mmap(f, nullptr, 1, 0, 0, 0, nullptr, nullptr), reinterpret_cast<void*>(-1));
  EXPECT_EQ(quib_io_host_size(f), 0u);
  EXPECT_EQ(quib_io_mtime(f), 0);
  quib_close_without_writing(f);
  quib_set_error(QUIB_ERR_NONE);
}

// An archive member: a window of 10 bytes at origin 100 of its archive.
struct member_fixture {
  recorded_file archive;
  quib* member;
  // Builds a member of the recorded archive at origin 100 with a header whose byte 58 takes z;
  // SizeLimits passes 'Z' there to get the larger limit.
  member_fixture(uint64_t size = 10, char z = '`') {
    member = _quib_new_contained_object(archive.f);
    member->origin = 100;
    auto* h = static_cast<quib_member_header*>(calloc(1, sizeof(quib_member_header)));
    h->parsed_size = size;
    h->raw = h->raw_header;
    memset(h->raw_header, ' ', 60);
    h->raw_header[58] = z;
    h->raw_header[59] = '\n';
    member->member_header = h;
  }
  // Only the member is closed here; the archive's recorded_file member closes after this body.
  ~member_fixture() { quib_close_without_writing(member); }
};

// Member offsets are relative: seeking to 4 puts the archive at 104, and a 32-byte read is clipped
// to 10 - 4 = 6 bytes.
TEST(QuibIo, MemberReadsStayInsideTheirWindow) {
  member_fixture m;
  ASSERT_EQ(quib_io_seek(m.member, 4, 0), 0);
  EXPECT_EQ(m.archive.f->position, 104u);
  EXPECT_EQ(quib_io_tell(m.member), 4u);
  char buf[32];
  EXPECT_EQ(quib_io_read(buf, 32, m.member), 6);  // clipped at the member's end
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_io_read(buf, 1, m.member), -1);  // at the end
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // An archive position of 50 lies before origin 100, so the member read fails just as it does at
  // the member's end.
  m.archive.f->position = 50;  // before the member
  EXPECT_EQ(quib_io_read(buf, 1, m.member), -1);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_io_mmap(m.member, nullptr, 1, 0, 0, 5, nullptr, nullptr), reinterpret_cast<void*>(105));
}

// Origins add up along the containment chain: 20 + 100 = 120, and the archive is the outermost
// object.
TEST(QuibIo, NestedMembersSumTheirOrigins) {
  member_fixture m;
  quib* inner = _quib_new_contained_object(m.member);
  inner->origin = 20;
  uint64_t origin = 0;
  EXPECT_EQ(_quib_outermost(inner, &origin), m.archive.f);
  EXPECT_EQ(origin, 120u);
  // Through a thin archive the member is a file of its own.
  m.member->thin_archive = 1;
  // A thin-archive member stops the walk, so inner is its own outermost and only its own origin of
  // 20 counts.
  EXPECT_EQ(_quib_outermost(inner, &origin), inner);
  EXPECT_EQ(origin, 20u);
  quib_close_without_writing(inner);
}

// A member's limit is its parsed size unless that exceeds the archive's 100 bytes, in which case
// the archive size wins.
TEST(QuibIo, SizeLimits) {
  {
    member_fixture m(10);
    EXPECT_EQ(quib_io_size_limit(m.member), 10u);
    m.member->member_header->parsed_size = 500;
    EXPECT_EQ(quib_io_size_limit(m.member), 100u);  // the archive's size
  }
  {
    member_fixture compressed(500, 'Z');
    // With 'Z' at byte 58, 500 is allowed because it stays within 8 × 100 = 800.
    EXPECT_EQ(quib_io_size_limit(compressed.member), 500u);  // 8 times the archive
  }
  recorded_file rf;
  rf.f->direction = QUIB_DIR_READ;
  EXPECT_EQ(quib_io_size_limit(rf.f), 100u);
}

// In the reading direction the first stat's size is remembered, so two calls cost one stat; in the
// writing direction every call stats again, bringing the count to 3.
TEST(QuibIo, HostSizeIsCachedOnlyForReading) {
  recorded_file rf;
  rf.f->direction = QUIB_DIR_READ;
  EXPECT_EQ(quib_io_host_size(rf.f), 100u);
  EXPECT_EQ(quib_io_host_size(rf.f), 100u);
  EXPECT_EQ(rf.r.stats, 1);
  rf.f->direction = QUIB_DIR_WRITE;
  quib_io_host_size(rf.f);
  quib_io_host_size(rf.f);
  EXPECT_EQ(rf.r.stats, 3);
  // A size of 0 is remembered as unknown.
  recorded_file empty;
  empty.r.size = 0;
  empty.f->direction = QUIB_DIR_READ;
  EXPECT_EQ(quib_io_host_size(empty.f), 0u);
  // A stream size of 0 is stored as 1, which marks the size as known, so the second call returns 0
  // without calling stat.
  EXPECT_EQ(empty.f->host_size, 1u);
  EXPECT_EQ(quib_io_host_size(empty.f), 0u);
  EXPECT_EQ(empty.r.stats, 1);
}

// The stream's time is never remembered, so each call stats again; once mtime_set is on, the
// stored mtime is returned with no stat.
TEST(QuibIo, ModificationTime) {
  recorded_file rf;
  EXPECT_EQ(quib_io_mtime(rf.f), 1);  // cut to 32 bits
  EXPECT_EQ(quib_io_mtime(rf.f), 1);
  EXPECT_EQ(rf.r.stats, 2);  // not remembered
  rf.f->mtime = 77;
  rf.f->mtime_set = 1;
  EXPECT_EQ(quib_io_mtime(rf.f), 77);
  EXPECT_EQ(rf.r.stats, 2);
}

// The environment value is parsed with C prefixes, so hex 0x10 gives 16 and octal 010 gives 8.
// When it is unset the argument 5 is returned, and an argument of 0 falls back to the clock.
TEST(QuibIo, SourceDateEpoch) {
  const char* saved = getenv("SOURCE_DATE_EPOCH");
  // Copied because setenv may invalidate the pointer getenv returned, and the value is restored at
  // the end.
  std::string keep = saved ? saved : "";
  setenv("SOURCE_DATE_EPOCH", "0x10", 1);
  EXPECT_EQ(_quib_timestamp_now(5), 16u);
  setenv("SOURCE_DATE_EPOCH", "010", 1);
  EXPECT_EQ(_quib_timestamp_now(5), 8u);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(_quib_timestamp_now(5), 5u);
  EXPECT_GT(_quib_timestamp_now(0), 1600000000u);
  if (saved) setenv("SOURCE_DATE_EPOCH", keep.c_str(), 1);
}

// Turns a new object into a writable memory stream and then sets the direction under test.
quib* memory_file(quib_direction direction) {
  quib* f = _quib_new_object();
  EXPECT_TRUE(quib_to_memory_writable(f));
  f->direction = direction;
  return f;
}

quib_memory_buffer* buffer_of(quib* f) { return static_cast<quib_memory_buffer*>(f->stream); }

// Seeking to 200 extends the size to 200 and writing 60 brings it to 260; capacity grows in
// 128-byte steps to 384, and every byte not written is zero.
TEST(QuibMemoryFile, GrowsIn128ByteStepsWithZeroes) {
  quib* f = memory_file(QUIB_DIR_WRITE);
  ASSERT_EQ(quib_io_seek(f, 200, 0), 0);
  EXPECT_EQ(buffer_of(f)->size, 200u);
  std::string data(60, 'd');
  EXPECT_EQ(quib_io_write(data.data(), data.size(), f), 60);
  quib_memory_buffer* mb = buffer_of(f);
  EXPECT_EQ(mb->size, 260u);
  for (int i = 0; i < 200; i++) ASSERT_EQ(mb->data[i], 0) << i;
  for (int i = 260; i < 384; i++) ASSERT_EQ(mb->data[i], 0) << i;  // capacity 384
  quib_stat st;
  ASSERT_EQ(quib_io_stat(f, &st), 0);
  EXPECT_EQ(st.size, 260u);
  // A write past the end without a seek also zero-fills the gap.
  f->position = 1000;
  EXPECT_EQ(quib_io_write("x", 1, f), 1);
  for (int i = 260; i < 1000; i++) ASSERT_EQ(buffer_of(f)->data[i], 0) << i;
  quib_close_without_writing(f);
}

// Once read-only, a seek past the 10-byte end fails as truncated; reading 10 bytes from offset 6
// returns the 4 that remain, and the next read returns 0.
TEST(QuibMemoryFile, ReadingPastTheEnd) {
  quib* f = memory_file(QUIB_DIR_WRITE);
  EXPECT_EQ(quib_io_write("0123456789", 10, f), 10);
  f->direction = QUIB_DIR_READ;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_NE(quib_io_seek(f, 1000, 0), 0);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(f->position, 10u);
  ASSERT_EQ(quib_io_seek(f, 6, 0), 0);
  char buf[10];
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(quib_io_read(buf, 10, f), 4);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_FILE_TRUNCATED);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(quib_io_read(buf, 10, f), 0);
  // A relative seek before the start fails and leaves the position at 0; memory streams also
  // refuse mmap.
  EXPECT_NE(quib_io_seek(f, -20, 1), 0);
  EXPECT_EQ(f->position, 0u);
  EXPECT_EQ(quib_io_mmap(f, nullptr, 1, 0, 0, 0, nullptr, nullptr), reinterpret_cast<void*>(-1));
  quib_close_without_writing(f);
  quib_set_error(QUIB_ERR_NONE);
}

// Each hook call adds the int its data points to, so with data one a take plus a release adds 2.
int lock_calls = 0;
bool count_lock(void* data) {
  lock_calls += *static_cast<int*>(data);
  return true;
}

// Hooks without a release function are refused with an invalid-operation error, and without hooks
// the lock calls still succeed. Only the first full installation is accepted.
TEST(QuibIo, LockHooksInstallOnce) {
  quibtest::library_state_scope state;
  lock_calls = 0;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(quib_thread_hooks_set(count_lock, nullptr, nullptr));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_TRUE(_quib_take_lock());
  EXPECT_TRUE(_quib_release_lock());
  static int one = 1;
  ASSERT_TRUE(quib_thread_hooks_set(count_lock, count_lock, &one));
  EXPECT_FALSE(quib_thread_hooks_set(count_lock, count_lock, &one));
  // Creating an object takes and releases the lock once, which yields the expected count of 2.
  quib* f = _quib_new_object();  // numbering takes the lock
  EXPECT_EQ(lock_calls, 2);
  quib_close_without_writing(f);
  quib_set_error(QUIB_ERR_NONE);
}

// The section covers bytes 8 to 16, "payload!"; a count of 0 succeeds, and offset 2 with length 5
// reads "yload".
TEST(QuibSectionContents, GenericRead) {
  quibtest::default_target_scope scope;
  quib* f = quib_open_memory("sec.o", nullptr, "HEADER--payload!", 16);
  ASSERT_NE(f, nullptr);
  quib_section sec{};
  sec.name = ".data";
  sec.owner = f;
  sec.filepos = 8;
  sec.size = 8;
  char buf[16] = {};
  EXPECT_TRUE(_quib_generic_read_section_contents(f, &sec, buf, 0, 0));
  ASSERT_TRUE(_quib_generic_read_section_contents(f, &sec, buf, 2, 5));
  EXPECT_EQ(std::string(buf, 5), "yload");
  quib_set_error(QUIB_ERR_NONE);
  // Offset 4 plus 5 reaches 9, beyond the section size of 8, so the read fails.
  EXPECT_FALSE(_quib_generic_read_section_contents(f, &sec, buf, 4, 5));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  // Offset ~0 plus 2 wraps around to 1, and the read must still be refused.
  EXPECT_FALSE(_quib_generic_read_section_contents(f, &sec, buf, ~0ull, 2));  // wraps

  quibtest::capture_messages cap;
  // With a decompression status set, the generic reader fails and emits one message naming the
  // file and the section.
  sec.compress_status = QUIB_CS_DECOMPRESS_ZLIB;
  EXPECT_FALSE(_quib_generic_read_section_contents(f, &sec, buf, 0, 16));
  ASSERT_EQ(quibtest::captured_messages().size(), 1u);
  EXPECT_EQ(quibtest::captured_messages()[0], "sec.o: unable to get decompressed section .data");
  quib_close_without_writing(f);
  quib_set_error(QUIB_ERR_NONE);
}

// The section at 6 with size 8 would end at 14, past the 10-byte member, so the full read fails
// while 4 bytes fit.
TEST(QuibSectionContents, MemberLimitAndWrite) {
  member_fixture m(10);
  quib_section sec{};
  sec.owner = m.member;
  sec.filepos = 6;
  sec.size = 8;
  char buf[8];
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(_quib_generic_read_section_contents(m.member, &sec, buf, 0, 8));  // passes the member's end
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_TRUE(_quib_generic_read_section_contents(m.member, &sec, buf, 0, 4));
  EXPECT_EQ(std::string(buf, 4), "rrrr");
  // The write goes straight to the archive stream as a single 2-byte write.
  EXPECT_TRUE(_quib_generic_write_section_contents(m.archive.f, &sec, "ab", 1, 2));
  EXPECT_EQ(m.archive.r.calls.back(), "write 2");
  quib_set_error(QUIB_ERR_NONE);
}

TEST(QuibSectionContentsDeath, WindowsAreNotSupported) {
  // The in-window getter exits with status 1 and names itself in its output.
  EXPECT_EXIT(_quib_generic_get_section_contents_in_window(nullptr, nullptr, nullptr, 0, 0), testing::ExitedWithCode(1),
              "in _quib_generic_get_section_contents_in_window");
}

TEST(QuibDefaults, FixedResults) {
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(_quib_stub_invalid_operation(nullptr));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_EQ(_quib_stub_wrong_format(nullptr), nullptr);
  EXPECT_EQ(quib_error_code(), QUIB_ERR_WRONG_FORMAT);
  EXPECT_EQ(_quib_stub_invalid_minus_one(nullptr), -1);
  // The no-relocation defaults report 8 as the upper bound, and canonicalising stores a
  // terminating null and returns 0.
  EXPECT_EQ(_quib_noreloc_upper_bound(nullptr, nullptr), 8);
  quib_reloc* array[1] = {reinterpret_cast<quib_reloc*>(1)};
  EXPECT_EQ(_quib_noreloc_canonicalize(nullptr, nullptr, array, nullptr), 0);
  EXPECT_EQ(array[0], nullptr);
  EXPECT_TRUE(_quib_stub_true(nullptr));

  // The operations sit in their 106 slots between the properties and the twin.
  EXPECT_EQ((offsetof(quib_target, twin) - offsetof(quib_target, data_get_u64)) / sizeof(void*), 106u);

  // The shape-free defaults convert to any slot type.
  quib_target t{};
  // These shape-free defaults are assigned to slots with different signatures, and each call below
  // returns the fixed result for its slot.
  t.final_link = _quib_nolink_invalid_operation;
  t.define_start_stop = _quib_nolink_invalid_operation;
  t.hide_symbol = _quib_stub_void;
  t.headers_size = _quib_stub_return_zero;
  quib_set_error(QUIB_ERR_NONE);
  EXPECT_FALSE(t.final_link(nullptr, nullptr));
  EXPECT_EQ(quib_error_code(), QUIB_ERR_INVALID_OPERATION);
  EXPECT_EQ(t.define_start_stop(nullptr, "x", nullptr), nullptr);
  t.hide_symbol(nullptr, nullptr, nullptr);
  EXPECT_EQ(t.headers_size(nullptr, nullptr), 0);
  quib_set_error(QUIB_ERR_NONE);
}

}  // namespace

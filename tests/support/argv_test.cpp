// Concatenation, argument vectors, word splitting and writing, and response
// files: nesting, quoting, files left in place, and the two fatal conditions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/argv.h"
#include "testutil.h"

namespace {

using words = std::vector<std::string>;

// Copies entries up to the terminating null; a null vector gives an empty list, so a null result
// compares equal to no words.
words to_words(char* const* argv) {
  words w;
  for (; argv && *argv; ++argv) w.emplace_back(*argv);
  return w;
}

// A heap vector of the given words, as the system's own vectors are.
char** make_argv(const words& w) {
  // One slot more than the words for the terminating null, and each word is duplicated on the heap
  // so free_argv can release the vector and every string in it.
  char** v = static_cast<char**>(checked_malloc((w.size() + 1) * sizeof(char*)));
  for (size_t i = 0; i < w.size(); ++i) v[i] = checked_strdup(w[i].c_str());
  v[w.size()] = nullptr;
  return v;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it; binary mode keeps the bytes as given.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Concat, PiecesAndEdges) {
  char* s = concat_strings();
  EXPECT_STREQ(s, "");
  free(s);
  // This result is kept in s and is the old string of the concat_strings_free call below.
  s = concat_strings("ab", "", "c", "def");
  EXPECT_STREQ(s, "abcdef");
  // A null piece ends the list.
  char* t = concat_strings("x", static_cast<const char*>(nullptr), "y");
  EXPECT_STREQ(t, "x");
  free(t);
  // The old string may be one of the pieces.
  s = concat_strings_free(s, s, "-", s);
  EXPECT_STREQ(s, "abcdef-abcdef");
  s = concat_strings_free(s);
  EXPECT_STREQ(s, "");
  free(s);
  EXPECT_EQ(concat_length("abc", "de"), 5u);
  EXPECT_EQ(concat_length(), 0u);
  char buf[16];
  EXPECT_EQ(concat_into(buf, "12", "34"), buf);
  EXPECT_STREQ(buf, "1234");
  char shared[16];
  // concat_into_shared writes into whatever concat_shared_buffer points at; it is set back to null
  // so nothing later keeps a pointer to this stack array.
  concat_shared_buffer = shared;
  EXPECT_STREQ(concat_into_shared("p", "q"), "pq");
  concat_shared_buffer = nullptr;
}

TEST(ArgvVectors, DupFreeCount) {
  EXPECT_EQ(dup_argv(nullptr), nullptr);
  EXPECT_EQ(count_argv(nullptr), 0);
  free_argv(nullptr);
  // An empty word and a word with a space check that dup_argv copies each string rather than
  // sharing it.
  char** v = make_argv({"a", "", "b c"});
  char** d = dup_argv(v);
  ASSERT_NE(d, v);
  EXPECT_NE(d[0], v[0]);
  EXPECT_EQ(to_words(d), to_words(v));
  EXPECT_EQ(count_argv(d), 3);
  free_argv(v);
  free_argv(d);
}

TEST(SplitWords, QuotingRules) {
  struct row {
    const char* text;
    words expect;
  };
  // Blank text gives one empty word, an unclosed quote runs to the end of the text, and a trailing
  // backslash is dropped.
  const row rows[] = {
      {"a 'b c' d\\ e", {"a", "b c", "d e"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"", {""}},
      {" \t\n\v\f\r ", {""}},
      {"  a  \n b  ", {"a", "b"}},
      {"x''y '' z", {"xy", "", "z"}},
      {"\"a\\\"b\" 'c\\'d'", {"a\"b", "c'd"}},
      {"'unclosed x", {"unclosed x"}},
      {"\"open 'y", {"open 'y"}},
      {"tail\\", {"tail"}},
      {"a\\\\b \\'", {"a\\b", "'"}},
  };
  for (const row& r : rows) {
    char** v = split_words(r.text);
    EXPECT_EQ(to_words(v), r.expect) << "text: " << r.text;
    free_argv(v);
  }
  EXPECT_EQ(split_words(nullptr), nullptr);
}

TEST(SplitWords, ManyWordsGrowTheVector) {
  std::string text;
  words expect;
  // A hundred words, so split_words has to grow its vector while it splits.
  for (int i = 0; i < 100; ++i) {
    text += "w" + std::to_string(i) + " ";
    expect.push_back("w" + std::to_string(i));
  }
  char** v = split_words(text.c_str());
  EXPECT_EQ(to_words(v), expect);
  free_argv(v);
}

std::string written(char* const* argv, int* rc) {
  // The anonymous stream is written by write_argv_file, then rewound and read back in full.
  FILE* f = tmpfile();
  *rc = write_argv_file(argv, f);
  std::string s;
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
  fclose(f);
  return s;
}

TEST(WriteArgvFile, QuotesAndRoundTrip) {
  int rc = -1;
  char** v = make_argv({"a b", ""});
  // A space is escaped with a backslash and an empty word is written as a pair of double quotes,
  // each word on its own line.
  EXPECT_EQ(written(v, &rc), "a\\ b\n\"\"\n");
  EXPECT_EQ(rc, 0);
  free_argv(v);

  // Words with each quote, a backslash, control whitespace, nothing, a leading @, a leading space
  // and a trailing backslash: writing and splitting again must give them back unchanged.
  const words hostile = {"a'b", "c\"d", "e\\f", "\t\n", "", "plain", "@x", " lead", "trail\\"};
  v = make_argv(hostile);
  std::string text = written(v, &rc);
  EXPECT_EQ(rc, 0);
  char** back = split_words(text.c_str());
  EXPECT_EQ(to_words(back), hostile);
  free_argv(back);

  EXPECT_EQ(write_argv_file(v, nullptr), 1);
  // A stream that refuses writes.
  FILE* ro = fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(write_argv_file(v, ro), 1);
  fclose(ro);
  free_argv(v);
}

class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ektest::scratch_dir("argv");
    ASSERT_FALSE(dir_.empty());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Expands the words; checks that the caller's vector was left alone.
  words expand(const words& in, bool* copied = nullptr) {
    // The original pointer is kept so that the check below can see that expansion left the
    // caller's vector and its strings unchanged.
    char** orig = make_argv(in);
    char** v = orig;
    int32_t argc = static_cast<int32_t>(in.size());
    expand_response_files(&argc, &v);
    EXPECT_EQ(to_words(orig), in);
    words out = to_words(v);
    EXPECT_EQ(argc, static_cast<int32_t>(out.size()));
    // Only a new vector from expansion is freed here; orig is always freed after it.
    if (copied) *copied = v != orig;
    if (v != orig) free_argv(v);
    free_argv(orig);
    return out;
  }
  std::string dir_;
};

TEST_F(ResponseFiles, NestedQuotedAndEmpty) {
  // File one names file two in the middle of its words and uses both quote kinds and a backslash
  // escape over two lines.
  write_file(path("one"), "a @" + path("two") + " 'b c'\n\"d\\\"e\" f\\ g\n");
  write_file(path("two"), "x\ty\n");
  write_file(path("empty"), "");
  write_file(path("blank"), " \n\t\n");
  EXPECT_EQ(expand({"ek", "pre", "@" + path("one"), "post"}),
            (words{"ek", "pre", "a", "x", "y", "b c", "d\"e", "f g", "post"}));
  // An empty file expands to no words, so its argument disappears.
  EXPECT_EQ(expand({"ek", "@" + path("empty"), "z"}), (words{"ek", "z"}));
  EXPECT_EQ(expand({"ek", "@" + path("blank"), "@" + path("empty")}), (words{"ek"}));
  // Program name and short vectors are never expanded.
  bool copied = true;
  // Element zero is the program name; with only one element nothing is expanded and the same
  // vector comes back.
  EXPECT_EQ(expand({"@" + path("two")}, &copied), (words{"@" + path("two")}));
  EXPECT_FALSE(copied);
  EXPECT_EQ(expand({"@" + path("two"), "@" + path("two")}), (words{"@" + path("two"), "x", "y"}));
}

TEST_F(ResponseFiles, FilesThatCannotBeReadStay) {
  // A missing file, a broken link, a socket (cannot be opened even by root)
  // and a pipe (cannot be sized) all stay as ordinary arguments.
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("broken").c_str()), 0);
  // Binding the Unix socket makes a directory entry that open cannot open.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = path("sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end of the pipe is reached by a path, to give a file whose size cannot be known.
  std::string pipe_name = "/proc/self/fd/" + std::to_string(fds[0]);
  const words in = {"ek", "@" + path("missing"), "@" + path("broken"), "@" + sock, "@" + pipe_name, "@"};
  bool copied = true;
  EXPECT_EQ(expand(in, &copied), in);
  EXPECT_FALSE(copied);
  close(s);
  close(fds[0]);
  close(fds[1]);
  // Root can read a file of mode zero, so the unreadable-file case runs only for other users.
  if (geteuid() != 0) {
    write_file(path("locked"), "secret");
    chmod(path("locked").c_str(), 0);
    EXPECT_EQ(expand({"ek", "@" + path("locked")}), (words{"ek", "@" + path("locked")}));
  }
}

TEST_F(ResponseFiles, DirectoryEndsTheProgram) {
  EXPECT_EXIT(
      {
        words w = expand({"myprog", "a", "@" + dir_});
        (void)w;
      },
      ::testing::ExitedWithCode(1), "^myprog: error: @-file refers to a directory\n$");
}

TEST_F(ResponseFiles, SelfReferenceHitsTheLimit) {
  // The file names itself, so expansion repeats until the @-file limit ends the program.
  write_file(path("self"), "w @" + path("self"));
  EXPECT_EXIT(
      {
        words w = expand({"myprog", "@" + path("self")});
        (void)w;
      },
      ::testing::ExitedWithCode(1), "^myprog: error: too many @-files encountered\n$");
}

TEST_F(ResponseFiles, LimitCountsArgumentsKeptUnexpanded) {
  words in = {"ek"};
  // 1999 arguments that stay unexpanded pass; the 2000th reaches the limit, so failed expansions
  // count towards it too.
  for (int i = 0; i < 1999; ++i) in.push_back("@" + path("missing"));
  EXPECT_EQ(expand(in), in);
  in.push_back("@" + path("missing"));
  EXPECT_EXIT(
      {
        words w = expand(in);
        (void)w;
      },
      ::testing::ExitedWithCode(1), "too many @-files encountered");
}

}  // namespace

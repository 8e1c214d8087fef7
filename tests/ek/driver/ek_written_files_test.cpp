// The files ek writes, end to end with the real ek: the output and the side
// files (map, dependency file, import library) replace what they name only
// when the link succeeds, through symbolic links to the files they lead to,
// never an input nor each other, by any path; what is not a regular file is
// written through; a name with no room beside it is refused, never written
// through; a failed or interrupted link leaves every earlier file as it was
// and no file beside them, and an interrupt while they are put in place
// waits for the last; a write that fails fails the link, a removal or mode
// that fails is a warning, and a closed pipe for messages or the map ends
// the link as it would have ended.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/ek/ek_e2e_fixture.h"
#include "tests/quib/archive_bytes.h"

namespace {

// A link refused: its arguments and the message that says why.
struct refusal {
  std::string arguments;
  std::string message;
};

class WrittenFiles : public e2e::Link {
 protected:
  std::string tag() const override { return "written"; }

  void SetUp() override {
    e2e::Link::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_code());
    ASSERT_NO_FATAL_FAILURE(compile("main", "int main(void) { return 42; }\n"));
    ASSERT_NO_FATAL_FAILURE(compile("other", "int other(void) { return 7; }\n"));
  }

  // The files of the directory (and of sub/) that a link writes beside others.
  std::vector<std::string> temporaries() {
    std::vector<std::string> names;
    for (const std::string& sub : {std::string(), std::string("sub/")})
      if (DIR* d = opendir((dir + "/" + sub).c_str())) {
        while (dirent* e = readdir(d))
          if (std::string(e->d_name).find(".ek-") != std::string::npos) names.push_back(sub + e->d_name);
        closedir(d);
      }
    return names;
  }
  bool is_symlink(const std::string& name) {
    struct stat st;
    return lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // An ELF executable for SPARC, by an independent reader.
  bool is_sparc_executable(const std::string& name) {
    auto r = readelf("-h " + name);
    return r.status == 0 && r.output.find("EXEC (Executable file)") != std::string::npos &&
           r.output.find("Sparc") != std::string::npos;
  }
  // Earlier files of every kind, each with text of its own.
  void put_earlier(const std::vector<std::string>& names) {
    for (const std::string& n : names) put(n, "earlier " + n + "\n");
  }
  void expect_earlier(const std::vector<std::string>& names) {
    for (const std::string& n : names) EXPECT_EQ(get(n), "earlier " + n + "\n") << n;
  }
  void expect_refused(const ektest::command_result& result, const refusal& r) {
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
  }
  // What a link with every side file writes (-Map out.map
  // --dependency-file=out.d --out-implib imp.o -o out start.o main.o), each
  // in place, and nothing beside them.
  void expect_new_files() {
    EXPECT_EQ(qemu("out").status, 42);
    EXPECT_NE(get("out.map").find("Memory Configuration"), std::string::npos);
    EXPECT_EQ(get("out.d").rfind("out:", 0), 0u) << get("out.d");
    EXPECT_EQ(get("imp.o").rfind("\x7f"
                                 "ELF",
                                 0),
              0u);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // A command run with the signal's default action: ek keeps a signal ignored
  // that it was started with ignored (as a command run in the background is,
  // for interrupts), and this test process may have been started so.
  ektest::command_result with_default_action(int signal_number, const std::string& command) {
    struct sigaction plain {
    }, before{};
    plain.sa_handler = SIG_DFL;
    sigaction(signal_number, &plain, &before);
    auto r = in_dir(command);
    sigaction(signal_number, &before, nullptr);
    return r;
  }
  // A link with every side file whose plugin raises the signal once the link
  // has written everything and before it keeps any of it; the command's
  // output ends with ek's status, the shell's own note of the signal before.
  std::string plugin_raising(int signal_number) {
    return std::string(EK_BINARY) + " -plugin " + EK_TEST_PLUGIN +
           " -plugin-opt=signal=" + std::to_string(signal_number) +
           " -Map out.map --dependency-file=out.d --out-implib imp.o -o out start.o main.o; echo \"status $?\"";
  }
};

// An output or a side file named through a symbolic link replaces the file
// the link leads to, and the link stays a link.
TEST_F(WrittenFiles, a_symbolic_link_leads_to_the_file_that_is_replaced) {
  ASSERT_EQ(in_dir("mkdir sub && touch sub/real.out sub/real.map && ln -s sub/real.out link.out && "
                   "ln -s real.map sub/map.link && ln -s sub/map.link chain.map && ln -s \"$PWD/sub/new.d\" dep.link")
                .status,
            0);
  auto r = ek("-Map chain.map --dependency-file=dep.link -o link.out start.o main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* link : {"link.out", "sub/map.link", "chain.map", "dep.link"}) EXPECT_TRUE(is_symlink(link)) << link;
  EXPECT_TRUE(is_sparc_executable("sub/real.out"));
  EXPECT_EQ(qemu("sub/real.out").status, 42);
  EXPECT_NE(get("sub/real.map").find("Memory Configuration"), std::string::npos) << get("sub/real.map");
  // A dangling link: the file it names is made.
  EXPECT_EQ(get("sub/new.d").rfind("link.out:", 0), 0u) << get("sub/new.d");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// What is not a regular file is written through: a link to an open
// descriptor (as /dev/stdout is) writes to that descriptor's file; a pipe
// cannot take an object file and is refused at once with the reason, a FIFO
// before opening it (which would wait for a reader).
TEST_F(WrittenFiles, what_is_not_a_regular_file_is_written_through_or_refused) {
  ASSERT_EQ(in_dir("ln -s /proc/self/fd/1 fd1 && mkfifo fifo").status, 0);
  auto r = ek("-o fd1 start.o main.o > captured");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(is_symlink("fd1"));
  EXPECT_TRUE(is_sparc_executable("captured"));
  EXPECT_EQ(qemu("captured").status, 42);

  // Each command prints ek's own status, not that of a pipe's last command.
  const std::string ek_binary = EK_BINARY;
  struct refused {
    const char* what;
    std::string command;
    std::string message;
  } rows[] = {
      {"descriptor link to a pipe", "{ " + ek_binary + " -o fd1 start.o main.o; echo \"status $?\" >&2; } | cat",
       "cannot open output file fd1: Illegal seek\n"},
      {"/dev/stdout on a pipe", "{ " + ek_binary + " -o /dev/stdout start.o main.o; echo \"status $?\" >&2; } | cat",
       "cannot open output file /dev/stdout: Illegal seek\n"},
      {"a FIFO no one reads", "timeout 60 " + ek_binary + " -o fifo start.o main.o; echo \"status $?\" >&2",
       "cannot open output file fifo: Illegal seek\n"},
      {"a FIFO no one reads as dependency file",
       "timeout 60 " + ek_binary + " --dependency-file=fifo -o out start.o main.o; echo \"status $?\" >&2",
       "cannot open dependency file fifo: no process reads from the pipe\n"},
  };
  for (const refused& row : rows) {
    SCOPED_TRACE(row.what);
    auto p = in_dir("{ " + row.command + "; } 2>&1");
    EXPECT_NE(p.output.find(row.message), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("status 1\n"), std::string::npos) << p.output;
    EXPECT_EQ(p.output.find("\x7f"
                            "ELF"),
              std::string::npos);
  }
  EXPECT_TRUE(is_symlink("fd1"));
  EXPECT_NE(in_dir("test -e out").status, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A FIFO named as the output is refused without being opened: a process
// waiting to read it goes on waiting, and reads only what is written to it
// later.  The reader (under a time limit) says when it has the FIFO open,
// then prints what its first wake-up brings.
TEST_F(WrittenFiles, a_fifo_refused_as_the_output_leaves_its_reader_waiting) {
  ASSERT_EQ(in_dir("mkfifo fifo").status, 0);
  put("reader.py",
      "import os, select, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)\n"
      "print('open', flush=True)\n"
      "waiting = select.poll()\n"
      "waiting.register(fd, select.POLLIN)\n"
      "if waiting.poll(60000):\n"
      "    sys.stdout.write(os.read(fd, 4096).decode())\n");
  const std::string script = dir + "/reader.py", fifo = dir + "/fifo";
  int from_reader[2];
  ASSERT_EQ(pipe(from_reader), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(from_reader[1], 1);
    close(from_reader[0]);
    close(from_reader[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), fifo.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(from_reader[1]);
  // Ended however the test ends.
  struct reader_process {
    pid_t pid;
    int from;
    ~reader_process() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(from);
    }
  } reader{pid, from_reader[0]};
  auto read_some = [&](size_t at_most) {
    std::string text;
    char c;
    while (text.size() < at_most && read(reader.from, &c, 1) == 1) text += c;
    return text;
  };
  ASSERT_EQ(read_some(5), "open\n");

  expect_refused(ek("-o fifo start.o main.o"), {"", "cannot open output file fifo: Illegal seek\n"});
  EXPECT_EQ(waitpid(reader.pid, nullptr, WNOHANG), 0) << "the reader no longer waits";
  // What is written now is the first the reader gets.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) {
    EXPECT_EQ(write(writer, "later\n", 6), 6);
    close(writer);
  }
  EXPECT_EQ(read_some(100), "later\n");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A dependency file is text written in one pass: a pipe takes it as a
// terminal does, by a descriptor's link (/dev/stdout, or /dev/fd/N as a
// shell's process substitution gives) or by the name of a FIFO that a process
// reads.  A descriptor's link to a regular file longer than the rule leaves
// the rule alone in it.  A map file names only a regular file: on anything
// else the link says so and writes none.
TEST_F(WrittenFiles, a_dependency_file_is_written_through_a_pipe) {
  ASSERT_EQ(in_dir("mkfifo fifo").status, 0);
  const std::string ek_binary = EK_BINARY, rule = "out: \\\n  start.o \\\n  main.o\n\nstart.o:\n\nmain.o:\n";
  // More than a pipe holds, for a reader that comes late: the link waits for
  // it as it writes.
  ASSERT_NO_FATAL_FAILURE(assemble("empty", ""));
  std::string empties, long_rule = "out: \\\n  start.o \\\n  main.o", long_tail = "\nstart.o:\n\nmain.o:\n";
  for (int i = 0; i < 4000; i++) {
    empties += " empty.o";
    long_rule += " \\\n  empty.o";
    long_tail += "\nempty.o:\n";
  }
  long_rule += "\n" + long_tail;
  struct through {
    const char* what;
    std::string command;  // prints ek's status on its standard error
    std::string text;     // what arrives in got
    std::string message;
  } rows[] = {
      {"/dev/stdout on a pipe",
       "{ " + ek_binary + " --dependency-file=/dev/stdout -o out start.o main.o; echo \"status $?\" >&2; } | cat > got",
       rule, ""},
      {"/dev/fd/3 on a pipe",
       "{ " + ek_binary +
           " --dependency-file=/dev/fd/3 -o out start.o main.o 3>&1 >&2; echo \"status $?\" >&2; } | cat > got",
       rule, ""},
      {"/dev/stdout on a pipe read late",
       "{ " + ek_binary + " --dependency-file=/dev/stdout -o out start.o main.o" + empties +
           "; echo \"status $?\" >&2; } | { sleep 2; cat > got; }",
       long_rule, ""},
      {"/dev/fd/3 on a longer regular file",
       "printf '%300s' '' > got && { " + ek_binary +
           " --dependency-file=/dev/fd/3 -o out start.o main.o 3<>got; echo \"status $?\" >&2; }",
       rule, ""},
      {"a FIFO a process reads",
       "timeout 60 " + ek_binary + " --dependency-file=fifo -o out start.o main.o; echo \"status $?\" >&2", rule, ""},
      {"a map file on a pipe",
       "{ " + ek_binary + " -Map /dev/stdout -o out start.o main.o; echo \"status $?\" >&2; } | cat > got", "",
       ": linker map file is not a regular file\n"},
  };
  for (const through& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(in_dir("rm -f out got && touch got").status, 0);
    // The test reads the FIFO: opened before the link and without waiting for a
    // writer, it gets what the link wrote once the link has ended.
    const int reader = open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto r = in_dir("{ " + row.command + "; } 2>&1");
    std::string fifo_text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) fifo_text.append(buffer, static_cast<size_t>(n));
    close(reader);
    const std::string text = fifo_text + get("got");
    EXPECT_TRUE(text == row.text) << text.size() << " bytes:\n" << text.substr(0, 200);
    EXPECT_EQ(r.output, (row.message.empty() ? "" : ek_binary + row.message) + "status 0\n");
    EXPECT_EQ(qemu("out").status, 42);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A side file may name neither an input, nor the output, nor another side
// file, nor any other file the link reads (a script given by an option or
// by INCLUDE, a version script, a dynamic list, a retain-symbols file, a
// remap file, a response file, a plugin), by any path (a hard link is the
// same file; a descriptor's link to it, as /dev/fd/N is): the link is refused
// before anything is written, and every file named stays as it was.  The
// copy --force-exe-suffix makes of the output is a file the link writes too.
// So is an input known only once the output is open: one a script read as
// an input names (INPUT, GROUP, -l), a -l library found in a search
// directory, a file a plugin adds, a library a shared input needs (as a side
// file: as the output, see below), a member of a thin archive.
TEST_F(WrittenFiles, a_side_file_naming_an_input_or_the_output_is_refused) {
  put_earlier({"side"});
  ASSERT_EQ(in_dir("ln other.o hard.o && ln side hard-side && ln other.o libother.a && ln other.o other.exe").status,
            0);
  // liba.so needs libb.so, which -rpath-link finds.
  ASSERT_NO_FATAL_FAILURE(compile("b", "int b(void) { return 2; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("a", "int b(void);\nint a(void) { return b() + 1; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("uses-a", "int a(void);\nint main(void) { return a(); }\n"));
  for (const char* link : {"-shared -o libb.so b.o", "-shared -o liba.so a.o libb.so"}) {
    auto r = ek(link);
    ASSERT_EQ(r.status, 0) << link << ": " << r.output;
  }
  // thin.a names other.o, its index taking it for `other'.
  ASSERT_NO_FATAL_FAILURE(compile("uses-other", "int other(void);\nint main(void) { return other(); }\n"));
  const std::vector<std::pair<std::string, int>> index{{"other", 0}};
  artest::builder thin(true);
  thin.add("/", artest::sysv_map(index, {8 + 60 + artest::even(artest::sysv_map_size(index))}));
  thin.add_thin("other.o/", get("other.o").size());
  // The files read, each with the bytes it must keep; an INCLUDE in a script
  // that is an input is read only once the output is open.
  const std::vector<std::pair<std::string, std::string>> read{
      {"script.ld", "ENTRY(_start)\n"},
      {"prog.exe", "ENTRY(_start)\n"},
      {"top.ld", "INCLUDE script.ld\n"},
      {"implicit.ld", "INCLUDE included.ld\n"},
      {"included.ld", "/* nothing */\n"},
      {"vers.map", "VERS { global: main; local: *; };\n"},
      {"dyn.list", "{ main; };\n"},
      {"syms", "main\n"},
      {"remap", "other.o=other.o\n"},
      {"mri.scr", "LOAD main.o\n"},
      {"resp", "start.o main.o\n"},
      {"outer", "@resp\n"},
      {"p.so", e2e::read_file(EK_TEST_PLUGIN)},
      {"inputs.ld", "INPUT(other.o)\n"},
      {"group.ld", "GROUP(other.o)\n"},
      {"lib.ld", "INPUT(-lother)\n"},
      {"adds", "EK-TEST-PLUGIN\nadd other.o\n"},
      {"libb.so", get("libb.so")},
      {"liba.so", get("liba.so")},
      {"thin.a", thin.bytes},
  };
  for (const auto& [name, bytes] : read) put(name, bytes);
  ASSERT_EQ(in_dir("ln script.ld hard.ld && ln resp hard-resp").status, 0);
  const refusal rows[] = {
      {"--out-implib other.o -o out start.o main.o other.o", "input file 'other.o' is the same as import library\n"},
      {"-Map other.o -o out start.o main.o other.o", "input file 'other.o' is the same as map file\n"},
      {"-Map /dev/fd/7 -o out start.o main.o other.o 7<>other.o", "input file 'other.o' is the same as map file\n"},
      {"-T script.ld -Map /dev/fd/7 -o out start.o main.o 7<>script.ld",
       "linker script file 'script.ld' is the same as map file\n"},
      {"--dependency-file=./other.o -o out start.o main.o other.o",
       "input file 'other.o' is the same as dependency file\n"},
      {"--dependency-file=out -o out start.o main.o", "dependency file 'out' is the same as output file\n"},
      {"--out-implib out -o out start.o main.o", "import library 'out' is the same as output file\n"},
      {"-Map out -o out start.o main.o", "map file 'out' is the same as output file\n"},
      {"-Map side --dependency-file side -o out start.o main.o", "dependency file 'side' is the same as map file\n"},
      {"-Map side --out-implib side -o out start.o main.o", "import library 'side' is the same as map file\n"},
      {"-o hard.o start.o main.o other.o", "input file 'other.o' is the same as output file\n"},
      {"-Map hard.o -o out start.o main.o other.o", "input file 'other.o' is the same as map file\n"},
      {"--dependency-file=hard.o -o out start.o main.o other.o",
       "input file 'other.o' is the same as dependency file\n"},
      {"--out-implib hard.o -o out start.o main.o other.o", "input file 'other.o' is the same as import library\n"},
      {"-Map side --dependency-file=hard-side -o out start.o main.o",
       "dependency file 'hard-side' is the same as map file\n"},
      {"-Map side -o hard-side start.o main.o", "map file 'side' is the same as output file\n"},
      {"-T script.ld -o script.ld start.o main.o", "linker script file 'script.ld' is the same as output file\n"},
      {"-T script.ld --dependency-file=script.ld -o out start.o main.o",
       "linker script file 'script.ld' is the same as dependency file\n"},
      {"-T top.ld -o script.ld start.o main.o", "linker script file 'script.ld' is the same as output file\n"},
      {"-T script.ld -o hard.ld start.o main.o", "linker script file 'script.ld' is the same as output file\n"},
      {"-dT script.ld -o script.ld start.o main.o", "linker script file 'script.ld' is the same as output file\n"},
      {"-T prog.exe --force-exe-suffix -o prog start.o main.o",
       "linker script file 'prog.exe' is the same as output file\n"},
      {"--force-exe-suffix -o other start.o main.o other.exe", "input file 'other.exe' is the same as output file\n"},
      {"--force-exe-suffix -o other start.o main.o other.o", "input file 'other.o' is the same as output file\n"},
      {"--force-exe-suffix -Map out.exe -o out start.o main.o", "map file 'out.exe' is the same as output file\n"},
      {"-o included.ld start.o main.o implicit.ld", "linker script file 'included.ld' is the same as output file\n"},
      {"-Map included.ld -o out start.o main.o implicit.ld",
       "linker script file 'included.ld' is the same as map file\n"},
      {"-c mri.scr -o mri.scr start.o", "MRI script 'mri.scr' is the same as output file\n"},
      {"--version-script vers.map -Map vers.map -o out start.o main.o",
       "version script 'vers.map' is the same as map file\n"},
      {"--dynamic-list dyn.list -Map dyn.list -o out start.o main.o",
       "dynamic list 'dyn.list' is the same as map file\n"},
      {"--export-dynamic-symbol-list dyn.list -o dyn.list start.o main.o",
       "dynamic list 'dyn.list' is the same as output file\n"},
      {"--retain-symbols-file syms -o syms start.o main.o", "retain-symbols file 'syms' is the same as output file\n"},
      {"--remap-inputs-file remap -Map remap -o out start.o main.o other.o",
       "remap file 'remap' is the same as map file\n"},
      {"@resp -o resp", "response file 'resp' is the same as output file\n"},
      {"@resp -o hard-resp", "response file 'resp' is the same as output file\n"},
      {"@resp --out-implib resp -o out", "response file 'resp' is the same as import library\n"},
      {"@outer -Map resp -o out", "response file 'resp' is the same as map file\n"},
      {"-plugin ./p.so -o p.so start.o main.o", "plugin './p.so' is the same as output file\n"},
      {"-o other.o start.o main.o inputs.ld", "input file './other.o' is the same as output file\n"},
      {"-o hard.o start.o main.o inputs.ld", "input file './other.o' is the same as output file\n"},
      {"-Map other.o -o out start.o main.o group.ld", "input file './other.o' is the same as map file\n"},
      {"--dependency-file=other.o -o out start.o main.o group.ld",
       "input file './other.o' is the same as dependency file\n"},
      {"-L. -o libother.a start.o main.o lib.ld", "input file './libother.a' is the same as output file\n"},
      {"-L. -Map libother.a -o out start.o main.o lib.ld", "input file './libother.a' is the same as map file\n"},
      {"-o hard.o start.o main.o -L. -lother", "input file './libother.a' is the same as output file\n"},
      {"-plugin ./p.so -o other.o start.o main.o adds", "input file 'other.o' is the same as output file\n"},
      {"-plugin ./p.so --out-implib other.o -o out start.o main.o adds",
       "input file 'other.o' is the same as import library\n"},
      {"-shared -o libb.so b.o --copy-dt-needed-entries liba.so -rpath-link . -L. -lb",
       "input file './libb.so' is the same as output file\n"},
      {"-Map libb.so -o out start.o uses-a.o liba.so -rpath-link .",
       "input file './libb.so' is the same as map file\n"},
      {"--dependency-file=libb.so -o out start.o uses-a.o liba.so -rpath-link .",
       "input file './libb.so' is the same as dependency file\n"},
      {"--out-implib libb.so -o out start.o uses-a.o liba.so -rpath-link .",
       "input file './libb.so' is the same as import library\n"},
      {"-o other.o start.o uses-other.o thin.a", "input file 'other.o' is the same as output file\n"},
      {"-Map hard.o -o out start.o uses-other.o --whole-archive thin.a",
       "input file 'other.o' is the same as map file\n"},
      // An output written through a descriptor leaves the file it leads to
      // as it was until writing starts: an input known late is read whole.
      {"-o /dev/fd/3 start.o main.o inputs.ld 3<>other.o", "input file './other.o' is the same as output file\n"},
      {"-o /dev/fd/3 start.o uses-other.o thin.a 3<>other.o", "input file 'other.o' is the same as output file\n"},
      {"-shared -o /dev/fd/3 b.o --copy-dt-needed-entries liba.so -rpath-link . 3<>libb.so",
       "input file './libb.so' is the same as output file\n"},
  };
  const std::string other = get("other.o");
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.arguments);
    put_earlier({"out", "side"});
    expect_refused(ek(r.arguments), r);
    EXPECT_EQ(get("other.o"), other);
    expect_earlier({"out", "side"});
    for (const auto& [name, bytes] : read) EXPECT_TRUE(get(name) == bytes) << name;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // Files read and written apart link, and so does a script that is a device
  // written as the output, or two files written that are one device, which
  // writing does not destroy; a relocatable output gets no copy.
  for (const char* arguments :
       {"-L. -Map out.map -o out start.o main.o lib.ld", "-plugin ./p.so -Map out.map -o out start.o main.o adds",
        "-Map out.map -o dynamic start.o uses-a.o liba.so -rpath-link .",
        "-Map out.map -o seven start.o uses-other.o thin.a",
        "-T top.ld --version-script vers.map --retain-symbols-file syms -plugin ./p.so -Map out.map -o out start.o "
        "main.o implicit.ld",
        "--force-exe-suffix -Map out.map -o out start.o main.o", "-r --force-exe-suffix -o other main.o other.exe",
        "-T /dev/null -o /dev/null start.o main.o", "-o /dev/null --dependency-file=/dev/null start.o main.o",
        "-Map out.map -o /dev/null --dependency-file=/dev/stdout start.o main.o > /dev/null"}) {
    SCOPED_TRACE(arguments);
    auto r = ek(arguments);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(qemu("out").status, 42);
  EXPECT_TRUE(get("out.exe") == get("out"));
  EXPECT_EQ(qemu("seven").status, 7);
}

// A plugin named without a directory is the file the loader's search found
// (here through LD_LIBRARY_PATH): that file named as the output is refused,
// by the path the loader found, and keeps its bytes.
TEST_F(WrittenFiles, a_plugin_found_by_the_loaders_search_is_the_file_it_found) {
  ASSERT_EQ(in_dir("mkdir sub").status, 0);
  const std::string plugin = e2e::read_file(EK_TEST_PLUGIN);
  put("sub/p.so", plugin);
  expect_refused(in_dir("LD_LIBRARY_PATH=sub " + std::string(EK_BINARY) + " -plugin p.so -o sub/p.so start.o main.o"),
                 {"", "plugin 'sub/p.so' is the same as output file\n"});
  EXPECT_TRUE(get("sub/p.so") == plugin);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A library rebuilt in place may be one that a library it links against
// needs: the search for what that library needs finds the earlier output,
// which is only read, while the new one is written beside it and takes its
// place once the link has succeeded.  The new library is what the same link
// writes under another name (it does not need itself), and a program linked
// against the rebuilt pair runs with it.
TEST_F(WrittenFiles, a_needed_library_that_is_the_earlier_output_is_read) {
  // libb.so needs liba.so for a_value, liba.so needs libb.so for b; the
  // rebuilt b adds 2 where the earlier added 1.
  ASSERT_NO_FATAL_FAILURE(compile("b", "int a_value(void);\nint b(void) { return a_value() + 1; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("b2", "int a_value(void);\nint b(void) { return a_value() + 2; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(
      compile("a", "int b(void);\nint a_value(void) { return 40; }\nint a(void) { return b() + 1; }\n", "-fPIC"));
  ASSERT_NO_FATAL_FAILURE(compile("uses-a", "int a(void);\nint main(void) { return a(); }\n"));
  // Every text between the opening and the next ']', in order.
  auto bracketed = [](const std::string& text, const std::string& opening) {
    std::vector<std::string> found;
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
      at += opening.size();
      found.push_back(text.substr(at, text.find(']', at) - at));
    }
    return found;
  };
  // The named symbols of .dynsym, in order, each defined or undefined.
  auto dynamic_symbols = [this](const std::string& name) {
    std::vector<std::string> rows;
    std::istringstream lines(readelf("--dyn-syms " + name).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string num, value, size, type, bind, vis, ndx, symbol;
      if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> symbol) || num.back() != ':' || num == "Num:" ||
          type == "SECTION")
        continue;
      rows.push_back(symbol + (ndx == "UND" ? " undefined" : " defined"));
    }
    return rows;
  };
  const std::string ek_binary = EK_BINARY;
  struct form {
    const char* what;
    std::string earlier;  // makes the earlier pair
    std::string rebuild;  // the options of the rebuild, after -o and its objects
    std::string output;
    std::string soname;
  } rows[] = {
      {"a -l library needing it",
       "-soname libb.so -o libb.so b.o && $EK -shared -soname liba.so -o liba.so a.o -L. -lb",
       "--no-allow-shlib-undefined -L. -la -rpath-link .", "libb.so", "libb.so"},
      {"--copy-dt-needed-entries",
       "-soname libb.so -o libb.so b.o && $EK -shared -soname liba.so -o liba.so a.o -L. -lb",
       "--copy-dt-needed-entries liba.so -rpath-link .", "libb.so", "libb.so"},
      // The library needed by its soname, a symbolic link to the file.
      {"versioned",
       "-soname libb.so.1 -o libb.so.1.0 b.o && ln -s libb.so.1.0 libb.so.1 && "
       "$EK -shared -soname liba.so -o liba.so a.o libb.so.1",
       "--no-allow-shlib-undefined -L. -la -rpath-link .", "libb.so.1.0", "libb.so.1"},
  };
  for (const form& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(in_dir("rm -f lib* apart.so prog && EK=" + ek_binary + " && $EK -shared " + row.earlier).status, 0);
    const std::string link = "-shared -soname " + row.soname + " b2.o " + row.rebuild;
    auto apart = ek("-o apart.so " + link);
    ASSERT_EQ(apart.status, 0) << apart.output;
    auto r = ek("-o " + row.output + " " + link);
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) continue;
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(get(row.output) == get("apart.so"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    if (row.soname != row.output) EXPECT_TRUE(is_symlink(row.soname));
    // By an independent reader: what the rebuilt library needs and names.
    auto dynamic = readelf("-d " + row.output);
    EXPECT_EQ(bracketed(dynamic.output, "Shared library: ["), std::vector<std::string>{"liba.so"}) << dynamic.output;
    EXPECT_EQ(bracketed(dynamic.output, "Library soname: ["), std::vector<std::string>{row.soname});
    EXPECT_EQ(dynamic_symbols(row.output), (std::vector<std::string>{"b defined", "a_value undefined"}));
    // The rebuilt b: 40 + 2 + 1.
    auto program = ek("-o prog start.o uses-a.o liba.so -rpath-link .");
    ASSERT_EQ(program.status, 0) << program.output;
    auto run = in_dir(std::string(EK_QEMU_SPARC) + " " + EK_SPARC_LOADER + " --library-path . ./prog");
    EXPECT_EQ(run.status, 43) << run.output;
  }
}

// An input known only as it is opened (one a script's INPUT names, a member
// of a thin archive) is checked against the files the link writes by the
// status its opening took: each such input asks the host for one status, the
// opening's, and no second.
TEST_F(WrittenFiles, an_input_known_late_is_checked_without_a_second_status) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_NO_FATAL_FAILURE(assemble("empty", ".section .note.GNU-stack,\"\",@progbits\n"));
  const uint64_t size = get("empty.o").size();
  // The status calls of a link of n inputs of each kind besides start.o main.o.
  auto status_calls = [&](int n) {
    std::string script, links = "true";
    artest::builder thin(true);
    for (int i = 0; i < n; i++) {
      const std::string named = "s" + std::to_string(i) + ".o", member = "t" + std::to_string(i) + ".o";
      script += "INPUT(" + named + ")\n";
      links += " && ln -f empty.o " + named + " && ln -f empty.o " + member;
      thin.add_thin(member + "/", size);
    }
    put("late.ld", script);
    put("thin.a", thin.bytes);
    EXPECT_EQ(in_dir(links).status, 0);
    // The leak checker cannot run under a tracer.
    auto r = in_dir("ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=stat,fstat,lstat,newfstatat,statx " +
                    std::string(EK_BINARY) + " -o out start.o main.o late.ld --whole-archive thin.a");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    std::istringstream trace(get("trace"));
    int calls = 0;
    for (std::string line; std::getline(trace, line);) calls++;
    return calls;
  };
  const int few = status_calls(10), more = status_calls(30);
  EXPECT_EQ(more - few, 2 * 20) << few << " status calls with 10 inputs of each kind, " << more << " with 30";
  EXPECT_EQ(qemu("out").status, 42);
}

// The same file by another mount of its directory is still the same file.
TEST_F(WrittenFiles, an_input_through_a_bind_mount_is_the_same_file) {
  ASSERT_EQ(in_dir("mkdir a b && cp other.o a/").status, 0);
  if (in_dir("unshare -m sh -c 'mount --bind a b'").status != 0)
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root)";
  const std::string other = get("a/other.o");
  const refusal rows[] = {
      {"-o b/other.o start.o main.o a/other.o", "input file 'a/other.o' is the same as output file\n"},
      {"-Map b/other.o -o out start.o main.o a/other.o", "input file 'a/other.o' is the same as map file\n"},
  };
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.arguments);
    expect_refused(in_dir("unshare -m sh -c 'mount --bind a b && " + std::string(EK_BINARY) + " " + r.arguments + "'"),
                   r);
    EXPECT_EQ(get("a/other.o"), other);
    EXPECT_NE(in_dir("test -e out").status, 0);
  }
}

// Where no file fits beside a file ek replaces, the name is never written
// through before the link has succeeded.  A name near the longest the
// directory takes gets a short file beside it: each file is written or left
// as it was, as for any other name.
TEST_F(WrittenFiles, a_name_near_the_longest_gets_a_short_file_beside_it) {
  const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 8);
  auto long_name = [&](char c) { return std::string(static_cast<size_t>(longest), c); };
  const std::string linked = long_name('L'), map = long_name('M'), dep = long_name('D'), out = long_name('O');
  ASSERT_EQ(in_dir("ln other.o " + linked).status, 0);
  const std::string other = get("other.o");
  const refusal rows[] = {
      {"-Map " + linked + " -o out start.o main.o other.o", "input file 'other.o' is the same as map file\n"},
      {"--dependency-file=" + linked + " -o out start.o main.o other.o",
       "input file 'other.o' is the same as dependency file\n"},
      {"-o " + linked + " start.o main.o other.o", "input file 'other.o' is the same as output file\n"},
      {"-Map " + map + " --dependency-file=" + dep + " -o " + out + " start.o", "undefined reference to `main'\n"},
  };
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.arguments.substr(0, 40));
    put_earlier({map, dep, out});
    expect_refused(ek(r.arguments), r);
    EXPECT_EQ(get("other.o"), other);
    expect_earlier({map, dep});
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  auto r = ek("-Map " + map + " --dependency-file=" + dep + " -o " + out + " start.o main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(qemu(out).status, 42);
  EXPECT_NE(get(map).find("Memory Configuration"), std::string::npos);
  EXPECT_EQ(get(dep).rfind(out + ":", 0), 0u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// In a directory ek may not write, no file fits beside those it would
// replace: each is refused with its name, and nothing is truncated, an input
// named through a hard link included.  Run as a user other than root, whom
// directory permissions do not hold back.
TEST_F(WrittenFiles, a_file_in_a_directory_ek_cannot_write_is_refused) {
  const bool root = geteuid() == 0;
  const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_EQ(in_dir("mkdir ro && cp start.o main.o ro/ && ln ro/main.o ro/hard.o").status, 0);
  put_earlier({"ro/prev.out", "ro/prev.map", "ro/prev.d"});
  // The files stay writable (so that writing through would destroy them).
  ASSERT_EQ(in_dir(std::string("chmod -R a+rw ro && chmod a+x . && chmod a=rx ro") +
                   (root ? " && chown -R 65534:65534 ro" : ""))
                .status,
            0);
  struct writable_at_end {
    std::string ro;
    ~writable_at_end() { chmod(ro.c_str(), 0755); }
  } restore{dir + "/ro"};
  if (in_dir(as_user + "test -w ro/prev.out -a ! -w ro -a -x " + EK_BINARY).status != 0)
    GTEST_SKIP() << "no user here whom the directory's permissions hold back and who can run ek";
  const std::string main_bytes = get("ro/main.o");
  const refusal rows[] = {
      {"-o hard.o start.o main.o", "input file 'main.o' is the same as output file\n"},
      {"-Map hard.o -o /dev/null start.o main.o", "cannot open map file hard.o: Permission denied\n"},
      {"--dependency-file=hard.o -o /dev/null start.o main.o", "input file 'main.o' is the same as dependency file\n"},
      {"-o prev.out start.o main.o", "cannot open output file prev.out: Permission denied\n"},
      {"-Map prev.map -o /dev/null start.o main.o", "cannot open map file prev.map: Permission denied\n"},
      {"--dependency-file=prev.d -o /dev/null start.o main.o",
       "cannot open dependency file prev.d: Permission denied\n"},
  };
  for (const refusal& r : rows) {
    SCOPED_TRACE(r.arguments);
    expect_refused(in_dir("cd ro && " + as_user + EK_BINARY + " " + r.arguments), r);
    EXPECT_EQ(get("ro/main.o"), main_bytes);
    expect_earlier({"ro/prev.out", "ro/prev.map", "ro/prev.d"});
  }
}

// A link that fails leaves the earlier side files as they were and no output
// (the file an output link leads to is removed, the link stays); a link that
// succeeds replaces them all.
TEST_F(WrittenFiles, a_failed_link_leaves_the_earlier_side_files_as_they_were) {
  const std::vector<std::string> sides_files{"out.map", "out.d", "imp.o"};
  const std::string sides = "-Map out.map --dependency-file=out.d --out-implib imp.o -o out ";
  for (const char* failing : {"start.o", "start.o main.o -lnosuch", "start.o main.o --defsym=x=nowhere"}) {
    SCOPED_TRACE(failing);
    put_earlier(sides_files);
    put_earlier({"out"});
    auto r = ek(sides + failing);
    EXPECT_EQ(r.status, 1) << r.output;
    expect_earlier(sides_files);
    EXPECT_NE(in_dir("test -e out").status, 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  ASSERT_EQ(in_dir("mkdir -p sub && echo earlier > sub/real && ln -s sub/real linked").status, 0);
  auto linked = ek("-o linked start.o");
  EXPECT_EQ(linked.status, 1) << linked.output;
  EXPECT_TRUE(is_symlink("linked"));
  EXPECT_NE(in_dir("test -e sub/real").status, 0);
  auto r = ek(sides + "start.o main.o");
  ASSERT_EQ(r.status, 0) << r.output;
  expect_new_files();
}

// Interrupted after it has written everything and before it keeps any of
// it, a link removes what it wrote, leaves the earlier files as they were and
// ends by the signal.
TEST_F(WrittenFiles, an_interrupted_link_removes_its_files_and_ends_by_the_signal) {
  const std::vector<std::string> files{"out", "out.map", "out.d", "imp.o"};
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    put_earlier(files);
    auto r = with_default_action(signal_number, "{ " + plugin_raising(signal_number) + "; } 2>&1");
    EXPECT_NE(r.output.find("status " + std::to_string(128 + signal_number) + "\n"), std::string::npos) << r.output;
    expect_earlier(files);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A link started with a signal ignored (by nohup, or in the background) keeps
// it ignored: the signal does not end it, and it keeps what it wrote.
TEST_F(WrittenFiles, a_signal_ignored_at_start_stays_ignored) {
  const std::vector<std::string> files{"out", "out.map", "out.d", "imp.o"};
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    put_earlier(files);
    auto r = in_dir("{ trap '' " + std::to_string(signal_number) + "; " + plugin_raising(signal_number) + "; } 2>&1");
    EXPECT_NE(r.output.find("status 0\n"), std::string::npos) << r.output;
    expect_new_files();
  }
}

// A signal that comes while the link puts its files in place waits until the
// last is in place: the link then ends by it, leaving all the new files and
// none of the earlier ones.  The tracer sends it as the first, second, ...
// rename returns (a rename over an earlier file, or to a new name).
TEST_F(WrittenFiles, a_signal_between_the_renames_waits_for_the_last) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<std::string> files{"out", "out.map", "out.d", "imp.o"};
  const std::string link = "-Map out.map --dependency-file=out.d --out-implib imp.o -o out start.o main.o";
  auto reference = ek(link);
  ASSERT_EQ(reference.status, 0) << reference.output;
  std::vector<std::string> fresh;
  for (const std::string& f : files) fresh.push_back(get(f));
  for (bool earlier : {true, false})
    for (int nth = 1; nth <= 4; nth++) {
      SCOPED_TRACE(std::string(earlier ? "over earlier files" : "to new names") + ", rename " + std::to_string(nth));
      if (earlier)
        put_earlier(files);
      else
        ASSERT_EQ(in_dir("rm -f out out.map out.d imp.o").status, 0);
      // The leak checker cannot run under a tracer.
      const std::string renames = "rename,renameat,renameat2";
      const std::string traced = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=" + renames +
                                 " -e inject=" + renames + ":signal=SIGTERM:when=" + std::to_string(nth) + " ";
      auto r = with_default_action(SIGTERM, "{ " + traced + EK_BINARY + " " + link + "; echo \"status $?\"; } 2>&1");
      EXPECT_NE(r.output.find("status 143\n"), std::string::npos) << r.output;
      for (size_t i = 0; i < files.size(); i++) EXPECT_TRUE(get(files[i]) == fresh[i]) << files[i];
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

// Killed at any moment, a link leaves either the earlier files or the new
// ones, each whole, and nothing beside them.  The output is large enough
// (16 MiB of data) that the write phase takes a while.
TEST_F(WrittenFiles, a_link_killed_at_any_moment_leaves_whole_files) {
  assemble("big", ".data\n.globl big\nbig:\n  .fill 4194304, 4, 0x5a5a5a5a\n");
  const std::string link = std::string(EK_BINARY) + " -Map out.map -o out start.o main.o big.o";
  auto full = in_dir(link);
  ASSERT_EQ(full.status, 0) << full.output;
  const std::string new_out = get("out"), new_map = get("out.map");
  ASSERT_GT(new_out.size(), size_t{16} << 20);
  int killed = 0;
  for (const char* delay : {"0", "0.01", "0.02", "0.05", "0.1", "0.2", "0.3", "0.5", "0.8", "1.2"}) {
    SCOPED_TRACE(delay);
    put_earlier({"out", "out.map"});
    // A command started in the background ignores interrupts: terminate it.
    auto r = in_dir("{ " + link + " & p=$!; sleep " + delay + "; kill -TERM $p; wait $p; echo \"status $?\"; } 2>&1");
    bool was_killed = r.output.find("status 143\n") != std::string::npos;
    ASSERT_TRUE(was_killed || r.output.find("status 0\n") != std::string::npos) << r.output;
    // The files are put in place together: a late signal finds both in
    // place or neither, never a piece of one.
    const bool out_new = get("out") == new_out, map_new = get("out.map") == new_map;
    EXPECT_TRUE(out_new || get("out") == "earlier out\n");
    EXPECT_TRUE(map_new || get("out.map") == "earlier out.map\n");
    if (was_killed) {
      killed++;
      EXPECT_EQ(out_new, map_new);
    } else {
      EXPECT_TRUE(out_new && map_new);
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  EXPECT_GT(killed, 0);
}

// A build ID computed from the output's bytes needs an output that keeps
// them; written to /dev/null the link says so once and succeeds.  The styles
// that need no bytes say nothing.
TEST_F(WrittenFiles, a_digest_build_id_of_an_output_written_through_is_a_single_warning) {
  struct row {
    const char* style;
    const char* message;
  } rows[] = {
      {"sha1", ": warning: --build-id=sha1 needs an output that is a regular file, --build-id ignored\n"},
      {"md5", ": warning: --build-id=md5 needs an output that is a regular file, --build-id ignored\n"},
      {"uuid", ""},
      {"0x1234", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.style);
    auto result = ek(std::string("--build-id=") + r.style + " -o /dev/null start.o main.o");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, *r.message ? EK_BINARY + std::string(r.message) : "");
  }
}

// A file written through a stream whose early write fails (no room for its
// first block, room for the rest) is not kept as if whole: the link says why
// and fails, and the earlier files stay as they were.  The tracer fails the
// first write of the process, which is the file's first block: the map is
// large enough to need several, and the dependency file needs one.
TEST_F(WrittenFiles, a_side_file_whose_early_write_fails_fails_the_link) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  std::string many;
  for (int i = 0; i < 400; i++)
    many += ".section .text.f" + std::to_string(i) + ",\"ax\"\n.globl f" + std::to_string(i) + "\nf" +
            std::to_string(i) + ":\n  retl\n  nop\n";
  assemble("many", many);
  struct row {
    std::string side;   // the option that names the file
    std::string first;  // the start of its first block, as the tracer shows it
    std::string message;
  } rows[] = {
      {"-Map out.map", "\\nDiscarded input sections", "cannot write out.map: No space left on device\n"},
      {"--dependency-file=out.d", "\"out: \\\\", "cannot write out.d: No space left on device\n"},
  };
  const std::vector<std::string> sides{"out.map", "out.d"};
  for (const row& r : rows) {
    SCOPED_TRACE(r.side);
    put_earlier(sides);
    // The leak checker cannot run under a tracer.
    auto result = in_dir(
        "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=write -e "
        "inject=write:error=ENOSPC:when=1 " +
        std::string(EK_BINARY) + " " + r.side + " -o out start.o main.o many.o");
    const std::string trace = get("trace");
    ASSERT_NE(trace.find(r.first), std::string::npos) << trace;
    ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    expect_earlier(sides);
    EXPECT_NE(in_dir("test -e out").status, 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A link that has put its files in place but cannot remove a file beside
// one (the directory check's own, or the earlier file it exchanged), or set
// a file's mode, says so, naming the file left behind or the mode not set;
// the link stands.  The tracer fails the nth such call: removals of the
// map's check file, the output's, the earlier map, the earlier output; modes
// of the new map and the new output as they take their places.  A mode
// change that fails where the file has the bits asked for already (as on a
// file system without permission bits) says nothing: under umask 077 the
// private file beside is what the map is to be.
TEST_F(WrittenFiles, a_file_left_behind_or_a_mode_not_set_is_a_warning) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  struct row {
    std::string calls;
    int nth;
    std::string error;
    std::string mask;
    std::string injected;  // the call failed, as the tracer shows it
    std::string warning;   // for a mode: the whole warning, or "" for none
    std::string left;      // for a removal: what the file left behind holds
    bool executable;
  } rows[] = {
      {"unlink,unlinkat", 1, "EACCES", "022", "unlink(\"out.map.ek-", "", "", true},
      {"unlink,unlinkat", 3, "EACCES", "022", "unlink(\"out.map.ek-", "", "earlier out.map\n", true},
      {"unlink,unlinkat", 4, "EACCES", "022", "unlink(\"out.ek-", "", "earlier out\n", true},
      {"chmod,fchmod,fchmodat", 1, "EPERM", "022", "chmod(\"out.map.ek-",
       "warning: cannot set the mode of out.map to 0644: Operation not permitted\n", "", true},
      {"chmod,fchmod,fchmodat", 2, "EPERM", "022", "chmod(\"out.ek-",
       "warning: cannot set the mode of out to 0755: Operation not permitted\n", "", false},
      {"chmod,fchmod,fchmodat", 1, "EPERM", "077", "chmod(\"out.map.ek-", "", "", true},
      {"chmod,fchmod,fchmodat", 2, "EPERM", "077", "chmod(\"out.ek-",
       "warning: cannot set the mode of out to 0700: Operation not permitted\n", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.calls + " " + std::to_string(r.nth) + " under umask " + r.mask);
    put_earlier({"out", "out.map"});
    // The leak checker cannot run under a tracer.
    auto result = in_dir("umask " + r.mask + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=" + r.calls +
                         " -e inject=" + r.calls + ":error=" + r.error + ":when=" + std::to_string(r.nth) + " " +
                         EK_BINARY + " -Map out.map -o out start.o main.o");
    const std::string trace = get("trace");
    const size_t injected = trace.find("(INJECTED)");
    ASSERT_NE(injected, std::string::npos) << trace;
    ASSERT_NE(trace.rfind(r.injected, injected), std::string::npos) << trace;
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(get("out.map").find("Memory Configuration"), std::string::npos);
    EXPECT_TRUE(is_sparc_executable("out"));
    EXPECT_EQ(in_dir("test -x out").status == 0, r.executable);
    if (r.executable) {
      EXPECT_EQ(qemu("out").status, 42);
    }
    const std::vector<std::string> left = temporaries();
    if (r.calls.rfind("unlink", 0) == 0) {
      // The one file left is named, with the reason.
      ASSERT_EQ(left.size(), 1u) << result.output;
      EXPECT_NE(result.output.find("warning: cannot remove " + left[0] + ": Permission denied\n"), std::string::npos)
          << result.output;
      EXPECT_EQ(get(left[0]), r.left);
      ASSERT_EQ(unlink((dir + "/" + left[0]).c_str()), 0);
    } else {
      if (r.warning.empty()) {
        EXPECT_EQ(result.output, "");
      } else {
        EXPECT_NE(result.output.find(r.warning), std::string::npos) << result.output;
      }
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

// An output or import library whose file beside cannot be opened (the
// tracer fails its opening for writing, once it is made) is one message, as
// a name that cannot be opened is: the cause, and nothing the final link
// would add to it.
TEST_F(WrittenFiles, a_file_beside_that_cannot_be_opened_is_one_message) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  struct row {
    std::string arguments;
    std::string beside;  // the start of the name of the file beside
    std::string message;
  } rows[] = {
      {"-o out start.o main.o", "\"out.ek-", ": cannot open output file out: Permission denied\n"},
      {"--out-implib imp.o -o out start.o main.o", "\"imp.o.ek-",
       ": imp.o: can't open for writing: Permission denied\n"},
  };
  // The leak checker cannot run under a tracer.
  const std::string traced = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=openat ";
  // The openings of a file beside for writing (not its exclusive creation).
  auto opens_beside = [](const std::string& line, const std::string& beside) {
    return line.find(beside) != std::string::npos && line.find("O_EXCL") == std::string::npos;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arguments);
    // Which opening that is, counted in a link that fails none.
    auto counted = in_dir(traced + EK_BINARY + " " + r.arguments);
    ASSERT_EQ(counted.status, 0) << counted.output;
    std::istringstream lines(get("trace"));
    int nth = 0;
    for (std::string line; std::getline(lines, line);) {
      nth++;
      if (opens_beside(line, r.beside)) break;
    }
    put_earlier({"imp.o"});
    auto result = in_dir(traced + "-e inject=openat:error=EACCES:when=" + std::to_string(nth) + " " + EK_BINARY + " " +
                         r.arguments);
    const std::string trace = get("trace");
    const size_t injected = trace.find("(INJECTED)");
    ASSERT_NE(injected, std::string::npos) << trace;
    const size_t line = trace.rfind('\n', injected) + 1;
    ASSERT_TRUE(opens_beside(trace.substr(line, injected - line), r.beside)) << trace;
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, EK_BINARY + r.message);
    expect_earlier({"imp.o"});
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// The permission bits of what a link writes are a new file's under the
// file-creation mask, with the execute bits for an executable: the files
// beside are private while they are written and get their bits as they take
// their targets' places.  So a mask that leaves new files unwritable, for a
// user whom permissions hold back, still lets a link write them.  An output
// written through (a descriptor's link to a regular file) gets its execute
// bits added to those it has.
TEST_F(WrittenFiles, the_creation_mask_gives_the_written_files_their_modes) {
  const bool root = geteuid() == 0;
  const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_EQ(in_dir("mkdir sub && cp start.o main.o sub/").status, 0);
  ASSERT_EQ(
      in_dir(std::string("chmod a+x . && chmod -R a+rwX sub") + (root ? " && chown -R 65534:65534 sub" : "")).status,
      0);
  if (in_dir("cd sub && " + as_user + "sh -c 'umask 0277 && : > made && test ! -w made'").status != 0)
    GTEST_SKIP() << "no user here whom a file's permissions hold back";
  struct row {
    std::string mask;
    uint32_t output, side, relocatable, through;  // through: 0 where not tried
  } rows[] = {
      {"022", 0755, 0644, 0644, 0755},
      {"077", 0700, 0600, 0600, 0700},
      {"002", 0775, 0664, 0664, 0775},
      {"0277", 0500, 0400, 0400, 0},
  };
  auto mode_of = [&](const std::string& name) {
    struct stat st {};
    return stat((dir + "/sub/" + name).c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  };
  for (const row& r : rows) {
    SCOPED_TRACE("umask " + r.mask);
    ASSERT_EQ(in_dir("cd sub && rm -f out out.map out.d imp.o rel.o through").status, 0);
    const std::string ek_binary = EK_BINARY;
    std::string command = ek_binary +
                          " -Map out.map --dependency-file=out.d --out-implib imp.o -o out start.o main.o && " +
                          ek_binary + " -r -o rel.o main.o";
    if (r.through) command += " && " + ek_binary + " -o /dev/fd/3 start.o main.o 3>through";
    auto result = in_dir("cd sub && " + as_user + "sh -c 'umask " + r.mask + " && " + command + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(mode_of("out"), r.output);
    for (const char* side : {"out.map", "out.d", "imp.o"}) EXPECT_EQ(mode_of(side), r.side) << side;
    EXPECT_EQ(mode_of("rel.o"), r.relocatable);
    if (r.through) {
      EXPECT_EQ(mode_of("through"), r.through);
    }
    EXPECT_EQ(qemu("sub/out").status, 42);
    EXPECT_NE(get("sub/out.map").find("Memory Configuration"), std::string::npos);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A link whose messages, reports, map or dependency file go to a pipe no one
// reads ends as a failed link, without them: writes to the pipe fail, and no
// file is left beside another.  A link that fails for itself ends as it
// would have; one that would have succeeded but lost what it printed fails
// and leaves every earlier file as it was, saying why where standard error
// still works.  Python makes the pipe and closes its reading end before ek
// starts; a FIFO no process has open is refused as the dependency file.
TEST_F(WrittenFiles, a_closed_pipe_ends_the_link_as_it_would_end) {
  ASSERT_EQ(in_dir("mkfifo fifo").status, 0);
  std::string calls;
  for (int i = 0; i < 200; i++)
    calls += "extern int u" + std::to_string(i) + "(void); s += u" + std::to_string(i) + "();\n";
  ASSERT_NO_FATAL_FAILURE(compile("undefs", "int main(void) { int s = 0;\n" + calls + "return s; }\n"));
  // Without a stack note, for a warning from the library after what was lost.
  put("nonote.s", ".text\n.globl helper\nhelper:\n  retl\n  nop\n");
  ASSERT_EQ(in_dir(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj nonote.s -o nonote.o").status, 0);
  put("closed.py",
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "streams = {'stdout': w} if sys.argv[1] == 'stdout' else {'stderr': w}\n"
      "print('status', subprocess.run(sys.argv[2:], **streams).returncode, flush=True)\n");
  // What the link leaves under the names of the output and the map.
  enum class left { new_files, earlier_files, earlier_map_and_no_output };
  const std::string lost = "cannot write standard output: Broken pipe\n";
  struct row {
    const char* closed;
    std::string arguments;
    int status;
    std::string message;  // said once on standard error, when it is open
    left files;
  } rows[] = {
      {"stderr", "-Map out.map -o out start.o undefs.o", 1, "", left::earlier_map_and_no_output},
      {"stdout", "-Map - -o out start.o main.o", 1, lost, left::earlier_files},
      {"stderr", "-e nosuch -Map out.map -o out start.o main.o", 1, "", left::earlier_files},
      {"stdout", "--verbose -Map out.map -o out start.o main.o", 1, lost, left::earlier_files},
      {"stdout", "--trace -Map out.map -o out start.o main.o", 1, lost, left::earlier_files},
      // The library's warning flushes standard output last: the reason is the first failure's.
      {"stdout", "--trace -Map out.map -o out start.o main.o nonote.o", 1, lost, left::earlier_files},
      {"stdout", "--cref -o out start.o main.o", 1, lost, left::earlier_files},
      {"stdout", "--print-memory-usage -Map out.map -o out start.o main.o", 1, lost, left::earlier_files},
      {"stdout", "--dependency-file=/dev/stdout -Map out.map -o out start.o main.o", 1,
       "cannot write /dev/stdout: Broken pipe\n", left::earlier_files},
      {"stdout", "--dependency-file=fifo -Map out.map -o out start.o main.o", 1,
       "cannot open dependency file fifo: no process reads from the pipe\n", left::earlier_files},
      // Nothing is lost where nothing is printed.
      {"stdout", "-Map out.map -o out start.o main.o", 0, "", left::new_files},
      {"stderr", "-Map out.map -o out start.o main.o", 0, "", left::new_files},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.closed) + " closed: " + r.arguments);
    put_earlier({"out", "out.map"});
    auto result = in_dir(std::string("/usr/bin/python3 closed.py ") + r.closed + " " + EK_BINARY + " " + r.arguments);
    const std::string status = "status " + std::to_string(r.status) + "\n";
    if (r.message.empty()) {
      EXPECT_EQ(result.output, status);
    } else {
      // Said once, as the link's last word (--verbose says more before it).
      const std::string last = EK_BINARY + (": " + r.message) + status;
      ASSERT_GE(result.output.size(), last.size()) << result.output;
      EXPECT_EQ(result.output.substr(result.output.size() - last.size()), last);
      EXPECT_EQ(result.output.find(r.message), result.output.rfind(r.message)) << result.output;
    }
    switch (r.files) {
      case left::new_files:
        EXPECT_EQ(qemu("out").status, 42);
        EXPECT_NE(get("out.map").find("Memory Configuration"), std::string::npos);
        break;
      case left::earlier_files:
        expect_earlier({"out", "out.map"});
        break;
      case left::earlier_map_and_no_output:
        EXPECT_NE(in_dir("test -e out").status, 0);
        expect_earlier({"out.map"});
        break;
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A standard descriptor the caller closed is taken by no file ek opens: what
// is printed there fails to be written, as on a closed pipe (saying so where
// standard error still works), and never lands in the map or the output; a
// link that prints nothing, or that has only standard input closed, writes
// the bytes the link with every descriptor open writes.  The programs ek runs
// find /dev/null on the descriptors closed.
TEST_F(WrittenFiles, a_closed_standard_descriptor_takes_no_file_ek_opens) {
  ASSERT_NO_FATAL_FAILURE(
      compile("undefs", "extern int u1(void), u2(void);\nint main(void) { return u1() + u2(); }\n"));
  const std::string lost = EK_BINARY + std::string(": cannot write standard output: Bad file descriptor\n");
  const std::string entry =
      EK_BINARY + std::string(": warning: cannot find entry symbol _start; defaulting to 00010074\n");
  struct row {
    std::string closed;  // the redirections that close descriptors
    std::string arguments;
    int status;
    std::string output;  // all that standard output and error show, when open
  } rows[] = {
      {">&-", "--trace -Map out.map -o out start.o main.o", 1, lost},
      // The warning flushes the trace while the map is open.
      {">&-", "--trace -Map out.map -o out main.o", 1, entry + lost},
      {">&- 2>&-", "--trace -Map out.map -o out start.o main.o", 1, ""},
      // The warning of a missing entry symbol, then the undefined references.
      {"2>&-", "-Map out.map -o out main.o", 1, ""},
      {"2>&-", "--noinhibit-exec -Map out.map -o out start.o undefs.o", 1, ""},
      {">&- 2>&-", "--noinhibit-exec -Map out.map -o out start.o undefs.o", 1, ""},
      {"<&-", "--trace -Map out.map -o out start.o main.o", 0, "start.o\nmain.o\n"},
      // Nothing is lost where nothing is printed.
      {">&-", "-Map out.map -o out start.o main.o", 0, ""},
      {"2>&-", "-Map out.map -o out start.o main.o", 0, ""},
      {">&- 2>&-", "-Map out.map -o out start.o main.o", 0, ""},
      {"<&- >&- 2>&-", "-Map out.map -o out start.o main.o", 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.closed + " " + r.arguments);
    // The same link with every descriptor open, its files kept aside.
    auto open = in_dir(std::string(EK_BINARY) + " " + r.arguments + " > /dev/null");
    ASSERT_EQ(open.status, 0) << open.output;
    ASSERT_EQ(in_dir("rm -f open.out open.map && mv out open.out && mv out.map open.map").status, 0);
    put_earlier({"out", "out.map"});
    // Closed inside the group, whose standard error the test reads.
    auto result = in_dir("{ " + std::string(EK_BINARY) + " " + r.arguments + " " + r.closed + "; }");
    EXPECT_EQ(result.status, r.status) << result.output;
    EXPECT_EQ(result.output, r.output);
    if (r.status == 0) {
      EXPECT_EQ(get("out"), get("open.out"));
      EXPECT_EQ(get("out.map"), get("open.map"));
    } else {
      expect_earlier({"out", "out.map"});
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // The error-handling script run for the undefined main (its standard
  // output is a file ek reads) finds /dev/null on the others.
  put("handler", "#!/bin/sh\nexec 3>descriptors\nreadlink /proc/$$/fd/0 /proc/$$/fd/2 >&3\nexit 0\n");
  ASSERT_EQ(in_dir("chmod +x handler").status, 0);
  auto handled =
      in_dir("{ " + std::string(EK_BINARY) + " --error-handling-script=./handler -o out start.o <&- >&- 2>&-; }");
  EXPECT_EQ(handled.status, 1) << handled.output;
  EXPECT_EQ(get("descriptors"), "/dev/null\n/dev/null\n");
}

// A report on standard output whose first block alone is lost (the tracer
// fails the first write with ENOSPC and lets the later blocks through) fails
// the link with the reason that write gave, whatever the later blocks and the
// final flush did; the earlier files stay.
TEST_F(WrittenFiles, a_report_whose_first_block_is_lost_says_why) {
  if (in_dir("strace -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  // Inputs enough for a trace of a few blocks.
  assemble("empty", ".text\n");
  std::string inputs;
  for (int i = 0; i < 200; i++) {
    const std::string name = "an-input-named-at-length-for-the-trace-" + std::to_string(i) + ".o";
    ASSERT_EQ(in_dir("cp empty.o " + name).status, 0);
    inputs += " " + name;
  }
  const std::string arguments[] = {
      "--verbose -Map out.map -o out start.o main.o",
      "--trace -Map out.map -o out start.o main.o" + inputs,
      "-Map - -o out start.o main.o",
  };
  const std::string last = EK_BINARY + std::string(": cannot write standard output: No space left on device\n");
  for (const std::string& a : arguments) {
    SCOPED_TRACE(a.substr(0, 60));
    put_earlier({"out", "out.map"});
    // The leak checker cannot run under a tracer.
    auto result = in_dir(
        "{ ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=write "
        "-e inject=write:error=ENOSPC:when=1 " +
        std::string(EK_BINARY) + " " + a + " > printed; }");
    EXPECT_EQ(result.status, 1) << result.output;
    // Said once, as the link's last word (--verbose says more before it).
    EXPECT_TRUE(result.output.ends_with(last)) << result.output;
    EXPECT_EQ(result.output.find(last), result.output.rfind(last)) << result.output;
    expect_earlier({"out", "out.map"});
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    // The write that failed was standard output's first block; a later one got through.
    const std::string trace = get("trace");
    const std::string first = trace.substr(0, trace.find('\n'));
    EXPECT_EQ(first.rfind("write(1, ", 0), 0u) << trace;
    EXPECT_TRUE(first.ends_with("= -1 ENOSPC (No space left on device) (INJECTED)")) << trace;
    EXPECT_NE(trace.find("\nwrite(1, ", first.size()), std::string::npos) << trace;
    EXPECT_FALSE(get("printed").empty());
  }
}

// The programs ek runs (here its error-handling script) get the action on a
// broken pipe that ek was started with: the default unless it was ignored.
TEST_F(WrittenFiles, a_program_ek_runs_has_the_broken_pipe_action_ek_had) {
  put("handler", "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > ignored\n");
  ASSERT_EQ(in_dir("chmod +x handler").status, 0);
  const std::string link = std::string(EK_BINARY) + " --error-handling-script=./handler -o out start.o";
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started ignored" : "started with the default");
    ASSERT_EQ(in_dir("rm -f ignored").status, 0);
    auto r = with_default_action(SIGPIPE, (ignored ? "trap '' PIPE; " : "") + link);
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string line = get("ignored");
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1, ignored ? 1u : 0u) << line;
  }
}

// When two held renames fail (outputs bind-mounted over, which no rename
// replaces), the message names the first that failed, the import library
// (renamed before the output); both earlier files stay and nothing is left
// beside them.
TEST_F(WrittenFiles, the_first_held_rename_that_fails_is_named) {
  if (in_dir("unshare -m sh -c 'touch f && mount --bind f f'").status != 0)
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root)";
  put_earlier({"out", "imp.o"});
  auto r = in_dir("unshare -m sh -c 'mount --bind out out && mount --bind imp.o imp.o && " + std::string(EK_BINARY) +
                  " --out-implib imp.o -o out start.o main.o'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write imp.o: Device or resource busy\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("cannot write out:"), std::string::npos) << r.output;
  expect_earlier({"out", "imp.o"});
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace

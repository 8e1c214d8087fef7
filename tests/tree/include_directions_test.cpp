// The include directions of the source tree. The libraries are ranked (support
// and sframe, then quib, then dorvel, then ek) and each includes only lower
// ranks and its own; inside quib/ a folder includes only the folders before it
// (core; archive, link and formats as peers; elf, dwarf, elflink, sparc,
// vectors); dorvel/ and ek/ include no header of the library's inside and use
// no _quib_ internal, and inside ek/ a folder includes only the folders before
// it (base, layout, script, emul, plugin, driver), the folders below the
// emulation, like dorvel/, no ELF header of the library.
// Neither library nor front end reads a record's field through a pointer of
// another type (reinterpret_cast of the field's address to a pointer to pointer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The rank of each library; a library includes only lower ranks and its own
// (support and sframe are peers).
const std::map<std::string, int> library_rank = {
    {"support", 0}, {"sframe", 0}, {"quib", 1}, {"dorvel", 2}, {"ek", 3},
};

// The rank of each quib folder; a folder includes only lower ranks and its own.
const std::map<std::string, int> quib_folder_rank = {
    {"core", 0},  {"archive", 1}, {"link", 1},  {"formats", 1}, {"elf", 2},
    {"dwarf", 3}, {"elflink", 4}, {"sparc", 5}, {"vectors", 6},
};

// The rank of each ek folder, as for quib's.
const std::map<std::string, int> ek_folder_rank = {
    {"base", 0}, {"layout", 1}, {"script", 2}, {"emul", 3}, {"plugin", 4}, {"driver", 5},
};
// Below this rank a front-end folder reaches object files only through the
// library's generic operations, never through its ELF headers (nor does dorvel/).
constexpr int ek_first_elf_aware_rank = 3;
const std::vector<std::string> ek_elf_headers = {"quib/elf/", "quib/elflink/"};

// Headers and folders of the library that the front end and the CTF library
// reach only through the generic operations.
const std::vector<std::string> ek_forbidden_includes = {
    "quib/core/target.h",
    "quib/formats/",
    "quib/vectors/",
    "quib/sparc/",
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text with comments, string and character literals blanked out (lines kept).
std::string code_only(const std::string& text) {
  std::string out = text;
  enum { code, line_comment, block_comment, string_lit, char_lit } state = code;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      case code:
        if (c == '/' && next == '/')
          state = line_comment;
        else if (c == '/' && next == '*')
          state = block_comment;
        else if (c == '"')
          state = string_lit;
        else if (c == '\'')
          state = char_lit;
        else
          continue;
        out[i] = ' ';
        break;
      case line_comment:
        if (c == '\n')
          state = code;
        else
          out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          i++;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case string_lit:
      case char_lit:
        if (c == '\\' && next != '\n') {
          out[i] = out[i + 1] = ' ';
          i++;
        } else if ((state == string_lit && c == '"') || (state == char_lit && c == '\'')) {
          out[i] = ' ';
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

std::vector<std::string> quoted_includes(const std::string& text) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, include_line)) names.push_back(m[1]);
  }
  return names;
}

bool is_source(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp";
}

// The breaches of the include directions under root, one line each.
std::vector<std::string> include_breaches(const fs::path& root) {
  std::vector<std::string> breaches;
  auto breach = [&](const fs::path& file, const std::string& what) {
    breaches.push_back(fs::relative(file, root).generic_string() + ": " + what);
  };
  // A field of one pointer type taken as a slot of another.
  auto check_puns = [&](const fs::path& file, const std::string& text) {
    static const std::regex pun(R"(reinterpret_cast\s*<[^<>;]*\*\s*\*\s*>\s*\(\s*&)");
    std::string code = code_only(text);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), pun); it != std::sregex_iterator(); ++it)
      breach(file, "reads a field through another pointer type");
  };
  auto each_source = [&](const char* layer, auto&& check) {
    fs::path dir = root / layer;
    if (!fs::is_directory(dir)) return;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && is_source(e.path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) check(f, read_file(f));
  };

  for (const auto& ranked : library_rank) {
    const std::string& library = ranked.first;
    int rank = ranked.second;
    each_source(library.c_str(), [&](const fs::path& file, const std::string& text) {
      for (const std::string& inc : quoted_includes(text)) {
        if (inc.find('/') == std::string::npos) continue;
        auto other = library_rank.find(inc.substr(0, inc.find('/')));
        if (other == library_rank.end() || other->first == library) continue;
        if (other->second >= rank)
          breach(file, "includes " + inc + " (" + library + " comes before " + other->first + ")");
      }
    });
  }

  // dorvel/ and ek/ reach object files through the library's generic
  // operations: no internal header, no _quib_ internal, no call through a
  // file's vector, and no ELF header unless the caller may know ELF.
  auto generic_only = [&](const fs::path& file, const std::string& text, bool elf_aware) {
    for (const std::string& inc : quoted_includes(text)) {
      for (const std::string& forbidden : ek_forbidden_includes)
        if (inc.rfind(forbidden, 0) == 0) breach(file, "includes the library's internal " + inc);
      if (!elf_aware)
        for (const std::string& elf : ek_elf_headers)
          if (inc.rfind(elf, 0) == 0) breach(file, "includes the ELF header " + inc + " outside the emulation");
    }
    static const std::regex internal(R"(\b_quib_\w+)");
    static const std::regex vector_call(R"(->\s*target\s*->)");
    std::string code = code_only(text);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), internal); it != std::sregex_iterator(); ++it)
      breach(file, "uses " + it->str());
    if (std::regex_search(code, vector_call)) breach(file, "reaches into a file's vector");
  };
  each_source("dorvel", [&](const fs::path& file, const std::string& text) { generic_only(file, text, false); });

  each_source("quib", [&](const fs::path& file, const std::string& text) {
    fs::path rel = fs::relative(file, root / "quib");
    std::string folder = rel.begin()->string();
    auto own = quib_folder_rank.find(folder);
    if (own == quib_folder_rank.end() || rel.begin() == std::prev(rel.end())) {
      breach(file, "is outside the library's folders");
      return;
    }
    check_puns(file, text);
    for (const std::string& inc : quoted_includes(text)) {
      if (inc.rfind("quib/", 0) != 0) continue;
      std::string to = inc.substr(5, inc.find('/', 5) - 5);
      auto other = quib_folder_rank.find(to);
      if (other == quib_folder_rank.end())
        breach(file, "includes " + inc + " from no library folder");
      else if (to != folder && other->second >= own->second)
        breach(file, "includes " + inc + " (" + folder + " comes before " + to + ")");
    }
  });

  each_source("ek", [&](const fs::path& file, const std::string& text) {
    fs::path rel = fs::relative(file, root / "ek");
    std::string folder = rel.begin()->string();
    auto own = ek_folder_rank.find(folder);
    if (own == ek_folder_rank.end() || rel.begin() == std::prev(rel.end())) {
      breach(file, "is outside the front end's folders");
      return;
    }
    generic_only(file, text, own->second >= ek_first_elf_aware_rank);
    for (const std::string& inc : quoted_includes(text)) {
      if (inc.rfind("ek/", 0) != 0) continue;
      std::string to = inc.substr(3, inc.find('/', 3) - 3);
      auto other = ek_folder_rank.find(to);
      if (other == ek_folder_rank.end() || inc.find('/', 3) == std::string::npos)
        breach(file, "includes " + inc + " from no front-end folder");
      else if (other->second > own->second)
        breach(file, "includes " + inc + " (" + folder + " comes before " + to + ")");
    }
    check_puns(file, text);
  });
  return breaches;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(IncludeDirections, TheTreeKeepsThem) {
  std::vector<std::string> breaches = include_breaches(EK_SOURCE_DIR);
  EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

// The upward seams the tree has, from tests/tools/upward-seams.py.
std::string upward_seams(const fs::path& root) {
  std::string command =
      std::string(EK_PYTHON) + " '" + EK_SOURCE_DIR + "/tests/tools/upward-seams.py' '" + root.string() + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) != 0) out += "(upward-seams.py failed)\n";
  }
  return out;
}

// Every seam is one the list names, and every listed seam is still there.
TEST(IncludeDirections, UpwardSeamsAreTheListedOnes) {
  std::istringstream listed(read_file(fs::path(EK_SOURCE_DIR) / "tests/tree/upward_seams.txt"));
  std::string expected, line;
  while (std::getline(listed, line))
    if (!line.empty() && line[0] != '#') expected += line + "\n";
  EXPECT_EQ(upward_seams(EK_SOURCE_DIR), expected)
      << "a seam added or gone: review it and update tests/tree/upward_seams.txt";
}

TEST(IncludeDirections, UpwardSeamsAreFound) {
  fs::path root = fs::temp_directory_path() / ("ek-upward-seams-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  put("quib/core/api.h",
      "// declared below, defined above\nbool quib_up(quib* file,\n             int n);\n"
      "[[noreturn]] void quib_stop();\nextern const int quib_table[];\nint quib_same();\n"
      "inline int quib_inline() { return 1; }\n");
  put("quib/elf/up.cpp",
      "bool quib_up(quib* file, int n) {\n  return n;\n}\nvoid quib_stop() { for (;;) {} }\n"
      "const int quib_table[] = {1};\nstatic int quib_same() { return 0; }\n");
  put("quib/core/same.cpp", "int quib_same() { return 2; }\n");
  put("ek/driver/api.h", "void ek_down();\n");
  put("ek/base/down.cpp", "void ek_down() {}\n");
  EXPECT_EQ(upward_seams(root),
            "quib/core/api.h quib_stop quib/elf/up.cpp\n"
            "quib/core/api.h quib_table quib/elf/up.cpp\n"
            "quib/core/api.h quib_up quib/elf/up.cpp\n");
  fs::remove_all(root);
}

// A tree with one breach of each kind, and the allowed cases beside them.
TEST(IncludeDirections, EachKindOfBreachIsFound) {
  fs::path root = fs::temp_directory_path() / ("ek-include-directions-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  put("support/ok.h", "#include \"support/other.h\"\n#include <vector>\n");
  put("support/bad.cpp", "#include \"quib/core/quib.h\"\n");
  // support/ and sframe/ are peers: neither includes the other.
  put("sframe/ok.cpp", "#include \"sframe/sframe.h\"\n#include <cstdint>\n");
  put("sframe/peer.cpp", "#include \"support/pool.h\"\n");
  put("sframe/up.cpp", "#include \"quib/core/quib.h\"\n");
  put("quib/elf/lib.cpp", "#include \"sframe/sframe.h\"\n#include \"dorvel/ctf-api.h\"\n");
  put("dorvel/ok.cpp", "#include \"quib/core/quib.h\"\n#include \"sframe/sframe.h\"\n");
  put("dorvel/elf.cpp", "#include \"quib/elf/elf.h\"\n#include \"ek/base/ek.h\"\n");
  put("dorvel/slot.cpp", "#include \"quib/core/target.h\"\nint f(quib* q) { return q->target->flavour; }\n");
  put("quib/core/ok.cpp", "#include \"quib/core/quib.h\"\n#include \"support/pool.h\"\n");
  put("quib/core/up.cpp", "#include \"quib/elf/elf.h\"\n");
  put("quib/link/peer.cpp", "#include \"quib/formats/ihex.h\"\n#include \"quib/core/hash.h\"\n");
  // The peers include neither each other nor the formats: the generic link reaches
  // an archive's map through a declaration in core.
  put("quib/link/archive.cpp", "#include \"quib/archive/archive.h\"\n#include \"quib/core/archive-map.h\"\n");
  put("quib/archive/link.cpp", "#include \"quib/link/linker.h\"\n");
  put("quib/elf/ok.cpp", "#include \"quib/link/linker.h\"\n#include \"quib/archive/archive.h\"\n");
  put("quib/elf/up.h", "#include \"quib/elflink/elflink.h\"\n");
  put("quib/vectors/ok.cpp", "#include \"quib/sparc/elf32-sparc.h\"\n#include \"quib/dwarf/dwarf2.h\"\n");
  put("quib/sparc/unknown.cpp", "#include \"quib/misc/x.h\"\n");
  put("quib/loose.cpp", "\n");
  put("quib/elf/pun.cpp",
      "void f(x* p) { auto** s = reinterpret_cast<node**>(&p->list); g(s); }\n"
      "void h(const char* t) { auto* u = reinterpret_cast<const unsigned char*>(t); }\n");
  put("ek/emul/pun.cpp",
      "// reinterpret_cast<node**>(&p->list) in a comment\n"
      "void f(x* p) { auto** s = reinterpret_cast< node * * >( &p->list ); g(s); }\n");
  put("ek/base/ok.cpp",
      "#include \"quib/core/quib.h\"\n// _quib_in_a_comment and f->target->x\n"
      "const char* s = \"_quib_in_a_string\";\n");
  put("ek/driver/target.cpp", "#include \"quib/core/target.h\"\n");
  put("ek/emul/format.cpp", "#include \"quib/formats/srec.h\"\n");
  put("ek/layout/call.cpp", "void f() { _quib_internal(); }\n");
  put("ek/script/slot.cpp", "void f(quib* q) { q->target->nearest_line(q); }\n");
  put("ek/loose.cpp", "\n");
  put("ek/layout/up.cpp",
      "#include \"ek/script/eklex.h\"\n#include \"ek/base/ek.h\"\n#include \"ek/layout/eklang.h\"\n");
  put("ek/layout/elf.cpp", "#include \"quib/elflink/elflink.h\"\n#include \"quib/link/linker.h\"\n");
  put("ek/emul/elf.cpp", "#include \"quib/elflink/elflink.h\"\n#include \"ek/layout/eklang.h\"\n");
  put("ek/driver/flat.cpp", "#include \"ek/ekmain.h\"\n#include \"ek/plugin/plugin.h\"\n");

  std::vector<std::string> expected = {
      "quib/core/up.cpp: includes quib/elf/elf.h (core comes before elf)",
      "quib/elf/up.h: includes quib/elflink/elflink.h (elf comes before elflink)",
      "quib/link/peer.cpp: includes quib/formats/ihex.h (link comes before formats)",
      "quib/link/archive.cpp: includes quib/archive/archive.h (link comes before archive)",
      "quib/archive/link.cpp: includes quib/link/linker.h (archive comes before link)",
      "quib/loose.cpp: is outside the library's folders",
      "quib/elf/pun.cpp: reads a field through another pointer type",
      "ek/emul/pun.cpp: reads a field through another pointer type",
      "quib/sparc/unknown.cpp: includes quib/misc/x.h from no library folder",
      "support/bad.cpp: includes quib/core/quib.h (support comes before quib)",
      "sframe/up.cpp: includes quib/core/quib.h (sframe comes before quib)",
      "sframe/peer.cpp: includes support/pool.h (sframe comes before support)",
      "quib/elf/lib.cpp: includes dorvel/ctf-api.h (quib comes before dorvel)",
      "dorvel/elf.cpp: includes the ELF header quib/elf/elf.h outside the emulation",
      "dorvel/elf.cpp: includes ek/base/ek.h (dorvel comes before ek)",
      "dorvel/slot.cpp: includes the library's internal quib/core/target.h",
      "dorvel/slot.cpp: reaches into a file's vector",
      "ek/layout/call.cpp: uses _quib_internal",
      "ek/emul/format.cpp: includes the library's internal quib/formats/srec.h",
      "ek/script/slot.cpp: reaches into a file's vector",
      "ek/driver/target.cpp: includes the library's internal quib/core/target.h",
      "ek/loose.cpp: is outside the front end's folders",
      "ek/layout/up.cpp: includes ek/script/eklex.h (layout comes before script)",
      "ek/layout/elf.cpp: includes the ELF header quib/elflink/elflink.h outside the emulation",
      "ek/driver/flat.cpp: includes ek/ekmain.h from no front-end folder",
  };
  std::vector<std::string> found = include_breaches(root);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(joined(found), joined(expected));
  fs::remove_all(root);
}

}  // namespace

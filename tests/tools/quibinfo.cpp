// quibinfo: a developer tool that opens files through the object library and
// prints, one fact per line, the recognised format and vector, the
// architecture, the sections with their flags and groups, the symbols and the
// relocations.  The line-based output lets tests compare it with other
// inspectors' views.  Compressed debugging sections are decompressed.
//
//   quibinfo [-t TARGET] [-x NAME=PATH] [-p] [-e EXEC] FILE...
//                                                 describe each file; -x writes
//                                                 section NAME's contents to PATH;
//                                                 -p prints the vector's private headers;
//                                                 -e says whether a core file is EXEC's
//   quibinfo --targets                            the registry's vector names
//   quibinfo --arches                             the architectures' printable names
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"

namespace {

const char* const program = "quibinfo";

// One flag bit and the name printed for it.
struct flag_name {
  uint32_t bit;
  const char* name;
};

// The order of this table is the order in which names appear in a printed flag list.
constexpr flag_name section_flag_names[] = {
    {QUIB_SEC_ALLOC, "ALLOC"},
    {QUIB_SEC_LOAD, "LOAD"},
    {QUIB_SEC_RELOC, "RELOC"},
    {QUIB_SEC_READONLY, "READONLY"},
    {QUIB_SEC_CODE, "CODE"},
    {QUIB_SEC_DATA, "DATA"},
    {QUIB_SEC_CONSTRUCTOR, "CONSTRUCTOR"},
    {QUIB_SEC_HAS_CONTENTS, "CONTENTS"},
    {QUIB_SEC_NEVER_LOAD, "NEVER_LOAD"},
    {QUIB_SEC_THREAD_LOCAL, "THREAD_LOCAL"},
    {QUIB_SEC_COMMON, "IS_COMMON"},
    {QUIB_SEC_DEBUGGING, "DEBUGGING"},
    {QUIB_SEC_IN_MEMORY, "IN_MEMORY"},
    {QUIB_SEC_EXCLUDE, "EXCLUDE"},
    {QUIB_SEC_LINK_ONCE, "LINK_ONCE"},
    {QUIB_SEC_LINKER_CREATED, "LINKER_CREATED"},
    {QUIB_SEC_KEEP, "KEEP"},
    {QUIB_SEC_SMALL_DATA, "SMALL_DATA"},
    {QUIB_SEC_MERGE, "MERGE"},
    {QUIB_SEC_STRINGS, "STRINGS"},
    {QUIB_SEC_GROUP, "GROUP"},
};

// Joins the names of the set bits with commas in table order, so ALLOC|LOAD gives "ALLOC,LOAD".
// Bits not in the table are dropped, and the result is "NONE" when no listed bit is set.
template <size_t N>
std::string flags_text(uint32_t flags, const flag_name (&names)[N]) {
  std::string text;
  for (const flag_name& f : names) {
    if (!(flags & f.bit)) continue;
    if (!text.empty()) text += ',';
    text += f.name;
  }
  return text.empty() ? "NONE" : text;
}

// Reports the library's current error for what on standard error, prefixed with the program name.
void fail(const char* what) { fprintf(stderr, "%s: %s: %s\n", program, what, quib_error_message(quib_error_code())); }

// Recognises the file as an object, an archive or a core file, in that order.
bool recognise(quib* file, const char* path) {
  // An ambiguous match stops the search and lists the candidate names. Any error other than
  // not-recognised or wrong-format also stops it, so only those two move on to the next format.
  for (quib_format format : {QUIB_FORMAT_OBJECT, QUIB_FORMAT_ARCHIVE, QUIB_FORMAT_CORE}) {
    const char** matching = nullptr;
    if (quib_format_check_all(file, format, &matching)) return true;
    if (quib_error_code() == QUIB_ERR_FILE_AMBIGUOUS) {
      fail(path);
      if (matching) {
        fprintf(stderr, "%s: %s: matching formats:", program, path);
        for (const char** m = matching; *m; m++) fprintf(stderr, " %s", *m);
        fputc('\n', stderr);
        // Once filled, the matching list belongs to the caller and is freed here.
        free(matching);
      }
      return false;
    }
    if (quib_error_code() != QUIB_ERR_FILE_NOT_RECOGNIZED && quib_error_code() != QUIB_ERR_WRONG_FORMAT) break;
  }
  fail(path);
  return false;
}

constexpr flag_name symbol_flag_names[] = {
    {QUIB_SYM_LOCAL, "LOCAL"},         {QUIB_SYM_GLOBAL, "GLOBAL"},     {QUIB_SYM_WEAK, "WEAK"},
    {QUIB_SYM_UNIQUE, "UNIQUE"},       {QUIB_SYM_FUNCTION, "FUNCTION"}, {QUIB_SYM_OBJECT, "OBJECT"},
    {QUIB_SYM_SECTION_SYM, "SECTION"}, {QUIB_SYM_FILE, "FILE"},         {QUIB_SYM_THREAD_LOCAL, "TLS"},
    {QUIB_SYM_IFUNC, "IFUNC"},         {QUIB_SYM_ELF_COMMON, "COMMON"}, {QUIB_SYM_DEBUGGING, "DEBUGGING"},
    {QUIB_SYM_DYNAMIC, "DYNAMIC"},
};

// Reads a symbol table through the given slots; null (after a line saying why) when it cannot.
quib_symbol** read_symbols(quib* file, const char* what, bool dynamic, int64_t* count) {
  quib_symbol** symbols;
  *count = quib_read_symbol_table(file, dynamic, &symbols);
  if (*count < 0) {
    printf("%s: unreadable (%s)\n", what, quib_error_message(quib_error_code()));
    return nullptr;
  }
  printf("%s: %" PRId64 "\n", what, *count);
  return symbols;
}

void print_symbols(quib* file, const char* kind, quib_symbol** symbols, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    quib_symbol* sym = symbols[i];
    // A symbol with no section prints "-".
    printf("%s %s section=%s value=0x%" PRIx64 " flags=%s", kind, sym->name, sym->section ? sym->section->name : "-",
           sym->value, flags_text(sym->flags, symbol_flag_names).c_str());
    bool hidden = false;
    // The target supplies the version text; a version that is not hidden is printed with a leading
    // '@'.
    const char* version = file->target->symbol_version_string(file, sym, true, &hidden);
    if (version && *version) printf(" version=%s%s", hidden ? "" : "@", version);
    putchar('\n');
  }
}

void print_relocs(quib* file, quib_section* s, quib_symbol** symbols) {
  int64_t bound = file->target->relocs_upper_bound(file, s);
  if (bound < 0) {
    printf("relocs %s: unreadable (%s)\n", s->name, quib_error_message(quib_error_code()));
    return;
  }
  // The bound is used as a byte count, with one extra pointer slot on top. A failed allocation is
  // reported the same way as a failed read.
  auto** relocs = static_cast<quib_reloc**>(malloc(static_cast<size_t>(bound) + sizeof(quib_reloc*)));
  int64_t n = relocs ? file->target->read_relocs(file, s, relocs, symbols) : -1;
  if (n < 0) {
    printf("relocs %s: unreadable (%s)\n", s->name, quib_error_message(quib_error_code()));
    free(relocs);
    return;
  }
  printf("relocs %s: %" PRId64 "\n", s->name, n);
  for (int64_t i = 0; i < n; i++) {
    const quib_reloc* r = relocs[i];
    // A relocation with no symbol slot, or whose symbol has no name, prints "-"; a missing howto
    // name prints "?".
    const quib_symbol* sym = r->symbol_slot ? *r->symbol_slot : nullptr;
    printf("reloc %s offset=0x%" PRIx64 " type=%s symbol=%s addend=%" PRId64 "\n", s->name, r->address,
           r->howto && r->howto->name ? r->howto->name : "?", sym && sym->name ? sym->name : "-", r->addend);
  }
  free(relocs);
}

// The whole contents of a section (decompressed) into a file.
bool dump_section(quib* file, const char* name, const char* path) {
  quib_section* s = quib_section_by_name(file, name);
  if (!s) {
    fprintf(stderr, "%s: %s: no section %s\n", program, file->name, name);
    return false;
  }
  uint8_t* contents = nullptr;
  // The contents arrive in a buffer that this function frees. Because main sets QUIB_F_DECOMPRESS,
  // compressed sections come back decompressed.
  if (!quib_section_full_contents(file, s, &contents)) {
    fail(name);
    return false;
  }
  FILE* out = fopen(path, "wb");
  // An empty section skips fwrite and leaves an empty file.
  bool ok = out && (s->size == 0 || fwrite(contents, 1, s->size, out) == s->size);
  // A failing fclose also counts as a write failure, because buffered data is written at that
  // point.
  if (out && fclose(out) != 0) ok = false;
  free(contents);
  if (!ok) fprintf(stderr, "%s: %s: cannot write\n", program, path);
  return ok;
}

// Prints the fixed header lines first, then the build id as hex bytes when present, then one line
// per section.
void describe(quib* file) {
  printf("file: %s\n", file->name);
  printf("format: %s\n", quib_format_name_of(file->format));
  printf("target: %s\n", file->target->name);
  printf("flavour: %s\n", quib_flavour_name(file->target->flavour));
  printf("arch: %s\n", quib_arch_printable_name_of_file(file));
  printf("start: 0x%016" PRIx64 "\n", file->start_address);
  if (file->build_id) {
    printf("build-id: ");
    for (uint64_t i = 0; i < file->build_id->size; i++) printf("%02x", file->build_id->data[i]);
    putchar('\n');
  }
  printf("sections: %" PRIu32 "\n", file->section_count);
  for (const quib_section* s = file->first_section; s; s = s->next) {
    printf("section %" PRId32 " %s size=0x%" PRIx64 " vma=0x%" PRIx64 " lma=0x%" PRIx64 " filepos=0x%" PRIx64
           " align=2**%" PRIu32 " flags=%s\n",
           s->index, s->name, s->size, s->vma, s->lma, static_cast<uint64_t>(s->filepos), s->align_power,
           flags_text(s->flags, section_flag_names).c_str());
  }
  // Group members get a second pass, so their lines follow the whole section list.
  for (const quib_section* s = file->first_section; s; s = s->next) {
    if (!file->target->is_group_section(file, s)) continue;
    const char* group = file->target->group_name(file, s);
    printf("group-member %s signature=%s\n", s->name, group ? group : "-");
  }
  // A core file also reports the command, signal and process id that the library recovers, with
  // "-" when no command is known.
  if (file->format == QUIB_FORMAT_CORE) {
    const char* command = quib_core_failing_command(file);
    printf("core-command: %s\n", command ? command : "-");
    printf("core-signal: %" PRId32 "\n", quib_core_failing_signal(file));
    printf("core-pid: %" PRId32 "\n", quib_core_pid(file));
  }
  // Symbols and relocations are printed only for objects, not for archives or cores.
  if (file->format != QUIB_FORMAT_OBJECT) return;
  int64_t count = 0;
  // The static table is kept and passed to the relocation reader below; it is null when it could
  // not be read.
  quib_symbol** symbols = read_symbols(file, "symbols", false, &count);
  if (symbols) print_symbols(file, "symbol", symbols, count);
  // Dynamic symbols are read only for files flagged QUIB_F_DYNAMIC. They are freed at once,
  // because the relocations are not read against them.
  if (file->flags & QUIB_F_DYNAMIC) {
    int64_t dynamic_count = 0;
    quib_symbol** dynamic = read_symbols(file, "dynamic symbols", true, &dynamic_count);
    if (dynamic) print_symbols(file, "dynamic-symbol", dynamic, dynamic_count);
    free(dynamic);
  }
  for (quib_section* s = file->first_section; s; s = s->next)
    if (s->flags & QUIB_SEC_RELOC) print_relocs(file, s, symbols);
  // Freed only after every section's relocations have been printed, because read_relocs was handed
  // this table.
  free(symbols);
}

// A null list means the library failed; otherwise the list is printed one name per line and then
// freed.
int list_names(const char** names) {
  if (!names) {
    fail("listing");
    return 1;
  }
  for (const char** n = names; *n; n++) printf("%s\n", *n);
  free(names);
  return 0;
}

// Whether the core file was produced by the executable at the path.
bool report_core_match(quib* core, const char* path, const char* target) {
  // The executable is opened with the same -t target and must be recognised before the comparison.
  quib* executable = quib_open_for_reading(path, target);
  if (!executable) {
    fail(path);
    return false;
  }
  bool ok = recognise(executable, path);
  if (ok) printf("core-matches %s: %s\n", path, quib_core_matches_executable(core, executable) ? "yes" : "no");
  quib_close_without_writing(executable);
  return ok;
}

int usage() {
  // Exit status 2 marks a usage error, as distinct from 1 for a file that failed.
  fprintf(stderr, "usage: %s [-t TARGET] [-x NAME=PATH] [-p] [-e EXEC] FILE...\n       %s --targets | --arches\n",
          program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (quib_library_init() != QUIB_INTERFACE_VERSION) return 1;
  quib_set_report_program_name(program);
  const char* target = nullptr;
  std::string dump;
  const char* executable = nullptr;
  bool private_headers = false;
  int first = 1;
  // --targets and --arches take effect only as the sole argument.
  if (argc == 2 && strcmp(argv[1], "--targets") == 0) return list_names(quib_target_names());
  if (argc == 2 && strcmp(argv[1], "--arches") == 0) return list_names(quib_arch_printable_names());
  // Options are read only while at least one word follows them, so the last argument is always
  // taken as a file. The first word that is not an option ends the loop.
  while (first + 1 < argc) {
    if (strcmp(argv[first], "-p") == 0) {
      private_headers = true;
      first++;
      continue;
    }
    if (strcmp(argv[first], "-t") != 0 && strcmp(argv[first], "-x") != 0 && strcmp(argv[first], "-e") != 0) break;
    // The option's second character picks the slot; a repeated option overwrites the earlier
    // value.
    if (argv[first][1] == 't')
      target = argv[first + 1];
    else if (argv[first][1] == 'e')
      executable = argv[first + 1];
    else
      dump = argv[first + 1];
    first += 2;
  }
  // NAME=PATH splits at the first '=', so "-x .text=out.bin" names section ".text" and path
  // "out.bin". A missing '=', or one in first place, is a usage error.
  size_t equals = dump.find('=');
  if (!dump.empty() && (equals == std::string::npos || equals == 0)) return usage();
  if (first >= argc) return usage();
  int status = 0;
  for (int i = first; i < argc; i++) {
    quib* file = quib_open_for_reading(argv[i], target);
    if (!file) {
      fail(argv[i]);
      status = 1;
      continue;
    }
    // Set on every opened file so that section contents are read decompressed.
    file->flags |= QUIB_F_DECOMPRESS;
    if (!recognise(file, argv[i])) {
      status = 1;
    } else if (private_headers) {
      if (!file->target->print_private_file_data(file, stdout)) {
        fail("private headers");
        status = 1;
      }
    } else if (!dump.empty()) {
      if (!dump_section(file, dump.substr(0, equals).c_str(), dump.c_str() + equals + 1)) status = 1;
    } else {
      describe(file);
      if (executable && !report_core_match(file, executable, target)) status = 1;
    }
    quib_close_without_writing(file);
  }
  // A failing file sets status 1, but the remaining files are still processed.
  return status;
}

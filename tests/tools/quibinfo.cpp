// quibinfo: a developer tool that opens files through the object library and
// prints, one fact per line, the recognised format and vector, the
// architecture, the sections with their flags and the symbol count.  The
// line-based output lets tests compare it with other inspectors' views.
//
//   quibinfo [-t TARGET] FILE...     describe each file
//   quibinfo --targets               the registry's vector names
//   quibinfo --arches                the architectures' printable names
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"

namespace {

const char* const program = "quibinfo";

struct flag_name {
  uint32_t bit;
  const char* name;
};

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

std::string flags_text(uint32_t flags) {
  std::string text;
  for (const flag_name& f : section_flag_names) {
    if (!(flags & f.bit)) continue;
    if (!text.empty()) text += ',';
    text += f.name;
  }
  return text.empty() ? "NONE" : text;
}

void fail(const char* what) { fprintf(stderr, "%s: %s: %s\n", program, what, quib_error_message(quib_error_code())); }

// Recognises the file as an object, an archive or a core file, in that order.
bool recognise(quib* file, const char* path) {
  for (quib_format format : {QUIB_FORMAT_OBJECT, QUIB_FORMAT_ARCHIVE, QUIB_FORMAT_CORE}) {
    const char** matching = nullptr;
    if (quib_format_check_all(file, format, &matching)) return true;
    if (quib_error_code() == QUIB_ERR_FILE_AMBIGUOUS) {
      fail(path);
      if (matching) {
        fprintf(stderr, "%s: %s: matching formats:", program, path);
        for (const char** m = matching; *m; m++) fprintf(stderr, " %s", *m);
        fputc('\n', stderr);
        free(matching);
      }
      return false;
    }
    if (quib_error_code() != QUIB_ERR_FILE_NOT_RECOGNIZED && quib_error_code() != QUIB_ERR_WRONG_FORMAT) break;
  }
  fail(path);
  return false;
}

void describe(quib* file) {
  printf("file: %s\n", file->name);
  printf("format: %s\n", quib_format_name_of(file->format));
  printf("target: %s\n", file->target->name);
  printf("flavour: %s\n", quib_flavour_name(file->target->flavour));
  printf("arch: %s\n", quib_arch_printable_name_of_file(file));
  printf("start: 0x%016" PRIx64 "\n", file->start_address);
  printf("sections: %" PRIu32 "\n", file->section_count);
  for (const quib_section* s = file->first_section; s; s = s->next) {
    printf("section %" PRId32 " %s size=0x%" PRIx64 " vma=0x%" PRIx64 " lma=0x%" PRIx64 " filepos=0x%" PRIx64
           " align=2**%" PRIu32 " flags=%s\n",
           s->index, s->name, s->size, s->vma, s->lma, static_cast<uint64_t>(s->filepos), s->align_power,
           flags_text(s->flags).c_str());
  }
  if (file->format != QUIB_FORMAT_OBJECT) return;
  quib_symbol** symbols;
  int64_t count = quib_read_symbol_table(file, false, &symbols);
  if (count < 0)
    printf("symbols: unreadable (%s)\n", quib_error_message(quib_error_code()));
  else
    printf("symbols: %" PRId64 "\n", count);
  free(symbols);
}

int list_names(const char** names) {
  if (!names) {
    fail("listing");
    return 1;
  }
  for (const char** n = names; *n; n++) printf("%s\n", *n);
  free(names);
  return 0;
}

int usage() {
  fprintf(stderr, "usage: %s [-t TARGET] FILE...\n       %s --targets | --arches\n", program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (quib_library_init() != QUIB_INTERFACE_VERSION) return 1;
  quib_set_report_program_name(program);
  const char* target = nullptr;
  int first = 1;
  if (argc == 2 && strcmp(argv[1], "--targets") == 0) return list_names(quib_target_names());
  if (argc == 2 && strcmp(argv[1], "--arches") == 0) return list_names(quib_arch_printable_names());
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    target = argv[2];
    first = 3;
  }
  if (first >= argc) return usage();
  int status = 0;
  for (int i = first; i < argc; i++) {
    quib* file = quib_open_for_reading(argv[i], target);
    if (!file) {
      fail(argv[i]);
      status = 1;
      continue;
    }
    if (recognise(file, argv[i]))
      describe(file);
    else
      status = 1;
    quib_close_without_writing(file);
  }
  return status;
}

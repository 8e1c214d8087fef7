// quibar: a developer tool that writes an ar archive of SPARC objects through
// the object library's own archive writer, with a symbol map and deterministic
// headers, so that end-to-end tests can link archives without any host tool.
// With --plugin, members only that plugin can read (link-time-optimisation
// objects) are read through it, for their symbols in the map.
//
//   quibar [--plugin PLUGIN] ARCHIVE MEMBER...
#include <cstdio>
#include <cstring>
#include <vector>

#include "quib/archive/archive.h"
#include "quib/core/quib.h"
#include "quib/formats/plugin.h"

namespace {

const char* const program = "quibar";

int fail(const char* what) {
  fprintf(stderr, "%s: %s: %s\n", program, what, quib_error_message(quib_error_code()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (quib_library_init() != QUIB_INTERFACE_VERSION) return 1;
  quib_set_report_program_name(program);
  int first = 1;
  const char* member_target = "elf32-sparc";
  if (argc > 2 && strcmp(argv[1], "--plugin") == 0) {
    quib_plugin_set_plugin_name(argv[2]);
    member_target = nullptr;
    first = 3;
  }
  if (argc < first + 2) {
    fprintf(stderr, "usage: %s [--plugin PLUGIN] ARCHIVE MEMBER...\n", program);
    return 2;
  }
  std::vector<quib*> members;
  for (int i = first + 1; i < argc; i++) {
    quib* m = quib_open_for_reading(argv[i], member_target);
    if (!m) return fail(argv[i]);
    members.push_back(m);
  }
  const char* name = argv[first];
  quib* ar = quib_open_for_writing(name, "elf32-sparc");
  if (!ar) return fail(name);
  if (!quib_format_set(ar, QUIB_FORMAT_ARCHIVE)) {
    quib_close_without_writing(ar);
    return fail(name);
  }
  ar->flags |= QUIB_F_DETERMINISTIC;
  ar->has_armap = true;
  for (size_t i = 0; i + 1 < members.size(); i++) members[i]->next_member = members[i + 1];
  members.back()->next_member = nullptr;
  quib_set_archive_head(ar, members[0]);
  if (!quib_close_file(ar)) return fail(name);
  int status = 0;
  for (quib* m : members)
    if (!quib_close_file(m)) status = 1;
  return status;
}

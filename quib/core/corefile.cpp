// Questions to a core file (the failing command, the signal, the process id,
// whether an executable produced it): checked against the file's format and
// answered by its vector's core slots; and the generic executable match.
#include <cstring>

#include "quib/core/quib.h"
#include "support/filenames.h"

const char* quib_core_failing_command(quib* core) {
  if (core->format != QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return core->target->core_failing_command(core);
}

int32_t quib_core_failing_signal(quib* core) {
  if (core->format != QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return 0;
  }
  return core->target->core_failing_signal(core);
}

int32_t quib_core_pid(quib* core) {
  if (core->format != QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return 0;
  }
  return core->target->core_pid(core);
}

bool quib_core_matches_executable(quib* core, quib* executable) {
  if (core->format != QUIB_FORMAT_CORE || executable->format != QUIB_FORMAT_OBJECT) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_executable(core, executable);
}

namespace {

const char* after_last_slash(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

bool _quib_generic_core_matches_executable(quib* core, quib* executable) {
  if (!core || !executable) return true;
  if (core->format != QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return true;
  }
  const char* command = core->target->core_failing_command(core);
  if (!command || !executable->name) return true;
  return filename_compare(after_last_slash(command), after_last_slash(executable->name)) == 0;
}

// The library's process-wide state reset.  It lives with the target vectors,
// the one place that sees every module, and calls each module's own reset.
#include "quib/core/cache.h"
#include "quib/core/library.h"
#include "quib/core/messages.h"
#include "quib/formats/plugin.h"
#include "quib/formats/srec.h"
#include "quib/formats/verilog.h"

void quib_state_reset() {
  _quib_error_state_reset();
  _quib_messages_reset();
  _quib_descriptor_ids_reset();
  _quib_section_ids_reset();
  _quib_lock_hooks_reset();
  _quib_cache_reset();
  _quib_hash_default_size_reset();
  _quib_archive_write_state_reset();
  _quib_targets_reset();
  _quib_plugin_state_reset();
  srec_data_record_length = 16;
  srec_force_s3 = false;
  verilog_data_width = 1;
  verilog_byte_order = QUIB_ENDIAN_UNKNOWN;
}

// The start values of the settings records (ek_config, ek_cmdline, the loose
// settings) and of the front end's quib_link_context, all held in the link's
// record; main gives them in one step before the emulation and the options
// adjust them.
#include "ek/base/ek.h"
#include "ek/driver/ekcallbacks.h"
#include "ek/driver/ekmain.h"
#include "quib/core/link-context.h"
#include "quib/link/linker.h"

void ek_config_defaults() {
  ek_config() = {};
  ek_config().demand_paged = true;
  ek_config().make_executable = true;
  ek_config().build_constructors = true;
  ek_config().text_read_only = true;
  ek_config().rpath_separator = ':';
  ek_config().split_by_reloc = UINT32_MAX;
  ek_config().split_by_file = UINT64_MAX;
  ek_config().print_map_discarded = true;
  ek_config().orphan_handling = ek_orphan_place;
  ek_config().compress_debug = ek_compress_none;

  ek_settings_release();
  ek_cmdline() = {};
  ek_cmdline().warn_mismatch = true;
  ek_cmdline().warn_search_mismatch = true;
  ek_cmdline().check_section_addresses = -1;
}

void ek_link_context_defaults() {
  quib_already_linked_table_free(&ek_link_context());
  ek_link_context() = {};
  ek_link_context().strip_discarded = 1;
  ek_link_context().keep_memory = 1;
  ek_link_context().hash_style = 1;  // sysv
  ek_link_context().combreloc = 1;
  ek_link_context().allow_undefined_version = 1;

  ek_link_context().path_separator = ':';
  ek_link_context().relax_mode = -1;
  ek_link_context().client_ops = &ek_link_client_ops;
  ek_link_context().input_tail = &ek_link_context().first_input;
  ek_link_context().init_function = "_init";
  ek_link_context().fini_function = "_fini";
  ek_link_context().relax_passes = 1;
  ek_link_context().protected_data_policy = -1;
  ek_link_context().dynamic_undefined_weak = -1;
  ek_link_context().auto_import = -1;
  ek_link_context().spare_dynamic_tags = 5;
  ek_link_context().indirect_extern_access = -1;
  ek_link_context().start_stop_visibility = 3;  // protected
  ek_link_context().max_cache_size = UINT64_MAX;
}

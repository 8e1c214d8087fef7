// Stand-ins for front-end services other modules will provide (see ekpending.h).  They
// keep the start-up road runnable: options that name inputs are recorded, and
// a link that gets as far as the layout engine stops with a clear message.
#include "ek/ekpending.h"

#include "ek/ekfile.h"

#include "ek/ek.h"
#include "ek/ekemul.h"
#include "ek/eklang.h"
#include "ek/ekmain.h"
#include "ek/ekexp.h"
#include "ek/ekmisc.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"
#include "quib/core/quib.h"
#include "quib/core/link-context.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/host.h"

#include <cerrno>
#include <string>
#include <cstdlib>
#include <cstring>
#include <unistd.h>


// ---- layout engine ----
void lang_add_undefined_entry(const char*, bool) {}
void lang_choose_output_endian() {}
void lang_move_syms_off_excluded_sections() {}
void lang_set_output_arch_mach(quib*) {}

// ---- script scanner and grammar ----
void lang_add_export_symbol(const char*) {}
void lang_read_export_list() {}
void lang_finish_export_list(bool) {}

// ---- plugin host ----
void plugin_load(const char*) {}
bool plugin_add_option(const char*) { return true; }
void plugin_load_all() {}
void plugin_cleanup() {}

// ---- services the link client operations call ----
// Stand-in until the plugin host lands: no plugin claims a member.
bool plugin_claim_archive_member(lang_input_statement*) { return false; }

// ---- the CTF link ----
// Stand-ins until the CTF link lands: no dictionary is ever made, so none is handed here.
bool ctf_link_take_strtab(ctf_dict*, elf_strtab*) { return false; }
bool ctf_link_take_symbol(ctf_dict*, int32_t, elf_external_sym*) { return false; }
bool ctf_link_index_symbols(ctf_dict*) { return false; }
const char* ctf_link_error_text(ctf_dict*) { return "the CTF link is not built in"; }

// ---- formatter records ----
void ek_msg_print_reloc(FILE* stream, const quib_reloc* reloc) { fprintf(stream, "%p", static_cast<const void*>(reloc)); }

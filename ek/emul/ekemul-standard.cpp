// Emulation choice, the standard hook bodies the emulations share, the
// emulation listings and the version banner.
#include "ek/emul/ekemul-standard.h"

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-output-sections.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang-size.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "support/alloc.h"

#include <cstdlib>
#include <cstring>

// Matching drops a leading "vek" first, so "vekfoo" and "foo" both select an emulation named
// "foo". The first entry in list order that matches wins.
bool emul_select_by_name(const char* name) {
  if (strncmp(name, "vek", 3) == 0) name += 3;
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    if (strcmp((*e)->name, name) == 0) {
      ek_current_emulation() = *e;
      return true;
    }
  }
  // When nothing matches, the name is reported and the supported names go to stderr. The function
  // then returns whatever ek_fatal yields for the "%F" message.
  ek_msg("%P: unrecognised emulation mode: %s\n", name);
  fputs("Supported emulations: ", stderr);
  emul_print_names(stderr);
  return ek_fatal("%F\n");
}

void emul_print_names(FILE* stream) {
  // The separator starts empty so the first name gets no leading space: for names a and b the
  // output is "a b".
  const char* sep = "";
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    fprintf(stream, "%s%s", sep, (*e)->name);
    sep = " ";
  }
}

void emul_print_option_help(FILE* stream) {
  // Only emulations that have a print_options_help hook get a heading. If none has one, the single
  // fallback line is printed instead.
  bool printed = false;
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e) {
    if ((*e)->print_options_help) {
      fprintf(stream, "%s: \n", (*e)->name);
      (*e)->print_options_help(stream);
      printed = true;
    }
  }
  if (!printed) fputs("  no emulation specific options.\n", stream);
}

void ek_print_version(uint32_t mode) {
  // The banner is written inside a callable handed to write_standard_output. The mode bits add
  // extra blocks after the first line in a fixed order: notices, then the emulation list.
  write_standard_output([mode] {
    printf("Vethra ek %s\n", "(pelk-v2.3.0) 2.42");
    if (mode & ek_version_notices) {
      printf("Copyright (C) 2026 the Vethra ek developers.\n");
      printf("This program is free software; you may redistribute it under the terms of\n");
      printf("the licence that accompanies its sources.\n");
      printf("This program has absolutely no warranty.\n");
    }
    if (mode & ek_version_emulations) {
      printf("  Supported emulations:\n");
      for (ek_emulation* const* e = ek_emulation_list; *e; ++e) printf("   %s\n", (*e)->name);
    }
  });
}

// Standard hook bodies.
const char* emul_std_input_target(int, char**) {
  // When the environment variable is set, it overrides the current emulation's output target, so
  // that target is read only when the variable is absent.
  const char* t = getenv("VETHRATARGET");
  return t ? t : ek_current_emulation()->output_target;
}

void emul_std_syslib_command(const char*) { ek_msg_stdout("%pS SYSLIB ignored\n", nullptr); }
void emul_std_hll_command(const char*) { ek_msg_stdout("%pS HLL ignored\n", nullptr); }
void emul_std_relocs_checked() {}
void emul_std_prepare_orphans() {}

void emul_std_options_parsed() {
  bool from_command_line = false;
  const char* entry = lang_entry_symbol(&from_command_line);
  bool executable = quib_link_executable(&ek_link_context());
  // The entry is registered as undefined only for executable links or when it came from the
  // command line.
  if (entry && (executable || from_command_line)) {
    // A command-line entry that is a number is an address, not a symbol.
    char* end = nullptr;
    // strtoull is used only to see where parsing stops. With base 0, "0x1000" parses up to the
    // terminator and counts as a number, while "main" stops at once, leaving end equal to entry.
    strtoull(entry, &end, 0);
    bool is_number = end != entry && *end == '\0';
    if (!(from_command_line && is_number)) lang_add_undefined_entry(entry, from_command_line);
  }
  // Page sizes still zero after option parsing take the default target's values. Nonzero values
  // set by options are kept.
  if (ek_link_context().max_page_size == 0)
    ek_link_context().max_page_size = quib_target_max_page_size(ek_driver().default_target);
  if (ek_link_context().common_page_size == 0)
    ek_link_context().common_page_size = quib_target_common_page_size(ek_driver().default_target);
}

void emul_std_inputs_opened() { lang_choose_output_endian(); }

void emul_std_before_sizing() {
  // Relocatable output keeps its empty sections; only other output kinds strip them.
  if (ek_link_context().output_kind != QUIB_OUTPUT_RELOCATABLE) lang_strip_empty_sections();
}

void emul_std_link_done() {
  // As with stripping, relocatable output leaves symbols where they are.
  if (ek_link_context().output_kind != QUIB_OUTPUT_RELOCATABLE) lang_move_syms_off_excluded_sections();
}

void emul_std_configure_output_arch(quib* output) { lang_set_output_arch_mach(output); }
// The relaxation loop's result becomes this hook's result.
bool emul_std_addresses_assigned() { return lang_relax_loop(); }

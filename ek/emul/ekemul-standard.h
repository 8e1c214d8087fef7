// The emulations' shared pieces: choosing the emulation by name, the
// listings and version banner the options print, and the standard hook bodies
// the emulations point their slots at.
#pragma once
#include <cstdint>
#include <cstdio>

#include "ek/base/ekemul.h"

// Makes the named emulation current (a leading "vek" is dropped); an unknown
// name ends the link with the list of supported names (false).
bool emul_select_by_name(const char* name);
void emul_print_names(FILE* stream);
void emul_print_option_help(FILE* stream);

enum : uint32_t {
  ek_version_emulations = 1,  // the emulation list follows
  ek_version_notices = 2,     // ownership and licence notices follow
};
void ek_print_version(uint32_t mode);

// Standard hook bodies the emulations share.
const char* emul_std_input_target(int argc, char** argv);
void emul_std_syslib_command(const char* text);
void emul_std_hll_command(const char* text);
void emul_std_options_parsed();
void emul_std_inputs_opened();
void emul_std_before_sizing();
void emul_std_link_done();
void emul_std_configure_output_arch(quib* output);
bool emul_std_addresses_assigned();
void emul_std_relocs_checked();
void emul_std_prepare_orphans();

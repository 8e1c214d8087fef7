// The CTF link's entry points in a build without the CTF link: no output
// dictionary is ever made, so the ELF emulation never gets this far with one;
// should it, each call fails and says why.
#include "dorvel/ctf-api.h"

bool ctf_link_take_strtab(ctf_dict*, elf_strtab*) { return false; }
bool ctf_link_take_symbol(ctf_dict*, int32_t, elf_external_sym*) { return false; }
bool ctf_link_index_symbols(ctf_dict*) { return false; }
const char* ctf_link_error_text(ctf_dict*) { return "the CTF link is not built in"; }

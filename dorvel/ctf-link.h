// The CTF link: registering inputs, merging them with the deduplicator into
// a shared output and per-CU children, taking the linker's final string table
// and symbols, and serializing the result as one dict or an archive.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dorvel/ctf-api.h"

// Link flags of ctf_link_merge.
constexpr int CTF_LINK_FLAG_SHARE_DUPLICATED = 0x1;
constexpr int CTF_LINK_FLAG_EMPTY_CU_MAPPINGS = 0x4;
constexpr int CTF_LINK_FLAG_OMIT_VARIABLES = 0x8;
constexpr int CTF_LINK_FLAG_NO_FILTER_REPORTED_SYMS = 0x10;

int ctf_link_add_input(ctf_dict* output, ctf_archive_handle* archive, const char* name);
int ctf_link_map_cu(ctf_dict* output, const char* input, const char* output_name);
int ctf_link_set_var_predicate(ctf_dict* output, int (*predicate)(ctf_dict*, const char*, ctf_id_t, void*), void* arg);
void ctf_link_set_member_namer(ctf_dict* output, char* (*namer)(ctf_dict*, const char*, void*), void* arg);
int ctf_link_merge(ctf_dict* output, int flags);

// The linker's symbols and final string table, then serialization.
// A symbol as the linker hands it over.
struct ctf_link_symbol {
  const char* st_name;  // may be null
  size_t st_nameoff;    // offset in the final string table
  int st_nameidx_set;   // st_nameoff is valid
  uint32_t st_symidx;
  uint32_t st_shndx;
  uint32_t st_type;  // STT_* (1 object, 2 function)
  uint32_t st_value;
};
int ctf_link_take_strtab(ctf_dict* output, const char* (*next)(uint32_t* offset, void* arg), void* arg);
int ctf_link_take_symbol(ctf_dict* output, const ctf_link_symbol* symbol);
int ctf_link_index_symbols(ctf_dict* output);
unsigned char* ctf_link_serialize(ctf_dict* output, size_t* size_out, size_t threshold);

// The CTF link's output: the linker's final string table (names then refer to
// it instead of being stored again), the linker's symbols, indexed so that the
// symbol-type sections follow the output's symbol table, and serialization of
// the shared output alone or, with per-CU children, as an archive.
#include "dorvel/ctf-impl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Feeds each string the callback yields, with its offset in the linker's string table, to the
// shared output and to every per-CU child. A failed add does not stop the walk: the remaining
// strings are still offered, and one out-of-memory error is returned at the end.
static int take_strtab(ctf_dict* output, const char* (*next)(uint32_t* offset, void* arg), void* arg) {
  std::vector<ctf_dict*> dicts{output};
  if (output->ctf_link_output_table) {
    ctf_iterator* it = nullptr;
    void *key, *value;
    while (ctf_dynhash_step(output->ctf_link_output_table, &it, &key, &value) == 0)
      dicts.push_back(static_cast<ctf_dict*>(value));
  }
  bool failed = false;
  const char* string;
  uint32_t offset = 0;
  while ((string = next(&offset, arg)) != nullptr) {
    for (ctf_dict* d : dicts) {
      if (!ctf_atom_add_external(d, string, offset)) failed = true;
      d->ctf_flags |= CTF_DICT_DIRTY;
    }
  }
  if (failed) {
    ctf_set_errno(output, CTF_SYS_ENOMEM);
    return -CTF_SYS_ENOMEM;
  }
  return 0;
}

// The guard runs take_strtab; if memory runs out, the second lambda's result is returned instead,
// which records CTF_SYS_ENOMEM on the output.
int ctf_link_take_strtab(ctf_dict* output, const char* (*next)(uint32_t* offset, void* arg), void* arg) {
  return ctf_out_of_memory_guard([&] { return take_strtab(output, next, arg); },
                                 [&] {
                                   ctf_set_errno(output, CTF_SYS_ENOMEM);
                                   return -CTF_SYS_ENOMEM;
                                 });
}

// Forgets every indexed symbol, by name and by index, and resets the highest index seen. Queued
// symbols still on the pending list are not touched.
static void drop_linker_symbols(ctf_dict* output) {
  ctf_dynhash_free(output->ctf_linker_syms_by_name);
  output->ctf_linker_syms_by_name = nullptr;
  free(output->ctf_linker_syms_by_index);
  output->ctf_linker_syms_by_index = nullptr;
  output->ctf_dynsymmax = 0;
}

// Queues a copy of one linker symbol for ctf_link_index_symbols. After an out-of-memory error,
// every later symbol is refused with the same error. Skippable symbols, and any whose st_type is
// neither 1 nor 2, return success without being queued.
int ctf_link_take_symbol(ctf_dict* output, const ctf_link_symbol* sym) {
  if (ctf_last_error(output) == CTF_SYS_ENOMEM) return -CTF_SYS_ENOMEM;
  if (ctf_symbol_skippable(sym) || (sym->st_type != 1 && sym->st_type != 2)) return 0;
  auto* node = static_cast<ctf_pending_symbol*>(calloc(1, sizeof(ctf_pending_symbol)));
  if (!node) {
    drop_linker_symbols(output);
    ctf_set_errno(output, CTF_SYS_ENOMEM);
    return -CTF_SYS_ENOMEM;
  }
  node->cid_sym = *sym;
  ctf_list_append(&output->ctf_pending_linker_syms, node);
  return 0;
}

// Moves every queued symbol into a map of copies keyed by name, then into an array indexed by
// symbol index. A name given only as an offset is looked up in the external string table, so
// ctf_link_take_strtab must come first. After the first error, the remaining nodes are only freed,
// and the error drops everything indexed. With no symbols at all, the link is not final and both
// indexes are dropped.
int ctf_link_index_symbols(ctf_dict* output) {
  auto fail = [&](int code) {
    drop_linker_symbols(output);
    ctf_set_errno(output, code);
    return -code;
  };
  if (!output->ctf_linker_syms_by_name) {
    // The map frees each value, the copied symbol. Its key is that copy's own st_name, so the key
    // is not freed separately.
    output->ctf_linker_syms_by_name = ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, nullptr, free);
    if (!output->ctf_linker_syms_by_name) return fail(CTF_SYS_ENOMEM);
  }
  int code = 0;
  auto* node = ctf_list_first<ctf_pending_symbol>(&output->ctf_pending_linker_syms);
  output->ctf_pending_linker_syms = ctf_list{};
  while (node) {
    auto* next = ctf_list_next(node);
    ctf_link_symbol& sym = node->cid_sym;
    // A name known only by its offset becomes a pointer into the external string table. The flag
    // is then cleared so the name is not resolved twice.
    if (!code && !sym.st_name && sym.st_nameidx_set) {
      sym.st_name = ctf_name_raw(output, static_cast<uint32_t>(sym.st_nameoff) | CTF_NAME_EXTERNAL);
      sym.st_nameidx_set = 0;
    }
    if (!code && !sym.st_name) {
      ctf_assert_failed(output, __FILE__, __LINE__, "did->cid_sym.st_name != NULL");
      code = CTF_ERR_INTERNAL;
    }
    if (!code && !ctf_symbol_skippable(&sym)) {
      ctf_debug_printf("symbol from linker: %s (%x)\n", sym.st_name, sym.st_symidx);
      auto* copy = static_cast<ctf_link_symbol*>(malloc(sizeof(ctf_link_symbol)));
      if (!copy) {
        code = CTF_SYS_ENOMEM;
      } else {
        *copy = sym;
        if (ctf_dynhash_put(output->ctf_linker_syms_by_name, const_cast<char*>(copy->st_name), copy) != 0)
          code = CTF_SYS_ENOMEM;
        else if (sym.st_symidx > output->ctf_dynsymmax)
          output->ctf_dynsymmax = sym.st_symidx;
      }
    }
    free(node);
    node = next;
  }
  if (code) return fail(code);
  if (ctf_dynhash_elements(output->ctf_linker_syms_by_name) == 0) {
    ctf_debug_printf("No symbols: not a final link.\n");
    drop_linker_symbols(output);
    return 0;
  }
  // The array has one slot per index up to the highest seen. For indexes 0, 3 and 7 it gets eight
  // slots, and slots 1, 2, 4, 5 and 6 stay null.
  free(output->ctf_linker_syms_by_index);
  output->ctf_linker_syms_by_index =
      static_cast<ctf_link_symbol**>(calloc(size_t{output->ctf_dynsymmax} + 1, sizeof(ctf_link_symbol*)));
  if (!output->ctf_linker_syms_by_index) return fail(CTF_SYS_ENOMEM);
  ctf_iterator* it = nullptr;
  void *key, *value;
  int rc;
  while ((rc = ctf_dynhash_step(output->ctf_linker_syms_by_name, &it, &key, &value)) == 0) {
    auto* sym = static_cast<ctf_link_symbol*>(value);
    output->ctf_linker_syms_by_index[sym->st_symidx] = sym;
  }
  if (rc != CTF_ERR_NEXT_END) {
    ctf_record_diagnostic(output, 0, rc, "error iterating over shuffled symbols");
    return fail(rc);
  }
  return 0;
}

// The namer is asked for each archive member's name during serialization. A non-null string it
// returns is used and later freed with free; null keeps the proposed name.
void ctf_link_set_member_namer(ctf_dict* output, char* (*namer)(ctf_dict*, const char*, void*), void* arg) {
  output->ctf_link_member_namer = namer;
  output->ctf_link_member_namer_arg = arg;
}

// Warns about inputs whose function info is in the old, unreleased layout.
static void warn_outdated_inputs(ctf_dict* output) {
  if (!output->ctf_link_input_table) return;
  ctf_iterator* it = nullptr;
  void *key, *value;
  while (ctf_dynhash_step(output->ctf_link_input_table, &it, &key, &value) == 0) {
    auto* input = static_cast<ctf_link_input*>(value);
    if (!input->archive) continue;
    int err = 0;
    ctf_dict* d = ctf_archive_open_cached(input->archive, nullptr, &err);
    if (!d) continue;
    const ctf_header_t* h = d->ctf_header;
    // The old layout is recognised by a missing CTF_F_NEWFUNCINFO flag together with a non-empty
    // function section, whose offset then differs from the variable section's.
    if (!(h->cth_flags & CTF_F_NEWFUNCINFO) && h->cth_funcoff != h->cth_varoff)
      ctf_record_diagnostic(output, 1, 0,
                            "linker input %s has CTF func info but uses an old, unreleased func info format: this "
                            "func info section will be dropped.",
                            input->name);
    ctf_dict_close(d);
  }
}

// Without per-CU children, the output is written alone. Otherwise it is written as an archive: the
// output first, named ".ctf" unless the namer renames it, then one member per child under its
// table key or the namer's name. The returned buffer comes from malloc and belongs to the caller.
static unsigned char* link_serialize(ctf_dict* output, size_t* size_out, size_t threshold) {
  output->ctf_flags |= CTF_DICT_LINKING;
  warn_outdated_inputs(output);
  std::vector<std::string> names{".ctf"};
  std::vector<ctf_dict*> dicts{output};
  std::vector<char*> given;
  // Each name the namer returns is kept in given, so it can be freed once the archive is written.
  // The std::string holds its own copy.
  auto name_for = [&](ctf_dict* d, const char* proposed) {
    if (output->ctf_link_member_namer)
      if (char* n = output->ctf_link_member_namer(d, proposed, output->ctf_link_member_namer_arg)) {
        given.push_back(n);
        return std::string(n);
      }
    return std::string(proposed);
  };
  if (output->ctf_link_output_table) {
    ctf_iterator* it = nullptr;
    void *key, *value;
    while (ctf_dynhash_step(output->ctf_link_output_table, &it, &key, &value) == 0) {
      auto* d = static_cast<ctf_dict*>(value);
      names.push_back(name_for(d, static_cast<const char*>(key)));
      dicts.push_back(d);
    }
  }
  auto release_given = [&] {
    for (char* n : given) free(n);
  };
  if (dicts.size() == 1) {
    release_given();
    unsigned char* bytes = ctf_write_mem(output, size_out, threshold);
    output->ctf_flags &= ~CTF_DICT_LINKING;
    return bytes;
  }
  names[0] = name_for(output, ".ctf");
  for (size_t i = 1; i < dicts.size(); i++) {
    // A renamed output is recorded as each child's parent name, so a child names its parent by the
    // member it is stored under. With ".ctf", the children's parent names stay as they are.
    if (names[0] != ".ctf" && ctf_set_parent_name(dicts[i], names[0].c_str()) < 0) break;
    dicts[i]->ctf_flags |= CTF_DICT_LINKING;
    dicts[i]->ctf_link_flags = output->ctf_link_flags;
  }
  std::vector<const char*> name_ptrs;
  for (const std::string& n : names) name_ptrs.push_back(n.c_str());
  std::vector<unsigned char> archive;
  int err = ctf_arc_write_memory(&archive, dicts.data(), dicts.size(), name_ptrs.data(), threshold);
  release_given();
  // An empty archive still gets a one-byte buffer, so a null result means writing or allocation
  // failed.
  unsigned char* bytes = err ? nullptr : static_cast<unsigned char*>(malloc(archive.size() ? archive.size() : 1));
  if (!bytes) {
    for (ctf_dict* d : dicts) d->ctf_flags &= ~CTF_DICT_LINKING;
    // A negative code is stored as its magnitude: -5 becomes 5. With no code, only the buffer
    // allocation can have failed.
    ctf_set_errno(output, err ? (err < 0 ? -err : err) : CTF_SYS_ENOMEM);
    ctf_record_diagnostic(output, 0, 0, "cannot write archive in link: %s failure",
                          err ? "archive writing" : "CTF archive buffer allocation");
    return nullptr;
  }
  memcpy(bytes, archive.data(), archive.size());
  *size_out = archive.size();
  return bytes;
}

// Serialization that ran out of memory: the linking marks go, as after any
// failed serialization.
static unsigned char* serialize_out_of_memory(ctf_dict* output) {
  output->ctf_flags &= ~CTF_DICT_LINKING;
  if (output->ctf_link_output_table) {
    ctf_iterator* it = nullptr;
    void *key, *value;
    while (ctf_dynhash_step(output->ctf_link_output_table, &it, &key, &value) == 0)
      static_cast<ctf_dict*>(value)->ctf_flags &= ~CTF_DICT_LINKING;
  }
  ctf_set_errno(output, CTF_SYS_ENOMEM);
  ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "cannot write archive in link: %s failure", "memory allocation");
  return nullptr;
}

unsigned char* ctf_link_serialize(ctf_dict* output, size_t* size_out, size_t threshold) {
  return ctf_out_of_memory_guard([&] { return link_serialize(output, size_out, threshold); },
                                 [&] { return serialize_out_of_memory(output); });
}

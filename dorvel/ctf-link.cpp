// The CTF link driver: inputs registered by name, opened into one array of
// dicts, deduplicated into the shared output and its per-CU children, then the
// inputs' variables and symbol types tied to the output types they became.
// The link output (the linker's string table and symbols, serialization)
// follows in ctf-link-output.cpp.
#include "dorvel/ctf-dedup.h"
#include "dorvel/ctf-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Names an input in diagnostics: the parent dict's CU name first, then the dict's own, then
// "(unnamed)".
const char* ctf_link_input_name(ctf_dict* dict) {
  if (dict->ctf_parent_dict && dict->ctf_parent_dict->ctf_cu_name) return dict->ctf_parent_dict->ctf_cu_name;
  if (dict->ctf_cu_name) return dict->ctf_cu_name;
  return "(unnamed)";
}

// The file name is set only while a merge holds the dict open; otherwise the CU name stands in.
const char* ctf_link_input_label(ctf_dict* dict) {
  return dict->ctf_link_file ? dict->ctf_link_file : ctf_link_input_name(dict);
}

// Release callback of the input table. Dropping or clearing an entry frees its archive handle and
// name, but does not close a dict the record points to.
static void link_input_free(void* value) {
  auto* input = static_cast<ctf_link_input*>(value);
  ctf_archive_handle_free(input->archive);
  free(input->name);
  free(input);
}

static void close_dict(void* value) { ctf_dict_close(static_cast<ctf_dict*>(value)); }
static void free_set(void* value) { ctf_dynhash_free(static_cast<ctf_dynhash*>(value)); }

// Keys are freed with free, so every key put into these maps must come from malloc or strdup.
static ctf_dynhash* string_map(ctf_release_fn value_release) {
  return ctf_dynhash_new(ctf_elem_hash_string, ctf_elem_eq_string, free, value_release);
}

// Frees all link state kept on the dict: both tables (the output table closes the children), both
// CU maps, queued linker symbols, and the dedup and copy state.
void ctf_link_state_free(ctf_dict* dict) {
  ctf_dynhash_free(dict->ctf_link_input_table);
  ctf_dynhash_free(dict->ctf_link_output_table);
  ctf_dynhash_free(dict->ctf_link_cu_in_to_out);
  ctf_dynhash_free(dict->ctf_link_cu_out_to_in);
  dict->ctf_link_input_table = dict->ctf_link_output_table = nullptr;
  dict->ctf_link_cu_in_to_out = dict->ctf_link_cu_out_to_in = nullptr;
  auto* p = ctf_list_first<ctf_pending_symbol>(&dict->ctf_pending_linker_syms);
  while (p) {
    auto* next = ctf_list_next(p);
    free(p);
    p = next;
  }
  dict->ctf_pending_linker_syms = ctf_list{};
  ctf_dedup_release(dict, nullptr, 0);
  ctf_copy_state_free(dict);
}

// ---------------------------------------------------------------- inputs

static int add_input_record(ctf_dict* output, ctf_archive_handle* archive, ctf_dict* dict, const char* name) {
  auto* existing = static_cast<ctf_link_input*>(ctf_dynhash_get(output->ctf_link_input_table, name));
  if (existing && ((dict && existing->dict == dict) || (archive && existing->archive == archive) ||
                   (!dict && !archive && !existing->dict && !existing->archive)))
    return 0;
  size_t count = ctf_dynhash_elements(output->ctf_link_input_table);
  std::string key = name;
  if (existing) {
    key += '#';
    key += std::to_string(static_cast<long>(count));
  }
  auto* input = static_cast<ctf_link_input*>(calloc(1, sizeof(ctf_link_input)));
  // Each allocation is tried only if the one before succeeded, so one check covers all three.
  char* copy = input ? strdup(name) : nullptr;
  char* key_copy = copy ? strdup(key.c_str()) : nullptr;
  if (!key_copy) {
    free(copy);
    free(input);
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  *input = {copy, archive, dict, static_cast<int>(count)};
  if (ctf_dynhash_put(output->ctf_link_input_table, key_copy, input) != 0) {
    // The map released the key and the record, and with it the archive,
    // which stays the caller's on failure.
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  return 0;
}

// Registers an input by name, with or without an archive. An input without one is opened as a path
// later, in count_inputs. Nothing can be added once a merge has made the output table.
int ctf_link_add_input(ctf_dict* output, ctf_archive_handle* archive, const char* name) {
  if (!name) return ctf_set_errno(output, CTF_SYS_EINVAL);
  if (output->ctf_link_output_table) return ctf_set_errno(output, CTF_ERR_LINK_ADD_LATE);
  if (!output->ctf_link_input_table) {
    output->ctf_link_input_table = string_map(link_input_free);
    if (!output->ctf_link_input_table) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  return ctf_out_of_memory_guard([&] { return add_input_record(output, archive, nullptr, name); },
                                 [&] { return ctf_set_errno(output, CTF_SYS_ENOMEM); });
}

// Sends input CU in to output CU out, keeping two maps in step: in to out, and out to the set of
// every in sent there. A CU mapped again leaves its old output's set first, so it belongs to one
// output only. Mappings are refused once the output table has entries.
int ctf_link_map_cu(ctf_dict* output, const char* in, const char* out) {
  if (output->ctf_link_output_table && ctf_dynhash_elements(output->ctf_link_output_table) > 0)
    return ctf_set_errno(output, CTF_ERR_LINK_ADD_LATE);
  if (!output->ctf_link_cu_in_to_out) output->ctf_link_cu_in_to_out = string_map(free);
  if (!output->ctf_link_cu_out_to_in) output->ctf_link_cu_out_to_in = string_map(free_set);
  if (!output->ctf_link_cu_in_to_out || !output->ctf_link_cu_out_to_in) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  if (auto* old = static_cast<const char*>(ctf_dynhash_get(output->ctf_link_cu_in_to_out, in))) {
    auto* set = static_cast<ctf_dynhash*>(ctf_dynhash_get(output->ctf_link_cu_out_to_in, old));
    // The maps are kept in step, so an old mapping whose set is missing can only be an internal
    // error.
    if (!ctf_check(output, set != nullptr)) return -1;
    ctf_dynhash_drop(set, in);
    ctf_dynhash_drop(output->ctf_link_cu_in_to_out, in);
  }
  char* in_key = strdup(in);
  char* out_value = strdup(out);
  if (!in_key || !out_value || ctf_dynhash_put(output->ctf_link_cu_in_to_out, in_key, out_value) != 0) {
    if (!in_key || !out_value) {
      free(in_key);
      free(out_value);
    }
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  // The first CU mapped to an output creates that output's set, which the map frees along with the
  // output name.
  auto* set = static_cast<ctf_dynhash*>(ctf_dynhash_get(output->ctf_link_cu_out_to_in, out));
  if (!set) {
    set = string_map(nullptr);
    char* out_key = set ? strdup(out) : nullptr;
    if (!out_key || ctf_dynhash_put(output->ctf_link_cu_out_to_in, out_key, set) != 0) {
      if (!out_key) ctf_dynhash_free(set);
      return ctf_set_errno(output, CTF_SYS_ENOMEM);
    }
  }
  char* member = strdup(in);
  // The set's values are unused; only the names matter.
  if (!member || ctf_dynhash_put(set, member, nullptr) != 0) {
    free(member);
    return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  return 0;
}

// The predicate sees each variable before emission, and a nonzero result skips it.
int ctf_link_set_var_predicate(ctf_dict* output, int (*predicate)(ctf_dict*, const char*, ctf_id_t, void*), void* arg) {
  output->ctf_link_var_predicate = predicate;
  output->ctf_link_var_predicate_arg = arg;
  return 0;
}

// ---------------------------------------------------------------- per-CU children

// The name ".ctf" is the shared output's own in an archive: a CU of that name
// is named as if an output already had it.
static bool output_name_taken(ctf_dict* output, const char* name) {
  return strcmp(name, ".ctf") == 0 || ctf_dynhash_get(output->ctf_link_output_table, name);
}

// Returns the name itself when it is free, otherwise the first free of name#0, name#1, and so on.
// If "a.c" and "a.c#0" are taken, "a.c#1" is chosen. ".ctf" is always taken, so a CU of that name
// becomes at least ".ctf#0".
static std::string unique_output_name(ctf_dict* output, const char* name) {
  if (!output_name_taken(output, name)) return name;
  for (long i = 0;; i++) {
    std::string candidate = std::string(name) + "#" + std::to_string(i);
    if (!output_name_taken(output, candidate.c_str())) return candidate;
  }
}

// The table owns both the key copy and the child, and closes the child when the entry goes.
static int add_output(ctf_dict* output, const char* cu_name, ctf_dict* child) {
  std::string key = unique_output_name(output, cu_name);
  char* copy = strdup(key.c_str());
  if (!copy) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  if (ctf_dynhash_put(output->ctf_link_output_table, copy, child) != 0) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  return 0;
}

// Finds or makes the child for a CU. The name is cu_name, else the input's CU name, else
// "unnamed-CU", passed through any CU mapping. An existing child is returned when no input is
// given, or when it was made here for this output. Otherwise a new child is made that imports the
// output as a parent named ".ctf", and is stored under a unique name. On failure it returns null
// with the output's error set.
ctf_dict* ctf_link_child_for_cu(ctf_dict* output, ctf_dict* input, const char* cu_name) {
  if (!cu_name) cu_name = input && input->ctf_cu_name ? input->ctf_cu_name : "unnamed-CU";
  const char* out_name = cu_name;
  if (output->ctf_link_cu_in_to_out)
    if (auto* mapped = static_cast<const char*>(ctf_dynhash_get(output->ctf_link_cu_in_to_out, cu_name)))
      out_name = mapped;
  if (!output->ctf_link_output_table) {
    output->ctf_link_output_table = string_map(close_dict);
    // The comma expression sets the error and then returns null.
    if (!output->ctf_link_output_table) return ctf_set_errno(output, CTF_SYS_ENOMEM), nullptr;
  }
  auto* found = static_cast<ctf_dict*>(ctf_dynhash_get(output->ctf_link_output_table, out_name));
  // The child of a CU named ".ctf" is kept under the first name formed from it.
  if (!found && strcmp(out_name, ".ctf") == 0)
    found = static_cast<ctf_dict*>(ctf_dynhash_get(output->ctf_link_output_table, ".ctf#0"));
  if (found && (!input || found->ctf_link_partner == output)) return found;
  int err = 0;
  ctf_dict* child = ctf_new_writable_dict(&err);
  if (!child) {
    ctf_set_errno(output, err);
    ctf_record_diagnostic(output, 0, err, "cannot create per-CU CTF archive for input CU %s", cu_name);
    return nullptr;
  }
  if (ctf_import_parent_unref(child, output) < 0 || ctf_set_cu_name(child, cu_name) < 0 ||
      ctf_set_parent_name(child, ".ctf") < 0) {
    ctf_dict_close(child);
    ctf_set_errno(output, CTF_SYS_ENOMEM);
    return nullptr;
  }
  child->ctf_link_partner = output;
  if (add_output(output, out_name, child) < 0) {
    ctf_dict_close(child);
    return nullptr;
  }
  return child;
}

// ---------------------------------------------------------------- opening inputs

namespace {
struct subset_walk {
  ctf_dict* output;
  ctf_dynhash* subset;  // set of input names, or null for every input
};
}  // namespace

// Every registered input of the walk, in table order.
static std::vector<ctf_link_input*> walk_inputs(const subset_walk& w) {
  std::vector<ctf_link_input*> out;
  ctf_dynhash* table = w.output->ctf_link_input_table;
  if (!table) return out;
  ctf_iterator* it = nullptr;
  void *key, *value;
  // Subset names that no longer have a record are skipped; the subset's values are never read.
  if (w.subset) {
    while (ctf_dynhash_step(w.subset, &it, &key, &value) == 0)
      if (auto* input = static_cast<ctf_link_input*>(ctf_dynhash_get(table, key))) out.push_back(input);
  } else {
    while (ctf_dynhash_step(table, &it, &key, &value) == 0) out.push_back(static_cast<ctf_link_input*>(value));
  }
  return out;
}

// Counts the dicts a walk will open: one for a dict input, and the member count for an archive.
// Inputs known only by name are opened here. One with no CTF data, or an archive with no members,
// is left without an archive and not counted. only_one receives the input when exactly one record
// was walked and it has dicts: for one archive of three members, 3 and that input.
static int64_t count_inputs(const subset_walk& w, ctf_link_input** only_one) {
  int64_t total = 0;
  std::vector<ctf_link_input*> inputs = walk_inputs(w);
  for (ctf_link_input* input : inputs) {
    if (!input->archive && !input->dict) {
      int err = 0;
      input->archive = ctf_open_path_target(input->name, nullptr, &err);
      if (!input->archive) {
        if (err == CTF_ERR_NO_CTF_DATA) continue;
        ctf_set_errno(w.output, err);
        ctf_record_diagnostic(w.output, 0, err, "opening CTF %s failed", input->name);
        return -1;
      }
      if (ctf_archive_count(input->archive) == 0) {
        ctf_archive_handle_free(input->archive);
        input->archive = nullptr;
        continue;
      }
    }
    total += input->archive ? static_cast<int64_t>(ctf_archive_count(input->archive)) : 1;
  }
  if (only_one) *only_one = inputs.size() == 1 && total ? inputs[0] : nullptr;
  return total;
}

namespace {
// The dicts of a merge's inputs, each with a reference of its own.
struct opened_inputs {
  // Each dict holds its own reference, which release drops. release also clears the file-name
  // marks, so a later opening does not treat the dicts as already seen.
  std::vector<ctf_dict*> dicts;
  // For each dict, the index in dicts of the dict it is deduplicated against as its parent. A dict
  // with no usable parent holds its own index.
  std::vector<uint32_t> parents;
  void release() {
    for (ctf_dict* d : dicts) {
      d->ctf_link_file = nullptr;
      ctf_dict_close(d);
    }
    dicts.clear();
    parents.clear();
  }
  ~opened_inputs() { release(); }
};
}  // namespace

// Opens the walk's inputs, in the order they were added, into one array with parent indexes. A
// dict input gets a new reference. An archive's ".ctf" member, if present, comes first as the
// parent; each other member follows and imports it when needed. For ".ctf", "a" and "b" opened
// into an empty array, dicts is [.ctf, a, b] and parents is [0, 0, 0]. On failure, everything
// opened so far is released.
static int open_inputs(const subset_walk& w, opened_inputs* out) {
  std::vector<ctf_link_input*> inputs = walk_inputs(w);
  std::sort(inputs.begin(), inputs.end(), [](auto* a, auto* b) { return a->number < b->number; });
  auto fail = [&](int err) {
    out->release();
    ctf_set_errno(w.output, err);
    ctf_record_diagnostic(w.output, 0, err, "error in deduplicating CTF link input allocation");
    return -1;
  };
  // A dict in the array has the name of its input; one met again (two
  // members of one name, an input added twice) is linked once.  The array has
  // room for an input's dicts before they are opened, so that nothing fails
  // between opening one and keeping it.
  auto seen = [](const ctf_dict* d) { return d->ctf_link_file != nullptr; };
  for (ctf_link_input* input : inputs) {
    size_t room = out->dicts.size() + 1 + (input->archive ? ctf_archive_count(input->archive) : 0);
    out->dicts.reserve(room);
    out->parents.reserve(room);
    if (input->dict) {
      if (seen(input->dict)) continue;
      ctf_dict_ref(input->dict);
      input->dict->ctf_link_file = input->name;
      out->parents.push_back(static_cast<uint32_t>(out->dicts.size()));
      out->dicts.push_back(input->dict);
      continue;
    }
    if (!input->archive) continue;
    int err = 0;
    int64_t parent_index = -1;
    ctf_dict* parent = ctf_archive_open_cached(input->archive, ".ctf", &err);
    if (parent && seen(parent)) {
      ctf_dict_close(parent);
      parent = nullptr;
    }
    if (parent) {
      parent->ctf_link_file = input->name;
      parent_index = static_cast<int64_t>(out->dicts.size());
      out->parents.push_back(static_cast<uint32_t>(parent_index));
      out->dicts.push_back(parent);
    } else if (err != CTF_ERR_ARCHIVE_NO_NAME) {
      return fail(err);
    }
    ctf_iterator* it = nullptr;
    while (ctf_dict* d = ctf_archive_next_dict(input->archive, &it, nullptr, 1, &err)) {
      if (seen(d) || d == parent) {
        ctf_dict_close(d);
        continue;
      }
      uint32_t index = static_cast<uint32_t>(out->dicts.size());
      // A parent that is itself a child serves no one: importing it could
      // close a loop of references in a hostile archive.
      bool usable = parent && !(parent->ctf_flags & CTF_DICT_CHILD);
      if ((d->ctf_flags & CTF_DICT_CHILD) && usable && d->ctf_parent_dict != parent &&
          ctf_import_parent(d, parent) < 0) {
        err = ctf_last_error(d);
        ctf_dict_close(d);
        ctf_iterator_free(it);
        return fail(err);
      }
      d->ctf_link_file = input->name;
      out->parents.push_back(usable && (d->ctf_flags & CTF_DICT_CHILD) ? static_cast<uint32_t>(parent_index) : index);
      out->dicts.push_back(d);
    }
    // The member walk ends with CTF_ERR_NEXT_END; any other code fails the whole open.
    if (err != CTF_ERR_NEXT_END) return fail(err);
  }
  return 0;
}

// Drops the merge's references, then the records of the walked inputs: all of them, or just the
// subset's. Dropping a record frees its archive, so merged inputs are consumed.
static void close_inputs(const subset_walk& w, opened_inputs& in) {
  in.release();
  if (!w.output->ctf_link_input_table) return;
  if (!w.subset) {
    ctf_dynhash_clear(w.output->ctf_link_input_table);
    return;
  }
  ctf_iterator* it = nullptr;
  void *key, *value;
  while (ctf_dynhash_step(w.subset, &it, &key, &value) == 0) ctf_dynhash_drop(w.output->ctf_link_input_table, key);
}

// ---------------------------------------------------------------- variables

static bool in_output_range(ctf_dict* output, ctf_id_t type) { return ctf_type_isparent(output, type); }

// The input's per-CU child, and in *dst the type there when the shared
// output had none (0, with a warning, when the child has none either).
static ctf_dict* per_cu_target(ctf_dict* output, ctf_dict* input, ctf_id_t type, ctf_id_t* dst, const char* what,
                               const char* name) {
  // An input already paired with a child uses that child; otherwise the child for its CU name is
  // found or made.
  ctf_dict* child = input->ctf_link_partner ? input->ctf_link_partner : ctf_link_child_for_cu(output, input, nullptr);
  // A nonzero *dst is a type of the shared output and is kept. The child imports the output, so
  // the id is valid there too.
  if (!child || *dst != 0) return child;
  *dst = ctf_dedup_type_mapping(child, input, type);
  if (*dst == CTF_ERR) {
    ctf_set_errno(output, ctf_last_error(child));
    return nullptr;
  }
  if (*dst == 0)
    ctf_record_diagnostic(output, 1, 0, "type %lx for %s %s in input file %s not found: skipped",
                          static_cast<unsigned long>(type), what, name, ctf_link_input_name(input));
  return child;
}

// Unless the predicate skips it, the variable goes into the shared output under its deduplicated
// type, when that type exists and the name is free or already has that type. Otherwise it goes to
// the input's child, or is dropped when cu_mapped is set. A name the child already holds is left
// alone.
static int emit_variable(ctf_dict* output, ctf_dict* input, const char* name, ctf_id_t type, int cu_mapped) {
  if (output->ctf_link_var_predicate &&
      output->ctf_link_var_predicate(input, name, type, output->ctf_link_var_predicate_arg))
    return 0;
  ctf_id_t dst = ctf_dedup_type_mapping(output, input, type);
  if (dst == CTF_ERR) return -1;
  if (dst != 0) {
    if (!ctf_check(output, in_output_range(output, dst))) return -1;
    ctf_dvdef* existing = ctf_dyn_var_lookup(output, name);
    if (!existing) return ctf_define_variable(output, name, dst) < 0 ? -1 : 0;
    if (existing->dvd_type == dst) return 0;
    ctf_debug_printf("Inexpressible duplicate variable %s skipped.\n", name);
  }
  if (cu_mapped) {
    ctf_debug_printf("Variable %s in input file %s depends on a type %lx hidden due to conflicts: skipped.\n", name,
                     ctf_link_input_name(input), static_cast<unsigned long>(type));
    return 0;
  }
  ctf_dict* child = per_cu_target(output, input, type, &dst, "variable", name);
  if (!child) return -1;
  if (dst == 0) return 0;
  if (ctf_dvdef* existing = ctf_dyn_var_lookup(child, name)) {
    if (existing->dvd_type != dst) ctf_debug_printf("Inexpressible duplicate variable %s skipped.\n", name);
    return 0;
  }
  if (ctf_define_variable(child, name, dst) < 0) return ctf_set_errno(output, ctf_last_error(child));
  return 0;
}

// Emits each input's variables, then its data symbols and its function symbols as variables too.
// Symbols go with cu_mapped set, so a conflicting symbol is dropped rather than sent to a child.
// Unnamed symbols are skipped.
static int emit_variables(ctf_dict* output, std::vector<ctf_dict*>& dicts, int cu_mapped) {
  for (ctf_dict* input : dicts) {
    ctf_iterator* it = nullptr;
    const char* name;
    ctf_id_t type;
    while ((type = ctf_variable_step(input, &it, &name)) != CTF_ERR) {
      if (emit_variable(output, input, name, type, cu_mapped) < 0) {
        ctf_iterator_free(it);
        return -1;
      }
    }
    // A walk that ends normally leaves CTF_ERR_NEXT_END as the input's last error; any other code
    // is passed on to the output.
    if (ctf_last_error(input) != CTF_ERR_NEXT_END) return ctf_set_errno(output, ctf_last_error(input));
    for (int functions = 0; functions < 2; functions++) {
      while ((type = ctf_symbol_step(input, &it, &name, functions)) != CTF_ERR) {
        if (name && *name && emit_variable(output, input, name, type, 1) < 0) {
          ctf_iterator_free(it);
          return -1;
        }
      }
      if (ctf_last_error(input) != CTF_ERR_NEXT_END) return ctf_set_errno(output, ctf_last_error(input));
    }
  }
  return 0;
}

// ---------------------------------------------------------------- symbols

enum symbol_check { SYMBOL_CONFLICT, SYMBOL_PRESENT, SYMBOL_ADD };

// A name among the other kind's symbols conflicts. Among the same kind, it is present when its
// stored type, kept as a pointer-sized value, equals type, and conflicts otherwise. A name in
// neither can be added.
static symbol_check check_symbol(ctf_dict* dict, const char* name, ctf_id_t type, int functions) {
  ctf_dynhash* same = functions ? dict->ctf_func_types : dict->ctf_obj_types;
  ctf_dynhash* other = functions ? dict->ctf_obj_types : dict->ctf_func_types;
  if (other && ctf_dynhash_get(other, name)) return SYMBOL_CONFLICT;
  const void* key;
  void* value;
  if (same && ctf_dynhash_get_entry(same, name, &key, &value))
    return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(value)) == type ? SYMBOL_PRESENT : SYMBOL_CONFLICT;
  return SYMBOL_ADD;
}

// Gives a data or function symbol its deduplicated type in the shared output. It falls back to the
// per-CU child when the output lacks the type or the name conflicts there. Unlike a variable, a
// symbol that also conflicts in the child fails with CTF_ERR_DUPLICATE.
static int emit_symbol(ctf_dict* output, ctf_dict* input, const char* name, ctf_id_t type, int functions) {
  ctf_id_t dst = ctf_dedup_type_mapping(output, input, type);
  if (dst == CTF_ERR) return -1;
  if (dst != 0) {
    if (!ctf_check(output, in_output_range(output, dst))) return -1;
    switch (check_symbol(output, name, dst, functions)) {
      case SYMBOL_PRESENT:
        return 0;
      case SYMBOL_ADD:
        return ctf_add_symbol_type(output, functions, name, dst) < 0 ? -1 : 0;
      case SYMBOL_CONFLICT:
        break;
    }
  }
  ctf_dict* child = per_cu_target(output, input, type, &dst, "symbol", name);
  if (!child) return -1;
  if (dst == 0) return 0;
  switch (check_symbol(child, name, dst, functions)) {
    case SYMBOL_PRESENT:
      return 0;
    case SYMBOL_ADD:
      return ctf_add_symbol_type(child, functions, name, dst) < 0 ? ctf_set_errno(output, ctf_last_error(child)) : 0;
    case SYMBOL_CONFLICT:
      break;
  }
  ctf_set_errno(output, CTF_ERR_DUPLICATE);
  ctf_record_diagnostic(output, 0, CTF_ERR_DUPLICATE,
                        "symbol %s in input file %s found conflicting even when trying in per-CU dict.", name,
                        ctf_link_input_name(input));
  return -1;
}

// Unnamed symbols are skipped, and a failed walk is reported with the kind of symbol being walked.
static int emit_symbols(ctf_dict* output, ctf_dict* input, int functions) {
  ctf_iterator* it = nullptr;
  const char* name;
  ctf_id_t type;
  while ((type = ctf_symbol_step(input, &it, &name, functions)) != CTF_ERR) {
    if (!name || !*name) continue;
    if (emit_symbol(output, input, name, type, functions) < 0) {
      ctf_iterator_free(it);
      return -1;
    }
  }
  int err = ctf_last_error(input);
  if (err != CTF_ERR_NEXT_END) {
    ctf_set_errno(output, err);
    ctf_record_diagnostic(output, 0, err,
                          functions ? "iterating over function symbols" : "iterating over data symbols");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- merging

static void empty_outputs(ctf_dict* output) {
  if (output->ctf_link_output_table) ctf_dynhash_clear(output->ctf_link_output_table);
  if (!output->ctf_link_input_table) return;
  ctf_iterator* it = nullptr;
  void *key, *value;
  while (ctf_dynhash_step(output->ctf_link_input_table, &it, &key, &value) == 0) {
    auto* input = static_cast<ctf_link_input*>(value);
    if (input->dict) input->dict->ctf_link_partner = nullptr;
  }
}

// Closes the entries from `from` up to count, leaving the earlier ones to their owner.
static void release_outputs(ctf_dict** outputs, uint32_t from, uint32_t count) {
  for (uint32_t i = from; i < count; i++) ctf_dict_close(outputs[i]);
}

// One output of a CU-mapped link: its inputs deduplicated into an
// intermediate dict that then takes their place as a single input.
static int merge_cu_mapped(ctf_dict* output, const char* out_name, ctf_dynhash* in_names) {
  subset_walk w{output, in_names};
  ctf_link_input* only = nullptr;
  int64_t count = count_inputs(w, &only);
  if (count < 0) return -1;
  if (count == 0) return 0;
  // One input holding one dict needs no deduplication. The dict takes the output CU's name, and
  // its record moves under out_name with the same archive.
  if (count == 1 && only) {
    int err = 0;
    ctf_dict* dict = only->dict;
    if (!dict) {
      dict = ctf_archive_open_cached(only->archive, nullptr, &err);
      if (!dict) {
        ctf_set_errno(output, err);
        ctf_record_diagnostic(output, 0, err, "cannot open archive %s in CU-mapped CTF link", only->name);
        return -1;
      }
      only->dict = dict;
      ctf_dict_close(dict);  // the archive's cache keeps it
    }
    // An input already named after the output stays as it is.
    if (strcmp(only->name, out_name) == 0) return 0;
    if (ctf_set_cu_name(dict, out_name) < 0) return ctf_set_errno(output, ctf_last_error(dict));
    ctf_archive_handle* archive = only->archive;
    std::string old_name = only->name;
    // The fields are cleared before the old record is dropped, so dropping it does not free the
    // archive, which passes to the new record.
    only->archive = nullptr;
    only->dict = nullptr;
    ctf_dynhash_drop(output->ctf_link_input_table, old_name.c_str());
    if (add_input_record(output, archive, dict, out_name) < 0) {
      ctf_record_diagnostic(output, 0, ctf_last_error(output), "cannot add intermediate files to link");
      return -1;
    }
    return 0;
  }
  // Otherwise, every input is deduplicated into the new dict inter, which then receives their
  // variables and symbols. Their records are dropped, and inter is registered as one input in
  // their place.
  opened_inputs in;
  if (open_inputs(w, &in) < 0) return -1;
  int err = 0;
  ctf_dict* inter = ctf_new_writable_dict(&err);
  if (!inter) {
    close_inputs(w, in);
    ctf_set_errno(output, err);
    ctf_record_diagnostic(output, 0, err, "cannot create per-CU CTF archive for %s", out_name);
    return -1;
  }
  inter->ctf_link_flags = output->ctf_link_flags;
  ctf_set_cu_name(inter, out_name);
  uint32_t n = static_cast<uint32_t>(in.dicts.size());
  uint32_t noutputs = 0;
  ctf_dict** outputs = nullptr;
  auto fail = [&](const char* text) {
    ctf_set_errno(output, ctf_last_error(inter) ? ctf_last_error(inter) : ctf_last_error(output));
    ctf_record_diagnostic(output, 0, 0, text, out_name);
    if (outputs) release_outputs(outputs, 0, noutputs);
    free(outputs);
    ctf_dedup_release(inter, nullptr, 0);
    close_inputs(w, in);
    ctf_list_splice(&output->ctf_diagnostics, &inter->ctf_diagnostics);
    ctf_dict_close(inter);
    return -1;
  };
  // The final 1 marks a CU-mapped pass; the check below requires exactly one emitted dict.
  if (ctf_dedup(inter, in.dicts.data(), n, in.parents.data(), 1) < 0)
    return fail("CU-mapped deduplication failed for %s");
  outputs = ctf_dedup_emit_types(inter, in.dicts.data(), n, in.parents.data(), &noutputs, 1);
  if (!outputs) return fail("CU-mapped deduplicating link type emission failed for %s");
  if (!ctf_check(output, noutputs == 1)) return fail("CU-mapped deduplicating link type emission failed for %s");
  if (!(output->ctf_link_flags & CTF_LINK_FLAG_OMIT_VARIABLES) && emit_variables(inter, in.dicts, 1) < 0)
    return fail("CU-mapped deduplicating link variable emission failed for %s");
  ctf_dedup_release(inter, outputs, noutputs);
  release_outputs(outputs, 0, noutputs);
  free(outputs);
  close_inputs(w, in);
  // Diagnostics gathered on inter are moved to the output before inter is kept as an input.
  ctf_list_splice(&output->ctf_diagnostics, &inter->ctf_diagnostics);
  // inter is wrapped in an archive handle, so it can be recorded like any other input.
  ctf_archive_handle* handle = ctf_archive_handle_new(0, 0, nullptr, 0, inter, nullptr, nullptr, &err);
  if (!handle || add_input_record(output, handle, inter, out_name) < 0) {
    ctf_archive_handle_free(handle);
    ctf_record_diagnostic(output, 0, ctf_last_error(output), "cannot add intermediate files to link");
    return -1;
  }
  return 0;
}

namespace {
// The array an emission returns: the shared output with one more reference,
// then the per-CU children.  The entries from `owned` on are still its own to
// close; the others are the output table's.
struct emitted_outputs {
  ctf_dict** dicts = nullptr;
  uint32_t count = 0;
  // Entries before owned went into the output table or were already closed; the destructor closes
  // the rest.
  uint32_t owned = 0;
  emitted_outputs() = default;
  emitted_outputs(const emitted_outputs&) = delete;
  emitted_outputs& operator=(const emitted_outputs&) = delete;
  ~emitted_outputs() {
    release_outputs(dicts, owned, count);
    free(dicts);
  }
};
}  // namespace

// After a deduplication or emission that failed in the types of one input:
// every dict of that input's file is dropped, with a warning that names it,
// the output is taken back to the snapshot made before, and the link may try
// again with the others.  False when no one input was the cause, or none is
// left.
static bool drop_failed_input(ctf_dict* output, opened_inputs& in, ctf_snapshot_id before) {
  // cd_failed_input counts from one; zero means no single input was blamed.
  uint32_t failed = output->ctf_dedup.cd_failed_input;
  ctf_dedup_release(output, nullptr, 0);
  if (failed == 0 || failed > in.dicts.size() || ctf_roll_back(output, before) < 0) return false;
  const char* file = in.dicts[failed - 1]->ctf_link_file;
  // Dicts are matched by file through the name pointer each one got from its input record in
  // open_inputs.
  auto dropped = [&](uint32_t i) { return i == failed - 1 || (file && in.dicts[i]->ctf_link_file == file); };
  // A dict and its parent come from one file: renumbering keeps the pairs.
  std::vector<uint32_t> renumber(in.dicts.size());
  uint32_t kept = 0;
  for (uint32_t i = 0; i < in.dicts.size(); i++) renumber[i] = dropped(i) ? CTF_DEDUP_END : kept++;
  kept = 0;
  for (uint32_t i = 0; i < in.dicts.size(); i++) {
    ctf_dict* d = in.dicts[i];
    if (dropped(i)) {
      d->ctf_link_file = nullptr;
      ctf_dict_close(d);
      continue;
    }
    uint32_t parent = in.parents[i] < renumber.size() ? renumber[in.parents[i]] : CTF_DEDUP_END;
    in.dicts[kept] = d;
    in.parents[kept] = parent == CTF_DEDUP_END ? kept : parent;
    kept++;
  }
  in.dicts.resize(kept);
  in.parents.resize(kept);
  // The error is cleared so the retried deduplication starts clean.
  output->ctf_error = 0;
  ctf_record_diagnostic(output, 1, 0, "CTF section in %s not linked; its types will be discarded",
                        file ? file : "(unnamed)");
  return kept != 0;
}

// Merges every registered input into the output and its per-CU children, emptying any earlier
// outputs first. CU-mapped outputs are built first, each turning its inputs into one input. Then
// all inputs are opened, deduplicated and emitted, retrying without any input that fails.
// Variables and symbols follow. From opening on, the inputs are consumed whatever the outcome.
// With no inputs, nothing is done.
static int link_merge(ctf_dict* output, int flags) {
  output->ctf_link_flags = static_cast<uint32_t>(flags);
  if (!output->ctf_link_input_table) return 0;
  if (output->ctf_link_output_table) {
    empty_outputs(output);
  } else {
    output->ctf_link_output_table = string_map(close_dict);
    if (!output->ctf_link_output_table) return ctf_set_errno(output, CTF_SYS_ENOMEM);
  }
  output->ctf_flags |= CTF_DICT_LINKING;
  auto finish = [&]() {
    output->ctf_flags &= ~CTF_DICT_LINKING;
    // finish clears the linking mark and treats a last error of CTF_ERR_NO_CTF_DATA as success.
    int err = ctf_last_error(output);
    return err && err != CTF_ERR_NO_CTF_DATA ? -1 : 0;
  };

  if (output->ctf_link_cu_out_to_in) {
    // The outputs first, then each one's inputs: merging changes the input table.
    std::vector<std::pair<std::string, ctf_dynhash*>> mapping;
    ctf_iterator* it = nullptr;
    void *key, *value;
    while (ctf_dynhash_step(output->ctf_link_cu_out_to_in, &it, &key, &value) == 0)
      mapping.push_back({static_cast<const char*>(key), static_cast<ctf_dynhash*>(value)});
    for (auto& [name, ins] : mapping)
      if (merge_cu_mapped(output, name.c_str(), ins) < 0) return finish(), -1;
  }

  subset_walk all{output, nullptr};
  if (count_inputs(all, nullptr) < 0) return finish(), -1;
  opened_inputs in;
  if (open_inputs(all, &in) < 0) return finish(), -1;
  uint32_t n = static_cast<uint32_t>(in.dicts.size());
  // A link of a single dict takes that dict's CU name.
  if (n == 1 && in.dicts[0]->ctf_cu_name) ctf_set_cu_name(output, in.dicts[0]->ctf_cu_name);

  emitted_outputs outputs;
  bool ok = true;
  // An input whose types cannot be deduplicated or emitted loses its own CTF
  // alone: the others are linked again without it.
  for (ctf_snapshot_id before = ctf_take_snapshot(output);; before = ctf_take_snapshot(output)) {
    n = static_cast<uint32_t>(in.dicts.size());
    const char* failure = nullptr;
    if (ctf_dedup(output, in.dicts.data(), n, in.parents.data(), 0) < 0) {
      failure = "deduplication failed for %s";
    } else {
      outputs.dicts = ctf_dedup_emit_types(output, in.dicts.data(), n, in.parents.data(), &outputs.count, 0);
      if (!outputs.dicts) failure = "deduplicating link type emission failed for %s";
    }
    if (!failure) break;
    outputs.count = 0;
    if (drop_failed_input(output, in, before)) continue;
    ctf_record_diagnostic(output, 0, 0, failure, ctf_link_input_name(output));
    ok = false;
    break;
  }
  // The emitted array must start with the output itself.
  if (ok && !ctf_check(output, outputs.dicts[0] == output)) ok = false;
  // The children that went into the output table.
  uint32_t kept = 0;
  if (ok) {
    // The first entry carries an extra reference on the output. It is dropped here, and the entry
    // counts as handed over.
    ctf_dict_close(outputs.dicts[0]);
    outputs.owned = kept = 1;
    for (uint32_t i = 1; i < outputs.count; i++) {
      const char* cu = ctf_get_cu_name(outputs.dicts[i]);
      // A child with no CU name goes under "unnamed-CU"; add_output makes the key unique.
      if (add_output(output, cu ? cu : "unnamed-CU", outputs.dicts[i]) < 0) {
        ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "out of memory allocating link outputs");
        ok = false;
        break;
      }
      // owned advances with each child the table takes, so on failure the destructor closes only
      // the children not taken.
      outputs.owned = kept = i + 1;
    }
  }
  bool emptied = false;
  if (ok && !(flags & CTF_LINK_FLAG_OMIT_VARIABLES) && emit_variables(output, in.dicts, 0) < 0) {
    ctf_record_diagnostic(output, 0, 0, "deduplicating link variable emission failed for %s",
                          ctf_link_input_name(output));
    emptied = true;
    ok = false;
  }
  // The loop stops at the first input whose data or function symbols fail.
  for (size_t i = 0; ok && i < in.dicts.size(); i++) {
    if (emit_symbols(output, in.dicts[i], 0) < 0 || emit_symbols(output, in.dicts[i], 1) < 0) {
      ctf_record_diagnostic(output, 0, 0, "deduplicating link symbol emission failed for %s",
                            ctf_link_input_name(output));
      emptied = true;
      ok = false;
    }
  }
  // The children now live in the output table; the array only lists them.
  ctf_dedup_release(output, outputs.dicts, kept);
  // Partner links on the kept children and on every input are cleared once emission is over.
  for (uint32_t i = 1; i < kept; i++) outputs.dicts[i]->ctf_link_partner = nullptr;
  for (ctf_dict* d : in.dicts) d->ctf_link_partner = nullptr;
  // After a failed variable or symbol emission, the outputs are emptied, so no partial link
  // remains.
  if (emptied) empty_outputs(output);
  close_inputs(all, in);
  // A successful link clears errors left behind by warnings or dropped inputs.
  if (ok) output->ctf_error = 0;
  if (finish() < 0) return -1;

  // With CTF_LINK_FLAG_EMPTY_CU_MAPPINGS, every mapped output name gets a child, even when no
  // types went to it.
  if ((flags & CTF_LINK_FLAG_EMPTY_CU_MAPPINGS) && output->ctf_link_cu_out_to_in) {
    ctf_iterator* it = nullptr;
    void *key, *value;
    while (ctf_dynhash_step(output->ctf_link_cu_out_to_in, &it, &key, &value) == 0) {
      if (!ctf_link_child_for_cu(output, nullptr, static_cast<const char*>(key))) {
        ctf_iterator_free(it);
        return -1;
      }
    }
  }
  return 0;
}

// A merge that ran out of memory: what it made is dropped, and, as after any
// failed merge, its inputs are gone.
static int merge_out_of_memory(ctf_dict* output) {
  // Drops the dedup state, the outputs and every input record, as a failed link does.
  ctf_dedup_release(output, nullptr, 0);
  empty_outputs(output);
  if (output->ctf_link_input_table) ctf_dynhash_clear(output->ctf_link_input_table);
  output->ctf_flags &= ~CTF_DICT_LINKING;
  ctf_set_errno(output, CTF_SYS_ENOMEM);
  ctf_record_diagnostic(output, 0, CTF_SYS_ENOMEM, "out of memory linking CTF");
  return -1;
}

// Runs link_merge under the out-of-memory guard, with merge_out_of_memory as the fallback.
int ctf_link_merge(ctf_dict* output, int flags) {
  return ctf_out_of_memory_guard([&] { return link_merge(output, flags); },
                                 [&] { return merge_out_of_memory(output); });
}

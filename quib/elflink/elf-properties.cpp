// Program property notes: reading an input's NT_GNU_PROPERTY_TYPE_0 note into
// its sorted property list, the merge rules of each property kind, choosing
// the input that holds the output's note and merging every other input into
// it, writing the merged note, and re-encoding a note for the other ELF class.
#include "quib/elflink/elf-properties.h"

#include <cstdlib>
#include <cstring>

#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"
#include "support/alloc.h"

namespace {

// Name under which each input's property note is looked up, and under which the holder's note is
// created when none exists.
constexpr const char* PROPERTY_SECTION = ".note.gnu.property";

bool is_elf(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format_data;
}

bool is_elf64(const quib* file) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed && bed->class_table->elf_class == ELFCLASS64;
}

// Property data is padded to this boundary: 8 for ELFCLASS64, and 4 otherwise, including for a
// file with no back end.
uint32_t class_align(const quib* file) { return is_elf64(file) ? 8 : 4; }

// align must be a power of two. For example, round_up(13, 8) gives 16 and round_up(16, 8) stays
// 16.
uint64_t round_up(uint64_t v, uint64_t align) { return (v + align - 1) & ~(align - 1); }

bool in_and_range(uint32_t type) { return type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_AND_HI; }
bool in_or_range(uint32_t type) { return type >= GNU_PROPERTY_UINT32_OR_LO && type <= GNU_PROPERTY_UINT32_OR_HI; }

// The data size a property is written with: the stack size takes the class's word.
uint32_t written_datasz(const elf_property& p, uint32_t align) {
  // On a 32-bit output the stack size is written with 4 bytes, on a 64-bit one with 8, whatever
  // pr_datasz was read.
  return p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
}

// Starts with the 16-byte note header (namesz, descsz, type, "GNU\0"). Each kept property then
// adds 8 header bytes plus padded data. Example for 64-bit with one 4-byte property: 16 + 8 + 4 =
// 28, rounded to 32. Removed properties add nothing, matching elf_write_gnu_properties.
uint64_t note_size(const elf_property_node* list, uint32_t align) {
  uint64_t size = 16;
  for (const elf_property_node* n = list; n; n = n->next)
    if (n->property.pr_kind != ELF_PROPERTY_REMOVE)
      size = round_up(size + 8 + written_datasz(n->property, align), align);
  return size;
}

void unsupported(quib* file, uint32_t note_type, uint32_t type) {
  _quib_report("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", file, static_cast<int64_t>(note_type),
               type);
}

// A corrupt note leaves the file without properties.
bool corrupt(quib* file) {
  // Drops the whole list, including properties already read from earlier in the same note. Returns
  // false so readers can return its result directly.
  elf_data(file)->properties = nullptr;
  return false;
}

// The node of a type in a list, or null.
elf_property_node* node_of(elf_property_node* list, uint32_t type) {
  for (; list; list = list->next)
    if (list->property.pr_type == type) return list;
  return nullptr;
}

// Takes the node of a type out of *list.
elf_property_node* take(elf_property_node** list, uint32_t type) {
  // Walks pointer-to-pointer, so taking the head updates *list itself. The taken node's next is
  // cleared, so it no longer reaches the rest of the list.
  for (elf_property_node** at = list; *at; at = &(*at)->next)
    if ((*at)->property.pr_type == type) {
      elf_property_node* n = *at;
      *at = n->next;
      n->next = nullptr;
      return n;
    }
  return nullptr;
}

template <class... Args>
void map_note(quib_link_context* link, const char* format, const Args&... args) {
  if (link->has_map_file) quib_link_map_message(link, format, args...);
}

// False when either file has no ELF back end.
bool same_machine(const quib* a, const quib* b) {
  const elf_backend_hooks* x = elf_backend_of(a);
  const elf_backend_hooks* y = elf_backend_of(b);
  return x && y && x->machine_code == y->machine_code;
}

// Merges the other file's list into the holder's (both lists are the files' own).
void merge_list(quib_link_context* link, quib* holder, quib* other, elf_property_node* other_list) {
  // First pass: each active holder property is merged with the other file's node of the same type,
  // which is taken out of other_list. Because of that, the second pass sees only types the holder
  // has no active node for.
  elf_property_node** list = &elf_data(holder)->properties;
  for (elf_property_node** at = list; *at;) {
    elf_property& p = (*at)->property;
    // Removed nodes stay linked but are skipped, here and by the writer.
    if (p.pr_kind == ELF_PROPERTY_REMOVE) {
      at = &(*at)->next;
      continue;
    }
    elf_property_node* q = take(&other_list, p.pr_type);
    // The kind and value are saved before the merge so the map file can report the old value.
    bool had_number = p.pr_kind == ELF_PROPERTY_NUMBER;
    uint64_t old = p.number;
    bool updated = elf_merge_gnu_properties(link, holder, other, &p, q ? &q->property : nullptr);
    uint64_t type = p.pr_type;
    // A property removed by the merge is unlinked. at is not advanced, since *at now already names
    // the next node.
    if (p.pr_kind == ELF_PROPERTY_REMOVE) {
      *at = (*at)->next;
      if (had_number) {
        if (q)
          map_note(link, "Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", type, holder, old, other,
                   q->property.number);
        else
          map_note(link, "Removed property %W to merge %pB (0x%v) and %pB (not found)\n", type, holder, old, other);
      } else if (q) {
        map_note(link, "Removed property %W to merge %pB and %pB\n", type, holder, other);
      } else {
        map_note(link, "Removed property %W to merge %pB and %pB (not found)\n", type, holder, other);
      }
      continue;
    }
    // Only numeric properties whose value changed, or that the merge reports as updated, are
    // logged.
    if (had_number) {
      if (q && (updated || p.number != q->property.number))
        map_note(link, "Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n", type, p.number, holder, old,
                 other, q->property.number);
      else if (!q && updated)
        map_note(link, "Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n", type, p.number, holder,
                 old, other);
    }
    at = &(*at)->next;
  }
  // What only the other file has.
  for (elf_property_node* q = other_list; q; q = q->next) {
    uint64_t type = q->property.pr_type;
    if (elf_merge_gnu_properties(link, holder, other, nullptr, &q->property)) {
      // Adoption requires that the holder has no node of that type at all.
      if (node_of(*list, q->property.pr_type)) quib_abort("elf_merge_gnu_property_list");
      // Inserts a node at its sorted place, then copies the value and kind. Adopting
      // NO_COPY_ON_PROTECTED also sets the holder's flag, as reading it would.
      elf_property* added = _quib_elf_get_property(holder, q->property.pr_type, q->property.pr_datasz);
      added->number = q->property.number;
      added->pr_kind = q->property.pr_kind;
      if (q->property.pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_data(holder)->no_copy_on_protected = 1;
    } else if (elf_property_node* n = node_of(*list, q->property.pr_type)) {
      // Any holder node left with a type still in other_list can only be a removed one, because
      // the first pass took the others.
      if (n->property.pr_kind != ELF_PROPERTY_REMOVE) quib_abort("elf_merge_gnu_property_list");
    } else if (q->property.pr_kind == ELF_PROPERTY_NUMBER) {
      map_note(link, "Removed property %W to merge %pB (not found) and %pB (0x%v)\n", type, holder, other,
               q->property.number);
    } else {
      map_note(link, "Removed property %W to merge %pB and %pB\n", type, holder, other);
    }
  }
}

// Sends an input's property section to the absolute section.
void discard_note_section(quib* file) {
  // Sends the input's note to the absolute section, so it is not copied into the output. Only the
  // holder's merged note is emitted.
  if (quib_section* s = quib_section_by_name(file, PROPERTY_SECTION)) s->output_section = quib_abs_section;
}

quib_section* make_note_section(quib_link_context* link, quib* file) {
  quib_section* s = quib_section_add_with_flags(
      file, PROPERTY_SECTION,
      QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_READONLY | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY);
  if (!s) {
    // A fatal message: the client ends the link once this step returns.
    quib_link_error_message(link, "%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  // 3 gives 8-byte alignment for ELF64, 2 gives 4-byte alignment otherwise.
  s->align_power = is_elf64(file) ? 3 : 2;
  if (elf_section_info* info = elf_section_data(s)) info->own_hdr.sh_type = SHT_NOTE;
  return s;
}

}  // namespace

// ---- reading ----

elf_property* _quib_elf_get_property(quib* file, uint32_t type, uint32_t datasz) {
  // The list is kept sorted by ascending pr_type. An existing entry is returned with pr_datasz
  // raised to the larger size. Otherwise a zero-filled node is inserted before the first larger
  // type; for example, asking for 3 in a list of 1 and 5 links it between them. The caller sets
  // the new node's kind and value.
  if (!is_elf(file)) quib_abort("_quib_elf_get_property");
  elf_property_node** at = &elf_data(file)->properties;
  for (; *at; at = &(*at)->next) {
    elf_property& p = (*at)->property;
    if (p.pr_type == type) {
      if (datasz > p.pr_datasz) p.pr_datasz = datasz;
      return &p;
    }
    // Being sorted, the list has no entry of this type past here, so *at is the insertion point.
    if (type < p.pr_type) break;
  }
  auto* n = static_cast<elf_property_node*>(quib_pool_zalloc(file, sizeof(elf_property_node)));
  if (!n) {
    _quib_report("%pB: out of memory in _quib_elf_get_property", file);
    // Allocation failure ends the process instead of returning null.
    exit_with_cleanups(1);
  }
  n->property.pr_type = type;
  n->property.pr_datasz = datasz;
  n->next = *at;
  *at = n;
  return &n->property;
}

// The descriptor is a run of (type, datasz, data padded to the class alignment) records. Each
// known type is checked for its exact size and stored in the file's sorted list.
bool _quib_elf_read_property_note(quib* file, elf_note* note) {
  if (!is_elf(file)) return false;
  const quib_target* t = file->target;
  const elf_backend_hooks* bed = elf_backend_of(file);
  elf_file_data* d = elf_data(file);
  uint32_t align = class_align(file);
  uint64_t size = note->descsz;
  // For example, a 64-bit descsz of 12 is rejected because it is not a multiple of 8. This early
  // return leaves any existing list untouched.
  if (size < 8 || size % align != 0) {
    _quib_report("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", file, static_cast<int64_t>(note->type),
                 size);
    return false;
  }
  const uint8_t* ptr = note->desc;
  uint64_t at = 0;
  while (true) {
    uint32_t type = static_cast<uint32_t>(t->header_get_u32(ptr + at));
    uint32_t datasz = static_cast<uint32_t>(t->header_get_u32(ptr + at + 4));
    at += 8;
    // datasz is checked against the bytes left after the record header, so at + datasz cannot
    // overflow or pass the descriptor.
    if (datasz > size - at) {
      _quib_report("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x", file,
                   static_cast<int64_t>(note->type), type, datasz);
      return corrupt(file);
    }
    const uint8_t* data = ptr + at;
    // Processor and user types: the generic back end (machine code 0) drops them silently.
    // Processor types go to the back end's parse hook when it has one. Anything else is reported
    // as unsupported and skipped.
    if (type >= GNU_PROPERTY_LOPROC) {
      if (bed->machine_code == 0) {
        // The generic vector ignores processor and user properties.
      } else if (type < GNU_PROPERTY_LOUSER && bed->parse_property) {
        elf_property* p = bed->parse_property(file, type, data, datasz);
        if (!p || p->pr_kind == ELF_PROPERTY_CORRUPT) return corrupt(file);
        if (p->pr_kind == ELF_PROPERTY_IGNORED) unsupported(file, note->type, type);
      } else {
        unsupported(file, note->type, type);
      }
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      // The stack size must be exactly one class word: 4 or 8 bytes.
      if (datasz != align) {
        _quib_report("warning: %pB: corrupt stack size: 0x%x", file, datasz);
        return corrupt(file);
      }
      elf_property* p = _quib_elf_get_property(file, type, datasz);
      p->number = align == 8 ? t->header_get_u64(data) : t->header_get_u32(data);
      p->pr_kind = ELF_PROPERTY_NUMBER;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (datasz != 0) {
        _quib_report("warning: %pB: corrupt no copy on protected size: 0x%x", file, datasz);
        return corrupt(file);
      }
      // A presence-only property: it carries no data, and its kind alone records it.
      _quib_elf_get_property(file, type, datasz)->pr_kind = ELF_PROPERTY_NUMBER;
      d->no_copy_on_protected = 1;
    } else if (in_and_range(type) || in_or_range(type)) {
      if (datasz != 4) {
        _quib_report("error: %pB: <corrupt property (0x%x) size: 0x%x>", file, type, datasz);
        return corrupt(file);
      }
      elf_property* p = _quib_elf_get_property(file, type, datasz);
      // The value is ORed into the entry, so repeated records of one type in the same note
      // accumulate; a new node starts from 0.
      p->number |= t->header_get_u32(data);
      p->pr_kind = ELF_PROPERTY_NUMBER;
      // Needing indirect external access also implies no copy relocations on protected data.
      if (type == GNU_PROPERTY_1_NEEDED && (p->number & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS)) {
        d->indirect_extern_access = 1;
        d->no_copy_on_protected = 1;
      }
    } else {
      unsupported(file, note->type, type);
    }
    // Both at and size are multiples of align, so the padded step never passes size. Ending
    // exactly at size is success; fewer than 8 remaining bytes cannot hold another header.
    at += round_up(datasz, align);
    if (at == size) return true;
    if (size - at < 8) {
      _quib_report("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", file, static_cast<int64_t>(note->type),
                   size);
      return false;
    }
  }
}

// ---- merging ----

bool elf_merge_gnu_properties(quib_link_context* link, quib* first, quib* other, elf_property* a, elf_property* b) {
  // a is the holder's property and b the other file's; either may be null, but not both. The
  // result is true when a changed or, with a null, when b should be adopted.
  uint32_t type = a ? a->pr_type : b->pr_type;
  const elf_backend_hooks* bed = elf_backend_of(first);
  // Processor types are merged by the first file's back end hook, which is given the other file.
  if (type >= GNU_PROPERTY_LOPROC && type <= GNU_PROPERTY_HIPROC && bed && bed->merge_property)
    return bed->merge_property(link, other, a, b);
  // The stack size keeps the larger value. With one side missing, b is adopted only when a is
  // absent.
  if (type == GNU_PROPERTY_STACK_SIZE) {
    if (a && b) {
      if (b->number > a->number) {
        a->number = b->number;
        return true;
      }
      return false;
    }
    return !a;
  }
  // This property is adopted from b when the holder lacks it, and is otherwise left as is.
  if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) return !a;
  // OR types: a missing side counts as zero and a zero result removes the property. For example, a
  // = 0x1 and b = 0x2 give 0x3 and true.
  if (in_or_range(type)) {
    if (a && b) {
      uint64_t old = a->number;
      a->number |= b->number;
      if (a->number == 0) {
        a->pr_kind = ELF_PROPERTY_REMOVE;
        return true;
      }
      return old != a->number;
    }
    if (a) {
      if (a->number == 0) {
        a->pr_kind = ELF_PROPERTY_REMOVE;
        return true;
      }
      return false;
    }
    return b->number != 0;
  }
  // AND types: a missing side removes the property, and a lone b is never adopted. For example,
  // 0x3 & 0x1 gives 0x1; 0x1 & 0x2 gives 0, which removes it.
  if (in_and_range(type)) {
    if (a && b) {
      uint64_t old = a->number;
      a->number &= b->number;
      if (a->number == 0) a->pr_kind = ELF_PROPERTY_REMOVE;
      return old != a->number;
    }
    if (a) {
      a->pr_kind = ELF_PROPERTY_REMOVE;
      return true;
    }
    return false;
  }
  // Any other type, including processor types without a merge hook, aborts.
  quib_abort("elf_merge_gnu_properties");
}

// ---- writing ----

void elf_write_gnu_properties(quib_link_context*, quib* file, uint8_t* buffer, elf_property_node* list, uint64_t size,
                              uint32_t align) {
  const quib_target* t = file->target;
  // size must be at least note_size of the list. descsz is everything after the 16-byte header,
  // and the 4-byte name includes its NUL.
  t->header_put_32(4, buffer);
  t->header_put_32(size - 16, buffer + 4);
  t->header_put_32(NT_GNU_PROPERTY_TYPE_0, buffer + 8);
  memcpy(buffer + 12, "GNU", 4);
  uint64_t at = 16;
  for (elf_property_node* n = list; n; n = n->next) {
    const elf_property& p = n->property;
    if (p.pr_kind == ELF_PROPERTY_REMOVE) continue;
    // Only numeric properties can be encoded; removed ones were skipped just above.
    if (p.pr_kind != ELF_PROPERTY_NUMBER) quib_abort("elf_write_gnu_properties");
    uint32_t datasz = written_datasz(p, align);
    if (at + 8 + datasz > size) quib_abort("elf_write_gnu_properties");
    t->header_put_32(p.pr_type, buffer + at);
    t->header_put_32(datasz, buffer + at + 4);
    // Only data sizes 0, 4 and 8 are encodable. Padding bytes are never written, so both callers
    // pass zero-filled buffers.
    switch (datasz) {
      case 0:
        break;
      case 4:
        t->header_put_32(p.number, buffer + at + 8);
        break;
      case 8:
        t->header_put_64(p.number, buffer + at + 8);
        break;
      default:
        quib_abort("elf_write_gnu_properties");
    }
    at = round_up(at + 8 + datasz, align);
  }
}

// ---- the link's note ----

quib* _quib_elf_link_setup_property_notes(quib_link_context* link) {
  // The holder is the first non-dynamic ELF input of the output's machine and class that has both
  // a property list and a note section. last is the final compatible input scanned before that
  // point.
  quib* output = link->output;
  const elf_backend_hooks* obed = elf_backend_of(output);
  if (!obed) return nullptr;
  quib* holder = nullptr;
  quib* last = nullptr;
  bool any_list = false;
  for (quib* in = link->first_input; in; in = in->next_input) {
    if (!is_elf(in) || (in->flags & QUIB_F_DYNAMIC)) continue;
    const elf_backend_hooks* bed = elf_backend_of(in);
    if (bed->machine_code != obed->machine_code || bed->class_table->elf_class != obed->class_table->elf_class)
      continue;
    if (elf_data(in)->properties) {
      any_list = true;
      if (quib_section_by_name(in, PROPERTY_SECTION)) {
        holder = in;
        break;
      }
    }
    last = in;
  }

  // When indirect external access is requested and no input holds a note, the last compatible
  // input gets a new note section carrying the NEEDED bit.
  if (link->indirect_extern_access > 0) {
    if (!holder && last) {
      holder = last;
      make_note_section(link, holder);
    }
    if (holder) {
      elf_property* p = _quib_elf_get_property(holder, GNU_PROPERTY_1_NEEDED, 4);
      p->number |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
      p->pr_kind = ELF_PROPERTY_NUMBER;
    }
  }
  // Nothing to do when there is no holder and no compatible input had properties.
  if (!holder && !any_list) return nullptr;

  map_note(link, "\n");
  map_note(link, "Merging program properties\n");
  map_note(link, "\n");
  for (quib* in = link->first_input; in; in = in->next_input) {
    // Dynamic, linker-created and plugin_state 1 inputs never contribute properties.
    if (in == holder || (in->flags & (QUIB_F_DYNAMIC | QUIB_F_LINKER_CREATED)) || in->plugin_state == 1) continue;
    bool has_list = is_elf(in) && elf_data(in)->properties;
    if (holder) {
      // An input of another machine merges as an empty list: the holder's AND properties are then
      // removed, while its nonzero OR ones stay. Its own list is detached either way.
      elf_property_node* list = has_list && same_machine(in, output) ? elf_data(in)->properties : nullptr;
      if (has_list) elf_data(in)->properties = nullptr;
      merge_list(link, holder, in, list);
    }
    // Each input's note is discarded once read, even when there is no holder.
    if (has_list) discard_note_section(in);
  }
  if (!holder) return nullptr;

  elf_file_data* d = elf_data(holder);
  quib_section* section = quib_section_by_name(holder, PROPERTY_SECTION);
  // The holder either had the section or was given one by make_note_section, which returns null on
  // failure.
  quib_assert(section != nullptr);
  if (!section) return nullptr;
  uint32_t align = class_align(holder);
  // Only a positive requested stack size applies; it raises the property to at least that value.
  // For example, 0x80000 becomes 0x100000 when 0x100000 is requested.
  if (static_cast<int64_t>(link->stack_size) > 0) {
    elf_property* p = _quib_elf_get_property(holder, GNU_PROPERTY_STACK_SIZE, align);
    if (p->pr_kind != ELF_PROPERTY_NUMBER || p->number < link->stack_size) {
      p->number = link->stack_size;
      p->pr_kind = ELF_PROPERTY_NUMBER;
    }
  }
  // The back end may edit the merged list, possibly leaving it empty. An empty list means no
  // output note, so the holder's note is discarded too.
  if (d->properties && obed->fixup_properties) obed->fixup_properties(link, &d->properties);
  if (!d->properties) {
    discard_note_section(holder);
    return nullptr;
  }

  uint64_t size = note_size(d->properties, align);
  auto* contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, size));
  if (!contents) return nullptr;
  // 0 clears the bit from the output note. A negative value is taken from the merged note: a set
  // bit makes it 1. Clearing a bit keeps datasz, so the size computed above still holds. The scan
  // stops past GNU_PROPERTY_1_NEEDED because the list is sorted.
  if (link->indirect_extern_access <= 0) {
    for (elf_property_node* n = d->properties; n && n->property.pr_type <= GNU_PROPERTY_1_NEEDED; n = n->next) {
      if (n->property.pr_type != GNU_PROPERTY_1_NEEDED) continue;
      if (link->indirect_extern_access == 0)
        n->property.number &= ~uint64_t{GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS};
      else if (n->property.number & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS)
        link->indirect_extern_access = 1;
      break;
    }
  }
  elf_write_gnu_properties(link, holder, contents, d->properties, size, align);
  section->contents = contents;
  section->size = size;
  section->flags |= QUIB_SEC_IN_MEMORY | QUIB_SEC_HAS_CONTENTS;

  // The flag may come from reading the holder's own note or from adopting the property during the
  // merge.
  if (d->no_copy_on_protected) link->protected_data_policy = 0;
  if (link->indirect_extern_access > 0) {
    link->nocopyreloc = 2;
    link->protected_data_policy = 0;
  }
  return holder;
}

// ---- the other class ----

uint64_t _quib_elf_property_note_size(quib* in, quib* out) {
  // The note size when re-encoded for out's class, or the input section's raw size when no list
  // was parsed. Example: a 32-bit stack size note of 16 + 8 + 4 = 28 bytes takes 16 + 8 + 8 = 32
  // for a 64-bit output.
  if (!is_elf(in) || !is_elf(out)) return 0;
  elf_property_node* list = elf_data(in)->properties;
  if (!list) {
    quib_section* s = quib_section_by_name(in, PROPERTY_SECTION);
    return s ? s->size : 0;
  }
  return note_size(list, class_align(out));
}

bool _quib_elf_rewrite_property_note(quib* in, quib_section* section, quib* out, uint8_t** buffer, uint64_t* size) {
  if (!is_elf(in) || !is_elf(out)) return false;
  elf_property_node* list = elf_data(in)->properties;
  if (!list) return true;
  quib_section* out_section = section->output_section;
  uint64_t new_size = out_section ? out_section->size : note_size(list, class_align(out));
  // The buffer is reallocated when the target is larger than the input section or when there is
  // none yet. At least one byte is asked for, so realloc never gets a zero size.
  if (new_size > section->size || !*buffer) {
    auto* grown = static_cast<uint8_t*>(realloc(*buffer, new_size ? new_size : 1));
    if (!grown) {
      quib_set_error(QUIB_ERR_NO_MEMORY);
      return false;
    }
    *buffer = grown;
  }
  memset(*buffer, 0, new_size);
  *size = new_size;
  // The size check comes after zeroing, so on failure *size and the buffer already hold the zeroed
  // target.
  if (new_size < note_size(list, class_align(out))) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  elf_write_gnu_properties(nullptr, out, *buffer, list, new_size, class_align(out));
  // The output note section gets the alignment of the output class: 8 bytes for ELF64, 4
  // otherwise.
  if (out_section) out_section->align_power = is_elf64(out) ? 3 : 2;
  return true;
}

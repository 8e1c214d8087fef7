// ELF object attributes: the tables of both vendors with their setters and
// getters, the bounded reader of an input's attributes section, the sizes and
// encoder of the output's section, the wholesale copy used by private-data
// copying, and the merge steps the back ends build their attribute merge from.
#include "quib/elflink/elf-attrs.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quib/core/byteorder.h"
#include "quib/core/io.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/target.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf.h"

namespace {

// The name of the generic vendor subsection: write_vendor writes it, and the reader matches
// against it.
constexpr const char* GNU_VENDOR = "gnu";

// An ELF target alone is not enough: format_data must also be set before elf_data can be used.
bool is_elf(const quib* file) {
  return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && file->format_data;
}

// The GNU vendor always has a name. The processor vendor's name comes from the back end and is
// null without one, which makes that vendor's size 0.
const char* vendor_name(const quib* file, int vendor) {
  if (vendor == ELF_OBJ_ATTR_GNU) return GNU_VENDOR;
  const elf_backend_hooks* bed = elf_backend_of(file);
  return bed ? bed->attributes_vendor : nullptr;
}

// Without the back end's order hook the tags go out in ascending order.
uint32_t attribute_at(const elf_backend_hooks* bed, uint32_t position) {
  // The order hook maps a position to the tag emitted at that position.
  return bed && bed->attribute_order ? bed->attribute_order(position) : position;
}

// Decides whether an attribute is left out of the output. Error-typed attributes always are. An
// int of 0, or a null or empty string, is left out unless ELF_ATTR_TYPE_KEEP_DEFAULT is set; for
// example, INT with i 0 is omitted, but INT|KEEP_DEFAULT with i 0 is written.
bool is_default(const elf_obj_attribute& a) {
  if (a.type & ELF_ATTR_TYPE_ERROR) return true;
  if ((a.type & ELF_ATTR_TYPE_INT) && a.i != 0) return false;
  if ((a.type & ELF_ATTR_TYPE_STR) && a.s && *a.s) return false;
  if (a.type & ELF_ATTR_TYPE_KEEP_DEFAULT) return false;
  return true;
}

// Counts the bytes of the ULEB128 encoding: 7 bits per byte and at least one byte, so 0 needs 1
// and 300 needs 2.
uint64_t uleb_size(uint64_t v) {
  uint64_t n = 1;
  while (v >>= 7) n++;
  return n;
}

// Must agree byte for byte with write_attribute: the tag, then the int, then the string with its
// NUL. A default attribute takes 0 bytes.
uint64_t attribute_size(uint32_t tag, const elf_obj_attribute& a) {
  if (is_default(a)) return 0;
  uint64_t size = uleb_size(tag);
  if (a.type & ELF_ATTR_TYPE_INT) size += uleb_size(a.i);
  if (a.type & ELF_ATTR_TYPE_STR) size += strlen(a.s ? a.s : "") + 1;
  return size;
}

// Writes the low 7 bits first and sets the high bit while more bytes follow; 300 becomes 0xac
// 0x02, and 0 becomes a single 0x00.
uint8_t* put_uleb(uint8_t* p, uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    *p++ = byte | (v ? 0x80 : 0);
  } while (v);
  return p;
}

uint8_t* write_attribute(uint8_t* p, uint32_t tag, const elf_obj_attribute& a) {
  if (is_default(a)) return p;
  p = put_uleb(p, tag);
  if (a.type & ELF_ATTR_TYPE_INT) p = put_uleb(p, a.i);
  if (a.type & ELF_ATTR_TYPE_STR) {
    const char* s = a.s ? a.s : "";
    size_t n = strlen(s) + 1;
    memcpy(p, s, n);
    p += n;
  }
  return p;
}

// Sum of the encoded attributes of one vendor.
uint64_t attributes_size(quib* file, int vendor) {
  // No tables means no attributes; this also holds for a non-ELF file.
  elf_obj_attributes* t = elf_attr_tables(file, false);
  if (!t) return 0;
  const elf_backend_hooks* bed = elf_backend_of(file);
  uint64_t size = 0;
  // Sizing and write_vendor walk the same positions through the same order hook, which keeps the
  // computed size equal to the bytes written. Mapped tags that fall outside the array are skipped.
  for (uint32_t position = ELF_TAG_SECTION; position < ELF_KNOWN_OBJ_ATTRIBUTES; position++) {
    uint32_t tag = attribute_at(bed, position);
    if (tag < ELF_KNOWN_OBJ_ATTRIBUTES) size += attribute_size(tag, t->known[vendor][tag]);
  }
  // List tags follow the array ones, in the list's ascending tag order.
  for (elf_obj_attr_node* n = t->list[vendor]; n; n = n->next) size += attribute_size(n->tag, n->attr);
  return size;
}

// Emits one vendor subsection of the given total size: its 4-byte length, the NUL-terminated name,
// a Tag_File sub-tag and a 4-byte sub-length, then the attributes. It relies on
// elf_attr_vendor_size having found a name and a nonzero size.
uint8_t* write_vendor(quib* file, int vendor, uint8_t* p, uint64_t size) {
  elf_obj_attributes* t = elf_attr_tables(file, false);
  const elf_backend_hooks* bed = elf_backend_of(file);
  const char* name = vendor_name(file, vendor);
  size_t name_size = strlen(name) + 1;
  file->target->data_put_32(size, p);
  p += 4;
  memcpy(p, name, name_size);
  p += name_size;
  *p++ = ELF_TAG_FILE;
  // The sub-length covers the Tag_File byte, its own 4 bytes and the attributes; for "gnu" with 7
  // attribute bytes, 20 - 4 - 4 = 12 = 1 + 4 + 7.
  file->target->data_put_32(size - 4 - name_size, p);
  p += 4;
  for (uint32_t position = ELF_TAG_SECTION; position < ELF_KNOWN_OBJ_ATTRIBUTES; position++) {
    uint32_t tag = attribute_at(bed, position);
    if (tag < ELF_KNOWN_OBJ_ATTRIBUTES) p = write_attribute(p, tag, t->known[vendor][tag]);
  }
  for (elf_obj_attr_node* n = t->list[vendor]; n; n = n->next) p = write_attribute(p, n->tag, n->attr);
  return p;
}

// The slot a setter stores into: the array entry, or a new list node.
elf_obj_attribute* slot_for(quib* file, int vendor, uint32_t tag) {
  // Known tags share one array slot, so a second set overwrites the first; any other tag gets a
  // new list node on every call.
  if (tag < ELF_KNOWN_OBJ_ATTRIBUTES) {
    elf_obj_attributes* t = elf_attr_tables(file, true);
    return t ? &t->known[vendor][tag] : nullptr;
  }
  return elf_attr_new_list_entry(file, vendor, tag);
}

// The attribute a tag names, or null: the array entry, else the first list node.
const elf_obj_attribute* find(quib* file, int vendor, uint32_t tag) {
  elf_obj_attributes* t = elf_attr_tables(file, false);
  if (!t) return nullptr;
  // An array entry is returned even if it was never set; in that case it is all zeros.
  if (tag < ELF_KNOWN_OBJ_ATTRIBUTES) return &t->known[vendor][tag];
  // When a list tag is repeated, the first node wins, which is the earliest one added.
  for (elf_obj_attr_node* n = t->list[vendor]; n; n = n->next)
    if (n->tag == tag) return &n->attr;
  return nullptr;
}

void report_add_failure() { quib_print_error("error adding attribute"); }

// Stores one attribute read from a section; false when the store failed.
bool store(quib* file, int vendor, uint32_t tag, int type, uint32_t i, const char* start, const char* end) {
  // The type from _quib_elf_obj_attrs_arg_type picks which setter stores the value; strings are
  // copied into the file's pool.
  elf_obj_attribute* a = nullptr;
  switch (type) {
    case ELF_ATTR_TYPE_INT:
      a = elf_attr_add_int(file, vendor, tag, i);
      break;
    case ELF_ATTR_TYPE_STR:
      a = elf_attr_add_string_range(file, vendor, tag, start, end);
      break;
    case ELF_ATTR_TYPE_INT | ELF_ATTR_TYPE_STR:
      a = elf_attr_add_int_string_range(file, vendor, tag, i, start, end);
      break;
    default:
      // Any other type, such as one a back end hook returns, stops the program.
      quib_abort("_quib_elf_parse_attributes");
  }
  // A failed store is reported, but the file-attribute walk ignores the result and goes on with
  // the next tag.
  if (!a) report_add_failure();
  return a != nullptr;
}

// The attributes of one Tag_File sub-subsection, [p, end).
void parse_file_attributes(quib* file, int vendor, const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const uint8_t* before = p;
    uint32_t tag = static_cast<uint32_t>(quib_leb128_read(file, &p, false, end));
    // A tag read that consumes no bytes ends the walk, so every pass of the loop advances p.
    if (p == before) return;
    int type = _quib_elf_obj_attrs_arg_type(file, vendor, tag);
    uint32_t i = 0;
    const char* s = nullptr;
    const char* s_end = nullptr;
    if (type & ELF_ATTR_TYPE_INT) i = static_cast<uint32_t>(quib_leb128_read(file, &p, false, end));
    if (type & ELF_ATTR_TYPE_STR) {
      s = reinterpret_cast<const char*>(p);
      // strnlen is bounded by end, so an unterminated final string takes the rest of the range
      // without reading past it.
      size_t length = strnlen(s, static_cast<size_t>(end - p));
      s_end = s + length;
      // The NUL is skipped only when it lies inside the range; otherwise p stops exactly at end.
      p += length < static_cast<size_t>(end - p) ? length + 1 : length;
    }
    store(file, vendor, tag, type, i, s, s_end);
  }
}

// The section is refused: reported now, and its file fails the merge later.
void mark_malformed(quib* file) {
  // Tables are created if needed, so the flag can be recorded even for a file that has no
  // attributes yet.
  if (elf_obj_attributes* t = elf_attr_tables(file, true)) t->malformed = true;
}

// Returns false so callers can end their read by returning its result.
bool refuse_length(quib* file, uint64_t length) {
  _quib_report("%pB: error: attribute section length too small: %ld", file, static_cast<int64_t>(length));
  mark_malformed(file);
  return false;
}

// One vendor subsection after its name, [p, end).  False ends the read.
bool parse_vendor(quib* file, int vendor, const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const uint8_t* start = p;
    uint32_t sub_tag = static_cast<uint32_t>(quib_leb128_read(file, &p, false, end));
    // Four bytes must follow the sub-tag to hold the sub-length; fewer ends the vendor's read with
    // false.
    if (end - p < 4) return false;
    uint64_t length = file->target->data_get_u32(p);
    p += 4;
    // The sub-length counts from the sub-tag, so the room left is measured from start; for
    // example, a length of 50 with 30 bytes left is cut to 30.
    uint64_t left = static_cast<uint64_t>(end - start);
    if (length > left) length = left;
    // A sub-length must cover its own tag and length field: anything less
    // would leave the reader where it stands.
    if (length < static_cast<uint64_t>(p - start)) return refuse_length(file, length);
    const uint8_t* sub_end = start + length;
    // Only Tag_File contents are parsed, and only up to the subsection's end.
    if (sub_tag == ELF_TAG_FILE) parse_file_attributes(file, vendor, p, sub_end);
    // Tag_Section, Tag_Symbol and unknown sub-tags are skipped.
    p = sub_end;
  }
  return true;
}

// Copies exactly length bytes into the file's pool and adds a NUL, so the source does not need to
// be terminated.
char* copy_bounded(quib* file, const char* start, size_t length) {
  auto* s = static_cast<char*>(quib_pool_alloc(file, length + 1));
  if (!s) return nullptr;
  memcpy(s, start, length);
  s[length] = '\0';
  return s;
}

elf_obj_attribute* set_string(elf_obj_attribute* a, char* s) {
  if (!a || !s) return nullptr;
  a->s = s;
  return a;
}

// Which of two files' attributes to ask the back end about, or null.
bool has_value(const elf_obj_attribute* a) { return a && (a->i != 0 || a->s); }

// Two null strings match, but a null and an empty string differ, since only one pointer is null.
bool same_value(const elf_obj_attribute* a, const elf_obj_attribute* b) {
  if (a->i != b->i) return false;
  if (!a->s || !b->s) return !a->s && !b->s;
  return strcmp(a->s, b->s) == 0;
}

bool ask_unknown(quib* file, uint32_t tag) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  // With no back end or no hook, an unknown attribute is accepted.
  return bed && bed->attribute_unknown ? bed->attribute_unknown(file, tag) : true;
}

}  // namespace

// ---- tables, setters and getters ----

elf_obj_attributes* elf_attr_tables(quib* file, bool create) {
  // Tables live in the file's ELF data and its pool. With create, a zeroed block is made on first
  // use, so every type starts at 0, every list is empty and malformed is false.
  if (!is_elf(file)) return nullptr;
  elf_file_data* d = elf_data(file);
  if (!d->object_attributes && create)
    d->object_attributes = static_cast<elf_obj_attributes*>(quib_pool_zalloc(file, sizeof(elf_obj_attributes)));
  return d->object_attributes;
}

// For the processor vendor, the back end's hook is asked first. Otherwise Tag_compatibility is int
// plus string, and other tags go by parity: tag 5 is a string and tag 4 is an int.
int _quib_elf_obj_attrs_arg_type(quib* file, int vendor, uint32_t tag) {
  if (vendor == ELF_OBJ_ATTR_PROC) {
    const elf_backend_hooks* bed = elf_backend_of(file);
    if (bed && bed->attribute_arg_type) return bed->attribute_arg_type(tag);
  }
  if (tag == ELF_TAG_COMPATIBILITY) return ELF_ATTR_TYPE_INT | ELF_ATTR_TYPE_STR;
  return (tag & 1) ? ELF_ATTR_TYPE_STR : ELF_ATTR_TYPE_INT;
}

elf_obj_attribute* elf_attr_new_list_entry(quib* file, int vendor, uint32_t tag) {
  elf_obj_attributes* t = elf_attr_tables(file, true);
  if (!t) return nullptr;
  auto* node = static_cast<elf_obj_attr_node*>(quib_pool_zalloc(file, sizeof(elf_obj_attr_node)));
  if (!node) return nullptr;
  node->tag = tag;
  // Insertion keeps the list ascending by tag. A repeated tag goes after its equals; for example,
  // inserting 8 into 4, 8 gives 4, 8, new 8.
  elf_obj_attr_node** at = &t->list[vendor];
  while (*at && (*at)->tag <= tag) at = &(*at)->next;
  node->next = *at;
  *at = node;
  return &node->attr;
}

char* elf_attr_pool_strdup(quib* file, const char* s) { return copy_bounded(file, s, strlen(s)); }

char* elf_attr_copy_string(quib* file, const char* start, const char* end) {
  // A null end means the string is NUL-terminated and is copied whole.
  if (!end) return elf_attr_pool_strdup(file, start);
  // Otherwise the copy stops at the first NUL or at end, whichever comes first.
  return copy_bounded(file, start, strnlen(start, static_cast<size_t>(end - start)));
}

// The stored type always comes from _quib_elf_obj_attrs_arg_type, not from the caller; any
// existing string on the slot is left as it was.
elf_obj_attribute* elf_attr_add_int(quib* file, int vendor, uint32_t tag, uint32_t i) {
  elf_obj_attribute* a = slot_for(file, vendor, tag);
  if (!a) return nullptr;
  a->type = _quib_elf_obj_attrs_arg_type(file, vendor, tag);
  a->i = i;
  return a;
}

elf_obj_attribute* elf_attr_add_string(quib* file, int vendor, uint32_t tag, const char* s) {
  // The string is copied first, so no list node is created when the copy fails.
  char* copy = elf_attr_pool_strdup(file, s);
  elf_obj_attribute* a = copy ? slot_for(file, vendor, tag) : nullptr;
  if (a) a->type = _quib_elf_obj_attrs_arg_type(file, vendor, tag);
  return set_string(a, copy);
}

elf_obj_attribute* elf_attr_add_int_string(quib* file, int vendor, uint32_t tag, uint32_t i, const char* s) {
  elf_obj_attribute* a = elf_attr_add_string(file, vendor, tag, s);
  if (a) a->i = i;
  return a;
}

elf_obj_attribute* elf_attr_add_string_range(quib* file, int vendor, uint32_t tag, const char* start, const char* end) {
  char* copy = elf_attr_copy_string(file, start, end);
  elf_obj_attribute* a = copy ? slot_for(file, vendor, tag) : nullptr;
  if (a) a->type = _quib_elf_obj_attrs_arg_type(file, vendor, tag);
  return set_string(a, copy);
}

elf_obj_attribute* elf_attr_add_int_string_range(quib* file, int vendor, uint32_t tag, uint32_t i, const char* start,
                                                 const char* end) {
  elf_obj_attribute* a = elf_attr_add_string_range(file, vendor, tag, start, end);
  if (a) a->i = i;
  return a;
}

// Returns 0 both for an absent tag and for a stored 0.
uint32_t elf_attr_get_int(quib* file, int vendor, uint32_t tag) {
  const elf_obj_attribute* a = find(file, vendor, tag);
  return a ? a->i : 0;
}

// ---- reading an input's section ----

void _quib_elf_parse_attributes(quib* file, elf_ishdr* hdr) {
  // Reads an input's attributes section into its tables. The section is a format byte 'A', then
  // vendor subsections, each with a 4-byte length and a NUL-terminated name; only the back end's
  // vendor and "gnu" are parsed.
  uint64_t size = hdr->sh_size;
  // An empty header, or one with no section made from it, has nothing to read.
  if (size == 0 || !hdr->section) return;
  uint64_t bound = quib_io_size_limit(file);
  // A zero limit means there is none. A size above the limit is refused before any contents are
  // loaded, and the file is marked malformed.
  if (bound != 0 && size > bound) {
    _quib_report("%pB: error: attribute section '%pA' too big: %#llx", file, hdr->section,
                 static_cast<unsigned long long>(size));
    mark_malformed(file);
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return;
  }
  uint8_t* contents = nullptr;
  // A failed read returns quietly, and whatever buffer came back is released either way.
  if (!quib_section_malloc_contents(file, hdr->section, &contents) || !contents) {
    free(contents);
    return;
  }
  const uint8_t* p = contents;
  const uint8_t* end = contents + hdr->section->size;
  // Only format version 'A' is read; any other first byte leaves the whole section unread.
  if (p < end && *p++ == 'A') {
    const elf_backend_hooks* bed = elf_backend_of(file);
    while (end - p >= 4) {
      uint64_t length = file->target->data_get_u32(p);
      // A zero vendor length ends the walk, and an overlong one is cut to the bytes left.
      if (length == 0) break;
      uint64_t left = static_cast<uint64_t>(end - p);
      if (length > left) length = left;
      // A length of 4 or less leaves no room for a name after the length field.
      if (length <= 4) {
        refuse_length(file, length);
        break;
      }
      const uint8_t* vendor_end = p + length;
      const char* name = reinterpret_cast<const char*>(p + 4);
      size_t name_size = strnlen(name, length - 4) + 1;
      // The name must end with its NUL and leave room after it. An unterminated name gives a
      // name_size of length - 3, which stops the read.
      if (name_size >= length - 4) break;
      int vendor = -1;
      if (bed && bed->attributes_vendor && strcmp(name, bed->attributes_vendor) == 0)
        vendor = ELF_OBJ_ATTR_PROC;
      else if (strcmp(name, GNU_VENDOR) == 0)
        vendor = ELF_OBJ_ATTR_GNU;
      // Other vendors' subsections are skipped whole.
      if (vendor >= 0 && !parse_vendor(file, vendor, p + 4 + name_size, vendor_end)) break;
      // The vendor's own length, not the bytes parsed, moves p to the next subsection.
      p = vendor_end;
    }
  }
  free(contents);
}

// ---- writing the output's section ----

uint64_t elf_attr_vendor_size(quib* file, int vendor) {
  // A vendor with no name, or with no non-default attribute, contributes 0 and is omitted.
  const char* name = vendor_name(file, vendor);
  if (!name) return 0;
  uint64_t size = attributes_size(file, vendor);
  // The 10 bytes are the 4-byte length, the name's NUL, the Tag_File byte and the 4-byte
  // sub-length; "gnu" with 7 attribute bytes gives 7 + 10 + 3 = 20.
  return size ? size + 10 + strlen(name) : 0;
}

uint64_t elf_attr_section_size(quib* file) {
  uint64_t size = elf_attr_vendor_size(file, ELF_OBJ_ATTR_PROC) + elf_attr_vendor_size(file, ELF_OBJ_ATTR_GNU);
  // Adds one byte for the leading 'A'. With no vendor to write, the section size is 0.
  return size ? size + 1 : 0;
}

void quib_elf_set_obj_attr_contents(quib* file, uint8_t* buffer, uint64_t size) {
  // The buffer must be exactly elf_attr_section_size bytes; any other size, or 0, aborts.
  if (size == 0 || size != elf_attr_section_size(file)) quib_abort("quib_elf_set_obj_attr_contents");
  uint8_t* p = buffer;
  *p++ = 'A';
  // The processor vendor is written before the GNU one, and vendors sized 0 are skipped by the
  // same test the sizing uses.
  for (int vendor = ELF_OBJ_ATTR_PROC; vendor < ELF_OBJ_ATTR_VENDORS; vendor++)
    if (uint64_t vendor_size = elf_attr_vendor_size(file, vendor)) p = write_vendor(file, vendor, p, vendor_size);
  // The bytes written must equal the computed size, or the program aborts.
  if (static_cast<uint64_t>(p - buffer) != size) quib_abort("quib_elf_set_obj_attr_contents");
}

// ---- copying and merging ----

void _quib_elf_copy_obj_attributes(quib* input, quib* output) {
  // Copies every array entry and list node of both vendors from input to output, duplicating
  // strings into the output's pool. Failures are reported, and the copy continues.
  if (!is_elf(input) || !is_elf(output)) return;
  elf_obj_attributes* in = elf_attr_tables(input, false);
  if (!in) return;
  elf_obj_attributes* out = elf_attr_tables(output, true);
  if (!out) {
    report_add_failure();
    return;
  }
  for (int vendor = ELF_OBJ_ATTR_PROC; vendor < ELF_OBJ_ATTR_VENDORS; vendor++) {
    for (uint32_t tag = ELF_TAG_SECTION; tag < ELF_KNOWN_OBJ_ATTRIBUTES; tag++) {
      const elf_obj_attribute& from = in->known[vendor][tag];
      elf_obj_attribute& to = out->known[vendor][tag];
      to.type = from.type;
      to.i = from.i;
      // Output strings are reset first, and an empty input string stays null in the output.
      to.s = nullptr;
      if (from.s && *from.s) {
        to.s = elf_attr_pool_strdup(output, from.s);
        if (!to.s) report_add_failure();
      }
    }
    for (elf_obj_attr_node* n = in->list[vendor]; n; n = n->next) {
      elf_obj_attribute* added = nullptr;
      // List nodes are added through the setters, which recompute the type for the output file and
      // keep its list sorted.
      switch (n->attr.type & (ELF_ATTR_TYPE_INT | ELF_ATTR_TYPE_STR)) {
        case ELF_ATTR_TYPE_INT:
          added = elf_attr_add_int(output, vendor, n->tag, n->attr.i);
          break;
        case ELF_ATTR_TYPE_STR:
          added = elf_attr_add_string(output, vendor, n->tag, n->attr.s ? n->attr.s : "");
          break;
        case ELF_ATTR_TYPE_INT | ELF_ATTR_TYPE_STR:
          added = elf_attr_add_int_string(output, vendor, n->tag, n->attr.i, n->attr.s ? n->attr.s : "");
          break;
        default:
          quib_abort("_quib_elf_copy_obj_attributes");
      }
      if (!added) report_add_failure();
    }
  }
}

// Checks Tag_compatibility for each vendor between the input and the link's output; false rejects
// the input.
bool elf_attr_merge_compatibility(quib* input, quib_link_context* link) {
  quib* output = link->output;
  // An input whose attributes section was refused fails here.
  if (elf_obj_attributes* t = elf_attr_tables(input, false); t && t->malformed) return false;
  for (int vendor = ELF_OBJ_ATTR_PROC; vendor < ELF_OBJ_ATTR_VENDORS; vendor++) {
    // An absent tag compares as int 0 with no string.
    const elf_obj_attribute none{};
    const elf_obj_attribute* in = find(input, vendor, ELF_TAG_COMPATIBILITY);
    const elf_obj_attribute* out = find(output, vendor, ELF_TAG_COMPATIBILITY);
    if (!in) in = &none;
    if (!out) out = &none;
    const char* in_s = in->s ? in->s : "";
    const char* out_s = out->s ? out->s : "";
    // A nonzero compatibility value is accepted only with the string "gnu".
    if (in->i != 0 && strcmp(in_s, GNU_VENDOR) != 0) {
      _quib_report("error: %pB: object has vendor-specific contents that must be processed by the '%s' toolchain",
                   input, in_s);
      return false;
    }
    // The ints must match, and when nonzero the strings must match too; for example, input (1,
    // "gnu") against output (0, "") is rejected.
    if (in->i != out->i || (in->i != 0 && strcmp(in_s, out_s) != 0)) {
      _quib_report("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", input,
                   static_cast<int32_t>(in->i), in_s, static_cast<int32_t>(out->i), out_s);
      return false;
    }
  }
  return true;
}

// Merges one processor-vendor array tag whose meaning is unknown; tags past the array are left to
// elf_attr_merge_unknown_list.
bool elf_attr_merge_unknown(quib* input, quib* output, uint32_t tag) {
  if (tag >= ELF_KNOWN_OBJ_ATTRIBUTES) return true;
  // Tables are created for both files, so false only means one of them could not be made.
  elf_obj_attributes* in_tables = elf_attr_tables(input, true);
  elf_obj_attributes* out_tables = elf_attr_tables(output, true);
  if (!in_tables || !out_tables) return false;
  elf_obj_attribute* in = &in_tables->known[ELF_OBJ_ATTR_PROC][tag];
  elf_obj_attribute* out = &out_tables->known[ELF_OBJ_ATTR_PROC][tag];
  bool result = true;
  // The back end judges the output's value if it has one, else the input's; when neither is set,
  // the result is true.
  if (has_value(out))
    result = ask_unknown(output, tag);
  else if (has_value(in))
    result = ask_unknown(input, tag);
  // Differing values clear the output's int and string, while its type stays as it was.
  if (!same_value(in, out)) {
    out->i = 0;
    out->s = nullptr;
  }
  return result;
}

// Merges the processor vendor's list tags like two sorted lists: output-only and differing output
// nodes are unlinked, and input-only nodes are never added. For example, output 100, 102 against
// input 101, 102 with equal 102 values asks about 100 (removed), then 101, then 102 (kept).
bool elf_attr_merge_unknown_list(quib* input, quib* output) {
  elf_obj_attributes* in_tables = elf_attr_tables(input, false);
  elf_obj_attributes* out_tables = elf_attr_tables(output, true);
  if (!out_tables) return false;
  elf_obj_attr_node* in = in_tables ? in_tables->list[ELF_OBJ_ATTR_PROC] : nullptr;
  elf_obj_attr_node** out = &out_tables->list[ELF_OBJ_ATTR_PROC];
  bool result = true;
  // Once a hook returns false, no further tags are asked about, and false is the result.
  auto ask = [&result](quib* file, uint32_t tag) {
    if (result) result = ask_unknown(file, tag);
  };
  while (in || *out) {
    if (*out && (!in || (*out)->tag < in->tag)) {
      // Only the output has it: it goes.
      ask(output, (*out)->tag);
      *out = (*out)->next;
    } else if (!*out || in->tag < (*out)->tag) {
      // Only the input has it: nothing is added.
      ask(input, in->tag);
      in = in->next;
    } else {
      // When both hold the tag, the output's node stays only if its int and string equal the
      // input's.
      ask(output, (*out)->tag);
      if (same_value(&in->attr, &(*out)->attr))
        out = &(*out)->next;
      else
        *out = (*out)->next;
      in = in->next;
    }
  }
  return result;
}

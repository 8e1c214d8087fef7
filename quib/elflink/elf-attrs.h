// ELF object attributes: the per-file tables of both vendors (the processor's,
// named by the back end, and "gnu"), the reader of an input's attributes
// section, the encoder of the output's section, and the merge helpers the back
// ends call while they merge private file data.
#pragma once
#include <cstdint>

struct quib;
struct quib_link_context;
struct elf_ishdr;

// Type flags of an attribute.
enum : int {
  ELF_ATTR_TYPE_INT = 0x1,
  ELF_ATTR_TYPE_STR = 0x2,
  ELF_ATTR_TYPE_KEEP_DEFAULT = 0x4,  // written even when its value is the default
  ELF_ATTR_TYPE_ERROR = 0x8,         // in error: never written
};

// The two vendors, in the order their subsections are written.
enum : int {
  ELF_OBJ_ATTR_PROC = 0,
  ELF_OBJ_ATTR_GNU = 1,
  ELF_OBJ_ATTR_VENDORS = 2,
};

// Tags below this live in a fixed array; higher ones in a sorted list.
constexpr uint32_t ELF_KNOWN_OBJ_ATTRIBUTES = 77;

// Tags of the encoding and the one tag every vendor shares.
enum : uint32_t {
  ELF_TAG_FILE = 1,
  ELF_TAG_SECTION = 2,
  ELF_TAG_SYMBOL = 3,
  ELF_TAG_COMPATIBILITY = 32,
};

struct elf_obj_attribute {
  int type;
  uint32_t i;
  const char* s;  // in the owning file's pool, or null
};

struct elf_obj_attr_node {
  elf_obj_attr_node* next;
  uint32_t tag;
  elf_obj_attribute attr;
};

// A file's attributes (elf_file_data.object_attributes, made on first use).
struct elf_obj_attributes {
  elf_obj_attribute known[ELF_OBJ_ATTR_VENDORS][ELF_KNOWN_OBJ_ATTRIBUTES];
  elf_obj_attr_node* list[ELF_OBJ_ATTR_VENDORS];  // ascending tags
  bool malformed;                                 // the section was refused with a message: the file cannot be merged
};

// The file's attribute tables, made when create is set; null for a file that
// is not ELF (or, without create, that has none yet).
elf_obj_attributes* elf_attr_tables(quib* file, bool create);

// Argument type of a tag: 1 integer, 2 string, 3 both.
int _quib_elf_obj_attrs_arg_type(quib* file, int vendor, uint32_t tag);

// Reads an input's attributes section into its tables; malformed sections are
// reported here and end the read.
void _quib_elf_parse_attributes(quib* file, elf_ishdr* hdr);

// Encoded sizes: 0 means nothing to write.
uint64_t elf_attr_vendor_size(quib* file, int vendor);
uint64_t elf_attr_section_size(quib* file);
// Writes the section into buffer; size must be elf_attr_section_size's answer.
void quib_elf_set_obj_attr_contents(quib* file, uint8_t* buffer, uint64_t size);

void _quib_elf_copy_obj_attributes(quib* input, quib* output);
// The merge step common to both vendors: Tag_compatibility of the input
// against the output's.  An input whose section was malformed fails it.
bool elf_attr_merge_compatibility(quib* input, quib_link_context* link);
// Merging of processor-vendor tags the back end does not know.
bool elf_attr_merge_unknown(quib* input, quib* output, uint32_t tag);
bool elf_attr_merge_unknown_list(quib* input, quib* output);

// Setters store into the tag's slot (a new list node from tag 77 on) with the
// type flags of the tag's argument type; null on allocation failure.
elf_obj_attribute* elf_attr_add_int(quib* file, int vendor, uint32_t tag, uint32_t i);
elf_obj_attribute* elf_attr_add_string(quib* file, int vendor, uint32_t tag, const char* s);
elf_obj_attribute* elf_attr_add_int_string(quib* file, int vendor, uint32_t tag, uint32_t i, const char* s);
// The string is [start, end), copied up to its NUL or end.
elf_obj_attribute* elf_attr_add_string_range(quib* file, int vendor, uint32_t tag, const char* start, const char* end);
elf_obj_attribute* elf_attr_add_int_string_range(quib* file, int vendor, uint32_t tag, uint32_t i, const char* start,
                                                 const char* end);
// The integer of a tag, 0 when absent.
uint32_t elf_attr_get_int(quib* file, int vendor, uint32_t tag);
elf_obj_attribute* elf_attr_new_list_entry(quib* file, int vendor, uint32_t tag);
char* elf_attr_pool_strdup(quib* file, const char* s);
// [start, end) up to its NUL (the whole NUL-terminated text without end) in the file's pool.
char* elf_attr_copy_string(quib* file, const char* start, const char* end);

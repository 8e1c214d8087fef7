// Program property notes (.note.gnu.property): the per-file property list read
// from each input's note, the merge of every input's list into the one input
// chosen to hold the output's note, and its encoding for either ELF class.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_link_context;
struct elf_note;

enum : uint32_t {
  NT_GNU_PROPERTY_TYPE_0 = 5,
  GNU_PROPERTY_STACK_SIZE = 1,
  GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2,
  GNU_PROPERTY_UINT32_AND_LO = 0xb0000000,
  GNU_PROPERTY_UINT32_AND_HI = 0xb0007fff,
  GNU_PROPERTY_UINT32_OR_LO = 0xb0008000,
  GNU_PROPERTY_UINT32_OR_HI = 0xb000ffff,
  GNU_PROPERTY_1_NEEDED = 0xb0008000,
  GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1,
  GNU_PROPERTY_LOPROC = 0xc0000000,
  GNU_PROPERTY_HIPROC = 0xdfffffff,
  GNU_PROPERTY_LOUSER = 0xe0000000,
};

enum elf_property_kind : uint32_t {
  ELF_PROPERTY_UNKNOWN = 0,  // just made
  ELF_PROPERTY_IGNORED = 1,
  ELF_PROPERTY_CORRUPT = 2,
  ELF_PROPERTY_REMOVE = 3,
  ELF_PROPERTY_NUMBER = 4,
};

struct elf_property {
  uint32_t pr_type;
  uint32_t pr_datasz;
  uint64_t number;
  elf_property_kind pr_kind;
};

// One entry of a file's property list (elf_file_data.properties), sorted by
// ascending type with one node per type.
struct elf_property_node {
  elf_property_node* next;
  elf_property property;
};

bool _quib_elf_read_property_note(quib* file, elf_note* note);
// Finds or inserts the node of a type; an existing node's data size grows to
// the larger one.  Running out of memory ends the program.
elf_property* _quib_elf_get_property(quib* file, uint32_t type, uint32_t datasz);
// Merges the other file's property b into the first file's a (either may be
// null); true when a was changed or b is to be added.
bool elf_merge_gnu_properties(quib_link_context* link, quib* first, quib* other, elf_property* a, elf_property* b);
// Writes the note of list into buffer (size bytes, the class's alignment).
void elf_write_gnu_properties(quib_link_context* link, quib* file, uint8_t* buffer, elf_property_node* list,
                              uint64_t size, uint32_t align);
// The back ends' default setup_properties: the file holding the output note, or null.
quib* _quib_elf_link_setup_property_notes(quib_link_context* link);

// Re-encoding an input's note for an output of the other class.
uint64_t _quib_elf_property_note_size(quib* in, quib* out);
bool _quib_elf_rewrite_property_note(quib* in, quib_section* section, quib* out, uint8_t** buffer, uint64_t* size);

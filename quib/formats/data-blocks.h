// The address-sorted list of data blocks that the text output formats (Intel
// Hex, Verilog) collect while an output's sections are written and turn into
// text when it is closed.  Blocks and their bytes live in the file's pool.
#pragma once
#include <cstdint>

struct quib;
struct quib_section;

struct quib_data_block {
  quib_data_block* next;
  const uint8_t* data;
  uint64_t address;  // of the first byte
  uint64_t size;
};

struct quib_data_list {
  quib_data_block* head;
  quib_data_block* tail;
};

// A fresh list in the file's pool; null when memory runs out.
quib_data_list* _quib_data_list_new(quib* file);
// A zeroed block from the file's pool; null when memory runs out.
quib_data_block* _quib_data_block_new(quib* file);
// Whether the section's bytes go into the image (alloc and load both set).
bool _quib_data_section_loads(const quib_section* section);
// Fills the block with a pool copy of count bytes at the section's load
// address + offset and puts it in address order: appended when it is not below
// the tail, else before the first block that is not below it.
bool _quib_data_list_add(quib* file, quib_data_list* list, quib_data_block* block, const quib_section* section,
                         const void* data, uint64_t offset, uint64_t count);

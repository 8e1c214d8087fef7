// The data-block list of the text output formats: blocks copied into the
// file's pool as sections are written, kept sorted by address for the writer
// that runs when the output is closed.
#include "quib/formats/data-blocks.h"

#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"

quib_data_list* _quib_data_list_new(quib* file) {
  return static_cast<quib_data_list*>(quib_pool_zalloc(file, sizeof(quib_data_list)));
}

quib_data_block* _quib_data_block_new(quib* file) {
  return static_cast<quib_data_block*>(quib_pool_zalloc(file, sizeof(quib_data_block)));
}

bool _quib_data_section_loads(const quib_section* section) {
  return (section->flags & (QUIB_SEC_ALLOC | QUIB_SEC_LOAD)) == (QUIB_SEC_ALLOC | QUIB_SEC_LOAD);
}

bool _quib_data_list_add(quib* file, quib_data_list* list, quib_data_block* block, const quib_section* section,
                         const void* data, uint64_t offset, uint64_t count) {
  auto* copy = static_cast<uint8_t*>(quib_pool_alloc(file, count));
  if (!copy) return false;
  memcpy(copy, data, count);
  block->data = copy;
  block->address = section->lma + offset;
  block->size = count;
  block->next = nullptr;
  if (list->tail && block->address >= list->tail->address) {
    list->tail->next = block;
    list->tail = block;
    return true;
  }
  // Sections usually arrive in address order; the walk is for the rest.
  quib_data_block** place = &list->head;
  while (*place && (*place)->address < block->address) place = &(*place)->next;
  block->next = *place;
  *place = block;
  if (!block->next) list->tail = block;
  return true;
}

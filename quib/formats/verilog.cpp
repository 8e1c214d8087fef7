// Verilog memory hex: the loadable bytes collected while an output's sections
// are written become, when it is closed, an "@" line with the word address of
// each block followed by its bytes, 16 to a line, grouped into words.
#include "quib/formats/verilog.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/formats/data-blocks.h"

uint32_t verilog_data_width = 1;
uint32_t verilog_byte_order = QUIB_ENDIAN_UNKNOWN;

namespace {

constexpr uint32_t line_bytes = 16;
constexpr char upper_digits[] = "0123456789ABCDEF";

void put_byte(std::string& text, uint8_t b) {
  text += upper_digits[b >> 4];
  text += upper_digits[b & 0xf];
}

bool write_text(quib* file, const std::string& text) {
  return quib_io_write(text.data(), text.size(), file) == static_cast<int64_t>(text.size());
}

bool little_endian_words(const quib* file) {
  return verilog_byte_order == QUIB_ENDIAN_LITTLE ||
         (verilog_byte_order == QUIB_ENDIAN_UNKNOWN && file->target->data_order == QUIB_ENDIAN_LITTLE);
}

// One data line of count bytes (at most 16) grouped into words of width bytes.
std::string data_line(const uint8_t* p, uint32_t count, uint32_t width, bool little) {
  std::string text;
  if (width == 1) {
    for (uint32_t i = 0; i < count; i++) {
      if (i) text += ' ';
      put_byte(text, p[i]);
    }
  } else if (little) {
    // Each word's bytes from the last to the first; the last word, full or
    // partial, takes no space after it.
    uint32_t i = 0;
    for (; count - i > width; i += width) {
      for (uint32_t j = width; j-- > 0;) put_byte(text, p[i + j]);
      text += ' ';
    }
    for (uint32_t j = count; j-- > i;) put_byte(text, p[j]);
  } else {
    for (uint32_t i = 0; i < count; i++) {
      put_byte(text, p[i]);
      if ((i + 1) % width == 0) text += ' ';
    }
  }
  text += "\r\n";
  return text;
}

quib_data_list* list_of(quib* file) { return quib_format_data_as<quib_data_list>(file, QUIB_FLAVOUR_VERILOG); }

}  // namespace

bool verilog_op_set_format_object(quib* file) {
  quib_data_list* list = _quib_data_list_new(file);
  if (!list) return false;
  file->format_data = list;
  return true;
}

bool verilog_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                       uint64_t count) {
  quib_data_block* block = _quib_data_block_new(file);
  if (!block) return false;
  if (count == 0 || !_quib_data_section_loads(section)) return true;
  return _quib_data_list_add(file, list_of(file), block, section, data, offset, count);
}

bool verilog_op_write_contents(quib* file) {
  uint32_t width = verilog_data_width;
  bool little = little_endian_words(file);
  for (const quib_data_block* block = list_of(file)->head; block; block = block->next) {
    if (width == 0 || block->address % width != 0) {
      quib_set_error(QUIB_ERR_INVALID_OPERATION);
      return false;
    }
    uint64_t word = block->address / width;
    char address[24];
    if (word > 0xffffffffu)
      snprintf(address, sizeof address, "@%016" PRIX64 "\r\n", word);
    else
      snprintf(address, sizeof address, "@%08" PRIX64 "\r\n", word);
    if (!write_text(file, address)) return false;
    for (uint64_t done = 0; done < block->size; done += line_bytes) {
      uint64_t left = block->size - done;
      uint32_t count = left < line_bytes ? static_cast<uint32_t>(left) : line_bytes;
      if (!write_text(file, data_line(block->data + done, count, width, little))) return false;
    }
  }
  return true;
}

bool verilog_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine) {
  if (arch == QUIB_ARCH_UNKNOWN) {
    file->arch = &quib_arch_unknown;
    return true;
  }
  return quib_arch_set_by_number(file, arch, machine);
}

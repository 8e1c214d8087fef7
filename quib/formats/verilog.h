// The Verilog memory-hex writer's operations and its two process-wide
// settings.  The "verilog" target vector is write only: "@" address lines and
// data lines of up to 16 bytes grouped into words.
#pragma once
#include <cstdint>

#include "quib/core/target.h"

// Bytes per word (default 1).
extern uint32_t verilog_data_width;
// Order of the bytes within a word: 0 big-endian, 1 little-endian, 2 (the
// default) the output target's data byte order.
extern uint32_t verilog_byte_order;

bool verilog_op_set_format_object(quib* file);
bool verilog_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                       uint64_t count);
bool verilog_op_write_contents(quib* file);
bool verilog_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine);

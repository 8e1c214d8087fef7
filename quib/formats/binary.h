// The raw binary format's operations, which the "binary" target vector holds:
// an input is one ".data" section with start, end and size symbols; an output
// is every loadable section at its load address relative to the lowest one.
#pragma once
#include <cstdint>

#include "quib/core/target.h"

quib_cleanup binary_op_check_format(quib* file);
bool binary_op_set_format_object(quib* file);
int64_t binary_op_symtab_upper_bound(quib* file);
int64_t binary_op_read_symtab(quib* file, quib_symbol** array);
void binary_op_symbol_info(quib* file, quib_symbol* symbol, quib_symbol_info* info);
bool binary_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                      uint64_t count);

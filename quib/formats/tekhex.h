// Tektronix extended hex: the operations of the "tekhex" vector, plugged into
// its slots in target-vectors.cpp.
#pragma once
#include <cstdint>
#include <cstdio>

#include "quib/core/target.h"

// Declares the Tektronix extended hex operations that a target vector calls: checking and setting
// up the format, reading and writing section contents, writing the whole object, reading and
// creating symbols, printing a symbol, and setting the architecture and machine.
quib_cleanup tekhex_op_check_format(quib* file);
bool tekhex_op_set_format_object(quib* file);
bool tekhex_write_object_contents(quib* file);
bool tekhex_op_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count);
bool tekhex_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                      uint64_t count);
int64_t tekhex_op_read_symtab(quib* file, quib_symbol** array);
quib_symbol* tekhex_op_new_symbol(quib* file);
void tekhex_op_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail);
bool tekhex_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine);

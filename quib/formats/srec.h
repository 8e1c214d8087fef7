// Motorola S-records: the operations of the "srec" and "symbolsrec" vectors
// (plugged into their slots in target-vectors.cpp) and the two process-wide
// settings of the S-record writer.
#pragma once
#include <cstdint>
#include <cstdio>

#include "quib/core/target.h"

// Data bytes per written data record (clamped to what a record can hold).
extern uint32_t srec_data_record_length;
// Every output uses S3 records, whatever its highest address.
extern bool srec_force_s3;

quib_cleanup srec_op_check_format(quib* file);
quib_cleanup symbolsrec_op_check_format(quib* file);
bool srec_op_set_format_object(quib* file);
bool srec_op_write_contents(quib* file);
bool symbolsrec_op_write_contents(quib* file);
bool srec_op_read_section_contents(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count);
bool srec_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                    uint64_t count);
int64_t srec_op_read_symtab(quib* file, quib_symbol** array);
void srec_op_print_symbol(quib* file, FILE* stream, quib_symbol* symbol, int detail);
bool srec_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine);

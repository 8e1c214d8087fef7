// The Intel Hex format's operations, which the "ihex" target vector holds:
// runs of contiguous data records become loadable sections on input; on
// output the loadable sections' bytes become records of 16 bytes.
#pragma once
#include <cstdint>

#include "quib/core/target.h"

quib_cleanup ihex_op_check_format(quib* file);
bool ihex_op_set_format_object(quib* file);
bool ihex_op_write_contents(quib* file);
bool ihex_read_section(quib* file, quib_section* section, void* buffer, uint64_t offset, uint64_t count);
bool ihex_op_set_arch_mach(quib* file, int32_t arch, uint32_t machine);
bool ihex_op_write_section_contents(quib* file, quib_section* section, const void* data, uint64_t offset,
                                    uint64_t count);

// SPARC machines and headers: the per-file and per-section SPARC records, the
// machine variant an input's header names, merging each input's machine and
// byte-order flag into the output, and e_machine and e_flags of the output.
#include "quib/core/arch.h"
#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elf-attrs.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

// True only for a non-null file whose target is ELF.
bool is_elf(const quib* file) { return file && file->target && file->target->flavour == QUIB_FLAVOUR_ELF; }

// The hardware-capability words are object attributes of the "gnu" vendor.
void file_hwcaps(quib* file, uint32_t* hwcaps, uint32_t* hwcaps2) {
  *hwcaps = elf_attr_get_int(file, ELF_OBJ_ATTR_GNU, SPARC_ATTR_GNU_HWCAPS);
  *hwcaps2 = elf_attr_get_int(file, ELF_OBJ_ATTR_GNU, SPARC_ATTR_GNU_HWCAPS2);
}

}  // namespace

// ---- records ----

bool sparc_alloc_file_data(quib* file) {
  // The record is sized for sparc_file_data and tagged with the SPARC target id, which the GOT
  // writer checks before reading an input's local GOT arrays.
  return elf_alloc_file_data(file, sizeof(sparc_file_data), ELF_TARGET_ID_SPARC);
}

bool sparc_init_section_data(quib* file, quib_section* section) {
  // A record already attached is kept; only a missing one is allocated, zeroed, from the file's
  // pool before the ELF initialisation runs.
  if (!section->format_data) {
    void* info = quib_pool_zalloc(file, sizeof(sparc_section_data));
    if (!info) return false;
    section->format_data = info;
  }
  return elf_init_section_data(file, section);
}

// ---- machines ----

uint32_t sparc_machine_of_header(uint32_t e_machine, uint32_t e_flags, uint32_t hwcaps, uint32_t hwcaps2) {
  // Headers other than EM_SPARC32PLUS give 6 when EF_SPARC_LEDATA is set, else 1.
  if (e_machine != EM_SPARC32PLUS) return (e_flags & EF_SPARC_LEDATA) ? 6 : 1;
  // The newest capability a v8plus file uses names its machine.
  struct rule {
    const uint32_t* word;
    uint32_t mask;
    uint32_t machine;
  };
  // The first matching rule wins, so bits under several masks give the value listed first; e.g.
  // hwcaps 0x80 alone gives 11, while e_flags with EF_SPARC_32PLUS and EF_SPARC_SUN_US1 give 5.
  const rule rules[] = {
      {&hwcaps2, 0x1fe0000, 21},
      {&hwcaps2, 0x78, 19},
      {&hwcaps, 0xc000, 17},
      {&hwcaps, 0x3ffe0000, 15},
      {&hwcaps, 0xd00, 13},
      {&hwcaps, 0x80, 11},
      {&e_flags, EF_SPARC_SUN_US3, 9},
      {&e_flags, EF_SPARC_SUN_US1, 5},
      {&e_flags, EF_SPARC_32PLUS, 4},
  };
  for (const rule& r : rules)
    if (*r.word & r.mask) return r.machine;
  // A v8plus header with none of these bits yields 0, which sparc_recognise_machine rejects.
  return 0;
}

bool sparc_machine_is_64bit(uint32_t machine) {
  // 7, 8, every even value from 10 and anything above 21 count as 64-bit; the odd values 9 to 21
  // that sparc_machine_of_header gives stay 32-bit, e.g. 11 is 32-bit and 12 is 64-bit.
  return machine == 7 || machine == 8 || (machine >= 10 && machine % 2 == 0) || machine > 21;
}

bool sparc_recognise_machine(quib* file) {
  const elf_iehdr& h = elf_data(file)->ehdr;
  uint32_t hwcaps, hwcaps2;
  file_hwcaps(file, &hwcaps, &hwcaps2);
  uint32_t machine = sparc_machine_of_header(h.e_machine, h.e_flags, hwcaps, hwcaps2);
  // The architecture is set only for a nonzero machine.
  return machine != 0 && quib_arch_set_by_number(file, QUIB_ARCH_SPARC, machine);
}

// ---- merging inputs into the output ----

bool sparc_merge_input_flags(quib* input, quib_link_context* link) {
  quib* output = link->output;
  // Pairs where either side is not ELF, or lacks its ELF data, pass without checks.
  if (!is_elf(input) || !is_elf(output) || !elf_data(input) || !elf_data(output)) return true;
  bool failed = false;
  uint32_t machine = quib_file_mach(input);
  if (sparc_machine_is_64bit(machine)) {
    _quib_report("%pB: compiled for a 64 bit system and target is 32 bit", input);
    failed = true;
  } else if (!(input->flags & QUIB_F_DYNAMIC) && quib_file_mach(output) < machine) {
    output->target->set_arch_mach(output, QUIB_ARCH_SPARC, machine);
  }
  // The output remembers the byte order of the inputs before this one.
  uint8_t order = (elf_data(input)->ehdr.e_flags & EF_SPARC_LEDATA) ? SPARC_MERGED_LITTLE : SPARC_MERGED_BIG;
  uint8_t& merged = sparc_data(output)->merged_byte_order;
  // Both checks run before failing, so a file that is 64-bit and of the other byte order reports
  // both; merged takes this input's order even when the check fails.
  if (merged != SPARC_MERGED_NONE && merged != order) {
    _quib_report("%pB: linking little endian files with big endian files", input);
    failed = true;
  }
  merged = order;
  if (failed) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  // Attributes are merged only after the machine and byte order pass.
  return sparc_merge_attributes(input, link);
}

bool sparc_merge_attributes(quib* input, quib_link_context* link) {
  quib* output = link->output;
  elf_obj_attributes* out = elf_attr_tables(output, true);
  if (!out) return true;
  // The first processor attribute marks whether the output has taken its attributes yet; 0 means
  // this is the first input.
  if (out->known[ELF_OBJ_ATTR_PROC][0].i == 0) {
    // The first input gives the output its attributes.
    _quib_elf_copy_obj_attributes(input, output);
    out->known[ELF_OBJ_ATTR_PROC][0].i = 1;
  } else {
    if (elf_obj_attributes* in = elf_attr_tables(input, false)) {
      for (uint32_t tag : {SPARC_ATTR_GNU_HWCAPS, SPARC_ATTR_GNU_HWCAPS2}) {
        // Later inputs OR their capability words into the output's, so the output records every
        // capability bit any input sets.
        out->known[ELF_OBJ_ATTR_GNU][tag].i |= in->known[ELF_OBJ_ATTR_GNU][tag].i;
        out->known[ELF_OBJ_ATTR_GNU][tag].type = ELF_ATTR_TYPE_INT;
      }
    }
    // The compatibility check reports what it finds; the attributes never fail
    // the merge.
    elf_attr_merge_compatibility(input, link);
  }
  return true;
}

// ---- the output header ----

void sparc_set_header_machine(quib* output) {
  elf_iehdr& h = elf_data(output)->ehdr;
  uint32_t machine = quib_file_mach(output);
  auto plus = [&h](uint32_t bits) {
    h.e_machine = EM_SPARC32PLUS;
    h.e_flags = (h.e_flags & ~EF_SPARC_32PLUS_MASK) | bits;
  };
  // Machines 0 to 3 leave the header as written; 4, 5 and the odd values 9 to 21 switch e_machine
  // to EM_SPARC32PLUS, the helper clearing the EF_SPARC_32PLUS_MASK bits before setting the new
  // ones.
  switch (machine) {
    case 0:
    case 1:
    case 2:
    case 3:
      break;
    case 4:
      plus(EF_SPARC_32PLUS);
      break;
    case 5:
      plus(EF_SPARC_32PLUS | EF_SPARC_SUN_US1);
      break;
    case 6:
      h.e_flags |= EF_SPARC_LEDATA;
      break;
    case 9:
    case 11:
    case 13:
    case 15:
    case 17:
    case 19:
    case 21:
      plus(EF_SPARC_32PLUS | EF_SPARC_SUN_US1 | EF_SPARC_SUN_US3);
      break;
    // Any other machine is reported, but the header is left as it is and the write goes on.
    default:
      _quib_report("%pB: unhandled sparc machine value '%lu' detected during write processing", output,
                   static_cast<uint64_t>(machine));
      break;
  }
}

bool sparc_finish_output_header(quib* output) {
  // The machine must be in the header before the final ELF write checks run.
  sparc_set_header_machine(output);
  return elf_final_write_checks(output);
}

bool sparc_read_core_psinfo(quib* file, elf_note* note) {
  uint32_t program_at;
  // Only these two note sizes are read; others return false. With 336 bytes the program name is
  // read from offset 88 for 16 bytes and the command from 104 for 80 bytes.
  if (note->descsz == 260)
    program_at = 84;
  else if (note->descsz == 336)
    program_at = 88;
  else
    return false;
  elf_core_data* core = elf_data(file)->core;
  core->program = elf_core_copy_note_string(file, note->desc + program_at, 16);
  core->command = elf_core_copy_note_string(file, note->desc + program_at + 16, 80);
  return true;
}

// Returns false for every pair and writes neither header.
bool sparc_sol2_copy_section_link_fields(quib*, quib*, const elf_ishdr*, elf_ishdr*) { return false; }

// The core-note writers: notes appended to a heap buffer in the file's byte
// order (header words in the header order, process records in the data
// order), the Linux process-information layouts, and the register-set notes
// by the pseudo-section name the core reader gives them.
#include "quib/elf/elf-core-write.h"

#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/elf/elf.h"

namespace {

// Builds ELF core-file notes by appending each one to a heap buffer whose used length the caller
// keeps in *count. elf_core_write_note does the appending: it grows the buffer, writes the three
// header words in the header byte order, then writes the name and the descriptor, each zero-padded
// to a multiple of four. The Linux process-information writers build a fixed record in a local
// array, with numbers in the data byte order, and pass it through that function. The register-set
// writers look their section name up in register_notes to get the owner and the type. The generic
// process-status and process-information writers instead hand a request record to the back end's
// own note writer.
constexpr uint32_t NT_PRSTATUS = 1;
constexpr uint32_t NT_PRPSINFO = 3;
constexpr uint32_t NT_FILE = 0x46494c45;
constexpr uint32_t ELFOSABI_FREEBSD = 9;

// Rounds up to the next multiple of four, the padding unit for a note's name and descriptor: 0
// stays 0, 5 becomes 8, 8 stays 8.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// One row of the register-note table: the pseudo-section name a caller passes, the name written as
// the note's owner, and the note type.
struct register_note {
  const char* section;
  const char* owner;  // null: "FreeBSD" for a FreeBSD back end, else "LINUX"
  // Written as the third header word of the note, after the name size and the descriptor size.
  uint32_t type;
};

// Searched linearly by exact section name, and the first match wins. Row order therefore does not
// matter, but a second row with the same name would never be reached.
constexpr register_note register_notes[] = {
    {".reg2", "CORE", 2},
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-xstate", nullptr, 0x202},
    {".reg-x86-segbases", "FreeBSD", 0x200},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
    {".reg-aarch-pauth", "LINUX", 0x406},
    {".reg-aarch-mte", "LINUX", 0x409},
    {".reg-aarch-ssve", "LINUX", 0x40b},
    {".reg-aarch-za", "LINUX", 0x40c},
    {".reg-aarch-zt", "LINUX", 0x40d},
    {".reg-arc-v2", "LINUX", 0x600},
    {".gdb-tdesc", "GDB", 0xff000000},
    {".reg-riscv-csr", "GDB", 0x900},
    {".reg-loongarch-cpucfg", "LINUX", 0xa00},
    {".reg-loongarch-lbt", "LINUX", 0xa04},
    {".reg-loongarch-lsx", "LINUX", 0xa02},
    {".reg-loongarch-lasx", "LINUX", 0xa03},
};

// Stores a number of the given width in the file's data order.
void put(quib* file, uint8_t* at, uint64_t value, uint32_t width) {
  // Any width other than 8 or 4 falls through to the 16-bit store; the callers here pass only 8, 4
  // or 2.
  if (width == 8)
    file->target->data_put_64(value, at);
  else if (width == 4)
    file->target->data_put_32(value, at);
  else
    file->target->data_put_16(value, at);
}

// Lays out the Linux process-information descriptor in a zeroed 136-byte array and appends it as a
// CORE note. Traced sizes: narrow with four-byte ids is 4+4+8+16+96=128, narrow with two-byte ids
// is 124, wide with four-byte ids is 8+8+8+16+96=136, and wide with two-byte ids is 132. The
// largest, 136, fits the array.
char* write_prpsinfo(quib* file, char* buffer, int32_t* count, const elf_linux_prpsinfo* info, bool wide) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  // The back end chooses the id width separately for each layout, so a target may use 16-bit ids
  // in one layout and 32-bit ids in the other.
  bool ugid16 = wide ? bed->flags.prpsinfo64_ugid16 : bed->flags.prpsinfo32_ugid16;
  // Zero-filled so that alignment gaps, unused name and argument bytes, and the terminator of any
  // string shorter than its field all read as zero.
  uint8_t desc[136] = {};
  desc[0] = info->state;
  desc[1] = static_cast<uint8_t>(info->state_letter);
  desc[2] = info->zombie;
  desc[3] = static_cast<uint8_t>(info->nice);
  // In the wide layout bytes 4 to 7 stay zero, so the eight-byte flags start at offset 8.
  uint32_t at = wide ? 8 : 4;
  uint32_t flag_width = wide ? 8 : 4;
  put(file, desc + at, info->flags, flag_width);
  at += flag_width;
  uint32_t id_width = ugid16 ? 2 : 4;
  put(file, desc + at, info->uid, id_width);
  put(file, desc + at + id_width, info->gid, id_width);
  at += 2 * id_width;
  // The four process ids take four bytes in both layouts; the cast keeps a negative id's
  // two's-complement bits.
  for (int32_t id : {info->pid, info->ppid, info->pgrp, info->sid}) {
    put(file, desc + at, static_cast<uint32_t>(id), 4);
    at += 4;
  }
  // Bounded copies: a full field has no terminator.
  memcpy(desc + at, info->name, strnlen(info->name, 16));
  // The arguments field always starts 16 bytes after the name field, whatever the name's length.
  memcpy(desc + at + 16, info->arguments, strnlen(info->arguments, 80));
  at += 96;
  // at has advanced over every field, so it is the descriptor size: one of 124, 128, 132 or 136.
  return elf_core_write_note(file, buffer, count, "CORE", NT_PRPSINFO, desc, static_cast<int32_t>(at));
}

// Passes a request record to the back end's note writer and returns its result unchanged. No back
// end, no hook, or a null from the hook all give null and free the caller's buffer here, so the
// caller must not use or free that buffer again.
char* through_back_end(quib* file, char* buffer, int32_t* count, uint32_t type, const void* data, uint64_t size) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  char* written = bed && bed->core_write_note
                      ? bed->core_write_note(file, buffer, count, static_cast<int32_t>(type), data, size)
                      : nullptr;
  if (!written) free(buffer);
  return written;
}

}  // namespace

// Appends one note at offset *count and advances *count past it. The header holds the name size
// including its terminator, the descriptor size and the type, four bytes each. Example: name
// "CORE" with a 136-byte descriptor gives namesz 5 and space 12+8+136=156, so a count of 100
// becomes 256.
char* elf_core_write_note(quib* file, char* buffer, int32_t* count, const char* name, uint32_t type, const void* data,
                          int32_t size) {
  // A null name writes a zero name size and no name bytes, so the descriptor follows the header
  // directly at offset 12.
  uint64_t namesz = name ? strlen(name) + 1 : 0;
  // Negative sizes are rejected before any allocation, leaving the buffer and *count as they were.
  if (size < 0 || *count < 0) {
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return nullptr;
  }
  uint64_t space = 12 + align4(namesz) + align4(static_cast<uint64_t>(size));
  // Summed in 64 bits so that a count near INT32_MAX plus a large note cannot wrap before the
  // check below.
  uint64_t total = static_cast<uint64_t>(*count) + space;
  // The new size must fit back into the int32_t *count, so anything larger is reported as out of
  // memory and the buffer is not freed.
  if (total > INT32_MAX) {
    quib_set_error(QUIB_ERR_NO_MEMORY);
    return nullptr;
  }
  char* grown = static_cast<char*>(quib_heap_realloc(buffer, total));
  // A failed growth returns null without freeing the buffer here and without changing *count.
  if (!grown) return nullptr;
  auto* at = reinterpret_cast<uint8_t*>(grown) + *count;
  // Clears the whole new note, so the padding after the name and after the descriptor is zero.
  memset(at, 0, space);
  // The header words use the header byte order. The descriptor is copied as raw bytes, so any byte
  // ordering inside it is up to the caller.
  file->target->header_put_32(namesz, at);
  file->target->header_put_32(static_cast<uint64_t>(size), at + 4);
  file->target->header_put_32(type, at + 8);
  // The copy includes the name's terminator, since namesz counts it.
  if (namesz) memcpy(at + 12, name, namesz);
  // The descriptor starts at the four-byte boundary after the name; with "LINUX" (namesz 6) that
  // is offset 12+8=20.
  if (size) memcpy(at + 12 + align4(namesz), data, static_cast<size_t>(size));
  *count = static_cast<int32_t>(total);
  return grown;
}

// Hands the program and argument strings to the back end inside a request on this stack frame. The
// hook receives the request's address and size, so the pointers need to live only for the call.
char* elf_core_write_prpsinfo(quib* file, char* buffer, int32_t* count, const char* program, const char* arguments) {
  elf_core_prpsinfo_request request{program, arguments};
  return through_back_end(file, buffer, count, NT_PRPSINFO, &request, sizeof request);
}

// Takes the same path as the process-information writer: pid, signal and the register pointer go
// to the back end as a request record of type NT_PRSTATUS.
char* elf_core_write_prstatus(quib* file, char* buffer, int32_t* count, int32_t pid, int32_t signal,
                              const void* registers) {
  elf_core_prstatus_request request{pid, signal, registers};
  return through_back_end(file, buffer, count, NT_PRSTATUS, &request, sizeof request);
}

// Narrow layout: four-byte flags starting at offset 4, with a descriptor of 124 or 128 bytes.
char* elf_core_write_linux_prpsinfo32(quib* file, char* buffer, int32_t* count, const elf_linux_prpsinfo* info) {
  return write_prpsinfo(file, buffer, count, info, false);
}

// Wide layout: eight-byte flags starting at offset 8, with a descriptor of 132 or 136 bytes.
char* elf_core_write_linux_prpsinfo64(quib* file, char* buffer, int32_t* count, const elf_linux_prpsinfo* info) {
  return write_prpsinfo(file, buffer, count, info, true);
}

// Finds the section name in register_notes and writes the note with that row's owner and type. A
// name not in the table returns null before any allocation, and the buffer is neither freed nor
// changed, unlike on the back-end path.
char* elf_core_write_register_note(quib* file, char* buffer, int32_t* count, const char* section, const void* data,
                                   int32_t size) {
  for (const register_note& row : register_notes) {
    if (strcmp(row.section, section) != 0) continue;
    const char* owner = row.owner;
    // Only a row with a null owner depends on the back end; with no back end at all, the owner
    // falls back to "LINUX".
    if (!owner) {
      const elf_backend_hooks* bed = elf_backend_of(file);
      owner = bed && bed->osabi == ELFOSABI_FREEBSD ? "FreeBSD" : "LINUX";
    }
    return elf_core_write_note(file, buffer, count, owner, row.type, data, size);
  }
  return nullptr;
}

// The file-mapping descriptor is taken as already built and is copied byte for byte under owner
// CORE.
char* elf_core_write_file_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_note(file, buffer, count, "CORE", NT_FILE, data, size);
}

// Owner CORE and type 2, from its table row.
char* elf_core_write_reg2_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg2", data, size);
}
char* elf_core_write_reg_xfp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-xfp", data, size);
}
// The owner is chosen at write time: "FreeBSD" when the back end's OS ABI equals ELFOSABI_FREEBSD,
// otherwise "LINUX".
char* elf_core_write_reg_xstate_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-xstate", data, size);
}
char* elf_core_write_reg_x86_segbases_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  // Always owned by "FreeBSD", whatever the back end, because its row names the owner directly.
  return elf_core_write_register_note(file, buffer, count, ".reg-x86-segbases", data, size);
}
char* elf_core_write_reg_ppc_vmx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-vmx", data, size);
}
char* elf_core_write_reg_ppc_vsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-vsx", data, size);
}
char* elf_core_write_reg_ppc_tar_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tar", data, size);
}
char* elf_core_write_reg_ppc_ppr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-ppr", data, size);
}
char* elf_core_write_reg_ppc_dscr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-dscr", data, size);
}
char* elf_core_write_reg_ppc_ebb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-ebb", data, size);
}
char* elf_core_write_reg_ppc_pmu_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-pmu", data, size);
}
char* elf_core_write_reg_ppc_tm_cgpr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cgpr", data, size);
}
char* elf_core_write_reg_ppc_tm_cfpr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cfpr", data, size);
}
char* elf_core_write_reg_ppc_tm_cvmx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cvmx", data, size);
}
char* elf_core_write_reg_ppc_tm_cvsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cvsx", data, size);
}
char* elf_core_write_reg_ppc_tm_spr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-spr", data, size);
}
char* elf_core_write_reg_ppc_tm_ctar_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-ctar", data, size);
}
char* elf_core_write_reg_ppc_tm_cppr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cppr", data, size);
}
char* elf_core_write_reg_ppc_tm_cdscr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-ppc-tm-cdscr", data, size);
}
// The s390 writers from here on all use owner LINUX, with types 0x301 through 0x30c in the order
// of their rows.
char* elf_core_write_reg_s390_timer_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-timer", data, size);
}
char* elf_core_write_reg_s390_todcmp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-todcmp", data, size);
}
char* elf_core_write_reg_s390_todpreg_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-todpreg", data, size);
}
char* elf_core_write_reg_s390_ctrs_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-ctrs", data, size);
}
char* elf_core_write_reg_s390_prefix_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-prefix", data, size);
}
char* elf_core_write_reg_s390_last_break_note(quib* file, char* buffer, int32_t* count, const void* data,
                                              int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-last-break", data, size);
}
char* elf_core_write_reg_s390_system_call_note(quib* file, char* buffer, int32_t* count, const void* data,
                                               int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-system-call", data, size);
}
char* elf_core_write_reg_s390_tdb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-tdb", data, size);
}
char* elf_core_write_reg_s390_vxrs_low_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-vxrs-low", data, size);
}
char* elf_core_write_reg_s390_vxrs_high_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-vxrs-high", data, size);
}
char* elf_core_write_reg_s390_gs_cb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-gs-cb", data, size);
}
char* elf_core_write_reg_s390_gs_bc_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-s390-gs-bc", data, size);
}
char* elf_core_write_reg_arm_vfp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-arm-vfp", data, size);
}
char* elf_core_write_reg_aarch_tls_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-tls", data, size);
}
char* elf_core_write_reg_aarch_hw_break_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-hw-break", data, size);
}
char* elf_core_write_reg_aarch_hw_watch_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-hw-watch", data, size);
}
char* elf_core_write_reg_aarch_sve_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-sve", data, size);
}
char* elf_core_write_reg_aarch_pauth_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-pauth", data, size);
}
char* elf_core_write_reg_aarch_mte_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-mte", data, size);
}
char* elf_core_write_reg_aarch_ssve_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-ssve", data, size);
}
char* elf_core_write_reg_aarch_za_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-za", data, size);
}
char* elf_core_write_reg_aarch_zt_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-aarch-zt", data, size);
}
char* elf_core_write_reg_arc_v2_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-arc-v2", data, size);
}
// Owned by "GDB" rather than "LINUX", with type 0xff000000 from its row; the RISC-V CSR note below
// is also owned by "GDB".
char* elf_core_write_gdb_tdesc_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".gdb-tdesc", data, size);
}
char* elf_core_write_reg_riscv_csr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-riscv-csr", data, size);
}
// The LoongArch rows are listed as cpucfg, lbt, lsx, lasx, but their types are 0xa00, 0xa04, 0xa02
// and 0xa03. Each type comes from the table row, not from the listing order.
char* elf_core_write_reg_loongarch_cpucfg_note(quib* file, char* buffer, int32_t* count, const void* data,
                                               int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-loongarch-cpucfg", data, size);
}
char* elf_core_write_reg_loongarch_lbt_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-loongarch-lbt", data, size);
}
char* elf_core_write_reg_loongarch_lsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-loongarch-lsx", data, size);
}
char* elf_core_write_reg_loongarch_lasx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size) {
  return elf_core_write_register_note(file, buffer, count, ".reg-loongarch-lasx", data, size);
}

// Writers of core-file notes: the general note writer that appends one note
// to a growing heap buffer, the process-information and process-status notes,
// and one writer per kind of register set (with a dispatcher by the pseudo
// section name under which the core reader files the same note).
#pragma once
#include <cstdint>

// Declares the core-note writers and the records they take. Each writer appends to a heap buffer
// whose used length is in *count, and returns the buffer the caller must go on using.
// elf_core_write_note is the base that the others build on. The Linux process-information writers
// turn an elf_linux_prpsinfo into a fixed descriptor, and the generic process writers pass a
// request record to the back end. The register writers each name one pseudo-section for
// elf_core_write_register_note to look up.
struct quib;

// A process-information record, as the Linux layouts of the note take it.
struct elf_linux_prpsinfo {
  // Stored as the descriptor's first byte; the next three fields take bytes 1, 2 and 3.
  uint8_t state;
  char state_letter;
  uint8_t zombie;
  // Signed, but written as its single byte, so -5 is stored as 0xfb.
  int8_t nice;
  // Written as four bytes in the narrow layout and as eight in the wide one.
  uint64_t flags;
  // uid and gid are written in two or four bytes each, as the back end's flag for the layout says.
  uint32_t uid;
  uint32_t gid;
  // The four ids are always written as four bytes, in the data byte order.
  int32_t pid;
  int32_t ppid;
  int32_t pgrp;
  int32_t sid;
  // At most 16 characters go into the note; the 17th element leaves room for a terminator in this
  // record.
  char name[17];
  // At most 80 characters go into the note's 80-byte field.
  char arguments[81];
};

// What elf_core_write_prpsinfo and elf_core_write_prstatus hand to the back
// end's note writer as the descriptor of their note.
struct elf_core_prpsinfo_request {
  // The record is built on the writer's stack and passed by address, so these pointers must stay
  // valid only for that call.
  const char* program;
  const char* arguments;
};
struct elf_core_prstatus_request {
  // Passed the same way, with the record's size as the descriptor size.
  int32_t pid;
  int32_t signal;
  const void* registers;
};

// Every writer takes the heap buffer and its used size and gives the buffer
// (perhaps moved), or null: when growing fails the old buffer is left to the
// caller; when a note cannot be made at all the buffer is freed.
char* elf_core_write_note(quib* file, char* buffer, int32_t* count, const char* name, uint32_t type, const void* data,
                          int32_t size);
// Returns null with the buffer freed when the back end has no note writer or its writer fails.
char* elf_core_write_prpsinfo(quib* file, char* buffer, int32_t* count, const char* program, const char* arguments);
char* elf_core_write_prstatus(quib* file, char* buffer, int32_t* count, int32_t pid, int32_t signal,
                              const void* registers);
// Narrow layout, with 124 or 128 descriptor bytes and owner CORE.
char* elf_core_write_linux_prpsinfo32(quib* file, char* buffer, int32_t* count, const elf_linux_prpsinfo* info);
// Wide layout, with 132 or 136 descriptor bytes and flags aligned to offset 8.
char* elf_core_write_linux_prpsinfo64(quib* file, char* buffer, int32_t* count, const elf_linux_prpsinfo* info);
// The register note filed under the section name; an unknown name gives null with the buffer untouched.
char* elf_core_write_register_note(quib* file, char* buffer, int32_t* count, const char* section, const void* data,
                                   int32_t size);
// Owner CORE; the data is copied exactly as given.
char* elf_core_write_file_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
// From here on, each writer passes a fixed section name to elf_core_write_register_note. Every
// name used is in that table, so the owner and type come from the table and the unknown-name case
// does not arise.
char* elf_core_write_reg2_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_xfp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
// Owner "FreeBSD" or "LINUX", depending on the back end's OS ABI.
char* elf_core_write_reg_xstate_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
// Always owner "FreeBSD".
char* elf_core_write_reg_x86_segbases_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_vmx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_vsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tar_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_ppr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_dscr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_ebb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_pmu_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cgpr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cfpr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cvmx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cvsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_spr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_ctar_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cppr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_ppc_tm_cdscr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
// The s390 notes take types 0x301 through 0x30c, in this order.
char* elf_core_write_reg_s390_timer_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_todcmp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_todpreg_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_ctrs_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_prefix_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_last_break_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_system_call_note(quib* file, char* buffer, int32_t* count, const void* data,
                                               int32_t size);
char* elf_core_write_reg_s390_tdb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_vxrs_low_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_vxrs_high_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_gs_cb_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_s390_gs_bc_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_arm_vfp_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_tls_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_hw_break_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_hw_watch_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_sve_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_pauth_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_mte_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_ssve_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_za_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_aarch_zt_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_arc_v2_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
// Owner "GDB", like the RISC-V CSR note below.
char* elf_core_write_gdb_tdesc_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_riscv_csr_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_loongarch_cpucfg_note(quib* file, char* buffer, int32_t* count, const void* data,
                                               int32_t size);
char* elf_core_write_reg_loongarch_lbt_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_loongarch_lsx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);
char* elf_core_write_reg_loongarch_lasx_note(quib* file, char* buffer, int32_t* count, const void* data, int32_t size);

// The elf32_sparc emulation: its hook record, the ELF defaults it sets, the
// ELF command-line options (-z keywords and the long options it adds) with
// their --help lines, and the 22 built-in linker scripts and their choice.
// The ELF-specific link steps are forwarded to the ELF hooks (ekemul-elf.cpp).
#include "ek/emul/ekelf-needed.h"
#include "ek/emul/ekemul-elf.h"

#include "ek/base/ek.h"
#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/emul/ekemul-standard.h"
#include "ek/layout/ekfile.h"
#include "ek/layout/eklang-driver.h"
#include "ek/layout/eklang-script.h"
#include "ek/layout/eklang.h"
#include "quib/core/link-context.h"
#include "quib/elf/elf-compress.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "support/alloc.h"
#include "support/getopt.h"

#include <strings.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---- built-in scripts ----
// Each script is assembled from the rows below whose conditions it meets.  A
// row is taken when the script has every bit of `need` and none of `forbid`.
// An '@' in a row's text is the output address of the relocatable scripts
// (" 0"); final links leave the address to the location counter.
enum : uint32_t {
  // Rows test these bits against a variant's bits. r sets only this bit and Ur adds s_ur. Rows
  // that need it emit the relocatable forms with an explicit address of 0. build_script also
  // writes "0" in place of each '@' while this bit is set.
  s_reloc = 1u << 0,      // r and Ur
  // Only the Ur variant has this bit. It takes the .data row that keeps SORT(CONSTRUCTORS) and
  // drops the plain ".data 0" row, which forbids s_ur.
  s_ur = 1u << 1,         // Ur: constructors are built
  // Only the "N" variant sets this bit. N also lacks s_segments, so every DATA_SEGMENT_* row drops
  // out and the ". = .;" row takes the place of DATA_SEGMENT_ALIGN.
  s_omagic = 1u << 2,     // N: text not read-only, data not page-aligned
  // Adds a MAXPAGESIZE alignment before .init. After the text it also moves the location counter
  // to the rodata-segment start on a fresh page.
  s_sep = 1u << 3,        // separate-code
  // Rows that forbid this bit emit one .rela section per input kind. Rows that need it emit a
  // single .rela.dyn that gathers the same input patterns.
  s_comb = 1u << 4,       // combreloc
  // Chooses where DATA_SEGMENT_RELRO_END goes. Without it the end is placed before .got; with it
  // the end is placed after .got. Both of those rows also need s_segments.
  s_now = 1u << 5,        // relro with bind-now
  s_pie = 1u << 6,        // position-independent executable
  // Forbids the .interp row. Rows needing it define edata, __bss_start and end through PROVIDE
  // instead of plain assignments.
  s_shared = 1u << 7,     // shared library
  // Picks the 0x10000 text-segment default, where pie and shared start at 0. It also wraps
  // .rela.iplt in __rela_iplt_start/__rela_iplt_end symbols.
  s_exec = 1u << 8,       // position-dependent final link
  // Every variant except r and Ur sets this bit, so each variant has exactly one of s_final and
  // s_reloc.
  s_final = 1u << 9,      // not relocatable
  s_pic = 1u << 10,       // pie or shared
  // Set through exec_bits, pie_bits and shared_bits, so it is on for every final variant except N.
  s_segments = 1u << 11,  // final link with DATA_SEGMENT_* markers (not N)
};

// A fragment of a built-in script. build_script takes it when the variant's bits include all of
// need and none of forbid. The text may hold the markers '@', '\x01' and '\x02', which
// build_script expands as it copies.
struct script_row {
  uint32_t need;
  uint32_t forbid;
  const char* text;
};

// build_script writes this in place of each '\x02' marker. That marker follows the closing brace
// of .init, .text and .fini, so the string becomes those sections' fill expression.
constexpr const char* sparc_fill = " =0x01000000";

// clang-format off
constexpr script_row script_rows[] = {
  {0, 0, "OUTPUT_FORMAT(\"elf32-sparc\", \"elf32-sparc\", \"elf32-sparc\")\nOUTPUT_ARCH(sparc)\n"},
  {s_final, 0, "ENTRY(_start)\n"},
  {s_final, 0, "\x01"},  // the search directories
  {0, 0, "SECTIONS\n{\n"},
  {s_exec, 0, "  PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0x10000)); "
              ". = SEGMENT_START(\"text-segment\", 0x10000) + SIZEOF_HEADERS;\n"},
  {s_pie, 0, "  PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0)); "
             ". = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;\n"},
  {s_shared, 0, "  . = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;\n"},
  {0, s_shared, "  .interp       @ : { *(.interp) }\n"},
  {0, 0, "  .note.gnu.build-id @ : { *(.note.gnu.build-id) }\n"
         "  .hash         @ : { *(.hash) }\n"
         "  .gnu.hash     @ : { *(.gnu.hash) }\n"
         "  .dynsym       @ : { *(.dynsym) }\n"
         "  .dynstr       @ : { *(.dynstr) }\n"
         "  .gnu.version  @ : { *(.gnu.version) }\n"
         "  .gnu.version_d @ : { *(.gnu.version_d) }\n"
         "  .gnu.version_r @ : { *(.gnu.version_r) }\n"},
  // One relocation section per kind.
  {0, s_comb, "  .rela.init    @ : { *(.rela.init) }\n"},
  {s_final, s_comb, "  .rela.text      : { *(.rela.text .rela.text.* .rela.gnu.linkonce.t.*) }\n"},
  {s_reloc, 0, "  .rela.text    0 : { *(.rela.text) }\n"},
  {0, s_comb, "  .rela.fini    @ : { *(.rela.fini) }\n"},
  {s_final, s_comb, "  .rela.rodata    : { *(.rela.rodata .rela.rodata.* .rela.gnu.linkonce.r.*) }\n"
                    "  .rela.data.rel.ro : { *(.rela.data.rel.ro .rela.data.rel.ro.* .rela.gnu.linkonce.d.rel.ro.*) }\n"
                    "  .rela.data      : { *(.rela.data .rela.data.* .rela.gnu.linkonce.d.*) }\n"
                    "  .rela.tdata     : { *(.rela.tdata .rela.tdata.* .rela.gnu.linkonce.td.*) }\n"
                    "  .rela.tbss      : { *(.rela.tbss .rela.tbss.* .rela.gnu.linkonce.tb.*) }\n"},
  {s_reloc, 0, "  .rela.rodata  0 : { *(.rela.rodata) }\n"
               "  .rela.data.rel.ro 0 : { *(.rela.data.rel.ro) }\n"
               "  .rela.data    0 : { *(.rela.data) }\n"
               "  .rela.tdata   0 : { *(.rela.tdata) }\n"
               "  .rela.tbss    0 : { *(.rela.tbss) }\n"},
  {0, s_comb, "  .rela.ctors   @ : { *(.rela.ctors) }\n"
              "  .rela.dtors   @ : { *(.rela.dtors) }\n"
              "  .rela.got     @ : { *(.rela.got) }\n"},
  {s_final, s_comb, "  .rela.bss       : { *(.rela.bss .rela.bss.* .rela.gnu.linkonce.b.*) }\n"},
  {s_reloc, 0, "  .rela.bss     0 : { *(.rela.bss) }\n"},
  {s_exec, s_comb, "  .rela.iplt      :\n    {\n      PROVIDE_HIDDEN (__rela_iplt_start = .);\n"
                   "      *(.rela.iplt)\n      PROVIDE_HIDDEN (__rela_iplt_end = .);\n    }\n"},
  {0, s_comb | s_exec, "  .rela.iplt    @ : { *(.rela.iplt) }\n"},
  // All dynamic relocations in one section.
  {s_comb, 0, "  .rela.dyn       :\n    {\n"
              "      *(.rela.init)\n"
              "      *(.rela.text .rela.text.* .rela.gnu.linkonce.t.*)\n"
              "      *(.rela.fini)\n"
              "      *(.rela.rodata .rela.rodata.* .rela.gnu.linkonce.r.*)\n"
              "      *(.rela.data .rela.data.* .rela.gnu.linkonce.d.*)\n"
              "      *(.rela.tdata .rela.tdata.* .rela.gnu.linkonce.td.*)\n"
              "      *(.rela.tbss .rela.tbss.* .rela.gnu.linkonce.tb.*)\n"
              "      *(.rela.ctors)\n"
              "      *(.rela.dtors)\n"
              "      *(.rela.got)\n"
              "      *(.rela.bss .rela.bss.* .rela.gnu.linkonce.b.*)\n"},
  {s_comb | s_exec, 0, "      PROVIDE_HIDDEN (__rela_iplt_start = .);\n"
                       "      *(.rela.iplt)\n"
                       "      PROVIDE_HIDDEN (__rela_iplt_end = .);\n"},
  {s_comb, s_exec, "      *(.rela.iplt)\n"},
  {s_comb, 0, "    }\n"},
  {0, 0, "  .rela.plt     @ : { *(.rela.plt) }\n"},
  // Code.
  {s_sep, 0, "  . = ALIGN(CONSTANT (MAXPAGESIZE));\n"},
  {0, 0, "  .init         @ :\n  {\n    KEEP (*(SORT_NONE(.init)))\n  }\x02\n"},
  {s_final, 0, "  .text           :\n  {\n"
               "    *(.text.unlikely .text.*_unlikely .text.unlikely.*)\n"
               "    *(.text.exit .text.exit.*)\n"
               "    *(.text.startup .text.startup.*)\n"
               "    *(.text.hot .text.hot.*)\n"
               "    *(SORT(.text.sorted.*))\n"
               "    *(.text .stub .text.* .gnu.linkonce.t.*)\n"
               "    *(.gnu.warning)\n"
               "  }\x02\n"},
  {s_reloc, 0, "  .text         0 :\n  {\n    *(.text .stub)\n    *(.gnu.warning)\n  }\x02\n"},
  {0, 0, "  .fini         @ :\n  {\n    KEEP (*(SORT_NONE(.fini)))\n  }\x02\n"},
  {s_final, 0, "  PROVIDE (__etext = .);\n  PROVIDE (_etext = .);\n  PROVIDE (etext = .);\n"},
  {s_sep, 0, "  . = ALIGN(CONSTANT (MAXPAGESIZE));\n"
             "  . = SEGMENT_START(\"rodata-segment\", ALIGN(CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1)));\n"},
  // Read-only data.
  {s_final, 0, "  .rodata         : { *(.rodata .rodata.* .gnu.linkonce.r.*) }\n"},
  {s_reloc, 0, "  .rodata       0 : { *(.rodata) }\n"},
  {0, 0, "  .rodata1      @ : { *(.rodata1) }\n"},
  {s_final, 0, "  .eh_frame_hdr   : { *(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*) }\n"
               "  .eh_frame       : ONLY_IF_RO { KEEP (*(.eh_frame)) *(.eh_frame.*) }\n"
               "  .sframe         : ONLY_IF_RO { *(.sframe) *(.sframe.*) }\n"
               "  .gcc_except_table : ONLY_IF_RO { *(.gcc_except_table .gcc_except_table.*) }\n"
               "  .gnu_extab      : ONLY_IF_RO { *(.gnu_extab*) }\n"
               "  .exception_ranges : ONLY_IF_RO { *(.exception_ranges*) }\n"},
  {s_reloc, 0, "  .eh_frame_hdr 0 : { *(.eh_frame_hdr) }\n"
               "  .eh_frame     0 : ONLY_IF_RO { KEEP (*(.eh_frame)) }\n"
               "  .sframe       0 : ONLY_IF_RO { *(.sframe) }\n"
               "  .gcc_except_table 0 : ONLY_IF_RO { *(.gcc_except_table) }\n"
               "  .gnu_extab    0 : ONLY_IF_RO { *(.gnu_extab) }\n"
               "  .exception_ranges 0 : ONLY_IF_RO { *(.exception_ranges) }\n"},
  // The data segment starts on the next page, at the same offset within it.
  {s_segments, 0, "  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));\n"},
  {s_omagic, 0, "  . = .;\n"},
  {s_final, 0, "  .eh_frame       : ONLY_IF_RW { KEEP (*(.eh_frame)) *(.eh_frame.*) }\n"
               "  .sframe         : ONLY_IF_RW { *(.sframe) *(.sframe.*) }\n"
               "  .gnu_extab      : ONLY_IF_RW { *(.gnu_extab) }\n"
               "  .gcc_except_table : ONLY_IF_RW { *(.gcc_except_table .gcc_except_table.*) }\n"
               "  .exception_ranges : ONLY_IF_RW { *(.exception_ranges*) }\n"},
  {s_reloc, 0, "  .eh_frame     0 : ONLY_IF_RW { KEEP (*(.eh_frame)) }\n"
               "  .sframe       0 : ONLY_IF_RW { *(.sframe) }\n"
               "  .gnu_extab    0 : ONLY_IF_RW { *(.gnu_extab) }\n"
               "  .gcc_except_table 0 : ONLY_IF_RW { *(.gcc_except_table) }\n"
               "  .exception_ranges 0 : ONLY_IF_RW { *(.exception_ranges) }\n"},
  // Thread-local data.
  {s_final, s_shared, "  .tdata          :\n  {\n    PROVIDE_HIDDEN (__tdata_start = .);\n"
                      "    *(.tdata .tdata.* .gnu.linkonce.td.*)\n  }\n"},
  {s_shared, 0, "  .tdata          : { *(.tdata .tdata.* .gnu.linkonce.td.*) }\n"},
  {s_final, 0, "  .tbss           : { *(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon) }\n"},
  {s_reloc, 0, "  .tdata        0 : { *(.tdata) }\n  .tbss         0 : { *(.tbss) }\n"},
  // Constructor and destructor tables.
  {s_final, s_shared,
   "  .preinit_array  :\n  {\n    PROVIDE_HIDDEN (__preinit_array_start = .);\n"
   "    KEEP (*(.preinit_array))\n    PROVIDE_HIDDEN (__preinit_array_end = .);\n  }\n"
   "  .init_array     :\n  {\n    PROVIDE_HIDDEN (__init_array_start = .);\n"
   "    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))\n"
   "    KEEP (*(.init_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .ctors))\n"
   "    PROVIDE_HIDDEN (__init_array_end = .);\n  }\n"
   "  .fini_array     :\n  {\n    PROVIDE_HIDDEN (__fini_array_start = .);\n"
   "    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))\n"
   "    KEEP (*(.fini_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .dtors))\n"
   "    PROVIDE_HIDDEN (__fini_array_end = .);\n  }\n"},
  {s_shared, 0,
   "  .preinit_array  : { KEEP (*(.preinit_array)) }\n"
   "  .init_array     :\n  {\n"
   "    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))\n"
   "    KEEP (*(.init_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .ctors))\n  }\n"
   "  .fini_array     :\n  {\n"
   "    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))\n"
   "    KEEP (*(.fini_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) .dtors))\n  }\n"},
  {s_final, 0,
   "  .ctors          :\n  {\n    KEEP (*crtbegin.o(.ctors))\n    KEEP (*crtbegin?.o(.ctors))\n"
   "    KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .ctors))\n    KEEP (*(SORT(.ctors.*)))\n"
   "    KEEP (*(.ctors))\n  }\n"
   "  .dtors          :\n  {\n    KEEP (*crtbegin.o(.dtors))\n    KEEP (*crtbegin?.o(.dtors))\n"
   "    KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) .dtors))\n    KEEP (*(SORT(.dtors.*)))\n"
   "    KEEP (*(.dtors))\n  }\n"},
  {0, 0, "  .jcr          @ : { KEEP (*(.jcr)) }\n"},
  {s_final, 0, "  .data.rel.ro    : { *(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*) "
               "*(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*) }\n"},
  {0, 0, "  .dynamic      @ : { *(.dynamic) }\n"},
  // The end of the part made read-only after relocation: before the GOT,
  // or after it when every GOT entry is bound at start-up.
  {s_segments, s_now, "  . = DATA_SEGMENT_RELRO_END (0, .);\n"},
  {s_final, 0, "  .got            : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) }\n"},
  {s_reloc, 0, "  .got          0 : { *(.got) *(.igot) }\n"},
  {s_segments | s_now, 0, "  . = DATA_SEGMENT_RELRO_END (0, .);\n"},
  {0, 0, "  .plt          @ : { *(.plt) }\n  .iplt         @ : { *(.iplt) }\n"},
  // Data.
  {s_final, 0, "  .data           :\n  {\n    *(.data .data.* .gnu.linkonce.d.*)\n    SORT(CONSTRUCTORS)\n  }\n"},
  {s_reloc, s_ur, "  .data         0 : { *(.data) }\n"},
  {s_ur, 0, "  .data         0 :\n  {\n    *(.data)\n    SORT(CONSTRUCTORS)\n  }\n"},
  {0, 0, "  .data1        @ : { *(.data1) }\n"},
  {s_final, s_shared, "  _edata = .; PROVIDE (edata = .);\n"},
  {s_shared, 0, "  PROVIDE (_edata = .); PROVIDE (edata = .);\n"},
  {s_final, 0, "  . = ALIGN(ALIGNOF(NEXT_SECTION));\n"},
  {s_final, s_shared, "  __bss_start = .;\n"},
  {s_shared, 0, "  PROVIDE (__bss_start = .);\n"},
  {s_final, 0, "  .bss            :\n  {\n    *(.dynbss)\n    *(.bss .bss.* .gnu.linkonce.b.*)\n    *(COMMON)\n"
               "    /* Pad .bss out to its own alignment, so that _end covers it even when it is empty.  */\n"
               "    . = ALIGN(. != 0 ? 8 : 1);\n  }\n"},
  {s_reloc, 0, "  .bss          0 :\n  {\n    *(.dynbss)\n    *(.bss)\n    *(COMMON)\n  }\n"},
  {s_final, 0, "  . = ALIGN(8);\n  . = SEGMENT_START(\"ldata-segment\", .);\n  . = ALIGN(8);\n"},
  {s_final, s_shared, "  _end = .; PROVIDE (end = .);\n"},
  {s_shared, 0, "  PROVIDE (_end = .); PROVIDE (end = .);\n"},
  {s_segments, 0, "  . = DATA_SEGMENT_END (.);\n"},
  // Sections that are not loaded.
  {0, 0, "  .stab          0 : { *(.stab) }\n"
         "  .stabstr       0 : { *(.stabstr) }\n"
         "  .stab.excl     0 : { *(.stab.excl) }\n"
         "  .stab.exclstr  0 : { *(.stab.exclstr) }\n"
         "  .stab.index    0 : { *(.stab.index) }\n"
         "  .stab.indexstr 0 : { *(.stab.indexstr) }\n"
         "  .comment 0 (INFO) : { *(.comment); LINKER_VERSION; }\n"},
  {s_final, 0, "  .gnu.build.attributes : { *(.gnu.build.attributes .gnu.build.attributes.*) }\n"},
  {s_reloc, 0, "  .gnu.build.attributes 0 : { *(.gnu.build.attributes) }\n"},
  {0, 0, "  .debug          0 : { *(.debug) }\n"
         "  .line           0 : { *(.line) }\n"
         "  .debug_srcinfo  0 : { *(.debug_srcinfo) }\n"
         "  .debug_sfnames  0 : { *(.debug_sfnames) }\n"
         "  .debug_aranges  0 : { *(.debug_aranges) }\n"
         "  .debug_pubnames 0 : { *(.debug_pubnames) }\n"
         "  .debug_info     0 : { *(.debug_info .gnu.linkonce.wi.*) }\n"
         "  .debug_abbrev   0 : { *(.debug_abbrev) }\n"
         "  .debug_line     0 : { *(.debug_line .debug_line.* .debug_line_end) }\n"
         "  .debug_frame    0 : { *(.debug_frame) }\n"
         "  .debug_str      0 : { *(.debug_str) }\n"
         "  .debug_loc      0 : { *(.debug_loc) }\n"
         "  .debug_macinfo  0 : { *(.debug_macinfo) }\n"
         "  .debug_weaknames 0 : { *(.debug_weaknames) }\n"
         "  .debug_funcnames 0 : { *(.debug_funcnames) }\n"
         "  .debug_typenames 0 : { *(.debug_typenames) }\n"
         "  .debug_varnames  0 : { *(.debug_varnames) }\n"
         "  .debug_pubtypes 0 : { *(.debug_pubtypes) }\n"
         "  .debug_ranges   0 : { *(.debug_ranges) }\n"
         "  .debug_addr     0 : { *(.debug_addr) }\n"
         "  .debug_line_str 0 : { *(.debug_line_str) }\n"
         "  .debug_loclists 0 : { *(.debug_loclists) }\n"
         "  .debug_macro    0 : { *(.debug_macro) }\n"
         "  .debug_names    0 : { *(.debug_names) }\n"
         "  .debug_rnglists 0 : { *(.debug_rnglists) }\n"
         "  .debug_str_offsets 0 : { *(.debug_str_offsets) }\n"
         "  .debug_sup      0 : { *(.debug_sup) }\n"
         "  .gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }\n"},
  {s_final, 0, "  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) }\n"},
  {0, 0, "}\n"},
};

// name is what sparc_emul_script_by_name matches and what sparc_emul_script_name returns. bits
// selects the rows that build_script copies.
struct script_variant {
  const char* name;
  uint32_t bits;
};

// The position-dependent base. "default" is exactly this set; "n" also uses it, and N replaces
// s_segments with s_omagic.
constexpr uint32_t exec_bits = s_exec | s_final | s_segments;
// pie_bits and shared_bits differ from exec_bits in the kind bit and s_pic. Rows test the kind bit
// (s_pie or s_shared), which picks the text-segment start and the symbol forms.
constexpr uint32_t pie_bits = s_pie | s_pic | s_final | s_segments;
constexpr uint32_t shared_bits = s_shared | s_pic | s_final | s_segments;

// Indexes of the table below, as the choice names them.
enum script_index : uint32_t {
  // The order must match script_variants entry for entry. choose_script relies on each output
  // kind's six variants being contiguous and ordered comb+sep+now, comb+sep, comb+now, comb, sep,
  // plain, because it adds an offset of 0 to 5 to the first one.
  script_ur, script_r, script_omagic, script_nmagic,
  script_pie_comb_sep_now, script_pie_comb_sep, script_pie_comb_now, script_pie_comb, script_pie_sep, script_pie,
  script_shared_comb_sep_now, script_shared_comb_sep, script_shared_comb_now, script_shared_comb,
  script_shared_sep, script_shared,
  script_comb_sep_now, script_comb_sep, script_comb_now, script_comb, script_sep, script_default,
  // Sizes both script_variants and the text cache in script_text.
  script_count,
};

// Indexed by script_index, so entry i must be the variant that the enum's i-th name describes. For
// example, script_pie_comb_now is index 6, which is "pie-combreloc-relro-now" with pie_bits |
// s_comb | s_now.
constexpr script_variant script_variants[script_count] = {
  {"Ur", s_reloc | s_ur},
  {"r", s_reloc},
  {"N", s_exec | s_final | s_omagic},
  {"n", exec_bits},
  {"pie-combreloc-separate-code-relro-now", pie_bits | s_comb | s_sep | s_now},
  {"pie-combreloc-separate-code", pie_bits | s_comb | s_sep},
  {"pie-combreloc-relro-now", pie_bits | s_comb | s_now},
  {"pie-combreloc", pie_bits | s_comb},
  {"pie-separate-code", pie_bits | s_sep},
  {"pie", pie_bits},
  {"shared-combreloc-separate-code-relro-now", shared_bits | s_comb | s_sep | s_now},
  {"shared-combreloc-separate-code", shared_bits | s_comb | s_sep},
  {"shared-combreloc-relro-now", shared_bits | s_comb | s_now},
  {"shared-combreloc", shared_bits | s_comb},
  {"shared-separate-code", shared_bits | s_sep},
  {"shared", shared_bits},
  {"combreloc-separate-code-relro-now", exec_bits | s_comb | s_sep | s_now},
  {"combreloc-separate-code", exec_bits | s_comb | s_sep},
  {"combreloc-relro-now", exec_bits | s_comb | s_now},
  {"combreloc", exec_bits | s_comb},
  {"separate-code", exec_bits | s_sep},
  {"default", exec_bits},
};
// clang-format on

std::string build_script(uint32_t bits) {
  // Rows are visited in table order, so the script's sections appear in the table's order. Moving
  // a row moves its section in every variant that takes it.
  std::string out;
  for (const script_row& row : script_rows) {
    // For example, the row {s_exec, s_comb} for .rela.iplt is taken for "default" (exec_bits, no
    // s_comb). For "combreloc" the forbid mask matches, so the row is skipped and .rela.dyn's iplt
    // lines are used instead.
    if ((bits & row.need) != row.need || (bits & row.forbid) != 0) continue;
    for (const char* p = row.text; *p; ++p) {
      switch (*p) {
        // The space before '@' stays in the text. So "  .interp       @ :" becomes ".interp
        // 0 :" for r and Ur, and for final links it gets only padding, with no address.
        case '@':
          out += bits & s_reloc ? "0" : " ";
          break;
        // This marker appears only in an s_final row, so relocatable scripts get no SEARCH_DIR
        // lines. The first directory comes from ek_configured_tooldir_lib and the fixed ones
        // follow.
        case '\x01':
          out += "SEARCH_DIR(\"=";
          out += ek_configured_tooldir_lib;
          out += "\"); SEARCH_DIR(\"=/usr/local/lib\"); SEARCH_DIR(\"=/lib\"); SEARCH_DIR(\"=/usr/lib\");\n";
          break;
        case '\x02':
          out += sparc_fill;
          break;
        default:
          out += *p;
      }
    }
  }
  // The result is never empty, because rows with need and forbid both 0 (OUTPUT_FORMAT, SECTIONS
  // and the closing brace) are taken for every variant.
  return out;
}

// The texts, made on first use; they never change afterwards.
const char* script_text(script_index index) {
  // Each entry stays empty until its variant is first asked for. A non-empty string is never
  // assigned again, so the returned c_str() pointer stays valid for the rest of the program.
  static std::array<std::string, script_count> texts;
  std::string& text = texts[index];
  // Using emptiness as "not built yet" works because build_script never returns an empty string.
  if (text.empty()) text = build_script(script_variants[index].bits);
  return text.c_str();
}

// The first match of the choice: relocatable, then the magic kinds, then the
// combreloc, separate-code and relro/now variants of the output's kind.
script_index choose_script() {
  // Relocatable output is decided first. Ur is chosen when constructors are built, r otherwise,
  // and every other setting is ignored.
  if (ek_link_context().output_kind == QUIB_OUTPUT_RELOCATABLE)
    return ek_config().build_constructors ? script_ur : script_r;
  // Writable text selects N before demand paging is checked, so N wins when both conditions would
  // hold.
  if (!ek_config().text_read_only) return script_omagic;
  // Reached only with read-only text. Without demand paging the choice is "n", whatever combreloc,
  // separate-code or relro say.
  if (!ek_config().demand_paged) return script_nmagic;
  // base is the first variant of the output kind's block. Anything that is neither PIE nor shared
  // uses the position-dependent block.
  uint32_t base = ek_link_context().output_kind == QUIB_OUTPUT_PIE      ? script_pie_comb_sep_now
                  : ek_link_context().output_kind == QUIB_OUTPUT_SHARED ? script_shared_comb_sep_now
                                                                        : script_comb_sep_now;
  bool c = ek_link_context().combreloc, s = ek_link_context().separate_code, r = ek_link_context().relro;
  // Tests the same bit that -z now sets through df_bind_now and -z lazy clears. Bind-now therefore
  // only matters together with combreloc.
  bool w = (ek_link_context().dt_flags & 0x8) != 0;
  // For example, a PIE with combreloc, relro and -z now but without separate-code skips the first
  // branch and takes offset 2, giving script_pie_comb_now. With combreloc and separate-code both
  // set, relro is not consulted: -z now alone gives offset 0, otherwise 1. Without combreloc, now
  // and relro have no effect.
  uint32_t offset;
  if (c && s)
    offset = w ? 0 : 1;
  else if (c && r && w)
    offset = 2;
  else if (c)
    offset = 3;
  else if (s)
    offset = 4;
  else
    offset = 5;
  // base plus offset stays inside the kind's block, because offset never exceeds 5 and each block
  // holds six entries.
  return static_cast<script_index>(base + offset);
}

// ---- options ----
enum : int32_t {
  // The codes are numbered upward from ek_option_code_emulation_base, and
  // sparc_emul_handle_extra_option switches on the same values. --depaudit is registered with the
  // short code 'P' instead, so it shares the -P case.
  opt_audit = ek_option_code_emulation_base,
  opt_bgroup,
  opt_build_id,
  opt_package_metadata,
  opt_compress_debug,
  opt_depaudit,
  opt_disable_new_dtags,
  opt_enable_new_dtags,
  opt_eh_frame_hdr,
  opt_no_eh_frame_hdr,
  opt_exclude_libs,
  opt_hash_style,
};

// sparc_emul_extend_options appends this table to the link's long options.
constexpr long_option elf_long_options[] = {
    {"audit", SCAN_REQUIRED_ARGUMENT, nullptr, opt_audit},
    {"Bgroup", SCAN_NO_ARGUMENT, nullptr, opt_bgroup},
    {"build-id", SCAN_OPTIONAL_ARGUMENT, nullptr, opt_build_id},
    {"package-metadata", SCAN_OPTIONAL_ARGUMENT, nullptr, opt_package_metadata},
    {"compress-debug-sections", SCAN_REQUIRED_ARGUMENT, nullptr, opt_compress_debug},
    {"depaudit", SCAN_REQUIRED_ARGUMENT, nullptr, 'P'},
    {"disable-new-dtags", SCAN_NO_ARGUMENT, nullptr, opt_disable_new_dtags},
    {"enable-new-dtags", SCAN_NO_ARGUMENT, nullptr, opt_enable_new_dtags},
    {"eh-frame-hdr", SCAN_NO_ARGUMENT, nullptr, opt_eh_frame_hdr},
    {"no-eh-frame-hdr", SCAN_NO_ARGUMENT, nullptr, opt_no_eh_frame_hdr},
    {"exclude-libs", SCAN_REQUIRED_ARGUMENT, nullptr, opt_exclude_libs},
    {"hash-style", SCAN_REQUIRED_ARGUMENT, nullptr, opt_hash_style},
};

// A number with a base prefix and nothing after it.
bool parse_whole_number(const char* text, uint64_t* value) {
  // Base 0 lets strtoull read a 0x prefix as hexadecimal and a leading 0 as octal. "0x1000" yields
  // 4096 and true, while "4k" fails because *end is 'k'.
  char* end = nullptr;
  // errno is cleared first so that an ERANGE left by this call on overflow, and not an earlier
  // one, is what fails the parse.
  errno = 0;
  *value = strtoull(text, &end, 0);
  return end != text && *end == '\0' && errno == 0;
}

// v & (v - 1) clears the lowest set bit. 4096 & 4095 is 0, so 4096 passes; 0 & UINT64_MAX is also
// 0, so zero passes too.
bool is_power_of_two_or_zero(uint64_t v) { return (v & (v - 1)) == 0; }

// -z max-page-size= and -z common-page-size=; false after a fatal message.
bool set_page_size(const char* text, uint64_t* size, const char* what) {
  // On failure *size is left untouched and ek_fatal's result is returned. Callers turn a false
  // result into ek_option_result::failed.
  uint64_t value = 0;
  if (!parse_whole_number(text, &value) || !is_power_of_two_or_zero(value))
    return ek_fatal("%F%P: invalid %s `%s'\n", what, text);
  *size = value;
  return true;
}

// Bits of the dynamic flags (DT_FLAGS and DT_FLAGS_1) the -z keywords set.
enum : uint64_t {
  // df_bind_now is also the bit that choose_script tests in dt_flags to pick the relro-now
  // variants.
  df_origin = 0x1,
  df_bind_now = 0x8,
};
// Bits of dt_flags_1. The -z keywords, -Bgroup and z_flag_keywords set them.
enum : uint64_t {
  df_1_now = 0x1,
  df_1_global = 0x2,
  df_1_group = 0x4,
  df_1_nodelete = 0x8,
  df_1_loadfltr = 0x10,
  df_1_initfirst = 0x20,
  df_1_noopen = 0x40,
  df_1_origin = 0x80,
  df_1_interpose = 0x400,
  df_1_nodeflib = 0x800,
  df_1_nodump = 0x1000,
  df_1_globaudit = 0x1000000,
};

// The -z keywords that only set bits of DT_FLAGS_1.
struct z_flag_keyword {
  const char* name;
  uint64_t dt_flags_1;
};
constexpr z_flag_keyword z_flag_keywords[] = {
    {.name = "global", .dt_flags_1 = df_1_global},         {.name = "initfirst", .dt_flags_1 = df_1_initfirst},
    {.name = "interpose", .dt_flags_1 = df_1_interpose},   {.name = "loadfltr", .dt_flags_1 = df_1_loadfltr},
    {.name = "nodefaultlib", .dt_flags_1 = df_1_nodeflib}, {.name = "nodelete", .dt_flags_1 = df_1_nodelete},
    {.name = "nodlopen", .dt_flags_1 = df_1_noopen},       {.name = "nodump", .dt_flags_1 = df_1_nodump},
};

// Compares only strlen(prefix) bytes, so anything may follow the prefix. The page-size, stack-size
// and visibility branches then read their value starting right after it.
bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Keywords are tried in order and the first match wins. An unknown keyword only prints a warning
// and still returns handled. Only malformed values for the page sizes, stack size and start-stop
// visibility end with a fatal result.
ek_option_result handle_z_option(const char* arg) {
  quib_link_context& link = ek_link_context();
  uint64_t value = 0;
  auto is = [arg](const char* name) { return strcmp(arg, name) == 0; };
  if (is("defs"))
    link.unresolved_in_objects = 2;
  else if (is("undefs"))
    link.unresolved_in_objects = 1;
  else if (is("muldefs"))
    link.allow_multiple_definition = 1;
  else if (has_prefix(arg, "max-page-size=")) {
    // 14 is the length of "max-page-size=", so the value starts right after the '='. The _given
    // flag is set only after the size has been accepted.
    if (!set_page_size(arg + 14, &link.max_page_size, "maximum page size")) return ek_option_result::failed;
    link.max_page_size_given = 1;
  } else if (has_prefix(arg, "common-page-size=")) {
    // 17 is the length of "common-page-size=". As with the maximum page size, the size must parse
    // whole and be a power of two or zero.
    if (!set_page_size(arg + 17, &link.common_page_size, "common page size")) return ek_option_result::failed;
    link.common_page_size_given = 1;
  } else if (has_prefix(arg, "stack-size=")) {
    // 11 is the length of "stack-size=". Unlike the page sizes, any whole number is accepted here.
    if (!parse_whole_number(arg + 11, &value)) {
      return ek_option_fatal("%F%P: invalid stack size `%s'\n", arg + 11);
    }
    // Zero is stored as UINT64_MAX. For example, "-z stack-size=0" gives UINT64_MAX, while "-z
    // stack-size=0x800000" gives 8388608.
    link.stack_size = value == 0 ? UINT64_MAX : value;
  } else if (is("execstack"))
    link.execstack = 1;
  else if (is("noexecstack"))
    link.execstack = 2;
  else if (is("unique-symbol"))
    link.unique_symbol = 1;
  else if (is("nounique-symbol"))
    link.unique_symbol = 0;
  else if (is("globalaudit"))
    link.dt_flags_1 |= df_1_globaudit;
  else if (has_prefix(arg, "start-stop-gc"))
    link.start_stop_gc = 1;
  else if (has_prefix(arg, "nostart-stop-gc"))
    link.start_stop_gc = 0;
  else if (has_prefix(arg, "start-stop-visibility=")) {
    // 22 is the length of "start-stop-visibility=". The index of the matching name is stored, so
    // default is 0, internal 1, hidden 2 and protected 3.
    static constexpr const char* visibilities[] = {"default", "internal", "hidden", "protected"};
    int32_t found = -1;
    for (int32_t i = 0; i < 4; ++i)
      if (strcmp(arg + 22, visibilities[i]) == 0) found = i;
    if (found < 0) {
      return ek_option_fatal("%F%P: invalid visibility in `-z %s'; must be default, internal, hidden, or protected\n",
                             arg);
    }
    // Reached only when one of the four names matched exactly. Any other text ends with a fatal
    // result first.
    link.start_stop_visibility = found;
  } else if (is("sectionheader"))
    ek_config().no_section_header = false;
  else if (is("nosectionheader"))
    ek_config().no_section_header = true;
  else if (is("now")) {
    // Sets both the DT_FLAGS bit and the DT_FLAGS_1 bit. Setting the DT_FLAGS bit also lets
    // choose_script pick a relro-now script.
    link.dt_flags |= df_bind_now;
    link.dt_flags_1 |= df_1_now;
  } else if (is("lazy")) {
    // The uint64_t{} wrapper makes the complement 64 bits wide, so only the one bit is cleared and
    // the upper bits of the flags survive.
    link.dt_flags &= ~uint64_t{df_bind_now};
    link.dt_flags_1 &= ~uint64_t{df_1_now};
  } else if (is("origin")) {
    link.dt_flags |= df_origin;
    link.dt_flags_1 |= df_1_origin;
  } else if (is("unique"))
    link.unique_flags |= 1;
  else if (is("nounique"))
    link.unique_flags &= ~uint64_t{1};
  else if (is("combreloc"))
    link.combreloc = 1;
  else if (is("nocombreloc"))
    link.combreloc = 0;
  else if (is("nocopyreloc"))
    link.nocopyreloc = 1;
  else if (is("relro"))
    link.relro = 1;
  else if (is("norelro"))
    link.relro = 0;
  else if (is("separate-code"))
    link.separate_code = 1;
  else if (is("noseparate-code"))
    link.separate_code = 0;
  else if (is("common"))
    link.common_symbol_type = 1;
  else if (is("nocommon"))
    link.common_symbol_type = 2;
  else if (is("text"))
    link.textrel_check = 2;
  else if (is("notext") || is("textoff"))
    link.textrel_check = 0;
  else {
    // Returns on the first keyword that matches. Falling out of the loop means no -z keyword
    // matched at all.
    for (const z_flag_keyword& k : z_flag_keywords)
      if (is(k.name)) {
        link.dt_flags_1 |= k.dt_flags_1;
        return ek_option_result::handled;
      }
    // Only a warning: the option counts as handled and the link goes on.
    ek_msg("%P: warning: -z %s ignored\n", arg);
  }
  return ek_option_result::handled;
}

// Runs at the start of a link. It first resets the ELF option state, so audit lists and build-id
// choices from an earlier run are forgotten. It then sets this emulation's defaults, including
// relro and separate-code off.
void sparc_emul_init_defaults() {
  ekelf_state_reset();
  file_set_output_arch("sparc", 5);
  lang_layout().input_flags_template.dynamic = 1;
  ek_link_context().check_relocs_after_open = 1;
  ek_config().dynamic_linking_supported = true;
  ek_config().segment_split = false;
  ek_link_context().relro = 0;
  ek_link_context().separate_code = 0;
  ek_link_context().execstack_warnings = 2;
  ek_link_context().execstack_errors = 0;
  ek_link_context().rwx_warnings |= 1;
  ek_link_context().rwx_errors = 0;
  ek_link_context().execstack_when_note_missing = 1;
}

// Each letter in "z:P:" is followed by a colon, so both -z and -P take a required argument in the
// getopt style. The long options come from elf_long_options.
void sparc_emul_extend_options(std::string* short_options, std::vector<long_option>* long_options,
                               std::vector<long_option>*) {
  *short_options += "z:P:";
  long_options->insert(long_options->end(), std::begin(elf_long_options), std::end(elf_long_options));
}

// scan_optarg holds the current option's argument. It is null for the optional-argument options
// (--build-id, --package-metadata) when no value is given.
ek_option_result sparc_emul_handle_extra_option(int32_t code) {
  const char* arg = scan_optarg;
  switch (code) {
    // -P and --depaudit both arrive here because the long option maps to 'P'. Repeated libraries
    // are added once, separated by the rpath separator.
    case 'P':
      ekelf_append_path(&ekelf_options().depaudit_list, arg);
      return ek_option_result::handled;
    case opt_audit:
      ekelf_append_path(&ekelf_options().audit_list, arg);
      return ek_option_result::handled;
    case opt_bgroup:
      // Sets the group bit and makes unresolved symbols in both objects and shared libraries use
      // 2, the same value -z defs gives objects.
      ek_link_context().dt_flags_1 |= df_1_group;
      ek_link_context().unresolved_in_objects = 2;
      ek_link_context().unresolved_in_shared_libs = 2;
      return ek_option_result::handled;
    case opt_disable_new_dtags:
      ek_link_context().new_dtags = 0;
      return ek_option_result::handled;
    case opt_enable_new_dtags:
      ek_link_context().new_dtags = 1;
      return ek_option_result::handled;
    case opt_eh_frame_hdr:
      ek_link_context().eh_frame_hdr = 1;
      return ek_option_result::handled;
    case opt_no_eh_frame_hdr:
      ek_link_context().eh_frame_hdr = 0;
      return ek_option_result::handled;
    case opt_exclude_libs:
      lang_add_exclude_libs(arg);
      return ek_option_result::handled;
    case opt_hash_style:
      // The names map to 1, 2 and 3. Any other name ends with a fatal result before a style is
      // stored, so hash_style keeps its earlier value.
      if (strcmp(arg, "sysv") == 0)
        ek_link_context().hash_style = 1;
      else if (strcmp(arg, "gnu") == 0)
        ek_link_context().hash_style = 2;
      else if (strcmp(arg, "both") == 0)
        ek_link_context().hash_style = 3;
      else
        return ek_option_fatal("%F%P: invalid hash style `%s'\n", arg);
      return ek_option_result::handled;
    case opt_build_id:
      // Cleared first so each --build-id replaces any earlier choice. No argument means "sha1",
      // "none" leaves it null, and any other text is stored as given.
      ekelf_options().build_id_style = nullptr;
      if (!arg)
        ekelf_options().build_id_style = "sha1";
      else if (strcmp(arg, "none") != 0)
        ekelf_options().build_id_style = arg;
      return ek_option_result::handled;
    case opt_package_metadata:
      // An empty argument counts the same as none, so the metadata is cleared.
      ekelf_options().package_metadata = arg && *arg ? arg : nullptr;
      return ek_option_result::handled;
    case opt_compress_debug: {
      uint32_t type = quib_compress_type_by_name(arg);
      // A name that maps to zstd and is spelled "zstd" in any case is refused with a fatal
      // message. Other names go on to the unknown-type check.
      if (type == QUIB_CMP_ZSTD && strcasecmp(arg, "zstd") == 0) {
        return ek_option_fatal("%F%P: --compress-debug-sections=zstd: ek is not built with zstd support\n");
      }
      if (type == QUIB_CMP_UNKNOWN) {
        return ek_option_fatal("%F%P: invalid --compress-debug-sections option: `%s'\n", arg);
      }
      // sparc_emul_print_elf_options_help reads this value back to print the "Default:" line.
      ek_config().compress_debug = static_cast<int32_t>(type);
      return ek_option_result::handled;
    }
    case 'z':
      return handle_z_option(arg);
    default:
      return ek_option_result::not_mine;
  }
}

// Needed libraries are searched along the library paths only: a cross linker
// reads no host loader configuration.
bool sparc_emul_pre_plugin_symbols() {
  // use_libpath is true while native, linux and freebsd are false. The element size is 32, and the
  // prefix is the one defined in the header. sparc_emul_inputs_opened passes the same arguments.
  return ekelf_before_plugin_needed(true, false, false, false, 32, ek_configured_prefix);
}

bool sparc_emul_inputs_opened() { return ekelf_inputs_opened(true, false, false, false, 32, ek_configured_prefix); }

bool sparc_emul_before_sizing() {
  // Hands over the audit and depaudit lists gathered from the options. No default interpreter is
  // given.
  return ekelf_before_sizing(ekelf_options().audit_list, ekelf_options().depaudit_list, nullptr);
}

bool sparc_emul_addresses_assigned() {
  // A negative result means the edit failed, and a positive one means it changed something.
  int32_t changed = elf_link_discard_info(ek_link_context().output, &ek_link_context());
  if (changed < 0) {
    // %X marks the link as failed, yet true is returned so the link carries on past this hook.
    ek_msg("%X%P: .eh_frame/.stab edit: %E\n");
    return true;
  }
  // A non-zero change count tells map_segments that layout is needed again.
  return map_segments(changed > 0);
}

// The elf32_sparc hook record. Most ELF steps forward straight to the shared ELF hooks, and only
// the wrappers above supply the sparc-specific arguments. Hooks left null are simply not provided
// by this emulation.
ek_emulation ek_emulation_elf32_sparc = {
    .init_defaults = sparc_emul_init_defaults,
    .syslib_command = emul_std_syslib_command,
    .hll_command = emul_std_hll_command,
    .options_parsed = ekelf_options_parsed,
    .pre_plugin_symbols = sparc_emul_pre_plugin_symbols,
    .inputs_opened = sparc_emul_inputs_opened,
    .relocs_checked = emul_std_relocs_checked,
    .prepare_orphans = elfgen_prepare_orphans,
    .addresses_assigned = sparc_emul_addresses_assigned,
    .configure_output_arch = elfgen_configure_output_arch,
    .default_input_target = emul_std_input_target,
    .before_sizing = sparc_emul_before_sizing,
    .builtin_script = sparc_emul_builtin_script,
    .name = "elf32_sparc",
    .output_target = "elf32-sparc",
    .link_done = emul_std_link_done,
    .add_output_statements = nullptr,
    .open_library_in_dir = ekelf_open_dynamic_archive,
    .place_orphan_section = ekelf_place_orphan,
    .plugins_loaded = nullptr,
    .preparse_args = nullptr,
    .extend_options = sparc_emul_extend_options,
    .handle_extra_option = sparc_emul_handle_extra_option,
    .claim_unknown_file = nullptr,
    .print_options_help = nullptr,
    .claim_known_file = ekelf_claim_known_file,
    .library_candidates = nullptr,
    .adjust_version_pattern = nullptr,
    .map_file_extra = nullptr,
    .ctf_emit_early = elfgen_ctf_emit_early,
    .ctf_string_table = elfgen_ctf_string_table,
    .ctf_dynamic_symbol = elfgen_ctf_dynamic_symbol,
    .map_symbol_line = nullptr,
};

// ---- --help ----
struct help_line {
  const char* form;
  const char* text;
};

// The form is printed after two spaces, and the text is padded to start at column 30. For example,
// "  -z defs" is 9 wide, so 21 spaces follow. A form 30 or more wide moves the text to the next
// line, indented by 30 spaces. An empty form gives a width of 2, so the text sits under the
// others.
void print_help_line(FILE* stream, const char* form, const char* text) {
  int32_t width = fprintf(stream, "  %s", form);
  if (width >= 30) {
    fputc('\n', stream);
    width = 0;
  }
  fprintf(stream, "%*s%s\n", 30 - width, "", text);
}

// clang-format off
constexpr help_line help_before_compress[] = {
  {"--build-id[=STYLE]", "Generate build ID note"},
  {"--package-metadata[=JSON]", "Generate package metadata note"},
};
constexpr help_line help_after_compress[] = {
  {"-z common-page-size=SIZE", "Set common page size to SIZE"},
  {"-z max-page-size=SIZE", "Set maximum page size to SIZE"},
  {"-z defs", "Report unresolved symbols in object files"},
  {"-z undefs", "Ignore unresolved symbols in object files"},
  {"-z muldefs", "Allow multiple definitions"},
  {"-z stack-size=SIZE", "Set size of stack segment"},
  {"-z execstack", "Mark executable as requiring executable stack"},
  {"-z noexecstack", "Mark executable as not requiring executable stack"},
  {"--warn-execstack-objects", "Generate a warning if an object file requests an executable stack"},
  {"--warn-execstack", "Generate a warning if creating an executable stack (default)"},
  {"--no-warn-execstack", "Do not generate a warning if creating an executable stack"},
  {"--error-execstack", "Turn warnings about executable stacks into errors"},
  {"--no-error-execstack", "Do not turn warnings about executable stacks into errors"},
  {"--warn-rwx-segments", "Generate a warning if a LOAD segment has RWX permissions"},
  {"--no-warn-rwx-segments", "Do not generate a warning if a LOAD segment has RWX permissions (default)"},
  {"--error-rwx-segments", "Turn warnings about loadable RWX segments into errors"},
  {"--no-error-rwx-segments", "Do not turn warnings about loadable RWX segments into errors"},
  {"-z unique-symbol", "Avoid duplicated local symbol names"},
  {"-z nounique-symbol", "Keep duplicated local symbol names (default)"},
  {"-z globalaudit", "Mark executable requiring global auditing"},
  {"-z start-stop-gc", "Enable garbage collection on __start/__stop"},
  {"-z nostart-stop-gc", "Don't garbage collect __start/__stop (default)"},
  {"-z start-stop-visibility=V", "Set visibility of __start/__stop symbols to V"},
  {"-z sectionheader", "Generate section header (default)"},
  {"-z nosectionheader", "Do not generate section header"},
  {"--audit=AUDITLIB", "Specify a library to use for auditing"},
  {"-Bgroup", "Selects group name lookup rules for DSO"},
  {"--disable-new-dtags", "Disable new dynamic tags"},
  {"--enable-new-dtags", "Enable new dynamic tags"},
  {"--eh-frame-hdr", "Create .eh_frame_hdr section"},
  {"--no-eh-frame-hdr", "Do not create .eh_frame_hdr section"},
  {"--exclude-libs=LIBS", "Make all symbols in LIBS hidden"},
  {"--hash-style=STYLE", "Set hash style to sysv/gnu/both.  Default: sysv"},
  {"-P AUDITLIB, --depaudit=AUDITLIB", "Specify a library to use for auditing dependencies"},
  {"-z combreloc", "Merge dynamic relocs into one section and sort"},
  {"-z nocombreloc", "Don't merge dynamic relocs into one section"},
  {"-z global", "Make symbols in DSO available for subsequently loaded objects"},
  {"-z initfirst", "Mark DSO to be initialized first at runtime"},
  {"-z interpose", "Mark object to interpose all DSOs but executable"},
  {"-z unique", "Mark DSO to be loaded at most once by default, and only in the main namespace"},
  {"-z nounique", "Don't mark DSO as a loadable at most once"},
  {"-z lazy", "Mark object lazy runtime binding (default)"},
  {"-z loadfltr", "Mark object requiring immediate process"},
  {"-z nocopyreloc", "Don't create copy relocs"},
  {"-z nodefaultlib", "Mark object not to use default search paths"},
  {"-z nodelete", "Mark DSO non-deletable at runtime"},
  {"-z nodlopen", "Mark DSO not available to dlopen"},
  {"-z nodump", "Mark DSO not available to dldump"},
  {"-z now", "Mark object non-lazy runtime binding"},
  {"-z origin", "Mark object requiring immediate $ORIGIN processing at runtime"},
  {"-z relro", "Create RELRO program header"},
  {"-z norelro", "Don't create RELRO program header (default)"},
  {"-z separate-code", "Create separate code program header"},
  {"-z noseparate-code", "Don't create separate code program header (default)"},
  {"-z common", "Generate common symbols with STT_COMMON type"},
  {"-z nocommon", "Generate common symbols with STT_OBJECT type"},
};
// clang-format on

}  // namespace

// For example, with list "a:b", separator ':' and name "b", the scan sees "a" in [0,1) and then
// "b" in [2,3), which matches, so nothing changes. The name "c" would give "a:b:c". A null list
// skips the scan and becomes just the name.
void ekelf_append_path(char** list, const char* name) {
  std::string joined = *list ? *list : "";
  // An entry equal to name, bounded by separators or the ends, is already there.
  const char separator = ek_config().rpath_separator;
  size_t length = strlen(name);
  // Allowing start to equal the size lets the last entry after the final separator be checked too,
  // because find then returns npos and end becomes the size.
  for (size_t start = 0; *list && start <= joined.size();) {
    size_t end = joined.find(separator, start);
    if (end == std::string::npos) end = joined.size();
    if (end - start == length && joined.compare(start, length, name) == 0) return;
    start = end + 1;
  }
  if (*list) joined += separator;
  joined += name;
  // The old string is freed and replaced by a fresh heap copy, so *list must be null or a heap
  // string this function can free.
  free(*list);
  *list = checked_strdup(joined.c_str());
}

const char* sparc_emul_builtin_script(bool* is_file) {
  *is_file = false;
  return script_text(choose_script());
}

// Uses the same index as sparc_emul_builtin_script, so the name always belongs to the script that
// would be used.
const char* sparc_emul_script_name() { return script_variants[choose_script()].name; }

const char* sparc_emul_script_by_name(std::string_view name) {
  // The name must match exactly. The text is built on first request through the same cache that
  // the builtin choice uses.
  for (uint32_t i = 0; i < script_count; ++i)
    if (name == script_variants[i].name) return script_text(static_cast<script_index>(i));
  return nullptr;
}

void sparc_emul_print_elf_options_help(FILE* stream) {
  fputs("ELF emulations:\n", stream);
  for (const help_line& h : help_before_compress) print_help_line(stream, h.form, h.text);
  print_help_line(stream, "--compress-debug-sections=[none|zlib|zlib-gnu|zlib-gabi|zstd]",
                  "Compress DWARF debug sections");
  // Shows the compression type set when this runs, so a --compress-debug-sections given earlier
  // changes the printed default.
  std::string current =
      std::string("Default: ") + quib_compress_type_name(static_cast<uint32_t>(ek_config().compress_debug));
  print_help_line(stream, "", current.c_str());
  for (const help_line& h : help_after_compress) print_help_line(stream, h.form, h.text);
  // The "(default)" marker follows the current textrel_check. A value of 2 marks -z text, 0 marks
  // -z notext and -z textoff, and any other value marks none of them.
  bool text_default = ek_link_context().textrel_check == 2, notext_default = ek_link_context().textrel_check == 0;
  print_help_line(
      stream, "-z text",
      text_default ? "Treat DT_TEXTREL in output as error (default)" : "Treat DT_TEXTREL in output as error");
  print_help_line(stream, "-z notext",
                  notext_default ? "Don't treat DT_TEXTREL in output as error (default)"
                                 : "Don't treat DT_TEXTREL in output as error");
  print_help_line(stream, "-z textoff",
                  notext_default ? "Don't treat DT_TEXTREL in output as error (default)"
                                 : "Don't treat DT_TEXTREL in output as error");
}

// The list ends with a null pointer, which marks its end.
ek_emulation* const ek_emulation_list[] = {&ek_emulation_elf32_sparc, nullptr};

// The twelve target vectors.  Each starts from the generic vector (the library
// defaults of every slot) and then names what its format does differently; the
// format modules plug their own operations in here as they arrive.
#include "quib/archive/archive.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/dwarf/dwarf2.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink-gc.h"
#include "quib/elflink/elflink-relocs.h"
#include "quib/elflink/elflink.h"
#include "quib/formats/binary.h"
#include "quib/formats/ihex.h"
#include "quib/formats/plugin.h"
#include "quib/formats/srec.h"
#include "quib/formats/tekhex.h"
#include "quib/formats/verilog.h"
#include "quib/link/linker.h"
#include "quib/sparc/elf32-sparc.h"
#include "quib/sparc/elfxx-sparc.h"

namespace {

// Refuses with QUIB_ERR_INVALID_OPERATION and -1, for count and status slots
// whose zero would read as success.
template <class R, class... A>
R refuse_minus_one_fn(A...) {
  // Setting the error before returning lets a caller that sees -1 read the reason from the
  // library's error state.
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return R(-1);
}
struct refuse_minus_one_t {
  template <class R, class... A>
  using fn = R (*)(A...);
  template <class R, class... A>
  constexpr operator fn<R, A...>() const {
    return &refuse_minus_one_fn<R, A...>;
  }
};
// A constexpr object lets the conversion run inside the constexpr vector builders, as in the
// read_dynamic_relocs default below.
constexpr refuse_minus_one_t refuse_minus_one{};

// The nine accessors of one byte order, in slot order.
struct order_accessors {
  uint64_t (*get_u64)(const void*);
  int64_t (*get_s64)(const void*);
  void (*put_64)(uint64_t, void*);
  uint64_t (*get_u32)(const void*);
  int64_t (*get_s32)(const void*);
  void (*put_32)(uint64_t, void*);
  uint64_t (*get_u16)(const void*);
  int64_t (*get_s16)(const void*);
  void (*put_16)(uint64_t, void*);
};
// These two tables are the only accessor sources set_orders chooses from, so a byte order is
// always applied as a whole set of nine.
constexpr order_accessors big_endian = {quib_get_be64, quib_get_be64_signed, quib_put_be64,
                                        quib_get_be32, quib_get_be32_signed, quib_put_be32,
                                        quib_get_be16, quib_get_be16_signed, quib_put_be16};
constexpr order_accessors little_endian = {quib_get_le64, quib_get_le64_signed, quib_put_le64,
                                           quib_get_le32, quib_get_le32_signed, quib_put_le32,
                                           quib_get_le16, quib_get_le16_signed, quib_put_le16};

// Unknown order reads as big-endian.
constexpr void set_orders(quib_target& t, uint32_t data, uint32_t header) {
  // Only QUIB_ENDIAN_LITTLE selects the little-endian table. For example, the simple vectors pass
  // QUIB_ENDIAN_UNKNOWN and get the big-endian accessors, while data_order and header_order still
  // record UNKNOWN.
  const order_accessors& d = data == QUIB_ENDIAN_LITTLE ? little_endian : big_endian;
  const order_accessors& h = header == QUIB_ENDIAN_LITTLE ? little_endian : big_endian;
  t.data_order = data;
  t.header_order = header;
  // Each slot is taken from the same-named field of the chosen table, so order_accessors need not
  // match the layout of quib_target.
  t.data_get_u64 = d.get_u64;
  t.data_get_s64 = d.get_s64;
  t.data_put_64 = d.put_64;
  t.data_get_u32 = d.get_u32;
  t.data_get_s32 = d.get_s32;
  t.data_put_32 = d.put_32;
  t.data_get_u16 = d.get_u16;
  t.data_get_s16 = d.get_s16;
  t.data_put_16 = d.put_16;
  t.header_get_u64 = h.get_u64;
  t.header_get_s64 = h.get_s64;
  t.header_put_64 = h.put_64;
  t.header_get_u32 = h.get_u32;
  t.header_get_s32 = h.get_s32;
  t.header_put_32 = h.put_32;
  t.header_get_u16 = h.get_u16;
  t.header_get_s16 = h.get_s16;
  t.header_put_16 = h.put_16;
}

// The link slots a write-only format refuses (all but check_relocs and hide_symbol).
constexpr void refuse_linking(quib_target& t) {
  // check_relocs and hide_symbol are left alone here; generic_vector sets them to the same refusal
  // itself. generic_linking later refills every slot listed here except headers_size and the three
  // group slots.
  t.headers_size = _quib_nolink_invalid_operation;
  t.relocated_section_contents = _quib_nolink_invalid_operation;
  t.relax_section = _quib_nolink_invalid_operation;
  t.create_link_table = _quib_nolink_invalid_operation;
  t.link_add_symbols = _quib_nolink_invalid_operation;
  t.link_just_symbols = _quib_nolink_invalid_operation;
  t.copy_link_symbol_type = _quib_nolink_invalid_operation;
  t.final_link = _quib_nolink_invalid_operation;
  t.split_section = _quib_nolink_invalid_operation;
  t.gc_sections = _quib_nolink_invalid_operation;
  t.section_flags_match = _quib_nolink_invalid_operation;
  t.merge_sections = _quib_nolink_invalid_operation;
  t.is_group_section = _quib_nolink_invalid_operation;
  t.group_name = _quib_nolink_invalid_operation;
  t.discard_group = _quib_nolink_invalid_operation;
  t.section_already_linked = _quib_nolink_invalid_operation;
  t.define_common = _quib_nolink_invalid_operation;
  t.define_start_stop = _quib_nolink_invalid_operation;
}

// The symbol slots of a format that carries no symbols.
constexpr void no_symbols(quib_target& t) {
  // Beyond the refusing defaults, this swaps the generic minisymbol readers for their no-symbol
  // versions. It is used by verilog and ihex.
  t.read_symtab = _quib_nosymbols_read_symtab;
  t.print_symbol = _quib_nosymbols_print_symbol;
  t.symbol_info = _quib_nosymbols_symbol_info;
  t.read_minisymbols = _quib_nosymbols_minisymbols;
  t.minisymbol_to_symbol = _quib_nosymbols_minisymbol_symbol;
}

// Every slot with its library default.  Slots whose filler comes with the
// relocation and generic-link modules refuse until those exist, and a
// format's own operations start as the safe refusal of their kind.  Every
// vector but binary and verilog can write an archive; reading one is the
// archive slots below.
constexpr quib_target generic_vector(const char* name, uint32_t flavour, uint32_t order) {
  // Fields not assigned here, such as twin, elf_backend, the allowed flag masks, member_name_pad
  // and probe_priority, stay value-initialised until a caller sets them. Only the ELF builders set
  // elf_backend.
  quib_target t{};
  t.name = name;
  t.flavour = flavour;
  // Every call in this file passes the same order for data and headers; set_orders is the one
  // place where the two could differ.
  set_orders(t, order, order);
  // No builder below changes this, so every vector here keeps all section symbols.
  t.keep_all_section_symbols = true;

  // All four recognisers answer wrong-format until a vector installs its own. Verilog replaces
  // none of them, so it is never recognised when reading.
  t.check_format_unknown = _quib_stub_wrong_format;
  t.check_format_object = _quib_stub_wrong_format;
  t.check_format_archive = _quib_stub_wrong_format;
  t.check_format_core = _quib_stub_wrong_format;
  t.set_format_unknown = _quib_stub_invalid_operation;
  t.set_format_object = _quib_stub_invalid_operation;
  // Making an empty archive is the default; binary and verilog replace it and the archive writer
  // with refusals.
  t.set_format_archive = _quib_make_empty_archive;
  t.set_format_core = _quib_stub_invalid_operation;
  t.write_contents_unknown = _quib_stub_invalid_operation;
  t.write_contents_object = _quib_stub_invalid_operation;
  t.write_contents_archive = _quib_write_archive_contents;
  t.write_contents_core = _quib_stub_invalid_operation;
  // The generic archive close-and-cleanup is never replaced below, so every vector closes through
  // it.
  t.close_and_clean = _quib_archive_close_and_cleanup;
  t.release_cached_info = _quib_release_cached_info;
  t.new_section = _quib_generic_new_section;
  t.read_section_contents = _quib_generic_read_section_contents;
  t.read_section_window = _quib_generic_get_section_contents_in_window;

  // elf_write_slots replaces the copy and init stubs, sparc_vector replaces the merge stub, and
  // the plugin vector replaces three copy stubs. set_private_flags keeps its stub in every vector.
  t.copy_private_file_data = _quib_stub_copy_private_true;
  t.merge_private_file_data = _quib_stub_merge_private_true;
  t.init_private_section_data = _quib_stub_init_section_private_true;
  t.copy_private_section_data = _quib_stub_copy_section_private_true;
  t.copy_private_symbol_data = _quib_stub_copy_symbol_private_true;
  t.copy_private_header_data = _quib_stub_copy_private_true;
  t.set_private_flags = _quib_stub_set_private_flags_true;
  t.print_private_file_data = _quib_stub_print_private_true;

  // elf_reading installs ELF core queries; the plugin vector uses its own queries plus the generic
  // executable match.
  t.core_failing_command = _quib_nocore_failing_command;
  t.core_failing_signal = _quib_nocore_failing_signal;
  t.core_matches_executable = _quib_nocore_matches_executable;
  t.core_pid = _quib_nocore_pid;

  // Reading an armap or extended names refuses, and the member slots get the no-archive fillers.
  // archive_slots replaces all of these except stat_member.
  t.read_armap = _quib_stub_invalid_operation;
  t.read_extended_names = _quib_stub_invalid_operation;
  t.build_extended_names = _quib_noarchive_build_extended_names;
  t.truncate_member_name = _quib_noarchive_truncate_name;
  t.write_armap = _quib_noarchive_write_armap;
  t.read_member_header = _quib_noarchive_read_header;
  t.write_member_header = _quib_noarchive_write_header;
  t.open_next_member = _quib_noarchive_open_next_member;
  t.member_at_index = _quib_noarchive_member_at_index;
  t.stat_member = _quib_stat_member;
  t.refresh_armap_timestamp = _quib_stub_invalid_operation;

  // The default count refuses with -1. ihex replaces it with the no-symbols upper-bound filler,
  // while verilog sets the refusal again explicitly.
  t.symtab_upper_bound = _quib_stub_invalid_minus_one;
  t.read_symtab = _quib_nosymbols_read_symtab;
  t.new_symbol = _quib_generic_new_symbol;
  t.print_symbol = _quib_nosymbols_print_symbol;
  t.symbol_info = _quib_nosymbols_symbol_info;
  t.symbol_version_string = _quib_nosymbols_version_string;
  t.is_local_label_name = _quib_generic_is_local_label;
  t.is_target_special_symbol = _quib_no_target_special_symbol;
  t.line_number = _quib_nosymbols_line_number;
  t.nearest_line = _quib_nosymbols_nearest_line;
  t.nearest_line_with_alt = _quib_nosymbols_nearest_line_alt;
  t.find_line = _quib_nosymbols_find_line;
  t.inliner_info = _quib_nosymbols_inliner_info;
  t.new_debug_symbol = _quib_nosymbols_debug_symbol;
  // Unlike the neighbouring symbol slots, minisymbol reading starts generic; no_symbols swaps it
  // out for verilog and ihex.
  t.read_minisymbols = _quib_generic_read_minisymbols;
  t.minisymbol_to_symbol = _quib_generic_minisymbol_symbol;

  // elf_vector and elf_reading replace these three relocation slots; the simple vectors and the
  // plugin vector keep them.
  t.relocs_upper_bound = _quib_noreloc_upper_bound;
  t.read_relocs = _quib_noreloc_canonicalize;
  t.set_relocs = _quib_noreloc_set;
  // Only sparc_vector and generic_elf_vector fill the two howto lookups; every other vector keeps
  // the refusal.
  t.howto_by_code = _quib_nolink_invalid_operation;
  t.howto_by_name = _quib_nolink_invalid_operation;
  t.set_arch_mach = quib_arch_set_by_number;
  t.write_section_contents = _quib_generic_write_section_contents;

  // The generic linker's fillers are not in the library yet.
  refuse_linking(t);
  // These must come after refuse_linking, which would otherwise overwrite them. headers_size and
  // the three group slots return to defaults, while check_relocs and hide_symbol, which
  // refuse_linking does not touch, are given the same refusal.
  t.headers_size = _quib_stub_return_zero;
  t.check_relocs = _quib_nolink_invalid_operation;
  t.hide_symbol = _quib_nolink_invalid_operation;
  t.is_group_section = _quib_generic_is_group_section;
  t.group_name = _quib_generic_group_name;
  t.discard_group = _quib_generic_discard_group;

  // elf_reading fills all four dynamic slots, and elf_write_slots fills synthetic_symtab; non-ELF
  // vectors keep these defaults.
  t.dynamic_symtab_upper_bound = _quib_stub_invalid_minus_one;
  t.read_dynamic_symtab = _quib_nosymbols_read_symtab;
  t.synthetic_symtab = _quib_nosymbols_synthetic_symtab;
  t.dynamic_relocs_upper_bound = _quib_stub_invalid_minus_one;
  // refuse_minus_one converts to whatever pointer type read_dynamic_relocs has, so this slot needs
  // no dedicated filler.
  t.read_dynamic_relocs = refuse_minus_one;
  return t;
}

// The ar reader and writer, shared by the ELF and plugin vectors.
constexpr void archive_slots(quib_target& t) {
  // Called after generic_vector, this overwrites the refusing and no-archive defaults. The caller
  // sets member_name_pad and member_name_max; ELF and plugin both use '/' and 15.
  t.check_format_archive = _quib_archive_check_format;
  t.read_armap = _quib_read_armap;
  t.read_extended_names = _quib_read_extended_names;
  t.build_extended_names = _quib_build_extended_names_sysv;
  // Member names are never truncated, so the 15-character member_name_max set alongside is what
  // the SysV extended-name builder has to work around.
  t.truncate_member_name = quib_dont_truncate_arname;
  t.write_armap = _quib_write_coff_armap;
  t.read_member_header = _quib_read_ar_header;
  t.write_member_header = _quib_write_ar_header;
  t.open_next_member = _quib_open_next_member_generic;
  t.member_at_index = _quib_member_at_armap_index;
  // The armap timestamp refresh changes from a refusal to a stub that succeeds.
  t.refresh_armap_timestamp = _quib_stub_true;
}

// The generic link slots of every vector that links, ELF included.
constexpr void common_link_slots(quib_target& t) {
  // elf_vector calls only this layer. define_start_stop, copy_link_symbol_type and final_link are
  // then supplied by elf_linker_slots or by the two ELF builders.
  t.link_just_symbols = _quib_generic_link_just_syms;
  t.split_section = _quib_generic_split_section;
  t.define_common = _quib_generic_define_common;
}

// The generic link slots the non-ELF vectors share with the ELF vectors of no
// particular machine.
constexpr void generic_link_slots(quib_target& t) {
  // The link helpers nest: generic_linking calls generic_link_slots, which calls
  // common_link_slots. Each layer adds slots on top of the narrower one.
  common_link_slots(t);
  t.define_start_stop = _quib_generic_define_start_stop;
  t.copy_link_symbol_type = _quib_generic_copy_link_sym_type;
  // generic_elf_vector reaches this through generic_link_slots, so the generic ELF vectors use the
  // generic final link, while SPARC installs the ELF one.
  t.final_link = _quib_generic_final_link;
}

// The generic linker's slots of the simple vectors and the plugin vector.
constexpr void generic_linking(quib_target& t) {
  // After generic_vector, this fills every link slot refuse_linking refused, together with
  // check_relocs and hide_symbol. A vector built this way has no refusing link slot left except
  // the two howto lookups.
  generic_link_slots(t);
  t.relocated_section_contents = _quib_generic_relocated_contents;
  t.relax_section = _quib_generic_relax;
  t.create_link_table = _quib_generic_link_table_create;
  t.link_add_symbols = _quib_generic_link_add_symbols;
  t.section_already_linked = _quib_generic_section_already_linked;
  t.check_relocs = _quib_generic_check_relocs;
  t.hide_symbol = _quib_generic_hide_symbol;
  // simple_vector overwrites this generic collector with the ELF one afterwards; the plugin vector
  // keeps it.
  t.gc_sections = _quib_generic_gc;
  t.section_flags_match = _quib_generic_section_flags_check;
  t.merge_sections = _quib_generic_merge;
}

// The reading operations every ELF vector shares.
constexpr void elf_reading(quib_target& t) {
  // Runs in elf_vector after the generic defaults. sparc_vector later overwrites set_format_object
  // and new_section with its own versions.
  t.check_format_object = elf32_recognise_object;
  t.check_format_core = elf32_recognise_core;
  t.core_failing_command = elf32_core_failing_command;
  t.core_failing_signal = elf32_core_failing_signal;
  t.core_matches_executable = elf32_core_matches_executable;
  t.core_pid = elf32_core_pid;
  // Object creation for ELF is set here; elf_write_slots sets only the core and write-contents
  // side.
  t.set_format_object = elf_generic_new_object;
  t.new_section = elf_init_section_data;
  t.release_cached_info = elf_release_cached_info;
  t.print_private_file_data = elf_print_headers_private;
  t.symtab_upper_bound = elf_symtab_size_bound;
  t.read_symtab = elf_list_symbols;
  t.new_symbol = elf_new_symbol;
  t.print_symbol = elf_print_symbol_info;
  t.symbol_info = elf_symbol_info;
  t.symbol_version_string = elf_version_string_of_symbol;
  t.is_local_label_name = elf_local_label_p;
  t.relocs_upper_bound = elf_reloc_size_bound;
  t.read_relocs = elf_list_relocs;
  t.set_arch_mach = elf_set_machine;
  t.is_group_section = elf_section_in_group;
  t.group_name = elf_section_group_name;
  t.dynamic_symtab_upper_bound = elf_dynsym_size_bound;
  t.read_dynamic_symtab = elf_list_dynamic_symbols;
  t.dynamic_relocs_upper_bound = elf_dynreloc_size_bound;
  t.read_dynamic_relocs = elf_list_dynamic_relocs;
}

// The writing operations every ELF vector shares: core files, the object and
// core writers, synthetic PLT symbols, and the private data that follows a
// file when it is copied.
constexpr void elf_write_slots(quib_target& t) {
  // Creating a core file is possible only in the ELF vectors; every other vector keeps the
  // refusing default.
  t.set_format_core = elf_new_core_object;
  t.write_contents_object = elf_write_contents;
  t.write_contents_core = elf_write_core_contents;
  // This is the ELF replacement for the no-symbols synthetic table installed by generic_vector.
  t.synthetic_symtab = elf_make_plt_symbols;
  t.copy_private_file_data = elf_copy_private_file_fields;
  t.init_private_section_data = elf_init_section_private;
  t.copy_private_section_data = elf_copy_section_private;
  t.copy_private_header_data = elf_copy_header_private;
  t.copy_private_symbol_data = elf_copy_symbol_private;
}

// The ELF linker's operations every ELF vector shares: link-once sections, the
// check-relocations pass, SEC_MERGE, start/stop symbols and type copying (the
// vectors of no particular machine put the generic ones back where their
// generic table needs them).
constexpr void elf_linker_slots(quib_target& t) {
  // gc_sections from this group is also the collector simple_vector installs for the non-ELF
  // images.
  t.section_already_linked = elf_link_section_already_linked;
  t.check_relocs = elf_link_check_relocs;
  t.merge_sections = elf_link_merge_sections;
  t.define_start_stop = elf_link_define_start_stop;
  t.copy_link_symbol_type = elf_link_copy_symbol_type;
  t.gc_sections = elf_link_gc_sections;
  t.section_flags_match = elf_link_check_input_section_flags;
  t.hide_symbol = elf_link_target_hide_symbol;
}
// Bits the vectors allow that carry no meaning of their own.
constexpr uint32_t QUIB_F_SPARE_4 = 0x4, QUIB_F_SPARE_8 = 0x8, QUIB_F_SPARE_20 = 0x20, QUIB_F_SPARE_80 = 0x80;
// SPARE_10000 appears only in the ELF section mask, and SPARE_40 only in the two plain section
// masks.
constexpr uint32_t QUIB_SEC_SPARE_40 = 0x40, QUIB_SEC_SPARE_10000 = 0x10000;

// The file and section flags an ELF vector can carry.
constexpr uint32_t elf_allowed_file_flags =
    QUIB_F_HAS_RELOCS | QUIB_F_EXEC | QUIB_F_SPARE_4 | QUIB_F_SPARE_8 | QUIB_F_HAS_SYMS | QUIB_F_SPARE_20 |
    QUIB_F_DYNAMIC | QUIB_F_SPARE_80 | QUIB_F_PAGED | QUIB_F_COMPRESS | QUIB_F_DECOMPRESS | QUIB_F_COMPRESS_GABI |
    QUIB_F_CONVERT_COMMON | QUIB_F_STT_COMMON | QUIB_F_COMPRESS_ZSTD | QUIB_F_NO_SECTION_HEADERS;
// Pinning the OR of the named flags to a literal makes any change to a flag's value, or to this
// list, fail the build instead of silently changing what ELF vectors accept.
static_assert(elf_allowed_file_flags == 0xcec1ff);
constexpr uint32_t elf_allowed_section_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_RELOC | QUIB_SEC_READONLY |
                                               QUIB_SEC_CODE | QUIB_SEC_DATA | QUIB_SEC_HAS_CONTENTS |
                                               QUIB_SEC_DEBUGGING | QUIB_SEC_EXCLUDE | QUIB_SEC_SPARE_10000 |
                                               QUIB_SEC_SMALL_DATA | QUIB_SEC_MERGE | QUIB_SEC_STRINGS | QUIB_SEC_GROUP;
// This works the same way for the ELF section mask.
static_assert(elf_allowed_section_flags == 0x3c1a13f);

// The flags the simple formats can carry.
constexpr uint32_t plain_file_flags = QUIB_F_HAS_RELOCS | QUIB_F_EXEC | QUIB_F_SPARE_4 | QUIB_F_SPARE_8 |
                                      QUIB_F_HAS_SYMS | QUIB_F_SPARE_20 | QUIB_F_SPARE_80 | QUIB_F_PAGED;
// This is a subset of the ELF file mask without DYNAMIC, the compression flags, the common-symbol
// flags and NO_SECTION_HEADERS.
static_assert(plain_file_flags == 0x1bf);
// Worked example: 0x1ff - 0x1bf = 0x40, the only bit that QUIB_F_DYNAMIC adds over
// plain_file_flags. Only the plugin vector uses this mask.
constexpr uint32_t plain_file_flags_dynamic = plain_file_flags | QUIB_F_DYNAMIC;
static_assert(plain_file_flags_dynamic == 0x1ff);
constexpr uint32_t loaded_section_flags = QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS;
// This three-flag set is the whole section mask of ihex and the base of both plain masks.
static_assert(loaded_section_flags == 0x103);
constexpr uint32_t plain_section_flags =
    loaded_section_flags | QUIB_SEC_RELOC | QUIB_SEC_CODE | QUIB_SEC_DATA | QUIB_SEC_SPARE_40;
static_assert(plain_section_flags == 0x177);
constexpr uint32_t plain_section_flags_readonly =
    loaded_section_flags | QUIB_SEC_READONLY | QUIB_SEC_CODE | QUIB_SEC_DATA | QUIB_SEC_SPARE_40;
// The two plain masks differ only in RELOC versus READONLY; binary takes this one, and the other
// simple vectors take the RELOC one.
static_assert(plain_section_flags_readonly == 0x17b);

// probe_priority is 1 for the SPARC vectors and 2 for the generic ones. twin is null for SPARC,
// and elf32-little and elf32-big point at each other.
constexpr quib_target elf_vector(const char* name, uint32_t order, uint8_t priority, const quib_target* twin) {
  quib_target t = generic_vector(name, QUIB_FLAVOUR_ELF, order);
  t.set_relocs = _quib_generic_set_relocs;
  t.relocated_section_contents = _quib_generic_relocated_contents;
  // Only the common link layer is set here. final_link, create_link_table, link_add_symbols,
  // relax_section and the howto slots still refuse, so each vector below comes from sparc_vector
  // or generic_elf_vector, which fill them.
  common_link_slots(t);
  t.write_section_contents = elf_store_section_contents;
  t.headers_size = elf_header_size;
  t.allowed_file_flags = elf_allowed_file_flags;
  t.allowed_section_flags = elf_allowed_section_flags;
  // Archive member names use '/' padding with at most 15 characters, while the simple vectors use
  // ' ' and 16.
  t.member_name_pad = '/';
  t.member_name_max = 15;
  t.probe_priority = priority;
  t.twin = twin;
  t.nearest_line = elf_nearest_line;
  t.nearest_line_with_alt = elf_nearest_line_ex;
  t.find_line = elf_line_of_symbol;
  t.inliner_info = elf_inliner_info;
  // These four groups run after the generic defaults so they override them. elf_linker_slots runs
  // last, so its check_relocs and hide_symbol replace the refusals generic_vector set.
  archive_slots(t);
  elf_reading(t);
  elf_write_slots(t);
  elf_linker_slots(t);
  return t;
}

// The SPARC flavours differ only in their names and back-end records.
constexpr quib_target sparc_vector(const char* name, const elf_backend_hooks* record) {
  // All three SPARC vectors are big-endian with priority 1 and no twin.
  quib_target t = elf_vector(name, QUIB_ENDIAN_BIG, 1, nullptr);
  // The back-end record is the only input that differs among the three SPARC vectors.
  t.elf_backend = record;
  // The ELF final link replaces the refusal elf_vector leaves in this slot.
  t.final_link = quib_elf_final_link;
  // These two must follow elf_vector, whose elf_reading step would otherwise leave the generic ELF
  // versions in place.
  t.set_format_object = sparc_alloc_file_data;
  t.new_section = sparc_init_section_data;
  t.merge_private_file_data = sparc_merge_input_flags;
  t.howto_by_code = sparc_lookup_howto_code;
  t.howto_by_name = sparc_lookup_howto_name;
  t.link_add_symbols = elf_link_add_input_symbols;
  t.create_link_table = sparc_new_link_table;
  t.relax_section = sparc_prepare_relax;
  return t;
}

// The text formats (S-records, Verilog, Tektronix hex) and raw binary and Intel Hex.
// Their images are made from ELF objects, whose sections are collected by
// the ELF rules whatever the output.
constexpr quib_target simple_vector(const char* name, uint32_t flavour) {
  // QUIB_ENDIAN_UNKNOWN makes set_orders install the big-endian accessors while recording the
  // order as unknown.
  quib_target t = generic_vector(name, flavour, QUIB_ENDIAN_UNKNOWN);
  t.allowed_file_flags = plain_file_flags;
  t.allowed_section_flags = plain_section_flags;
  // The pad and length here are the archive member-name settings of every simple vector.
  t.member_name_pad = ' ';
  t.member_name_max = 16;
  // Binary later raises this to 255; the other simple vectors keep 0.
  t.probe_priority = 0;
  generic_linking(t);
  t.gc_sections = elf_link_gc_sections;
  return t;
}

// The ELF vectors of no particular machine link into a generic table.
constexpr quib_target generic_elf_vector(const char* name, uint32_t order, const quib_target* twin) {
  // Priority 2 sets the two generic ELF vectors apart from SPARC's 1.
  quib_target t = elf_vector(name, order, 2, twin);
  // Running after elf_vector, this puts the generic define_start_stop and copy_link_symbol_type
  // back over the ELF ones from elf_linker_slots and fills final_link.
  generic_link_slots(t);
  t.create_link_table = _quib_generic_link_table_create;
  t.relax_section = _quib_generic_relax;
  // The generic ELF back-end record is shared by both byte orders.
  t.elf_backend = &elf32_generic_backend;
  t.merge_private_file_data = _quib_stub_merge_private_true;
  t.howto_by_code = _quib_default_howto_for_code;
  t.howto_by_name = _quib_norelocs_howto_by_name;
  t.link_add_symbols = elf32_gen_add_symbols;
  return t;
}

// Plain S-records and symbolsrec differ only in recognition and writing.
constexpr quib_target make_srec(const char* name, quib_cleanup (*check)(quib*), bool (*write)(quib*)) {
  // Only the recogniser and the object writer differ between srec and symbolsrec; every other slot
  // comes from this body.
  quib_target t = simple_vector(name, QUIB_FLAVOUR_SREC);
  t.check_format_object = check;
  t.set_format_object = srec_op_set_format_object;
  t.write_contents_object = write;
  t.read_section_contents = srec_op_read_section_contents;
  t.symtab_upper_bound = _quib_generic_symtab_upper_bound;
  t.read_symtab = srec_op_read_symtab;
  t.print_symbol = srec_op_print_symbol;
  t.symbol_info = _quib_generic_symbol_info;
  t.set_arch_mach = srec_op_set_arch_mach;
  t.write_section_contents = srec_op_write_section_contents;
  t.headers_size = _quib_stub_return_zero;
  return t;
}

// Besides the srec-like slots, tekhex supplies its own new_symbol; every other vector here except
// ELF and plugin keeps the generic one.
constexpr quib_target make_tekhex() {
  quib_target t = simple_vector("tekhex", QUIB_FLAVOUR_TEKHEX);
  t.check_format_object = tekhex_op_check_format;
  t.set_format_object = tekhex_op_set_format_object;
  t.write_contents_object = tekhex_write_object_contents;
  t.read_section_contents = tekhex_op_read_section_contents;
  t.symtab_upper_bound = _quib_generic_symtab_upper_bound;
  t.read_symtab = tekhex_op_read_symtab;
  t.new_symbol = tekhex_op_new_symbol;
  t.print_symbol = tekhex_op_print_symbol;
  t.symbol_info = _quib_generic_symbol_info;
  t.set_arch_mach = tekhex_op_set_arch_mach;
  t.write_section_contents = tekhex_op_write_section_contents;
  t.headers_size = _quib_stub_return_zero;
  return t;
}

// Write only: no reader, no archives, no symbols.  A link into it runs the
// generic linker as the other images do.
constexpr quib_target make_verilog() {
  // All four check_format slots stay at wrong-format, and the generic linking from simple_vector
  // stays in place.
  quib_target t = simple_vector("verilog", QUIB_FLAVOUR_VERILOG);
  // These refusals take back the archive creation and writing that generic_vector allows.
  t.set_format_archive = _quib_stub_invalid_operation;
  t.write_contents_archive = _quib_stub_invalid_operation;
  t.symtab_upper_bound = _quib_stub_invalid_minus_one;
  // This also replaces the generic minisymbol readers that simple_vector inherited.
  no_symbols(t);
  t.set_format_object = verilog_op_set_format_object;
  t.write_section_contents = verilog_op_write_section_contents;
  t.write_contents_object = verilog_op_write_contents;
  t.set_arch_mach = verilog_op_set_arch_mach;
  return t;
}

constexpr quib_target make_binary() {
  quib_target t = simple_vector("binary", QUIB_FLAVOUR_UNKNOWN);
  // Binary accepts QUIB_F_EXEC alone among the file flags.
  t.allowed_file_flags = QUIB_F_EXEC;
  t.allowed_section_flags = plain_section_flags_readonly;
  // This matches the plugin vector's 255, the highest value used here.
  t.probe_priority = 255;
  t.set_format_archive = _quib_stub_invalid_operation;
  t.write_contents_archive = _quib_stub_invalid_operation;
  // Sections are written at once at their file positions; closing has nothing left to do.
  t.write_contents_object = _quib_stub_true;
  // This repeats the generic_vector default.
  t.print_symbol = _quib_nosymbols_print_symbol;
  t.check_format_object = binary_op_check_format;
  t.set_format_object = binary_op_set_format_object;
  t.symtab_upper_bound = binary_op_symtab_upper_bound;
  t.read_symtab = binary_op_read_symtab;
  t.symbol_info = binary_op_symbol_info;
  t.write_section_contents = binary_op_write_section_contents;
  return t;
}

constexpr quib_target make_ihex() {
  quib_target t = simple_vector("ihex", QUIB_FLAVOUR_IHEX);
  // ihex accepts no file flags, and only the three loaded section flags.
  t.allowed_file_flags = 0;
  t.allowed_section_flags = loaded_section_flags;
  // ihex uses the no-symbols upper-bound filler rather than the refusing default that verilog
  // keeps.
  t.symtab_upper_bound = _quib_nosymbols_upper_bound_zero;
  no_symbols(t);
  // The no-symbols local-label test replaces the generic one only in this vector.
  t.is_local_label_name = _quib_nosymbols_is_local_label;
  t.check_format_object = ihex_op_check_format;
  t.set_format_object = ihex_op_set_format_object;
  t.write_contents_object = ihex_op_write_contents;
  t.read_section_contents = ihex_read_section;
  t.set_arch_mach = ihex_op_set_arch_mach;
  t.write_section_contents = ihex_op_write_section_contents;
  return t;
}

constexpr quib_target make_plugin() {
  // Built from generic_vector rather than simple_vector, so it keeps the generic gc_sections and
  // uses little-endian accessors.
  quib_target t = generic_vector("plugin", QUIB_FLAVOUR_UNKNOWN, QUIB_ENDIAN_LITTLE);
  t.allowed_file_flags = plain_file_flags_dynamic;
  t.allowed_section_flags = plain_section_flags;
  t.member_name_pad = '/';
  t.member_name_max = 15;
  t.probe_priority = 255;
  // The plugin vector cannot create or write objects, although archives are still readable and
  // writable through archive_slots.
  t.set_format_object = _quib_stub_invalid_operation;
  t.write_contents_object = _quib_stub_invalid_operation;
  t.check_format_object = quib_plugin_op_check_format;
  t.symtab_upper_bound = quib_plugin_op_symtab_upper_bound;
  t.read_symtab = quib_plugin_op_read_symtab;
  t.new_symbol = quib_plugin_op_new_symbol;
  t.symbol_info = _quib_generic_symbol_info;
  t.print_symbol = quib_plugin_op_print_symbol;
  t.core_pid = quib_plugin_op_core_pid;
  t.core_failing_signal = quib_plugin_op_core_failing_signal;
  t.core_failing_command = quib_plugin_op_core_failing_command;
  t.print_private_file_data = quib_plugin_op_print_private_file_data;
  t.copy_private_symbol_data = quib_plugin_op_copy_private_symbol_data;
  t.copy_private_section_data = quib_plugin_op_copy_private_section_data;
  t.copy_private_file_data = quib_plugin_op_copy_private_file_data;
  // The executable match is generic, while the other three core queries come from the plugin
  // module.
  t.core_matches_executable = _quib_generic_core_matches_executable;
  // generic_linking does not touch headers_size, so the plugin's own header size set next is not
  // overwritten.
  archive_slots(t);
  generic_linking(t);
  t.headers_size = quib_plugin_op_headers_size;
  return t;
}

}  // namespace

// constinit requires each builder call to finish at compile time, so the vectors exist before any
// dynamic initialisation runs.
constinit const quib_target quib_elf32_sparc_vec = sparc_vector("elf32-sparc", &elf32_sparc_backend);
// The address of quib_elf32_big_vec is a constant expression even before its definition, which
// lets the two generic ELF vectors name each other as twins.
constinit const quib_target quib_elf32_little_vec =
    generic_elf_vector("elf32-little", QUIB_ENDIAN_LITTLE, &quib_elf32_big_vec);
constinit const quib_target quib_elf32_big_vec =
    generic_elf_vector("elf32-big", QUIB_ENDIAN_BIG, &quib_elf32_little_vec);
// Both S-record vectors share make_srec and differ only in the recogniser and writer they pass.
constinit const quib_target quib_srec_vec = make_srec("srec", srec_op_check_format, srec_op_write_contents);
constinit const quib_target quib_symbolsrec_vec =
    make_srec("symbolsrec", symbolsrec_op_check_format, symbolsrec_op_write_contents);
// Verilog's output settings are not fields of the vector; the state reset restores them as
// globals.
constinit const quib_target quib_verilog_vec = make_verilog();
constinit const quib_target quib_tekhex_vec = make_tekhex();
constinit const quib_target quib_binary_vec = make_binary();
constinit const quib_target quib_ihex_vec = make_ihex();
constinit const quib_target quib_plugin_vec = make_plugin();
// sol2 and vxworks differ from elf32-sparc only in name and back-end record.
constinit const quib_target quib_elf32_sparc_sol2_vec = sparc_vector("elf32-sparc-sol2", &elf32_sparc_sol2_backend);
constinit const quib_target quib_elf32_sparc_vxworks_vec =
    sparc_vector("elf32-sparc-vxworks", &elf32_sparc_vxworks_backend);

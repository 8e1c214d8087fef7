// The library's main module: initialisation, and the small public operations
// on a whole file that belong to no one format (relocation access, flags, the
// start address, small-data settings, printing addresses, page sizes, demangling).
#pragma once
#include <cstdint>
#include <cstdio>

struct elf_backend_hooks;
struct quib;
struct quib_section;
struct quib_symbol;
struct quib_reloc;
struct quib_link_context;

// The interface version the front end compares with the one it was built for.
constexpr uint32_t QUIB_INTERFACE_VERSION = 280;

uint32_t quib_library_init();

// Puts the library's process-wide state back as it is at start-up: the error
// state and message handlers, reserved descriptor identifiers, the next section
// identifier, the lock hooks,
// the default hash table size, the once-a-run warnings, the S-record and
// Verilog writer settings, and the target registry and default target.  For
// the program's start and for tests; no descriptor may be open across it.
void quib_state_reset();
// The pieces of it that live in the modules.
void _quib_descriptor_ids_reset();
void _quib_section_ids_reset();
void _quib_lock_hooks_reset();
void _quib_hash_default_size_reset();
void _quib_archive_write_state_reset();
void _quib_targets_reset();

int64_t quib_section_reloc_bound(quib* file, quib_section* section);
int64_t quib_section_relocs_read(quib* file, quib_section* section, quib_reloc** array, quib_symbol** symbols);
bool quib_file_flags_set(quib* file, uint32_t flags);
// The file flags the file's vector can carry (0 without a vector).
uint32_t quib_file_allowed_flags(const quib* file);
uint32_t quib_file_arch_size(const quib* file);
// The name of the file's vector, "unknown" without one.
const char* quib_file_target_name(const quib* file);
bool quib_file_is_elf(const quib* file);
int32_t quib_file_sign_extends_vma(const quib* file);
bool quib_file_set_start(quib* file, uint64_t address);
uint32_t quib_file_gp_size(const quib* file);
void quib_file_set_gp_size(quib* file, uint32_t size);
uint64_t quib_file_gp_value(const quib* file);
void _quib_set_gp_value(quib* file, uint64_t value);
void quib_file_set_gp_value(quib* file, uint64_t value);
uint64_t quib_parse_vma(const char* text, const char** end, int base);
bool quib_add_program_header_request(quib* file, uint32_t type, bool flags_valid, uint32_t flags, bool address_valid,
                                     uint64_t address, bool includes_file_header, bool includes_program_headers,
                                     uint32_t count, quib_section** sections);
// Writes the address at the file's width; buffer holds at least 17 bytes.
void quib_format_vma(const quib* file, char* buffer, uint64_t value);
void quib_print_vma(quib* file, FILE* stream, uint64_t value);
bool quib_alt_machine_code(quib* file, int32_t which);
uint64_t quib_target_max_page_size(const char* target_name);
uint64_t quib_target_common_page_size(const char* target_name);
// The data byte order of a target named by name, QUIB_ENDIAN_UNKNOWN for none.
uint32_t quib_target_data_order(const char* target_name);
// The page sizes of an ELF back-end record (maximum, else common); provided by the ELF module.
uint64_t _quib_elf_backend_page_size(const elf_backend_hooks* backend, bool maximum);
// Whether an ELF back-end record sign-extends addresses (1) or not (0);
// provided by the ELF module.
int32_t _quib_elf_backend_sign_extends(const elf_backend_hooks* backend);
// Sets an ELF file's header machine to its back end's primary code (which 0)
// or first or second alternative (1, 2); false for another which or an
// alternative of 0.  Provided by the ELF module.
bool _quib_elf_set_machine_code(quib* file, int32_t which);
// Where an ELF file keeps its small-data size limit and base value; both null
// until the file has ELF data.  Provided by the ELF module.
struct elf_small_data {
  uint32_t* size = nullptr;
  uint64_t* value = nullptr;
};
elf_small_data _quib_elf_small_data(const quib* file);
// Demangles with the library's conventions (leading character, '.'/'$' prefix,
// version suffix); a heap text, or null when the name does not demangle.
char* quib_demangle_name(const quib* file, const char* name, uint32_t options);
quib_link_context* quib_elf_output_link_context(quib* file);
// The link context an ELF output's writer data keeps, or null; provided by the ELF module.
quib_link_context* _quib_elf_writer_link_context(quib* file);

// Reads an ELF image from a process's memory through read (address, buffer,
// length) -> 0 or a host error number, for the template's ELF vector; the new
// file's load base goes to *load_base.  Null with the error code set.
using quib_memory_read_fn = int (*)(uint64_t address, uint8_t* buffer, uint64_t length);
quib* quib_elf_from_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                                 quib_memory_read_fn read);
// The template's ELF back end reads the image; provided by the ELF module.
quib* _quib_elf_read_memory_image(quib* templ, uint64_t ehdr_address, uint64_t size_hint, uint64_t* load_base,
                                  quib_memory_read_fn read);

// Appends one program-header request of a script (PHDRS) to an ELF output's
// segment plan; provided by the ELF module.  False when it cannot be recorded.
bool _quib_elf_add_segment_request(quib* file, uint32_t type, bool flags_valid, uint32_t flags, bool address_valid,
                                   uint64_t address, bool includes_file_header, bool includes_program_headers,
                                   uint32_t count, quib_section** sections);

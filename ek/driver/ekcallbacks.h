// The front end's answers to the object library during a link: the table of
// link client operations, the handlers installed into the library's error and
// assertion reporting, and the name tables the command line fills for it
// (kept, traced, wrapped and ignored-undefined symbols).
#pragma once
#include <cstdint>

struct quib;
struct quib_section;
struct quib_link_context;
struct quib_link_sym;

extern const struct quib_link_client_ops ek_link_client_ops;

// Installs ek_error_hook and ek_assert_hook, keeping the library's own handlers.
void ek_install_library_hooks();

// The name tables the options fill; false after a fatal message (a table
// that cannot be made or take the name).
bool ek_add_trace_symbol(const char* name);              // -y, --trace-symbol
bool ek_add_wrap_symbol(const char* name);               // --wrap
bool ek_add_ignored_undefined(const char* name);         // --ignore-unresolved-symbol
bool ek_read_retain_symbols_file(const char* filename);  // --retain-symbols-file

// Forgets the name tables and the state kept between callbacks (start of a link).
void ek_callbacks_reset();

// The client operations, by their own names (the table holds these).
bool ek_include_archive_member(quib_link_context* link, quib* member, const char* name, quib** member_out);
void multiple_definition(quib_link_context* link, quib_link_sym* entry, quib* file, quib_section* section,
                         uint64_t value);
void ek_common_conflict(quib_link_context* link, quib_link_sym* entry, quib* file, uint32_t kind, uint64_t size);
void ek_add_set_element(quib_link_context* link, quib_link_sym* entry, uint32_t reloc_code, quib* file,
                        quib_section* section, uint64_t value);
void ek_constructor_entry(quib_link_context* link, bool is_constructor, const char* name, quib* file,
                          quib_section* section, uint64_t value);
void ek_warning(quib_link_context* link, const char* text, const char* name, quib* file, quib_section* section,
                uint64_t address);
void ek_undefined_reference(quib_link_context* link, const char* name, quib* file, quib_section* section,
                            uint64_t address, bool is_error);
void reloc_overflow(quib_link_context* link, quib_link_sym* entry, const char* name, const char* reloc_name,
                    int64_t addend, quib* file, quib_section* section, uint64_t address);
void ek_dangerous_reloc(quib_link_context* link, const char* message, quib* file, quib_section* section,
                        uint64_t address);
void ek_reloc_to_omitted_symbol(quib_link_context* link, const char* name, quib* file, quib_section* section,
                                uint64_t address);
bool ek_symbol_notice(quib_link_context* link, quib_link_sym* entry, quib_link_sym* real_entry, quib* file,
                      quib_section* section, uint64_t value, uint32_t flags);

struct ek_run;
// Makes (make) or frees the part of the link's record this module owns.
void ek_callbacks_run_part(ek_run* run, bool make);

// The output and input vectors' link operations as the front end calls them:
// one public entry per slot, so that callers outside the library never reach
// into a descriptor's vector themselves.
#include "quib/core/library.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/link/linker.h"

// Each wrapper below forwards to one slot of a target vector; these three only read plain fields
// of the file's own vector, with the leading character narrowed to char.
uint32_t quib_file_flavour(const quib* file) { return file->target->flavour; }
uint32_t quib_file_data_order(const quib* file) { return file->target->data_order; }
char quib_file_leading_char(const quib* file) { return static_cast<char>(file->target->leading_char); }
// Dispatches through the file's own vector, whose slot receives the file itself as its first
// argument.
bool quib_file_set_arch_mach(quib* file, int32_t arch, uint32_t machine) {
  return file->target->set_arch_mach(file, arch, machine);
}
quib_link_table* quib_link_create_table(quib* output) { return output->target->create_link_table(output); }
bool quib_link_add_file_symbols(quib* file, quib_link_context* link) {
  return file->target->link_add_symbols(file, link);
}
// The output's vector decides, yet its slot receives the input file and section and never the
// output file.
bool quib_link_section_already_linked(quib* output, quib* file, quib_section* section, quib_link_context* link) {
  return output->target->section_already_linked(file, section, link);
}
// Likewise the output's vector merges the input's private data; the output file is not passed to
// the slot.
bool quib_link_merge_private_data(quib* output, quib* input, quib_link_context* link) {
  return output->target->merge_private_file_data(input, link);
}
bool quib_link_gc_sections(quib* output, quib_link_context* link) { return output->target->gc_sections(output, link); }
bool quib_link_merge_sections(quib* output, quib_link_context* link) {
  return output->target->merge_sections(output, link);
}
// The name and section go to the output vector's slot; the output file itself is not passed along.
quib_link_sym* quib_link_define_start_stop(quib* output, quib_link_context* link, const char* name,
                                           quib_section* section) {
  return output->target->define_start_stop(link, name, section);
}
bool quib_link_final(quib* output, quib_link_context* link) { return output->target->final_link(output, link); }
// Copying runs through the input file's vector rather than the output's, and the slot receives
// both files and both sections.
bool quib_copy_private_section_data(quib* in_file, quib_section* in_section, quib* out_file,
                                    quib_section* out_section) {
  return in_file->target->copy_private_section_data(in_file, in_section, out_file, out_section);
}
quib_symbol* quib_file_new_symbol(quib* file) { return file->target->new_symbol(file); }
bool quib_copy_private_file_data(quib* in, quib* out) { return in->target->copy_private_file_data(in, out); }

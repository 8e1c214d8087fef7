// The ELF final link end to end at library level: SPARC objects made by
// llvm-mc and clang are added to an ELF link table, placed into output
// sections with link orders as the front end would, and linked into an
// executable (run under qemu-sparc) or a relocatable object (checked with
// llvm-readelf and linked again); COMDAT duplicates, references into discarded
// sections, symbol stripping, unique local names and hostile relocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/reloc.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"
#include "quib/elf/elf-strtab.h"
#include "quib/elf/elf-write.h"
#include "quib/elflink/elflink-final.h"
#include "quib/elflink/elflink.h"
#include "quib/link/linker.h"
#include "quib/sparc/elf32-sparc.h"
#include "quib/sparc/elfxx-sparc.h"
#include "tests/quib/link_client_fake.h"
#include "testutil.h"

using linktest::record;
using strings = std::vector<std::string>;

namespace {

// Message text with the scratch folder dropped from file names.
std::string without_dirs(std::string text) {
  // Each pass removes one scratch path, from just after the space before it up to and including
  // the slash that ends the folder following "/scratch/" (9 characters long), leaving the bare
  // file name. For example, "in /tmp/scratch/elflink-final/user.o" becomes "in user.o". If no
  // space precedes the path, rfind returns npos and npos + 1 wraps to 0, so the cut starts at the
  // beginning of the text.
  for (size_t at; (at = text.find("/scratch/")) != std::string::npos;) {
    size_t start = text.rfind(' ', at) + 1, end = text.find('/', at + 9);
    text.erase(start, end + 1 - start);
  }
  return text;
}

// The library's own messages (formats and arguments) for the length of a test.
struct report_capture {
  // One vector serves every capture, because the handler is a plain function pointer and has no
  // object to hold state.
  static strings& lines() {
    static strings l;
    return l;
  }
  // Each message is stored as rendered by linktest::render. The tests expect that form to be the
  // format string, followed by its arguments each separated by " | ", with scratch folders
  // removed.
  static void handler(const char* format, quib_msg_args args) {
    lines().push_back(without_dirs(linktest::render(format, args)));
  }
  quib_error_handler previous;
  // Clearing on construction means each test sees only messages raised while its capture lives.
  // The previous handler is saved so that the destructor can put it back. The tests therefore
  // create the capture before begin(), so that messages from opening and linking are caught.
  report_capture() {
    lines().clear();
    previous = quib_replace_error_handler(handler);
  }
  ~report_capture() { quib_replace_error_handler(previous); }
};

// The client's error messages recorded so far.
strings client_errors() {
  // Only the recorded client calls that start with "error " are kept, and their file paths are
  // shortened the same way as library messages.
  strings r;
  for (auto& c : record().calls)
    if (c.rfind("error ", 0) == 0) r.push_back(without_dirs(c));
  return r;
}

std::string fixture(const char* name) { return std::string(EK_FIXTURE_DIR) + "/elflink/" + name; }

// Walks through indirect and warning entries to the entry they finally lead to. A null entry stays
// null.
elf_link_sym* follow(elf_link_sym* e) {
  while (e && (e->state == QUIB_LINK_INDIRECT || e->state == QUIB_LINK_WARNING))
    e = static_cast<elf_link_sym*>(e->link_target);
  return e;
}

// The back end's relocation step for the tests: absolute and pc-relative
// SPARC fields against their symbols' output addresses (no PLT or GOT in a
// static link, so a PLT call is a plain call).  Relocatable output is left to
// the re-targeting of the final link.
bool test_relocate_section(quib* output, quib_link_context* link, quib* input, quib_section* section, uint8_t* contents,
                           elf_irela* relocs, elf_isym* local_syms, quib_section** local_sections) {
  // With relocatable output the contents are left untouched and success is returned.
  if (link->output_kind == QUIB_OUTPUT_RELOCATABLE) return true;
  elf_file_data* d = elf_data(input);
  // sh_info of an ELF symbol table is the index of the first non-local symbol. Indices below it
  // are locals, which are read from local_syms. Indices at or above it are globals, found at
  // link_symbols[index - locals] as recorded by add_symbols.
  uint32_t locals = d->symtab_hdr.sh_info;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    elf_irela* r = &relocs[i];
    uint32_t type = elf32_get_r_type(r->r_info);
    uint64_t index = elf32_get_r_sym(r->r_info);
    if (type == R_SPARC_NONE) continue;
    // A static link has no PLT, so a PLT call is resolved as a direct 30-bit word-displacement
    // call.
    if (type == R_SPARC_WPLT30) type = R_SPARC_WDISP30;
    const reloc_howto* howto = sparc_lookup_howto_type(input, type);
    // A relocation type that the SPARC table does not know fails the whole section.
    if (!howto) return false;
    uint64_t value = 0;
    // Symbol index 0 is the null symbol, so value stays 0 and only the addend is applied.
    if (index != 0 && index < locals) {
      quib_section* sec = local_sections[index];
      // The section pointer is passed by address, so elf_local_sym_reloc_value can change which
      // section is used for the symbol.
      value = elf_local_sym_reloc_value(output, &local_syms[index], &sec, r);
    } else if (index != 0) {
      // For example, with 10 locals a relocation naming symbol 12 reads link_symbols[2]. follow()
      // then skips any indirection.
      elf_link_sym* e = follow(d->link_symbols[index - locals]);
      // The output address is the symbol's offset in its input section, plus that section's place
      // in the output section, plus the output section's vma. For example, add_to is at offset 0
      // of prog_b's .text, which sits at 0x10 + 0x3c = 0x4c in .text at 0x10100, giving 0x1014c.
      // An undefined symbol is reported to the client and then relocated with value 0.
      if (e->state == QUIB_LINK_DEFINED || e->state == QUIB_LINK_DEFWEAK)
        value = e->value + e->section->output_offset + e->section->output_section->vma;
      else if (e->state == QUIB_LINK_UNDEFINED && link->client_ops->undefined_reference)
        link->client_ops->undefined_reference(link, e->string, input, section, r->r_offset, true);
    }
    // Any status other than QUIB_RS_OK, such as an overflowing field, fails the section and so the
    // link.
    if (_quib_link_relocate_at(howto, input, section, contents, r->r_offset, value, r->r_addend) != QUIB_RS_OK)
      return false;
  }
  return true;
}

// The SPARC vector with the test's relocation step, and without the back
// end's finishing of PLT and GOT, which needs the SPARC link table.
struct test_vectors {
  // These are copies, so the global SPARC hooks and vector stay unchanged. vec.elf_backend points
  // into this same object, which is why copying is deleted: a copied vector would still point at
  // the original object's hooks.
  elf_backend_hooks backend = elf32_sparc_backend;
  quib_target vec = quib_elf32_sparc_vec;
  test_vectors() {
    backend.relocate_section = test_relocate_section;
    backend.dynamic_symbol_record = nullptr;
    backend.finish_dynamic_tags = nullptr;
    backend.finish_plt = nullptr;
    backend.finish_got = nullptr;
    vec.elf_backend = &backend;
  }
  test_vectors(const test_vectors&) = delete;
};

// Input sections whose names start with prefix are gathered, in input order, into the output
// section named output.
struct section_rule {
  const char* output;
  const char* prefix;
};

// A link of SPARC objects: inputs, output sections and link orders set up the
// way the front end does it, then the ELF final link.
class ElfFinalLink : public ::testing::Test {
 protected:
  linktest::record_scope rs;
  test_vectors vecs;
  // Zero-initialised here. SetUp fills in the client, and begin() fills in the output and link
  // table for each link.
  quib_link_context link{};
  quib* out = nullptr;
  std::string dir, path;
  std::vector<quib*> inputs;
  std::map<std::string, quib*> group_owner;  // signature -> the input whose copy is kept
  // Counts the outputs and patched files, so that each gets a unique numbered name within the
  // scratch folder.
  int outputs = 0;

  // The error code is cleared so that the checks of quib_error_code() see only what this test's
  // links set.
  void SetUp() override {
    dir = ektest::scratch_dir("elflink-final");
    ASSERT_FALSE(dir.empty());
    link.client_ops = &linktest::recording_ops();
    quib_set_error(QUIB_ERR_NONE);
  }
  void TearDown() override { close_all(); }

  // The link table is released before the output is closed, and the output is closed without
  // writing. Inputs are closed newest first. first_input is reset so that the context never points
  // at closed files. begin() calls this too, so each link starts from nothing.
  void close_all() {
    if (out) {
      if (out->link_table) out->link_table->release_fn(out);
      quib_close_without_writing(out);
      out = nullptr;
    }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) quib_close_file(*it);
    inputs.clear();
    group_owner.clear();
    link.first_input = nullptr;
  }

  // A new output and link table for the kind of link.
  void begin(quib_output_kind kind, const char* name) {
    close_all();
    // For example, the first output named "prog" is written as "<dir>/0-prog".
    path = dir + "/" + std::to_string(outputs++) + "-" + name;
    out = quib_open_for_writing(path.c_str(), "elf32-sparc");
    ASSERT_NE(nullptr, out);
    // Replacing the target makes the final link use test_relocate_section and the trimmed back-end
    // hooks.
    out->target = &vecs.vec;
    ASSERT_TRUE(quib_format_set(out, QUIB_FORMAT_OBJECT));
    ASSERT_TRUE(quib_arch_set_by_number(out, QUIB_ARCH_SPARC, 0));
    link.output_kind = kind;
    // Executables discard duplicate group members through resolve_groups. Relocatable output keeps
    // the groups, which place_groups lays out.
    link.resolve_section_groups = kind != QUIB_OUTPUT_RELOCATABLE;
    link.output = out;
    link.max_page_size = 0x10000;
    // Executable and paged output make segment planning in final_link lay out loadable segments.
    if (kind != QUIB_OUTPUT_RELOCATABLE) out->flags |= QUIB_F_EXEC | QUIB_F_PAGED;
    link.link_table = elf_link_table_create(out);
    ASSERT_NE(nullptr, link.link_table);
  }

  // Opens the file, appends it to the input chain in order, and enters its global symbols. On a
  // failed open nothing is added and null is returned.
  quib* add_input(const std::string& file) {
    quib* in = quib_open_for_reading(file.c_str(), "elf32-sparc");
    EXPECT_NE(nullptr, in) << file;
    if (!in) return nullptr;
    inputs.push_back(in);
    EXPECT_TRUE(quib_format_check(in, QUIB_FORMAT_OBJECT)) << file;
    in->next_input = nullptr;
    // The previous last input links forward to this one, so next_input follows the order of the
    // add_input calls.
    if (inputs.size() > 1) inputs[inputs.size() - 2]->next_input = in;
    link.first_input = inputs[0];
    add_symbols(in);
    return in;
  }

  // Enters the input's global symbols into the table and records them on the input.
  void add_symbols(quib* in) {
    elf_file_data* d = elf_data(in);
    // Symbol count is table size over entry size. locals is sh_info, so only indices from locals
    // upward are globals.
    uint64_t total = d->symtab_hdr.sh_size / d->symtab_hdr.sh_entsize;
    uint32_t locals = d->symtab_hdr.sh_info;
    elf_isym* syms = quib_elf_get_elf_syms(in, &d->symtab_hdr, total, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, syms);
    // One zeroed slot per global symbol, plus one more, indexed by symbol index minus locals.
    d->link_symbols = static_cast<elf_link_sym**>(quib_pool_zalloc(in, (total - locals + 1) * sizeof(elf_link_sym*)));
    for (uint64_t i = locals; i < total; i++) {
      const elf_isym& s = syms[i];
      const char* name = elf_section_string(in, d->symtab_hdr.sh_link, s.st_name);
      quib_section* sec;
      // The ELF special indices map to the library's own undefined, absolute and common sections.
      // Any other index must name a real section, or the test fails.
      if (s.st_shndx == SHN_UNDEF)
        sec = quib_und_section;
      else if (s.st_shndx == SHN_ABS)
        sec = quib_abs_section;
      else if (s.st_shndx == SHN_COMMON)
        sec = quib_com_section;
      else
        sec = elf_section_from_index(in, s.st_shndx);
      ASSERT_NE(nullptr, sec) << name;
      bool weak = elf_st_bind(s.st_info) == STB_WEAK;
      quib_link_sym* slot = nullptr;
      bool common = sec == quib_com_section;
      // For a common symbol the size is passed as the value, and the alignment is handled below.
      // slot receives the table entry, whether it is new or already existed.
      ASSERT_TRUE(_quib_generic_link_add_one_symbol(&link, in, name, weak ? QUIB_SYM_WEAK : QUIB_SYM_GLOBAL, sec,
                                                    common ? s.st_size : s.st_value, nullptr, false, false, &slot))
          << name;
      auto* e = static_cast<elf_link_sym*>(slot);
      e->not_elf = 0;
      // An undefined reference marks the entry as referenced by an object. It counts as a strong
      // reference only when it is not weak.
      if (quib_is_und_section(sec)) {
        e->obj_ref = 1;
        if (!weak) e->obj_ref_strong = 1;
      } else if (common && e->state == QUIB_LINK_COMMON) {
        // An ELF common carries its alignment in its value.
        e->obj_def = 1;
        e->elf_type = elf_st_type(s.st_info);
        e->sym_size = s.st_size;
        // OR-ing in bit 31 keeps the count of trailing zeros at most 31 and defined for a value of
        // 0. For example, ".comm buf, 24, 8" has st_value 8, which gives alignment power 3.
        e->common_info->alignment_power = static_cast<uint32_t>(__builtin_ctzll(s.st_value | 1u << 31));
      } else {
        e->obj_def = 1;
        // Type and size are taken only when this input's section is the one the entry ended up
        // defined in, so a definition that lost to an earlier one does not overwrite them.
        if (e->section == sec) {
          e->elf_type = elf_st_type(s.st_info);
          e->sym_size = s.st_size;
        }
      }
      // The low two bits of st_other hold the visibility. They are replaced with this input's
      // visibility, and the other bits are kept.
      e->st_other = static_cast<uint8_t>((e->st_other & ~3u) | elf_st_visibility(s.st_other));
      // Recorded at the same index that test_relocate_section computes, index - locals.
      d->link_symbols[i - locals] = e;
    }
    // The symbol buffer is only needed while entering the symbols, and it is released here with
    // free.
    free(syms);
  }

  // Group members whose signature an earlier input already holds are discarded
  // and point at the kept copy.
  void resolve_groups(quib* in) {
    // Group headers themselves are skipped, as are sections that belong to no group or whose group
    // has no signature name.
    for (quib_section* s = in->first_section; s; s = s->next) {
      elf_section_info* info = elf_section_data(s);
      if (info->own_hdr.sh_type == SHT_GROUP || !elf_section_extra(info).group_section ||
          !elf_section_extra(info).group_name.name)
        continue;
      std::string signature = elf_section_extra(info).group_name.name;
      // emplace inserts only for a new signature, so the first input holding a signature owns it.
      // A later input's member gets the absolute section as its output section, meaning it is
      // discarded, and it records the owner's section of the same name. For example, user.o's
      // .text.dup points at keep.o's .text.dup.
      auto [it, first] = group_owner.emplace(signature, in);
      if (first || it->second == in) continue;
      s->output_section = quib_abs_section;
      quib_section_set_extra(s, &quib_section_extra::kept_section, quib_section_by_name(it->second, s->name));
    }
  }

  // Places the inputs' sections into output sections by name prefix, in input order.
  // Relocatable output keeps the groups: each kept group section and each
  // member gets an output section of its own, with the group data copied.
  void place_groups() {
    for (quib* in : inputs) {
      for (quib_section* s = in->first_section; s; s = s->next) {
        elf_section_info* info = elf_section_data(s);
        // Sections already placed, including members marked as discarded by resolve_groups, are
        // passed over. So are sections outside any group.
        if (s->output_section || (info->own_hdr.sh_type != SHT_GROUP && !elf_section_extra(info).group_section))
          continue;
        // Relocation sections get no output of their own here.
        if (info->own_hdr.sh_type == SHT_REL || info->own_hdr.sh_type == SHT_RELA) continue;
        // A group header whose member pointed to by group_next was discarded is discarded as well,
        // so no header for a dropped copy is written.
        if (info->own_hdr.sh_type == SHT_GROUP && elf_section_extra(info).group_next &&
            elf_section_extra(info).group_next->output_section == quib_abs_section) {
          s->output_section = quib_abs_section;
          continue;
        }
        quib_section* o = quib_section_add(out, s->name);
        ASSERT_NE(nullptr, o);
        // The output section takes the input's flags without QUIB_SEC_RELOC, plus its size and
        // alignment. As the only occupant, the input sits at offset 0.
        quib_section_set_flags(o, s->flags & ~QUIB_SEC_RELOC);
        quib_section_set_size(o, s->size);
        o->align_power = s->align_power;
        s->output_section = o;
        s->output_offset = 0;
        quib_link_order* order = quib_new_link_order(out, o);
        order->kind = QUIB_LINK_ORDER_SECTION;
        order->input_section = s;
        order->size = s->size;
        // A failure to carry over the section's ELF data stops the test.
        ASSERT_TRUE(out->target->init_private_section_data(in, s, out, o, &link));
      }
    }
  }

  void place(const std::vector<section_rule>& rules, uint64_t text_address = 0x10100) {
    // Every input is resolved before anything is placed, so that duplicates are already marked as
    // discarded when the rules run.
    for (quib* in : inputs) resolve_groups(in);
    // Group members are placed before the prefix rules. The rules skip placed sections, so a
    // member such as .text._Z13shared_inlinei is not merged into .text in relocatable output.
    if (!link.resolve_section_groups) place_groups();
    uint64_t address = text_address;
    bool data_page = false;
    for (const section_rule& rule : rules) {
      quib_section* o = nullptr;
      uint64_t size = 0;
      for (quib* in : inputs) {
        for (quib_section* s = in->first_section; s; s = s->next) {
          // A section matches when its name starts with the prefix and it has no output section
          // yet.
          if (strncmp(s->name, rule.prefix, strlen(rule.prefix)) != 0 || s->output_section) continue;
          elf_section_info* info = elf_section_data(s);
          if (info->own_hdr.sh_type == SHT_REL || info->own_hdr.sh_type == SHT_RELA) continue;
          if (!o) {
            // The output section is made at the first match and takes that input's flags, minus
            // relocation, link-once and group flags.
            o = quib_section_make_or_find(out, rule.output);
            ASSERT_NE(nullptr, o);
            quib_section_set_flags(o, s->flags & ~(QUIB_SEC_RELOC | QUIB_SEC_LINK_ONCE | QUIB_SEC_GROUP));
            o->uses_rela = 1;
          }
          uint64_t align = uint64_t{1} << s->align_power;
          // The running size is rounded up to the input's alignment. For example, size 0x3e with
          // 4-byte alignment becomes 0x40.
          size = (size + align - 1) & -align;
          // The output section's alignment is the largest alignment among its inputs.
          if (s->align_power > o->align_power) o->align_power = s->align_power;
          s->output_section = o;
          // The section's offset within its output and the link order's offset are the same value.
          s->output_offset = size;
          quib_link_order* order = quib_new_link_order(out, o);
          ASSERT_NE(nullptr, order);
          order->kind = QUIB_LINK_ORDER_SECTION;
          order->input_section = s;
          order->offset = size;
          order->size = s->size;
          size += s->size;
        }
      }
      if (!o) continue;
      quib_section_set_size(o, size);
      // Only non-relocatable output gets addresses. Relocatable sections start at 0.
      if (link.output_kind != QUIB_OUTPUT_RELOCATABLE) {
        uint64_t align = uint64_t{1} << o->align_power;
        address = (address + align - 1) & -align;
        // Data starts a page after the code, in a segment of its own.
        if (!(o->flags & QUIB_SEC_CODE) && !data_page) {
          address += 0x10000;
          data_page = true;
        }
        o->vma = o->lma = address;
        address += size;
      } else {
        o->vma = o->lma = 0;
      }
    }
    // Everything else is discarded.
    for (quib* in : inputs)
      for (quib_section* s = in->first_section; s; s = s->next)
        if (!s->output_section) s->output_section = quib_abs_section;
  }

  // The start code and the two objects of the program whose entry returns 19, placed.
  void add_program();

  bool final_link() {
    // Only executables have segments to plan, and that must happen before the final link.
    if (link.output_kind != QUIB_OUTPUT_RELOCATABLE && !elf_plan_segments(out, &link, nullptr)) return false;
    bool ok = quib_elf_final_link(out, &link);
    // The link table is released whether the link succeeds or fails.
    if (out->link_table) out->link_table->release_fn(out);
    if (!ok) {
      quib_close_without_writing(out);
      out = nullptr;
      return false;
    }
    // Closing the output is what writes the file, so a failed write also fails the link. out is
    // cleared so that close_all does not close it a second time.
    bool closed = quib_close_file(out);
    out = nullptr;
    return closed;
  }

  // Assembles SPARC source into the scratch folder.
  std::string assemble(const std::string& name, const std::string& source) {
    // The source is written next to the object. The object's path is returned even when llvm-mc
    // fails, and that failure is reported by the EXPECT.
    std::string base = dir + "/" + name;
    std::ofstream(base + ".s") << source;
    auto r = ektest::run(std::string(EK_LLVM_MC) + " -triple=sparc -filetype=obj '" + base + ".s' -o '" + base + ".o'");
    EXPECT_EQ(0, r.status) << r.output;
    return base + ".o";
  }

  // A copy of an object whose relocation number entry of the named section
  // names symbol index instead (type kept).
  std::string patch_reloc_symbol(const std::string& file, const char* section, uint32_t entry, uint32_t index) {
    quib* in = quib_open_for_reading(file.c_str(), "elf32-sparc");
    EXPECT_TRUE(in && quib_format_check(in, QUIB_FORMAT_OBJECT));
    quib_section* s = quib_section_by_name(in, section);
    EXPECT_NE(nullptr, s);
    // An Elf32_Rela entry holds r_offset, r_info and r_addend, four bytes each, so r_info sits 4
    // bytes into the entry.
    uint64_t at = elf_section_data(s)->rela.hdr->sh_offset + uint64_t{entry} * ELF32_RELA_SIZE + 4;
    quib_close_file(in);
    std::ifstream is(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    // SPARC ELF is big-endian, so byte 3 of r_info is its low byte, the relocation type. The new
    // info is the index shifted left by 8 with the type below it, written high byte first.
    uint8_t type = static_cast<uint8_t>(bytes[at + 3]);
    uint32_t info = index << 8 | type;
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(info >> (24 - 8 * i));
    std::string patched = dir + "/patched-" + std::to_string(outputs++) + ".o";
    std::ofstream(patched, std::ios::binary) << bytes;
    return patched;
  }

  // A nonzero status or any "warning" in the output fails the test. Calling with "--all" and
  // ignoring the result therefore checks that the file is well formed.
  static std::string readelf(const std::string& file, const char* options) {
    auto r = ektest::run(std::string(EK_LLVM_READELF) + " " + options + " '" + file + "'");
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("warning")) << r.output;
    return r.output;
  }
  // The program's exit status, under qemu-sparc, is the value the tests compare.
  static int run_program(const std::string& file) {
    auto r = ektest::run(std::string(EK_QEMU_SPARC) + " '" + file + "'");
    return r.status;
  }
  static std::string python(const std::string& file, const std::string& body) {
    std::string py = file + ".py";
    // The script's header opens the file given as its first argument as f, and its .symtab as st.
    // body can use both.
    std::ofstream(py) << "import sys\nfrom elftools.elf.elffile import ELFFile\n"
                         "f = ELFFile(open(sys.argv[1], 'rb'))\nst = f.get_section_by_name('.symtab')\n"
                      << body;
    auto r = ektest::run(std::string(EK_PYTHON) + " '" + py + "' '" + file + "'");
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
  }
};

// Each rule gathers every input section whose name starts with the same name as the output
// section.
const std::vector<section_rule> program_rules = {{".text", ".text"}, {".data", ".data"}, {".bss", ".bss"}};

// start.o is added first, so its code begins .text at 0x10100. That address is also the entry
// point.
void ElfFinalLink::add_program() {
  add_input(fixture("start.o"));
  add_input(fixture("prog_a.o"));
  add_input(fixture("prog_b.o"));
  place(program_rules);
  quib_file_set_start(out, 0x10100);
}

TEST_F(ElfFinalLink, ProgramFromThreeObjectsRunsAndListsItsSymbols) {
  begin(QUIB_OUTPUT_EXECUTABLE, "prog");
  add_program();
  // The library's error text explains a failed link.
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  // readelf must accept the whole file without warnings. In the symbol table, sh_info 10 counts
  // the null symbol, 3 section symbols, 2 file symbols and 4 locals that come before the first
  // global.
  readelf(path, "--all");
  // table_ptr -> table[2] = 3; triple: 9; add_to: 9 * 1 + 0 + 5; plus counter.
  EXPECT_EQ(19, run_program(path));

  // .symtab: the null symbol, one symbol per section, then per input a FILE
  // symbol (named after the file) before its first written local (start.o
  // has none), then the globals.
  std::string symbols = python(path, R"PY(
print(st.header.sh_info)
for s in st.iter_symbols():
    if s['st_info']['type'] == 'STT_SECTION':
        print('section', f.get_section(s['st_shndx']).name, hex(s['st_value']))
    else:
        ndx = s['st_shndx'] if isinstance(s['st_shndx'], str) else f.get_section(s['st_shndx']).name
        print(s['st_info']['bind'], s['st_info']['type'], s.name, ndx, hex(s['st_value']), s['st_size'])
)PY");
  // start.o's .text is 0x10 bytes, prog_a's 0x3c; .data starts a page later.
  EXPECT_EQ(symbols,
            "10\n"
            "STB_LOCAL STT_NOTYPE  SHN_UNDEF 0x0 0\n"
            "section .text 0x10100\n"
            "section .data 0x20174\n"
            "section .bss 0x20190\n"
            "STB_LOCAL STT_FILE prog_a.o SHN_ABS 0x0 0\n"
            "STB_LOCAL STT_FUNC triple .text 0x10140 12\n"
            "STB_LOCAL STT_OBJECT table .data 0x20174 16\n"
            "STB_LOCAL STT_FILE prog_b.o SHN_ABS 0x0 0\n"
            "STB_LOCAL STT_OBJECT scale .data 0x2018c 4\n"
            "STB_LOCAL STT_OBJECT spare .bss 0x20190 8\n"
            "STB_GLOBAL STT_FUNC entry .text 0x10110 48\n"
            "STB_GLOBAL STT_OBJECT table_ptr .data 0x20184 4\n"
            "STB_GLOBAL STT_FUNC add_to .text 0x1014c 40\n"
            "STB_GLOBAL STT_NOTYPE _start .text 0x10100 0\n"
            "STB_GLOBAL STT_OBJECT counter .data 0x20188 4\n");
}

TEST_F(ElfFinalLink, RelocatableOutputKeepsSortedRetargetedRelocationsAndLinksAgain) {
  begin(QUIB_OUTPUT_RELOCATABLE, "partial.o");
  add_input(fixture("prog_a.o"));
  add_input(fixture("prog_b.o"));
  place(program_rules);
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  std::string partial = path;
  // The r_info column varies with symbol numbering, so each expected line leaves it as "{}" and
  // only the parts around it are matched.
  std::string relocs = readelf(partial, "-r");
  // prog_b's .text follows prog_a's 0x3c bytes, its .data follows at 0x14;
  // section-relative addends move with the input section; globals keep their names.
  EXPECT_NE(std::string::npos, relocs.find("Relocation section '.rela.text' at offset")) << relocs;
  const char* expected_text[] = {
      "00000004  {} R_SPARC_HI22           00000010   table_ptr + 0",
      "00000014  {} R_SPARC_WDISP30        0000003c   add_to + 0",
      "0000003c  {} R_SPARC_HI22           00000000   .data + 18",
      "00000048  {} R_SPARC_HI22           00000000   .bss + 0",
      "00000054  {} R_SPARC_HI22           00000014   counter + 0",
  };
  for (const char* line : expected_text) {
    std::string want = line;
    // head is the offset with one trailing space. tail is what follows "{} ".
    std::string head = want.substr(0, want.find(" {}")), tail = want.substr(want.find("{}") + 3);
    bool found = false;
    for (size_t at = relocs.find(head); at != std::string::npos; at = relocs.find(head, at + 1))
      if (relocs.compare(at + head.size() + 10, tail.size(), tail) == 0) found = true;
    EXPECT_TRUE(found) << line << "\n" << relocs;
  }
  EXPECT_NE(std::string::npos, relocs.find("R_SPARC_32             00000000   .data + 8")) << relocs;
  // Offsets ascend in every relocation section.
  std::string order = python(partial, R"PY(
for s in f.iter_sections():
    if s.header.sh_type == 'SHT_RELA':
        offs = [r['r_offset'] for r in s.iter_relocations()]
        print(s.name, len(offs), offs == sorted(offs), s.header.sh_link == f.get_section_index('.symtab'))
)PY");
  // The partial object has 11 text relocations and 1 data relocation, each section sorted by
  // offset and linked to .symtab.
  EXPECT_EQ(".rela.text 11 True True\n.rela.data 1 True True\n", order);

  // Linked again with the start code it runs as the program linked directly did.
  begin(QUIB_OUTPUT_EXECUTABLE, "prog-again");
  add_input(fixture("start.o"));
  // The partial object replaces prog_a.o and prog_b.o, and start.o's reference to entry must still
  // resolve.
  add_input(partial);
  place(program_rules);
  quib_file_set_start(out, 0x10100);
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  readelf(path, "--all");
  EXPECT_EQ(19, run_program(path));
}

TEST_F(ElfFinalLink, ComdatFunctionsOfTwoObjectsAppearOnce) {
  begin(QUIB_OUTPUT_EXECUTABLE, "comdat");
  add_input(fixture("start.o"));
  add_input(fixture("inline_one.o"));
  add_input(fixture("inline_two.o"));
  place({{".text", ".text"}});
  quib_file_set_start(out, 0x10100);
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  readelf(path, "--all");
  // use_one(3) + use_two(4) = (6 + 1) + (8 + 1).
  EXPECT_EQ(16, run_program(path));
  // Each function, including the two inline ones defined in both objects, must label exactly one
  // block in the disassembly.
  auto dis = ektest::run(std::string(EK_LLVM_OBJDUMP) + " -d '" + path + "'");
  ASSERT_EQ(0, dis.status) << dis.output;
  auto count = [&](const std::string& label) {
    int n = 0;
    for (size_t at = dis.output.find(label); at != std::string::npos; at = dis.output.find(label, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(1, count("<_Z13shared_inlinei>:")) << dis.output;
  EXPECT_EQ(1, count("<_Z5twiceIiET_S0_>:")) << dis.output;
  EXPECT_EQ(1, count("<_Z7use_onei>:")) << dis.output;
  EXPECT_EQ(1, count("<_Z7use_twoi>:")) << dis.output;
}

TEST_F(ElfFinalLink, ReferencesIntoADiscardedGroupMemberAreReportedAndUseTheKeptCopy) {
  // Both objects put their .text.dup in a COMDAT group with signature dup. keep.o is added first,
  // so its copy is kept and user.o's is discarded.
  const char* group = "\t.section .text.dup,\"axG\",@progbits,dup,comdat\n";
  std::string keep = assemble("keep", std::string(group) + "\t.word 0x11111111, 0x22222222\n");
  std::string user = assemble("user", std::string(group) +
                                          "copy:\t.word 0x33333333, 0x44444444\n"
                                          "\t.section .data\n\t.word copy + 4\n"
                                          "\t.section .debug_info,\"\",@progbits\n\t.word copy + 4\n");
  begin(QUIB_OUTPUT_EXECUTABLE, "discarded");
  add_input(fixture("start.o"));
  add_input(keep);
  add_input(user);
  // .debug_info gets an output section of its own, so that its non-allocated reference is also
  // resolved and checked.
  place({{".text", ".text"}, {".data", ".data"}, {".debug_info", ".debug_info"}});
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  // Only the allocated section complains; both resolve against the kept copy.
  EXPECT_EQ(client_errors(),
            strings{"error %X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n"
                    " | .text.dup | .data | user.o | .text.dup | user.o"});
  // start.o's 0x10 bytes come first in .text, so the kept .text.dup starts at .text + 0x10. Both
  // words minus that address give 4, which is copy + 4 moved onto the kept copy.
  std::string words = python(path, R"PY(
import struct
dup = f.get_section_by_name('.text').header.sh_addr + 0x10
for n in ('.data', '.debug_info'):
    print(n, struct.unpack('>I', f.get_section_by_name(n).data()[:4])[0] - dup)
)PY");
  EXPECT_EQ(".data 4\n.debug_info 4\n", words);
}

TEST_F(ElfFinalLink, LocalNeededOnlyByARelocationIsWrittenWhenFirstNeeded) {
  // The assembler names the section; the patched relocation names the local symbol loc itself.
  std::string source = assemble("local",
                                "\t.section \".text\"\n\t.global f\nf:\n\t.reloc 0, R_SPARC_32, loc\n"
                                "\t.word 0\n\t.section \".data\"\nloc:\t.word 7\ntmp:\t.word 1\n");
  // Entry 0 of .text's relocations is rewritten to name symbol index 2, while its type is kept.
  std::string patched = patch_reloc_symbol(source, ".text", 0, 2);
  for (bool strip_all : {false, true}) {
    begin(QUIB_OUTPUT_RELOCATABLE, "needs-local.o");
    // All locals are discarded, yet loc must still be written because a kept relocation names it,
    // while tmp is dropped.
    link.discard = QUIB_DISCARD_ALL;
    link.strip = strip_all ? QUIB_STRIP_ALL : QUIB_STRIP_NONE;
    add_input(patched);
    place({{".text", ".text"}, {".data", ".data"}});
    if (strip_all) {
      // Relocatable output cannot do without the symbols its relocations name.
      EXPECT_FALSE(final_link());
      EXPECT_EQ(QUIB_ERR_INVALID_OPERATION, quib_error_code());
      continue;
    }
    ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
    std::string out = python(path, R"PY(
r = f.get_section_by_name('.rela.text')
for rel in r.iter_relocations():
    print(st.get_symbol(rel['r_info_sym']).name, rel['r_addend'])
print(sorted(s.name for s in st.iter_symbols() if s['st_info']['type'] not in ('STT_SECTION', 'STT_FILE')))
)PY");
    // The relocation names loc with addend 0. The named symbols are the null symbol, f and loc,
    // with no tmp.
    EXPECT_EQ("loc 0\n['', 'f', 'loc']\n", out);
  }
}

TEST_F(ElfFinalLink, StrippingAllSymbolsLeavesNoSymbolTable) {
  begin(QUIB_OUTPUT_EXECUTABLE, "stripped");
  link.strip = QUIB_STRIP_ALL;
  add_program();
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  // With every symbol stripped, the program must still run, and the section list must show neither
  // table.
  std::string sections = readelf(path, "-S");
  EXPECT_EQ(std::string::npos, sections.find(".symtab")) << sections;
  EXPECT_EQ(std::string::npos, sections.find(".strtab")) << sections;
  EXPECT_EQ(19, run_program(path));
}

TEST_F(ElfFinalLink, UniqueLocalNamesAreNumberedAcrossInputs) {
  const char* source = "\t.section \".data\"\ntmp:\t.word 1\n\t.type tmp, #object\n";
  std::string one = assemble("one", source), two = assemble("two", source);
  begin(QUIB_OUTPUT_RELOCATABLE, "unique.o");
  // Local names get a numeric suffix in input order: the tmp of one.o becomes tmp.0, and that of
  // two.o becomes tmp.1.
  link.unique_symbol = 1;
  add_input(one);
  add_input(two);
  place({{".data", ".data"}});
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  std::string names = python(path, R"PY(
print([(s.name, s['st_info']['type']) for s in st.iter_symbols() if s.name])
)PY");
  // Section and file symbols keep their names.
  EXPECT_EQ("[('one.o', 'STT_FILE'), ('tmp.0', 'STT_OBJECT'), ('two.o', 'STT_FILE'), ('tmp.1', 'STT_OBJECT')]\n",
            names);
}

TEST_F(ElfFinalLink, OutputRelocationsAreSortedStablyAndScriptRelocationsAdded) {
  // The relocations are given in the order of offsets 8, 4, 4 and 0. At offset 4, R_SPARC_32 comes
  // before R_SPARC_DISP32.
  std::string backwards = assemble("backwards",
                                   "\t.section \".text\"\n\t.global f\nf:\n"
                                   "\t.reloc 8, R_SPARC_32, f\n\t.reloc 4, R_SPARC_32, f\n"
                                   "\t.reloc 4, R_SPARC_DISP32, f\n\t.reloc 0, R_SPARC_32, f\n"
                                   "\t.word 0, 0, 0\n\t.section \".data\"\n\t.word ext\n");
  begin(QUIB_OUTPUT_RELOCATABLE, "sorted.o");
  add_input(backwards);
  place({{".text", ".text"}, {".data", ".data"}});
  // Relocations the script asks for at the end of .data: against a defined
  // symbol (through its section's symbol) and an undefined one (by name).
  quib_section* data = quib_section_by_name(out, ".data");
  // The first request names f with addend 12. The second names the undefined ext with addend 0.
  quib_reloc_request requests[2] = {{QUIB_RELOC_32, {}, 12}, {QUIB_RELOC_32, {}, 0}};
  requests[0].target_name = "f";
  requests[1].target_name = "ext";
  for (int i = 0; i < 2; i++) {
    quib_link_order* order = quib_new_link_order(out, data);
    order->kind = QUIB_LINK_ORDER_SYMBOL_RELOC;
    // The two requests fill offsets 4 and 8 of .data, after the input's own 4-byte word.
    order->offset = 4 + 4 * i;
    order->size = 4;
    order->reloc_request = &requests[i];
  }
  // 4 bytes of input plus two 4-byte relocation words.
  quib_section_set_size(data, 12);
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  std::string relocs = python(path, R"PY(
for n in ('.rela.text', '.rela.data'):
    for r in f.get_section_by_name(n).iter_relocations():
        s = st.get_symbol(r['r_info_sym'])
        print(n, r['r_offset'], r['r_info_type'], s.name or s['st_info']['type'], r['r_addend'])
)PY");
  // The sort is stable, so the two relocations at offset 4 keep their input order, type 3 before
  // type 6. f is at .text + 0, so its request becomes the section symbol with addend 12 + 0. ext
  // keeps its name.
  EXPECT_EQ(
      ".rela.text 0 3 f 0\n.rela.text 4 3 f 0\n.rela.text 4 6 f 0\n.rela.text 8 3 f 0\n"
      ".rela.data 0 3 ext 0\n.rela.data 4 3 STT_SECTION 12\n.rela.data 8 3 ext 0\n",
      relocs);
}

TEST_F(ElfFinalLink, BadRelocationSymbolIndexFailsTheLink) {
  // Entry 0 of prog_a's .text relocations is rewritten to name symbol 0x99, beyond the symbol
  // table.
  std::string patched = patch_reloc_symbol(fixture("prog_a.o"), ".text", 0, 0x99);
  // The capture is made before the link begins, so every message the link raises is caught.
  report_capture reports;
  begin(QUIB_OUTPUT_EXECUTABLE, "bad-index");
  add_input(fixture("start.o"));
  add_input(patched);
  add_input(fixture("prog_b.o"));
  place(program_rules);
  EXPECT_FALSE(final_link());
  EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
  ASSERT_EQ(1u, report_capture::lines().size());
  EXPECT_EQ(report_capture::lines()[0].substr(0, report_capture::lines()[0].find(" | ")),
            "%pB: bad reloc symbol index (%#llx >= %#lx) for offset %#llx in section `%pA'");
  // The arguments are rendered in decimal: 0x99 as 153, then the bound the index was checked
  // against, and the relocation's offset 4 in .text.
  EXPECT_NE(std::string::npos, report_capture::lines()[0].find(" | 153 | 8 | 4 | .text")) << report_capture::lines()[0];
}

TEST_F(ElfFinalLink, HiddenUndefinedSymbolFailsTheLinkUnlessWeak) {
  for (bool weak : {false, true}) {
    std::string source =
        std::string("\t.section \".data\"\n") + (weak ? "\t.weak ext\n" : "") + "\t.hidden ext\n\t.word ext\n";
    std::string file = assemble(weak ? "hidden-weak" : "hidden", source);
    report_capture reports;
    begin(QUIB_OUTPUT_EXECUTABLE, "hidden");
    add_input(fixture("start.o"));
    add_input(file);
    place(program_rules);
    // Without .weak, the hidden undefined ext cannot be written to an executable.
    if (!weak) {
      // The failure comes from writing the symbol, and the link reports it.
      EXPECT_FALSE(final_link());
      EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
      EXPECT_EQ(report_capture::lines(),
                strings{"%pB: hidden symbol `%s' isn't defined | " + std::to_string(outputs - 1) + "-hidden | ext"});
      continue;
    }
    ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
    EXPECT_TRUE(report_capture::lines().empty());
    // Relocatable output keeps it, weak, undefined and hidden.
    begin(QUIB_OUTPUT_RELOCATABLE, "hidden.o");
    add_input(file);
    place(program_rules);
    // Relocatable output is linked from the same object, without start.o.
    ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
    std::string syms = python(path, R"PY(
s = st.get_symbol_by_name('ext')[0]
print(s['st_info']['bind'], s['st_shndx'], s['st_other']['visibility'])
)PY");
    EXPECT_EQ("STB_WEAK SHN_UNDEF STV_HIDDEN\n", syms);
  }
}

TEST_F(ElfFinalLink, ForcedLocalSymbolsFollowAnUnnamedFileSymbol) {
  begin(QUIB_OUTPUT_EXECUTABLE, "forced");
  add_program();
  // add_to is made local and hidden after symbols are entered and before the link, as a version
  // script or visibility rule would leave it.
  auto* add_to = static_cast<elf_link_sym*>(quib_link_table_lookup(link.link_table, "add_to", false, false, false));
  add_to->forced_local = 1;
  add_to->st_other = STV_HIDDEN;
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  EXPECT_EQ(19, run_program(path));
  std::string symbols = python(path, R"PY(
syms = list(st.iter_symbols())
i = [s.name for s in syms].index('add_to')
print(st.header.sh_info == i + 1)
for s in syms[i - 1:i + 1]:
    print(s['st_info']['bind'], s['st_info']['type'], repr(s.name), s['st_shndx'], s['st_other']['visibility'])
)PY");
  // add_to becomes the last local, so sh_info is its index + 1. It follows an unnamed FILE symbol,
  // and it is written with default visibility.
  EXPECT_EQ("True\nSTB_LOCAL STT_FILE '' SHN_ABS STV_DEFAULT\nSTB_LOCAL STT_FUNC 'add_to' 1 STV_DEFAULT\n", symbols);
}

TEST_F(ElfFinalLink, EmittedRelocationsOfAFinalLinkCarryOutputAddresses) {
  begin(QUIB_OUTPUT_EXECUTABLE, "emit");
  link.emit_relocs = 1;
  add_program();
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  readelf(path, "--all");
  // Emitted relocations must not change the program, which still returns 19.
  EXPECT_EQ(19, run_program(path));
  // .rela.text holds start.o's one call plus the 11 of the two program objects. The data pointer's
  // addend 8 is table[2] at 4 bytes per element, counted from .data's section symbol.
  std::string relocs = python(path, R"PY(
for n in ('.rela.text', '.rela.data'):
    rs = list(f.get_section_by_name(n).iter_relocations())
    s = st.get_symbol(rs[0]['r_info_sym'])
    print(n, len(rs), hex(rs[0]['r_offset']), s.name or s['st_info']['type'], rs[0]['r_addend'])
)PY");
  // start.o's call, then prog_a's first relocation at .text + 0x10 + 4; prog_a's pointer at .data + 0x10.
  EXPECT_EQ(".rela.text 12 0x10100 entry 0\n.rela.data 1 0x20184 STT_SECTION 8\n", relocs);
}

TEST_F(ElfFinalLink, ReverseCopiedSectionsAreWrittenWordByWordBackwards) {
  for (bool whole_words : {true, false}) {
    std::string file =
        assemble(whole_words ? "ctors" : "ctors-odd",
                 std::string("\t.section .ctors,\"aw\"\n\t.word 1, 2") + (whole_words ? ", 3\n" : "\n\t.half 3\n"));
    report_capture reports;
    begin(QUIB_OUTPUT_EXECUTABLE, "ctors");
    add_input(fixture("start.o"));
    quib* in = add_input(file);
    // Setting the flag on the input section asks for its words to be copied in reverse order.
    quib_section_by_name(in, ".ctors")->flags |= QUIB_SEC_ELF_REVERSE_COPY;
    place({{".text", ".text"}, {".ctors", ".ctors"}});
    if (!whole_words) {
      EXPECT_FALSE(final_link());
      EXPECT_EQ(QUIB_ERR_BAD_VALUE, quib_error_code());
      EXPECT_EQ(report_capture::lines(),
                strings{"error: %pB: size of section %pA is not multiple of address size | ctors-odd.o | .ctors"});
      continue;
    }
    ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
    // The words 1, 2, 3 come out as 3, 2, 1.
    EXPECT_EQ("(3, 2, 1)\n",
              python(path, "import struct\nprint(struct.unpack('>3I', f.get_section_by_name('.ctors').data()))\n"));
  }
}

TEST_F(ElfFinalLink, DynamicEntriesAreFixedAndTheTableStaysTerminated) {
  // Dynamic tag numbers as in the ELF standard. NUL is DT_NULL.
  enum : uint64_t { NUL = 0, TEXTREL = 22, INIT_ARRAY = 25, RELRSZ = 35, RELR = 36, RELRENT = 37 };
  struct {
    const char* what;
    std::vector<uint64_t> tags;
    bool ok;
    std::string result;  // the tags and values written, or the client's message
  } cases[] = {
      {"three DT_NULL before the terminator become DT_RELR", {NUL, NUL, NUL, NUL}, true, "36:relr 35:8 37:4 0:0 "},
      {"the last DT_NULL is never taken", {NUL, NUL, NUL}, true, "0:0 0:0 0:0 "},
      {"an array tag without its section", {INIT_ARRAY, NUL}, false, "error could not find section %s | .init_array"},
      {"text relocations are reported",
       {TEXTREL, NUL, NUL, NUL, NUL},
       true,
       "error %P: warning: creating DT_TEXTREL in a PDE\n"},
  };
  for (auto& c : cases) {
    // The client record is reset, so client_errors() sees only this case.
    record() = linktest::client_record{};
    begin(QUIB_OUTPUT_EXECUTABLE, "dynamic");
    link.textrel_check = 1;
    quib* holder = add_input(fixture("start.o"));
    uint32_t made =
        QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED;
    // Both sections are linker-created, in-memory sections of start.o, as the back end would make
    // them for dynamic linking.
    quib_section* dyn = quib_section_create_with_flags(holder, ".dynamic", made);
    quib_section* relr = quib_section_create_with_flags(holder, ".relr.dyn", made | QUIB_SEC_READONLY);
    ASSERT_TRUE(dyn && relr);
    dyn->align_power = relr->align_power = 2;
    quib_section_set_size(dyn, c.tags.size() * 8);
    quib_section_set_size(relr, 8);
    dyn->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, dyn->size));
    relr->contents = static_cast<uint8_t*>(quib_pool_zalloc(holder, relr->size));
    // Each Elf32_Dyn is two 4-byte big-endian words. Only the tag is written, and every value
    // starts at zero.
    for (size_t i = 0; i < c.tags.size(); i++) quib_put_be32(c.tags[i], dyn->contents + 8 * i);
    place({{".text", ".text"}, {".dynamic", ".dynamic"}, {".relr.dyn", ".relr.dyn"}});
    // These table fields mark dynamic sections as present and point at the two sections, so the
    // final link fixes the entries.
    elf_link_table* table = elf_link_table_of(&link);
    table->dynamic_sections_created = true;
    table->dynobj = holder;
    table->sections.relr = relr;
    table->sections.dynamic = dyn;
    bool ok = final_link();
    EXPECT_EQ(c.ok, ok) << c.what;
    if (!ok) {
      EXPECT_EQ(client_errors(), strings{c.result}) << c.what;
      continue;
    }
    // A result starting with "error " but with ok true means the link succeeded with a reported
    // message, so the message is checked instead of the table.
    if (c.result.rfind("error ", 0) == 0) {
      EXPECT_EQ(client_errors(), strings{c.result}) << c.what;
      continue;
    }
    // Each entry prints as tag:value, with a DT_RELR value equal to .relr.dyn's address shown as
    // "relr".
    std::string got = python(path, R"PY(
import struct
d = f.get_section_by_name('.dynamic').data()
relr = f.get_section_by_name('.relr.dyn').header.sh_addr
out = ''
for i in range(0, len(d), 8):
    t, v = struct.unpack('>II', d[i:i + 8])
    out += '%d:%s ' % (t, 'relr' if t == 36 and v == relr else v)
print(out)
)PY");
    EXPECT_EQ(c.result + "\n", got) << c.what;
  }
}

TEST_F(ElfFinalLink, RelocatableOutputKeepsOneCopyOfEachGroupNamedByItsGlobalSymbol) {
  begin(QUIB_OUTPUT_RELOCATABLE, "comdat.o");
  add_input(fixture("inline_one.o"));
  add_input(fixture("inline_two.o"));
  place({{".text", ".text"}});
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  // Each group appears once, even though both objects define it.
  std::string groups = readelf(path, "-g");
  EXPECT_NE(std::string::npos,
            groups.find("COMDAT group section [    1] `.group' [_Z13shared_inlinei] contains 2 sections:"))
      << groups;
  EXPECT_NE(std::string::npos, groups.find("[_Z5twiceIiET_S0_] contains 1 sections:")) << groups;
  // A group's sh_info is the index of its signature symbol. After its flag word, its data lists
  // member section indices: shared_inline's group keeps its relocation section, and twice's group
  // has none.
  std::string layout = python(path, R"PY(
import struct
for s in f.iter_sections():
    if s.header.sh_type == 'SHT_GROUP':
        members = struct.unpack('>%dI' % (s.header.sh_size // 4), s.data())[1:]
        print(st.get_symbol(s.header.sh_info).name, [f.get_section(m).name for m in members])
print(sorted(s.name for s in f.iter_sections() if s.name.startswith('.text')))
)PY");
  EXPECT_EQ(
      "_Z13shared_inlinei ['.text._Z13shared_inlinei', '.rela.text._Z13shared_inlinei']\n"
      "_Z5twiceIiET_S0_ ['.text._Z5twiceIiET_S0_']\n"
      "['.text', '.text._Z13shared_inlinei', '.text._Z5twiceIiET_S0_']\n",
      layout);
  // The partial object links into the program the objects themselves make.
  std::string partial = path;
  begin(QUIB_OUTPUT_EXECUTABLE, "comdat-again");
  add_input(fixture("start.o"));
  // The partial object, with its groups, links with start.o into the program, which returns 16
  // like the separately linked objects.
  add_input(partial);
  place({{".text", ".text"}});
  quib_file_set_start(out, 0x10100);
  ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
  EXPECT_EQ(16, run_program(path));
}

TEST_F(ElfFinalLink, OutputSymbolNamesAndTheGrowingBuffer) {
  begin(QUIB_OUTPUT_RELOCATABLE, "names.o");
  elf_link_table* table = elf_link_table_of(&link);
  // No final link runs, so the state is set up by hand with its own string table.
  elf_data(out)->symtab_index = 1;  // as the layout leaves it
  elf_final_link_state state{};
  state.link = &link;
  state.output = out;
  state.strtab = elf_strtab_create();
  struct {
    const char* name;
    uint8_t version_state;
    bool shared_definition;
    const char* written;
  } cases[] = {
      {"foo@@VER", ELF_VERSION_VERSIONED, true, "foo@VER"},   {"foo@VER", ELF_VERSION_VERSIONED, true, "foo@VER"},
      {"a@b@@c", ELF_VERSION_VERSIONED, true, "a@c"},         {"foo@@VER", ELF_VERSION_HIDDEN, true, "foo@@VER"},
      {"foo@@VER", ELF_VERSION_VERSIONED, false, "foo@@VER"},
  };
  std::vector<uint32_t> names;
  for (auto& c : cases) {
    elf_link_sym entry{};
    entry.version_state = c.version_state;
    entry.dyn_def = c.shared_definition;
    elf_isym sym{};
    sym.st_info = elf_st_info(STB_GLOBAL, STT_FUNC);
    ASSERT_EQ(ELF_OUTSYM_WRITTEN, elf_link_output_symbol(&state, c.name, &sym, quib_und_section, &entry)) << c.name;
    names.push_back(sym.st_name);
  }
  // The string table is finalized before it is read, so the recorded offsets become final.
  elf_strtab_finalize(state.strtab);
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_STREQ(cases[i].written, elf_strtab_str(state.strtab, names[i], nullptr)) << cases[i].name;
  // A symbol without a name gets none; the buffer keeps every record as it grows past its first capacity.
  for (int i = 0; i < 45; i++) {
    elf_isym sym{};
    sym.st_value = static_cast<uint64_t>(i);
    ASSERT_EQ(ELF_OUTSYM_WRITTEN, elf_link_output_symbol(&state, nullptr, &sym, quib_abs_section, nullptr));
  }
  // 5 named plus 45 unnamed records give 50, counted both in the table and on the output.
  ASSERT_EQ(50u, table->output_symbol_count);
  ASSERT_EQ(50u, out->symbol_count);
  // Each buffered entry is in its file form at its index, the name field
  // holding the name's index in .strtab.
  const elf_class_table* ct = elf_backend_of(out)->class_table;
  const uint8_t* bytes = elf_output_symbol_bytes(table);
  for (uint64_t i = 0; i < 50; i++) {
    elf_isym sym{};
    ASSERT_TRUE(ct->symbol_in(out, bytes + i * ct->sym_size, nullptr, &sym));
    if (i < 5) {
      EXPECT_EQ(names[i], sym.st_name);
      EXPECT_EQ(elf_st_info(STB_GLOBAL, STT_FUNC), sym.st_info);
    } else {
      EXPECT_EQ(i - 5, sym.st_value);
      // Unnamed records have st_value equal to their loop number and st_name UINT32_MAX.
      EXPECT_EQ(UINT32_MAX, sym.st_name);
    }
  }
  // Without a final link nothing else frees the buffer or the string table, so the test does.
  free(table->output_symbol_buffer);
  table->output_symbol_buffer = nullptr;
  elf_strtab_free(state.strtab);
}

TEST_F(ElfFinalLink, CommonSymbolsOfRelocatableOutputKeepTheirAlignmentAndChosenType) {
  // buf is 24 bytes with alignment 8. ELF commons carry their alignment in st_value, which
  // add_symbols turns into power 3.
  std::string file = assemble("common", "\t.section \".data\"\n\t.global x\nx:\t.word 0\n\t.comm buf, 24, 8\n");
  for (uint8_t setting : {0, 1, 2}) {
    begin(QUIB_OUTPUT_RELOCATABLE, "common.o");
    link.common_symbol_type = setting;
    add_input(file);
    place({{".data", ".data"}});
    ASSERT_TRUE(final_link()) << quib_error_message(quib_error_code());
    std::string buf = python(path, R"PY(
s = st.get_symbol_by_name('buf')[0]
print(s['st_info']['type'], s['st_shndx'], s['st_value'], s['st_size'])
)PY");
    // Setting 1 writes STT_COMMON. Settings 0 and 2 write STT_OBJECT. In every case the symbol
    // stays in SHN_COMMON with value 8 and size 24.
    const char* type = setting == 1 ? "STT_COMMON" : "STT_OBJECT";
    EXPECT_EQ(std::string(type) + " SHN_COMMON 8 24\n", buf) << int(setting);
  }
}

}  // namespace

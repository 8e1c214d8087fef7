// ELF core files: the recogniser of the ELF32 vectors (program headers and
// their pseudo sections, process notes), the core query slots, matching a
// core with an executable, the build-id search of an image inside a core, and
// the note handlers that fill the core block and make register sections.
// Every read from a note descriptor is checked against the descriptor's size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf-read.h"

// The offsets of the images a core's build-id search has read.
struct elf_core_image_set {
  // Insertion reports whether an offset is new, and elf_core_first_search_of_image relies on that
  // to tell a first search of an image from a repeat.
  std::unordered_set<uint64_t> offsets;
};

namespace {

// Setting the wrong-format error before returning null tells the caller the file is not a core of
// this kind, as opposed to an I/O failure that already set its own error.
quib_cleanup reject() {
  quib_set_error(QUIB_ERR_WRONG_FORMAT);
  return nullptr;
}

elf_core_data* core_of(quib* file) { return elf_data(file)->core; }

// A copy of the text in the file's pool.
const char* pool_copy(quib* file, const std::string& text) {
  // One extra byte carries the terminating NUL; a failed allocation yields null, which every
  // caller treats as failure.
  char* copy = static_cast<char*>(quib_pool_alloc(file, text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Descriptor fields; a field that does not lie inside the descriptor reads as 0.
uint32_t desc_u32(quib* file, const elf_note* note, uint64_t at) {
  // Testing at against descsz first keeps descsz - at from wrapping; with descsz 10 and at 8 only
  // 2 bytes remain, so the field reads as 0.
  if (at > note->descsz || note->descsz - at < 4) return 0;
  return static_cast<uint32_t>(file->target->data_get_u32(note->desc + at));
}
int32_t desc_s16(quib* file, const elf_note* note, uint64_t at) {
  // The same bounds rule for a 2-byte field, which is read signed and widened to 32 bits.
  if (at > note->descsz || note->descsz - at < 2) return 0;
  return static_cast<int32_t>(file->target->data_get_s16(note->desc + at));
}

// A string field of at most max bytes at the descriptor offset, cut at the descriptor's end.
const char* desc_string(quib* file, const elf_note* note, uint64_t at, uint64_t max) {
  // Clamping at to descsz leaves zero bytes, so an offset past the end gives an empty string
  // rather than a read outside the note; descsz 100, at 90, max 17 copies at most 10 bytes.
  if (at > note->descsz) at = note->descsz;
  uint64_t left = note->descsz - at;
  return elf_core_copy_note_string(file, note->desc + at, left < max ? left : max);
}

// A section added over part of the descriptor (a second one of the same name is allowed).
bool add_over_desc(quib* file, const char* name, uint64_t skip, uint64_t size, uint32_t power) {
  // skip is an absolute file position: callers add note->desc_offset themselves.
  quib_section* s = quib_section_add_with_flags(file, name, QUIB_SEC_HAS_CONTENTS);
  if (!s) return false;
  s->size = size;
  s->filepos = static_cast<int64_t>(skip);
  s->align_power = power;
  return true;
}

// The alignment power of auxiliary-vector sections: (address size / 32) + 1.
constexpr uint32_t auxv_power = 32 / 32 + 1;

bool auxv_section(quib* file, const elf_note* note, uint64_t skip) {
  // FreeBSD and NetBSD pass 4 to step over a leading word; a skip larger than the descriptor is
  // refused so descsz - skip cannot wrap.
  if (skip > note->descsz) return false;
  return add_over_desc(file, ".auxv", note->desc_offset + skip, note->descsz - skip, auxv_power);
}

bool whole_pseudo(quib* file, const char* name, const elf_note* note) {
  // Makes both the thread-numbered section and, if none exists yet, the plain one over the whole
  // descriptor.
  return elf_core_make_pseudosection(file, name, note->descsz, note->desc_offset);
}

struct type_section {
  uint32_t type;
  const char* name;
};

// Looked up only for notes whose owner is exactly "LINUX"; a type not listed leaves the note
// unused.
constexpr type_section linux_register_notes[] = {
    {0x100, ".reg-ppc-vmx"},        {0x102, ".reg-ppc-vsx"},          {0x103, ".reg-ppc-tar"},
    {0x104, ".reg-ppc-ppr"},        {0x105, ".reg-ppc-dscr"},         {0x106, ".reg-ppc-ebb"},
    {0x107, ".reg-ppc-pmu"},        {0x108, ".reg-ppc-tm-cgpr"},      {0x109, ".reg-ppc-tm-cfpr"},
    {0x10a, ".reg-ppc-tm-cvmx"},    {0x10b, ".reg-ppc-tm-cvsx"},      {0x10c, ".reg-ppc-tm-spr"},
    {0x10d, ".reg-ppc-tm-ctar"},    {0x10e, ".reg-ppc-tm-cppr"},      {0x10f, ".reg-ppc-tm-cdscr"},
    {0x202, ".reg-xstate"},         {0x300, ".reg-s390-high-gprs"},   {0x301, ".reg-s390-timer"},
    {0x302, ".reg-s390-todcmp"},    {0x303, ".reg-s390-todpreg"},     {0x304, ".reg-s390-ctrs"},
    {0x305, ".reg-s390-prefix"},    {0x306, ".reg-s390-last-break"},  {0x307, ".reg-s390-system-call"},
    {0x308, ".reg-s390-tdb"},       {0x309, ".reg-s390-vxrs-low"},    {0x30a, ".reg-s390-vxrs-high"},
    {0x30b, ".reg-s390-gs-cb"},     {0x30c, ".reg-s390-gs-bc"},       {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},      {0x402, ".reg-aarch-hw-break"},   {0x403, ".reg-aarch-hw-watch"},
    {0x405, ".reg-aarch-sve"},      {0x406, ".reg-aarch-pauth"},      {0x409, ".reg-aarch-mte"},
    {0x40b, ".reg-aarch-ssve"},     {0x40c, ".reg-aarch-za"},         {0x40d, ".reg-aarch-zt"},
    {0x600, ".reg-arc-v2"},         {0xa00, ".reg-loongarch-cpucfg"}, {0xa02, ".reg-loongarch-lsx"},
    {0xa03, ".reg-loongarch-lasx"}, {0xa04, ".reg-loongarch-lbt"},    {0x46e62b7f, ".reg-xfp"},
};
// Consulted only for notes whose owner is exactly "GDB".
constexpr type_section gdb_notes[] = {{0x900, ".reg-riscv-csr"}, {0xff000000, ".gdb-tdesc"}};
// Used for FreeBSD note types the switch in elf_core_read_freebsd_note does not handle itself.
constexpr type_section freebsd_notes[] = {
    {2, ".reg2"},
    {7, ".thrmisc"},
    {8, ".note.freebsdcore.proc"},
    {9, ".note.freebsdcore.files"},
    {10, ".note.freebsdcore.vmmap"},
    {17, ".note.freebsdcore.lwpinfo"},
    {0x200, ".reg-x86-segbases"},
    {0x202, ".reg-xstate"},
    {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},
};

// Linear scan, first matching row wins; nullptr tells the caller to ignore the note.
template <size_t N>
const char* section_for_type(const type_section (&table)[N], uint32_t type) {
  for (const type_section& row : table)
    if (row.type == type) return row.name;
  return nullptr;
}

bool owner_is(const elf_note* note, const char* text) {
  // namesz counts the terminating NUL, so "GDB" needs namesz 4 and a longer owner such as "GDBX"
  // does not match.
  size_t length = strlen(text) + 1;
  return note->namesz == length && memcmp(note->name, text, length) == 0;
}

// ---- win32 process notes ----
bool win32_too_small(quib* file, const char* kind, const elf_note* note) {
  _quib_report("%pB: warning: win32pstatus %s of size %lu bytes is too small", file, kind,
               static_cast<unsigned long>(note->descsz));
  // Returning true makes an undersized win32 note a warning only, so reading the rest of the core
  // goes on.
  return true;
}

bool win32_note(quib* file, elf_note* note) {
  elf_core_data* core = core_of(file);
  // The first descriptor word selects the record kind; elf_core_read_note has already ensured
  // descsz is at least 4.
  uint32_t kind = desc_u32(file, note, 0);
  switch (kind) {
    case 1:
      if (note->descsz < 12) return win32_too_small(file, "NOTE_INFO_PROCESS", note);
      // Process record: pid at offset 4, signal at offset 8.
      core->pid = static_cast<int32_t>(desc_u32(file, note, 4));
      core->signal = static_cast<int32_t>(desc_u32(file, note, 8));
      return true;
    case 2: {
      if (note->descsz < 12) return win32_too_small(file, "NOTE_INFO_THREAD", note);
      // Thread record: a ".reg/<id>" section covers everything after the 12-byte header, with the
      // id taken from offset 4.
      const char* name = pool_copy(file, ".reg/" + std::to_string(desc_u32(file, note, 4)));
      if (!name || !add_over_desc(file, name, note->desc_offset + 12, note->descsz - 12, 2)) return false;
      // A nonzero word at offset 8 also gives this thread the plain ".reg", but only if no earlier
      // note made one.
      if (desc_u32(file, note, 8) != 0 && !quib_section_by_name(file, ".reg"))
        return add_over_desc(file, ".reg", note->desc_offset + 12, note->descsz - 12, 2);
      return true;
    }
    case 3:
    case 4: {
      // Kind 4 has a 64-bit base address, which pushes the name-size word from offset 8 to 12.
      bool wide = kind == 4;
      uint32_t header = wide ? 16 : 12;
      const char* kind_name = wide ? "NOTE_INFO_MODULE64" : "NOTE_INFO_MODULE";
      if (note->descsz < header) return win32_too_small(file, kind_name, note);
      char text[40];
      if (wide) {
        // The base is split over two words whose order follows the data byte order; little-endian
        // words 0x1000 then 0x7ff give 0x000007ff00001000.
        uint64_t base = desc_u32(file, note, 4) | uint64_t{desc_u32(file, note, 8)} << 32;
        if (file->target->data_order == QUIB_ENDIAN_BIG)
          base = uint64_t{desc_u32(file, note, 4)} << 32 | desc_u32(file, note, 8);
        snprintf(text, sizeof text, ".module/%016llx", static_cast<unsigned long long>(base));
      } else {
        snprintf(text, sizeof text, ".module/%08lx", static_cast<unsigned long>(desc_u32(file, note, 4)));
      }
      // The name size is always the last header word, at offset 8 or 12.
      uint32_t name_size = desc_u32(file, note, header - 4);
      const char* name = pool_copy(file, text);
      if (!name) return false;
      quib_section* s = quib_section_add_with_flags(file, name, QUIB_SEC_HAS_CONTENTS);
      if (!s) return false;
      // The section starts right after the header, where the module name lies.
      s->filepos = static_cast<int64_t>(note->desc_offset + header);
      s->align_power = 2;
      // When the stated name does not fit, the section is kept but this code sets no size for it,
      // and the note still counts as read.
      if (note->descsz < uint64_t{name_size} + header) {
        _quib_report("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u", file,
                     static_cast<unsigned long>(note->descsz), name_size);
        return true;
      }
      s->size = name_size;
      return true;
    }
    default:
      return true;
  }
}

// ---- layouts of "CORE" notes ----
struct status_layout {
  // Offsets into a "CORE" status descriptor; the row is chosen by an exact match of its size with
  // descsz.
  uint32_t size, signal, pid, lwpid, reg_size, reg_offset;
};
// The four sizes differ, so at most one row applies to a note.
constexpr status_layout status_layouts[] = {
    {432, 136, 216, 308, 76, 356},
    {508, 136, 216, 308, 152, 356},
    {824, 264, 360, 520, 224, 600},
    {904, 264, 360, 520, 304, 600},
};
struct lwp_layout {
  // Offsets and sizes of the general and floating-point register blocks in an lwp-status
  // descriptor, chosen by descriptor size.
  uint32_t size, reg_size, reg_offset, fp_size, fp_offset;
};
constexpr lwp_layout lwp_layouts[] = {
    {800, 76, 344, 380, 420},
    {896, 152, 344, 400, 496},
    {1296, 224, 544, 528, 768},
    {1392, 304, 544, 544, 848},
};
struct psinfo_layout {
  // The 16-byte program name sits at name_offset and the 80-byte command line follows it.
  uint32_t size, name_offset;
};
constexpr psinfo_layout psinfo_layouts[] = {{260, 84}, {328, 120}, {360, 88}, {440, 136}};

}  // namespace

bool elf_core_read_status_layout(quib* file, elf_note* note, uint32_t signal_at, uint32_t pid_at, uint32_t lwpid_at,
                                 uint32_t reg_size, uint32_t reg_at) {
  elf_core_data* core = core_of(file);
  // Refuses the note unless the whole register block lies inside the descriptor; the sum is done
  // in 64 bits so it cannot wrap.
  if (uint64_t{reg_at} + reg_size > note->descsz) return false;
  core->signal = desc_s16(file, note, signal_at);
  core->pid = static_cast<int32_t>(desc_u32(file, note, pid_at));
  core->lwpid = static_cast<int32_t>(desc_u32(file, note, lwpid_at));
  // An existing plain ".reg" is resized to this layout, while its file position stays that of the
  // first thread that made it.
  if (quib_section* reg = quib_section_by_name(file, ".reg")) reg->size = reg_size;
  // Runs after lwpid is stored, so the numbered section takes this note's thread id.
  return elf_core_make_pseudosection(file, ".reg", reg_size, note->desc_offset + reg_at);
}

bool elf_core_read_lwp_layout(quib* file, elf_note* note, uint32_t reg_size, uint32_t reg_at, uint32_t fp_size,
                              uint32_t fp_at) {
  elf_core_data* core = core_of(file);
  // Both blocks must fit before anything is changed.
  if (uint64_t{reg_at} + reg_size > note->descsz || uint64_t{fp_at} + fp_size > note->descsz) return false;
  char fp_name[16];
  // The name is formed from the lwpid held before this note overwrites it at offset 4.
  snprintf(fp_name, sizeof fp_name, "%s/%i", ".reg2", core->lwpid);
  core->lwpid = static_cast<int32_t>(desc_u32(file, note, 4));
  core->signal = desc_s16(file, note, 12);
  if (quib_section* reg = quib_section_by_name(file, ".reg"))
    reg->size = reg_size;
  else if (!elf_core_make_pseudosection(file, ".reg", reg_size, note->desc_offset + reg_at))
    return false;
  // If such a section already exists it is moved onto this note's floating-point block; otherwise
  // a new ".reg2" pair is made under the new lwpid.
  if (quib_section* fp = quib_section_by_name(file, fp_name)) {
    fp->size = fp_size;
    fp->filepos = static_cast<int64_t>(note->desc_offset + fp_at);
    fp->align_power = 2;
    return true;
  }
  return elf_core_make_pseudosection(file, ".reg2", fp_size, note->desc_offset + fp_at);
}

bool elf_core_qnx_register_section(quib* file, elf_note* note, const char* name) {
  elf_core_data* core = core_of(file);
  // The number comes from qnx_thread, which the status note (type 8) sets, so a thread's status
  // note must come before its register notes.
  const char* numbered = pool_copy(file, std::string(name) + "/" + std::to_string(core->qnx_thread));
  if (!numbered || !add_over_desc(file, numbered, note->desc_offset, note->descsz, 2)) return false;
  // Only the thread that is current (lwpid) gets the plain name, and only once.
  if (core->qnx_thread == core->lwpid && !quib_section_by_name(file, name))
    return add_over_desc(file, name, note->desc_offset, note->descsz, 2);
  return true;
}

const char* elf_core_copy_note_string(quib* file, const uint8_t* place, uint64_t size) {
  // Stops at the first NUL or after size bytes, whichever comes first.
  uint64_t length = 0;
  while (length < size && place[length] != 0) length++;
  // Some writers pad the argument text with a trailing blank.
  while (length > 0 && place[length - 1] == ' ') length--;
  // The loop above trims every trailing blank, not just one: "ls -l  " becomes "ls -l".
  char* copy = static_cast<char*>(quib_pool_alloc(file, length + 1));
  if (!copy) return nullptr;
  memcpy(copy, place, length);
  copy[length] = 0;
  return copy;
}

bool elf_core_make_pseudosection(quib* file, const char* name, uint64_t size, uint64_t filepos) {
  elf_core_data* core = core_of(file);
  // Falls back to the pid when no thread id is known: lwpid 0 and pid 1234 give ".reg/1234".
  int32_t thread = core->lwpid ? core->lwpid : core->pid;
  const char* numbered = pool_copy(file, std::string(name) + "/" + std::to_string(thread));
  if (!numbered) return false;
  quib_section* s = quib_section_add_with_flags(file, numbered, QUIB_SEC_HAS_CONTENTS);
  if (!s) return false;
  s->size = size;
  s->filepos = static_cast<int64_t>(filepos);
  s->align_power = 2;
  // The first thread to make a given name owns the plain section; later threads only get numbered
  // ones.
  if (quib_section_by_name(file, name)) return true;
  quib_section* plain = quib_section_add_with_flags(file, name, s->flags);
  if (!plain) return false;
  plain->size = size;
  plain->filepos = s->filepos;
  plain->align_power = s->align_power;
  return true;
}

bool elf_core_read_note(quib* file, elf_note* note) {
  // Process status and process info are parsed by backend hooks; without a hook the note is
  // skipped with success.
  const elf_backend_hooks* bed = elf_backend_of(file);
  switch (note->type) {
    case 1:
      if (bed->core_read_prstatus) bed->core_read_prstatus(file, note);
      return true;
    case 2:
      return whole_pseudo(file, ".reg2", note);
    case 3:
    case 13:
      if (bed->core_read_psinfo) bed->core_read_psinfo(file, note);
      return true;
    case 6:
      return auxv_section(file, note, 0);
    case 0x46494c45:
      return whole_pseudo(file, ".note.linuxcore.file", note);
    case 0x53494749:
      return whole_pseudo(file, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  // The owner is matched as a "win32" prefix, and descsz of at least 4 guarantees the kind word.
  if (note->type == 18 && note->descsz >= 4 && note->namesz >= 5 && memcmp(note->name, "win32", 5) == 0)
    return win32_note(file, note);
  const char* name = nullptr;
  if (owner_is(note, "LINUX"))
    name = section_for_type(linux_register_notes, note->type);
  else if (owner_is(note, "GDB"))
    name = section_for_type(gdb_notes, note->type);
  // A note with no known section is skipped; returning true keeps one unknown note from failing
  // the whole core.
  return name ? whole_pseudo(file, name, note) : true;
}

bool elf_core_read_freebsd_note(quib* file, elf_note* note) {
  const elf_backend_hooks* bed = elf_backend_of(file);
  elf_core_data* core = core_of(file);
  uint32_t elf_class = elf_data(file)->ehdr.e_ident[EI_CLASS];
  switch (note->type) {
    case 1: {
      // The backend hook gets first refusal; the generic layout is read only when it declines.
      if (bed->core_read_freebsd_note && bed->core_read_freebsd_note(file, note)) return true;
      uint32_t minimum, field, at;
      if (elf_class == ELFCLASS32) {
        // 32-bit: fields start at 8 and the register block at 28, which is the minimum size;
        // 64-bit: at 16 and 48.
        minimum = 28, field = 4, at = 8;
      } else if (elf_class == ELFCLASS64) {
        minimum = 48, field = 8, at = 16;
      } else {
        return false;
      }
      if (note->descsz < minimum || desc_u32(file, note, 0) != 1) return false;
      // Size fields of the file's width; only their low words can hold a set's size here.
      uint64_t reg_size = field == 4
                              ? desc_u32(file, note, at)
                              : (file->target->data_order == QUIB_ENDIAN_BIG
                                     ? (uint64_t{desc_u32(file, note, at)} << 32) | desc_u32(file, note, at + 4)
                                     : (uint64_t{desc_u32(file, note, at + 4)} << 32) | desc_u32(file, note, at));
      // Skips the register-set size and the field after it, then a 4-byte word, to reach the
      // signal.
      at += 2 * field;
      at += 4;  // not used
      // An earlier note's signal is kept; only a missing one (0) is filled from here.
      if (core->signal == 0) core->signal = static_cast<int32_t>(desc_u32(file, note, at));
      at += 4;
      core->lwpid = static_cast<int32_t>(desc_u32(file, note, at));
      at += 4;
      // 64-bit layouts pad 4 bytes before the registers, giving 48 where 32-bit gives 28.
      if (elf_class == ELFCLASS64) at += 4;
      // The register block must fit between at and the descriptor's end; the test subtracts so it
      // cannot overflow.
      if (at > note->descsz || reg_size > note->descsz - at) return false;
      return elf_core_make_pseudosection(file, ".reg", reg_size, note->desc_offset + at);
    }
    case 3: {
      bool narrow = elf_class == ELFCLASS32;
      // 32-bit needs at least 108 bytes and 64-bit at least 120; the first word must be 1 in both.
      if ((narrow ? note->descsz <= 107 : note->descsz < 120) || desc_u32(file, note, 0) != 1) return false;
      uint64_t base = narrow ? 0 : 8;  // the field offsets are given for the 64-bit layout less 8
      // Program at 8 or 16 (17 bytes), command at 25 or 33 (81 bytes).
      core->program = desc_string(file, note, base + 8, 17);
      core->command = desc_string(file, note, base + 25, 81);
      // The pid at 108 or 116 is read only when its 4 bytes fit.
      if (note->descsz >= (narrow ? 112u : 120u)) core->pid = static_cast<int32_t>(desc_u32(file, note, base + 108));
      return core->program && core->command;
    }
    case 16:
      return auxv_section(file, note, 4);
    default: {
      const char* name = section_for_type(freebsd_notes, note->type);
      return name ? whole_pseudo(file, name, note) : true;
    }
  }
}

bool elf_core_read_netbsd_note(quib* file, elf_note* note) {
  elf_core_data* core = core_of(file);
  // An owner such as "NetBSD-CORE@12" names the thread after '@'; without '@' the current lwpid is
  // left unchanged.
  if (const void* at = memchr(note->name, '@', note->namesz)) {
    const char* digits = static_cast<const char*>(at) + 1;
    const char* end = note->name + note->namesz;
    int32_t lwp = 0;
    // Parsing stops at the first non-digit or at the end of the owner name.
    for (; digits < end && *digits >= '0' && *digits <= '9'; digits++) {
      // A thread id beyond a 32-bit one comes from a damaged note.
      if (lwp > (INT32_MAX - (*digits - '0')) / 10) {
        quib_set_error(QUIB_ERR_WRONG_FORMAT);
        return false;
      }
      lwp = lwp * 10 + (*digits - '0');
    }
    core->lwpid = lwp;
  }
  switch (note->type) {
    case 2:
      return auxv_section(file, note, 4);
    case 24:
      return whole_pseudo(file, ".note.netbsdcore.lwpstatus", note);
    case 1:
      // Process info needs 156 bytes: signal at 8, pid at 80, command at 124 (up to 31 bytes).
      if (note->descsz < 156) return false;
      core->signal = static_cast<int32_t>(desc_u32(file, note, 8));
      core->pid = static_cast<int32_t>(desc_u32(file, note, 80));
      core->command = desc_string(file, note, 124, 31);
      if (!core->command) return false;
      return whole_pseudo(file, ".note.netbsdcore.procinfo", note);
    default:
      break;
  }
  // Other types below 32 are ignored; from 32 on, register types depend on the architecture.
  if (note->type < 32) return true;
  bool sparc = file->arch && file->arch->arch == QUIB_ARCH_SPARC;
  // SPARC uses 32 and 34 for the general and floating-point sets, other machines 33 and 35.
  if (note->type == (sparc ? 32u : 33u)) return whole_pseudo(file, ".reg", note);
  if (note->type == (sparc ? 34u : 35u)) return whole_pseudo(file, ".reg2", note);
  return true;
}

bool elf_core_read_openbsd_note(quib* file, elf_note* note) {
  elf_core_data* core = core_of(file);
  switch (note->type) {
    case 10:
      // Process record of at least 104 bytes: signal at 8, pid at 32, command at 72 (up to 31
      // bytes).
      if (note->descsz < 104) return false;
      core->signal = static_cast<int32_t>(desc_u32(file, note, 8));
      core->pid = static_cast<int32_t>(desc_u32(file, note, 32));
      core->command = desc_string(file, note, 72, 31);
      return core->command != nullptr;
    case 11:
      return auxv_section(file, note, 0);
    case 20:
      return whole_pseudo(file, ".reg", note);
    case 21:
      return whole_pseudo(file, ".reg2", note);
    case 22:
      return whole_pseudo(file, ".reg-xfp", note);
    case 23:
      // The cookie section uses the same alignment as the auxiliary vector.
      return add_over_desc(file, ".wcookie", note->desc_offset, note->descsz, auxv_power);
    default:
      return true;
  }
}

bool elf_core_read_qnx_note(quib* file, elf_note* note) {
  elf_core_data* core = core_of(file);
  switch (note->type) {
    case 7:
      return whole_pseudo(file, ".qnx_core_info", note);
    case 8: {
      // Status record: pid at 0, thread at 4, a flag word at 8 and a 16-bit signal at 14.
      if (note->descsz < 16) return false;
      core->pid = static_cast<int32_t>(desc_u32(file, note, 0));
      core->qnx_thread = static_cast<int32_t>(desc_u32(file, note, 4));
      int32_t signal = desc_s16(file, note, 14);
      // A thread with a pending signal becomes the current lwp, as does one whose flag word has
      // the 0x80 bit set.
      if (signal > 0) {
        core->signal = signal;
        core->lwpid = core->qnx_thread;
      }
      if (desc_u32(file, note, 8) & 0x80) core->lwpid = core->qnx_thread;
      const char* name = pool_copy(file, ".qnx_core_status/" + std::to_string(core->qnx_thread));
      if (!name || !add_over_desc(file, name, note->desc_offset, note->descsz, 2)) return false;
      // The first status note also gets the plain name.
      if (!quib_section_by_name(file, ".qnx_core_status"))
        return add_over_desc(file, ".qnx_core_status", note->desc_offset, note->descsz, 2);
      return true;
    }
    case 9:
      return elf_core_qnx_register_section(file, note, ".reg");
    case 10:
      return elf_core_qnx_register_section(file, note, ".reg2");
    default:
      return true;
  }
}

bool elf_core_read_spu_note(quib* file, elf_note* note) {
  // An empty owner gives no section name, so the note is skipped.
  if (note->namesz == 0) return true;
  std::string name(note->name, note->namesz);
  // Forcing the last byte to NUL ends the name even when the owner lacks a terminator.
  name.back() = 0;
  const char* copy = pool_copy(file, name.c_str());
  return copy && add_over_desc(file, copy, note->desc_offset, note->descsz, 1);
}

bool elf_core_read_core_owner_note(quib* file, elf_note* note) {
  elf_core_data* core = core_of(file);
  switch (note->type) {
    case 1:
      // Sizes are distinct, so at most one layout is read, and an unknown size reads none.
      for (const status_layout& l : status_layouts)
        if (l.size == note->descsz &&
            !elf_core_read_status_layout(file, note, l.signal, l.pid, l.lwpid, l.reg_size, l.reg_offset))
          return false;
      break;
    case 3:
    case 13:
      for (const psinfo_layout& l : psinfo_layouts)
        if (l.size == note->descsz) {
          // Program up to 16 bytes, then command up to 80 bytes.
          core->program = desc_string(file, note, l.name_offset, 16);
          core->command = desc_string(file, note, l.name_offset + 16, 80);
          if (!core->program || !core->command) return false;
        }
      break;
    case 16:
      for (const lwp_layout& l : lwp_layouts)
        if (l.size == note->descsz &&
            !elf_core_read_lwp_layout(file, note, l.reg_size, l.reg_offset, l.fp_size, l.fp_offset))
          return false;
      break;
    case 17:
      // Only these two descriptor sizes are known to carry the thread id at offset 4.
      if (note->descsz == 128 || note->descsz == 152) core->lwpid = static_cast<int32_t>(desc_u32(file, note, 4));
      break;
    default:
      break;
  }
  // Every "CORE" note also goes to the generic handler, so status and info notes reach the backend
  // hooks as well.
  return elf_core_read_note(file, note);
}

namespace {

struct core_owner {
  // A prefix of the owner name and its length without the NUL.
  const char* text;
  uint32_t length;
  bool (*handler)(quib* file, elf_note* note);
};
// Matched as prefixes from the last row back, so the empty owner, which matches any name, is the
// fallback tried last.
constexpr core_owner core_owners[] = {
    {"", 0, elf_core_read_note},
    {"FreeBSD", 7, elf_core_read_freebsd_note},
    {"NetBSD-CORE", 11, elf_core_read_netbsd_note},
    {"OpenBSD", 7, elf_core_read_openbsd_note},
    {"QNX", 3, elf_core_read_qnx_note},
    {"SPU/", 4, elf_core_read_spu_note},
    {"GNU", 3, elf_handle_build_note},
    {"CORE", 4, elf_core_read_core_owner_note},
};

}  // namespace

bool elf_core_dispatch_note(quib* file, elf_note* note) {
  // i-- > 0 counts an unsigned index down to 0 without wrapping.
  for (size_t i = std::size(core_owners); i-- > 0;) {
    const core_owner& row = core_owners[i];
    // The first prefix match decides; a note is never passed to two handlers.
    if (note->namesz >= row.length && memcmp(note->name, row.text, row.length) == 0) return row.handler(file, note);
  }
  // Unreachable in practice, since the empty prefix always matches.
  return true;
}

quib_cleanup elf32_recognise_core(quib* file) {
  uint8_t raw[ELF32_EHDR_SIZE];
  int64_t got = quib_io_read(raw, sizeof raw, file);
  // A short read means the file is too small to be ELF, unless the read failed at system level,
  // whose error is kept.
  if (got < 0 || static_cast<uint64_t>(got) != sizeof raw) {
    if (quib_error_code() == QUIB_ERR_SYSTEM_CALL) return nullptr;
    return reject();
  }
  if (!elf32_ident_matches(file, raw, false)) return reject();
  const elf_backend_hooks* bed = elf_backend_of(file);
  if (!bed) return reject();
  // The format is set before the headers are read, so later steps see a core file.
  if (!file->target->set_format_core(file)) return nullptr;
  elf_file_data* d = elf_data(file);
  elf_iehdr& eh = d->ehdr;
  elf32_swap_in_ehdr(file, raw, &eh);

  uint32_t machine = eh.e_machine;
  // A generic backend (machine_code 0) takes any machine; a specific one needs its own or an
  // alternate code.
  bool own_machine = machine == bed->machine_code || (bed->alt_machine_1 && machine == bed->alt_machine_1) ||
                     (bed->alt_machine_2 && machine == bed->alt_machine_2);
  if (!own_machine && bed->machine_code != 0) return reject();
  // The OS/ABI byte is checked only when the backend names one.
  if (own_machine && bed->machine_code != 0 && bed->osabi != 0 && bed->osabi != eh.e_ident[EI_OSABI]) return reject();
  if (eh.e_phoff == 0 || eh.e_type != ET_CORE || eh.e_phentsize != ELF32_PHDR_SIZE) return reject();

  // With PN_XNUM the real header count lives in sh_info of the first section header.
  if (eh.e_shoff != 0 && eh.e_phnum == PN_XNUM) {
    if (eh.e_shoff < ELF32_EHDR_SIZE) return reject();
    uint8_t buffer[ELF32_SHDR_SIZE];
    if (quib_io_seek(file, static_cast<int64_t>(eh.e_shoff), SEEK_SET) != 0 ||
        !elf_read_exact(file, buffer, sizeof buffer))
      return nullptr;
    elf_ishdr first{};
    elf32_swap_in_shdr(file, buffer, &first);
    if (first.sh_info != 0) eh.e_phnum = first.sh_info;
  }
  if (eh.e_phnum > 1) {
    // Larger counts are refused; the last header's offset is then computed in 64 bits and must fit
    // in 32: phoff 52 and 3 headers give 116.
    if (eh.e_phnum > 0x4924924u) return reject();
    uint64_t last = eh.e_phoff + uint64_t{eh.e_phnum - 1} * ELF32_PHDR_SIZE;
    if (last > UINT32_MAX || last < eh.e_phoff) return reject();
    // Reading the last header proves the table is inside the file before anything is allocated for it.
    uint8_t buffer[ELF32_PHDR_SIZE];
    if (quib_io_seek(file, static_cast<int64_t>(last), SEEK_SET) != 0 || !elf_read_exact(file, buffer, sizeof buffer))
      return nullptr;
  }
  // The probe above moved the position, so the read starts again at the table.
  if (quib_io_seek(file, static_cast<int64_t>(eh.e_phoff), SEEK_SET) != 0) return reject();
  if (eh.e_phnum) {
    d->phdrs = static_cast<elf_iphdr*>(quib_pool_alloc(file, uint64_t{eh.e_phnum} * sizeof(elf_iphdr)));
    if (!d->phdrs) return nullptr;
  }
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    uint8_t buffer[ELF32_PHDR_SIZE];
    if (!elf_read_exact(file, buffer, sizeof buffer)) return nullptr;
    elf32_swap_in_phdr(file, buffer, &d->phdrs[i]);
  }
  // A failure to set the architecture is fatal only for a specific backend.
  if (!quib_arch_set_by_number(file, static_cast<int32_t>(bed->arch), 0) && bed->machine_code != 0) return nullptr;
  if (bed->object_recognised && !bed->object_recognised(file)) return reject();

  {
    // The set lives only while sections are made from program headers; the guard clears the
    // pointer on every exit, early returns included.
    elf_core_image_set searched;
    struct forget {
      elf_core_data* core;
      ~forget() { core->searched_images = nullptr; }
    } scope{d->core};
    d->core->searched_images = &searched;
    for (uint32_t i = 0; i < eh.e_phnum; i++)
      if (!elf_section_for_phdr_type(file, &d->phdrs[i], i)) return nullptr;
  }

  // A limit of 0 means none is known and the check is skipped.
  uint64_t bound = quib_io_size_limit(file);
  if (bound) {
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
      const elf_iphdr& p = d->phdrs[i];
      if (p.p_filesz == 0) continue;
      // Testing p_filesz against bound - p_offset avoids overflow; an oversize segment draws one
      // warning but does not reject the core.
      if (p.p_offset >= bound || p.p_filesz > bound - p.p_offset) {
        _quib_report("warning: %pB has a segment extending past end of file", file);
        file->size_warning_given = 1;
        break;
      }
    }
  }
  quib_file_set_start(file, eh.e_entry);
  return _quib_no_cleanup;
}

// These return what the note handlers stored: null or 0 when no note set them.
const char* elf32_core_failing_command(quib* file) { return core_of(file)->command; }
int32_t elf32_core_failing_signal(quib* file) { return core_of(file)->signal; }
int32_t elf32_core_pid(quib* file) { return core_of(file)->pid; }

bool elf32_core_matches_executable(quib* core, quib* executable) {
  // Files of different targets cannot be compared, which is reported as an error.
  if (core->target != executable->target) {
    quib_set_error(QUIB_ERR_SYSTEM_CALL);
    return false;
  }
  const quib_build_id* a = core->build_id;
  const quib_build_id* b = executable->build_id;
  if (a && b && a->size == b->size && memcmp(a->data, b->data, a->size) == 0) return true;
  const char* program = core_of(core)->program;
  // A core with no program name is taken to match any executable.
  if (!program) return true;
  const char* name = executable->name ? executable->name : "";
  // Only the last path part is compared: "/usr/bin/ls" matches program "ls".
  const char* slash = strrchr(name, '/');
  return strcmp(slash ? slash + 1 : name, program) == 0;
}

bool elf_core_first_search_of_image(quib* file, uint64_t offset) {
  elf_core_data* core = core_of(file);
  // A second search of an image finds what the first found (no build id) and
  // only makes the pseudo sections of its notes again.
  return !core || !core->searched_images || core->searched_images->offsets.insert(offset).second;
}

bool elf32_core_find_build_id(quib* file, uint64_t offset) {
  uint8_t raw[ELF32_EHDR_SIZE];
  // offset is where the image's ELF header starts inside the core.
  if (quib_io_seek(file, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
  int64_t got = quib_io_read(raw, sizeof raw, file);
  if (got < 0 || static_cast<uint64_t>(got) != sizeof raw) {
    if (quib_error_code() != QUIB_ERR_SYSTEM_CALL) quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  if (!elf32_ident_matches(file, raw, true)) {
    quib_set_error(QUIB_ERR_WRONG_FORMAT);
    return false;
  }
  elf_iehdr eh;
  elf32_swap_in_ehdr(file, raw, &eh);
  // A wrong entry size or an empty table gives false without setting an error.
  if (eh.e_phentsize != ELF32_PHDR_SIZE || eh.e_phnum == 0) return false;
  uint64_t position = offset + eh.e_phoff;
  // Each header is sought separately because reading a note area moves the file position.
  for (uint32_t i = 0; i < eh.e_phnum; i++, position += ELF32_PHDR_SIZE) {
    uint8_t buffer[ELF32_PHDR_SIZE];
    if (quib_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0 ||
        !elf_read_exact(file, buffer, sizeof buffer))
      return false;
    elf_iphdr p;
    elf32_swap_in_phdr(file, buffer, &p);
    if (p.p_type != PT_NOTE || p.p_filesz == 0) continue;
    if (!elf_read_note_area(file, offset + p.p_offset, p.p_filesz, p.p_align)) return false;
    // Stops at the first note area that leaves a build id on the file; false when none does.
    if (file->build_id) return true;
  }
  return false;
}

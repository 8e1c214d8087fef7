// Architectures: the "unknown" descriptor new files start with and the SPARC
// machine list, lookups by name and number, compatibility of two files, and a
// file's architecture properties.
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/chars.h"

// The fallback descriptor: 32-bit words and addresses, 8-bit bytes, machine 0. Its next is null
// and quib_arch_list starts at the SPARC table, so name and number lookups never return it.
// quib_arch_set_by_number puts it back on a file whose numbers match no record.
const quib_arch quib_arch_unknown = {32,
                                     32,
                                     8,
                                     QUIB_ARCH_UNKNOWN,
                                     0,
                                     "unknown",
                                     "unknown",
                                     2,
                                     true,
                                     quib_arch_compatible_default,
                                     quib_arch_scan_name,
                                     quib_arch_fill_zeroed,
                                     nullptr};

namespace {

// The fields that differ between SPARC records; sparc_arch fills in the rest.
struct sparc_machine {
  uint32_t machine;
  const char* printable_name;
  int32_t bits;
};

// Machine numbers run 1 to 22 in order, and the table order is also the lookup order. Only the v9
// variants have 64-bit words.
constexpr sparc_machine sparc_machines[] = {
    {1, "sparc", 32},           {2, "sparc:sparclet", 32},     {3, "sparc:sparclite", 32}, {4, "sparc:v8plus", 32},
    {5, "sparc:v8plusa", 32},   {6, "sparc:sparclite_le", 32}, {7, "sparc:v9", 64},        {8, "sparc:v9a", 64},
    {9, "sparc:v8plusb", 32},   {10, "sparc:v9b", 64},         {11, "sparc:v8plusc", 32},  {12, "sparc:v9c", 64},
    {13, "sparc:v8plusd", 32},  {14, "sparc:v9d", 64},         {15, "sparc:v8pluse", 32},  {16, "sparc:v9e", 64},
    {17, "sparc:v8plusv", 32},  {18, "sparc:v9v", 64},         {19, "sparc:v8plusm", 32},  {20, "sparc:v9m", 64},
    {21, "sparc:v8plusm8", 32}, {22, "sparc:v9m8", 64},
};
constexpr uint32_t sparc_count = sizeof sparc_machines / sizeof sparc_machines[0];

// Declared ahead of its definition so that sparc_arch can take the address of the following
// element while the array is still being built.
extern const quib_arch sparc_arches[sparc_count];

// Builds record i with word and address widths from bits, 8-bit bytes and section alignment power
// 3. Only record 0 is the default. next points to record i+1, and the last record's next is null.
// Example: i = 6 gives machine 7, "sparc:v9", 64-bit, linked to record 7.
constexpr quib_arch sparc_arch(uint32_t i) {
  const sparc_machine& m = sparc_machines[i];
  return quib_arch{m.bits,
                   m.bits,
                   8,
                   QUIB_ARCH_SPARC,
                   m.machine,
                   "sparc",
                   m.printable_name,
                   3,
                   i == 0,
                   quib_arch_compatible_default,
                   quib_arch_scan_name,
                   quib_arch_fill_zeroed,
                   i + 1 < sparc_count ? &sparc_arches[i + 1] : nullptr};
}

// constinit forces the whole linked table to be built at compile time, so the list is complete
// before any dynamic initialiser can search it.
constinit const quib_arch sparc_arches[sparc_count] = {
    sparc_arch(0),  sparc_arch(1),  sparc_arch(2),  sparc_arch(3),  sparc_arch(4),  sparc_arch(5),
    sparc_arch(6),  sparc_arch(7),  sparc_arch(8),  sparc_arch(9),  sparc_arch(10), sparc_arch(11),
    sparc_arch(12), sparc_arch(13), sparc_arch(14), sparc_arch(15), sparc_arch(16), sparc_arch(17),
    sparc_arch(18), sparc_arch(19), sparc_arch(20), sparc_arch(21),
};

// Compares at most n characters without regard to case and succeeds at a shared terminator. When
// one string ends early, its 0 differs from the other's character, so the comparison fails. With a
// finite n it is a prefix test.
bool equal_nocase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (cc_to_lower(a[i]) != cc_to_lower(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

bool equal_nocase(const char* a, const char* b) { return equal_nocase(a, b, SIZE_MAX); }

}  // namespace

const quib_arch* const quib_arch_list = &sparc_arches[0];

// Two machines are compatible only when family and word width agree; the one with the higher
// machine number is returned. Example: sparc (1) and sparc:v8plus (4) give v8plus, while sparc and
// sparc:v9 (64-bit) give null.
const quib_arch* quib_arch_compatible_default(const quib_arch* a, const quib_arch* b) {
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word) return nullptr;
  return b->machine > a->machine ? b : a;
}

// The bare architecture name selects only the default record; the full printable name selects its
// own record.
bool quib_arch_scan_name(const quib_arch* d, const char* name) {
  if (equal_nocase(name, d->arch_name) && d->is_default) return true;
  if (equal_nocase(name, d->printable_name)) return true;

  // Also accepts the printable name with its colon left out. For "sparc:v9", k is 5, so "sparcv9"
  // matches because "v9" equals the text after the colon. "sparc" has no colon and also accepts
  // the arch name followed by itself.
  const char* colon = strchr(d->printable_name, ':');
  size_t arch_len = strlen(d->arch_name);
  if (!colon) {
    if (equal_nocase(name, d->arch_name, arch_len) && strlen(name) >= arch_len) {
      const char* rest = name + arch_len;
      if (*rest == ':') rest++;
      if (equal_nocase(rest, d->printable_name)) return true;
    }
  } else {
    size_t k = static_cast<size_t>(colon - d->printable_name);
    if (strlen(name) >= k && equal_nocase(name, d->printable_name, k) && equal_nocase(name + k, colon + 1)) return true;
  }

  // This prefix comparison is case-sensitive, unlike the ones above. Example: "sparc:" leaves an
  // empty rest after the colon, so it matches only the default record.
  size_t common = 0;
  while (name[common] && name[common] == d->arch_name[common]) common++;
  const char* rest = name + common;
  if (*rest == ':') rest++;
  if (!*rest) return d->is_default;
  // A numeric machine part names only machines of other architectures
  // (3000, 68000 and their like), never a SPARC one.
  return false;
}

// Both flags are ignored, so every fill is zero bytes from the heap.
uint8_t* quib_arch_fill_zeroed(uint64_t count, bool, bool) { return static_cast<uint8_t*>(quib_heap_zalloc(count)); }

// The first record in list order whose scan accepts the name wins, so "sparc" gives record 0.
const quib_arch* quib_arch_find_by_name(const char* name) {
  for (const quib_arch* d = quib_arch_list; d; d = d->next)
    if (d->scan(d, name)) return d;
  return nullptr;
}

// Two passes over the list: the first counts, the second fills. The extra slot holds the
// terminating null. Gives null when the allocation fails.
const char** quib_arch_printable_names() {
  uint32_t n = 0;
  for (const quib_arch* d = quib_arch_list; d; d = d->next) n++;
  auto* names = static_cast<const char**>(quib_heap_alloc((uint64_t{n} + 1) * sizeof(char*)));
  if (!names) return nullptr;
  n = 0;
  for (const quib_arch* d = quib_arch_list; d; d = d->next) names[n++] = d->printable_name;
  names[n] = nullptr;
  return names;
}

// Machine 0 stands for the family's default record; with this table, family 5 and machine 0 give
// "sparc".
const quib_arch* quib_arch_find_by_number(int32_t arch, uint32_t machine) {
  for (const quib_arch* d = quib_arch_list; d; d = d->next)
    if (d->arch == arch && (d->machine == machine || (machine == 0 && d->is_default))) return d;
  return nullptr;
}

// The fallback is a string literal that the caller must not free.
const char* quib_arch_printable_name_by_number(int32_t arch, uint32_t machine) {
  const quib_arch* d = quib_arch_find_by_number(arch, machine);
  return d ? d->printable_name : "UNKNOWN!";
}

// When both files are known, the first file's compatible function decides. When both are unknown,
// the result is b's descriptor, which is the unknown one.
const quib_arch* quib_arch_compatible_of_files(const quib* a, const quib* b, bool accept_unknown) {
  if (a->arch->arch != QUIB_ARCH_UNKNOWN && b->arch->arch != QUIB_ARCH_UNKNOWN)
    return a->arch->compatible(a->arch, b->arch);
  const quib* unknown = a->arch->arch == QUIB_ARCH_UNKNOWN ? a : b;
  const quib* known = unknown == a ? b : a;
  if (accept_unknown || unknown->plugin_state == 1 || (unknown->target && strcmp(unknown->target->name, "binary") == 0))
    return known->arch;
  return nullptr;
}

// On failure the file is reset to the unknown descriptor rather than keeping its old one.
bool quib_arch_set_by_number(quib* file, int32_t arch, uint32_t machine) {
  const quib_arch* d = quib_arch_find_by_number(arch, machine);
  if (!d) {
    file->arch = &quib_arch_unknown;
    quib_set_error(QUIB_ERR_BAD_VALUE);
    return false;
  }
  file->arch = d;
  return true;
}

void quib_file_set_arch_info(quib* file, const quib_arch* descriptor) { file->arch = descriptor; }
int32_t quib_file_arch(const quib* file) { return file->arch->arch; }
uint32_t quib_file_mach(const quib* file) { return file->arch->machine; }
int32_t quib_file_bits_per_byte(const quib* file) { return file->arch->bits_per_byte; }
int32_t quib_file_bits_per_address(const quib* file) { return file->arch->bits_per_address; }
const quib_arch* quib_file_arch_info(const quib* file) { return file->arch; }
const char* quib_arch_printable_name_of_file(const quib* file) { return file->arch->printable_name; }

// Whether every record of the table has bytes of 8 bits: then every question
// about octets per byte has the answer 1, which relocating asks for each field.
constexpr bool every_byte_an_octet = [] {
  // Runs at compile time over every record of the table.
  for (uint32_t i = 0; i < sparc_count; i++)
    if (sparc_arch(i).bits_per_byte != 8) return false;
  return true;
}();

// While every record has 8-bit bytes, the answer is 1 and the lookup below never runs. If a record
// had 16-bit bytes, the lookup would give 2, and pairs that match no record would give 1.
uint32_t quib_arch_octets_per_byte(int32_t arch, uint32_t machine) {
  if constexpr (every_byte_an_octet) return 1;
  const quib_arch* d = quib_arch_find_by_number(arch, machine);
  return d ? static_cast<uint32_t>(d->bits_per_byte / 8) : 1;
}

// An ELF section flagged as counted in octets has 1 octet per byte whatever the architecture.
uint32_t quib_file_octets_per_byte(const quib* file, const quib_section* section) {
  if (section && file->target && file->target->flavour == QUIB_FLAVOUR_ELF && (section->flags & QUIB_SEC_ELF_OCTETS))
    return 1;
  return quib_arch_octets_per_byte(file->arch->arch, file->arch->machine);
}

// Fills operation slots that have no implementation.
const quib_arch* _quib_arch_stub_invalid() {
  quib_set_error(QUIB_ERR_INVALID_OPERATION);
  return nullptr;
}

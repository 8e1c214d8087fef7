// Small mechanisms shared by the whole CTF library: intrusive lists, the step
// iterator record, a context-taking quicksort, ELF symbol conversion, growing
// strings and positioned reads that leave the descriptor's offset alone.
#include "dorvel/ctf-impl.h"
#include "quib/core/byteorder.h"
#include "support/host.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- lists

void ctf_list_append(ctf_list* head, void* element) {
  ctf_list* e = static_cast<ctf_list*>(element);
  ctf_list* last = head->l_prev;
  e->l_prev = last;
  e->l_next = nullptr;
  head->l_prev = e;
  if (last)
    last->l_next = e;
  else
    head->l_next = e;
}

void ctf_list_prepend(ctf_list* head, void* element) {
  ctf_list* e = static_cast<ctf_list*>(element);
  ctf_list* first = head->l_next;
  e->l_next = first;
  e->l_prev = nullptr;
  head->l_next = e;
  if (first)
    first->l_prev = e;
  else
    head->l_prev = e;
}

void ctf_list_delete(ctf_list* head, void* element) {
  ctf_list* e = static_cast<ctf_list*>(element);
  if (e->l_prev)
    e->l_prev->l_next = e->l_next;
  else
    head->l_next = e->l_next;
  if (e->l_next)
    e->l_next->l_prev = e->l_prev;
  else
    head->l_prev = e->l_prev;
}

bool ctf_list_is_empty(const ctf_list* head) { return head->l_next == nullptr && head->l_prev == nullptr; }

void ctf_list_splice(ctf_list* destination, ctf_list* source) {
  if (ctf_list_is_empty(source)) return;
  if (destination->l_prev) {
    destination->l_prev->l_next = source->l_next;
    source->l_next->l_prev = destination->l_prev;
  } else {
    destination->l_next = source->l_next;
  }
  destination->l_prev = source->l_prev;
  source->l_prev = nullptr;
  source->l_next = nullptr;
}

// ---------------------------------------------------------------- iterators

// Small records come from free lists, one for each multiple of 8 bytes up to
// CTF_SMALL_MAX, refilled 64 KiB at a time and kept for the process: a link
// makes and frees hundreds of thousands of them (map elements, name refs,
// atoms).  Sanitizer builds take each from malloc, so that every record's
// lifetime stays checked.
#if HOST_ALLOCATIONS_CHECKED
void* ctf_small_alloc(size_t size) { return malloc(size); }
void* ctf_small_zalloc(size_t size) { return calloc(1, size); }
void ctf_small_free(void* p, size_t) { free(p); }
#else
namespace {
struct small_list {
  void* free_records;
  char* chunk;
  size_t left;
};
small_list small_lists[CTF_SMALL_MAX / 8];
}  // namespace

void* ctf_small_alloc(size_t size) {
  if (size > CTF_SMALL_MAX) return malloc(size);
  size = (size + 7) & ~size_t{7};
  small_list& list = small_lists[size / 8 - 1];
  if (void* p = list.free_records) {
    memcpy(&list.free_records, p, sizeof(void*));
    return p;
  }
  if (list.left < size) {
    constexpr size_t chunk_size = 64 * 1024;
    list.chunk = static_cast<char*>(malloc(chunk_size));
    if (!list.chunk) {
      list.left = 0;
      return nullptr;
    }
    list.left = chunk_size;
  }
  void* p = list.chunk;
  list.chunk += size;
  list.left -= size;
  return p;
}

void* ctf_small_zalloc(size_t size) {
  void* p = ctf_small_alloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void ctf_small_free(void* p, size_t size) {
  if (!p) return;
  if (size > CTF_SMALL_MAX) {
    free(p);
    return;
  }
  size = (size + 7) & ~size_t{7};
  small_list& list = small_lists[size / 8 - 1];
  memcpy(p, &list.free_records, sizeof(void*));
  list.free_records = p;
}
#endif

// The iterators alive, newest first: a step that an exception unwinds leaves
// its iterator behind, and the entry point that catches it releases it.
static ctf_iterator* live_iterators;
static uint64_t iterators_made;

static ctf_iterator* live(ctf_iterator* it) {
  it->cti_serial = iterators_made++;
  it->cti_live_prev = nullptr;
  it->cti_live_next = live_iterators;
  if (live_iterators) live_iterators->cti_live_prev = it;
  live_iterators = it;
  return it;
}

ctf_iterator* ctf_iterator_new() {
  auto* it = static_cast<ctf_iterator*>(ctf_small_zalloc(sizeof(ctf_iterator)));
  return it ? live(it) : nullptr;
}

void ctf_iterator_free(ctf_iterator* it) {
  // Nested iterators are released in a loop: each owns the next.
  while (it) {
    ctf_iterator* nested = it->ctn_next;
    (it->cti_live_prev ? it->cti_live_prev->cti_live_next : live_iterators) = it->cti_live_next;
    if (it->cti_live_next) it->cti_live_next->cti_live_prev = it->cti_live_prev;
    free(it->cti_sorted);
    ctf_small_free(it, sizeof *it);
    it = nested;
  }
}

ctf_iterator* ctf_iterator_copy(const ctf_iterator* it) {
  ctf_iterator* copy = static_cast<ctf_iterator*>(ctf_small_alloc(sizeof(ctf_iterator)));
  if (!copy) return nullptr;
  memcpy(copy, it, sizeof *copy);
  // A nested iterator is not duplicated: sharing it would free it twice.
  copy->ctn_next = nullptr;
  if (it->cti_sorted) {
    size_t n = static_cast<size_t>(it->cti_sorted_count);
    copy->cti_sorted = static_cast<ctf_sorted_pair*>(malloc(n ? n * sizeof(ctf_sorted_pair) : 1));
    if (!copy->cti_sorted) {
      ctf_small_free(copy, sizeof *copy);
      return nullptr;
    }
    memcpy(copy->cti_sorted, it->cti_sorted, n * sizeof(ctf_sorted_pair));
  }
  return live(copy);
}

uint64_t ctf_iterator_mark() { return iterators_made; }

void ctf_iterators_abandoned_since(uint64_t mark) {
  // They lead the list.  Each is released alone (one nested in another made
  // since is let go by its owner first), without allocating: memory ran out.
  for (ctf_iterator* it = live_iterators; it && it->cti_serial >= mark; it = it->cti_live_next)
    if (it->ctn_next && it->ctn_next->cti_serial >= mark) it->ctn_next = nullptr;
  while (live_iterators && live_iterators->cti_serial >= mark) ctf_iterator_free(live_iterators);
}

// ---------------------------------------------------------------- quicksort

static inline void qsort_swap(char* a, char* b, size_t size) {
  while (size--) {
    char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

// Partitions of more than this many elements are split; the rest are left to
// the closing insertion sort.
constexpr size_t QSORT_SMALL = 4;

void ctf_qsort_with_context(void* base_ptr, size_t count, size_t size, int (*compare)(const void*, const void*, void*),
                            void* context) {
  if (count < 2 || size == 0) return;
  char* base = static_cast<char*>(base_ptr);
  auto at = [&](size_t i) { return base + i * size; };

  if (count > QSORT_SMALL) {
    struct range {
      size_t lo, hi;  // inclusive element indexes
    };
    range stack[8 * sizeof(size_t)];  // the smaller side is always taken first
    size_t top = 0;
    size_t lo = 0, hi = count - 1;
    for (;;) {
      size_t mid = lo + ((hi - lo) >> 1);
      // Median of three, the three put in order.
      if (compare(at(mid), at(lo), context) < 0) qsort_swap(at(mid), at(lo), size);
      if (compare(at(hi), at(mid), context) < 0) {
        qsort_swap(at(mid), at(hi), size);
        if (compare(at(mid), at(lo), context) < 0) qsort_swap(at(mid), at(lo), size);
      }
      size_t left = lo + 1, right = hi - 1;
      do {
        while (compare(at(left), at(mid), context) < 0) left++;
        while (compare(at(mid), at(right), context) < 0) right--;
        if (left < right) {
          qsort_swap(at(left), at(right), size);
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left++;
          right--;
        } else if (left == right) {
          left++;
          right--;
          break;
        }
      } while (left <= right);

      // [lo, right] and [left, hi] remain; right >= lo holds because the
      // median stops the downward scan.
      bool left_big = right - lo + 1 > QSORT_SMALL;
      bool right_big = hi - left + 1 > QSORT_SMALL && left <= hi;
      if (!left_big && !right_big) {
        if (top == 0) break;
        top--;
        lo = stack[top].lo;
        hi = stack[top].hi;
      } else if (!left_big) {
        lo = left;
      } else if (!right_big) {
        hi = right;
      } else if (right - lo > hi - left) {
        stack[top++] = {lo, right};
        lo = left;
      } else {
        stack[top++] = {left, hi};
        hi = right;
      }
    }
  }

  // Insertion sort with the smallest of the first few elements as a sentinel;
  // every unsorted partition left above is within QSORT_SMALL elements.
  size_t limit = count < QSORT_SMALL + 1 ? count : QSORT_SMALL + 1;
  size_t smallest = 0;
  for (size_t i = 1; i < limit; i++)
    if (compare(at(i), at(smallest), context) < 0) smallest = i;
  if (smallest != 0) qsort_swap(at(smallest), at(0), size);

  for (size_t i = 2; i < count; i++) {
    size_t j = i;
    // The j > 1 bound keeps an inconsistent comparison inside the array.
    while (j > 1 && compare(at(i), at(j - 1), context) < 0) j--;
    if (j == i) continue;
    // Rotate element i down to position j, byte column by byte column.
    for (size_t b = 0; b < size; b++) {
      char c = at(i)[b];
      for (size_t k = i; k > j; k--) at(k)[b] = at(k - 1)[b];
      at(j)[b] = c;
    }
  }
}

// ---------------------------------------------------------------- symbols

static ctf_link_symbol* fill_link_symbol(const ctf_dict* dict, ctf_link_symbol* out, uint32_t name_offset,
                                         uint32_t shndx, uint8_t info, uint32_t value, uint32_t symidx) {
  const char* name = ctf_strtab_string(&dict->ctf_ext_strtab, name_offset);
  out->st_name = name ? name : "";
  out->st_nameidx_set = 0;
  out->st_symidx = symidx;
  out->st_shndx = shndx;
  out->st_type = info & 0xf;
  out->st_value = value;
  return out;
}

ctf_link_symbol* ctf_elf32_to_link_symbol(const ctf_dict* dict, ctf_link_symbol* out, const void* entry,
                                          uint32_t symidx) {
  const uint8_t* e = static_cast<const uint8_t*>(entry);
  bool le = dict->ctf_symbols_little_endian != 0;
  uint32_t name = static_cast<uint32_t>(le ? quib_get_le32(e) : quib_get_be32(e));
  uint32_t value = static_cast<uint32_t>(le ? quib_get_le32(e + 4) : quib_get_be32(e + 4));
  uint32_t shndx = static_cast<uint32_t>(le ? quib_get_le16(e + 14) : quib_get_be16(e + 14));
  return fill_link_symbol(dict, out, name, shndx, e[12], value, symidx);
}

ctf_link_symbol* ctf_elf64_to_link_symbol(const ctf_dict* dict, ctf_link_symbol* out, const void* entry,
                                          uint32_t symidx) {
  const uint8_t* e = static_cast<const uint8_t*>(entry);
  bool le = dict->ctf_symbols_little_endian != 0;
  uint32_t name = static_cast<uint32_t>(le ? quib_get_le32(e) : quib_get_be32(e));
  uint32_t shndx = static_cast<uint32_t>(le ? quib_get_le16(e + 6) : quib_get_be16(e + 6));
  uint64_t value64 = le ? quib_get_le64(e + 8) : quib_get_be64(e + 8);
  uint32_t value = static_cast<uint32_t>(value64);
  // A nonzero address must not read as "no address" once truncated.
  if (value == 0 && value64 != 0) value = 1;
  return fill_link_symbol(dict, out, name, shndx, e[4], value, symidx);
}

// ---------------------------------------------------------------- strings

static char* str_append(char* string, const char* suffix, bool keep) {
  if (!suffix) return string;
  size_t old_len = string ? strlen(string) : 0;
  size_t add = strlen(suffix);
  char* grown = static_cast<char*>(realloc(string, old_len + add + 1));
  if (!grown) return keep ? string : nullptr;
  memcpy(grown + old_len, suffix, add + 1);
  return grown;
}

char* ctf_str_append(char* string, const char* suffix) { return str_append(string, suffix, false); }

char* ctf_str_append_keep(char* string, const char* suffix) { return str_append(string, suffix, true); }

void* ctf_set_open_error(int* error_out, int code) {
  if (error_out) *error_out = code;
  return nullptr;
}

// ---------------------------------------------------------------- file reads

ssize_t ctf_pread(int fd, void* buffer, size_t count, off_t offset) {
  off_t saved = lseek(fd, 0, SEEK_CUR);
  if (saved < 0) return -1;
  if (lseek(fd, offset, SEEK_SET) < 0) return -1;
  char* out = static_cast<char*>(buffer);
  size_t total = 0;
  ssize_t result = 0;
  while (total < count) {
    ssize_t n = read(fd, out + total, count - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n;
      break;
    }
    total += static_cast<size_t>(n);
  }
  int saved_errno = errno;
  if (lseek(fd, saved, SEEK_SET) < 0) return -1;
  errno = saved_errno;
  if (result < 0) return result;
  return static_cast<ssize_t>(total);
}

void* ctf_read_whole(size_t length, off_t offset, int fd) {
  char* buffer = static_cast<char*>(malloc(length ? length : 1));
  if (!buffer) return nullptr;
  ssize_t n = ctf_pread(fd, buffer, length, offset);
  if (n <= 0) {
    free(buffer);
    return nullptr;
  }
  // A file shorter than asked for leaves no uninitialised bytes behind.
  if (static_cast<size_t>(n) < length) memset(buffer + n, 0, length - static_cast<size_t>(n));
  return buffer;
}

void ctf_free_whole(void* buffer, size_t /*length*/) { free(buffer); }

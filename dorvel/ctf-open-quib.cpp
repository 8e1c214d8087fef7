// Opening CTF from object files and plain files: the ".ctf" section of an
// object read through the object library, with the object's ELF symbol table
// and its string table; and files told apart by their first bytes as raw
// dicts, CTF archives or object files.
#include "dorvel/ctf-impl.h"
#include "quib/core/io.h"
#include "quib/core/messages.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/core/symbol.h"
#include "quib/link/linker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Returns the message for the object library's current error code; the diagnostics below append it
// to say why a library call failed.
static const char* quib_text() { return quib_error_message(quib_error_code()); }

// Records the failing step and the library's message on the global diagnostic queue, stores
// CTF_ERR_FMT through error_out, and returns what ctf_set_open_error gives back, cast to a handle,
// as the caller's failure value.
static ctf_archive_handle* quib_fail(int* error_out, const char* what) {
  ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "ctf_quibopen(): %s: %s", what, quib_text());
  return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
}

// The section's bytes in place, when it is stored as it is (neither
// compressed nor held in memory) in an ELF file whose bytes are mapped.
static const uint8_t* section_in_place(quib* file, const quib_section* section) {
  // Of these four flags only HAS_CONTENTS may be set: masking and comparing with HAS_CONTENTS
  // alone refuses a section that also has IN_MEMORY, CONSTRUCTOR or LINKER_CREATED.
  constexpr uint32_t stored_only =
      QUIB_SEC_HAS_CONTENTS | QUIB_SEC_IN_MEMORY | QUIB_SEC_CONSTRUCTOR | QUIB_SEC_LINKER_CREATED;
  // The section is also refused when its file position is unknown, when a nonzero raw size differs
  // from its size (raw 0x200 against size 0x180, say), when it is empty, or when the file is not
  // an ELF file opened for reading with a target; a null result sends quibopen to its copying
  // path.
  if ((section->flags & stored_only) != QUIB_SEC_HAS_CONTENTS || section->compress_status != QUIB_CS_NONE ||
      section->filepos < 0 || (section->raw_size && section->raw_size != section->size) || section->size == 0 ||
      file->direction != QUIB_DIR_READ || !file->target || quib_file_flavour(file) != QUIB_FLAVOUR_ELF)
    return nullptr;
  // A null view also falls through to the copy in quibopen, since only a non-null pointer is used
  // in place.
  return quib_io_view(file, static_cast<uint64_t>(section->filepos), section->size);
}

// Prefers a view of the section's bytes in place; otherwise reads a heap copy whose ownership
// passes to the handle on success.
static ctf_archive_handle* quibopen(quib* file, int* error_out) {
  quib_section* section = quib_section_by_name(file, ".ctf");
  // A missing section is CTF_ERR_NO_CTF_DATA, while a section without bytes below is
  // CTF_ERR_NO_CTF_BUF, so callers can tell the two apart.
  if (!section) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_NO_CTF_DATA));
  // A .ctf section that occupies no bytes of the file (SHT_NOBITS) holds no
  // dict, whatever size it claims: its contents would be that many zeros,
  // allocated and cleared for nothing (1.5 GB for a damaged header).
  if (!(section->flags & QUIB_SEC_HAS_CONTENTS) && section->size != 0)
    return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_NO_CTF_BUF));
  // The in-place bytes are borrowed: owned_data stays unset, so the handle never frees them.
  if (const uint8_t* bytes = section_in_place(file, section)) {
    ctf_section_view view{".ctf", bytes, section->size, 1};
    return ctf_quibopen_with_section(file, &view, error_out);
  }
  uint8_t* contents = nullptr;
  // contents is freed even on failure, in case the library set it before failing; free of null
  // does nothing.
  if (!quib_section_malloc_contents(file, section, &contents)) {
    free(contents);
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "ctf_quibopen(): cannot malloc CTF section: %s", quib_text());
    return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  }
  ctf_section_view view{".ctf", contents, section->size, 1};
  ctf_archive_handle* h = ctf_quibopen_with_section(file, &view, error_out);
  // No handle took the copy, so it is freed here.
  if (!h) {
    free(contents);
    return nullptr;
  }
  // From here the handle records the copy as its owned data and this function no longer frees it.
  h->owned_data = contents;
  return h;
}

// The second lambda supplies the result when the guard catches an out-of-memory failure anywhere
// in quibopen: a null handle with CTF_SYS_ENOMEM stored through error_out.
ctf_archive_handle* ctf_quibopen(quib* file, int* error_out) {
  ctf_debug_init();
  return ctf_out_of_memory_guard(
      [&] { return quibopen(file, error_out); },
      [&] { return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_SYS_ENOMEM)); });
}

// The dicts of a handle checked for the link: every dict of an archive is
// opened now, into the handle's cache where the link finds it, so that a
// member that cannot be linked fails its file's CTF here, alone, instead of
// the whole CTF link that would open it later.
static ctf_archive_handle* checked_for_link(ctf_archive_handle* h, int* error_out) {
  // A null handle passes straight through; error_out already holds the opener's error.
  if (!h) return nullptr;
  int err = 0;
  if (!h->is_archive) {
    // A handle holding one dict is checked directly, with no iteration.
    err = ctf_check_reference_chains(h->dict);
  } else {
    ctf_iterator* it = nullptr;
    const char* name = "";
    // Each member is opened, checked and closed in turn; name follows the iteration so the
    // diagnostic can say which member failed, and the iterator is freed only on an early break,
    // since an iteration that runs to its end stops with CTF_ERR_NEXT_END.
    while (ctf_dict* d = ctf_archive_next_dict(h, &it, &name, 0, &err)) {
      err = ctf_check_reference_chains(d);
      ctf_dict_close(d);
      if (err) {
        ctf_iterator_free(it);
        break;
      }
    }
    // Running out of members is the normal end, not a failure.
    if (err == CTF_ERR_NEXT_END) err = 0;
    if (err) ctf_record_diagnostic(nullptr, 0, err, "ctf_quibopen(): cannot open CTF archive member %s", name);
  }
  // On any failure the whole handle is freed, so a caller gets either a fully checked handle or
  // null with err.
  if (!err) return h;
  ctf_archive_handle_free(h);
  return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, err));
}

// The symbol and string tables are found from the CTF preamble's flag byte, then the archive is
// opened against whichever tables the object file provides, and every dict is checked for the
// link.
ctf_archive_handle* ctf_quibopen_with_section(quib* file, const ctf_section_view* ctf, int* error_out) {
  ctf_debug_init();
  if (!ctf || !ctf->cts_data) {
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "ctf_quibopen(): %s: %s", "CTF section is NULL", quib_text());
    return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  }
  const unsigned char* preamble = ctf_archive_first_preamble(ctf);
  // Without a readable preamble the static tables are used; CTF_F_DYNSTR in byte 3 selects the
  // dynamic ones.
  bool dynamic = preamble && (preamble[3] & CTF_F_DYNSTR);
  const char* symtab_name = dynamic ? ".dynsym" : ".symtab";
  const char* strtab_name = dynamic ? ".dynstr" : ".strtab";

  ctf_archive_handle* h = nullptr;
  // order is 1 for a little-endian target, 0 for any other, and -1 when the file has no target.
  int order = file->target ? quib_file_data_order(file) == QUIB_ENDIAN_LITTLE : -1;
  quib_raw_symbols table;
  const char* failure = nullptr;
  // failure names the step that failed, for quib_fail's diagnostic.
  if (!quib_raw_symbol_table(file, dynamic, &table, &failure)) return quib_fail(error_out, failure);
  if (table.found) {
    ctf_section_view strings{strtab_name, table.strings, table.strings_size, 1};
    ctf_section_view symbols{symtab_name, table.entries, table.size, table.entry_size};
    // The string view is passed only when the table came with strings.
    h = ctf_arc_bufopen_ordered(ctf, &symbols, table.strings ? &strings : nullptr, order, error_out);
    if (!h) {
      // table.owned is the library's heap copy of the table, if one was made; without a handle
      // nothing else would free it.
      free(table.owned);
      return nullptr;
    }
    // The handle frees the symbol data only when it is such a copy rather than borrowed bytes.
    h->free_symbol_data = table.owned != nullptr;
  } else {
    quib_section* strsec = quib_section_by_name(file, strtab_name);
    uint8_t* text = nullptr;
    // Without a symbol table the string table is still used alone, but only when its section is
    // nonempty and its contents were read into memory.
    if (strsec && strsec->size && quib_section_malloc_contents(file, strsec, &text) && text) {
      ctf_section_view strings{strtab_name, text, strsec->size, 1};
      h = ctf_arc_bufopen_ordered(ctf, nullptr, &strings, order, error_out);
      if (!h) {
        free(text);
        return nullptr;
      }
      // The handle now owns the copied strings.
      h->free_string_data = 1;
    } else {
      // text may have been allocated before a failed read; freeing it here covers that case.
      free(text);
      h = ctf_arc_bufopen_ordered(ctf, nullptr, nullptr, order, error_out);
      if (!h) return nullptr;
    }
    h->free_symbol_data = 1;
  }
  // Every path that produced a handle ends in the link check, which frees it on failure.
  return checked_for_link(h, error_out);
}

// ---------------------------------------------------------------- files

static void close_object(ctf_archive_handle* h) {
  // Installed as the handle's close hook; the object file is closed without writing, a failure is
  // only reported, and the pointer is cleared so a second call does nothing.
  if (h->object_file && !quib_close_without_writing(h->object_file))
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "cannot close QUIB: %s", quib_text());
  h->object_file = nullptr;
}

// The file's first bytes choose how it is read: a raw dict, a CTF archive, or any other file
// handed to the object library.
ctf_archive_handle* ctf_open_descriptor(int fd, const char* filename, const char* target, int* error_out) {
  ctf_debug_init();
  struct stat st;
  if (fstat(fd, &st) < 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno));
  unsigned char first[8];
  // Four bytes suffice for the dict magic in the first 16 bits; an empty file is CTF_ERR_FMT,
  // while a shorter read still goes on to the archive and object checks.
  ssize_t got = ctf_pread(fd, first, 4, 0);
  if (got < 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno));
  if (got == 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  // Both the native and the byte-swapped magic mean a raw dict, read whole at the size fstat
  // reported.
  if (got == 4 && (ctf_get_u16(first) == CTF_MAGIC || ctf_get_u16(first) == CTF_MAGIC_FOREIGN)) {
    size_t size = static_cast<size_t>(st.st_size);
    unsigned char* bytes = static_cast<unsigned char*>(ctf_read_whole(size, 0, fd));
    // A read that fails without setting errno is reported as CTF_ERR_FMT rather than as error 0.
    if (!bytes) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno ? errno : CTF_ERR_FMT));
    int err = 0;
    // A raw dict is opened with no symbol or string table.
    ctf_dict* dict = ctf_open_raw(bytes, size, nullptr, 0, 0, nullptr, 0, &err);
    if (!dict) {
      free(bytes);
      return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, err));
    }
    // The dict takes ownership of the file's bytes; dict_release frees ctf_file_data, so they are
    // not freed here.
    dict->ctf_file_data = bytes;
    dict->ctf_file_data_len = size;
    return checked_for_link(ctf_archive_handle_new(0, 1, nullptr, 0, dict, nullptr, nullptr, error_out), error_out);
  }
  // The archive magic is 64 bits, compared as its low half in the first four bytes and its high
  // half in the next four; the archive is reopened by name, so it needs filename.
  got = ctf_pread(fd, first, 8, 0);
  if (got < 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno));
  if (got == 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  if (got == 8 && ctf_get_u32(first) == static_cast<uint32_t>(CTF_ARCHIVE_MAGIC) &&
      ctf_get_u32(first + 4) == static_cast<uint32_t>(CTF_ARCHIVE_MAGIC >> 32) && filename) {
    uint64_t size = 0;
    unsigned char* archive = ctf_arc_open(filename, &size, error_out);
    if (!archive) return nullptr;
    return checked_for_link(ctf_archive_handle_new(1, 1, archive, size, nullptr, nullptr, nullptr, error_out),
                            error_out);
  }

  // A duplicate goes to the object library and fd itself stays the caller's to close, as
  // ctf_open_path_target does right after this returns.
  int copy = dup(fd);
  if (copy < 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno));
  quib* file = quib_open_descriptor(filename, target, copy);
  const char* shown = filename ? filename : "(unknown file)";
  if (!file) {
    ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "cannot open QUIB from %s: %s", shown, quib_text());
    return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, CTF_ERR_FMT));
  }
  file->cacheable = 1;
  ctf_archive_handle* h = nullptr;
  if (!quib_format_check(file, QUIB_FORMAT_OBJECT)) {
    // An ambiguous format match gets its own CTF code so callers can distinguish it from other
    // format failures.
    int code = quib_error_code() == QUIB_ERR_FILE_AMBIGUOUS ? CTF_ERR_QUIB_AMBIGUOUS : CTF_ERR_FMT;
    ctf_record_diagnostic(nullptr, 0, code, "QUIB format problem in %s: %s", shown, quib_text());
    ctf_set_open_error(error_out, code);
  } else {
    h = ctf_quibopen(file, error_out);
  }
  // Without a handle the object file is closed here; with one it lives as long as the handle,
  // which closes it through close_object.
  if (!h) {
    if (!quib_close_without_writing(file))
      ctf_record_diagnostic(nullptr, 0, CTF_ERR_FMT, "cannot close QUIB: %s", quib_text());
    return nullptr;
  }
  h->object_file = file;
  h->close_hook = close_object;
  return h;
}

ctf_archive_handle* ctf_open_path_target(const char* path, const char* target, int* error_out) {
  // fd is closed once the handle exists, because the handle's object file works from its own
  // duplicate.
  int fd = open(path, O_RDONLY);
  if (fd < 0) return static_cast<ctf_archive_handle*>(ctf_set_open_error(error_out, errno));
  ctf_archive_handle* h = ctf_open_descriptor(fd, path, target, error_out);
  close(fd);
  return h;
}

ctf_archive_handle* ctf_open_path(const char* path, int* error_out) {
  // No target name is passed, leaving the choice to the object library.
  return ctf_open_path_target(path, nullptr, error_out);
}

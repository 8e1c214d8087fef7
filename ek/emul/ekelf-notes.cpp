// The build-id and package-metadata notes.  Before layout a note section is
// added to one input so that layout places it like any other; at the end of
// writing the ELF writer calls the writer registered here, which fills in the
// note (a digest of the finished output, a UUID or given bytes, or the
// metadata text) and writes it over the section's place in the file.
#include "ek/emul/ekelf-notes.h"

#include <cstdio>
#include <cstring>

#include "ek/base/ek.h"
#include "ek/base/ekmisc.h"
#include "ek/emul/ekemul-elf.h"
#include "quib/core/io.h"
#include "quib/core/library.h"
#include "quib/core/link-context.h"
#include "quib/core/memory.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "quib/elf/elf.h"
#include "quib/link/linker.h"
#include "support/digest.h"
#include "support/host.h"
#include "support/md5.h"
#include "support/sha1.h"

namespace {

constexpr uint32_t note_section_flags =
    QUIB_SEC_ALLOC | QUIB_SEC_LOAD | QUIB_SEC_READONLY | QUIB_SEC_DATA | QUIB_SEC_IN_MEMORY | QUIB_SEC_LINKER_CREATED;
static_assert(note_section_flags == 0x10402b);
constexpr uint32_t note_header_size = 16;  // namesz, descsz, type, and a 4-byte name
constexpr uint32_t nt_gnu_build_id = 3;
constexpr uint32_t nt_fdo_package = 0xcafe1a7e;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the digit pairs of a "0x" style: calls put(byte) for each pair and
// answers the pair count, or -1 when the text breaks the pair rule.
template <class Put>
int64_t walk_hex_pairs(const char* text, Put&& put) {
  int64_t count = 0;
  for (const char* p = text; *p;) {
    int high = hex_value(p[0]);
    int low = high >= 0 ? hex_value(p[1]) : -1;
    if (high >= 0 && low >= 0) {
      put(static_cast<uint8_t>(high << 4 | low));
      count++;
      p += 2;
    } else if (*p == '-' || *p == ':') {
      p++;
    } else {
      return -1;
    }
  }
  return count;
}

// Adds the note section to file, or warns and answers null.
quib_section* add_note_section(quib* file, const char* name, const char* failure, uint64_t size) {
  quib_section* s = quib_section_add_with_flags(file, name, note_section_flags);
  if (!s) {
    ek_msg(failure);
    return nullptr;
  }
  s->align_power = 2;
  elf_section_data(s)->own_hdr.sh_type = SHT_NOTE;
  s->size = size;
  return s;
}

elf_output_data* output_block(quib* output) {
  elf_file_data* d = output && quib_file_is_elf(output) ? elf_data(output) : nullptr;
  return d ? d->output : nullptr;
}

// Where the note's bytes are built: inside the output section's contents when
// the writer holds them in memory (the output's digest reads them there), else
// the note section's own buffer, from its file's pool.
uint8_t* note_buffer(quib_section* note) {
  quib_section* os = note->output_section;
  elf_section_info* out = elf_section_data(os);
  if (out && out->own_hdr.contents) return out->own_hdr.contents + note->output_offset;
  if (os->contents && note->output_offset + note->size <= os->size) return os->contents + note->output_offset;
  if (!note->contents) note->contents = static_cast<uint8_t*>(quib_pool_zalloc(note->owner, note->size));
  return note->contents;
}

void put32(quib* output, uint32_t value, uint8_t* at) {
  if (quib_file_data_order(output) == QUIB_ENDIAN_BIG)
    quib_put_be32(value, at);
  else
    quib_put_le32(value, at);
}

// Steps shared by both writers: the discard check, the header words, and
// writing the finished note over its place in the file.  A descriptor that
// cannot be made fails the write.
template <class Fill>
bool write_note(quib* output, quib_section* note, uint32_t type, const char* owner, uint32_t descsz,
                const char* discarded, Fill&& fill) {
  if (!note->output_section || quib_is_abs_section(note->output_section)) {
    ek_msg(discarded);
    return true;
  }
  uint8_t* buffer = note_buffer(note);
  if (!buffer) return false;
  memset(buffer + note_header_size, 0, note->size - note_header_size);
  put32(output, 4, buffer);
  put32(output, descsz, buffer + 4);
  put32(output, type, buffer + 8);
  memcpy(buffer + 12, owner, 4);
  // The header goes to the file first: a digest reads the note from there,
  // with its header words in place and its descriptor still zero.
  uint64_t position = elf_section_data(note->output_section)->own_hdr.sh_offset + note->output_offset;
  auto write_out = [&] {
    return quib_io_seek(output, static_cast<int64_t>(position), SEEK_SET) == 0 &&
           quib_io_write(buffer, note->size, output) == static_cast<int64_t>(note->size);
  };
  if (!write_out()) return false;
  return fill(buffer + note_header_size, descsz) && write_out();
}

// The digest feeding a hash-contents walk: the digest's own feed and its state.
struct digest_feed {
  digest_feed_fn feed;
  void* state;
};
void feed_digest(const void* data, uint64_t length, void* context) {
  auto* f = static_cast<digest_feed*>(context);
  f->feed(data, static_cast<size_t>(length), f->state);
}

}  // namespace

uint32_t buildid_size(const char* style) {
  if (!style) return 0;
  if (strcmp(style, "md5") == 0 || strcmp(style, "uuid") == 0) return 16;
  if (strcmp(style, "sha1") == 0) return 20;
  if (strncmp(style, "0x", 2) != 0) return 0;
  int64_t count = walk_hex_pairs(style + 2, [](uint8_t) {});
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

bool buildid_style_valid(const char* style) {
  return style && (strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0 || strcmp(style, "uuid") == 0 ||
                   strncmp(style, "0x", 2) == 0);
}

bool buildid_generate(quib* output, const char* style,
                      bool (*hash_contents)(quib* file, elf_digest_fn digest, void* context), uint8_t* id,
                      uint32_t size) {
  if (strcmp(style, "md5") == 0) {
    md5_context ctx;
    md5_start(&ctx);
    digest_feed feed{md5_update, &ctx};
    if (!hash_contents(output, feed_digest, &feed)) return false;
    uint8_t digest[16];
    md5_finish(&ctx, digest);
    memcpy(id, digest, size < 16 ? size : 16);
    return true;
  }
  if (strcmp(style, "sha1") == 0) {
    sha1_context ctx;
    sha1_start(&ctx);
    digest_feed feed{sha1_select_update(), &ctx};
    if (!hash_contents(output, feed_digest, &feed)) return false;
    uint8_t digest[20];
    sha1_finish(&ctx, digest);
    memcpy(id, digest, size < 20 ? size : 20);
    return true;
  }
  if (strcmp(style, "uuid") == 0) {
    uint8_t uuid[16];
    if (!host_random_bytes(uuid, sizeof uuid)) return false;
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4: random
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    memcpy(id, uuid, size < 16 ? size : 16);
    return true;
  }
  if (strncmp(style, "0x", 2) == 0) {
    uint32_t at = 0;
    int64_t count = walk_hex_pairs(style + 2, [&](uint8_t byte) {
      if (at < size) id[at] = byte;
      at++;
    });
    if (count > 0) return true;
  }
  ek_msg("%P: internal error: aborting at %s:%d in %s\n", __FILE__, static_cast<int32_t>(__LINE__), "buildid_generate");
  return ek_fatal("%F%P: please report this bug\n");
}

bool ekelf_setup_build_id(quib* file) {
  if (!ekelf_options().build_id_style) return false;
  uint32_t size = buildid_size(ekelf_options().build_id_style);
  if (size == 0) {
    ek_msg("%P: warning: unrecognized --build-id style ignored\n");
    return false;
  }
  elf_output_data* out = output_block(ek_link_context().output);
  // The descriptor is padded to a 4-byte boundary, as every note's must be.
  quib_section* s =
      out ? add_note_section(file, ".note.gnu.build-id",
                             "%P: warning: cannot create .note.gnu.build-id section, --build-id ignored\n",
                             note_header_size + ((uint64_t{size} + 3) & ~uint64_t{3}))
          : nullptr;
  if (!s) return false;
  out->build_id_writer = ekelf_write_build_id;
  out->build_id_style = ekelf_options().build_id_style;
  out->build_id_section = s;
  return true;
}

bool ekelf_setup_package_note(quib* file) {
  const char* text = ekelf_options().package_metadata;
  if (!text) return false;
  elf_output_data* out = output_block(ek_link_context().output);
  uint64_t size = (strlen(text) + 20) & ~uint64_t{3};
  quib_section* s =
      out ? add_note_section(file, ".note.package",
                             "%P: warning: cannot create .note.package section, --package-metadata ignored\n", size)
          : nullptr;
  if (!s) return false;
  out->package_metadata_writer = ekelf_write_package_note;
  out->package_metadata = text;
  out->package_metadata_section = s;
  return true;
}

bool ekelf_write_build_id(quib* output, quib_section* section) {
  elf_output_data* out = output_block(output);
  const char* style = out->build_id_style;
  auto* hash = elf_backend_of(output)->class_table->hash_contents;
  // A digest reads the output's bytes back, which only a regular file keeps
  // (a device such as /dev/null takes them and gives nothing back).
  if (quib_stat st{}; (strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0) &&
                      (quib_io_stat(output, &st) != 0 || !host_mode_is_regular(st.mode))) {
    ek_msg("%P: warning: --build-id=%s needs an output that is a regular file, --build-id ignored\n", style);
    return true;
  }
  return write_note(output, section, nt_gnu_build_id, "GNU", buildid_size(style),
                    "%P: warning: .note.gnu.build-id section discarded, --build-id ignored\n",
                    [&](uint8_t* id, uint32_t size) {
                      // An identifier left zero would be the same for every output.
                      return buildid_generate(output, style, hash, id, size);
                    });
}

bool ekelf_write_package_note(quib* output, quib_section* section) {
  const char* text = output_block(output)->package_metadata;
  // The descriptor is the text with its terminator; the padding after it is
  // not part of it.
  uint64_t descsz = strlen(text) + 1;
  return write_note(output, section, nt_fdo_package, "FDO", static_cast<uint32_t>(descsz),
                    "%P: warning: .note.package section discarded, --package-metadata ignored\n",
                    [&](uint8_t* desc, uint32_t size) {
                      size_t length = strlen(text);
                      memcpy(desc, text, length < size ? length : size);
                      return true;
                    });
}

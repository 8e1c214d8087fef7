// SFrame stack-trace sections: the on-disk format, a decoder that reads
// version 1 and 2 sections of either byte order, and an encoder that builds a
// sorted version 2 section.  The ELF linker merges its inputs' ".sframe"
// sections through these; memory comes from the C run time and every failure
// is reported through results and an error code, never by ending the program.
#pragma once
#include <cstddef>
#include <cstdint>

// Magic as read in the section's own byte order.
constexpr uint16_t SFRAME_MAGIC = 0xdee2;
constexpr uint8_t SFRAME_VERSION_1 = 1;
constexpr uint8_t SFRAME_VERSION_2 = 2;

// Header flags.
constexpr uint8_t SFRAME_F_FDE_SORTED = 0x1;
constexpr uint8_t SFRAME_F_FRAME_POINTER = 0x2;
constexpr uint8_t SFRAME_F_ALL = 0x3;

// The one ABI/architecture code whose sections are big-endian; every other
// code is little-endian.
constexpr uint8_t SFRAME_ABI_BIG_ENDIAN = 1;

constexpr uint32_t SFRAME_HEADER_SIZE = 28;
constexpr uint32_t SFRAME_FDE_SIZE = 20;

// FRE types: the width of an FRE's start address.
enum : uint8_t { SFRAME_FRE_TYPE_ADDR1 = 0, SFRAME_FRE_TYPE_ADDR2 = 1, SFRAME_FRE_TYPE_ADDR4 = 2 };
// FDE types: whether FRE start addresses increase through the function or
// repeat with the FDE's repetition period.
enum : uint8_t { SFRAME_FDE_TYPE_PCINC = 0, SFRAME_FDE_TYPE_PCMASK = 1 };
// FRE offset widths as coded in fre_info.
enum : uint8_t { SFRAME_FRE_OFFSET_1B = 0, SFRAME_FRE_OFFSET_2B = 1, SFRAME_FRE_OFFSET_4B = 2 };

constexpr unsigned SFRAME_FRE_MAX_OFFSETS = 3;
constexpr unsigned SFRAME_FRE_OFFSET_BYTES = 12;

// Error codes.  2004 to 2006 and 2008 to 2010 complete the range; none of the
// operations here produce them.
enum : int {
  SFRAME_ERR_VERSION_INVAL = 2000,
  SFRAME_ERR_NOMEM = 2001,
  SFRAME_ERR_INVAL = 2002,
  SFRAME_ERR_BUF_INVAL = 2003,
  SFRAME_ERR_DCTX_INVAL = 2004,
  SFRAME_ERR_ECTX_INVAL = 2005,
  SFRAME_ERR_FDE_INVAL = 2006,
  SFRAME_ERR_FRE_INVAL = 2007,
  SFRAME_ERR_FDE_NOTFOUND = 2008,
  SFRAME_ERR_FDE_NOTSORTED = 2009,
  SFRAME_ERR_FRE_NOTFOUND = 2010,
  SFRAME_ERR_FREOFFSET_NOPRESENT = 2011,
};

// The 28-byte header, with every field in host byte order.
struct sframe_header {
  uint16_t sfh_magic;
  uint8_t sfh_version;
  uint8_t sfh_flags;
  uint8_t sfh_abi_arch;
  int8_t sfh_cfa_fixed_fp_offset;
  int8_t sfh_cfa_fixed_ra_offset;
  uint8_t sfh_auxhdr_len;
  uint32_t sfh_num_fdes;
  uint32_t sfh_num_fres;
  uint32_t sfh_fre_len;
  uint32_t sfh_fdeoff;
  uint32_t sfh_freoff;
};

// One function descriptor entry, in host byte order.
struct sframe_func_desc_entry {
  int32_t sfde_func_start_address;
  uint32_t sfde_func_size;
  uint32_t sfde_func_start_fre_off;
  uint32_t sfde_func_num_fres;
  uint8_t sfde_func_info;
  uint8_t sfde_func_rep_size;
  uint16_t sfde_func_padding;
};

// One frame row entry.  The offsets are kept as stored (host byte order, the
// width fre_info gives); bytes past the stored ones are zero.
struct sframe_frame_row_entry {
  uint32_t fre_start_addr;
  uint8_t fre_offsets[SFRAME_FRE_OFFSET_BYTES];
  uint8_t fre_info;
};

struct sframe_decoder_ctx {
  sframe_header sfd_header;
  sframe_func_desc_entry* sfd_funcdesc;  // sfh_num_fdes entries, or null when none
  uint8_t* sfd_fres;                     // FRE bytes in host order, or null when none
  uint32_t sfd_fre_nbytes;
  uint8_t* sfd_buf;  // byte-swapped copy of a foreign-order input, or null
  // Where the last FRE read by index ended, so that reading an FDE's FREs in
  // order does not walk from its first FRE every time.
  mutable bool sfd_cursor_valid;
  mutable uint32_t sfd_cursor_fde;
  mutable uint32_t sfd_cursor_index;  // FREs before this one decoded and valid
  mutable uint64_t sfd_cursor_pos;
};

// Growable table of FDEs or FREs; capacity grows by 64 entries at a time.
template <typename T>
struct sframe_table {
  uint32_t count;
  uint32_t capacity;
  T* entries;
};

struct sframe_encoder_ctx {
  sframe_header sfe_header;
  sframe_table<sframe_func_desc_entry> sfe_funcdesc;
  sframe_table<sframe_frame_row_entry> sfe_fres;
  uint32_t sfe_fre_nbytes;  // running total of FRE bytes as they will be written
  bool sfe_lost_entries;    // a table growth failed and entries were dropped
  uint8_t* sfe_data;        // the last serialized section, owned here
  size_t sfe_data_size;
};

// Decoder.
sframe_decoder_ctx* sframe_decode(const uint8_t* buf, size_t size, int* err);
void sframe_decoder_release(sframe_decoder_ctx** ctx);
uint32_t sframe_decoder_header_size(const sframe_decoder_ctx* ctx);
uint8_t sframe_decoder_abi_arch(const sframe_decoder_ctx* ctx);
uint8_t sframe_decoder_version(const sframe_decoder_ctx* ctx);
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder_ctx* ctx);
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder_ctx* ctx);
uint32_t sframe_decoder_fde_count(const sframe_decoder_ctx* ctx);
int sframe_decoder_fde_at(const sframe_decoder_ctx* ctx, uint32_t n, uint32_t* num_fres, uint32_t* func_size,
                          int32_t* func_start, uint8_t* func_info, uint8_t* rep_size);
int sframe_decoder_fre_at(const sframe_decoder_ctx* ctx, uint32_t fde_n, uint32_t fre_k, sframe_frame_row_entry* fre);
int sframe_find_fre(const sframe_decoder_ctx* ctx, int32_t address, sframe_frame_row_entry* fre);

// FRE fields.  The offset readers answer 0 and set *err (when given) to 2007
// for a null or invalid FRE and to 2011 when the offset is not stored.
uint8_t sframe_fre_cfa_base(const sframe_frame_row_entry* fre);
int32_t sframe_fre_cfa_offset(const sframe_frame_row_entry* fre, int* err = nullptr);
int32_t sframe_fre_ra_offset(const sframe_decoder_ctx* ctx, const sframe_frame_row_entry* fre, int* err = nullptr);
int32_t sframe_fre_fp_offset(const sframe_decoder_ctx* ctx, const sframe_frame_row_entry* fre, int* err = nullptr);
bool sframe_fre_mangled_ra(const sframe_frame_row_entry* fre);
int32_t sframe_fre_offset_at(const sframe_frame_row_entry* fre, unsigned n, int* err);

// Small format helpers.
uint8_t sframe_make_func_info(uint8_t fre_type, uint8_t fde_type);
uint8_t sframe_fre_type_for_range(uint32_t func_size);
// 28 plus the auxiliary header length of a raw section; 0 when the buffer
// cannot hold a header.
uint32_t sframe_buffer_header_size(const uint8_t* buf, size_t size);
int sframe_no_support();

// Encoder.
sframe_encoder_ctx* sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi_arch, int8_t fixed_fp_offset,
                                          int8_t fixed_ra_offset, int* err);
void sframe_encoder_release(sframe_encoder_ctx** ctx);
uint8_t sframe_encoder_abi_arch(const sframe_encoder_ctx* ctx);
uint8_t sframe_encoder_version(const sframe_encoder_ctx* ctx);
uint32_t sframe_encoder_fde_count(const sframe_encoder_ctx* ctx);
int sframe_encoder_fde_at(const sframe_encoder_ctx* ctx, uint32_t n, uint32_t* num_fres, int32_t* func_start,
                          uint32_t* func_size, uint8_t* func_info);
int sframe_encoder_append_fde(sframe_encoder_ctx* ctx, int32_t func_start, uint32_t func_size, uint8_t func_info);
int sframe_encoder_append_fde_rep(sframe_encoder_ctx* ctx, int32_t func_start, uint32_t func_size, uint8_t func_info,
                                  uint8_t rep_size);
int sframe_encoder_append_fre(sframe_encoder_ctx* ctx, uint32_t fde_n, const sframe_frame_row_entry* fre);
const uint8_t* sframe_encoder_serialize(sframe_encoder_ctx* ctx, size_t* size, int* err);

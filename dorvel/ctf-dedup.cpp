// The first half of the type deduplicator: a structural SHA-1 hash for every
// type of every input, the grouping of identical types across inputs, and the
// decision which hashes are conflicted (kept out of the shared output and
// emitted into per-CU children).  A named struct or union reached from another
// type contributes only a stub of its name, so cycles end there.
#include "dorvel/ctf-dedup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

int ctf_dedup_fail(ctf_dict* output, ctf_dict* input, const char* format, ...) {
  // The end of an iteration the input went through before is no reason.
  int input_error = input && input != output ? ctf_last_error(input) : 0;
  if (input_error && input_error != CTF_ERR_NEXT_END) ctf_set_errno(output, input_error);
  // A failure without a code of its own comes from the input's contents.
  if (!ctf_last_error(output)) ctf_set_errno(output, CTF_ERR_CORRUPT);
  va_list ap;
  va_start(ap, format);
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ctf_record_diagnostic(output, 0, 0, "%s", text);
  return -1;
}

// ---------------------------------------------------------------- records

// The name table: open addressing over record numbers, each under its text's
// hash (hash << 32 | record), so that a probe reads a record only where the
// hashes agree and growing reads none; grown at three quarters.
static uint64_t* find_name_slot(std::vector<uint64_t>& slots, uint32_t hash, const ctf_dedup_tables& t,
                                const char* prefix, size_t plen, const char* name) {
  size_t mask = slots.size() - 1;
  uint64_t tag = uint64_t{hash} << 32;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t v = slots[i];
    if (v == 0) return &slots[i];
    if ((v & ~uint64_t{0xffffffffu}) != tag) continue;
    const char* text = t.names[static_cast<uint32_t>(v)].text;
    if (strncmp(text, prefix, plen) == 0 && strcmp(text + plen, name) == 0) return &slots[i];
  }
}

static void grow_name_slots(std::vector<uint64_t>& slots, size_t count) {
  if ((count + 1) * 4 <= slots.size() * 3) return;
  std::vector<uint64_t> old(slots.empty() ? 256 : slots.size() * 2, 0);
  old.swap(slots);
  size_t mask = slots.size() - 1;
  for (uint64_t v : old) {
    if (v == 0) continue;
    size_t i = (v >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = v;
  }
}

// The digest table's slots hold a record number under the first 32 bits of
// its digest, which also give the slot: a probe compares whole digests only
// where those agree, and growing the table reads no record.
static uint32_t digest_word(const unsigned char* digest) {
  uint32_t w;
  memcpy(&w, digest, sizeof w);
  return w;
}

// The record of a digest, made when new.
static ctf_hash_ref intern_digest(ctf_dedup_tables& t, const unsigned char* digest) {
  std::vector<uint64_t>& slots = t.hash_slots;
  if (t.hashes.size() * 4 >= slots.size() * 3) {
    std::vector<uint64_t> old(slots.empty() ? 1024 : slots.size() * 2, 0);
    old.swap(slots);
    size_t mask = slots.size() - 1;
    for (uint64_t v : old) {
      if (!v) continue;
      size_t i = (v >> 32) & mask;
      while (slots[i]) i = (i + 1) & mask;
      slots[i] = v;
    }
  }
  size_t mask = slots.size() - 1;
  uint32_t word = digest_word(digest);
  uint64_t tag = uint64_t{word} << 32;
  size_t i = word & mask;
  for (; slots[i]; i = (i + 1) & mask) {
    if ((slots[i] & ~uint64_t{0xffffffffu}) != tag) continue;
    ctf_hash_ref ref = static_cast<uint32_t>(slots[i]);
    if (memcmp(t.hashes[ref].digest, digest, SHA1_DIGEST_SIZE) == 0) return ref;
  }
  ctf_dedup_hash h{};
  memcpy(h.digest, digest, SHA1_DIGEST_SIZE);
  h.gids = h.citers = CTF_DEDUP_END;
  t.hashes.push_back(h);
  ctf_hash_ref ref = static_cast<ctf_hash_ref>(t.hashes.size() - 1);
  slots[i] = tag | ref;
  return ref;
}

static uint32_t text_hash(const char* prefix, size_t plen, const char* name, size_t nlen) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < plen; i++) h = (h ^ static_cast<unsigned char>(prefix[i])) * 16777619u;
  for (size_t i = 0; i < nlen; i++) h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
  return h ^ h >> 15;
}

ctf_name_ref ctf_dedup_decorated_name(ctf_dedup_tables& t, const char* name, uint32_t kind) {
  const char* prefix = kind == CTF_K_STRUCT ? "s " : kind == CTF_K_UNION ? "u " : kind == CTF_K_ENUM ? "e " : "";
  size_t plen = strlen(prefix), nlen = strlen(name);
  uint32_t hash = text_hash(prefix, plen, name, nlen);
  grow_name_slots(t.name_slots, t.names.size());
  uint64_t* slot = find_name_slot(t.name_slots, hash, t, prefix, plen, name);
  if (*slot) return static_cast<ctf_name_ref>(*slot);
  // The texts live in chunks that never move.
  size_t need = plen + nlen + 1;
  if (need > t.name_chunk_left) {
    size_t size = std::max<size_t>(need, 64 * 1024);
    std::unique_ptr<char[]> chunk(new char[size]);
    t.name_chunks.push_back(std::move(chunk));
    t.name_cursor = t.name_chunks.back().get();
    t.name_chunk_left = size;
  }
  char* text = t.name_cursor;
  memcpy(text, prefix, plen);
  memcpy(text + plen, name, nlen + 1);
  t.name_cursor += need;
  t.name_chunk_left -= need;
  t.names.push_back({text, 0, CTF_DEDUP_NONE});
  ctf_name_ref ref = static_cast<ctf_name_ref>(t.names.size() - 1);
  *slot = uint64_t{hash} << 32 | ref;
  return ref;
}

const char* ctf_dedup_hex(const ctf_dedup_tables& t, ctf_hash_ref hash, char (&out)[2 * SHA1_DIGEST_SIZE + 1]) {
  static const char digits[] = "0123456789abcdef";
  if (hash == CTF_DEDUP_NONE) return "00000000000000000000";
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) {
    out[2 * i] = digits[t.hashes[hash].digest[i] >> 4];
    out[2 * i + 1] = digits[t.hashes[hash].digest[i] & 15];
  }
  out[2 * SHA1_DIGEST_SIZE] = '\0';
  return out;
}

template <class Link, class Value>
static void push_link(std::vector<Link>& links, uint32_t& head, Value value) {
  links.push_back({value, head});
  head = static_cast<uint32_t>(links.size() - 1);
}

// ---------------------------------------------------------------- state

static ctf_dedup_state& state(ctf_dict* d) { return d->ctf_dedup; }

static void release_tables(ctf_dict* output) {
  ctf_dedup_state& s = state(output);
  delete s.cd_tables;
  ctf_dict* child = s.cd_cu_child;
  s = ctf_dedup_state{};
  ctf_dict_close(child);
}

void ctf_dedup_release(ctf_dict* output, ctf_dict** outputs, uint32_t noutputs) {
  release_tables(output);
  for (uint32_t i = 0; outputs && i < noutputs; i++)
    if (outputs[i] != output) release_tables(outputs[i]);
}

namespace {
enum hash_event_kind : uint32_t { EVENT_USE, EVENT_ORIGIN, EVENT_GID };
struct hash_event {
  hash_event_kind kind;
  uint32_t type;  // of the input (EVENT_ORIGIN, EVENT_GID)
  ctf_name_ref name;
  ctf_hash_ref hash;
};

struct hash_template {
  uint32_t input = CTF_DEDUP_END;
  std::vector<hash_event> events;
  std::vector<uint32_t> starts;  // [t]: the first event of top-level type t; one more at the end
  // By record t (from 1), of records 1..t: where the last ends in the type
  // section, and the highest type referenced.
  std::vector<uint32_t> record_end, max_ref;
  // Each string the records name, once, with the first record naming it, in
  // record order.
  std::vector<std::pair<uint32_t, uint32_t>> names;
  uint32_t usable = 0;  // records 1..usable may be replayed
};

// The bytes of one type's hash, gathered on the shared stack above those of
// the types that reference it, and digested in one feed.  The stack's vector
// only grows; its used part ends at top.
struct hash_stack {
  std::vector<unsigned char> bytes;
  size_t top = 0;
  unsigned char* room(size_t n) {
    if (top + n > bytes.size()) bytes.resize(std::max(bytes.size() * 2, top + n + 4096));
    unsigned char* p = bytes.data() + top;
    top += n;
    return p;
  }
};

// One deduplication's inputs, as the hashing walks them.
struct dedup_run {
  ctf_dict* output;
  ctf_dedup_tables& t;
  ctf_dict** inputs;
  uint32_t ninputs;
  digest_feed_fn feed;
  int depth;  // of the references being hashed
  hash_stack& stack;
  hash_template* log;  // the template being recorded, or null
  // Set by the first failure reported: the types whose hashing it cut short
  // fail with it, silently.
  bool failed = false;
};

struct hasher {
  hash_stack& stack;
  size_t base;
  explicit hasher(hash_stack& s) : stack(s), base(s.top) {}
  ~hasher() { stack.top = base; }
  void bytes(const void* p, size_t n) { memcpy(stack.room(n), p, n); }
  void string(const char* s) { bytes(s, strlen(s) + 1); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void u16(uint16_t v) { bytes(&v, 2); }
};
}  // namespace

// ---------------------------------------------------------------- templates

// Most inputs begin with the same types, byte for byte: the headers and types
// every unit includes.  The hashing of one input (the template) is recorded as
// the effects it has beyond its own type records, one list per top-level type
// (uses of a hash under a name, names noted as seen, input types joining a
// hash); a later input whose first types are those of the template, with the
// strings they name and without references beyond them, takes the template's
// records and replays its effects instead of hashing those types again.

// Dicts whose type IDs are their record numbers and whose records are bytes.
static bool template_eligible(const ctf_dict* d) {
  return !(d->ctf_flags & (CTF_DICT_CHILD | CTF_DICT_RDWR)) && d->ctf_type_offsets && d->ctf_header &&
         d->ctf_type_count;
}

static const uint8_t* type_section(const ctf_dict* d, size_t* size) {
  *size = d->ctf_header->cth_stroff - d->ctf_header->cth_typeoff;
  return d->ctf_buf + d->ctf_header->cth_typeoff;
}

// The length of the common start of two byte ranges: large blocks first,
// then smaller ones inside the first block that differs.
static size_t common_start(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (size_t block : {size_t{4096}, size_t{256}, size_t{16}})
    while (i + block <= n && memcmp(a + i, b + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// The facts of the template's records that decide how far another input
// agrees with it; usable ends before the first record whose strings or
// references cannot be compared (external strings, damaged records).
static void survey_template(hash_template& tp, ctf_dict* d) {
  // The types recorded in order, each with its start and one end after them.
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(d->ctf_type_count, tp.starts.size() - 2));
  tp.record_end.assign(size_t{n} + 1, 0);
  tp.max_ref.assign(size_t{n} + 1, 0);
  tp.names.clear();
  tp.usable = 0;
  uint32_t typeoff = d->ctf_header->cth_typeoff;
  uint64_t max_ref = 0;
  ctf_flat_map seen;
  std::vector<ctf_id_t> args;
  uint32_t t = 1;
  auto name = [&](uint32_t ref) {
    if (ctf_name_is_external(ref) || !ctf_strtab_string(&d->ctf_int_strtab, ref)) return false;
    if (uint64_t& known = seen.at(ref); !known) {
      known = 1;
      tp.names.push_back({ref, t});
    }
    return true;
  };
  auto type = [&](ctf_id_t ref) {
    if (ref > d->ctf_type_count) return false;
    max_ref = std::max<uint64_t>(max_ref, ref);
    return true;
  };
  for (; t <= n; t++) {
    ctf_dict* owner = d;
    ctf_type_view v;
    if (!ctf_type_record_of(&owner, t, &v) || owner != d) break;
    bool ok = (!v.ctv_name || name(v.ctv_name)) && ctf_dedup_record_refs(d, v, args, type) == CTF_REFS_OK;
    switch (v.ctv_kind) {
      case CTF_K_STRUCT:
      case CTF_K_UNION:
        for (uint32_t i = 0; ok && i < v.ctv_vlen; i++) {
          ctf_member_rec m;
          ok = ctf_struct_member_at(d, &v, i, &m) && name(m.name) && type(m.type);
        }
        break;
      case CTF_K_ENUM:
        for (uint32_t i = 0; ok && i < v.ctv_vlen && uint64_t{i + 1} * CTF_ENUM_SIZE <= v.ctv_data_len; i++)
          ok = name(ctf_get_u32(v.ctv_data + CTF_ENUM_SIZE * i));
        break;
      default:
        ok = ok && v.ctv_kind <= CTF_K_MAX;
        break;
    }
    if (!ok) break;
    uint32_t end = t < d->ctf_type_count ? d->ctf_type_offsets[t + 1] : d->ctf_header->cth_stroff;
    tp.record_end[t] = end - typeoff;
    tp.max_ref[t] = static_cast<uint32_t>(max_ref);
    tp.usable = t;
  }
}

// How many of the input's first types hash as the template's do.
static uint32_t template_match(const hash_template& tp, ctf_dict* a, ctf_dict* b) {
  if (a->ctf_version_row != b->ctf_version_row || a->ctf_max_parent_type != b->ctf_max_parent_type) return 0;
  uint32_t n = std::min(tp.usable, b->ctf_type_count);
  size_t asize, bsize;
  const uint8_t* at = type_section(a, &asize);
  const uint8_t* bt = type_section(b, &bsize);
  size_t same = common_start(at, bt, std::min(asize, bsize));
  auto first = tp.record_end.begin() + 1;
  uint32_t m = static_cast<uint32_t>(std::upper_bound(first, first + n, same) - first);
  // The same bytes name the same strings only where both tables hold them.
  for (const auto& [ref, record] : tp.names) {
    if (record > m) break;
    const char* s = ctf_strtab_string(&b->ctf_int_strtab, ref);
    if (!s || strcmp(s, a->ctf_int_strtab.cts_strs + ref) != 0) m = record - 1;
  }
  while (m && tp.max_ref[m] > m) m--;
  return m;
}

static void note_origin(dedup_run& r, uint32_t input_num, ctf_name_ref name, ctf_gid gid);
static void count_use(dedup_run& r, ctf_name_ref name, ctf_hash_ref hash);
static void join_hash(dedup_run& r, ctf_hash_ref hash, ctf_gid gid);

// The template's first m types for input num: their records, read in place,
// and the effects of hashing them.
static void replay_template(dedup_run& r, const hash_template& tp, uint32_t num, uint32_t m) {
  ctf_dedup_input_types& to = r.t.types[num];
  to.shared = &r.t.types[tp.input];
  to.shared_count = m;
  to.low_base = m + 1;
  to.low.resize(size_t{r.inputs[num]->ctf_type_count} + 1 - to.low_base);
  for (uint32_t e = 0; e < tp.starts[m + 1]; e++) {
    const hash_event& ev = tp.events[e];
    switch (ev.kind) {
      case EVENT_USE:
        count_use(r, ev.name, ev.hash);
        break;
      case EVENT_ORIGIN:
        note_origin(r, num, ev.name, ctf_make_gid(num, ev.type));
        break;
      case EVENT_GID:
        join_hash(r, ev.hash, ctf_make_gid(num, ev.type));
        break;
    }
  }
}

static const char* input_label(ctf_dict* input) { return ctf_link_input_label(input); }

// Reports the first failure of a run's hashing; the hashing of the types that
// reach the failed one then fails with it, without a report of its own.
template <class... Args>
static ctf_hash_ref hashing_failed(dedup_run& r, ctf_dict* input, const char* format, Args... args) {
  if (!r.failed) {
    r.failed = true;
    ctf_dedup_fail(r.output, input, format, args...);
  }
  return CTF_DEDUP_NONE;
}

// Name and kind of a type, wherever its record lives.
static bool describe(ctf_dict* input, ctf_id_t type, ctf_type_view* v, const char** name) {
  ctf_dict* owner = input;
  if (!ctf_type_record_of(&owner, type, v)) return false;
  const char* n = v->ctv_name ? ctf_name_raw(owner, v->ctv_name) : nullptr;
  *name = n && *n ? n : nullptr;
  return true;
}

static void note_origin(dedup_run& r, uint32_t input_num, ctf_name_ref name, ctf_gid gid) {
  if (!(state(r.output).cd_flags & CTF_LINK_FLAG_SHARE_DUPLICATED) || !name) return;
  if (r.log) r.log->events.push_back({EVENT_ORIGIN, ctf_gid_type(gid), name, CTF_DEDUP_NONE});
  uint64_t& origin = r.t.names[name].origin;
  if (!origin)
    origin = gid;
  else if (origin != ~uint64_t{0} && ctf_gid_input(origin) != input_num)
    origin = ~uint64_t{0};
}

// A lookup of gid found hash: one more use of the hash under the type's name.
static void count_use(dedup_run& r, ctf_name_ref name, ctf_hash_ref hash) {
  if (!name) return;
  if (r.log) r.log->events.push_back({EVENT_USE, 0, name, hash});
  ctf_dedup_hash& rec = r.t.hashes[hash];
  if (!rec.name) rec.name = name;
  if (rec.name == name)
    rec.uses++;
  else
    r.t.name_hash_counts.at(uint64_t{name} << 32 | hash)++;
}

// Input type gid has the hash.
static void join_hash(dedup_run& r, ctf_hash_ref hash, ctf_gid gid) {
  if (r.log) r.log->events.push_back({EVENT_GID, ctf_gid_type(gid), CTF_DEDUP_NONE, hash});
  ctf_dedup_hash& rec = r.t.hashes[hash];
  if (rec.ngids++ == 0) rec.first_gid = gid;
  r.t.gid_links.push_back({ctf_gid_input(gid), ctf_gid_type(gid), rec.gids});
  rec.gids = static_cast<uint32_t>(r.t.gid_links.size() - 1);
}

static ctf_hash_ref hash_of(dedup_run& r, uint32_t num, ctf_id_t type, int flags);

// The padding is added here, so that the whole message goes through the
// selected (perhaps hardware) block function in one feed.
static ctf_hash_ref finish_hash(dedup_run& r, hasher& h) {
  size_t length = h.stack.top - h.base;
  uint64_t bits = uint64_t{length} * 8;
  size_t padded = (length + 8) / 64 * 64 + 64;
  memset(h.stack.room(padded - length), 0, padded - length);
  unsigned char* message = h.stack.bytes.data() + h.base;
  message[length] = 0x80;
  for (int i = 0; i < 8; i++) message[padded - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  sha1_context ctx;
  sha1_start(&ctx);
  r.feed(message, padded, &ctx);
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_read(&ctx, digest);
  return intern_digest(r.t, digest);
}

static ctf_hash_ref stub_hash(dedup_run& r, uint32_t num, ctf_gid gid, ctf_name_ref decorated) {
  note_origin(r, num, decorated, gid);
  if (ctf_hash_ref known = r.t.names[decorated].stub) return known;
  hasher h(r.stack);
  h.string(r.t.names[decorated].text);
  ctf_hash_ref hash = finish_hash(r, h);
  r.t.names[decorated].stub = hash;
  return hash;
}

// Feeds the hash of a referenced type (20 zero bytes for type 0) into the hash
// being computed and notes it as cited; false when hashing it failed (the
// failure reported).
static bool hash_ref(dedup_run& r, uint32_t num, ctf_id_t ref, hasher& h) {
  if (ref == 0) {
    unsigned char none[SHA1_DIGEST_SIZE] = {};
    h.bytes(none, sizeof none);
    return true;
  }
  ctf_hash_ref hash = hash_of(r, num, ref, 1);
  if (!hash) return false;
  h.bytes(r.t.hashes[hash].digest, SHA1_DIGEST_SIZE);
  r.t.cited.push_back(hash);
  return true;
}

static ctf_hash_ref type_hash(dedup_run& r, uint32_t num, ctf_id_t type, ctf_gid gid, const ctf_type_view& v,
                              const char* name, ctf_name_ref decorated, uint32_t kind, int flags) {
  ctf_dict* input = r.inputs[num];
  if (flags == 1 && ctf_chain_end(v, name)) return stub_hash(r, num, gid, decorated);
  if (name && kind != CTF_K_FORWARD && decorated) note_origin(r, num, decorated, gid);

  const char* whaterr = nullptr;
  auto failed = [&](const char* what) {
    return hashing_failed(r, input, "%s (%i): %s: during type hashing for type %lx, kind %i", input_label(input),
                          static_cast<int>(num), what, static_cast<unsigned long>(type), static_cast<int>(kind));
  };
  ctf_scratch<ctf_hash_ref> cited(r.t.cited, 0);
  hasher h(r.stack);
  bool nameless_kind = kind == CTF_K_POINTER || kind == CTF_K_ARRAY || kind == CTF_K_FUNCTION ||
                       kind == CTF_K_VOLATILE || kind == CTF_K_CONST || kind == CTF_K_RESTRICT || kind == CTF_K_SLICE;
  if (name && !nameless_kind) h.string(name);
  h.u32(kind);
  switch (kind) {
    case CTF_K_UNKNOWN:
      break;
    case CTF_K_INTEGER:
    case CTF_K_FLOAT: {
      ctf_encoding e;
      if (ctf_encoding_of(input, type, &e) < 0) return failed("error getting encoding");
      h.u32(v.ctv_size_or_type);
      h.u32(e.cte_format);
      h.u32(e.cte_offset);
      h.u32(e.cte_bits);
      break;
    }
    case CTF_K_POINTER:
    case CTF_K_TYPEDEF:
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      if (!hash_ref(r, num, v.ctv_size_or_type, h)) return failed("error doing referenced type hashing");
      break;
    case CTF_K_ARRAY: {
      ctf_array_info a;
      if (ctf_array_info_of_record(input, v, &a) < 0) return failed("error getting array info");
      if (!hash_ref(r, num, a.ctr_contents, h)) return failed("error doing array contents type hashing");
      if (!hash_ref(r, num, a.ctr_index, h)) return failed("error doing array index type hashing");
      h.u32(a.ctr_nelems);
      break;
    }
    case CTF_K_FUNCTION: {
      ctf_func_info f;
      if (ctf_function_info_of_record(input, v, &f) < 0) return failed("error getting func type info");
      if (!hash_ref(r, num, f.ctc_return, h)) return failed("error getting func return type");
      h.u32(f.ctc_argc);
      h.u32(f.ctc_flags);
      // The arguments on the shared stack, read by index: hashing one of
      // them may push more above.
      ctf_scratch<ctf_id_t> args(r.t.args, f.ctc_argc);
      if (f.ctc_argc && ctf_function_args_of_record(input, v, f.ctc_argc, args.data()) < 0)
        return failed("error getting func arg type");
      for (uint32_t i = 0; i < f.ctc_argc; i++)
        if (!hash_ref(r, num, args[i], h)) return failed("error doing func arg type hashing");
      break;
    }
    case CTF_K_STRUCT:
    case CTF_K_UNION: {
      h.u64(v.ctv_size);
      // The record in hand serves every member; hashing a member's type
      // reads other records, never this one's again.
      for (uint32_t i = 0; i < v.ctv_vlen; i++) {
        const char* mname;
        ctf_id_t mtype;
        int64_t offset = ctf_member_of_record(input, type, v, i, &mname, &mtype);
        if (offset < 0) return failed("error doing struct/union member iteration");
        h.string(mname ? mname : "");
        if (!hash_ref(r, num, mtype, h)) return failed("error doing struct/union member type hashing");
        h.u64(static_cast<uint64_t>(offset));
      }
      break;
    }
    case CTF_K_ENUM: {
      h.u32(v.ctv_size_or_type);
      ctf_iterator* it = nullptr;
      int32_t value;
      while (const char* ename = ctf_enum_step(input, type, &it, &value)) {
        h.string(ename);
        h.u32(static_cast<uint32_t>(value));
      }
      if (ctf_last_error(input) != CTF_ERR_NEXT_END) return failed("error doing enum member iteration");
      break;
    }
    case CTF_K_FORWARD:
      h.u32(v.ctv_size_or_type);
      break;
    case CTF_K_SLICE: {
      if (v.ctv_data_len < CTF_SLICE_SIZE) return failed("error doing slice-referenced type hashing");
      h.u64(v.ctv_size);
      if (!hash_ref(r, num, ctf_get_u32(v.ctv_data), h)) return failed("error doing slice-referenced type hashing");
      h.u16(ctf_get_u16(v.ctv_data + 4));
      h.u16(ctf_get_u16(v.ctv_data + 6));
      break;
    }
    default:
      whaterr = "error: unknown type kind";
      break;
  }
  if (whaterr) return failed(whaterr);
  ctf_hash_ref hash = finish_hash(r, h);
  for (size_t i = 0; i < cited.size(); i++) push_link(r.t.citer_links, r.t.hashes[cited[i]].citers, hash);
  return hash;
}

static ctf_hash_ref hash_of(dedup_run& r, uint32_t num, ctf_id_t type, int flags) {
  ctf_dict* input = r.inputs[num];
  ctf_dedup_input_types& types = r.t.types[num];
  if (const ctf_dedup_type* seen = types.find(type); seen && seen->described) {
    // A reference to a named struct or union is its name's stub, known
    // without reading the record again.
    if (flags == 1 && seen->stub) return stub_hash(r, num, ctf_make_gid(num, type), seen->name);
    if (seen->hash) {
      count_use(r, seen->name, seen->hash);
      return seen->hash;
    }
  }
  ctf_type_view v;
  const char* name;
  if (!describe(input, type, &v, &name))
    return hashing_failed(r, input, "%s (%i): lookup failure for type %lx: flags %x", input_label(input),
                          static_cast<int>(num), static_cast<unsigned long>(type), static_cast<unsigned>(flags));
  ctf_dedup_type& known = types.at(type);
  uint32_t kind = v.ctv_kind;
  if (!known.described) {
    known.described = 1;
    if (name) known.name = ctf_dedup_decorated_name(r.t, name, kind == CTF_K_FORWARD ? v.ctv_size_or_type : kind);
    known.stub = ctf_chain_end(v, name);
  }
  ctf_name_ref decorated = known.name;
  ctf_gid gid = ctf_make_gid(num, type);
  if (flags == 1 && known.stub) return type_hash(r, num, type, gid, v, name, decorated, kind, flags);

  // The depth is the number of references that led here.  A dict is refused
  // when its own chains loop or are too long, but a child's chains go on into
  // its parent's, and together they may still be too long here.
  if (r.depth > static_cast<int>(CTF_MAX_REFERENCE_CHAIN)) {
    ctf_set_errno(r.output, CTF_ERR_CORRUPT);
    return hashing_failed(r, nullptr, "%s (%i): %s: during type hashing, type %lx, kind %i", input_label(input),
                          static_cast<int>(num), "type references nest too deeply", static_cast<unsigned long>(type),
                          static_cast<int>(kind));
  }
  r.depth++;
  ctf_hash_ref hash = type_hash(r, num, type, gid, v, name, decorated, kind, flags);
  r.depth--;
  if (!hash) return CTF_DEDUP_NONE;
  // The record may have moved while the references were hashed.
  r.t.types[num].at(type).hash = hash;
  join_hash(r, hash, gid);
  count_use(r, decorated, hash);
  return hash;
}

// ---------------------------------------------------------------- conflicts

static void mark_conflicted(ctf_dedup_tables& t, ctf_hash_ref hash) {
  // An explicit work list: a long chain of citers must not exhaust the stack.
  std::vector<ctf_hash_ref> work{hash};
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  while (!work.empty()) {
    ctf_hash_ref h = work.back();
    work.pop_back();
    if (t.hashes[h].conflicted) continue;
    if (ctf_debug_enabled()) ctf_debug_printf("Marking %s as conflicted\n", ctf_dedup_hex(t, h, hex));
    t.hashes[h].conflicted = true;
    for (uint32_t l = t.hashes[h].citers; l != CTF_DEDUP_END; l = t.citer_links[l].next)
      work.push_back(t.citer_links[l].citer);
  }
}

// The kind of the type a hash stands for, through its first GID.
static int hash_kind(dedup_run& r, ctf_hash_ref hash, bool unsliced) {
  if (r.t.hashes[hash].ngids == 0) {
    char hex[2 * SHA1_DIGEST_SIZE + 1];
    ctf_debug_printf("Looked up type kind by nonexistent hash %s.\n", ctf_dedup_hex(r.t, hash, hex));
    ctf_set_errno(r.output, CTF_ERR_INTERNAL);
    return -1;
  }
  ctf_gid gid = r.t.hashes[hash].first_gid;
  ctf_dict* input = r.inputs[ctf_gid_input(gid)];
  return unsliced ? ctf_kind_unsliced(input, ctf_gid_type(gid)) : ctf_kind_of(input, ctf_gid_type(gid));
}

static bool gid_before(ctf_gid a, ctf_gid b) {
  int32_t ia = static_cast<int32_t>(ctf_gid_input(a)), ib = static_cast<int32_t>(ctf_gid_input(b));
  if (ia != ib) return ia < ib;
  return static_cast<int32_t>(ctf_gid_type(a)) < static_cast<int32_t>(ctf_gid_type(b));
}

namespace {
struct name_use {
  ctf_name_ref name;
  ctf_hash_ref hash;
  uint64_t count;
};
}  // namespace

static int detect_ambiguity(dedup_run& r) {
  ctf_debug_printf("Detecting type name ambiguity\n");
  ctf_dedup_tables& t = r.t;
  // The uses grouped by name, counted out by name and each name's sorted by
  // hash; within a name the order decides nothing.
  std::vector<uint32_t> start(t.names.size() + 1, 0);
  for (ctf_hash_ref hash = 1; hash < t.hashes.size(); hash++)
    if (t.hashes[hash].name) start[t.hashes[hash].name + 1]++;
  t.name_hash_counts.each([&](uint64_t key, uint64_t) { start[(key >> 32) + 1]++; });
  for (size_t n = 1; n < start.size(); n++) start[n] += start[n - 1];
  std::vector<name_use> uses(start.back());
  std::vector<uint32_t> at(start.begin(), start.end() - 1);
  for (ctf_hash_ref hash = 1; hash < t.hashes.size(); hash++)
    if (ctf_name_ref name = t.hashes[hash].name) uses[at[name]++] = {name, hash, t.hashes[hash].uses};
  t.name_hash_counts.each([&](uint64_t key, uint64_t count) {
    ctf_name_ref name = static_cast<ctf_name_ref>(key >> 32);
    uses[at[name]++] = {name, static_cast<ctf_hash_ref>(key), count};
  });
  for (size_t n = 1; n + 1 < start.size(); n++)
    if (start[n + 1] - start[n] > 1)
      std::sort(uses.begin() + start[n], uses.begin() + start[n + 1],
                [](const name_use& a, const name_use& b) { return a.hash < b.hash; });
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  for (size_t from = 0, to; from < uses.size(); from = to) {
    for (to = from + 1; to < uses.size() && uses[to].name == uses[from].name; to++) {
    }
    const char* decorated = t.names[uses[from].name].text;
    if (decorated[0] && decorated[1] == ' ') {
      // One hash alone cannot conflict; its kind is read only for the debugging lines.
      if (to - from < 2 && !ctf_debug_enabled()) continue;
      int non_forwards = 0;
      for (size_t i = from; i < to; i++) {
        int kind = hash_kind(r, uses[i].hash, false);
        if (kind < 0) return ctf_dedup_fail(r.output, nullptr, "error marking conflicting structs/unions");
        if (ctf_debug_enabled())
          ctf_debug_printf("Counting hash %s: kind %i: num_non_forwards is %i\n", ctf_dedup_hex(t, uses[i].hash, hex),
                           kind, non_forwards);
        if (kind != CTF_K_FORWARD && ++non_forwards >= 2) break;
      }
      if (non_forwards < 2) continue;
      for (size_t i = from; i < to; i++) {
        int kind = hash_kind(r, uses[i].hash, true);
        if (kind < 0 || kind == CTF_K_FORWARD) continue;
        if (ctf_debug_enabled())
          ctf_debug_printf("Marking %p, with hash %s, conflicting: one of many non-forward GIDs for %s\n",
                           ctf_ptr_key(uses[i].hash), ctf_dedup_hex(t, uses[i].hash, hex), decorated);
        mark_conflicted(t, uses[i].hash);
      }
    } else if (to - from >= 2) {
      size_t best = from;
      for (size_t i = from + 1; i < to; i++) {
        if (uses[i].count > uses[best].count ||
            (uses[i].count == uses[best].count &&
             gid_before(t.hashes[uses[i].hash].first_gid, t.hashes[uses[best].hash].first_gid)))
          best = i;
      }
      for (size_t i = from; i < to; i++) {
        if (i == best) continue;
        if (ctf_debug_enabled())
          ctf_debug_printf("Marking %s, an uncommon hash for %s, conflicting\n", ctf_dedup_hex(t, uses[i].hash, hex),
                           decorated);
        mark_conflicted(t, uses[i].hash);
      }
    }
  }
  return 0;
}

static int conflictify_unshared(dedup_run& r) {
  ctf_debug_printf("Conflictifying unshared types\n");
  ctf_dedup_tables& t = r.t;
  std::vector<ctf_hash_ref> unshared;
  for (ctf_hash_ref hash = 1; hash < t.hashes.size(); hash++) {
    const ctf_dedup_hash& rec = t.hashes[hash];
    if (rec.ngids == 0) continue;
    // Used by two dicts, it is shared, even when they are a parent and its
    // child: the child's types reach it only through the parent they import.
    ctf_dict* one = nullptr;
    bool shared = false;
    for (uint32_t l = rec.gids; !shared && l != CTF_DEDUP_END; l = t.gid_links[l].next) {
      ctf_dict* d = r.inputs[t.gid_links[l].input];
      if (!one) one = d;
      shared = d != one;
    }
    if (shared) continue;
    ctf_gid gid = rec.first_gid;
    const ctf_dedup_type* known = t.types[ctf_gid_input(gid)].find(ctf_gid_type(gid));
    if (known && known->stub && t.names[known->name].origin == ~uint64_t{0}) continue;
    unshared.push_back(hash);
  }
  for (ctf_hash_ref hash : unshared) mark_conflicted(t, hash);
  return 0;
}

// ---------------------------------------------------------------- the pass

// What only the hashing and the conflict passes read, given back before the
// emission takes its memory: the digest slots, the citer chains, the names'
// further counts, and the GID chains but those of conflicted hashes (the only
// ones the emission walks), copied compactly.
static void release_hashing_tables(ctf_dedup_tables& t) {
  std::vector<uint64_t>().swap(t.hash_slots);
  std::vector<ctf_dedup_citer_link>().swap(t.citer_links);
  t.name_hash_counts = ctf_flat_map{};
  size_t kept = 0;
  for (const ctf_dedup_hash& rec : t.hashes)
    if (rec.conflicted) kept += rec.ngids;
  std::vector<ctf_dedup_gid_link> links;
  links.reserve(kept);
  for (ctf_dedup_hash& rec : t.hashes) {
    uint32_t head = rec.gids;
    rec.gids = rec.citers = CTF_DEDUP_END;
    if (!rec.conflicted) continue;
    // The chain's order is kept: each link is put behind the one before it.
    uint32_t last = CTF_DEDUP_END;
    for (uint32_t l = head; l != CTF_DEDUP_END; l = t.gid_links[l].next) {
      auto at = static_cast<uint32_t>(links.size());
      links.push_back({t.gid_links[l].input, t.gid_links[l].type, CTF_DEDUP_END});
      (last == CTF_DEDUP_END ? rec.gids : links[last].next) = at;
      last = at;
    }
  }
  t.gid_links.swap(links);
}

int ctf_dedup(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, uint32_t* /*parents*/, int cu_mapped) {
  ctf_dedup_state& s = state(output);
  release_tables(output);
  s.cd_tables = new ctf_dedup_tables;
  ctf_dedup_tables& t = *s.cd_tables;
  t.types.resize(ninputs);
  size_t ntypes = 0;
  for (uint32_t i = 0; i < ninputs; i++) ntypes += inputs[i]->ctf_type_count;
  // A name for each type at most (and the none).
  if (ntypes >= CTF_DEDUP_MAX_NAMES - 1) {
    ctf_set_errno(output, CTF_ERR_DICT_FULL);
    ctf_dedup_fail(output, nullptr, "too many input types to deduplicate: %lu", static_cast<unsigned long>(ntypes));
    release_tables(output);
    return -1;
  }
  t.gid_links.reserve(ntypes);
  t.citer_links.reserve(ntypes * 2);
  try {
    // A name for each type at most: room taken but not touched, so that the
    // records are not copied as they grow.  The hashes grow as they come:
    // their bound (two for each input type) is several times what a link of
    // many alike inputs makes, and the untouched rest of a block that large
    // is what the later passes then take, touching it at the link's peak.
    t.names.reserve(ntypes + 1);
  } catch (const std::bad_alloc&) {
    // The records then grow as they come.
  }
  for (uint32_t i = 0; i < ninputs; i++) {
    ctf_debug_printf("Input %i: %s\n", static_cast<int>(i), ctf_link_input_name(inputs[i]));
    inputs[i]->ctf_dedup.cd_input = i;
    t.inputs.push_back(inputs[i]);
    ctf_dict* in = inputs[i];
    bool child = (in->ctf_flags & CTF_DICT_CHILD) != 0;
    ctf_dedup_input_types& types = t.types[i];
    types.high_base = child ? in->ctf_max_parent_type + 1 : 0;
    // A dict that may replay the template has its records made as it is
    // hashed: those of the replayed types are not.
    if (!template_eligible(in)) (child ? types.high : types.low).resize(size_t{in->ctf_type_count} + 1);
  }
  s.cd_flags = static_cast<int>(output->ctf_link_flags);
  if (cu_mapped) s.cd_flags &= ~CTF_LINK_FLAG_SHARE_DUPLICATED;

  hash_stack stack;
  hash_template tp;
  dedup_run r{output, t, inputs, ninputs, sha1_select_update(), 0, stack, nullptr};
  ctf_debug_printf("Computing type hashes\n");
  for (uint32_t i = 0; i < ninputs; i++) {
    // The input's first types replayed from the template, or the input
    // recorded as the new template when too few agree.
    ctf_dict* in = inputs[i];
    uint32_t replayed = 0;
    bool record = false;
    if (template_eligible(in)) {
      if (tp.input != CTF_DEDUP_END) replayed = template_match(tp, inputs[tp.input], in);
      if (replayed * 2 < in->ctf_type_count) {
        replayed = 0;
        record = true;
        tp.input = i;
        tp.events.clear();
        tp.starts.assign(1, 0);
      } else {
        replay_template(r, tp, i, replayed);
      }
      if (!replayed) t.types[i].low.resize(size_t{in->ctf_type_count} + 1);
    }
    r.log = record ? &tp : nullptr;
    ctf_iterator* it = nullptr;
    auto input_failed = [&] {
      release_tables(output);
      ctf_dedup_blame(output, i);
      return -1;
    };
    if (replayed && ctf_type_step_start(in, &it, replayed + 1) < 0) {
      ctf_dedup_fail(output, in, "iteration failure computing type hashes");
      return input_failed();
    }
    ctf_id_t type;
    while ((type = ctf_type_step(in, &it, nullptr, 1)) != CTF_ERR) {
      if (r.log) {
        // Only types in record order are recorded.
        bool in_order = type == tp.starts.size();
        tp.starts.push_back(static_cast<uint32_t>(tp.events.size()));
        if (!in_order) r.log = nullptr;
      }
      if (!hash_of(r, i, type, 0)) {
        ctf_iterator_free(it);
        return input_failed();
      }
    }
    if (ctf_last_error(inputs[i]) != CTF_ERR_NEXT_END) {
      ctf_dedup_fail(output, inputs[i], "iteration failure computing type hashes");
      return input_failed();
    }
    if (r.log) tp.starts.push_back(static_cast<uint32_t>(tp.events.size()));
    r.log = nullptr;
    if (record) survey_template(tp, in);
  }
  if (detect_ambiguity(r) < 0 || ((s.cd_flags & CTF_LINK_FLAG_SHARE_DUPLICATED) && conflictify_unshared(r) < 0)) {
    release_tables(output);
    return -1;
  }
  release_hashing_tables(t);
  return 0;
}

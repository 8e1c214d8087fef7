// Format recognition: the recognisers of the candidate vectors try a file one
// after another, the descriptor's state is saved before probing and reset
// between tries, and the winner is chosen by priority.  Also making the format
// of a file being written, and format names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quib/core/quib.h"
#include "quib/core/section.h"
#include "support/alloc.h"
#include "support/pool.h"

namespace {

// How many recognitions are running on the call stack; only the outermost
// caches messages, nested ones (archive members) discard theirs.
uint32_t recognition_depth = 0;

constexpr uint32_t ordinary_places = QUIB_TARGET_REGISTRY_LENGTH + 1;
constexpr uint32_t match_places = 2 * ordinary_places;

quib_cleanup (*recogniser_for(const quib_target* t, quib_format format))(quib*) {
  quib_cleanup (*check)(quib*) = nullptr;
  switch (format) {
    case QUIB_FORMAT_UNKNOWN:
      check = t->check_format_unknown;
      break;
    case QUIB_FORMAT_OBJECT:
      check = t->check_format_object;
      break;
    case QUIB_FORMAT_ARCHIVE:
      check = t->check_format_archive;
      break;
    case QUIB_FORMAT_CORE:
      check = t->check_format_core;
      break;
  }
  return check ? check : _quib_stub_wrong_format;
}

bool (*format_maker_for(const quib_target* t, quib_format format))(quib*) {
  bool (*set)(quib*) = nullptr;
  switch (format) {
    case QUIB_FORMAT_UNKNOWN:
      set = t->set_format_unknown;
      break;
    case QUIB_FORMAT_OBJECT:
      set = t->set_format_object;
      break;
    case QUIB_FORMAT_ARCHIVE:
      set = t->set_format_archive;
      break;
    case QUIB_FORMAT_CORE:
      set = t->set_format_core;
      break;
  }
  return set ? set : _quib_stub_invalid_operation;
}

constexpr uint32_t reopen_flags = QUIB_F_IN_MEMORY | QUIB_F_CLOSED_BY_CACHE;

// A probe that swapped the file's stream (to a decompressed memory copy, say)
// gives it back; a host stream the cache closed meanwhile is opened again.
void restore_stream(quib* file, const quib_probe_snapshot* s) {
  if (file->io_ops == s->io_ops) return;
  quib_cache_close(file);
  file->stream = s->stream;
  file->io_ops = s->io_ops;
  if ((file->flags & reopen_flags) == reopen_flags && !(s->flags & reopen_flags)) {
    file->flags = s->flags;
    file->stream = nullptr;
    quib_open_file(file);
  }
}

bool take_snapshot(quib* file, quib_probe_snapshot* s, const quib_target* target, quib_cleanup cleanup) {
  s->pool_mark = quib_pool_alloc(file, 1);
  if (!s->pool_mark) return false;
  s->format_data = file->format_data;
  s->arch = file->arch;
  s->flags = file->flags;
  s->stream = file->stream;
  s->io_ops = file->io_ops;
  s->section_table = file->section_table;
  s->first_section = file->first_section;
  s->last_section = file->last_section;
  s->section_count = file->section_count;
  s->section_id = _quib_section_id;
  s->symbol_count = file->symbol_count;
  s->start_address = file->start_address;
  s->build_id = file->build_id;
  s->size_warning_given = file->size_warning_given;
  s->section_past_end = file->section_past_end;
  s->target = target;
  s->cleanup = cleanup;
  return true;
}

// The file keeps its table in the snapshot and starts an empty one, small:
// it grows with the sections a probe makes, and a refused probe throws it away.
// Its entries come from the file's pool, so the pool mark taken with the
// snapshot gives back a refused probe's sections with the rest of its memory.
bool fresh_section_table(quib* file, const quib_probe_snapshot* s) {
  if (!quib_hash_table_init_in_pool(&file->section_table, s->section_table.constructor, s->section_table.entry_size, 31,
                                    file->pool)) {
    file->section_table = s->section_table;
    return false;
  }
  if (s->section_table.spread) quib_hash_table_spread(&file->section_table);
  file->first_section = nullptr;
  file->last_section = nullptr;
  file->section_count = 0;
  return true;
}

// Runs a saved match's cleanup against the format data it belongs to, and drops its table.
void discard_snapshot(quib* file, quib_probe_snapshot* s) {
  void* live = file->format_data;
  file->format_data = s->format_data;
  if (s->cleanup) s->cleanup(file);
  file->format_data = live;
  quib_hash_table_release(&s->section_table);
}

bool all_lists_empty_but_one(quib_message_list** heads, uint32_t* which) {
  uint32_t found = 0;
  for (uint32_t i = 0; i < QUIB_MESSAGE_LISTS; i++) {
    if (heads[i]) {
      found++;
      *which = i;
    }
  }
  return found == 1;
}

void empty_message_lists() {
  quib_message_list** heads = _quib_target_message_list(nullptr, 0);
  for (uint32_t i = 0; i < QUIB_MESSAGE_LISTS; i++) {
    for (quib_message_list* m = heads[i]; m;) {
      quib_message_list* next = m->next;
      free(m);
      m = next;
    }
    heads[i] = nullptr;
  }
}

void empty_message_list(const quib_target* target) {
  quib_message_list** head = _quib_target_message_list(target, 0);
  for (quib_message_list* m = *head; m;) {
    quib_message_list* next = m->next;
    free(m);
    m = next;
  }
  *head = nullptr;
}

// One recognition in progress.
struct recognition {
  quib* file;
  quib_format format;
  const quib_target* saved_target;
  quib_error_handler previous_handler;
  bool outermost;
  quib_probe_snapshot first;
  bool have_first;
  quib_probe_snapshot second;
  bool have_second;
  // Cleanup of the probe state the file carries now when no snapshot keeps it.
  quib_cleanup live_cleanup;
  // Candidates in registry order.
  const quib_target* ordinary[ordinary_places];
  uint8_t ordinary_priority[ordinary_places];
  uint32_t ordinary_count;
  const quib_target* weak[ordinary_places];
  uint32_t weak_count;
  const quib_target** list;  // the caller's match list, when one is wanted
  // The file's leading bytes for the recognisers' first tests, read at the
  // first probe of the registry; unusable when that read failed.
  uint8_t head[QUIB_PROBE_HEAD_SIZE];
  uint32_t head_size;
  bool head_read;
  bool head_usable;
};

void drop_live_state(recognition& r) {
  if (r.live_cleanup) {
    quib_cleanup c = r.live_cleanup;
    r.live_cleanup = nullptr;
    c(r.file);
  }
}

// Makes the file as it was before the first probe, keeping a saved match's
// memory; false when no new pool mark could be taken.
bool reset_for_probe(recognition& r) {
  quib* file = r.file;
  _quib_section_id = r.first.section_id;
  drop_live_state(r);
  file->format_data = nullptr;
  file->arch = &quib_arch_unknown;
  restore_stream(file, &r.first);
  file->size_warning_given = 0;
  file->section_past_end = 0;
  file->flags = r.first.flags;
  file->symbol_count = 0;
  file->start_address = 0;
  file->build_id = nullptr;
  quib_section_list_clear(file);
  quib_probe_snapshot& keep = r.have_second ? r.second : r.first;
  object_pool_free_to(file->pool, keep.pool_mark);
  keep.pool_mark = quib_pool_alloc(file, 1);
  return keep.pool_mark != nullptr;
}

// Whether t's recogniser could accept the file, from its first test on the
// file's leading bytes (read here once, from the file as it was before any
// probe); false only when the full check would refuse it.
bool may_accept(recognition& r, const quib_target* t) {
  if (!r.head_read) {
    r.head_read = true;
    int64_t n = quib_io_seek(r.file, 0, SEEK_SET) == 0 ? quib_io_read(r.head, sizeof r.head, r.file) : -1;
    r.head_usable = n >= 0;
    r.head_size = n >= 0 ? static_cast<uint32_t>(n) : 0;
  }
  return !r.head_usable ||
         _quib_recogniser_may_accept(recogniser_for(t, r.format), t, std::span<const uint8_t>(r.head, r.head_size));
}

// Seeks to the start and lets one vector try the file.
bool probe(recognition& r, const quib_target* t) {
  r.file->target = t;
  if (quib_io_seek(r.file, 0, SEEK_SET) != 0) return false;
  quib_set_error(QUIB_ERR_NONE);
  r.live_cleanup = recogniser_for(t, r.format)(r.file);
  return true;
}

bool finish_failure(recognition& r, quib_error code) {
  quib* file = r.file;
  drop_live_state(r);
  file->format = QUIB_FORMAT_UNKNOWN;
  file->target = r.saved_target;
  if (r.have_second) {
    discard_snapshot(file, &r.second);
    r.have_second = false;
  }
  if (r.have_first) _quib_probe_restore(file, &r.first);
  free(r.list);
  quib_replace_error_handler(r.previous_handler);
  if (r.outermost) {
    quib_message_list** heads = _quib_target_message_list(nullptr, 0);
    uint32_t which = 0;
    // Messages from several recognisers would only confuse; one alone explains the failure.
    if (all_lists_empty_but_one(heads, &which)) _quib_replay_messages(heads[which]);
    empty_message_lists();
  }
  recognition_depth--;
  if (code != QUIB_ERR_NONE) quib_set_error(code);
  return false;
}

bool finish_ambiguous(recognition& r, const quib_target* const* candidates, uint32_t count, const char*** matching) {
  if (r.have_second) {
    drop_live_state(r);
    r.live_cleanup = _quib_probe_restore(r.file, &r.second);
    r.have_second = false;
  }
  if (r.list && matching) {
    auto* names = static_cast<const char**>(quib_heap_alloc((uint64_t{count} + 1) * sizeof(char*)));
    if (names) {
      for (uint32_t i = 0; i < count; i++) names[i] = candidates[i]->name;
      names[count] = nullptr;
      *matching = names;
    }
  }
  return finish_failure(r, QUIB_ERR_FILE_AMBIGUOUS);
}

bool finish_success(recognition& r, const quib_target* winner) {
  quib* file = r.file;
  const quib_target* restored = nullptr;
  bool rerun = true;
  if (r.have_second) {
    drop_live_state(r);
    r.live_cleanup = _quib_probe_restore(file, &r.second);
    restored = r.second.target;
    r.have_second = false;
    rerun = winner != restored;
  } else {
    // Without a saved match the file carries the winner's own state.
    rerun = false;
  }
  file->target = winner;
  if (rerun) {
    if (!reset_for_probe(r)) return finish_failure(r, QUIB_ERR_NONE);
    // The re-run repeats the winner's messages; keep one copy.
    if (r.outermost) empty_message_list(winner);
    if (!probe(r, winner) || !r.live_cleanup) {
      quib_assert(false);
      return finish_failure(r, QUIB_ERR_NONE);
    }
    file->target = winner;
  }
  if (file->direction == QUIB_DIR_BOTH) file->output_begun = 1;
  free(r.list);
  quib_hash_table_release(&r.first.section_table);
  quib_replace_error_handler(r.previous_handler);
  if (r.outermost) {
    _quib_replay_messages(*_quib_target_message_list(winner, 0));
    empty_message_lists();
  }
  recognition_depth--;
  return true;
}

}  // namespace

quib_cleanup _quib_probe_restore(quib* file, quib_probe_snapshot* s) {
  quib_hash_table_release(&file->section_table);
  file->format_data = s->format_data;
  file->arch = s->arch;
  restore_stream(file, s);
  file->flags = s->flags;
  file->section_table = s->section_table;
  file->first_section = s->first_section;
  file->last_section = s->last_section;
  file->section_count = s->section_count;
  _quib_section_id = s->section_id;
  file->symbol_count = s->symbol_count;
  file->size_warning_given = s->size_warning_given;
  file->section_past_end = s->section_past_end;
  file->start_address = s->start_address;
  file->build_id = s->build_id;
  if (s->pool_mark) object_pool_free_to(file->pool, s->pool_mark);
  s->pool_mark = nullptr;
  return s->cleanup;
}

void _quib_replay_messages(quib_message_list* head) {
  if (!head) return;
  flush_standard_output();
  fprintf(stderr, "%s: ", _quib_report_program_name());
  for (quib_message_list* m = head; m; m = m->next) fprintf(stderr, "%s\n", m->text());
  fflush(stderr);
}

bool quib_format_check_all(quib* file, quib_format format, const char*** matching) {
  if (matching) *matching = nullptr;
  if (!(file->direction & QUIB_DIR_READ) || format > QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format != QUIB_FORMAT_UNKNOWN) return file->format == format;

  recognition r{};
  r.file = file;
  r.format = format;
  if (matching) {
    r.list = static_cast<const quib_target**>(quib_heap_zalloc((match_places + 1) * sizeof(quib_target*)));
    if (!r.list) return false;
  }
  file->format = format;
  r.saved_target = file->target;
  r.outermost = recognition_depth == 0;
  r.previous_handler =
      r.outermost ? _quib_start_caching_messages(file) : quib_replace_error_handler(_quib_discard_messages);
  recognition_depth++;

  if (!take_snapshot(file, &r.first, nullptr, nullptr)) return finish_failure(r, QUIB_ERR_NONE);
  if (!fresh_section_table(file, &r.first)) {
    object_pool_free_to(file->pool, r.first.pool_mark);
    return finish_failure(r, QUIB_ERR_NONE);
  }
  r.have_first = true;

  bool named = !file->target_defaulted && r.saved_target;
  if (named) {
    if (!probe(r, r.saved_target)) return finish_failure(r, QUIB_ERR_NONE);
    if (r.live_cleanup) return finish_success(r, r.saved_target);
    if (format == QUIB_FORMAT_ARCHIVE && r.saved_target == &quib_binary_vec)
      return finish_failure(r, QUIB_ERR_FILE_NOT_RECOGNIZED);
  }

  const quib_target* best = nullptr;
  uint8_t best_priority = 0;
  uint32_t best_count = 0;
  const quib_target* weak_fallback = nullptr;
  for (uint32_t i = 0; _quib_registry[i]; i++) {
    const quib_target* t = _quib_registry[i];
    if (t == &quib_binary_vec) continue;
    if (t == &quib_plugin_vec && r.ordinary_count > 0) continue;
    if (named && t == r.saved_target) continue;
    if (!reset_for_probe(r)) return finish_failure(r, QUIB_ERR_NONE);
    if (!may_accept(r, t)) continue;
    if (!probe(r, t)) return finish_failure(r, QUIB_ERR_NONE);
    if (!r.live_cleanup) continue;
    uint8_t priority = t == &quib_plugin_vec ? 255 : t->probe_priority;
    if (format == QUIB_FORMAT_ARCHIVE && (!file->has_armap || quib_error_code() == QUIB_ERR_WRONG_OBJECT_FORMAT)) {
      // An archive without an index, or whose members are not of this format.
      if (weak_fallback != quib_default_target) weak_fallback = t;
      if (r.list) r.list[ordinary_places + r.weak_count] = t;
      r.weak[r.weak_count++] = t;
    } else {
      if (t == quib_default_target) return finish_success(r, t);
      if (r.list) r.list[r.ordinary_count] = t;
      r.ordinary[r.ordinary_count] = t;
      r.ordinary_priority[r.ordinary_count] = priority;
      r.ordinary_count++;
      if (!best || priority < best_priority) {
        best = t;
        best_priority = priority;
        best_count = 1;
      } else if (priority == best_priority) {
        best = t;
        best_count++;
      }
    }
    if (!r.have_second) {
      if (!take_snapshot(file, &r.second, t, r.live_cleanup)) return finish_failure(r, QUIB_ERR_NONE);
      r.have_second = true;
      r.live_cleanup = nullptr;
      if (!fresh_section_table(file, &r.second)) {
        r.have_second = false;
        r.live_cleanup = r.second.cleanup;
        return finish_failure(r, QUIB_ERR_NONE);
      }
    }
  }

  if (r.ordinary_count == 0) {
    if (weak_fallback && weak_fallback == quib_default_target) return finish_success(r, weak_fallback);
    if (r.weak_count == 1) return finish_success(r, r.weak[0]);
    if (r.weak_count > 1) {
      if (r.list) {
        for (uint32_t i = 0; i < r.weak_count; i++) r.list[i] = r.weak[i];
        return finish_success(r, r.weak[0]);
      }
      return finish_ambiguous(r, r.weak, r.weak_count, matching);
    }
    return finish_failure(r, QUIB_ERR_FILE_NOT_RECOGNIZED);
  }
  if (best_count == 1) return finish_success(r, best);
  // With a list, a tie that some worse match sits beside is settled by registry order.
  if (r.list && best_count < r.ordinary_count) {
    for (uint32_t i = 0; i < r.ordinary_count; i++)
      if (r.ordinary_priority[i] == best_priority) return finish_success(r, r.ordinary[i]);
  }
  return finish_ambiguous(r, r.ordinary, r.ordinary_count, matching);
}

bool quib_format_check(quib* file, quib_format format) { return quib_format_check_all(file, format, nullptr); }

bool quib_format_set(quib* file, quib_format format) {
  if (file->direction == QUIB_DIR_READ || format > QUIB_FORMAT_CORE) {
    quib_set_error(QUIB_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format != QUIB_FORMAT_UNKNOWN) return file->format == format;
  file->format = format;
  if (!file->target || !format_maker_for(file->target, format)(file)) {
    if (!file->target) quib_set_error(QUIB_ERR_INVALID_OPERATION);
    file->format = QUIB_FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

const char* quib_format_name_of(uint32_t format) {
  static const char* const names[] = {"unknown", "object", "archive", "core"};
  return format < sizeof names / sizeof names[0] ? names[format] : "invalid";
}

// The message formatter: a first pass types the argument positions from the
// directives, a second writes the text.  The fronts choose the stream and
// whether a message counts as a warning; %F and %X act after the message.
#include "ek/base/ekmisc.h"

#include "ek/base/ek.h"
#include "quib/core/messages.h"
#include "support/alloc.h"
#include "support/host.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* module_name = "ekmisc";
constexpr int32_t max_positions = 9;

enum position_type : uint8_t { pos_none, pos_int, pos_long, pos_pointer, pos_address, pos_location };

int32_t position_width(position_type t) { return t == pos_location ? 3 : 1; }

// The last "in function" header printed, so the next message in the same
// function prints only its line.
struct last_location {
  const quib* file = nullptr;
  char* source_file = nullptr;
  char* function = nullptr;
};
struct msg_state {
  last_location last;
  // Set by a fatal message: the link is over and every caller returns.
  bool link_ended = false;
  // Under -w: a warning was dropped whose text has not reached its newline,
  // so the pieces that go on with it are dropped too.
  bool dropping_warning = false;
};
}  // namespace

// This file's part of the link's record.
struct ek_run_messages : msg_state {};

void ekmisc_run_part(ek_run* run, bool make) { ek_run_part(run->messages, make); }

namespace {

msg_state& messages() { return *ek_current_run->messages; }

void clear_last_location() {
  free(messages().last.source_file);
  free(messages().last.function);
  messages().last = last_location{};
}

bool same_name(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

bool is_integer(const quib_msg_arg& a) {
  return a.type == QUIB_ARG_INT32 || a.type == QUIB_ARG_UINT32 || a.type == QUIB_ARG_INT64 || a.type == QUIB_ARG_UINT64;
}
bool is_pointer(const quib_msg_arg& a) {
  return a.type == QUIB_ARG_STRING || a.type == QUIB_ARG_POINTER || a.type == QUIB_ARG_FILE ||
         a.type == QUIB_ARG_SECTION || a.type == QUIB_ARG_RELOC || a.type >= QUIB_ARG_CLIENT;
}

[[noreturn]] void formatter_fault(int32_t line) { ek_internal_abort(module_name, line, "vfinfo"); }

// The pointer of an argument that must be of the given kind (a plain null is accepted too).
const void* pointer_of(const quib_msg_arg& a, uint32_t want) {
  if (a.type == want || (a.type == QUIB_ARG_POINTER && a.p == nullptr)) return a.p;
  formatter_fault(__LINE__);
}

void print_symbol_name(FILE* stream, const char* name) {
  if (!name || !*name) {
    fputs("no symbol", stream);
    return;
  }
  if (ek_driver().demangling) {
    if (char* d = ek_msg_demangle(name)) {
      fputs(d, stream);
      free(d);
      return;
    }
  }
  fputs(name, stream);
}

void print_section_offset(FILE* stream, const quib_section* section, uint64_t offset) {
  ek_msg_file(stream, "(%pA+0x%v)", section, offset);
}

// %C, %D, %G and %H.
void print_location(FILE* stream, char letter, const quib* file, const quib_section* section, uint64_t offset) {
  const char* source = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  bool keep_last = false;
  bool found = file && ek_msg_nearest_line(file, section, offset, &source, &function, &line);
  if (messages().link_ended) return;  // reading the file's symbols failed fatally

  if (found) {
    bool with_function = function && *function;
    if (with_function && (letter == 'C' || letter == 'H')) {
      keep_last = true;
      if (messages().last.file != file || !same_name(messages().last.source_file, source) ||
          !same_name(messages().last.function, function)) {
        ek_msg_file(stream, "%pB: in function `%pT':\n", file, function);
        clear_last_location();
        messages().last.file = file;
        messages().last.source_file = source ? checked_strdup(source) : nullptr;
        messages().last.function = checked_strdup(function);
      }
    }
    ek_msg_print_file(stream, file);
    fputc(':', stream);
    if (source) {
      fprintf(stream, "%s:", source);
      if (letter == 'G' && with_function) {
        print_symbol_name(stream, function);
      } else if (line == 0) {
        print_section_offset(stream, section, offset);
      } else if (letter == 'H') {
        fprintf(stream, "%u:", line);
        print_section_offset(stream, section, offset);
      } else {
        fprintf(stream, "%u", line);
      }
    } else if (letter == 'G' && with_function) {
      print_symbol_name(stream, function);
    } else {
      print_section_offset(stream, section, offset);
    }
  } else {
    ek_msg_print_file(stream, file);
    fputc(':', stream);
    print_section_offset(stream, section, offset);
  }
  if (!keep_last) clear_last_location();
}

void print_script_position(FILE* stream, const ek_script_position* given, bool with_line) {
  ek_script_position pos = given ? *given : ek_msg_current_script_position();
  if (!pos.filename) return;
  if (with_line)
    fprintf(stream, "%s:%u", pos.filename, pos.line);
  else
    fputs(pos.filename, stream);
}

}  // namespace

void ek_asneeded_reset() {
  for (ek_asneeded_record* r = ek_asneeded().head; r;) {
    ek_asneeded_record* next = r->next;
    free(r);
    r = next;
  }
  ek_asneeded() = {};
}

void ek_msg_forget_location() { clear_last_location(); }

namespace {

// Whether a message's text says it is a warning ("warning:" in any case).
bool says_warning(const char* text, size_t size) {
  static constexpr char word[] = "warning:";
  constexpr size_t length = sizeof word - 1;
  for (size_t i = 0; i + length <= size; i++)
    if (strncasecmp(text + i, word, length) == 0) return true;
  return false;
}

}  // namespace

void vfinfo(FILE* stream, const char* format, quib_msg_args arg_list, bool is_warning) {
  const quib_msg_arg* args = arg_list.items;
  int32_t count = static_cast<int32_t>(arg_list.count);
  bool fatal = false;
  // A fatal message is the link's last word: what its callers say on their
  // way out (a library report, then the front end's own) is not printed.
  if (messages().link_ended) return;
  if (is_warning && ek_config().no_warnings) {
    // -w drops warnings only: an error or a fatal message is printed and acts
    // as always.  Any other message is formatted aside first, and dropped
    // when its text says it is a warning or it goes on with a dropped one.
    char* text = nullptr;
    size_t size = 0;
    FILE* aside = nullptr;
    if (strstr(format, "%F") || strstr(format, "%X"))
      messages().dropping_warning = false;
    else
      aside = host_open_memory_stream(&text, &size);
    if (aside) {
      vfinfo(aside, format, arg_list, false);
      fclose(aside);
      if (messages().dropping_warning || says_warning(text, size)) {
        messages().dropping_warning = size == 0 || text[size - 1] != '\n';
        // The next message names its function again: this header was not seen.
        clear_last_location();
      } else {
        messages().dropping_warning = false;
        fwrite(text, 1, size, stream);
        if (ek_config().fatal_warnings) ek_config().make_executable = false;
      }
      free(text);
      return;
    }
  }

  // First pass: the type of every argument position.
  position_type types[max_positions] = {};
  int32_t next_position = 0;
  for (const char* f = format; *f; ++f) {
    if (*f != '%' || !f[1]) continue;
    ++f;
    if (*f == '0' || *f == '%') continue;
    int32_t position;
    if (*f >= '1' && *f <= '9' && f[1] == '$') {
      position = *f - '1';
      f += 2;
    } else {
      position = next_position;
    }
    position_type t = pos_none;
    switch (*f) {
      case 'C':
      case 'D':
      case 'G':
      case 'H':
        t = pos_location;
        break;
      case 'V':
      case 'W':
      case 'v':
        t = pos_address;
        break;
      case 'd':
      case 'u':
      case 'x':
        t = pos_int;
        break;
      case 'l':
        if (f[1] == 'd' || f[1] == 'u' || f[1] == 'x') {
          t = pos_long;
          ++f;
        }
        break;
      case 'p':
        t = pos_pointer;
        if (f[1]) ++f;
        break;
      case 's':
        t = pos_pointer;
        break;
      default:
        break;
    }
    if (t == pos_none) continue;
    if (position >= max_positions) formatter_fault(__LINE__);
    types[position] = t;
    if (position == next_position)
      ++next_position;
    else if (position > next_position)
      next_position = position + 1;
  }

  // Each position's first argument: the arguments come in position order.
  int32_t positions = 0;
  for (int32_t i = 0; i < max_positions; ++i)
    if (types[i] != pos_none) positions = i + 1;
  int32_t first_arg[max_positions] = {};
  int32_t used = 0;
  for (int32_t i = 0; i < positions; ++i) {
    if (types[i] == pos_none) formatter_fault(__LINE__);
    first_arg[i] = used;
    used += position_width(types[i]);
  }
  if (used > count) formatter_fault(__LINE__);
  for (int32_t i = 0; i < positions; ++i) {
    const quib_msg_arg* a = args + first_arg[i];
    switch (types[i]) {
      case pos_int:
      case pos_long:
      case pos_address:
        if (!is_integer(*a)) formatter_fault(__LINE__);
        break;
      case pos_pointer:
        if (!is_pointer(*a)) formatter_fault(__LINE__);
        break;
      case pos_location:
        if (!is_pointer(a[0]) || !is_pointer(a[1]) || !is_integer(a[2])) formatter_fault(__LINE__);
        break;
      case pos_none:
        break;
    }
  }

  // Second pass.
  next_position = 0;
  for (const char* f = format; *f;) {
    if (*f != '%') {
      const char* run = f;
      while (*f && *f != '%') ++f;
      fwrite(run, 1, static_cast<size_t>(f - run), stream);
      continue;
    }
    ++f;
    if (!*f) {
      fputc('%', stream);
      break;
    }
    int32_t position = -1;
    if (*f >= '1' && *f <= '9' && f[1] == '$') {
      position = *f - '1';
      f += 2;
    }
    auto take = [&]() -> const quib_msg_arg& {
      int32_t p = position >= 0 ? position : next_position;
      if (p == next_position)
        ++next_position;
      else if (p > next_position)
        next_position = p + 1;
      return args[first_arg[p]];
    };
    char c = *f++;
    switch (c) {
      case '%':
        fputc('%', stream);
        break;
      case '0':
        fputs("%0", stream);
        break;
      case 'P':
        fputs(ek_driver().program_name ? ek_driver().program_name : "ek", stream);
        break;
      case 'E':
        fputs(ek_msg_error_text(), stream);
        break;
      case 'F':
        fatal = true;
        break;
      case 'X':
        ek_config().make_executable = false;
        break;
      case 's': {
        const quib_msg_arg& a = take();
        const char* s = static_cast<const char*>(pointer_of(a, QUIB_ARG_STRING));
        fputs(s ? s : "(null)", stream);
        break;
      }
      case 'd':
      case 'u':
      case 'x': {
        const quib_msg_arg& a = take();
        char fmt[3] = {'%', c, 0};
        if (c == 'd')
          fprintf(stream, fmt, static_cast<int32_t>(a.i));
        else
          fprintf(stream, fmt, static_cast<uint32_t>(a.u));
        break;
      }
      case 'l':
        if (*f == 'd' || *f == 'u' || *f == 'x') {
          const quib_msg_arg& a = take();
          char fmt[4] = {'%', 'l', *f, 0};
          // At the width of the value passed, as the library's formatter prints it.
          if (*f == 'd')
            fprintf(stream, fmt, static_cast<long>(a.i));
          else
            fprintf(stream, fmt, static_cast<unsigned long>(a.u));
          ++f;
        } else {
          fputs("%l", stream);
        }
        break;
      case 'v':
        fprintf(stream, "%llx", static_cast<unsigned long long>(take().u));
        break;
      case 'V': {
        char buf[32];
        ek_msg_format_vma(buf, take().u);
        fputs(buf, stream);
        break;
      }
      case 'W': {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(take().u));
        fprintf(stream, "%10s", buf);
        break;
      }
      case 'C':
      case 'D':
      case 'G':
      case 'H': {
        const quib_msg_arg& a = take();
        const quib_msg_arg* loc = &a;
        print_location(stream, c, static_cast<const quib*>(pointer_of(loc[0], QUIB_ARG_FILE)),
                       static_cast<const quib_section*>(pointer_of(loc[1], QUIB_ARG_SECTION)), loc[2].u);
        break;
      }
      case 'p': {
        const quib_msg_arg& a = take();
        char k = *f;
        if (k) ++f;
        switch (k) {
          case 'A':
            ek_msg_print_section(stream, static_cast<const quib_section*>(pointer_of(a, QUIB_ARG_SECTION)));
            break;
          case 'B':
            ek_msg_print_file(stream, static_cast<const quib*>(pointer_of(a, QUIB_ARG_FILE)));
            break;
          case 'I':
            ek_msg_print_input(stream, static_cast<const lang_input_statement*>(pointer_of(a, EK_ARG_INPUT)));
            break;
          case 'R':
            ek_msg_print_reloc(stream, static_cast<const quib_reloc*>(pointer_of(a, QUIB_ARG_RELOC)));
            break;
          case 'S':
          case 'U':
            print_script_position(stream, static_cast<const ek_script_position*>(pointer_of(a, EK_ARG_SCRIPT_POSITION)),
                                  k == 'S');
            break;
          case 'T':
            print_symbol_name(stream, static_cast<const char*>(pointer_of(a, QUIB_ARG_STRING)));
            break;
          default:
            fprintf(stream, "%p", a.p);
            if (k) fputc(k, stream);
            break;
        }
        break;
      }
      default:
        fputc('%', stream);
        fputc(c, stream);
        break;
    }
    // A fatal message raised while this one prints (reading a file's symbols
    // for a location) ends the text here.
    if (messages().link_ended) {
      fflush(stream);
      return;
    }
  }

  if (is_warning && ek_config().fatal_warnings) ek_config().make_executable = false;
  if (fatal) {
    fflush(stream);
    messages().link_ended = true;
  }
}

bool ek_msg_add_symbols_failed(const quib* file) {
  if (quib_error_code() == QUIB_ERR_NO_MEMORY) report_memory_exhausted();
  return ek_fatal("%F%P: %pB: error adding symbols: %E\n", file);
}

bool ek_link_ended() { return messages().link_ended; }

void ek_link_ended_forget() { messages().link_ended = false; }

bool ek_msg_streams_written(bool* standard_error) {
  *standard_error = false;
  errno = 0;
  if (!flush_standard_output() || ferror(stdout)) {
    note_standard_output_failure();
    errno = standard_output_failure();
    return false;
  }
  *standard_error = ferror(stderr) != 0;
  return !*standard_error;
}

void ek_msg_args(const char* format, quib_msg_args args) {
  flush_standard_output();
  vfinfo(stderr, format, args, true);
  fflush(stderr);
}

void ek_msg_stdout_args(const char* format, quib_msg_args args) {
  write_standard_output([&] { vfinfo(stdout, format, args, false); });
}

void ek_msg_map_args(const char* format, quib_msg_args args) {
  if (strcmp(format, "%!") == 0) {
    auto* rec = static_cast<ek_asneeded_record*>(checked_malloc(sizeof(ek_asneeded_record)));
    rec->next = nullptr;
    for (uint32_t i = 0; i < 3; ++i) rec->words[i] = i < args.count ? args.items[i] : quib_msg_arg{};
    if (!ek_asneeded().tail) ek_asneeded().tail = &ek_asneeded().head;
    *ek_asneeded().tail = rec;
    ek_asneeded().tail = &rec->next;
    return;
  }
  // The map may be standard output ("-Map -").
  if (FILE* map = ek_config().map_file) write_stream(map, [&] { vfinfo(map, format, args, false); });
}

void ek_msg_file_args(FILE* stream, const char* format, quib_msg_args args) { vfinfo(stream, format, args, false); }

// The formatter has no field widths, so the spaces are written directly.
void ek_print_spaces(int32_t count) {
  if (FILE* map = ek_config().map_file) write_stream(map, [&] { fprintf(map, "%*s", count, ""); });
}

void ek_print_newline() { ek_msg_map("\n"); }

void ek_internal_abort(const char* file, int32_t line, const char* function) {
  if (function)
    ek_msg("%P: internal error: aborting at %s:%d in %s\n", file, line, function);
  else
    ek_msg("%P: internal error: aborting at %s:%d\n", file, line);
  (void)ek_fatal("%F%P: please report this bug\n");
  // A broken invariant leaves nothing sound to return to: the program ends.
  exit_with_cleanups(1);
}

void ek_internal_error(const char* file, int32_t line) {
  (void)ek_fatal("%F%P: internal error %s %d\n", file, line);
  exit_with_cleanups(1);
}

// The library's printf-like formatter in two passes: the scan records the kind
// of every argument slot (positional arguments allowed, at most nine) and takes
// the typed values; the print pass rebuilds each conversion for the host printf
// and handles %pA (section) and %pB (file) itself.  Integers are printed at the
// width of the value the caller passed, so nothing is cut to 32 bits.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace {

bool is_position(const char* p) { return *p >= '1' && *p <= '9' && p[1] == '$'; }

bool is_integer_arg(uint32_t t) { return t >= QUIB_ARG_INT32 && t <= QUIB_ARG_UINT64; }
bool is_float_arg(uint32_t t) { return t == QUIB_ARG_DOUBLE || t == QUIB_ARG_LONG_DOUBLE; }
bool is_pointer_arg(uint32_t t) { return t >= QUIB_ARG_STRING; }

void set_slot(quib_print_args* record, int index, uint32_t kind) {
  if (index >= QUIB_PRINT_MAX_ARGS) quib_abort("_quib_doprnt_scan");
  record->slot[index].kind = kind;
}

uint32_t conversion_kind(char c, int wide) {
  switch (c) {
    case 'E':
    case 'G':
    case 'e':
    case 'f':
    case 'g':
      return wide ? QUIB_PRINT_LONG_DOUBLE : QUIB_PRINT_DOUBLE;
    case 'X':
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
      return wide == 0 ? QUIB_PRINT_INT : wide == 1 ? QUIB_PRINT_LONG : QUIB_PRINT_LONG_LONG;
    case 's':
    case 'p':
      return QUIB_PRINT_POINTER;
    default:
      return QUIB_PRINT_NONE;
  }
}

// One conversion as both passes see it.
struct conversion {
  int index;            // argument slot of the value
  int width_index;      // slot of a '*' width, or -1
  int precision_index;  // slot of a '*' precision, or -1
  std::string flags;
  std::string width;      // digits as written
  std::string precision;  // digits as written, without the '.'
  bool has_precision;
  std::string modifiers;
  char conv;
  char extra;  // 'A' or 'B' after 'p', else 0
};

// A width or precision: digits, or '*' with an optional position that takes an
// int argument and advances the running number.
void parse_count(const char*& p, int& running, int& star_index, std::string& digits) {
  if (*p != '*') {
    while (*p >= '0' && *p <= '9') digits += *p++;
    return;
  }
  p++;
  star_index = running;
  if (is_position(p)) {
    star_index = *p - '1';
    p += 2;
  }
  running++;
}

// Parses the conversion after a '%' (not "%%"); advances p, and the running
// number past any '*' arguments (the caller advances it past the value).
conversion parse_conversion(const char*& p, int& running) {
  conversion c{};
  c.width_index = -1;
  c.precision_index = -1;
  // Without a position the value takes the slot after any '*' arguments.
  c.index = -1;
  if (is_position(p)) {
    c.index = *p - '1';
    p += 2;
  }
  while (*p && strchr("-+ #0'I", *p)) c.flags += *p++;
  parse_count(p, running, c.width_index, c.width);
  if (*p == '.') {
    p++;
    c.has_precision = true;
    parse_count(p, running, c.precision_index, c.precision);
  }
  if (c.index < 0) c.index = running;
  while (*p == 'h' || *p == 'l' || *p == 'L') c.modifiers += *p++;
  c.conv = *p;
  if (*p) p++;
  if (c.conv == 'p' && (*p == 'A' || *p == 'B')) c.extra = *p++;
  return c;
}

int modifier_width(const std::string& mods, bool* short_mod) {
  int wide = 0;
  *short_mod = false;
  for (char m : mods) {
    if (m == 'h') *short_mod = true;
    if (m == 'l') wide += 1;
    if (m == 'L') wide += 2;
  }
  return wide;
}

}  // namespace

void _quib_doprnt_scan(const char* format, quib_msg_args args, quib_print_args* record) {
  memset(static_cast<void*>(record), 0, sizeof *record);
  int running = 0;
  int used = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      p++;
      continue;
    }
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    conversion c = parse_conversion(p, running);
    if (c.width_index >= 0) {
      set_slot(record, c.width_index, QUIB_PRINT_INT);
      used++;
    }
    if (c.precision_index >= 0) {
      set_slot(record, c.precision_index, QUIB_PRINT_INT);
      used++;
    }
    bool short_mod;
    int wide = modifier_width(c.modifiers, &short_mod);
    uint32_t kind = conversion_kind(c.conv, wide);
    if (kind == QUIB_PRINT_NONE) quib_abort("_quib_doprnt_scan");
    set_slot(record, c.index, kind);
    running++;
    used++;
  }
  if (used > QUIB_PRINT_MAX_ARGS) quib_abort("_quib_doprnt_scan");
  for (int i = 0; i < used; i++) {
    quib_print_slot& s = record->slot[i];
    if (s.kind == QUIB_PRINT_NONE || static_cast<uint32_t>(i) >= args.count) quib_abort("_quib_doprnt_scan");
    const quib_msg_arg& a = args.items[i];
    bool fits = false;
    switch (s.kind) {
      case QUIB_PRINT_INT:
      case QUIB_PRINT_LONG:
      case QUIB_PRINT_LONG_LONG:
        fits = is_integer_arg(a.type);
        break;
      case QUIB_PRINT_DOUBLE:
      case QUIB_PRINT_LONG_DOUBLE:
        fits = is_float_arg(a.type);
        break;
      default:
        fits = is_pointer_arg(a.type);
        break;
    }
    // A value of another type than its conversion is a fault in the caller.
    if (!fits) quib_abort("_quib_doprnt_scan");
    s.value = a;
  }
}

namespace {

// A '*' argument is written as its absolute value.
std::string star_text(const quib_print_args* record, int index) {
  int64_t v = static_cast<int32_t>(record->slot[index].value.i);
  return std::to_string(v < 0 ? -v : v);
}

const char* name_or_null(const char* name) { return name ? name : "(null)"; }

// The text of a %pA or %pB conversion: "%s" forms take the rebuilt piece so that
// a width still applies; the compound forms print as they are.
int print_object(quib_print_output out, void* target, const std::string& piece, const conversion& c,
                 const quib_msg_arg& a) {
  if (c.extra == 'A') {
    if (a.type != QUIB_ARG_SECTION || !a.p) quib_abort("_quib_doprnt");
    const quib_section* sec = static_cast<const quib_section*>(a.p);
    quib* owner = sec->owner;
    if (owner && owner->target && owner->target->flavour == QUIB_FLAVOUR_ELF && !(sec->flags & QUIB_SEC_GROUP) &&
        owner->target->group_name) {
      const char* group = owner->target->group_name(owner, sec);
      if (group) return out(target, "%s[%s]", name_or_null(sec->name), group);
    }
    return out(target, piece.c_str(), name_or_null(sec->name));
  }
  if (a.type != QUIB_ARG_FILE || !a.p) quib_abort("_quib_doprnt");
  const quib* file = static_cast<const quib*>(a.p);
  if (file->container && !file->container->thin_archive)
    return out(target, "%s(%s)", name_or_null(file->container->name), name_or_null(file->name));
  return out(target, piece.c_str(), name_or_null(file->name));
}

}  // namespace

int64_t _quib_doprnt(quib_print_output out, void* target, const char* format, const quib_print_args* record) {
  int64_t total = 0;
  int running = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      size_t len = q ? static_cast<size_t>(q - p) : strlen(p);
      int n = q ? out(target, "%.*s", static_cast<int>(len), p) : out(target, "%s", p);
      if (n == -1) return -1;
      // Advance by the text handed over: a callback that reports a cut text
      // (a full buffer) must not move the format pointer elsewhere.
      p += len;
      total += n;
      continue;
    }
    p++;
    if (*p == '%') {
      p++;
      int n = out(target, "%%");
      if (n == -1) return -1;
      total += n;
      continue;
    }
    conversion c = parse_conversion(p, running);
    std::string piece = "%" + c.flags;
    piece += c.width_index >= 0 ? star_text(record, c.width_index) : c.width;
    if (c.has_precision) {
      piece += '.';
      piece += c.precision_index >= 0 ? star_text(record, c.precision_index) : c.precision;
    }
    const quib_msg_arg& a = record->slot[c.index].value;
    int n = -1;
    bool short_mod;
    modifier_width(c.modifiers, &short_mod);
    switch (c.conv) {
      case 'E':
      case 'G':
      case 'e':
      case 'f':
      case 'g':
        if (a.type == QUIB_ARG_LONG_DOUBLE)
          n = out(target, (piece + "L" + c.conv).c_str(), a.ld);
        else
          n = out(target, (piece + c.conv).c_str(), a.d);
        break;
      case 's':
        if (a.type != QUIB_ARG_STRING && !(a.type == QUIB_ARG_POINTER && !a.p)) quib_abort("_quib_doprnt");
        n = out(target, (piece + 's').c_str(), name_or_null(static_cast<const char*>(a.p)));
        break;
      case 'p':
        if (c.extra)
          n = print_object(out, target, piece + 's', c, a);
        else
          n = out(target, (piece + 'p').c_str(), a.p);
        break;
      default: {
        bool is_signed = a.type == QUIB_ARG_INT32 || a.type == QUIB_ARG_INT64;
        bool wide = a.type == QUIB_ARG_INT64 || a.type == QUIB_ARG_UINT64;
        if (short_mod) {
          std::string hs;
          for (char m : c.modifiers)
            if (m == 'h') hs += m;
          n = out(target, (piece + hs + c.conv).c_str(), static_cast<int>(a.i));
        } else if (wide) {
          if (is_signed)
            n = out(target, (piece + "ll" + c.conv).c_str(), static_cast<long long>(a.i));
          else
            n = out(target, (piece + "ll" + c.conv).c_str(), static_cast<unsigned long long>(a.u));
        } else if (is_signed) {
          n = out(target, (piece + c.conv).c_str(), static_cast<int>(a.i));
        } else {
          n = out(target, (piece + c.conv).c_str(), static_cast<unsigned>(a.u));
        }
        break;
      }
    }
    running++;
    if (n == -1) return -1;
    total += n;
  }
  return total;
}

int _quib_buffer_printf(void* target, const char* format, ...) {
  auto* buffer = static_cast<quib_print_buffer*>(target);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer->next, buffer->left, format, ap);
  va_end(ap);
  if (n < 0) return n;
  if (static_cast<size_t>(n) < buffer->left) {
    buffer->next += n;
    buffer->left -= static_cast<size_t>(n);
  } else {
    buffer->next += buffer->left;
    buffer->left = 0;
  }
  return n;
}

namespace {

int string_printf(void* target, const char* format, ...) {
  auto* s = static_cast<std::string*>(target);
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    s->append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    size_t at = s->size();
    s->resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(s->data() + at, static_cast<size_t>(n) + 1, format, again);
    s->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
  return n;
}

}  // namespace

std::string _quib_format_args(const char* format, quib_msg_args args) {
  quib_print_args record;
  _quib_doprnt_scan(format, args, &record);
  std::string text;
  _quib_doprnt(string_printf, &text, format, &record);
  return text;
}

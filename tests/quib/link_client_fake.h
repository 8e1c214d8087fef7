// A recording fake of the front end's client operations: every call is kept
// as one line of text (names of files, sections and entries, numbers), so a
// test compares the exact sequence of reports a link step produced.
#pragma once
#include <string>
#include <vector>

#include "quib/core/link-context.h"
#include "quib/core/quib.h"
#include "quib/core/section.h"

namespace linktest {

// Shared by every fake. calls keeps one line per call in call order. notice_result and
// include_result are what fake_notice and fake_include return, true by default; a test sets one to
// false to take the other path.
struct client_record {
  std::vector<std::string> calls;
  bool notice_result = true;
  bool include_result = true;
};

// A function-local static, so the fakes and the test all see one record. It outlives each test
// unless record_scope resets it.
inline client_record& record() {
  static client_record r;
  return r;
}

// "-" marks a null pointer and "?" a present object with no name, so a line tells a missing file
// from an unnamed one.
inline std::string name_of(const quib* f) { return f ? (f->name ? f->name : "?") : "-"; }
inline std::string name_of(const quib_section* s) { return s ? (s->name ? s->name : "?") : "-"; }
// A null entry gives "-"; otherwise the entry's hash-table string.
inline std::string entry_name(const void* entry) {
  // Every link-table entry starts with its hash entry.
  return entry ? static_cast<const quib_hash_entry*>(entry)->string : "-";
}

// The format as given, then each argument as text.
inline std::string render(const char* format, quib_msg_args args) {
  // The format is kept unsubstituted, so a test checks the arguments apart from the wording. For
  // example, format "%s: bad" with a file named a.o and the unsigned value 5 gives "%s: bad | a.o
  // | 5".
  std::string s = format;
  for (uint32_t i = 0; i < args.count; i++) {
    const quib_msg_arg& a = args.items[i];
    s += " | ";
    switch (a.type) {
      case QUIB_ARG_FILE:
        s += name_of(static_cast<const quib*>(a.p));
        break;
      case QUIB_ARG_SECTION:
        s += name_of(static_cast<const quib_section*>(a.p));
        break;
      case QUIB_ARG_STRING:
        s += a.p ? static_cast<const char*>(a.p) : "(null)";
        break;
      // Both signed widths read the i member, and both unsigned widths below read u.
      case QUIB_ARG_INT32:
      case QUIB_ARG_INT64:
        s += std::to_string(a.i);
        break;
      case QUIB_ARG_UINT32:
      case QUIB_ARG_UINT64:
        s += std::to_string(a.u);
        break;
      // Any other argument type shows only as "ptr", so the line never holds an address and stays
      // the same from run to run.
      default:
        s += "ptr";
        break;
    }
  }
  return s;
}

// Takes the line by value and moves it into the record, so each call adds exactly one entry.
inline void add(std::string line) { record().calls.push_back(std::move(line)); }

// name is joined to a std::string directly, so it must not be null. The quib** output is never
// written.
inline bool fake_include(quib_link_context*, quib*, const char* name, quib**) {
  add(std::string("include ") + name);
  return record().include_result;
}
inline void fake_multiple_definition(quib_link_context*, quib_link_sym* entry, quib* file, quib_section* section,
                                     uint64_t value) {
  // The value is printed in decimal, as in every other fake here.
  add("multiple " + entry_name(entry) + " " + name_of(file) + " " + name_of(section) + " " + std::to_string(value));
}
inline void fake_common_conflict(quib_link_context*, quib_link_sym* entry, quib* file, uint32_t kind, uint64_t size) {
  add("common " + entry_name(entry) + " " + name_of(file) + " kind " + std::to_string(kind) + " size " +
      std::to_string(size));
}
inline void fake_set_element(quib_link_context*, quib_link_sym* entry, uint32_t code, quib* file, quib_section* section,
                             uint64_t value) {
  add("set " + entry_name(entry) + " " + std::to_string(code) + " " + name_of(file) + " " + name_of(section) + " " +
      std::to_string(value));
}
inline void fake_constructor(quib_link_context*, bool is_constructor, const char* name, quib* file,
                             quib_section* section, uint64_t value) {
  // "I" marks a constructor and "D" a destructor. name must not be null.
  add(std::string("constructor ") + (is_constructor ? "I " : "D ") + name + " " + name_of(file) + " " +
      name_of(section) + " " + std::to_string(value));
}
inline void fake_warning(quib_link_context*, const char* text, const char* name, quib* file, quib_section* section,
                         uint64_t address) {
  add(std::string("warning ") + (text ? text : "(null)") + " " + (name ? name : "-") + " " + name_of(file) + " " +
      name_of(section) + " " + std::to_string(address));
}
inline void fake_undefined(quib_link_context*, const char* name, quib* file, quib_section* section, uint64_t address,
                           bool is_error) {
  // " error" is appended only when is_error is set, so warning and error reports of the same
  // reference give different lines.
  add(std::string("undefined ") + name + " " + name_of(file) + " " + name_of(section) + " " + std::to_string(address) +
      (is_error ? " error" : ""));
}
inline void fake_overflow(quib_link_context*, quib_link_sym* entry, const char* name, const char* reloc_name,
                          int64_t addend, quib* file, quib_section* section, uint64_t address) {
  add("overflow " + entry_name(entry) + " " + (name ? name : "-") + " " + (reloc_name ? reloc_name : "-") + " " +
      std::to_string(addend) + " " + name_of(file) + " " + name_of(section) + " " + std::to_string(address));
}
inline void fake_dangerous(quib_link_context*, const char* message, quib* file, quib_section* section,
                           uint64_t address) {
  add(std::string("dangerous ") + (message ? message : "(null)") + " " + name_of(file) + " " + name_of(section) + " " +
      std::to_string(address));
}
inline void fake_omitted(quib_link_context*, const char* name, quib* file, quib_section* section, uint64_t address) {
  // name must not be null here, unlike the name in fake_warning and fake_overflow.
  add(std::string("omitted ") + name + " " + name_of(file) + " " + name_of(section) + " " + std::to_string(address));
}
inline bool fake_notice(quib_link_context*, quib_link_sym* entry, quib_link_sym* target, quib* file,
                        quib_section* section, uint64_t value, uint32_t flags) {
  add("notice " + entry_name(entry) + " " + entry_name(target) + " " + name_of(file) + " " + name_of(section) + " " +
      std::to_string(value) + " " + std::to_string(flags));
  // The link step gets include_result-style control through notice_result, which the test can set
  // before the step.
  return record().notice_result;
}
// The error, info and map prefixes keep the three message channels apart in the one call list.
inline void fake_error_message(const char* format, quib_msg_args args) { add("error " + render(format, args)); }
inline void fake_info_message(const char* format, quib_msg_args args) { add("info " + render(format, args)); }
inline void fake_map_message(const char* format, quib_msg_args args) { add("map " + render(format, args)); }

inline const quib_link_client_ops& recording_ops() {
  // Built once, on the first call, by a lambda. Value-initialising o{} leaves every slot of
  // quib_link_client_ops that is not set here null.
  static const quib_link_client_ops ops = [] {
    quib_link_client_ops o{};
    o.include_archive_member = fake_include;
    o.multiple_definition = fake_multiple_definition;
    o.common_conflict = fake_common_conflict;
    o.set_element = fake_set_element;
    o.constructor_entry = fake_constructor;
    o.linker_warning = fake_warning;
    o.undefined_reference = fake_undefined;
    o.reloc_overflow = fake_overflow;
    o.dangerous_reloc = fake_dangerous;
    o.reloc_to_omitted_symbol = fake_omitted;
    o.symbol_notice = fake_notice;
    o.error_message = fake_error_message;
    o.info_message = fake_info_message;
    o.map_message = fake_map_message;
    return o;
  }();
  return ops;
}

// Starts a test with an empty record and the default answers.
struct record_scope {
  // Assigning a fresh record clears calls and sets both answers back to true. It must exist before
  // the link step, or lines from earlier tests remain.
  record_scope() { record() = client_record{}; }
};

}  // namespace linktest

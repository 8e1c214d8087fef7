// String concatenation, argument vectors (duplicate, free, count, split a text
// into words, write words back one per line) and response-file expansion.
// Vectors are null-ended arrays of checked strings owned by their holder; the
// front end expands @-files right after start-up, the process runner writes them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

// Concatenation over a null-ended array of pieces.  The variadic forms below
// build that array, so a null piece ends the list just as the closing null would.
char* concat_strings_list(const char* const* pieces);
char* concat_strings_free_list(char* old, const char* const* pieces);
uint32_t concat_length_list(const char* const* pieces);
char* concat_into_list(char* dst, const char* const* pieces);

// The buffer concat_into_shared writes into; the caller points it at a large
// enough buffer beforehand.
extern char* concat_shared_buffer;

namespace concat_detail {
template <typename... P>
constexpr bool all_strings = (std::is_convertible_v<P, const char*> && ...);
}

// New checked string holding the pieces one after the other; no pieces give "".
template <typename... P>
char* concat_strings(P... pieces) {
  static_assert(concat_detail::all_strings<P...>, "concat_strings takes strings");
  const char* list[] = {pieces..., nullptr};
  return concat_strings_list(list);
}

// As concat_strings, then frees old (which may be one of the pieces).
template <typename... P>
char* concat_strings_free(char* old, P... pieces) {
  static_assert(concat_detail::all_strings<P...>, "concat_strings_free takes strings");
  const char* list[] = {pieces..., nullptr};
  return concat_strings_free_list(old, list);
}

template <typename... P>
uint32_t concat_length(P... pieces) {
  static_assert(concat_detail::all_strings<P...>, "concat_length takes strings");
  const char* list[] = {pieces..., nullptr};
  return concat_length_list(list);
}

// Copies the pieces and a NUL into dst, which must be large enough; returns dst.
template <typename... P>
char* concat_into(char* dst, P... pieces) {
  static_assert(concat_detail::all_strings<P...>, "concat_into takes strings");
  const char* list[] = {pieces..., nullptr};
  return concat_into_list(dst, list);
}

template <typename... P>
char* concat_into_shared(P... pieces) {
  static_assert(concat_detail::all_strings<P...>, "concat_into_shared takes strings");
  const char* list[] = {pieces..., nullptr};
  return concat_into_list(concat_shared_buffer, list);
}

// Argument vectors.  Null vectors are accepted everywhere.
char** dup_argv(char* const* argv);
void free_argv(char** argv);
int32_t count_argv(char* const* argv);

// The words of a text under the shell-like quoting rules: white space
// separates, a backslash makes the next character literal, single and double
// quotes make stretches literal.  Empty or all-blank text gives one empty word;
// null gives null.
char** split_words(const char* text);

// Writes the words one per line, quoted so that split_words gives them back.
// 0 on success, 1 when the stream is null or a write fails.
int write_argv_file(char* const* argv, FILE* out);

// Replaces every argument from number 1 on that begins with '@' by the words of
// the file it names, recursively.  The caller's vector is never changed: the
// first replacement makes a copy and *argvp is pointed at it.  A directory named
// as a response file, or the 2000th @-argument, ends the program.  The names of
// the files read go to *read, in order, when it is given.
void expand_response_files(int32_t* argcp, char*** argvp, std::vector<std::string>* read = nullptr);

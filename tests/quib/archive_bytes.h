// Test-side ar archive bytes, made independently of the library's writer:
// headers, members, symbol maps of the three forms and long-name tables, and
// helpers that put them into scratch files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace artest {

inline std::string field(const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, ' ');
  return f;
}

// A 60-byte member header.
inline std::string header(const std::string& name, uint64_t size, const std::string& date = "0",
                          const std::string& owner = "0", const std::string& group = "0",
                          const std::string& mode = "644", const std::string& fmag = "`\n") {
  return field(name, 16) + field(date, 12) + field(owner, 6) + field(group, 6) + field(mode, 8) +
         field(std::to_string(size), 10) + fmag;
}

inline std::string be32(uint64_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string le32(uint64_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string be64(uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffffu); }

struct member {
  std::string name_field;
  std::string data;
};

// An archive as bytes: global header, optional special members, members.
struct builder {
  std::string bytes;
  explicit builder(bool thin = false) : bytes(thin ? "!<thin>\n" : "!<arch>\n") {}
  // Appends a member (header and, unless thin_data is false, its data with
  // filler); gives the header's offset.
  uint64_t add(const std::string& name_field, const std::string& data, bool with_data = true) {
    uint64_t at = bytes.size();
    bytes += header(name_field, data.size());
    if (with_data) {
      bytes += data;
      if (data.size() & 1) bytes += '\n';
    }
    return at;
  }
  // A thin member: the header names a file of the given size; no data follows.
  uint64_t add_thin(const std::string& name_field, uint64_t size) {
    uint64_t at = bytes.size();
    bytes += header(name_field, size);
    return at;
  }
};

inline uint64_t even(uint64_t v) { return v + (v & 1); }

// The header offsets members get when they follow a prefix of the given size.
inline std::vector<uint64_t> layout(uint64_t start, const std::vector<member>& members) {
  std::vector<uint64_t> at;
  for (const member& m : members) {
    at.push_back(start);
    start = even(start + 60 + m.data.size());
  }
  return at;
}

// A SysV map body for (symbol, member index) pairs, given the members' offsets.
inline std::string sysv_map(const std::vector<std::pair<std::string, int>>& symbols, const std::vector<uint64_t>& at) {
  std::string body = be32(symbols.size());
  for (auto& s : symbols) body += be32(at[s.second]);
  for (auto& s : symbols) body += s.first + '\0';
  return body;
}

inline uint64_t sysv_map_size(const std::vector<std::pair<std::string, int>>& symbols) {
  uint64_t size = 4 + 4 * symbols.size();
  for (auto& s : symbols) size += s.first.size() + 1;
  return size;
}

// A whole archive with a SysV map in front of its members.
inline std::string archive_with_sysv_map(const std::vector<std::pair<std::string, int>>& symbols,
                                         const std::vector<member>& members) {
  uint64_t map_size = sysv_map_size(symbols);
  std::vector<uint64_t> at = layout(8 + 60 + even(map_size), members);
  builder b;
  b.add("/", sysv_map(symbols, at));
  for (const member& m : members) b.add(m.name_field, m.data);
  return b.bytes;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace artest

// Checks on text that arrives from outside, shared by every reader: UTF-8 validity (and repair,
// for names the system gives us), and how deeply a JSON text nests before anything parses it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace palisk::text {

// Where strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) ends in `s`: the
// offset of the first byte of the first sequence that is not valid, or npos if it all is.
inline std::size_t invalid_utf8_at(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    // Plain ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return static_cast<std::size_t>(p - begin);
    }
    if (end - p <= n) return static_cast<std::size_t>(p - begin);
    if (p[1] < lo || p[1] > hi) return static_cast<std::size_t>(p - begin);
    for (int i = 2; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80) return static_cast<std::size_t>(p - begin);
    p += n + 1;
  }
  return std::string_view::npos;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) { return invalid_utf8_at(s) == std::string_view::npos; }

// The text with every byte that does not start a valid sequence replaced by U+FFFD.
inline std::string repaired_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len <= s.size() && (b < 0x80 || valid_utf8(s.substr(i, len)))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// True when no array or object in the JSON text `s` lies deeper than `limit` levels (brackets
// inside strings do not count). Meant to run before a parser that recurses.
inline bool nesting_within(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace palisk::text

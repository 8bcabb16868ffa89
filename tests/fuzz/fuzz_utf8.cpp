// UTF-8 checking: the control protocol's checker against a reference decoder written from the
// Unicode standard's table of well-formed byte sequences, and against the JSON library's own
// check; white-space trimming keeps a substring and removes only white space.
#include <nlohmann/json.hpp>

#include "core/control_core.hpp"
#include "fuzz_check.hpp"

namespace {

// Table 3-7 (well-formed UTF-8 byte sequences), one row per lead-byte range.
bool reference_utf8(std::string_view s) {
  // A lead byte in [lead_lo, lead_hi] starts a sequence of length bytes whose second byte must lie
  // in [second_lo, second_hi]; every byte after the second must lie in 0x80..0xBF.
  struct Row {
    unsigned lead_lo, lead_hi, second_lo, second_hi, length;
  };
  // The narrowed second-byte ranges refuse overlong forms (E0 needs A0 or more, F0 needs 90 or
  // more), surrogates (ED stops at 9F) and code points past U+10FFFF (F4 stops at 8F); lead bytes
  // C0, C1 and F5..FF match no row and are refused.
  static constexpr Row rows[] = {
      {0x00, 0x7F, 0, 0, 1},         {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3},   {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4},   {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned b = static_cast<unsigned char>(s[i]);
    const Row* row = nullptr;
    // The lead ranges do not overlap, so at most one row matches.
    for (const Row& r : rows)
      if (b >= r.lead_lo && b <= r.lead_hi) row = &r;
    if (!row) return false;
    // A sequence cut short by the end of the input is ill-formed, and this check also keeps the
    // reads of s[i + k] below in range.
    if (s.size() - i < row->length) return false;
    if (row->length > 1) {
      unsigned c = static_cast<unsigned char>(s[i + 1]);
      if (c < row->second_lo || c > row->second_hi) return false;
      for (unsigned k = 2; k < row->length; ++k) {
        unsigned d = static_cast<unsigned char>(s[i + k]);
        if (d < 0x80 || d > 0xBF) return false;
      }
    }
    i += row->length;
  }
  return true;
}

// Reads the length from the lead byte alone, so it is only called on text already known to be
// valid; for example C3 A9 gives len 2 and (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The White_Space property (PropList.txt).
bool white_space(std::uint32_t cp) {
  static constexpr std::uint32_t ranges[][2] = {{0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                                {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                                {0x205F, 0x205F}, {0x3000, 0x3000}};
  for (auto& r : ranges)
    if (cp >= r[0] && cp <= r[1]) return true;
  return false;
}

bool only_white_space(std::string_view s) {
  // decode sets len before i += len runs, so each step moves past one whole code point.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (!white_space(decode(s, i, len))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  bool valid = palisk::control::is_utf8(in);
  fuzz::check(valid == reference_utf8(in), valid ? "is_utf8 accepts ill-formed UTF-8" : "is_utf8 refuses well-formed UTF-8");
  bool json_ok = true;
  // The library's dump throws on a string that is not valid UTF-8, so json_ok carries the
  // library's verdict.
  try {
    (void)nlohmann::json(std::string(in)).dump();
  } catch (const nlohmann::json::exception&) {
    json_ok = false;
  }
  fuzz::check(valid == json_ok, "is_utf8 and the JSON library disagree");
  // The trim checks below rely on decode, which needs valid input.
  if (!valid) return 0;

  std::string_view t = palisk::control::trim_whitespace(in);
  // The result must be a view into the input itself, so head and tail are exactly the bytes cut
  // from each end.
  fuzz::check(t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size(), "trim left its input");
  std::string_view head = in.substr(0, static_cast<std::size_t>(t.data() - in.data()));
  std::string_view tail = in.substr(head.size() + t.size());
  fuzz::check(palisk::control::is_utf8(head) && palisk::control::is_utf8(t) && palisk::control::is_utf8(tail),
              "trim split a code point");
  fuzz::check(only_white_space(head) && only_white_space(tail), "trim removed more than white space");
  if (!t.empty()) {
    std::size_t len;
    fuzz::check(!white_space(decode(t, 0, len)), "white space left at the start");
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point; for t
    // ending in E2 80 A8, last moves back two bytes to the E2.
    std::size_t last = t.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
    fuzz::check(!white_space(decode(t, last, len)), "white space left at the end");
  }
  return 0;
}

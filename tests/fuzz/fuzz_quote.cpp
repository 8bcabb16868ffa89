// The quoted form of reprs: for valid UTF-8, the quoted text reads back to the input exactly,
// stays valid UTF-8, escapes every control character and never escapes printable ASCII; the
// prefix helper never splits a code point. Any bytes at all must not crash.
#include <vector>

#include "core/control_core.hpp"
#include "core/quote.hpp"
#include "fuzz_check.hpp"

namespace {

// Counts the code points of valid UTF-8 by counting every byte that is not a continuation byte
// (top bits 10); for example "aé" is three bytes but two code points.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted form back; fails the run on anything the quoting must never produce.
std::string unquote(std::string_view q) {
  fuzz::check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not between double quotes", q);
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    fuzz::check(c != '"', "a bare double quote inside", q);
    fuzz::check(c >= 0x20 && c != 0x7F, "a control character left unescaped", q);
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // Requiring i + 2 < size makes sure an escape letter follows the backslash before the closing
    // quote.
    fuzz::check(i + 2 < q.size(), "a backslash at the end", q);
    char e = q[++i];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'u': {
        // A braced escape is accepted in one spelling only: lower-case hex, no leading zero and at
        // most six digits.
        fuzz::check(q[++i] == '{', "\\u without a brace", q);
        std::uint32_t cp = 0;
        std::size_t digits = 0;
        // If the closing brace is missing, the loop reaches the closing quote, which fails the hex
        // check, so the read stays inside the string.
        for (++i; q[i] != '}'; ++i, ++digits) {
          char h = q[i];
          fuzz::check((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'), "not lower-case hex in \\u{}", q);
          fuzz::check(!(digits == 0 && h == '0' && q[i + 1] != '}'), "a leading zero in \\u{}", q);
          fuzz::check(digits < 6, "too many digits in \\u{}", q);
          cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
        }
        fuzz::check(digits > 0, "empty \\u{}", q);
        fuzz::check(cp < 0x20 || cp > 0x7E, "printable ASCII written as \\u{}", q);
        fuzz::check(cp != 0 && cp != '\t' && cp != '\r' && cp != '\n', "\\u{} for a character with a short escape", q);
        append_utf8(out, cp);
        break;
      }
      default:
        fuzz::fail("an unknown escape", q);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  // The first byte is used both as the prefix length in code points (0 to 255) and as part of the
  // text being quoted.
  std::size_t n = size ? data[0] : 0;
  if (!palisk::control::is_utf8(in)) {
    // Outside the contract, yet reachable from nowhere but a bug: it must still stay in bounds.
    (void)palisk::quote(in);
    (void)palisk::utf8_prefix(in, n);
    return 0;
  }
  std::string q = palisk::quote(in);
  fuzz::check(palisk::control::is_utf8(q), "the quoted form is not valid UTF-8", q);
  fuzz::check(unquote(q) == in, "the quoted form does not read back to the input", q);

  std::string_view p = palisk::utf8_prefix(in, n);
  // The prefix must be a leading slice of the input that is itself valid UTF-8, so it ends on a
  // code point boundary.
  fuzz::check(in.substr(0, p.size()) == p && palisk::control::is_utf8(p), "the prefix splits a code point");
  // The prefix holds n code points, or every code point when the input has fewer.
  fuzz::check(code_points(p) == std::min(n, code_points(in)), "the prefix has the wrong length");

  std::vector<std::string> items;
  std::string expected = "[";
  // The input is split at each newline; the loop runs while start <= size, so empty input or a
  // trailing newline gives an empty last item. For example, "a\n" gives the items "a" and "".
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    items.emplace_back(in.substr(start, nl - start));
    expected += (items.size() > 1 ? ", " : "") + palisk::quote(items.back());
    start = nl + 1;
  }
  // The expected form is each item quoted, joined with ", " and wrapped in square brackets.
  fuzz::check(palisk::quote_list(items) == expected + "]", "quote_list is not the quoted items joined");
  return 0;
}

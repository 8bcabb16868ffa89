// The line framer of both line protocols, against a table of inputs, each fed cut at every place
// (and at every pair of places for the short ones): whatever the cuts, the same lines come out.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/line_framer.hpp"

namespace {

using palisk::FramedLine;
using palisk::Framing;
using palisk::LineFramer;

// One line as the test writes it: "=text" a line, "#" an over-long one, "!text" not UTF-8.
std::string show(const FramedLine& l) {
  if (l.over_long) return "#";
  return (l.utf8 ? "=" : "!") + std::string(l.text);
}

// Feeds `input` in the pieces ending at `cuts` (then the rest), then the end of the output.
// Checks on the way that each read's run is exactly its whole lines not begun before it.
std::vector<std::string> frame(const Framing& f, const std::string& input, const std::vector<std::size_t>& cuts,
                               std::string& problem) {
  LineFramer framer(f);
  std::vector<std::string> out;
  std::size_t at = 0;
  bool begun = false;  // a line is in progress across the start of the next read
  auto take = [&] {
    for (FramedLine l; framer.next(l);) out.push_back(show(l));
  };
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    while (at < end) {
      std::size_t n = std::min(end - at, framer.capacity());
      std::memcpy(framer.buffer(), input.data() + at, n);
      framer.fed(n);
      std::string_view got(input.data() + at, n);
      std::size_t first = 0;
      if (begun) first = got.find('\n') == std::string_view::npos ? n : got.find('\n') + 1;
      std::size_t last = got.rfind('\n');
      std::string want_run;
      if (last != std::string_view::npos && last >= first) want_run = std::string(got.substr(first, last + 1 - first));
      if (std::string(framer.run()) != want_run) problem = "the run of the read at " + std::to_string(at) + " is wrong";
      begun = got.back() != '\n';
      take();
      at += n;
    }
  }
  framer.ended();
  take();
  return out;
}

struct Case {
  const char* name;
  Framing framing;
  std::string input;
  std::vector<std::string> want;
};

constexpr Framing kSmall{16, 8, true, 0};      // a line of at most 8 bytes, reads of 16
constexpr Framing kUnchecked{16, 8, false, 0}; // the same without the encoding check

}  // namespace

int main() {
  const std::string bad = "\xC3\x28";
  std::vector<Case> cases = {
      {"plain lines", kSmall, "ab\ncd\n", {"=ab", "=cd"}},
      {"empty lines", kSmall, "\n\nx\n\n", {"=", "=", "=x", "="}},
      {"carriage return before the line feed", kSmall, "ab\r\ncd\r\n\r\n", {"=ab", "=cd", "="}},
      {"a carriage return elsewhere stays", kSmall, "a\rb\n\r\r\n", {"=a\rb", "=\r"}},
      {"the last line without its line feed", kSmall, "ab\ncd", {"=ab", "=cd"}},
      {"the last line a carriage return alone", kSmall, "ab\n\r", {"=ab", "="}},
      {"nothing", kSmall, "", {}},
      {"exactly at the limit", kSmall, "12345678\nx\n", {"=12345678", "=x"}},
      {"at the limit with its carriage return", kSmall, "1234567\r\n", {"=1234567"}},
      {"one byte over", kSmall, "123456789\nx\n", {"#", "=x"}},
      {"over with the carriage return", kSmall, "12345678\r\nx\n", {"#", "=x"}},
      {"far over, longer than a read, then a good line", kSmall,
       std::string(100, 'z') + "\nok\n", {"#", "=ok"}},
      {"over-long at the end of the output", kSmall, "a\n" + std::string(40, 'z'), {"=a", "#"}},
      {"the last line exactly at the limit", kSmall, "12345678", {"=12345678"}},
      {"two over-long lines in a row", kSmall, std::string(9, 'a') + "\n" + std::string(30, 'b') + "\nc\n",
       {"#", "#", "=c"}},
      {"not UTF-8 among good lines", kSmall, "a\n" + bad + "\nb\n", {"=a", "!" + bad, "=b"}},
      {"a character split across reads", kSmall, "\xC3\xA9\xC3\xA9\n", {"=\xC3\xA9\xC3\xA9"}},
      {"not checked when the framing does not", kUnchecked, "a\n" + bad + "\n", {"=a", "=" + bad}},
  };
  int failed = 0;
  for (const auto& c : cases) {
    std::vector<std::vector<std::size_t>> cutsets = {{}};
    for (std::size_t i = 0; i <= c.input.size(); ++i) cutsets.push_back({i});
    for (std::size_t i = 0; i <= c.input.size() && c.input.size() <= 24; ++i)
      for (std::size_t j = i; j <= c.input.size(); ++j) cutsets.push_back({i, j});
    // Every byte a read of its own.
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < c.input.size(); ++i) each.push_back(i);
    cutsets.push_back(each);
    for (const auto& cuts : cutsets) {
      std::string problem;
      auto got = frame(c.framing, c.input, cuts, problem);
      if (got != c.want || !problem.empty()) {
        std::string cs, gs;
        for (auto k : cuts) cs += std::to_string(k) + " ";
        for (auto& g : got) gs += "[" + g + "] ";
        std::printf("FAIL %s (cuts %s): got %s %s\n", c.name, cs.c_str(), gs.c_str(), problem.c_str());
        ++failed;
        break;
      }
    }
  }
  // The protocols' own limits: a line exactly at the longest one is taken, one byte more is not.
  for (const Framing& f : {palisk::kAcpFraming, palisk::kControlFraming}) {
    for (std::size_t len : {f.max_line, f.max_line + 1}) {
      std::string input(len, 'x');
      input += "\nafter\n";
      std::vector<std::size_t> cuts;
      for (std::size_t at = f.read_ahead / 2; at < input.size(); at += f.read_ahead) cuts.push_back(at);
      std::string problem;
      auto got = frame(f, input, cuts, problem);
      bool over = len > f.max_line;
      bool ok = got.size() == 2 && got[1] == "=after" && (over ? got[0] == "#" : got[0].size() == len + 1);
      if (!ok || !problem.empty()) {
        std::printf("FAIL the limit of %zu with a line of %zu\n", f.max_line, len);
        ++failed;
      }
    }
  }
  std::printf("%s: %zu cases, %d failed\n", failed ? "FAILED" : "ok", cases.size() + 4, failed);
  return failed ? 1 : 0;
}

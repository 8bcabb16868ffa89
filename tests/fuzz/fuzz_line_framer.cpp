// The line framer against a plain reference splitter: the input (after two bytes that choose the
// longest line and the places of the cuts) is fed in random pieces; the lines, their order, the
// over-long ones, the encoding check and each read's run must be what splitting it whole gives.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/line_framer.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

std::string show(const palisk::FramedLine& l) {
  if (l.over_long) return "#";
  return (l.utf8 ? "=" : "!") + std::string(l.text);
}

std::vector<std::string> reference(std::string_view in, std::size_t max_line) {
  std::vector<std::string> out;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view raw = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (raw.size() > max_line) {
      out.push_back("#");
      continue;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    out.push_back((palisk::text::valid_utf8(raw) ? "=" : "!") + std::string(raw));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const palisk::Framing f{64, 1 + data[0] % 100u, true, 0};
  std::uint32_t seed = data[1] * 2654435761u + 1;
  std::string_view in = fuzz::text(data + 2, size - 2);
  palisk::LineFramer framer(f);
  std::vector<std::string> got;
  bool begun = false;
  while (!in.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(in.size(), 1 + (seed >> 16) % framer.capacity());
    std::memcpy(framer.buffer(), in.data(), n);
    framer.fed(n);
    std::string_view piece = in.substr(0, n);
    std::size_t first = 0;
    if (begun) first = piece.find('\n') == std::string_view::npos ? n : piece.find('\n') + 1;
    std::size_t last = piece.rfind('\n');
    std::string_view run = last != std::string_view::npos && last >= first ? piece.substr(first, last + 1 - first)
                                                                            : std::string_view();
    fuzz::check(framer.run() == run, "the run of a read is its whole lines", framer.run());
    begun = piece.back() != '\n';
    for (palisk::FramedLine l; framer.next(l);) got.push_back(show(l));
    in.remove_prefix(n);
  }
  framer.ended();
  for (palisk::FramedLine l; framer.next(l);) got.push_back(show(l));
  auto want = reference(fuzz::text(data + 2, size - 2), f.max_line);
  fuzz::check(got == want, "the framer's lines are the reference splitter's");
  return 0;
}

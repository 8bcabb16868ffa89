#include "core/line_framer.hpp"

#include <utility>

#include "core/text.hpp"

namespace palisk {

LineFramer::LineFramer(const Framing& f)
    : f_(f), buf_(new char[f.read_ahead + simdjson::SIMDJSON_PADDING]()) {}

void LineFramer::fed(std::size_t n, bool at_end) {
  release();
  got_ = std::string_view(buf_.get(), n);
  at_end_ = at_end;
  // The lines that lie whole in this read: after the end of one begun before it.
  std::size_t first = 0;
  if (!partial_.empty() || dropping_) {
    auto nl = got_.find('\n');
    first = nl == std::string_view::npos ? got_.size() : nl + 1;
  }
  auto last = got_.rfind('\n');
  bool none = last == std::string_view::npos || last < first;
  run_ = none ? std::string_view() : got_.substr(first, last + 1 - first);
  // Line feeds are ASCII: the lines are valid together exactly when each is.
  run_utf8_ = !f_.check_utf8 || simdjson::validate_utf8(run_.data(), run_.size());
}

// A piece of a line that does not fit within the limit drops the whole line: what was kept of it
// is let go and the rest is skipped up to its line feed.
void LineFramer::keep(std::string_view piece) {
  if (dropping_) return;
  if (partial_.size() + piece.size() <= f_.max_line) {
    // From a buffer the size of the read-ahead, doubled as needed: never past 32 MiB.
    if (partial_.empty()) partial_.reserve(f_.read_ahead);
    partial_.append(piece);
  } else {
    std::string().swap(partial_);
    dropping_ = true;
  }
}

void LineFramer::release() {
  if (!std::exchange(held_, false)) return;
  // A buffer grown for a long line is let go with it.
  if (partial_.capacity() > 2 * f_.read_ahead) {
    std::string().swap(partial_);
  } else {
    partial_.clear();
  }
}

bool LineFramer::next(FramedLine& out) {
  release();
  for (;;) {
    std::string_view line;
    bool assembled = false;
    auto nl = got_.find('\n');
    if (nl != std::string_view::npos) {
      if (partial_.empty() && !dropping_) {
        line = got_.substr(0, nl);
        if (line.size() > f_.max_line) {
          dropping_ = true;  // (only with a limit under the read-ahead)
        }
      } else {
        keep(got_.substr(0, nl));
        assembled = true;
      }
      got_.remove_prefix(nl + 1);
    } else if (!got_.empty()) {
      keep(got_);
      got_ = {};
      continue;
    } else if (at_end_ && (!partial_.empty() || dropping_)) {
      assembled = true;
      at_end_ = false;  // handled
    } else {
      return false;
    }
    out = FramedLine{};
    if (std::exchange(dropping_, false)) {
      out.over_long = true;
      return true;
    }
    if (assembled) {
      partial_.reserve(partial_.size() + simdjson::SIMDJSON_PADDING);
      line = partial_;
      held_ = true;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.text = line;
    out.assembled = assembled;
    if (f_.check_utf8 && (assembled || !run_utf8_)) out.utf8 = text::valid_utf8(line);
    return true;
  }
}

}  // namespace palisk

// The one line reader of both line protocols (the ACP channel and the control protocol): it owns
// the read buffer, the line in progress across reads and the skipping of an over-long line, and
// yields the lines of each read in order. The reading itself stays the caller's.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace palisk {

// What differs between the two protocols' framing, with their parsers' nesting limits beside it.
struct Framing {
  std::size_t read_ahead;  // the most read at a time: the buffer's size
  std::size_t max_line;    // the longest line kept, in bytes without its line feed (and with a \r)
  bool check_utf8;         // whether the framer checks each line's encoding (the run of a read in one pass)
  int max_nesting;         // the parser's nesting limit (not the framer's)
};

// ACP: the longest line leaves 4 KiB of 32 MiB for the line's buffer to grow by doubling; the fast
// parser checks the encoding itself (and the general way before decoding), so the framer does not.
inline constexpr Framing kAcpFraming{64 * 1024, (32u << 20) - 4096, false, 256};
// Control: 128 KiB under 32 MiB (room for whole files in a message; a line in progress stays
// within 32 MiB); a line that is not UTF-8 ends its reading, checked here, a read's whole lines in
// one pass. A longer line is skipped up to its line feed as it arrives and reading goes on.
inline constexpr Framing kControlFraming{64 * 1024, (32u << 20) - 2 * 64 * 1024, true, 128};

struct FramedLine {
  std::string_view text;   // without its line feed and a \r before it; empty when over_long
  bool assembled = false;  // put together across reads (held by the framer until the next line)
  bool over_long = false;  // longer than max_line: its bytes were let go as they came
  bool utf8 = true;        // false only when the framing checks the encoding and it is not UTF-8
};

class LineFramer {
 public:
  explicit LineFramer(const Framing& f);

  // Where the next read goes, at most capacity() bytes. Every line yielded has at least
  // simdjson::SIMDJSON_PADDING readable bytes after its end, for a parse in place.
  char* buffer() const { return buf_.get(); }
  std::size_t capacity() const { return f_.read_ahead; }
  // The buffer for a read on another thread that may end after the framer.
  const std::shared_ptr<char[]>& shared_buffer() const { return buf_; }

  // `n` bytes were read into buffer(); `at_end`: the output ended after them. The lines of an
  // earlier read (and the run) are gone.
  void fed(std::size_t n, bool at_end = false);
  void ended() { fed(0, true); }

  // The lines of this read that lie whole in the buffer, one after the other, each with its line
  // feed (and \r): the lines after the one begun before this read, up to the last line feed.
  std::string_view run() const { return run_; }

  // The next line of this read, in order (at the end of the output, the last one without its line
  // feed); false when none is left. An assembled line's text lasts until the next call.
  bool next(FramedLine& out);

 private:
  void keep(std::string_view piece);
  void release();

  Framing f_;
  std::shared_ptr<char[]> buf_;
  std::string_view got_;     // what is left of this read
  std::string_view run_;
  bool run_utf8_ = true;     // the run is valid UTF-8 (checked when the framing checks)
  bool at_end_ = false;      // the output ended after got_ (the last line not yet yielded)
  std::string partial_;      // the line begun in an earlier read
  bool dropping_ = false;    // the rest of an over-long line is being skipped
  bool held_ = false;        // partial_ was yielded and is let go at the next call
};

}  // namespace palisk

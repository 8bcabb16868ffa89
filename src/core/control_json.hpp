// Classifying one incoming control-protocol line: one strict parse (simdjson) decides whether the
// line is JSON and whether it is a control message, and leaves the parsed value for whoever wants
// it decoded (the binding walks it into Python objects). The line comes whole, with the padding
// simdjson reads past its end; the framing that cut it is not this file's business. Never
// includes Python.h.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/line_framer.hpp"

namespace palisk::control {

// Readable bytes a parsed line must have after its end.
inline constexpr std::size_t kLinePadding = simdjson::SIMDJSON_PADDING;
// Arrays and objects deeper than this count as not JSON: the payload of a control message is
// re-encoded (and a decoded line built) by recursion, on a worker's or the loop's stack.
inline constexpr int kMaxDepth = kControlFraming.max_nesting;
// Lines longer than this are classified by the reference parser (nlohmann), whose memory grows
// with the values a line holds rather than with its bytes: simdjson's document for a line takes
// some fourteen times the line, which a parser kept for reuse would hold on to.
inline constexpr std::size_t kMaxParsedLine = 256 * 1024;

// A parsed conversation line kept for the thread that builds its value: a compact tape, written
// by LineParser::encode() on the reader's thread and read by the binding's decoder, so that a line
// is parsed once. Little-endian as the machine is (it never leaves the process). One value is:
//   '{' u32 count, then count times (u32 length, key bytes, value)    an object, members in order
//   '[' u32 count, then count values                                   an array
//   '"' u32 length, UTF-8 bytes                                        a string
//   'i' int64 | 'u' uint64 | 'd' double (8 bytes each)                 numbers
//   't' | 'f' | 'n'                                                    true, false, null
// A tape of one byte stands for a line without a parsed value: 'L', decode it as json.loads does
// (what the parse refused json.loads may still take: NaN, 1e400, lone surrogates, big integers);
// 'T', the line's text itself (json.loads cannot take its first character).
namespace tape {
inline constexpr char kObject = '{', kArray = '[', kString = '"', kInt = 'i', kUInt = 'u', kDouble = 'd',
                      kTrue = 't', kFalse = 'f', kNull = 'n', kByLoads = 'L', kText = 'T';
}  // namespace tape

// A control message from the agent; `data` is the payload as compact JSON text.
struct ControlMessageData {
  std::string request_id;
  std::string subtype;
  std::string data;
};

// One parser per reader (not shared between threads), reused line after line.
class LineParser {
 public:
  enum class Kind {
    NotJson,  // not one strict JSON value (conversation text)
    Json,     // a JSON value that is not a control message
    Control,  // a control message: control() holds it
  };

  LineParser();

  // `line`: valid UTF-8, with at least kLinePadding readable bytes after its end. With
  // `read_control` false, a control message counts as Json (its payload is not encoded).
  Kind parse(simdjson::padded_string_view line, bool read_control = true);
  // The same for a line without padding: copied into the parser's own padded buffer first.
  Kind parse_copy(std::string_view line, bool read_control = true);

  // After Json or Control: the parsed value, valid until the next parse. Null when only the
  // reference parser could take the line (integers beyond 64 bits, lines over kMaxParsedLine):
  // simdjson refuses integers it cannot hold, so those lines have no parsed value here.
  const simdjson::dom::element* root() const { return root_ ? &*root_ : nullptr; }
  // After Control: the message (movable from).
  ControlMessageData& control() { return control_; }
  // After parse() of `line`, whatever it gave (Control counts as Json): appends the line's tape
  // to `out` (see namespace tape).
  void encode(std::string_view line, Kind kind, std::string& out) const;

 private:
  Kind classify_parsed(bool read_control);
  Kind classify_by_reference(std::string_view line, bool read_control);

  simdjson::dom::parser parser_;
  std::optional<simdjson::dom::element> root_;
  ControlMessageData control_;
  std::string scratch_;  // parse_copy()'s padded copy
  mutable std::string tape_room_;  // encode()'s room for the tape of a line (see control_json.cpp)
};

}  // namespace palisk::control

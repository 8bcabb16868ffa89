// Conversation lines decoded into Python objects from the tape of the classifier's parse (made on
// the read loop's thread, so that a line is parsed once): the values json.loads makes for the
// same line (dict, list, str, int, float, bool, None). Lines the classifier takes as not JSON, or
// as JSON it has no parsed value for, go through json.loads itself (or are their text when
// json.loads cannot take their first character), so every line decodes as json.loads would.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/control_json.hpp"
#include "py/py.hpp"

namespace palisk::py {

// Short object keys already made, by their bytes: a conversation repeats the same few names on
// every line. Holds its strings until it is destroyed. GIL for every call and for destruction.
class KeyCache {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kMaxKey = 24;
  KeyCache();
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  // A new reference to the str of `key`; nullptr with an error set.
  PyObject* get(std::string_view key);

 private:
  struct Slot {
    PyObject* str = nullptr;
    unsigned char len = 0;
    char bytes[kMaxKey];
  };
  std::unique_ptr<Slot[]> slots_;
};

// One conversation line to its Python value, as json.loads(line) gives it; a line json.loads
// refuses (ValueError) comes back as its str. nullptr with an error set when json.loads raises
// anything else (RecursionError) or memory runs out. GIL.
class LineDecoder {
 public:
  // `native` (when given) tells whether the value came from the parse (false: from json.loads
  // or the line's text).
  PyObject* decode(std::string_view line, bool* native = nullptr);
  // The same from the tape the read loop made of the line (see control_json.hpp): no parse here.
  PyObject* decode(std::string_view line, std::string_view tape, bool* native = nullptr);

 private:
  PyObject* value(const char*& at);  // the value at `at`, which it passes
  PyObject* by_json_loads(std::string_view line);

  control::LineParser parser_;
  std::string scratch_;  // decode(line)'s tape
  KeyCache keys_;
  Ref loads_;         // json.loads, looked up on first use
  bool busy_ = false;  // a decode under way on this decoder (the garbage collector may re-enter)
};

}  // namespace palisk::py

// The line classifier: simdjson for the lines it can hold, nlohmann for the rest and for the
// payload text of a control message (compact, members sorted at every depth).
#include "core/control_json.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace palisk::control {

namespace {

using json = nlohmann::json;
namespace dom = simdjson::dom;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool has_bom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF"; }

// The parsed value as the reference parser would have read it (objects keep the last of
// repeated names). Depth is bounded by the parser's limit.
json to_reference(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      json a = json::array();
      for (dom::element v : dom::array(e)) a.push_back(to_reference(v));
      return a;
    }
    case dom::element_type::OBJECT: {
      json o = json::object();
      for (dom::key_value_pair kv : dom::object(e)) o[std::string(kv.key)] = to_reference(kv.value);
      return o;
    }
    case dom::element_type::INT64:
      return json(std::int64_t(e.get_int64().value_unsafe()));
    case dom::element_type::UINT64:
      return json(std::uint64_t(e.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
      return json(double(e.get_double().value_unsafe()));
    case dom::element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return json(bool(e.get_bool().value_unsafe()));
    case dom::element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

// Writes a tape into room made beforehand (kTapeBound): no check per value.
struct TapeWriter {
  char* at;
  void tag(char t) { *at++ = t; }
  void u32(std::size_t n) {
    auto v = static_cast<std::uint32_t>(n);
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  }
  template <class T>
  void word(char t, T v) {
    static_assert(sizeof(T) == 8);
    *at++ = t;
    std::memcpy(at, &v, 8);
    at += 8;
  }
  void bytes(std::string_view s) {
    u32(s.size());
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  // Counts are written once known (a DOM's own counts saturate for huge containers).
  static void count_at(char* where, std::size_t n) {
    auto v = static_cast<std::uint32_t>(n);
    std::memcpy(where, &v, sizeof v);
  }

  // An object or array: its tag, its count (once known) and its items.
  template <class Items, class Each>
  void container(char t, Items items, Each each) {
    tag(t);
    char* count = at;
    at += 4;
    std::size_t n = 0;
    for (auto item : items) {
      each(item);
      ++n;
    }
    count_at(count, n);
  }

  void value(dom::element e) {
    switch (e.type()) {
      case dom::element_type::OBJECT:
        return container(tape::kObject, dom::object(e), [this](dom::key_value_pair kv) {
          bytes(kv.key);
          value(kv.value);
        });
      case dom::element_type::ARRAY:
        return container(tape::kArray, dom::array(e), [this](dom::element v) { value(v); });
      case dom::element_type::STRING:
        tag(tape::kString);
        bytes(e.get_string().value_unsafe());
        return;
      case dom::element_type::INT64:
        return word(tape::kInt, std::int64_t(e.get_int64().value_unsafe()));
      case dom::element_type::UINT64:
        return word(tape::kUInt, std::uint64_t(e.get_uint64().value_unsafe()));
      case dom::element_type::DOUBLE:
        return word(tape::kDouble, double(e.get_double().value_unsafe()));
      case dom::element_type::BOOL:
        return tag(e.get_bool().value_unsafe() ? tape::kTrue : tape::kFalse);
      case dom::element_type::NULL_VALUE:
        break;
    }
    tag(tape::kNull);
  }
};

// The most a line's tape can take: a value is at least one byte of text plus its separator
// (nine bytes of tape for a number, five for an empty string, array or key), escapes only
// shrink, so the tape stays within 4.5 bytes per byte of text.
std::size_t tape_bound(std::size_t text) { return 5 * text + 16; }
// The most room for tapes a parser keeps (the tapes of longer lines are written in place).
constexpr std::size_t kKeptTapeRoom = 64 * 1024;

// Whether json.loads could take text that starts with `c` (after JSON whitespace, which the
// line no longer has): a value's first character, NaN or Infinity.
bool loads_may_take(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '"' || c == '[' || c == '{' || c == 't' || c == 'f' ||
         c == 'n' || c == 'N' || c == 'I';
}

}  // namespace

void LineParser::encode(std::string_view line, Kind kind, std::string& out) const {
  if (kind != Kind::NotJson && root_) {
    std::size_t bound = tape_bound(line.size());
    if (bound > kKeptTapeRoom) {
      std::size_t base = out.size();
      out.resize(base + bound);
      TapeWriter w{out.data() + base};
      w.value(*root_);
      out.resize(static_cast<std::size_t>(w.at - out.data()));
      return;
    }
    // The tape of a line of usual length is written into room of the parser's own, kept from line
    // to line, and appended: resizing `out` to the bound would first fill all of it with zeros.
    if (tape_room_.size() < bound) tape_room_.resize(std::min(2 * bound, kKeptTapeRoom));
    TapeWriter w{tape_room_.data()};
    w.value(*root_);
    out.append(tape_room_.data(), static_cast<std::size_t>(w.at - tape_room_.data()));
    return;
  }
  out.push_back(!line.empty() && loads_may_take(line.front()) ? tape::kByLoads : tape::kText);
}

LineParser::LineParser() : parser_(kMaxParsedLine + kLinePadding) {
  // Room for typical lines up front; parse() grows it for longer ones, keeping the depth limit.
  // A parser without that limit would let through nesting deeper than the walks over its
  // values may recurse: one that cannot be set up is an allocation failure.
  if (parser_.allocate(4096, kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

LineParser::Kind LineParser::parse(simdjson::padded_string_view line, bool read_control) {
  root_.reset();
  std::string_view text(line.data(), line.size());
  if (text.size() > kMaxParsedLine) return classify_by_reference(text, read_control);
  // simdjson would take a byte-order mark silently; JSON text has none.
  if (has_bom(text)) return Kind::NotJson;
  // Nor a NUL byte anywhere (raw in a string it is a control character); simdjson may stop at one.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return Kind::NotJson;
  dom::element e;
  simdjson::error_code err = parser_.parse(line.data(), line.size(), false).get(e);
  // An integer beyond 64 bits is JSON all the same (the reference parser reads it as a double);
  // a number that is malformed or beyond a double's range is not. simdjson counts a value inside
  // the innermost array or object as one level more than text::nesting_within() does: a line it
  // finds too deep may still be within kMaxDepth. The reference parser decides both.
  if (err == simdjson::NUMBER_ERROR || err == simdjson::DEPTH_ERROR) return classify_by_reference(text, read_control);
  if (err) return Kind::NotJson;
  root_ = e;
  return classify_parsed(read_control);
}

LineParser::Kind LineParser::parse_copy(std::string_view line, bool read_control) {
  if (line.size() > kMaxParsedLine) {
    root_.reset();
    return classify_by_reference(line, read_control);
  }
  scratch_.resize(line.size() + kLinePadding);
  std::memcpy(scratch_.data(), line.data(), line.size());
  std::memset(scratch_.data() + line.size(), 0, kLinePadding);
  return parse(simdjson::padded_string_view(scratch_.data(), line.size(), scratch_.size()), read_control);
}

LineParser::Kind LineParser::classify_parsed(bool read_control) {
  dom::object obj;
  if (!read_control || root_->get_object().get(obj)) return Kind::Json;
  // The last of repeated names counts, as for every JSON reader that builds a map.
  std::optional<dom::element> type, id, subtype, data;
  for (dom::key_value_pair kv : obj) {
    if (kv.key == "type") type = kv.value;
    else if (kv.key == "request_id") id = kv.value;
    else if (kv.key == "subtype") subtype = kv.value;
    else if (kv.key == "data") data = kv.value;
  }
  std::string_view t, i, s;
  if (!type || type->get_string().get(t) || t != "control") return Kind::Json;
  if (!id || id->get_string().get(i) || !subtype || subtype->get_string().get(s)) return Kind::Json;
  control_.request_id.assign(i);
  control_.subtype.assign(s);
  control_.data = data ? dump(to_reference(*data)) : std::string("{}");
  return Kind::Control;
}

LineParser::Kind LineParser::classify_by_reference(std::string_view line, bool read_control) {
  if (has_bom(line) || !text::nesting_within(line, kMaxDepth)) return Kind::NotJson;
  json v;
  try {
    v = json::parse(line.begin(), line.end(), nullptr, false);
  } catch (const json::exception&) {
    return Kind::NotJson;
  }
  if (v.is_discarded()) return Kind::NotJson;
  if (!read_control || !v.is_object()) return Kind::Json;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "control") return Kind::Json;
  auto id = v.find("request_id");
  auto subtype = v.find("subtype");
  if (id == v.end() || !id->is_string() || subtype == v.end() || !subtype->is_string()) return Kind::Json;
  auto payload = v.find("data");
  control_.request_id = id->get<std::string>();
  control_.subtype = subtype->get<std::string>();
  control_.data = payload == v.end() ? std::string("{}") : dump(*payload);
  return Kind::Control;
}

}  // namespace palisk::control

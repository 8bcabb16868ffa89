// The control protocol's line formats. For any line: classification either hands the line over
// unchanged or reads a control message whose fields and payload agree with an independent
// parse (nlohmann), and it takes as control messages exactly the lines that parse does. For any payload: its encoding is JSON that parses back to the same value (or to the
// text itself when the payload is not JSON), and encoding it again changes nothing. Lines made
// from any request id, subtype and payload are single valid UTF-8 lines that classify back to
// the same message (requests) or pass through as conversation (responses). A line's tape (what
// the read loop keeps for decoding) stays within its bound and reads back to the reference
// parse's value, or marks the line for json.loads.
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/control_core.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

using json = nlohmann::json;
namespace control = palisk::control;

std::optional<json> parse(std::string_view s) {
  json v = json::parse(s.begin(), s.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Whether the reference parser, strict as the classifier (no byte-order mark, no nesting beyond
// its limit), reads `line` as a control message.
bool reference_control(std::string_view line) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF" || !palisk::text::nesting_within(line, control::kMaxDepth)) return false;
  // The reference parser takes a NUL byte as the end of its input; in JSON text it has no place.
  if (line.find('\0') != std::string_view::npos) return false;
  std::optional<json> v = parse(line);
  if (!v || !v->is_object()) return false;
  auto type = v->find("type"), id = v->find("request_id"), subtype = v->find("subtype");
  return type != v->end() && *type == "control" && id != v->end() && id->is_string() && subtype != v->end() &&
         subtype->is_string();
}

void classification(std::string_view line) {
  control::Classified c = control::classify_message(line);
  // Lines reach the classifier as valid UTF-8 (the read loop ends at one that is not).
  if (control::is_utf8(line))
    fuzz::check((c.index() == 0) == reference_control(line), "classified otherwise than by the reference parser",
                line);
  if (auto* text = std::get_if<1>(&c)) {
    fuzz::check(*text == line, "a conversation line was changed", line);
    return;
  }
  auto& msg = std::get<0>(c);
  std::optional<json> v = parse(line);
  fuzz::check(v && v->is_object(), "a control message that is not a JSON object", line);
  fuzz::check((*v)["type"] == "control", "a control message without type control", line);
  fuzz::check((*v)["request_id"] == msg.request_id && (*v)["subtype"] == msg.subtype, "fields read wrongly", line);
  std::optional<json> payload = parse(msg.data);
  fuzz::check(payload.has_value(), "the payload text is not JSON", msg.data);
  json expected = v->contains("data") ? (*v)["data"] : json::object();
  fuzz::check(*payload == expected, "the payload is not the message's data", line);
  fuzz::check(msg.data == payload->dump(), "the payload text is not compact with sorted members", msg.data);
}

// One value of a tape (control_json.hpp) into JSON, repeated names keeping the last value as the
// reference parser does; false for a malformed tape.
bool from_tape(std::string_view& t, json& out) {
  auto u32 = [&t](std::uint32_t& n) {
    if (t.size() < 4) return false;
    std::memcpy(&n, t.data(), 4);
    t.remove_prefix(4);
    return true;
  };
  auto word = [&t](auto& v) {
    if (t.size() < 8) return false;
    std::memcpy(&v, t.data(), 8);
    t.remove_prefix(8);
    return true;
  };
  auto bytes = [&t, &u32](std::string& s) {
    std::uint32_t n;
    if (!u32(n) || t.size() < n) return false;
    s.assign(t.substr(0, n));
    t.remove_prefix(n);
    return true;
  };
  if (t.empty()) return false;
  char tag = t.front();
  t.remove_prefix(1);
  namespace tape = control::tape;
  switch (tag) {
    case tape::kObject: {
      std::uint32_t n;
      if (!u32(n)) return false;
      out = json::object();
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string key;
        json v;
        if (!bytes(key) || !from_tape(t, v)) return false;
        out[key] = std::move(v);
      }
      return true;
    }
    case tape::kArray: {
      std::uint32_t n;
      if (!u32(n)) return false;
      out = json::array();
      for (std::uint32_t i = 0; i < n; ++i) {
        json v;
        if (!from_tape(t, v)) return false;
        out.push_back(std::move(v));
      }
      return true;
    }
    case tape::kString: {
      std::string s;
      if (!bytes(s)) return false;
      out = std::move(s);
      return true;
    }
    case tape::kInt: {
      std::int64_t v;
      if (!word(v)) return false;
      out = v;
      return true;
    }
    case tape::kUInt: {
      std::uint64_t v;
      if (!word(v)) return false;
      out = v;
      return true;
    }
    case tape::kDouble: {
      double v;
      if (!word(v)) return false;
      out = v;
      return true;
    }
    case tape::kTrue:
    case tape::kFalse:
      out = tag == tape::kTrue;
      return true;
    case tape::kNull:
      out = nullptr;
      return true;
  }
  return false;
}

void tape_of(std::string_view line) {
  if (!control::is_utf8(line)) return;  // the read loop never parses such a line
  static control::LineParser parser;
  control::LineParser::Kind kind = parser.parse_copy(line);
  std::string tape = "prefix";  // appended to, as the read loop's batch is
  parser.encode(line, kind, tape);
  std::string_view t(tape);
  fuzz::check(t.substr(0, 6) == "prefix", "the tape overwrote what was before it", line);
  t.remove_prefix(6);
  fuzz::check(!t.empty() && t.size() <= 5 * line.size() + 16, "a tape beyond its bound", line);
  if (t == std::string_view(&control::tape::kByLoads, 1) || t == std::string_view(&control::tape::kText, 1)) {
    fuzz::check(kind == control::LineParser::Kind::NotJson || parser.root() == nullptr,
                "a parsed line marked for json.loads", line);
    return;
  }
  json v;
  fuzz::check(from_tape(t, v) && t.empty(), "a malformed tape", line);
  std::optional<json> expected = parse(line);
  fuzz::check(expected && *expected == v, "a tape that reads back otherwise than the line", line);
}

void payload_round_trip(std::string_view data) {
  std::string encoded = control::encode_payload(data);
  std::optional<json> back = parse(encoded);
  fuzz::check(back.has_value(), "an encoded payload is not JSON", encoded);
  fuzz::check(control::encode_payload(encoded) == encoded, "encoding twice changed the payload", encoded);
  if (!control::is_utf8(data)) return;
  std::optional<json> original = parse(data);
  bool as_text = back->is_string() && back->get_ref<const std::string&>() == data;
  fuzz::check(as_text || (original && *original == *back), "the encoded payload is neither the value nor the text",
              encoded);
}

void outgoing_lines(std::string_view id, std::string_view subtype, std::string_view data) {
  std::string request = control::request_line(id, subtype, data);
  std::string response = control::response_line(id, subtype, data);
  for (const std::string* line : {&request, &response}) {
    fuzz::check(control::is_utf8(*line), "an outgoing line is not valid UTF-8", *line);
    fuzz::check(line->find('\n') == std::string::npos && line->find('\r') == std::string::npos,
                "an outgoing line is more than one line", *line);
  }
  control::Classified c = control::classify_message(request);
  auto* msg = std::get_if<0>(&c);
  fuzz::check(msg != nullptr, "a request line does not classify as a control message", request);
  fuzz::check(msg->request_id == id && msg->subtype == subtype, "a request line lost its fields", request);
  fuzz::check(msg->data == control::encode_payload(data), "a request line changed its payload", request);
  control::Classified r = control::classify_message(response);
  fuzz::check(r.index() == 1, "a response line classifies as a control message", response);
  std::optional<json> v = parse(response);
  fuzz::check(v && (*v)["type"] == "control_response" && (*v)["request_id"] == id && (*v)["subtype"] == subtype,
              "a response line lost its fields", response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  classification(in);
  tape_of(in);
  payload_round_trip(in);
  // Request id, subtype and payload: the input cut at its first two 0x01 bytes.
  std::size_t a = in.find('\x01');
  std::size_t b = a == std::string_view::npos ? a : in.find('\x01', a + 1);
  if (b != std::string_view::npos) {
    std::string_view id = in.substr(0, a), subtype = in.substr(a + 1, b - a - 1), payload = in.substr(b + 1);
    // Strings reach these functions from Python, always valid UTF-8.
    if (control::is_utf8(id) && control::is_utf8(subtype) && control::is_utf8(payload))
      outgoing_lines(id, subtype, payload);
  }
  return 0;
}

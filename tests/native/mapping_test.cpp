// The session-update decoder reads a line either through the fast parser's view or through the
// general JSON value; both must give the same answer for every input. This test feeds both the
// same lines (the protocol's example updates, a table of tricky spellings, and many seeded random
// variations of both) and compares the outcome and every field of every item.
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/acp.hpp"
#include "core/json_view.hpp"

namespace {

using namespace palisk;
using acp::Json;

std::string show(const SessionUpdateData& d) {
  std::string s = "kind=" + std::to_string(static_cast<int>(d.kind));
  const OptStr* fields[] = {&d.text,        &d.tool_name,       &d.tool_input,     &d.tool_use_id,
                            &d.error,       &d.stop_reason,     &d.tool_kind,      &d.tool_status,
                            &d.tool_content, &d.tool_locations, &d.mode_id,        &d.plan_json,
                            &d.config_json, &d.commands_json,   &d.usage_json,     &d.session_info_json,
                            &d.rate_limit_json, &d.content_json, &d.tool_output, &d.update_type, &d.update_json};
  for (const OptStr* f : fields) s += *f ? " [" + **f + "]" : " -";
  return s;
}

// The outcome of one line through the general way: the parse itself, then the decoder.
std::string general(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) return "unparsed";
  if (!j.is_object() || !j.contains("params")) return "no params";
  std::string sid;
  auto r = acp::read_session_update(j["params"], &sid);
  if (!r) return "error";
  std::string s = "ok session=" + sid;
  for (auto& e : r.value()) s += "\n  " + show(acp::to_session_update(e));
  return s;
}

// The same through the fast way; "unparsed" when the fast parser refuses the line (the channel
// then takes the general way, so only lines both accept have to agree).
std::string fast(simdjson::dom::parser& parser, const std::string& line) {
  simdjson::padded_string padded(line);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return "unparsed";
  json::SView root(doc);
  if (!root.is_object()) return "no params";
  auto params = root.find("params");
  if (!params) return "no params";
  std::vector<acp::TurnEvent> out;
  std::string_view sid;
  if (!acp::read_session_update(*params, out, sid)) return "error";
  std::string s = "ok session=" + std::string(sid);
  for (auto& e : out) s += "\n  " + show(acp::to_session_update(std::move(e)));
  return s;
}

// The same read straight from the line, without a parser; "declined" for a line it leaves to the
// parser.
std::string raw(const std::string& line) {
  std::vector<acp::TurnEvent> out;
  std::string_view sid;
  bool took = acp::read_chunk_line(line, out, sid);
  if (took != acp::is_chunk_line(line)) return "is_chunk_line and read_chunk_line disagree";
  if (!took) return out.empty() ? "declined" : "declined, with items left";
  std::string s = "ok session=" + std::string(sid);
  for (auto& e : out) s += "\n  " + show(acp::to_session_update(std::move(e)));
  return s;
}

// ---- inputs

std::vector<std::string> examples(const char* path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (line.find("\"session/update\"") != std::string::npos) out.push_back(line);
  return out;
}

std::string update(const std::string& body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{)" + body + "}}}";
}

// Values spelled in ways the two parsers might read differently.
const char* const kTricky[] = {
    "0", "-0", "-0.0", "1.0", "1e2", "1E+2", "2.5e-3", "1e-400", "-1e-400", "1e400",
    "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "-9223372036854775809", "0.1", "123456789012345678901234567890",
    "true", "false", "null", R"("")", R"("\u0000")", R"("\ud83d\ude00")", R"("\ud800")", R"("\udc00x")",
    R"("tab\there")", "\"\x7f\"", R"("é")", R"("\/")", R"({"b":1,"a":2})", R"({"a":1,"a":2})",
    R"({"a":{"x":1},"a":[1]})", R"({"\u0061":1,"a":2})", R"({"a":2,"\u0061":1})", R"({"":0," ":1})",
    R"([1,[2,[3,{}]]])", R"({"é":1,"e":2,"z":3,"A":4})", R"({ "k" : [ 1 , 2 ] })", "[]", "{}",
};

const char* const kWrappers[] = {
    R"("sessionUpdate":"tool_call","toolCallId":"c","title":"t","rawInput":@)",
    R"("sessionUpdate":"tool_call","toolCallId":"c","title":"t","_meta":@,"rawInput":{"x":@})",
    R"("sessionUpdate":"usage_update","used":@,"size":10)",
    R"("sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":@,"currency":"USD"})",
    R"("sessionUpdate":"tool_call_update","toolCallId":"c","locations":[{"path":"p","line":@}])",
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi","annotations":{"priority":@}})",
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","name":"n","uri":"u","size":@})",
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":@})",
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","_meta":@})",
    R"("sessionUpdate":"current_mode_update","currentModeId":@)",
    R"("sessionUpdate":"session_info_update","title":@)",
    R"("sessionUpdate":"plan","entries":[{"content":"c","priority":"high","status":"pending","_meta":@}])",
    R"("sessionUpdate":"config_option_update","configOptions":[{"id":"i","name":"n","type":"boolean","currentValue":@}])",
    R"("sessionUpdate":@,"content":{"type":"text","text":"x"})",
    // More members than an object's small table of names holds, a name repeated past it.
    R"("sessionUpdate":"tool_call","toolCallId":"c","title":"first","p0":0,"p1":1,"p2":2,"p3":3,"p4":4,"p5":5,"p6":6,"p7":7,"p8":8,"p9":9,"p10":10,"p11":11,"p12":12,"p13":13,"p14":14,"p15":15,"p16":16,"p17":17,"p18":18,"p19":19,"title":@)",
    R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","p0":0,"p1":1,"p2":2,"p3":3,"p4":4,"p5":5,"p6":6,"p7":7,"p8":8,"p9":9,"p10":10,"p11":11,"p12":12,"p13":13,"p14":14,"p15":15,"p16":16,"p17":17,"p18":18,"p19":19,"text":@})",
};

std::string fill(std::string wrapper, const std::string& value) {
  for (std::size_t at; (at = wrapper.find('@')) != std::string::npos;) wrapper.replace(at, 1, value);
  return wrapper;
}

// Random JSON text with duplicate and escaped member names and every number spelling.
std::string random_value(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const keys[] = {"a", "b", "\\u0061", "type", "text", "_meta", "é", "\\\"q", "", "A"};
  int kind = depth > 3 ? pick(3) : pick(5);
  if (kind == 0) return kTricky[pick(static_cast<int>(std::size(kTricky)))];
  if (kind == 1) return "\"" + std::string(keys[pick(10)]) + std::to_string(pick(3)) + "\"";
  if (kind == 2) return std::to_string(static_cast<long long>(rng()) - (1LL << 31));
  std::string s = kind == 3 ? "[" : "{";
  int n = pick(4);
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    if (kind == 4) s += "\"" + std::string(keys[pick(10)]) + "\":";
    s += random_value(rng, depth + 1);
  }
  return s + (kind == 3 ? "]" : "}");
}

// A textual edit of a line: drop a character, duplicate a member, swap in a tricky value.
std::string mutate(std::mt19937& rng, std::string line) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  switch (pick(5)) {
    case 0: {  // a member duplicated with another value, before or after the original
      auto colon = line.find("\":", pick(line.size()));
      if (colon == std::string::npos) return line;
      auto start = line.rfind('"', colon - 1);
      if (start == std::string::npos) return line;
      std::string member = line.substr(start, colon + 2 - start) + kTricky[pick(std::size(kTricky))];
      return line.substr(0, start) + member + "," + line.substr(start);
    }
    case 1: {  // a value replaced
      auto colon = line.find("\":", pick(line.size()));
      if (colon == std::string::npos) return line;
      auto end = line.find_first_of(",}", colon + 2);
      if (end == std::string::npos) return line;
      return line.substr(0, colon + 2) + random_value(rng, 2) + line.substr(end);
    }
    case 2: {  // a member name's first letter escaped
      auto at = line.find("\":", pick(line.size()));
      if (at == std::string::npos) return line;
      auto start = line.rfind('"', at - 1);
      if (start == std::string::npos || start + 1 >= at) return line;
      char c = line[start + 1];
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return line;
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      return line.substr(0, start + 1) + esc + line.substr(start + 2);
    }
    case 3:  // a byte dropped
      if (!line.empty()) line.erase(pick(line.size()), 1);
      return line;
    default: {  // a member removed
      auto colon = line.find("\":", pick(line.size()));
      if (colon == std::string::npos) return line;
      auto start = line.rfind('"', colon - 1);
      auto end = line.find_first_of(",}", colon + 2);
      if (start == std::string::npos || end == std::string::npos || line[end] != ',') return line;
      return line.substr(0, start) + line.substr(end + 1);
    }
  }
}

// The writers under both views, against the JSON library: a string of every length up to past
// the short strings written in one piece, with one byte that needs care at every place (so that
// each byte is seen by the word-wide scan and by the byte loop), into a std::string and into the
// decoders' buffer; key comparison against plain equality at the same lengths.
int writer_failures() {
  const std::string odd[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\x20", "\xc3\xa9", "\xe2\x82\xac"};
  int failed = 0;
  auto fail = [&](const std::string& what, const std::string& in) {
    if (++failed <= 10) std::cout << "FAIL " << what << " for " << Json(in).dump() << "\n";
  };
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string plain(n, 'a');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::vector<std::string> inputs{plain};
    for (const auto& o : odd)
      for (std::size_t at = 0; at <= n; ++at) inputs.push_back(plain.substr(0, at) + o + plain.substr(at));
    // Into a std::string, and into one decoder buffer that grows as the strings accumulate.
    json::Out all;
    std::string expected;
    for (const auto& in : inputs) {
      std::string out = "x";
      json::write_string(out, in);
      if (out != "x" + Json(in).dump()) fail("write_string differs from the JSON library", in);
      all.push_back(',');
      json::write_string(all, in);
      expected += "," + Json(in).dump();
      if (all.view() != expected) fail("write_string into the decoder buffer differs from the JSON library", in);
      for (const auto& other : inputs)
        if (json::same_key(in, other) != (in == other)) fail("same_key differs from equality", in + "|" + other);
    }
  }
  return failed;
}

double from_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// The doubles' writer against the JSON library's dump of the same value, byte for byte: the
// digits (the library's are not always the shortest that read back, so a shortest-round-trip
// writer would differ for about one double in 700) and their layout. Every power of two and its
// neighbours (the nearer neighbour below), subnormals, integers as doubles, the powers of ten
// and their neighbours (where the layout switches between fixed and exponent and the exponent
// gains a digit), then many random bit patterns (a fixed sequence). Returns the failures and
// counts the values.
int double_failures(std::size_t& count) {
  std::vector<double> v{0.0, -0.0, 1.0, -1.5, 0.1, 1e21, 1e-7, 123456789.125, 5e-324, 2.2250738585072014e-308,
                        1.7976931348623157e308, std::nan(""), HUGE_VAL, -HUGE_VAL};
  auto with_neighbours = [&](double d) {
    for (double x : {std::nextafter(d, -HUGE_VAL), d, std::nextafter(d, HUGE_VAL)}) {
      v.push_back(x);
      v.push_back(-x);
    }
  };
  for (int e = -1074; e <= 1023; ++e) with_neighbours(std::ldexp(1.0, e));
  for (int k = -324; k <= 308; ++k) with_neighbours(std::strtod(("1e" + std::to_string(k)).c_str(), nullptr));
  for (double d : {9.5, 99.5, 999999999999999.0, 9999999999999998.0, 1e15 - 0.5, 123456789012345.6, 0.001, 0.0001,
                   0.00001, 0.00012345, 9.9999e-5, 1e100, 1e-100})
    with_neighbours(d);
  for (int i = 0; i <= 100000; ++i) v.push_back(i);
  for (std::int64_t k = -1000; k <= 1000; ++k) v.push_back(static_cast<double>((std::int64_t{1} << 53) + k));
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 100000; ++i) {
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng())));            // integers, to 2^63
    v.push_back(static_cast<double>(rng() >> (rng() % 64)));                        // of every size
    v.push_back(from_bits(rng() & 0x800FFFFFFFFFFFFFULL));                          // subnormals
    v.push_back(from_bits((rng() & 0x800FFFFFFFFFFFFFULL) | (rng() % 2046 + 1) << 52));  // any binade alike
  }
  for (int i = 0; i < 1000000; ++i) v.push_back(from_bits(rng()));
  int failed = 0;
  json::Out all;  // one buffer that grows as the values accumulate
  std::string expected;
  for (double d : v) {
    std::string lib = Json(d).dump();
    std::string out = "x";
    json::write_double(out, d);
    all.clear();
    all.push_back('[');
    json::write_double(all, d);
    if ((out != "x" + lib || all.view() != "[" + lib) && ++failed <= 10) {
      char bits[40];
      std::snprintf(bits, sizeof bits, "%a", d);
      std::cout << "FAIL write_double differs from the JSON library for " << bits << ": " << out.substr(1)
                << " against " << lib << "\n";
    }
  }
  count = v.size();
  return failed;
}

}  // namespace

// Streamed text in the spelling read without a parser, and spellings near it: whether the line
// is taken that way (it is then compared with the general reading with every other line).
std::string chunk(const std::string& kind, const std::string& text, const std::string& tail = "}}}}",
                  const std::string& sid = "sess_1") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + sid +
         R"(","update":{"sessionUpdate":")" + kind + R"(","content":{"type":"text","text":")" + text + "\"" + tail;
}

std::vector<std::pair<std::string, bool>> chunk_lines() {
  const std::string a = "agent_message_chunk";
  std::string long_text;
  for (int i = 0; i < 70; ++i) long_text += static_cast<char>('a' + i % 26);
  std::vector<std::pair<std::string, bool>> rows = {
      {chunk(a, "hello"), true},
      {chunk("agent_thought_chunk", "hmm"), true},
      {chunk("user_message_chunk", "hi"), true},  // taken: the user's side, as replayed
      {chunk(a, "x", R"(},"messageId":"m1"}}})"), true},
      {chunk(a, ""), true},
      {chunk(a, "x", "}}}}", ""), true},
      {chunk(a, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"), true},
      {chunk(a, "\\n"), false},
      {chunk(a, "say \\\"hi\\\""), false},
      {chunk(a, "\\u00e9"), false},
      {chunk(a, "x", "}}}}", "s\\u0031"), false},
      {chunk(a, "tab\there"), false},
      {chunk(a, "a\x01b"), false},
      {chunk(a, "\xff"), false},
      {chunk(a, "\xc0\xaf"), false},
      {chunk(a, "\xed\xa0\x80"), false},
      {chunk(a, "\xe2\x82"), false},
      {chunk(a, "x", "}}}} "), false},
      {" " + chunk(a, "x"), false},
      {"\xef\xbb\xbf" + chunk(a, "x"), false},
      {chunk(a, "x", "}}}}}"), false},
      {chunk(a, "x", "}}}"), false},
      {chunk(a, "x", R"(},"messageId":null}}})"), false},
      {chunk(a, "x", R"(},"messageId":1}}})"), false},
      {chunk(a, "x", R"(},"messageId":"m\u0031"}}})"), false},
      {chunk(a, "x", R"(,"annotations":{"priority":1}}}}})"), false},
      {chunk(a, "x", R"(,"text":"y"}}}})"), false},
      {chunk(a + "x", "x"), false},
      {chunk("agent_message", "x"), false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x","type":"text"}}}})", false},
      {R"({"jsonrpc": "2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
      {R"({"jsonrpc":"2.0","method":"session/update","id":1,"params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
  };
  // A string's closing quote replaced by a byte that ends the scan as well.
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")";
  const std::string update = R"(,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  for (const std::string odd : {"\x01", "\\"}) {
    rows.push_back({head + "s" + odd + update + "x\"}}}}", false});
    rows.push_back({head + "s\"" + update + "x" + odd + "}}}}", false});
    rows.push_back({head + "s\"" + update + "x\"},\"messageId\":\"m" + odd + "}}}", false});
  }
  // Every length around the scanner's 16-byte steps, with an odd byte at each place.
  for (std::size_t n = 0; n <= 40; ++n)
    for (std::size_t at = 0; at <= n; at += 3) {
      std::string t = long_text.substr(0, n);
      rows.push_back({chunk(a, t), true});
      rows.push_back({chunk(a, t.substr(0, at) + "\\\\" + t.substr(at)), false});
      rows.push_back({chunk(a, t.substr(0, at) + "\x1f" + t.substr(at)), false});
      rows.push_back({chunk(a, t.substr(0, at) + "\xc3" + t.substr(at)), false});
    }
  return rows;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mapping_test EXAMPLES.jsonl\n";
    return 2;
  }
  simdjson::dom::parser parser;
  if (parser.allocate(1 << 16, 256)) return 2;
  std::vector<std::string> lines = examples(argv[1]);
  // The protocol's examples are the richest seeds; without them (a checkout without the shared
  // protocol material beside it) the built-in table and its variations still run.
  if (lines.empty()) std::cerr << "no session/update lines in " << argv[1] << ": built-in lines only\n";
  for (const char* w : kWrappers)
    for (const char* v : kTricky) lines.push_back(update(fill(w, v)));
  // The spellings of streamed text, each taken the raw way or not as listed.
  int raw_failed = 0;
  for (const auto& [line, taken] : chunk_lines()) {
    std::string r = raw(line);
    if ((r != "declined") != taken || (taken && r != general(line))) {
      if (++raw_failed <= 10)
        std::cout << "FAIL streamed text " << (taken ? "not taken" : "taken") << " as it should be, or read otherwise:\n  "
                  << line << "\n  raw:     " << r << "\n  general: " << general(line) << "\n";
    }
    if (taken) lines.push_back(line);
  }
  std::mt19937 rng(20261212);
  for (int i = 0; i < 3000; ++i)
    lines.push_back(update(fill(kWrappers[rng() % std::size(kWrappers)], random_value(rng, 0))));
  std::size_t seeds = lines.size();
  for (int i = 0; i < 30000; ++i) {
    std::string line = lines[rng() % seeds];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) line = mutate(rng, line);
    lines.push_back(std::move(line));
  }

  int compared = 0, failed = 0, both_ok = 0, raw_taken = 0;
  for (const auto& line : lines) {
    // A line taken without the parser reads as the general way reads it.
    if (std::string r = raw(line); r != "declined") {
      ++raw_taken;
      std::string g = general(line);
      if (r != g && ++raw_failed <= 10)
        std::cout << "FAIL the raw way and the general way disagree on\n  " << line << "\n  raw:     " << r
                  << "\n  general: " << g << "\n";
    }
    std::string f = fast(parser, line);
    if (f == "unparsed") continue;
    std::string g = general(line);
    ++compared;
    if (g.rfind("ok", 0) == 0) ++both_ok;
    if (f != g) {
      if (++failed <= 10)
        std::cout << "FAIL the two ways disagree on\n  " << line << "\n  fast:    " << f << "\n  general: " << g << "\n";
    }
  }
  std::cout << (failed ? "FAIL " : "ok   ") << "fast and general decoding agree on " << compared - failed << " of "
            << compared << " lines (" << both_ok << " decoded, the rest refused alike)\n";
  std::cout << (raw_failed ? "FAIL " : "ok   ") << "streamed text read without a parser reads as parsed ("
            << raw_taken << " lines taken that way)\n";
  int writers = writer_failures();
  std::cout << (writers ? "FAIL " : "ok   ") << "strings are written and keys compared as the JSON library does\n";
  std::size_t doubles = 0;
  int double_failed = double_failures(doubles);
  std::cout << (double_failed ? "FAIL " : "ok   ") << "doubles are written as the JSON library dumps them ("
            << doubles - static_cast<std::size_t>(double_failed) << " of " << doubles << " values)\n";
  int bad = (failed ? 1 : 0) + (raw_failed ? 1 : 0) + (writers ? 1 : 0) + (double_failed ? 1 : 0);
  std::cout << 4 - bad << " passed, " << bad << " failed" << std::endl;
  return bad ? 1 : 0;
}

// The session-update decoder through both views of one line: the fast parser's and the general
// JSON value's. Whenever both parsers accept the input (a line's params object), the two ways must
// agree on the outcome, the session id and every field of every item. And a line of streamed text
// taken without a parser (the input itself, or the input as its text) reads as parsed.
#include <simdjson.h>

#include "core/acp.hpp"
#include "core/json_view.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "fuzz_updates.hpp"

namespace {

using namespace palisk;
using fuzz::show;

// A line the decoder takes without a parser reads as the general way reads it.
void raw_reads_as_parsed(std::string_view line) {
  std::vector<acp::TurnEvent> events;
  std::string_view sid;
  bool raw = acp::read_chunk_line(line, events, sid);
  fuzz::check(raw == acp::is_chunk_line(line), "is_chunk_line and read_chunk_line disagree", line);
  if (!raw) return;
  auto general = acp::Json::parse(line, nullptr, false);
  fuzz::check(!general.is_discarded() && general.is_object() && general.contains("params"),
              "a line taken without a parser does not parse", line);
  std::string general_sid;
  auto g = acp::read_session_update(general["params"], &general_sid);
  fuzz::check(g.ok() && general_sid == sid && g.value().size() == events.size(),
              "a line taken without a parser reads otherwise", line);
  for (std::size_t i = 0; i < events.size(); ++i)
    fuzz::check(show(acp::to_session_update(g.value()[i])) == show(acp::to_session_update(std::move(events[i]))),
                "a line taken without a parser gives another item", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  // The input as a line, and as the text of streamed text.
  raw_reads_as_parsed(in);
  raw_reads_as_parsed(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{)"
                      R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                      std::string(in) + "\"}}}}");
  // The channel hands the decoder only valid UTF-8 no deeper than its limit.
  if (!text::valid_utf8(in) || !text::nesting_within(in, 256)) return 0;
  auto general = acp::Json::parse(in, nullptr, false);
  if (general.is_discarded()) return 0;
  static simdjson::dom::parser parser;
  static const bool ready = parser.allocate(1 << 16, 256) == simdjson::SUCCESS;
  fuzz::check(ready, "the fast parser could not be set up");
  simdjson::padded_string padded(in);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return 0;  // refused: the channel takes the general way
  json::SView fast(doc);

  std::string general_sid;
  auto g = acp::read_session_update(general, &general_sid);
  std::vector<acp::TurnEvent> events;
  std::string_view fast_sid;
  auto f = acp::read_session_update(fast, events, fast_sid);
  fuzz::check(g.ok() == f.ok(), "the two ways disagree on whether the update decodes", in);
  if (!g.ok()) return 0;
  fuzz::check(general_sid == fast_sid, "the two ways read different session ids", in);
  fuzz::check(g.value().size() == events.size(), "the two ways give different numbers of items", in);
  for (std::size_t i = 0; i < events.size(); ++i)
    fuzz::check(show(acp::to_session_update(g.value()[i])) == show(acp::to_session_update(std::move(events[i]))),
                "the two ways give different items", in);
  return 0;
}

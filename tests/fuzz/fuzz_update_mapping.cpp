// The session-update decoder through both views of one line: the fast parser's and the general
// JSON value's. Whenever both parsers accept the input (a line's params object), the two ways must
// agree on the outcome, the session id and every field of every item.
#include <simdjson.h>

#include "core/acp.hpp"
#include "core/json_view.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace palisk;

std::string show(SessionUpdateData d) {
  std::string s = std::to_string(static_cast<int>(d.kind));
  const OptStr* fields[] = {&d.text,        &d.tool_name,      &d.tool_input, &d.tool_use_id,  &d.error,
                            &d.stop_reason, &d.tool_kind,      &d.tool_status, &d.tool_content, &d.tool_locations,
                            &d.mode_id,     &d.plan_json,      &d.config_json, &d.commands_json, &d.usage_json,
                            &d.session_info_json, &d.rate_limit_json};
  for (const OptStr* f : fields) s += *f ? "|" + **f : "|-";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  // The channel hands the decoder only valid UTF-8 no deeper than its limit.
  if (!text::valid_utf8(in) || !text::nesting_within(in, 256)) return 0;
  auto general = acp::Json::parse(in, nullptr, false);
  if (general.is_discarded()) return 0;
  static simdjson::dom::parser parser;
  static const bool ready = parser.allocate(1 << 16, 256) == simdjson::SUCCESS;
  fuzz::check(ready, "the fast parser could not be set up");
  simdjson::padded_string padded(in);
  if (parser.parse(padded).error()) return 0;  // refused: the channel takes the general way
  auto fast = json::SView::root(parser.doc);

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

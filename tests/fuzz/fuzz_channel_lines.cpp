// The channel's reading of one line from the agent, through both of its ways. The general
// decoding is the reference: a line the fast way takes is, for the general way too, a
// notification with the same method and the same params. A call's params text, as the general
// way keeps it, reads back to its params value. The lines the channel writes back (an answer
// with a result, an error answer) read back to the same id, result and error. And the lines of
// one read, parsed together, read as each does alone.
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "core/rpc.hpp"
#include "core/rpc_lines.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace palisk;
using rpc::Json;
using Kind = rpc::detail::LineReading::Kind;

std::optional<Json> parse(std::string_view s) {
  Json v = Json::parse(s, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<rpc::RpcId> to_id(const Json& v) {
  rpc::RpcId id;
  if (v.is_null()) return id;
  if (v.is_number_unsigned()) id.value = v.get<std::uint64_t>();
  else if (v.is_string()) id.value = v.get<std::string>();
  else return std::nullopt;
  return id;
}

// Every number is finite (the general parser reads an overflowing one as infinity, which JSON
// cannot write back).
bool finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (!finite(item)) return false;
  return true;
}

void result_reads_back(const Json& result, const rpc::RpcId& id, std::string_view in) {
  std::string line = rpc::detail::result_line(result, id);
  fuzz::check(line.find('\n') == std::string::npos, "an answer line is more than one line", line);
  auto back = rpc::detail::read_line(line);
  fuzz::check(back.kind == Kind::Answer, "an answer line does not read back as an answer", line);
  fuzz::check(back.id && *back.id == id.to_json(), "an answer line lost its id", in);
  fuzz::check(back.result && *back.result == result && !back.error, "an answer line lost its result", in);
}

void error_reads_back(const rpc::RpcError& e, const std::optional<rpc::RpcId>& id, std::string_view in) {
  std::string line = rpc::detail::error_line(e, id);
  fuzz::check(line.find('\n') == std::string::npos, "an error line is more than one line", line);
  auto back = rpc::detail::read_line(line);
  fuzz::check(back.kind == Kind::Answer, "an error line does not read back as an answer", line);
  fuzz::check(back.id.has_value() == id.has_value() && (!id || *back.id == id->to_json()), "an error line lost its id",
              in);
  fuzz::check(!back.result && back.error, "an error line lost its error", line);
  fuzz::check(back.error->code == e.code && back.error->message == e.message && back.error->data == e.data,
              "an error line changed its error", line);
}

// The lines of one read are parsed together; each reads as it does alone. Lines taken without the
// parser (here: by a check and a taking that pick lines by their length, and may disagree) are
// left out of the runs and read as none.
void run_reads_as_lines(std::string_view text, const std::function<bool(std::string_view)>& raw = {},
                        const std::function<bool(std::string_view)>& taken = {}) {
  auto got = raw || taken ? rpc::detail::fast_takes_run(text, raw, taken) : rpc::detail::fast_takes_run(text);
  std::size_t i = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1, ++i) {
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (taken && taken(line) && i < got.size() && !got[i]) continue;
    std::string method, params;
    bool alone = rpc::detail::fast_takes(line, method, params);
    fuzz::check(i < got.size() && got[i].has_value() == alone, "a line of a run taken otherwise than alone", line);
    if (alone)
      fuzz::check(got[i]->method == method && got[i]->params == params, "a line of a run read otherwise than alone",
                  line);
  }
  fuzz::check(i == got.size(), "a run read as more lines than it has", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_reads_as_lines(fuzz::text(data, size));
  auto odd = [](std::string_view l) { return l.size() % 2 == 1; };
  auto thirds = [](std::string_view l) { return l.size() % 3 == 0; };
  run_reads_as_lines(fuzz::text(data, size), odd, odd);
  run_reads_as_lines(fuzz::text(data, size), odd, thirds);
  // The channel hands on the text before a line feed, without a carriage return before it; a
  // line that is not UTF-8 ends its reading.
  std::string_view line = fuzz::text(data, size);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!text::valid_utf8(line)) return 0;

  rpc::detail::LineReading r = rpc::detail::read_line(line);
  bool call = r.kind == Kind::Request || r.kind == Kind::Notification;

  std::string fast_method, fast_params;
  if (rpc::detail::fast_takes(line, fast_method, fast_params)) {
    fuzz::check(r.kind == Kind::Notification, "the fast way took a line that is no notification", line);
    fuzz::check(fast_method == r.method, "the two ways read different methods", line);
    std::optional<Json> p = parse(fast_params);
    fuzz::check(p && p->is_object(), "the fast way's params are not an object", fast_params);
    fuzz::check(*p == r.params, "the two ways read different params", line);
  }

  if (call) {
    fuzz::check(r.kind == Kind::Notification || r.id.has_value(), "a request without an id", line);
    if (r.params.is_null()) {
      fuzz::check(r.raw_params.empty(), "params text kept for a call without params", line);
    } else {
      std::optional<Json> raw = parse(r.raw_params);
      fuzz::check(raw && *raw == r.params, "the params text does not read back to the params", line);
    }
  } else {
    fuzz::check(r.method.empty() && r.params.is_null() && r.raw_params.empty(), "call members on an answer", line);
  }

  // What the channel writes back, with the line's own values in it.
  std::optional<rpc::RpcId> id;
  if (r.id) {
    id = to_id(*r.id);
    fuzz::check(id.has_value(), "an id that is neither null, an unsigned integer nor a string", line);
  }
  if (r.kind == Kind::Request && finite(r.params)) result_reads_back(r.params, *id, line);
  if (r.kind == Kind::Answer && id && r.result && finite(*r.result)) result_reads_back(*r.result, *id, line);
  if (r.kind == Kind::Answer && r.error && (!r.error->data || finite(*r.error->data))) error_reads_back(*r.error, id, line);
  // An error's data sits one level deeper than a call's params: only params a level short of the
  // channel's depth limit fit in one.
  if (call && finite(r.params) && text::nesting_within(line, 255)) {
    error_reads_back(rpc::RpcError{-32602, r.method, r.params}, id, line);
    error_reads_back(rpc::RpcError::from_code(rpc::code::parse_error), std::nullopt, line);
  }
  return 0;
}

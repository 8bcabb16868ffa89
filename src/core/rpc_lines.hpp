// The channel's reading and writing of single lines, opened up for the native tests and the fuzz
// targets: the general decoding every other way of reading a line is checked against, what the
// fast way takes, and the answer lines. Product code uses the channel (core/rpc.hpp) instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc.hpp"

namespace palisk::rpc {

namespace detail {

struct LineReading {
  enum class Kind { Garbage, Request, Notification, Answer } kind = Kind::Garbage;
  std::string method;             // a request or notification
  Json params;                    // a request or notification: null when it had none
  std::string raw_params;         // a request or notification: the params text as received
  std::optional<Json> id;         // a request or answer, when present: as received
  std::optional<Json> result;     // an answer
  std::optional<RpcError> error;  // an answer
};
// The general decoding of one line, the reference for every other way of reading it.
LineReading read_line(std::string_view line);
// Whether the fast way would take the line (a notification whose params is an object) for a
// handler that claims it; if so, `method` and `params` (compact JSON) are what it read.
bool fast_takes(std::string_view line, std::string& method, std::string& params);
// The fast way's reading of each complete line of `text` (at most the read-ahead), read
// together as the lines of one read are: the method and compact params of those it takes.
struct FastReading {
  std::string method, params;
};
std::vector<std::optional<FastReading>> fast_takes_run(std::string_view text);
// The same, with the lines `taken` says yes to taken without the parser (read as none), and the
// parser told that those `raw` says yes to are (the two differ when a handler's check and its
// taking disagree).
std::vector<std::optional<FastReading>> fast_takes_run(std::string_view text,
                                                       const std::function<bool(std::string_view)>& raw,
                                                       const std::function<bool(std::string_view)>& taken);
// The lines the channel writes in answer to a request.
std::string result_line(const Json& result, const RpcId& id);
std::string error_line(const RpcError& error, const std::optional<RpcId>& id);

}  // namespace detail

}  // namespace palisk::rpc

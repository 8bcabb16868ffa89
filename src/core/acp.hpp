// The Agent Client Protocol as the client speaks it: the messages it writes (initialize, session
// requests, prompts, permission answers) and the reading of what the agent sends (initialize
// result, session updates reduced to TurnEvents, permission requests). Pure functions over JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "core/rpc.hpp"

namespace palisk::json {
class SView;
}

namespace palisk::acp {

using rpc::Json;
using rpc::RpcError;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------- the update queue's items

namespace ev {
struct Text { std::string text; };
struct Thought { std::string text; };
struct ToolStart { std::string title, input, id, kind, status; };
struct ToolProgress { std::string id; OptStr status, content, locations; };
struct ToolEnd { std::string id; };
struct Mode { std::string mode_id; };
struct Plan { std::string json; };
struct Config { std::string json; };
struct Commands { std::string json; };
struct Usage { std::string json; };
struct SessionInfo { std::string json; };
// End of a prompt turn; `turn` numbers the prompt so its result can be paired with it.
struct Done { OptStr stop_reason; std::uint64_t turn = 0; OptStr usage_json; };
struct Extension { std::string method, params; };
}  // namespace ev

using TurnEvent = std::variant<ev::Text, ev::Thought, ev::ToolStart, ev::ToolProgress, ev::ToolEnd, ev::Mode, ev::Plan,
                               ev::Config, ev::Commands, ev::Usage, ev::SessionInfo, ev::Done, ev::Extension>;

// The rate-limit data of an extension item: {"method": ..., "params": ...} compact, params null
// when they do not parse.
std::string extension_json(const ev::Extension& x);

// Hands the SessionUpdate fields an item has to `field(member, value)`, `member` being the
// SessionUpdateData member the value fills, and returns the item's kind (for Done: kind Done with
// its stop reason).
template <class Field>
UpdateKind update_fields(TurnEvent&& e, Field&& field) {
  using D = SessionUpdateData;
  return std::visit(
      [&](auto& x) -> UpdateKind {
        using T = std::decay_t<decltype(x)>;
        auto opt = [&](OptStr D::*m, OptStr& v) {
          if (v) field(m, std::move(*v));
        };
        if constexpr (std::is_same_v<T, ev::Text>) {
          field(&D::text, std::move(x.text));
          return UpdateKind::TextDelta;
        } else if constexpr (std::is_same_v<T, ev::Thought>) {
          field(&D::text, std::move(x.text));
          return UpdateKind::ThoughtDelta;
        } else if constexpr (std::is_same_v<T, ev::ToolStart>) {
          field(&D::tool_name, std::move(x.title));
          field(&D::tool_input, std::move(x.input));
          field(&D::tool_use_id, std::move(x.id));
          field(&D::tool_kind, std::move(x.kind));
          field(&D::tool_status, std::move(x.status));
          return UpdateKind::ToolUseStart;
        } else if constexpr (std::is_same_v<T, ev::ToolProgress>) {
          field(&D::tool_use_id, std::move(x.id));
          opt(&D::tool_status, x.status);
          opt(&D::tool_content, x.content);
          opt(&D::tool_locations, x.locations);
          return UpdateKind::ToolUseUpdate;
        } else if constexpr (std::is_same_v<T, ev::ToolEnd>) {
          field(&D::tool_use_id, std::move(x.id));
          return UpdateKind::ToolUseEnd;
        } else if constexpr (std::is_same_v<T, ev::Mode>) {
          field(&D::mode_id, std::move(x.mode_id));
          return UpdateKind::ModeChange;
        } else if constexpr (std::is_same_v<T, ev::Plan>) {
          field(&D::plan_json, std::move(x.json));
          return UpdateKind::Plan;
        } else if constexpr (std::is_same_v<T, ev::Config>) {
          field(&D::config_json, std::move(x.json));
          return UpdateKind::ConfigUpdate;
        } else if constexpr (std::is_same_v<T, ev::Commands>) {
          field(&D::commands_json, std::move(x.json));
          return UpdateKind::CommandsUpdate;
        } else if constexpr (std::is_same_v<T, ev::Usage>) {
          field(&D::usage_json, std::move(x.json));
          return UpdateKind::Usage;
        } else if constexpr (std::is_same_v<T, ev::SessionInfo>) {
          field(&D::session_info_json, std::move(x.json));
          return UpdateKind::SessionInfo;
        } else if constexpr (std::is_same_v<T, ev::Done>) {
          opt(&D::stop_reason, x.stop_reason);
          opt(&D::usage_json, x.usage_json);
          return UpdateKind::Done;
        } else {
          field(&D::rate_limit_json, extension_json(x));
          return UpdateKind::RateLimit;
        }
      },
      e);
}

// The SessionUpdate fields of an item, as update_fields() gives them.
SessionUpdateData to_session_update(TurnEvent&& e);
SessionUpdateData to_session_update(const TurnEvent& e);

// Reduces the params of a "session/update" notification to zero, one or two items, and gives its
// session id. Params that do not decode fail with the parse error. An update of a kind, or
// holding a value, that this client does not know yields no item (newer agents send them); a
// tool kind it does not know reads as Other.
Result<std::vector<TurnEvent>, RpcError> read_session_update(const Json& params, std::string* session_id = nullptr);
// The same over the fast reader's parse of the line, appending to `out` (nothing on failure);
// `session_id` views the parsed line.
Status<RpcError> read_session_update(const json::SView& params, std::vector<TurnEvent>& out,
                                     std::string_view& session_id);

// Streamed text read without the parser: a "session/update" line spelled exactly
//   {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":S,"update":{"sessionUpdate":K,
//   "content":{"type":"text","text":T}}}}
// (or with ,"messageId":M after the content), nothing before or after it, K one of the three chunk
// kinds, and S, T, M strings with nothing escaped in them, no control character, valid UTF-8.
// Such a line reads as read_session_update() reads its params; its item (none for a user's chunk)
// is appended to `out`, and `session_id` views the line. Any other line: false, nothing appended,
// and it is to be parsed.
bool read_chunk_line(std::string_view line, std::vector<TurnEvent>& out, std::string_view& session_id);
// Whether read_chunk_line() takes the line.
bool is_chunk_line(std::string_view line);

// An extension notification ("_name"): `method` without its underscore, params as received.
TurnEvent extension_event(std::string method, std::string raw_params);

// ---------------------------------------------------------------- handshake

Json initialize_params();

struct Handshake {
  CapabilitiesData capabilities;
  OptStr agent_info;  // {"name":..,"title":..,"version":..} compact, or absent
};
Result<Handshake, RpcError> read_initialize_result(const Json& result);

// ---------------------------------------------------------------- session requests

Json new_session_params(const std::string& cwd, const OptStr& meta_json, const OptStr& mcp_servers_json);
// The sessionId of a new-session result; the parse error when it does not decode.
Result<std::string, RpcError> read_new_session_result(const Json& result);
// `mcp_servers_json` as for new_session_params(): servers offered to the session (load: an empty
// array when absent or unusable; fork and resume: the member only when given and usable).
Json load_session_params(const std::string& session_id, const std::string& cwd, const OptStr& mcp_servers_json = {});
// Load and set-mode results must decode as their (all-optional) protocol objects.
Status<RpcError> check_optional_object_result(const Json& result);
Json set_mode_params(const std::string& session_id, const std::string& mode_id);
Json cancel_params(const std::string& session_id);

// The free-form session requests write each member in both spellings: the protocol's camel case
// (`sessionId`, `configId`), which agents that validate requests strictly demand, and snake case
// (`session_id`, `config_id`), kept for peers that rely on it.
Json fork_session_params(const std::string& session_id, const std::string& cwd, const OptStr& mcp_servers_json = {});
Json resume_session_params(const std::string& session_id, const std::string& cwd,
                           const OptStr& mcp_servers_json = {});
Json set_config_option_params(const std::string& session_id, const std::string& config_id, const std::string& value);
// The new session's id in a fork result: its `sessionId`, else its `session_id`; "" when neither
// is a string (any successful result is accepted).
std::string read_fork_session_result(const Json& result);

// ---------------------------------------------------------------- prompts

// content_json, when it parses as an array of content blocks, is the prompt; otherwise one text
// block holding `text`.
Json prompt_params(const std::string& session_id, const std::string& text, const OptStr& content_json);
// The stop reason's name ("EndTurn", ...) of a prompt result; the parse error otherwise.
Result<std::string, RpcError> read_prompt_result(const Json& result);
// The `usage` object of a prompt's result as compact JSON (members sorted), if it has one.
OptStr read_prompt_usage(const Json& result);

// ---------------------------------------------------------------- permission requests

struct PermissionOption {
  std::string option_id;
  std::string kind;  // allow_once, allow_always, reject_once, reject_always
};

struct PermissionQuery {
  std::string tool_name;   // toolCall.title, or ""
  std::string tool_input;  // rawInput as sorted compact JSON, or "{}"
  std::string tool_use_id;
  std::string session_id;
  std::vector<PermissionOption> options;
  OptStr tool_kind;  // toolCall.kind as SessionUpdate.tool_kind names it ("Read", ...), when given
};

// How a denied request is answered. Cancel: outcome `cancelled` (in the protocol that cancels
// the whole turn). Reject: the agent's `reject_once` option, else its `reject_always` option,
// else `cancelled` (the turn goes on without the tool).
enum class Denial : std::uint8_t { Cancel, Reject };

Result<PermissionQuery, RpcError> read_permission_request(const Json& params);
// The answer: when denied, as `style` says; otherwise the first allow option, else the first
// option, else cancelled.
Json permission_answer(const PermissionQuery& q, bool denied, Denial style = Denial::Cancel);

}  // namespace palisk::acp

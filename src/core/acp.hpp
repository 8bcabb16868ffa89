// The Agent Client Protocol as the client speaks it: the messages it writes (initialize, session
// requests, prompts, permission answers) and the reading of what the agent sends (initialize
// result, session updates reduced to TurnEvents, permission requests). Pure functions over JSON.
#pragma once

#include <cstdint>
#include <memory>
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
// A chunk's content: its text for a plain text block; for any other block (an image, audio, a
// resource, a resource link, text with annotations or `_meta`) the block itself as `content`
// (compact JSON) and its text, when it is a text block, else "".
struct Text { std::string text; OptStr content = {}; };
struct Thought { std::string text; OptStr content = {}; };
struct User { std::string text; OptStr content = {}; };
struct CompactionChunk { std::string compaction_id, text; OptStr content = {}; };
struct Compaction { std::string compaction_id, status; OptStr summary, error; };
struct Notice { std::string severity, title; OptStr description; };
struct PlanRemoved { std::string plan_id; };
// `cleared` (of a Cursor, Subagent or SessionMessage): the SessionUpdate fields whose members the
// update sent as null, clearing what they held, as a JSON array of their names.
struct Cursor { std::string cursor_id; OptStr anchor, capabilities, cleared; };
// `entries` for a plan of items, `markdown` (and `path`) for one in Markdown.
struct PlanUpdate { std::string plan_id; OptStr entries, markdown, path; };
struct PromptSuggestions { std::string json; };
// The members of a subagent or a session message that fewer updates carry, kept apart as a tool
// call's are.
struct SubagentMore { OptStr description, capabilities, cwd, directories; };
struct Subagent { std::string session_id; OptStr title, state, cleared; std::shared_ptr<SubagentMore> more = {}; };
struct MessageMore { OptStr sender_session_id, recipient_session_id, sender_message_id, recipient_message_id; };
struct SessionMessage { std::string message_id; OptStr content, cleared; std::shared_ptr<MessageMore> more = {}; };
struct SessionMessageChunk { std::string message_id, text; OptStr content = {}; };
// The members of a tool call that fewer updates carry, kept apart so that the queue's items stay
// small: `title`, `input` (rawInput), `output` (rawOutput) and `kind` of an update; `content` and
// `locations` of a start.
struct ToolMore { OptStr title, input, output, kind, content, locations; };
struct ToolStart { std::string title, input, id, kind, status; std::shared_ptr<ToolMore> more = {}; };
struct ToolProgress { std::string id; OptStr status, content, locations; std::shared_ptr<ToolMore> more = {}; };
// An update this client does not read: its `sessionUpdate` and the update object as JSON.
struct Other { std::string type, json; };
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
                               ev::Config, ev::Commands, ev::Usage, ev::SessionInfo, ev::Done, ev::Extension,
                               ev::User, ev::Other, ev::CompactionChunk, ev::Compaction, ev::Notice,
                               ev::PlanRemoved, ev::Cursor, ev::PlanUpdate, ev::PromptSuggestions, ev::Subagent,
                               ev::SessionMessage, ev::SessionMessageChunk>;
// No kind makes the queue's items bigger than a tool call's start does.
static_assert(sizeof(TurnEvent) == sizeof(std::variant<ev::ToolStart>));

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
        // The rarer members, moved out only when no copy of the item shares them.
        auto more = [&](OptStr D::*m, const auto& p, auto v) {
          if (!((*p).*v)) return;
          if (p.use_count() == 1) field(m, std::move(*((*p).*v)));
          else field(m, std::string(*((*p).*v)));
        };
        if constexpr (std::is_same_v<T, ev::Text>) {
          field(&D::text, std::move(x.text));
          opt(&D::content_json, x.content);
          return UpdateKind::TextDelta;
        } else if constexpr (std::is_same_v<T, ev::Thought>) {
          field(&D::text, std::move(x.text));
          opt(&D::content_json, x.content);
          return UpdateKind::ThoughtDelta;
        } else if constexpr (std::is_same_v<T, ev::User>) {
          field(&D::text, std::move(x.text));
          opt(&D::content_json, x.content);
          return UpdateKind::UserMessage;
        } else if constexpr (std::is_same_v<T, ev::CompactionChunk>) {
          field(&D::compaction_id, std::move(x.compaction_id));
          field(&D::text, std::move(x.text));
          opt(&D::content_json, x.content);
          return UpdateKind::CompactionChunk;
        } else if constexpr (std::is_same_v<T, ev::Compaction>) {
          field(&D::compaction_id, std::move(x.compaction_id));
          field(&D::compaction_status, std::move(x.status));
          opt(&D::summary_json, x.summary);
          opt(&D::error, x.error);
          return UpdateKind::Compaction;
        } else if constexpr (std::is_same_v<T, ev::Notice>) {
          field(&D::notice_severity, std::move(x.severity));
          field(&D::notice_title, std::move(x.title));
          opt(&D::notice_description, x.description);
          return UpdateKind::Notice;
        } else if constexpr (std::is_same_v<T, ev::PlanRemoved>) {
          field(&D::plan_id, std::move(x.plan_id));
          return UpdateKind::PlanRemoved;
        } else if constexpr (std::is_same_v<T, ev::Cursor>) {
          field(&D::cursor_id, std::move(x.cursor_id));
          opt(&D::cursor_anchor_json, x.anchor);
          opt(&D::capabilities_json, x.capabilities);
          opt(&D::cleared_json, x.cleared);
          return UpdateKind::Cursor;
        } else if constexpr (std::is_same_v<T, ev::PlanUpdate>) {
          field(&D::plan_id, std::move(x.plan_id));
          opt(&D::plan_json, x.entries);
          opt(&D::plan_markdown, x.markdown);
          opt(&D::plan_path, x.path);
          return UpdateKind::PlanUpdate;
        } else if constexpr (std::is_same_v<T, ev::PromptSuggestions>) {
          field(&D::suggestions_json, std::move(x.json));
          return UpdateKind::PromptSuggestions;
        } else if constexpr (std::is_same_v<T, ev::Subagent>) {
          field(&D::subagent_session_id, std::move(x.session_id));
          opt(&D::subagent_title, x.title);
          opt(&D::subagent_state_json, x.state);
          opt(&D::cleared_json, x.cleared);
          if (x.more) {
            more(&D::subagent_description, x.more, &ev::SubagentMore::description);
            more(&D::capabilities_json, x.more, &ev::SubagentMore::capabilities);
            more(&D::subagent_cwd, x.more, &ev::SubagentMore::cwd);
            more(&D::subagent_directories_json, x.more, &ev::SubagentMore::directories);
          }
          return UpdateKind::Subagent;
        } else if constexpr (std::is_same_v<T, ev::SessionMessage>) {
          field(&D::message_id, std::move(x.message_id));
          opt(&D::message_content_json, x.content);
          opt(&D::cleared_json, x.cleared);
          if (x.more) {
            more(&D::sender_session_id, x.more, &ev::MessageMore::sender_session_id);
            more(&D::recipient_session_id, x.more, &ev::MessageMore::recipient_session_id);
            more(&D::sender_message_id, x.more, &ev::MessageMore::sender_message_id);
            more(&D::recipient_message_id, x.more, &ev::MessageMore::recipient_message_id);
          }
          return UpdateKind::SessionMessage;
        } else if constexpr (std::is_same_v<T, ev::SessionMessageChunk>) {
          field(&D::message_id, std::move(x.message_id));
          field(&D::text, std::move(x.text));
          opt(&D::content_json, x.content);
          return UpdateKind::SessionMessageChunk;
        } else if constexpr (std::is_same_v<T, ev::Other>) {
          field(&D::update_type, std::move(x.type));
          field(&D::update_json, std::move(x.json));
          return UpdateKind::Other;
        } else if constexpr (std::is_same_v<T, ev::ToolStart>) {
          field(&D::tool_name, std::move(x.title));
          field(&D::tool_input, std::move(x.input));
          field(&D::tool_use_id, std::move(x.id));
          field(&D::tool_kind, std::move(x.kind));
          field(&D::tool_status, std::move(x.status));
          if (x.more) {
            more(&D::tool_content, x.more, &ev::ToolMore::content);
            more(&D::tool_locations, x.more, &ev::ToolMore::locations);
          }
          return UpdateKind::ToolUseStart;
        } else if constexpr (std::is_same_v<T, ev::ToolProgress>) {
          field(&D::tool_use_id, std::move(x.id));
          opt(&D::tool_status, x.status);
          opt(&D::tool_content, x.content);
          opt(&D::tool_locations, x.locations);
          if (x.more) {
            more(&D::tool_name, x.more, &ev::ToolMore::title);
            more(&D::tool_input, x.more, &ev::ToolMore::input);
            more(&D::tool_output, x.more, &ev::ToolMore::output);
            more(&D::tool_kind, x.more, &ev::ToolMore::kind);
          }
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
// Such a line reads as read_session_update() reads its params; its item
// is appended to `out`, and `session_id` views the line. Any other line: false, nothing appended,
// and it is to be parsed.
bool read_chunk_line(std::string_view line, std::vector<TurnEvent>& out, std::string_view& session_id);
// Whether read_chunk_line() takes the line.
bool is_chunk_line(std::string_view line);

// An extension notification ("_name"): `method` without its underscore, params as received.
TurnEvent extension_event(std::string method, std::string raw_params);

// ---------------------------------------------------------------- handshake

// `client_capabilities_json`: the clientCapabilities object to advertise (an object's JSON); none,
// or one that does not parse as an object, advertises nothing (no files, no terminals).
Json initialize_params(const OptStr& client_capabilities_json = {});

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

// content_json, when it parses as an array of content blocks, is the prompt (each block written
// in its protocol form, `type` first); otherwise one text block holding `text`. Empty when a
// string is not UTF-8, so that the request fails.
rpc::Connection::ParamsText prompt_params(const std::string& session_id, const std::string& text,
                                          const OptStr& content_json);
// The stop reason's name ("EndTurn", ...) of a prompt result; the parse error otherwise.
Result<std::string, RpcError> read_prompt_result(const Json& result);
// The `usage` object of a prompt's result as compact JSON (members sorted), if it has one.
OptStr read_prompt_usage(const Json& result);

// ---------------------------------------------------------------- permission requests

struct PermissionOption {
  std::string option_id;
  std::string kind;  // allow_once, allow_always, reject_once, reject_always
  std::string name;
};

struct PermissionQuery {
  std::string tool_name;   // toolCall.title, or ""
  std::string tool_input;  // rawInput as sorted compact JSON, or "{}"
  std::string tool_use_id;
  std::string session_id;
  std::vector<PermissionOption> options;
  OptStr tool_kind;  // toolCall.kind as SessionUpdate.tool_kind names it ("Read", ...), when given
  OptStr tool_content, tool_locations;  // toolCall.content and .locations as SessionUpdate has them
  std::string tool_call_json;  // the toolCall object as sent (compact JSON, members sorted)
};

// What the policy decided about one request: allow or deny, once or always, or a particular option
// of the agent's by its id.
struct PermissionDecision {
  bool denied = false;
  bool always = false;
  OptStr option_id;
};

// How a denied request is answered. Cancel: outcome `cancelled` (in the protocol that cancels
// the whole turn). Reject: the agent's `reject_once` option, else its `reject_always` option,
// else `cancelled` (the turn goes on without the tool).
enum class Denial : std::uint8_t { Cancel, Reject };

Result<PermissionQuery, RpcError> read_permission_request(const Json& params);
// The answer: when denied, as `style` says; otherwise the first allow option, else the first
// option, else cancelled.
Json permission_answer(const PermissionQuery& q, bool denied, Denial style = Denial::Cancel);
// The answer to a decision: the option it names when the agent offered that id; else, with
// `always`, the agent's option of the "always" kind (allow_always, or reject_always), falling
// back to the "once" kind; else as permission_answer() does.
Json permission_answer(const PermissionQuery& q, const PermissionDecision& d, Denial style = Denial::Cancel);

}  // namespace palisk::acp

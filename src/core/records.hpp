// Native forms of the records that cross the boundary. Plain data: the binding layer turns them
// into the Python value classes and back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisk {

enum class UpdateKind : std::uint8_t {
  TextDelta = 0,
  ThoughtDelta = 1,
  ToolUseStart = 2,
  ToolUseEnd = 3,
  ToolUseUpdate = 4,
  ModeChange = 5,
  Plan = 6,
  ConfigUpdate = 7,
  CommandsUpdate = 8,
  Usage = 9,
  SessionInfo = 10,
  Done = 11,
  Error = 12,
  RateLimit = 13,
  // An update of a kind this client does not read (or holding a value it does not know): its wire
  // kind and its JSON, as the agent sent them.
  Other = 14,
  // A chunk of the user's side of the conversation, as an agent replays it (a loaded session).
  UserMessage = 15,
  // A chunk of the summary of a compaction of the conversation's context: its content as for
  // TextDelta, and the compaction's id.
  CompactionChunk = 16,
  // A compaction's progress: its id, status, summary (an array of content blocks) and error.
  Compaction = 17,
  // Something for the user to see: its severity, title and description.
  Notice = 18,
  // A plan the agent withdrew: its id.
  PlanRemoved = 19,
  // A place in the conversation the agent names (a cursor): its id, its anchor (where it is) and
  // the calls it accepts.
  Cursor = 20,
  // One plan of several, replaced whole: its id and its entries (as Plan) or its Markdown.
  PlanUpdate = 21,
  // Prompts the agent suggests the user send next.
  PromptSuggestions = 22,
  // A child session the agent runs: its id, title, description, state, directories.
  Subagent = 23,
  // A message between sessions, whole: its id, sender, recipient and content.
  SessionMessage = 24,
  // A chunk of such a message: its content as for TextDelta, and the message's id.
  SessionMessageChunk = 25,
};

enum class ContentType : std::uint8_t { Text = 0, ToolUse = 1, ToolResult = 2, Image = 3, Error = 4 };

enum class MessageRole : std::uint8_t { User = 0, Assistant = 1, System = 2, Tool = 3 };

enum class HookType : std::uint8_t {
  PreToolUse = 0,
  PostToolUse = 1,
  PromptSubmit = 2,
  ResponseReceived = 3,
  SessionCreated = 4,
  SessionDestroyed = 5,
  Connected = 6,
  Disconnected = 7,
};

using OptStr = std::optional<std::string>;

struct ContentBlockData {
  ContentType content_type = ContentType::Text;
  OptStr text, tool_name, tool_input, tool_use_id;
};

struct MessageData {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlockData> content;
  OptStr session_id, stop_reason;
};

struct SessionUpdateData {
  UpdateKind kind = UpdateKind::TextDelta;
  OptStr text, tool_name, tool_input, tool_use_id, error, stop_reason, tool_kind, tool_status, tool_content,
      tool_locations, mode_id, plan_json, config_json, commands_json, usage_json, session_info_json, rate_limit_json,
      content_json, tool_output, update_type, update_json, compaction_id, compaction_status, summary_json,
      notice_severity, notice_title, notice_description, plan_id, cursor_id, cursor_anchor_json, capabilities_json,
      plan_markdown, plan_path, suggestions_json, subagent_session_id, subagent_title, subagent_description,
      subagent_state_json, subagent_cwd, subagent_directories_json, message_id, sender_session_id,
      recipient_session_id, sender_message_id, recipient_message_id, message_content_json, cleared_json;
  // The session it came from (read-only in Python; not a constructor argument). Shared by the
  // updates of one session, so that its Python str can be made once for many of them.
  std::shared_ptr<const std::string> session_id;
};

struct CapabilitiesData {
  bool sessions = false;
  bool tools = false;
  bool proxy = false;
  std::vector<std::string> modes;
  std::vector<std::string> models;
  // As the agent advertised them: its `agentCapabilities` object and its `authMethods` array
  // (compact JSON, members sorted; "{}" and "[]" when it sent none).
  std::string agent_json = "{}";
  std::string auth_methods_json = "[]";
};

struct ToolDefinitionData {
  std::string name, description, input_schema;
};

}  // namespace palisk

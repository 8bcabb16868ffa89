// The value classes that cross the boundary (messages, content blocks, updates, results,
// permission and tool records, client configuration, capabilities) and their registration with
// the enumerations, plus the builders and readers the client and the tool registry use.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "areas.hpp"
#include "core/quote.hpp"
#include "core/runtime.hpp"
#include "py/enums.hpp"
#include "py/records.hpp"

namespace palisk {

namespace {

using py::Ref;

// Kept for the life of the process: the builders below allocate instances of them.
PyTypeObject* g_capabilities = nullptr;
// Null until register_types creates ContentBlock; after that, message_content boxes each copied
// block as this type and arg_blocks accepts only its instances.
PyTypeObject* g_content_block = nullptr;
// Used by make_message to wrap MessageData that comes from the C++ side, so those objects are
// Message instances like the ones built in Python.
PyTypeObject* g_message = nullptr;
// Both make_session_update overloads allocate here; it is null until register_types has added
// SessionUpdate, so they must not run before registration.
PyTypeObject* g_session_update = nullptr;
// read_client_config checks this pointer for null first, so before registration it reports any
// object as not a ClientConfig instead of failing the instance test.
PyTypeObject* g_client_config = nullptr;
// Kept only so read_tool_definition can recognise ToolDefinition instances; the other all-string
// records are registered without a saved type.
PyTypeObject* g_tool_definition = nullptr;

// Getset closures carry a small array index cast to a pointer rather than real data: closure_of(2)
// gives (void*)2, and index_of turns it back into 2, which then selects the member pointer from
// kBlockStrs, kUpdateStrs, kCapsBools or kCapsLists.
std::size_t index_of(void* closure) { return reinterpret_cast<std::size_t>(closure); }
void* closure_of(std::size_t i) { return reinterpret_cast<void*>(i); }

// Hands the caller ownership of the new str, or nullptr if py::str failed, which is the contract a
// repr slot or getter must meet.
PyObject* str_result(const std::string& s) { return py::str(s).release(); }
const char* bool_word(bool b) { return b ? "true" : "false"; }

// Without BASETYPE the class cannot be subclassed; without a dict offset instances take no new
// attributes; leaving out richcompare and hash keeps object's identity equality and hash.
PyTypeObject* add_class(PyObject* module, const char* qualified_name, int basicsize, PyType_Slot* slots) {
  // Without Py_TPFLAGS_HAVE_GC these classes take no part in the cycle collector; the payloads
  // boxed in this file are C++ values, not references to other Python objects.
  PyType_Spec spec = {qualified_name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return py::add_type(module, &spec);
}

// ---------------------------------------------------------------- ContentBlock

using Block = ContentBlockData;
// Index i here must match kBlockArgs[i + 1] and the closure_of(i) of the getter with that name;
// reordering one list without the others would read or fill the wrong field.
constexpr OptStr Block::* kBlockStrs[] = {&Block::text, &Block::tool_name, &Block::tool_input, &Block::tool_use_id};
// Keyword order of the constructor; block_new requires only the first, content_type, and the other
// four default to absent.
constexpr const char* kBlockArgs[] = {"content_type", "text", "tool_name", "tool_input", "tool_use_id"};

// The stored enum goes out as its byte value, and content_type_enum.make turns that byte into the
// matching Python enumeration member.
PyObject* block_content_type(PyObject* self, void*) {
  return py::content_type_enum.make(static_cast<std::uint8_t>(py::unbox<Block>(self).content_type));
}
// One getter serves all four optional strings: the closure index picks the member from kBlockStrs,
// and py::opt_str converts its value or its absence.
PyObject* block_str(PyObject* self, void* closure) {
  return py::opt_str(py::unbox<Block>(self).*kBlockStrs[index_of(closure)]).release();
}

// Builds the ContentBlockData completely before boxing, so any bad argument returns nullptr with
// the error set and no half-filled object.
PyObject* block_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!py::parse_tuple("ContentBlock", args, kwargs, kBlockArgs, 5, 1, a)) return nullptr;
  Block b;
  std::uint8_t type;
  if (!py::content_type_enum.arg(a[0], "content_type", type)) return nullptr;
  b.content_type = static_cast<ContentType>(type);
  // Argument i + 1 fills member i: for i = 2, a[3] is checked under the name "tool_input" and
  // stored in Block::tool_input; the first failure stops the loop.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!py::arg_opt_str(a[i + 1], kBlockArgs[i + 1], b.*kBlockStrs[i])) return nullptr;
  }
  return py::box<Block>(tp, std::move(b));
}

// Shows only the kind, as "ContentBlock(type=" plus the enum member name, whatever the text or
// tool fields hold.
PyObject* block_repr(PyObject* self) {
  auto type = static_cast<std::uint8_t>(py::unbox<Block>(self).content_type);
  return str_result(std::string("ContentBlock(type=") + py::content_type_enum.member_name(type) + ")");
}

PyGetSetDef kBlockGetset[] = {
    {"content_type", py::guarded<block_content_type>, nullptr, nullptr, nullptr},
    {"text", py::guarded<block_str>, nullptr, nullptr, closure_of(0)},
    {"tool_name", py::guarded<block_str>, nullptr, nullptr, closure_of(1)},
    {"tool_input", py::guarded<block_str>, nullptr, nullptr, closure_of(2)},
    {"tool_use_id", py::guarded<block_str>, nullptr, nullptr, closure_of(3)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBlockSlots[] = {
    {Py_tp_doc, const_cast<char*>("ContentBlock(content_type, text=None, tool_name=None, tool_input=None, "
                                  "tool_use_id=None)\n--\n\nA single content block inside a [`Message`].")},
    {Py_tp_new, PALISK_SLOT(block_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<Block>)},
    {Py_tp_repr, PALISK_SLOT(block_repr)},
    {Py_tp_getset, kBlockGetset},
    {0, nullptr},
};

// ---------------------------------------------------------------- Message

std::string message_text(const MessageData& m) {
  // Joins the text of Text blocks in order, with no separator, and skips other kinds and Text
  // blocks with no text: Text "Hi", a tool block, then Text " there" gives "Hi there"; empty
  // content gives "".
  std::string out;
  for (const auto& b : m.content) {
    if (b.content_type == ContentType::Text && b.text) out += *b.text;
  }
  return out;
}

// The role byte is mapped back to its MessageRole member through message_role_enum, in the same
// way block_content_type maps the content type.
PyObject* message_role(PyObject* self, void*) {
  return py::message_role_enum.make(static_cast<std::uint8_t>(py::unbox<MessageData>(self).role));
}

// Builds a new list on every access, each item a fresh ContentBlock copied from the message, so
// changing the list never changes the message itself.
PyObject* message_content(PyObject* self, void*) {
  const auto& content = py::unbox<MessageData>(self).content;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(content.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The copy, content[i], goes into a new object; on failure the early return lets Ref free the
    // partly filled list, whose empty slots are still NULL.
    PyObject* block = py::box<Block>(g_content_block, content[i]);
    if (!block) return nullptr;
    // PyList_SetItem steals the reference to block, so it is neither released here nor by the
    // list's Ref.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), block);
  }
  return list.release();
}

// None when the message carries no session id, through py::opt_str.
PyObject* message_session_id(PyObject* self, void*) {
  return py::opt_str(py::unbox<MessageData>(self).session_id).release();
}
// Same shape as message_session_id, for the reason the turn ended.
PyObject* message_stop_reason(PyObject* self, void*) {
  return py::opt_str(py::unbox<MessageData>(self).stop_reason).release();
}

// Any sequence of ContentBlock except a str, copied in order.
bool arg_blocks(PyObject* o, std::vector<Block>& out) {
  // The parameter name used in every TypeError below, so errors read as being about the Message
  // "content" argument.
  constexpr const char* name = "content";
  // A str is itself a sequence, so without this check "abc" would be walked character by character
  // and fail only at the ContentBlock test with a less clear error.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str cannot be taken as a list", name);
    return false;
  }
  // arg_type_error sets the TypeError and its result is returned directly as this function's
  // false.
  if (!PySequence_Check(o)) return py::arg_type_error(name, o, "list");
  // PySequence_Size gives -1 with the Python error already set, for example when the object's
  // __len__ raises.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Filled locally and moved into out only after every item passes, so a failure leaves the
  // caller's vector as it was.
  std::vector<Block> blocks;
  blocks.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem gives a new reference, which Ref releases at the end of each iteration.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    if (!py::is_instance(item.get(), g_content_block)) return py::arg_type_error(name, item.get(), "ContentBlock");
    // The block is copied by value out of the Python object, so the message keeps its own blocks
    // whatever later happens to the objects passed in.
    blocks.push_back(py::unbox<Block>(item.get()));
  }
  out = std::move(blocks);
  return true;
}

// role and content are required; session_id and stop_reason default to absent.
PyObject* message_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!py::parse_tuple("Message", args, kwargs, {"role", "content", "session_id", "stop_reason"}, 2, a))
    return nullptr;
  MessageData m;
  std::uint8_t role;
  // The checks run left to right and stop at the first failure, so a bad role is reported even
  // when content is also wrong.
  if (!py::message_role_enum.arg(a[0], "role", role) || !arg_blocks(a[1], m.content) ||
      !py::arg_opt_str(a[2], "session_id", m.session_id) || !py::arg_opt_str(a[3], "stop_reason", m.stop_reason))
    return nullptr;
  // Set only after every argument is valid, just before the value is moved into the new object.
  m.role = static_cast<MessageRole>(role);
  return py::box<MessageData>(tp, std::move(m));
}

// METH_NOARGS passes a null second argument, which is ignored; the result is the same
// concatenation message_text builds.
PyObject* message_text_method(PyObject* self, PyObject*) {
  return str_result(message_text(py::unbox<MessageData>(self)));
}

// The text is cut by utf8_prefix to a 60 limit and quoted, and "..." is appended even when the
// whole text fit.
PyObject* message_repr(PyObject* self) {
  const auto& m = py::unbox<MessageData>(self);
  std::string text = message_text(m);
  // member_name gives the enum member's name for the role byte, the same name the role getter's
  // enum value carries.
  const char* role = py::message_role_enum.member_name(static_cast<std::uint8_t>(m.role));
  return str_result(std::string("Message(role=") + role + ", text=" + quote(utf8_prefix(text, 60)) + "...)");
}

PyGetSetDef kMessageGetset[] = {
    {"role", py::guarded<message_role>, nullptr, nullptr, nullptr},
    {"content", py::guarded<message_content>, nullptr, nullptr, nullptr},
    {"session_id", py::guarded<message_session_id>, nullptr, nullptr, nullptr},
    {"stop_reason", message_stop_reason, nullptr,
     "Why the prompt turn ended (e.g. \"EndTurn\", \"Cancelled\").", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only text is a method; every other Message field is exposed as a read-only getter in
// kMessageGetset.
PyMethodDef kMessageMethods[] = {
    {"text", PALISK_METH(message_text_method), METH_NOARGS,
     "text($self)\n--\n\nConvenience: return concatenated text of all `Text` content blocks."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMessageSlots[] = {
    {Py_tp_doc, const_cast<char*>("Message(role, content, session_id=None, stop_reason=None)\n--\n\n"
                                  "A message exchanged between client and agent.")},
    {Py_tp_new, PALISK_SLOT(message_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<MessageData>)},
    {Py_tp_repr, PALISK_SLOT(message_repr)},
    {Py_tp_getset, kMessageGetset},
    {Py_tp_methods, kMessageMethods},
    {0, nullptr},
};

// ---------------------------------------------------------------- SessionUpdate

using Update = SessionUpdateData;
// The optional string fields, in signature order after `kind`.
constexpr OptStr Update::* kUpdateStrs[] = {
    &Update::text,         &Update::tool_name,      &Update::tool_input,     &Update::tool_use_id,
    &Update::error,        &Update::stop_reason,    &Update::tool_kind,      &Update::tool_status,
    &Update::tool_content, &Update::tool_locations, &Update::mode_id,        &Update::plan_json,
    &Update::config_json,  &Update::commands_json,  &Update::usage_json,     &Update::session_info_json,
    &Update::rate_limit_json, &Update::content_json, &Update::tool_output, &Update::update_type,
    &Update::update_json,  &Update::compaction_id,  &Update::compaction_status, &Update::summary_json,
    &Update::notice_severity, &Update::notice_title, &Update::notice_description, &Update::plan_id,
    &Update::cursor_id,    &Update::cursor_anchor_json, &Update::capabilities_json, &Update::plan_markdown,
    &Update::plan_path,    &Update::suggestions_json, &Update::subagent_session_id, &Update::subagent_title,
    &Update::subagent_description, &Update::subagent_state_json, &Update::subagent_cwd,
    &Update::subagent_directories_json, &Update::message_id, &Update::sender_session_id,
    &Update::recipient_session_id, &Update::sender_message_id, &Update::recipient_message_id,
    &Update::message_content_json, &Update::cleared_json};
// Derived from the array itself, so adding a field to kUpdateStrs resizes the argument buffer,
// getset table and docs array that depend on it.
constexpr std::size_t kUpdateStrCount = sizeof kUpdateStrs / sizeof kUpdateStrs[0];
// Entry 0 is "kind"; entry i + 1 names field i of kUpdateStrs, serving both as constructor keyword
// and getter name, so the two lists must stay in the same order.
constexpr const char* kUpdateArgs[] = {
    "kind",           "text",        "tool_name",    "tool_input",    "tool_use_id",   "error",
    "stop_reason",    "tool_kind",   "tool_status",  "tool_content",  "tool_locations", "mode_id",
    "plan_json",      "config_json", "commands_json", "usage_json",   "session_info_json", "rate_limit_json",
    "content_json",   "tool_output", "update_type",   "update_json",  "compaction_id", "compaction_status",
    "summary_json",   "notice_severity", "notice_title", "notice_description", "plan_id", "cursor_id",
    "cursor_anchor_json", "capabilities_json", "plan_markdown", "plan_path", "suggestions_json",
    "subagent_session_id", "subagent_title", "subagent_description", "subagent_state_json", "subagent_cwd",
    "subagent_directories_json", "message_id", "sender_session_id", "recipient_session_id", "sender_message_id",
    "recipient_message_id", "message_content_json", "cleared_json"};
// Checks only that the two lists have matching lengths; a swap of two names inside kUpdateArgs
// would still compile and map each name to the wrong member.
static_assert(sizeof kUpdateArgs / sizeof kUpdateArgs[0] == kUpdateStrCount + 1);
// Used as the doc of the kind getter, which comes first in the table that update_getset builds.
constexpr const char* kUpdateKindDoc = "What the update is (an UpdateKind); it decides which other fields are set.";
// Indexed like kUpdateStrs; because the array is sized by kUpdateStrCount, a missing entry at the
// end compiles and leaves that getter with a null doc, while an extra entry fails to compile.
constexpr const char* kUpdateDocs[kUpdateStrCount] = {
    "Streamed text of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or SessionMessageChunk.",
    "Tool call title as the agent gave it, such as \"Run ls -la\" (ToolUseStart).",
    "Tool input as JSON text, empty when the agent sent none (ToolUseStart).",
    "Tool call ID within its session (ToolUseStart, ToolUseUpdate, ToolUseEnd).",
    "Error message of an Error update, or of a failed compaction (Compaction).",
    "Why the prompt turn ended (end_turn, max_tokens, cancelled, etc.).",
    "Tool kind (read, edit, execute, etc.).",
    "Tool status (pending, in_progress, completed, failed).",
    "Tool output content as JSON string.",
    "Tool file locations as JSON string.",
    "Current mode ID.",
    "Plan entries as JSON string (Plan, PlanUpdate).",
    "Config options as JSON string.",
    "Available commands as JSON string.",
    "Token usage data as JSON string.",
    "Session info as JSON string.",
    "Rate limit event data as JSON string.",
    "The content block of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or SessionMessageChunk as JSON, "
    "when it is not plain text (an image, audio, a resource, a resource link, or text with annotations); None for "
    "plain text.",
    "Tool output (rawOutput) as JSON text (ToolUseUpdate).",
    "The update's kind on the wire (`sessionUpdate`) for an Other update.",
    "The whole update object as JSON text for an Other update.",
    "The compaction's id (CompactionChunk, Compaction).",
    "The compaction's status as the agent sent it (in_progress, completed, failed, cancelled, or a newer "
    "one) (Compaction).",
    "The compaction's summary, an array of content blocks, as JSON text (Compaction).",
    "The notice's severity as the agent sent it (info, warning, error, or a newer one) (Notice).",
    "The notice's title (Notice).",
    "The notice's description, when it has one (Notice).",
    "The plan's id: of the plan replaced (PlanUpdate) or removed (PlanRemoved).",
    "The cursor's id (Cursor).",
    "Where the cursor is, as JSON text: beside a message, a tool call or a compaction (its `type` and id) and on "
    "which side (`position`); an anchor of a newer type as it came (Cursor).",
    "As JSON text, the calls that accept the cursor (Cursor) or the changes the client may make to the subagent's "
    "session (Subagent).",
    "The whole plan as Markdown, for a plan in Markdown (PlanUpdate).",
    "The file that holds the plan in Markdown, when it has one (PlanUpdate).",
    "The suggested prompts, most likely first, as JSON text: each with its `prompt`, an array of content blocks; "
    "an empty array withdraws those offered (PromptSuggestions).",
    "The subagent's own session (Subagent).",
    "The subagent's title (Subagent).",
    "The subagent's description: its role or purpose (Subagent).",
    "The subagent's state as JSON text: its `state` (running, idle, requires_action, unknown, or a newer one) "
    "and what goes with it (Subagent).",
    "The subagent's working directory (Subagent).",
    "The subagent's additional workspace directories, a JSON array (Subagent).",
    "The message's id within its session's transcript (SessionMessage, SessionMessageChunk).",
    "The session that sent the message (SessionMessage).",
    "The session the message is for (SessionMessage).",
    "The same message's id in the sender's transcript (SessionMessage).",
    "The same message's id in the recipient's transcript (SessionMessage).",
    "The message's content, an array of content blocks, as JSON text (SessionMessage).",
    "The fields whose values the update clears (sent as null), a JSON array of their names such as "
    "[\"subagent_title\"] (Cursor, Subagent, SessionMessage); None when it clears none. A field neither set nor "
    "named stays as it was.",
};

// What a SessionUpdate object holds: its kind, its session, and only the fields it has (an update
// has a few of its many), so that the object stays within Python's small-object allocator
// and costs no move of absent fields.
struct PyUpdate {
  // Field slots stored inside the object itself; add sends any sixth and later field to the
  // vector.
  static constexpr std::size_t kInline = 5;  // the most a kind of update has but Subagent and SessionMessage
  UpdateKind kind = UpdateKind::TextDelta;
  // Number of used slots in ids and values; slots from count up to kInline are unused.
  std::uint8_t count = 0;                   // fields kept inline
  // Small indexes into kUpdateStrs, which is why a field id fits in a byte.
  std::array<std::uint8_t, kInline> ids{};  // their indexes in kUpdateStrs
  // values[i] is the string of field ids[i]; only the first count entries hold data.
  std::array<std::string, kInline> values;
  // Pairs of field index and value, in the order add received them, after the inline slots are
  // full.
  std::vector<std::pair<std::uint8_t, std::string>> more;  // beyond kInline (rare: a long Subagent, the constructor)
  // Shared, so many updates can point at one session string without copying it; left null, the
  // session_id getter gives None.
  std::shared_ptr<const std::string> session_id;
  // Null for updates built from SessionUpdateData; when fill sets it, the destructor gives the
  // inline strings back to this worker.
  rt::Home maker = nullptr;  // the worker that made the values (fill), if one did
  // make_session_update for turn events overwrites this after fill; the other paths keep the
  // default of true.
  bool in_turn = true;       // arrived while a prompt turn ran (made in Python: taken as so)

  PyUpdate() = default;
  // Needed by PyUpdate::from, which returns its result by value, and by box, which takes that
  // result.
  PyUpdate(PyUpdate&&) = default;
  PyUpdate& operator=(PyUpdate&&) = delete;  // would free the strings it replaces here
  // Runs when an update object is deallocated; only updates built through fill have a maker, so
  // constructor-made ones free their strings in the usual way.
  ~PyUpdate() {
    if (!maker) return;
    // Used under the GIL (an update object dies in its dealloc); never destroyed, so that an
    // update freed late in the interpreter's exit still finds it.
    static rt::RuntimeStrings& back = *new rt::RuntimeStrings;
    // Only the inline values are given back to the worker; entries in more are freed by the
    // vector's own destructor.
    for (std::uint8_t i = 0; i < count; ++i) back.give(values[i], maker);
  }

  // The first five fields fill the inline slots in arrival order: an update with seven fields
  // keeps five inline and two in more. A repeated field index is not checked, and find returns the
  // first copy.
  void add(std::size_t field, std::string value) {
    if (count < kInline) {
      ids[count] = static_cast<std::uint8_t>(field);
      values[count++] = std::move(value);
    } else {
      more.emplace_back(static_cast<std::uint8_t>(field), std::move(value));
    }
  }
  // Linear scan of the inline slots and then more; nullptr means the update lacks the field, which
  // update_str turns into None.
  const std::string* find(std::size_t field) const {
    for (std::uint8_t i = 0; i < count; ++i)
      if (ids[i] == field) return &values[i];
    for (const auto& [id, value] : more)
      if (id == field) return &value;
    return nullptr;
  }
  // update_fields calls the lambda once per field the event sets and returns the kind; each member
  // pointer is turned back into its kUpdateStrs index.
  void fill(acp::TurnEvent&& e, std::shared_ptr<const std::string> sid, rt::Home made_on) {
    kind = acp::update_fields(std::move(e), [this](OptStr Update::*m, std::string&& v) {
      // The search has no upper bound, so every member pointer update_fields reports must appear
      // in kUpdateStrs: &Update::tool_use_id gives i = 3.
      std::size_t i = 0;
      while (kUpdateStrs[i] != m) ++i;
      add(i, std::move(v));
    });
    // Stored after the fields, together with the maker whose strings the destructor later hands
    // back.
    session_id = std::move(sid);
    maker = made_on;
  }
  // Used by the Python constructor and by make_session_update(SessionUpdateData); maker stays
  // null, so the destructor gives nothing back, and in_turn keeps its default of true.
  static PyUpdate from(SessionUpdateData&& d) {
    PyUpdate u;
    u.kind = d.kind;
    // Walks the fields in kUpdateStrs order, so when more than five are set, the five with the
    // lowest indexes go inline.
    for (std::size_t i = 0; i < kUpdateStrCount; ++i) {
      // Moves the string out of d, leaving d's members valid but unspecified; absent fields cost
      // nothing.
      if (auto& v = d.*kUpdateStrs[i]) u.add(i, std::move(*v));
    }
    u.session_id = std::move(d.session_id);
    return u;
  }
};

// The kind byte goes through update_kind_enum the same way content types and roles go through
// their enums.
PyObject* update_kind(PyObject* self, void*) {
  return py::update_kind_enum.make(static_cast<std::uint8_t>(py::unbox<PyUpdate>(self).kind));
}
// The closure is the field's index in kUpdateStrs, which is also the id that add stored, so find
// can look it up directly.
PyObject* update_str(PyObject* self, void* closure) {
  const std::string* v = py::unbox<PyUpdate>(self).find(index_of(closure));
  return v ? py::str(*v).release() : py::none();
}

// Only kind is required; every string field is first read into a full SessionUpdateData and then
// packed by PyUpdate::from, keeping only those given.
PyObject* update_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[kUpdateStrCount + 1];
  // The buffer has one slot per name in kUpdateArgs, kind plus all the string fields.
  if (!py::parse_tuple("SessionUpdate", args, kwargs, kUpdateArgs, kUpdateStrCount + 1, 1, a)) return nullptr;
  Update u;
  std::uint8_t kind;
  if (!py::update_kind_enum.arg(a[0], "kind", kind)) return nullptr;
  u.kind = static_cast<UpdateKind>(kind);
  // As in block_new, argument i + 1 goes to member i, and its keyword name is used in any error;
  // the first bad argument stops the loop.
  for (std::size_t i = 0; i < kUpdateStrCount; ++i) {
    if (!py::arg_opt_str(a[i + 1], kUpdateArgs[i + 1], u.*kUpdateStrs[i])) return nullptr;
  }
  return py::box<PyUpdate>(tp, PyUpdate::from(std::move(u)));
}

// Like the ContentBlock repr, shows only the kind member name, however many fields are set.
PyObject* update_repr(PyObject* self) {
  auto kind = static_cast<std::uint8_t>(py::unbox<PyUpdate>(self).kind);
  return str_result(std::string("SessionUpdate(kind=") + py::update_kind_enum.member_name(kind) + ")");
}

// None when no session string is attached, which the getter's doc ties to extension notifications.
PyObject* update_session_id(PyObject* self, void*) {
  const auto& sid = py::unbox<PyUpdate>(self).session_id;
  return sid ? py::str(*sid).release() : py::none();
}

// Returns a new bool from the stored flag.
PyObject* update_in_turn(PyObject* self, void*) { return PyBool_FromLong(py::unbox<PyUpdate>(self).in_turn); }

// The update's content as a typed value, made by palisk_sdk.content.from_update (imported when
// first asked for).
PyObject* update_content(PyObject* self, void*) {
  // The import runs on each access; once loaded, Python serves the module from sys.modules, so
  // later calls only look it up there.
  Ref module = Ref::steal(PyImport_ImportModule("palisk_sdk.content"));
  if (!module) return nullptr;
  Ref make = Ref::steal(PyObject_GetAttrString(module.get(), "from_update"));
  if (!make) return nullptr;
  // Passes the update object itself to from_update and returns its result, or nullptr with the
  // Python error set.
  return PyObject_CallFunctionObjArgs(make.get(), self, nullptr);
}

// Static because the type keeps pointing at these definitions after register_types returns; the
// extra five slots hold kind, session_id, in_turn, content and the zeroed end marker.
PyGetSetDef* update_getset() {
  static PyGetSetDef defs[kUpdateStrCount + 5] = {};
  // Slot 0 is kind, so the string fields sit at offset + 1, matching kUpdateArgs.
  defs[0] = {"kind", py::guarded<update_kind>, nullptr, kUpdateKindDoc, nullptr};
  for (std::size_t i = 0; i < kUpdateStrCount; ++i) {
    // Getter i + 1 takes its name from kUpdateArgs[i + 1], its doc from kUpdateDocs[i] and closure
    // i, the field's index in kUpdateStrs.
    defs[i + 1] = {kUpdateArgs[i + 1], py::guarded<update_str>, nullptr, kUpdateDocs[i], closure_of(i)};
  }
  // The three computed attributes follow the string fields; the last slot is left zeroed by the
  // initializer and ends the table.
  defs[kUpdateStrCount + 1] = {"session_id", update_session_id, nullptr,
                               "The session the update belongs to (None for an extension notification).", nullptr};
  defs[kUpdateStrCount + 2] = {"in_turn", update_in_turn, nullptr,
                               "Whether the update arrived while a prompt turn ran (False for what an agent sends "
                               "between turns, such as the history a load replays).",
                               nullptr};
  defs[kUpdateStrCount + 3] = {"content", update_content, nullptr,
                               "The content of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or "
                               "SessionMessageChunk as a typed value (a TextContent, ImageContent, AudioContent, "
                               "ResourceContent or ResourceLink of palisk_sdk.content); None for other updates.",
                               nullptr};
  return defs;
}

// ---------------------------------------------------------------- ClientConfig

PyObject* config_command(PyObject* self, void*) { return py::str_list(py::unbox<AgentConfig>(self).command).release(); }
// Converts the working directory through py::opt_str, with None standing for an unset cwd.
PyObject* config_cwd(PyObject* self, void*) { return py::opt_str(py::unbox<AgentConfig>(self).cwd).release(); }
// timeout_secs is unsigned 64-bit, so it goes out through PyLong_FromUnsignedLongLong without
// loss.
PyObject* config_timeout(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(py::unbox<AgentConfig>(self).timeout_secs);
}
// Builds a new dict from the stored map on each access; assigning keys in that dict leaves the
// config unchanged, and only setting env replaces it.
PyObject* config_env(PyObject* self, void*) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : py::unbox<AgentConfig>(self).env) {
    Ref key = py::str(k), value = py::str(v);
    // Any failed conversion or insertion returns nullptr, and Ref frees the partly built dict and
    // the current key and value.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// A setter receives a null value for `del obj.attr`; this sets AttributeError and returns true so
// the setter can return -1.
bool no_delete(PyObject* value) {
  if (value) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

// The setters write straight into the boxed AgentConfig, so a ClientConfig can be changed after
// construction, unlike the other classes here.
int set_command(PyObject* self, PyObject* value, void*) {
  if (no_delete(value)) return -1;
  return py::arg_str_list(value, "command", py::unbox<AgentConfig>(self).command) ? 0 : -1;
}
int set_cwd(PyObject* self, PyObject* value, void*) {
  if (no_delete(value)) return -1;
  return py::arg_opt_str(value, "cwd", py::unbox<AgentConfig>(self).cwd) ? 0 : -1;
}
int set_env(PyObject* self, PyObject* value, void*) {
  if (no_delete(value)) return -1;
  return py::arg_str_dict(value, "env", py::unbox<AgentConfig>(self).env) ? 0 : -1;
}
int set_timeout(PyObject* self, PyObject* value, void*) {
  if (no_delete(value)) return -1;
  return py::arg_u64(value, "timeout_secs", py::unbox<AgentConfig>(self).timeout_secs) ? 0 : -1;
}

// Only command is required; cwd, env and timeout_secs default to what AgentConfig holds when left
// out.
PyObject* config_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!py::parse_tuple("ClientConfig", args, kwargs, {"command", "cwd", "env", "timeout_secs"}, 1, a))
    return nullptr;
  AgentConfig c;
  if (!py::arg_str_list(a[0], "command", c.command) || !py::arg_opt_str(a[1], "cwd", c.cwd)) return nullptr;
  // Only leaving `env` out gives the empty map; None is a type error like any other non-dict.
  if (a[2] && !py::arg_str_dict(a[2], "env", c.env)) return nullptr;
  // Like env, timeout_secs is read only when given, so leaving it out keeps AgentConfig's default.
  if (a[3] && !py::arg_u64(a[3], "timeout_secs", c.timeout_secs)) return nullptr;
  return py::box<AgentConfig>(tp, std::move(c));
}

// Shows only the command, formatted with quote_list; cwd, env and the timeout are left out.
PyObject* config_repr(PyObject* self) {
  return str_result("ClientConfig(command=" + quote_list(py::unbox<AgentConfig>(self).command) + ")");
}

PyGetSetDef kConfigGetset[] = {
    {"command", config_command, set_command,
     "Shell command to spawn the agent (e.g. `[\"palisk-agent\", \"--acp\"]`).", nullptr},
    {"cwd", py::guarded<config_cwd>, py::guarded<set_cwd>, "Working directory for the spawned agent process.", nullptr},
    {"env", py::guarded<config_env>, py::guarded<set_env>, "Additional environment variables passed to the agent.", nullptr},
    {"timeout_secs", py::guarded<config_timeout>, py::guarded<set_timeout>, "Connection timeout in seconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kConfigSlots[] = {
    {Py_tp_doc, const_cast<char*>("ClientConfig(command, cwd=None, env=..., timeout_secs=30)\n--\n\n"
                                  "Configuration for a palisk [`Client`] connection.")},
    {Py_tp_new, PALISK_SLOT(config_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<AgentConfig>)},
    {Py_tp_repr, PALISK_SLOT(config_repr)},
    {Py_tp_getset, kConfigGetset},
    {0, nullptr},
};

// ---------------------------------------------------------------- Capabilities

using Caps = CapabilitiesData;
// Index i matches names[i] in caps_new and closure_of(i) on the sessions, tools and proxy getters.
constexpr bool Caps::* kCapsBools[] = {&Caps::sessions, &Caps::tools, &Caps::proxy};
// Index i matches names[i + 3] in caps_new and closure_of(i) on the modes and models getters.
constexpr std::vector<std::string> Caps::* kCapsLists[] = {&Caps::modes, &Caps::models};

// The closure index picks which of the three flags to return, through py::boolean.
PyObject* caps_bool(PyObject* self, void* closure) {
  return py::boolean(py::unbox<Caps>(self).*kCapsBools[index_of(closure)]).release();
}
// Each access returns a new list built from the stored strings.
PyObject* caps_list(PyObject* self, void* closure) {
  return py::str_list(py::unbox<Caps>(self).*kCapsLists[index_of(closure)]).release();
}

// Every argument is optional; anything not given keeps CapabilitiesData's value.
PyObject* caps_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  constexpr const char* names[] = {"sessions", "tools", "proxy", "modes", "models"};
  PyObject* a[5];
  if (!py::parse_tuple("Capabilities", args, kwargs, names, 5, 0, a)) return nullptr;
  Caps c;
  // Flags take arguments 0 to 2 and lists take 3 and 4, matching names; a flag that is present but
  // not a bool stops construction.
  for (std::size_t i = 0; i < 3; ++i) {
    if (a[i] && !py::arg_bool(a[i], names[i], c.*kCapsBools[i])) return nullptr;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (a[i + 3] && !py::arg_str_list(a[i + 3], names[i + 3], c.*kCapsLists[i])) return nullptr;
  }
  return py::box<Caps>(tp, std::move(c));
}

// Shows all five constructor fields, with flags as the words true or false and the lists quoted;
// the two JSON fields are left out.
PyObject* caps_repr(PyObject* self) {
  const auto& c = py::unbox<Caps>(self);
  return str_result(std::string("Capabilities(sessions=") + bool_word(c.sessions) + ", tools=" + bool_word(c.tools) +
                    ", proxy=" + bool_word(c.proxy) + ", modes=" + quote_list(c.modes) +
                    ", models=" + quote_list(c.models) + ")");
}

// agent_json and auth_methods_json have no constructor argument, so they return whatever the boxed
// CapabilitiesData holds.
PyObject* caps_agent_json(PyObject* self, void*) { return py::str(py::unbox<Caps>(self).agent_json).release(); }
PyObject* caps_auth_json(PyObject* self, void*) {
  return py::str(py::unbox<Caps>(self).auth_methods_json).release();
}

PyGetSetDef kCapsGetset[] = {
    // `tools`: every ACP agent takes MCP servers over stdio, which is how tools are offered;
    // `proxy` stays False for an agent (the protocol has no such capability).
    {"sessions", py::guarded<caps_bool>, nullptr, "Whether the agent supports session management.", closure_of(0)},
    {"tools", py::guarded<caps_bool>, nullptr, "Whether the agent supports tool registration via MCP.", closure_of(1)},
    {"proxy", py::guarded<caps_bool>, nullptr, "Whether the agent supports proxy chains.", closure_of(2)},
    {"agent_json", caps_agent_json, nullptr,
     "The agent's agentCapabilities object as it advertised it (JSON text, members sorted; \"{}\" when none).",
     nullptr},
    {"auth_methods_json", caps_auth_json, nullptr,
     "The agent's authMethods as it advertised them (JSON text; \"[]\" when none).", nullptr},
    {"modes", py::guarded<caps_list>, nullptr, "Supported agent modes (e.g. \"ask\", \"code\", \"architect\").", closure_of(0)},
    {"models", py::guarded<caps_list>, nullptr, "Supported model identifiers.", closure_of(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kCapsSlots[] = {
    {Py_tp_doc, const_cast<char*>("Capabilities(sessions=False, tools=False, proxy=False, modes=..., models=...)"
                                  "\n--\n\nAgent capabilities advertised during the `initialize` handshake.")},
    {Py_tp_new, PALISK_SLOT(caps_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<Caps>)},
    {Py_tp_repr, PALISK_SLOT(caps_repr)},
    {Py_tp_getset, kCapsGetset},
    {0, nullptr},
};

// ---------------------------------------------------------------- ResultMessage

struct ResultRecord {
  std::string subtype;
  std::uint64_t duration_ms = 0;
  bool is_error = false;
  std::uint32_t num_turns = 0;
  std::string session_id;
  // Empty when the cost is unknown; the getter returns None then.
  std::optional<double> total_cost_usd;
  // Absent when there is no final text; returned through py::opt_str.
  OptStr result;
};

PyObject* result_subtype(PyObject* self, void*) { return str_result(py::unbox<ResultRecord>(self).subtype); }
PyObject* result_duration(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(py::unbox<ResultRecord>(self).duration_ms);
}
PyObject* result_is_error(PyObject* self, void*) {
  return py::boolean(py::unbox<ResultRecord>(self).is_error).release();
}
PyObject* result_turns(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(py::unbox<ResultRecord>(self).num_turns);
}
PyObject* result_session(PyObject* self, void*) { return str_result(py::unbox<ResultRecord>(self).session_id); }
// A float when a cost was given, otherwise None.
PyObject* result_cost(PyObject* self, void*) {
  const auto& cost = py::unbox<ResultRecord>(self).total_cost_usd;
  return cost ? PyFloat_FromDouble(*cost) : py::none();
}
PyObject* result_result(PyObject* self, void*) { return py::opt_str(py::unbox<ResultRecord>(self).result).release(); }

// The first five arguments are required; total_cost_usd and result may be left out.
PyObject* result_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[7];
  if (!py::parse_tuple("ResultMessage", args, kwargs,
                       {"subtype", "duration_ms", "is_error", "num_turns", "session_id", "total_cost_usd", "result"},
                       5, a))
    return nullptr;
  ResultRecord r;
  // Checked left to right, stopping at the first failure; result (a[6]) is read here, and
  // total_cost_usd (a[5]) separately below.
  if (!py::arg_str(a[0], "subtype", r.subtype) || !py::arg_u64(a[1], "duration_ms", r.duration_ms) ||
      !py::arg_bool(a[2], "is_error", r.is_error) || !py::arg_u32(a[3], "num_turns", r.num_turns) ||
      !py::arg_str(a[4], "session_id", r.session_id) || !py::arg_opt_str(a[6], "result", r.result))
    return nullptr;
  // Both leaving total_cost_usd out and passing None leave the cost empty; anything else must pass
  // arg_f64.
  if (a[5] && a[5] != Py_None) {
    double cost;
    if (!py::arg_f64(a[5], "total_cost_usd", cost)) return nullptr;
    r.total_cost_usd = cost;
  }
  return py::box<ResultRecord>(tp, std::move(r));
}

// Shows the subtype, turn count and error flag; the duration, session, cost and result text are
// left out.
PyObject* result_repr(PyObject* self) {
  const auto& r = py::unbox<ResultRecord>(self);
  return str_result("ResultMessage(subtype=" + quote(r.subtype) + ", turns=" + std::to_string(r.num_turns) +
                    ", error=" + bool_word(r.is_error) + ")");
}

PyGetSetDef kResultGetset[] = {
    {"subtype", py::guarded<result_subtype>, nullptr, "Result subtype (e.g. \"result\").", nullptr},
    {"duration_ms", py::guarded<result_duration>, nullptr, "Total duration of the query in milliseconds.", nullptr},
    {"is_error", py::guarded<result_is_error>, nullptr, "Whether the result represents an error.", nullptr},
    {"num_turns", py::guarded<result_turns>, nullptr, "Number of conversation turns consumed.", nullptr},
    {"session_id", py::guarded<result_session>, nullptr, "Session identifier.", nullptr},
    {"total_cost_usd", py::guarded<result_cost>, nullptr, "Total cost in USD (if available).", nullptr},
    {"result", py::guarded<result_result>, nullptr, "The final result text (if available).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kResultSlots[] = {
    {Py_tp_doc, const_cast<char*>("ResultMessage(subtype, duration_ms, is_error, num_turns, session_id, "
                                  "total_cost_usd=None, result=None)\n--\n\n"
                                  "Final result message sent by the agent when a query completes.")},
    {Py_tp_new, PALISK_SLOT(result_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<ResultRecord>)},
    {Py_tp_repr, PALISK_SLOT(result_repr)},
    {Py_tp_getset, kResultGetset},
    {0, nullptr},
};

// ---------------------------------------------------------------- all-string records

const py::StrRecordDef kToolDefinition{
    "palisk_sdk._palisk_sdk.ToolDefinition",
    "ToolDefinition(name, description, input_schema)\n--\n\nSchema definition for a tool exposed to the agent.",
    {{"name", nullptr, true},
     {"description", nullptr, true},
     {"input_schema", "JSON Schema string for the tool's input parameters.", true}},
    [](const py::StrValues& v) { return "ToolDefinition(name=" + quote(*v[0]) + ")"; },
};

// The third member of each field is its required flag: tool_name and tool_input are required, so
// the repr can always dereference v[0].
const py::StrRecordDef kPermissionRequest{
    "palisk_sdk._palisk_sdk.PermissionRequest",
    "PermissionRequest(tool_name, tool_input, tool_use_id=None, session_id=None)\n--\n\n"
    "A permission check request sent from agent to SDK via the control protocol.",
    {{"tool_name", "The name of the tool the agent wants to use.", true},
     {"tool_input", "JSON-serialized tool input parameters.", true},
     {"tool_use_id", "Unique identifier for this tool use invocation.", false},
     {"session_id", "Session in which the tool use occurs.", false}},
    [](const py::StrValues& v) { return "PermissionRequest(tool=" + quote(*v[0]) + ")"; },
};

// decision is required and reason optional; the repr reads only the required first value.
const py::StrRecordDef kPermissionResponse{
    "palisk_sdk._palisk_sdk.PermissionResponse",
    "PermissionResponse(decision, reason=None)\n--\n\nThe SDK's response to a permission check.",
    {{"decision", "\"allow\" or \"deny\".", true}, {"reason", "Reason for denial (if denied).", false}},
    [](const py::StrValues& v) { return "PermissionResponse(decision=" + quote(*v[0]) + ")"; },
};

// All three fields are required, so the repr can dereference both v[0] and v[1].
const py::StrRecordDef kStreamEvent{
    "palisk_sdk._palisk_sdk.StreamEvent",
    "StreamEvent(uuid, session_id, event)\n--\n\nA streaming event received from the agent during a query.",
    {{"uuid", "Unique identifier for this event.", true},
     {"session_id", "Session in which the event occurred.", true},
     {"event", "JSON-serialized event payload.", true}},
    [](const py::StrValues& v) { return "StreamEvent(uuid=" + quote(*v[0]) + ", session=" + quote(*v[1]) + ")"; },
};

}  // namespace

namespace py {

// For updates assembled as a SessionUpdateData: packed by PyUpdate::from, with no maker and
// in_turn left true.
PyObject* make_session_update(SessionUpdateData data) {
  return box<PyUpdate>(g_session_update, PyUpdate::from(std::move(data)));
}
PyObject* make_session_update(acp::TurnEvent&& event, std::shared_ptr<const std::string> session_id,
                              rt::Home maker, bool in_turn) {
  // box_with builds the PyUpdate in place and fills it there, so the values are never moved from a
  // temporary and the object keeps its maker for the destructor.
  return box_with<PyUpdate>(g_session_update, [&](PyUpdate& u) {
    u.fill(std::move(event), std::move(session_id), maker);
    u.in_turn = in_turn;
  });
}
// Boxes the message as a Message; its content blocks are later copied out through message_content.
PyObject* make_message(MessageData data) { return box<MessageData>(g_message, std::move(data)); }
PyObject* make_capabilities(CapabilitiesData data) { return box<Caps>(g_capabilities, std::move(data)); }

// Returns false, leaving out unchanged, when o is not a ClientConfig or the type is not yet
// registered; otherwise copies the whole config.
bool read_client_config(PyObject* o, AgentConfig& out) {
  if (!g_client_config || !is_instance(o, g_client_config)) return false;
  out = unbox<AgentConfig>(o);
  return true;
}

// Null before register_types has created the type.
PyTypeObject* client_config_type() { return g_client_config; }

// All three fields of a ToolDefinition are required, so the values are dereferenced without
// checks, in the order name, description, input_schema.
bool read_tool_definition(PyObject* o, ToolDefinitionData& out) {
  if (!g_tool_definition || !is_instance(o, g_tool_definition)) return false;
  const StrValues& v = str_record_values(o);
  out = ToolDefinitionData{*v[0], *v[1], *v[2]};
  return true;
}

}  // namespace py

int register_types(PyObject* module) {
  // The slot array is local, but its getset table comes from update_getset's static array, which
  // stays alive with the type.
  PyType_Slot update_slots[] = {
      {Py_tp_doc,
       const_cast<char*>("SessionUpdate(kind, text=None, tool_name=None, tool_input=None, tool_use_id=None, "
                         "error=None, stop_reason=None, tool_kind=None, tool_status=None, tool_content=None, "
                         "tool_locations=None, mode_id=None, plan_json=None, config_json=None, "
                         "commands_json=None, usage_json=None, session_info_json=None, rate_limit_json=None, "
                         "content_json=None, tool_output=None, update_type=None, update_json=None, "
                         "compaction_id=None, compaction_status=None, summary_json=None, notice_severity=None, "
                         "notice_title=None, notice_description=None, plan_id=None, cursor_id=None, "
                         "cursor_anchor_json=None, capabilities_json=None, plan_markdown=None, plan_path=None, "
                         "suggestions_json=None, subagent_session_id=None, subagent_title=None, "
                         "subagent_description=None, subagent_state_json=None, subagent_cwd=None, "
                         "subagent_directories_json=None, message_id=None, sender_session_id=None, "
                         "recipient_session_id=None, sender_message_id=None, recipient_message_id=None, "
                         "message_content_json=None, cleared_json=None)"
                         "\n--\n\nA real-time streaming update from the agent during a session.")},
      {Py_tp_new, PALISK_SLOT(update_new)},
      {Py_tp_dealloc, PALISK_SLOT(py::box_dealloc<PyUpdate>)},
      {Py_tp_repr, PALISK_SLOT(update_repr)},
      {Py_tp_getset, update_getset()},
      {0, nullptr},
  };
  // Each step returns -1 at the first failure; types added before it stay in the module and their
  // globals stay set.
  if (!(g_capabilities = add_class(module, "palisk_sdk._palisk_sdk.Capabilities", sizeof(py::Box<Caps>), kCapsSlots)))
    return -1;
  // The role and content-type enums are added before Message and ContentBlock, and
  // update_kind_enum before SessionUpdate, so each enum is in place before the class whose getters
  // return it.
  if (py::message_role_enum.register_in(module) < 0) return -1;
  if (py::content_type_enum.register_in(module) < 0) return -1;
  if (!(g_content_block =
            add_class(module, "palisk_sdk._palisk_sdk.ContentBlock", sizeof(py::Box<Block>), kBlockSlots)))
    return -1;
  if (!(g_message = add_class(module, "palisk_sdk._palisk_sdk.Message", sizeof(py::Box<MessageData>), kMessageSlots)))
    return -1;
  if (py::update_kind_enum.register_in(module) < 0) return -1;
  if (!(g_session_update =
            add_class(module, "palisk_sdk._palisk_sdk.SessionUpdate", sizeof(py::Box<PyUpdate>), update_slots)))
    return -1;
  if (!(g_client_config =
            add_class(module, "palisk_sdk._palisk_sdk.ClientConfig", sizeof(py::Box<AgentConfig>), kConfigSlots)))
    return -1;
  // Only the ToolDefinition type is saved, because read_tool_definition must recognise its
  // instances.
  if (!(g_tool_definition = py::register_str_record(module, kToolDefinition))) return -1;
  if (!py::register_str_record(module, kPermissionRequest)) return -1;
  if (!py::register_str_record(module, kPermissionResponse)) return -1;
  // ResultMessage keeps no global: nothing in this file builds one from C++.
  if (!add_class(module, "palisk_sdk._palisk_sdk.ResultMessage", sizeof(py::Box<ResultRecord>), kResultSlots))
    return -1;
  if (!py::register_str_record(module, kStreamEvent)) return -1;
  // 0 means every enum and class above was added to the module.
  return 0;
}

}  // namespace palisk

// Reading and writing the ACP messages of the client. Decoding follows the protocol's records:
// required members must be present with the right type, optional ones may be absent or null,
// members the client does not know are ignored. JSON written from a protocol record keeps the
// record's member order (ordered_json) and leaves absent optional members out; JSON written from
// generic values has its members sorted (Json).
#include "core/acp.hpp"

#include <cmath>
#include <initializer_list>

#include "core/json_view.hpp"
#include "core/text.hpp"

namespace palisk::acp {

namespace {

// Thrown inside the decoders, turned into the parse error at their entry points.
struct Undecodable {};
// Thrown for a value of an enumeration that this client does not know (an agent speaking a newer
// version of the protocol): a session update that holds one is skipped, elsewhere it is
// undecodable.
struct Unknown {};

[[noreturn]] void bad() { throw Undecodable{}; }

RpcError parse_error() { return RpcError::from_code(rpc::code::parse_error); }

// ---- the readers, over either view of a parsed message: session updates and tool calls (the
// fast parser's view or nlohmann's), the handshake's and sessions' answers, permission requests
// (nlohmann's)

namespace map {

using json::write_generic;
using json::write_string;
using json::Out;

// An object's members, read once for the lookups that follow.
template <class V>
typename V::Fields object(const V& v) {
  if (!v.is_object()) bad();
  return typename V::Fields(v);
}

template <class O>
using view_of = typename O::View;

// The lookups by name are inlined where they are made: the name is then a constant there, and
// comparing it with the members' names costs a few instructions.

// A member that may be absent or null.
template <class O>
[[gnu::always_inline]] inline std::optional<view_of<O>> opt(const O& obj, std::string_view name) {
  auto v = obj.find(name);
  if (v && v->is_null()) return std::nullopt;
  return v;
}

template <class O>
[[gnu::always_inline]] inline view_of<O> req(const O& obj, std::string_view name) {
  auto v = opt(obj, name);
  if (!v) bad();
  return *v;
}

template <class V>
[[gnu::always_inline]] inline std::string_view str(const V& v) {
  if (!v.is_string()) bad();
  return v.str();
}

template <class O>
[[gnu::always_inline]] inline std::string_view req_str(const O& obj, std::string_view name) {
  return str(req(obj, name));
}

template <class O>
[[gnu::always_inline]] inline std::optional<std::string_view> opt_str(const O& obj, std::string_view name) {
  auto v = opt(obj, name);
  if (!v) return std::nullopt;
  return str(*v);
}

template <class V>
[[gnu::always_inline]] inline std::uint64_t u64(const V& v) {
  std::uint64_t n;
  if (!v.as_u64(n)) bad();
  return n;
}

template <class V>
[[gnu::always_inline]] inline const V& array(const V& v) {
  if (!v.is_array()) bad();
  return v;
}

template <class V>
std::string_view one_of(const V& v, std::initializer_list<std::string_view> values) {
  std::string_view s = str(v);
  for (std::string_view x : values)
    if (s == x) return s;
  throw Unknown{};
}

// Writes one object member after member, in the order they are added. Member names are the
// protocol's own (plain ASCII, nothing to escape).
class Obj {
 public:
  explicit Obj(Out& out) : out_(out) { out_.push_back('{'); }
  // The separator, the quoted name and the colon. Inlined, so that each name's length is known
  // where it is written.
  [[gnu::always_inline]] Out& key(std::string_view k) {
    char* p = out_.room(k.size() + 4);
    char* start = p;
    if (!first_) *p++ = ',';
    *p++ = '"';
    json::detail::copy_bytes(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    out_.commit(static_cast<std::size_t>(p - start));
    first_ = false;
    return out_;
  }
  // A string member. Inlined too: with nothing to escape in the value (the common case) the
  // separator, the name and the quoted value are written at once.
  [[gnu::always_inline]] void str(std::string_view k, std::string_view v) {
    std::size_t n = v.size();
    std::size_t clean = json::detail::clean_prefix(v.data(), n);
    if (clean != n) {
      json::detail::write_escaped(key(k), v, clean);
      return;
    }
    char* p = out_.room(k.size() + n + 6);
    char* start = p;
    if (!first_) *p++ = ',';
    *p++ = '"';
    json::detail::copy_bytes(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    json::detail::copy_bytes(p, v.data(), n);
    p += n;
    *p++ = '"';
    out_.commit(static_cast<std::size_t>(p - start));
    first_ = false;
  }
  void null(std::string_view k) { key(k) += "null"; }
  template <class V>
  void generic(std::string_view k, const V& v) {
    write_generic(key(k), v);
  }
  // Copies `_meta` when present.
  template <class V>
  void meta(const V& in) {
    if (auto m = opt(in, "_meta")) generic("_meta", *m);
  }
  void close() { out_.push_back('}'); }

 private:
  Out& out_;
  bool first_ = true;
};

// A buffer each thread keeps for the decoder's output, cleared for each use. One that grew past
// 64 KiB for a rare large update is let go after it, so that no thread keeps that much for good.
class Scratch {
 public:
  explicit Scratch(Out& buf) : buf_(buf) { buf_.clear(); }
  ~Scratch() {
    if (buf_.capacity() > 64 * 1024) buf_.release();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Out& buf_;
};

// What `write` writes, made in this thread's buffer and copied out at its final size: one
// allocation for the result instead of one each time the string outgrows itself. Calls of it do
// not nest.
template <class F>
std::string written(F&& write) {
  thread_local Out buf;
  Scratch in_use(buf);
  write(buf);
  return std::string(buf.view());
}

// Runs `write` only for the checks it makes, into a buffer of this thread's; the output is
// dropped.
template <class F>
void checked(F&& write) {
  thread_local Out buf;
  Scratch in_use(buf);
  write(buf);
}

// Writes an array of protocol records.
template <class V, class F>
void record_array(Out& out, const V& arr, F&& each) {
  array(arr);
  out.push_back('[');
  bool first = true;
  arr.each([&](const V& x) {
    if (!first) out.push_back(',');
    first = false;
    each(out, x);
  });
  out.push_back(']');
}

// ---- enumerations reach Python by their capitalised names

// A kind this client does not know is one of the others.
std::string tool_kind_name(std::string_view wire) {
  static const std::pair<std::string_view, const char*> names[] = {
      {"read", "Read"},       {"edit", "Edit"},   {"delete", "Delete"}, {"move", "Move"},
      {"search", "Search"},   {"execute", "Execute"}, {"think", "Think"}, {"fetch", "Fetch"},
      {"switch_mode", "SwitchMode"}};
  for (auto& [w, n] : names)
    if (wire == w) return n;
  return "Other";
}

std::string tool_status_name(std::string_view wire) {
  if (wire == "pending") return "Pending";
  if (wire == "in_progress") return "InProgress";
  if (wire == "completed") return "Completed";
  if (wire == "failed") return "Failed";
  throw Unknown{};
}

// ---- content blocks

template <class V>
void annotations(Out& out, const V& av) {
  auto a = object(av);
  Obj o(out);
  if (auto v = opt(a, "audience")) {
    array(*v).each([](const V& x) { one_of(x, {"assistant", "user"}); });
    o.generic("audience", *v);
  }
  if (auto v = opt_str(a, "lastModified")) o.str("lastModified", *v);
  if (auto v = opt(a, "priority")) {
    if (!v->is_number()) bad();
    o.generic("priority", *v);
  }
  o.meta(a);
  o.close();
}

template <class V>
void resource_contents(Out& out, const V& rv) {
  auto r = object(rv);
  Obj o(out);
  if (opt(r, "text")) {
    if (auto v = opt_str(r, "mimeType")) o.str("mimeType", *v);
    o.str("text", req_str(r, "text"));
  } else {
    o.str("blob", req_str(r, "blob"));
    if (auto v = opt_str(r, "mimeType")) o.str("mimeType", *v);
  }
  o.str("uri", req_str(r, "uri"));
  o.meta(r);
  o.close();
}

// A content block in its protocol form: `type` first, then its members in declared order.
// Returns the block's type.
template <class V>
std::string_view content_block(Out& out, const V& bv) {
  auto b = object(bv);
  std::string_view type = one_of(req(b, "type"), {"text", "image", "audio", "resource_link", "resource"});
  Obj o(out);
  o.str("type", type);
  if (auto a = opt(b, "annotations")) annotations(o.key("annotations"), *a);
  if (type == "text") {
    o.str("text", req_str(b, "text"));
  } else if (type == "image" || type == "audio") {
    o.str("data", req_str(b, "data"));
    o.str("mimeType", req_str(b, "mimeType"));
    if (type == "image")
      if (auto v = opt_str(b, "uri")) o.str("uri", *v);
  } else if (type == "resource_link") {
    if (auto v = opt_str(b, "description")) o.str("description", *v);
    if (auto v = opt_str(b, "mimeType")) o.str("mimeType", *v);
    o.str("name", req_str(b, "name"));
    if (auto v = opt(b, "size")) {
      if (!v->is_integer()) bad();
      o.generic("size", *v);
    }
    if (auto v = opt_str(b, "title")) o.str("title", *v);
    o.str("uri", req_str(b, "uri"));
  } else {
    resource_contents(o.key("resource"), req(b, "resource"));
  }
  o.meta(b);
  o.close();
  return type;
}

// ---- tool calls

bool known_block_type(std::string_view type) {
  for (std::string_view x : {"text", "image", "audio", "resource_link", "resource"})
    if (type == x) return true;
  return false;
}

// An item of a tool call's content. One of a type this client does not know (or a content item
// holding a block of such a type) is kept as it came, with its `type` (members sorted).
template <class V>
void tool_call_content(Out& out, const V& cv) {
  auto c = object(cv);
  std::string_view type = req_str(c, "type");
  bool known = type == "content" || type == "diff" || type == "terminal";
  if (type == "content") {
    auto block = object(req(c, "content"));
    known = known_block_type(req_str(block, "type"));
  }
  if (!known) {
    write_generic(out, cv);
    return;
  }
  Obj o(out);
  o.str("type", type);
  if (type == "content") {
    content_block(o.key("content"), req(c, "content"));
  } else if (type == "diff") {
    o.str("path", req_str(c, "path"));
    if (auto old_text = opt_str(c, "oldText")) o.str("oldText", *old_text);
    else o.null("oldText");
    o.str("newText", req_str(c, "newText"));
  } else {
    o.str("terminalId", req_str(c, "terminalId"));
  }
  o.meta(c);
  o.close();
}

template <class V>
void location(Out& out, const V& lv) {
  auto l = object(lv);
  Obj o(out);
  o.str("path", req_str(l, "path"));
  if (auto v = opt(l, "line")) json::write_int(o.key("line"), u64(*v));
  o.meta(l);
  o.close();
}

template <class O>
void tool_start(ev::ToolStart& t, const O& u) {
  using V = view_of<O>;
  t.id = req_str(u, "toolCallId");
  t.title = req_str(u, "title");
  auto kind = opt(u, "kind");
  t.kind = tool_kind_name(kind ? str(*kind) : "other");
  auto status = opt(u, "status");
  t.status = tool_status_name(status ? str(*status) : "pending");
  if (auto raw = opt(u, "rawInput")) t.input = written([&](Out& out) { write_generic(out, *raw); });
  auto c = opt(u, "content");
  auto l = opt(u, "locations");
  if (!c && !l) return;
  t.more = std::make_shared<ev::ToolMore>();
  if (c) t.more->content = written([&](Out& out) { record_array(out, *c, tool_call_content<V>); });
  if (l) t.more->locations = written([&](Out& out) { record_array(out, *l, location<V>); });
}

template <class O>
void tool_progress(ev::ToolProgress& p, const O& u) {
  using V = view_of<O>;
  p.id = req_str(u, "toolCallId");
  if (auto s = opt(u, "status")) p.status = tool_status_name(str(*s));
  auto kind = opt(u, "kind");
  auto title = opt_str(u, "title");
  auto raw_in = opt(u, "rawInput");
  auto raw_out = opt(u, "rawOutput");
  if (kind || title || raw_in || raw_out) {
    p.more = std::make_shared<ev::ToolMore>();
    if (kind) p.more->kind = tool_kind_name(str(*kind));
    if (title) p.more->title = std::string(*title);
    if (raw_in) p.more->input = written([&](Out& out) { write_generic(out, *raw_in); });
    if (raw_out) p.more->output = written([&](Out& out) { write_generic(out, *raw_out); });
  }
  if (auto c = opt(u, "content"))
    p.content = written([&](Out& out) { record_array(out, *c, tool_call_content<V>); });
  if (auto l = opt(u, "locations"))
    p.locations = written([&](Out& out) { record_array(out, *l, location<V>); });
}

template <class V>
void plan_entry(Out& out, const V& entry) {
  auto e = object(entry);
  Obj o(out);
  o.str("content", req_str(e, "content"));
  o.str("priority", one_of(req(e, "priority"), {"high", "medium", "low"}));
  o.str("status", one_of(req(e, "status"), {"pending", "in_progress", "completed"}));
  o.meta(e);
  o.close();
}

template <class V>
void command(Out& out, const V& cv) {
  auto c = object(cv);
  Obj o(out);
  o.str("name", req_str(c, "name"));
  o.str("description", req_str(c, "description"));
  if (auto inv = opt(c, "input")) {
    auto in = object(*inv);
    Obj i(o.key("input"));
    i.str("hint", req_str(in, "hint"));
    i.meta(in);
    i.close();
  } else {
    o.null("input");
  }
  o.meta(c);
  o.close();
}

template <class V>
void select_option(Out& out, const V& sv) {
  auto s = object(sv);
  Obj o(out);
  o.str("value", req_str(s, "value"));
  o.str("name", req_str(s, "name"));
  if (auto v = opt_str(s, "description")) o.str("description", *v);
  o.meta(s);
  o.close();
}

template <class V>
void option_group(Out& out, const V& xv) {
  auto x = object(xv);
  Obj g(out);
  g.str("group", req_str(x, "group"));
  g.str("name", req_str(x, "name"));
  record_array(g.key("options"), req(x, "options"), select_option<V>);
  g.meta(x);
  g.close();
}

template <class V>
void config_option(Out& out, const V& cv) {
  auto c = object(cv);
  Obj o(out);
  o.str("id", req_str(c, "id"));
  o.str("name", req_str(c, "name"));
  if (auto v = opt_str(c, "description")) o.str("description", *v);
  if (auto v = opt_str(c, "category")) o.str("category", *v);
  std::string_view type = one_of(req(c, "type"), {"select", "boolean"});
  o.str("type", type);
  if (type == "select") {
    o.str("currentValue", req_str(c, "currentValue"));
    V opts = array(req(c, "options"));
    auto first = opts.front();
    bool grouped = first && first->is_object() && first->find("group");
    if (grouped) record_array(o.key("options"), opts, option_group<V>);
    else record_array(o.key("options"), opts, select_option<V>);
  } else {
    V v = req(c, "currentValue");
    if (!v.is_bool()) bad();
    o.key("currentValue") += v.boolean() ? "true" : "false";
  }
  o.meta(c);
  o.close();
}

// Members written in name order, as for generic values.
template <class O>
void usage(Out& out, const O& u) {
  using V = view_of<O>;
  std::uint64_t used = u64(req(u, "used"));
  std::uint64_t size = u64(req(u, "size"));
  Obj o(out);
  if (auto cv = opt(u, "cost")) {
    auto c = object(*cv);
    V amount = req(c, "amount");
    if (!amount.is_number()) bad();
    std::string_view currency = req_str(c, "currency");
    Obj cost(o.key("cost"));
    if (std::isfinite(amount.number())) amount.write_number(cost.key("amount"));
    else cost.null("amount");
    cost.str("currency", currency);
    cost.close();
  } else {
    o.null("cost");
  }
  json::write_int(o.key("size"), size);
  json::write_int(o.key("used"), used);
  o.close();
}

template <class O>
void session_info(Out& out, const O& u) {
  auto title = opt_str(u, "title");
  auto updated = opt_str(u, "updatedAt");
  Obj o(out);
  if (title) o.str("title", *title);
  else o.null("title");
  if (updated) o.str("updated_at", *updated);
  else o.null("updated_at");
  o.close();
}

// ---- cursors, plans by id, prompt suggestions, subagents, messages between sessions

// Whether a member was sent as null: for the members that may be, it clears what they held.
template <class O>
bool sent_null(const O& obj, std::string_view name) {
  auto v = obj.find(name);
  return v && v->is_null();
}

// The SessionUpdate fields whose members (member, field) `u` sent as null, as a JSON array of
// their names; none when it sent none so.
template <class O>
OptStr cleared(const O& u, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  for (const auto& [member, field] : members) {
    if (!sent_null(u, member)) continue;
    out += out.empty() ? "[\"" : ",\"";
    out += field;
    out += '"';
  }
  if (out.empty()) return std::nullopt;
  out += ']';
  return out;
}

OptStr owned(std::optional<std::string_view> v) { return v ? OptStr(std::string(*v)) : std::nullopt; }

// An object whose members are open-ended, as it came (members sorted).
template <class V>
std::string object_json(const V& v) {
  object(v);
  return written([&](Out& o) { write_generic(o, v); });
}

// Where a cursor is: beside a message, a tool call or a compaction, on one side of it. The
// anchor's type and its position are open-ended: a type this client does not name is kept as it
// came, as is any position.
template <class V>
std::string cursor_anchor(const V& av) {
  auto a = object(av);
  std::string_view type = req_str(a, "type");
  const char* id = type == "tool_call"    ? "toolCallId"
                   : type == "compaction" ? "compactionId"
                   : (type == "user_message" || type == "agent_message" || type == "agent_thought" ||
                      type == "session_message")
                       ? "messageId"
                       : nullptr;
  if (id) {
    req_str(a, id);
    req_str(a, "position");
  }
  return written([&](Out& o) { write_generic(o, av); });
}

// A suggested prompt: its content blocks (never none), as `session/prompt` takes them.
template <class V>
void prompt_suggestion(Out& out, const V& sv) {
  auto s = object(sv);
  V prompt = array(req(s, "prompt"));
  if (!prompt.front()) bad();
  Obj o(out);
  record_array(o.key("prompt"), prompt, [](Out& b, const V& x) { content_block(b, x); });
  o.meta(s);
  o.close();
}

template <class V>
std::string content_blocks(const V& blocks) {
  return written([&](Out& o) { record_array(o, blocks, [](Out& b, const V& x) { content_block(b, x); }); });
}

template <class O>
ev::Cursor cursor_event(const O& u) {
  ev::Cursor x{std::string(req_str(u, "cursorId")), {}, {}, {}};
  if (auto a = opt(u, "anchor")) x.anchor = cursor_anchor(*a);  // null, as omitted, leaves it as it was
  if (auto c = opt(u, "capabilities")) x.capabilities = object_json(*c);
  x.cleared = cleared(u, {{"capabilities", "capabilities_json"}});
  return x;
}

// A plan of items or in Markdown, replacing the one of its id; a plan of another type is a newer
// agent's.
template <class O>
ev::PlanUpdate plan_update_event(const O& u) {
  using V = view_of<O>;
  auto p = object(req(u, "plan"));
  std::string_view type = one_of(req(p, "type"), {"items", "markdown"});
  ev::PlanUpdate x{std::string(req_str(p, "planId")), {}, {}, {}};
  if (type == "items") {
    auto entries = req(p, "entries");
    x.entries = written([&](Out& o) { record_array(o, entries, plan_entry<V>); });
  } else {
    x.markdown = std::string(req_str(p, "content"));
    x.path = owned(opt_str(p, "path"));
  }
  return x;
}

// A subagent's state is open-ended (a `state` of a newer kind is kept, with its members).
template <class O>
ev::Subagent subagent_event(const O& u) {
  using V = view_of<O>;
  ev::Subagent x{std::string(req_str(u, "sessionId")), owned(opt_str(u, "title")), {}, {}};
  if (auto st = opt(u, "state")) {
    req_str(object(*st), "state");
    x.state = written([&](Out& o) { write_generic(o, *st); });
  }
  auto description = opt_str(u, "description");
  auto capabilities = opt(u, "capabilities");
  auto cwd = opt_str(u, "cwd");
  auto directories = opt(u, "additionalDirectories");
  if (description || capabilities || cwd || directories) {
    x.more = std::make_shared<ev::SubagentMore>();
    x.more->description = owned(description);
    if (capabilities) x.more->capabilities = object_json(*capabilities);
    x.more->cwd = owned(cwd);
    if (directories)
      x.more->directories = written([&](Out& o) {
        record_array(o, *directories, [](Out& b, const V& d) { json::write_string(b, str(d)); });
      });
  }
  x.cleared = cleared(u, {{"title", "subagent_title"},
                          {"description", "subagent_description"},
                          {"capabilities", "capabilities_json"},
                          {"state", "subagent_state_json"},
                          {"cwd", "subagent_cwd"},
                          {"additionalDirectories", "subagent_directories_json"}});
  return x;
}

template <class O>
ev::SessionMessage session_message_event(const O& u) {
  ev::SessionMessage x{std::string(req_str(u, "messageId")), {}, {}};
  if (auto c = opt(u, "content")) x.content = content_blocks(*c);
  auto sender = opt_str(u, "senderSessionId");
  auto recipient = opt_str(u, "recipientSessionId");
  auto sender_message = opt_str(u, "senderMessageId");
  auto recipient_message = opt_str(u, "recipientMessageId");
  if (sender || recipient || sender_message || recipient_message)
    x.more = std::make_shared<ev::MessageMore>(
        ev::MessageMore{owned(sender), owned(recipient), owned(sender_message), owned(recipient_message)});
  x.cleared = cleared(u, {{"senderSessionId", "sender_session_id"},
                          {"recipientSessionId", "recipient_session_id"},
                          {"senderMessageId", "sender_message_id"},
                          {"recipientMessageId", "recipient_message_id"},
                          {"content", "message_content_json"}});
  return x;
}

template <class V>
void update_events(const V& pv, std::vector<TurnEvent>& out, std::string_view& session_id) {
  auto params = object(pv);
  session_id = req_str(params, "sessionId");
  auto u = object(req(params, "update"));
  std::string_view kind = req_str(u, "sessionUpdate");
  // A chunk's content: its text, and the block itself unless it is plain text.
  auto chunk = [&](std::string& text_out, OptStr& block) {
    V content = req(u, "content");
    std::optional<std::string_view> text;
    if (content.is_object()) {
      typename V::Fields c(content);
      auto t = c.find("type");
      if (t && t->is_string() && t->str() == "text" && !c.find("annotations") && !c.find("_meta"))
        text = str(req(c, "text"));  // a plain text block: its one other member is all there is to check
    }
    if (!text) {
      std::string_view type;
      block = written([&](Out& out) { type = content_block(out, content); });
      if (type == "text") text = str(req(object(content), "text"));
    }
    if (text) text_out = std::string(*text);
  };
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "user_message_chunk") {
    std::string t;
    OptStr block;
    chunk(t, block);
    opt_str(u, "messageId");
    if (kind == "agent_message_chunk") out.emplace_back(ev::Text{std::move(t), std::move(block)});
    else if (kind == "agent_thought_chunk") out.emplace_back(ev::Thought{std::move(t), std::move(block)});
    else out.emplace_back(ev::User{std::move(t), std::move(block)});
  } else if (kind == "tool_call") {
    // Made in place; what a refusal leaves half made is taken off the list by the caller.
    tool_start(std::get<ev::ToolStart>(out.emplace_back(std::in_place_type<ev::ToolStart>)), u);
  } else if (kind == "tool_call_update") {
    auto& p = std::get<ev::ToolProgress>(out.emplace_back(std::in_place_type<ev::ToolProgress>));
    tool_progress(p, u);
    if (p.status && (*p.status == "Completed" || *p.status == "Failed")) out.emplace_back(ev::ToolEnd{p.id});
  } else if (kind == "plan") {
    auto entries = req(u, "entries");
    out.emplace_back(ev::Plan{written([&](Out& o) { record_array(o, entries, plan_entry<V>); })});
  } else if (kind == "available_commands_update") {
    auto entries = req(u, "availableCommands");
    out.emplace_back(ev::Commands{written([&](Out& o) { record_array(o, entries, command<V>); })});
  } else if (kind == "current_mode_update") {
    out.emplace_back(ev::Mode{std::string(req_str(u, "currentModeId"))});
  } else if (kind == "config_option_update") {
    auto entries = req(u, "configOptions");
    out.emplace_back(ev::Config{written([&](Out& o) { record_array(o, entries, config_option<V>); })});
  } else if (kind == "session_info_update") {
    out.emplace_back(ev::SessionInfo{written([&](Out& o) { session_info(o, u); })});
  } else if (kind == "usage_update") {
    out.emplace_back(ev::Usage{written([&](Out& o) { usage(o, u); })});
  } else if (kind == "compaction_summary_chunk") {
    ev::CompactionChunk c{std::string(req_str(u, "compactionId")), {}};
    chunk(c.text, c.content);
    out.emplace_back(std::move(c));
  } else if (kind == "compaction_update") {
    // The status is open-ended: a value this client does not name is kept as it came.
    ev::Compaction c{std::string(req_str(u, "compactionId")), std::string(req_str(u, "status")), {}, {}};
    if (auto summary = opt(u, "summary"))
      c.summary = written([&](Out& o) { record_array(o, *summary, [](Out& b, const V& x) { content_block(b, x); }); });
    if (auto error = opt_str(u, "error")) c.error = std::string(*error);
    out.emplace_back(std::move(c));
  } else if (kind == "notice") {
    // The severity is open-ended too (a hint for presentation); the title is never empty.
    ev::Notice n{std::string(req_str(u, "severity")), std::string(req_str(u, "title")), {}};
    if (n.title.empty()) bad();
    if (auto d = opt_str(u, "description")) n.description = std::string(*d);
    out.emplace_back(std::move(n));
  } else if (kind == "plan_removed") {
    out.emplace_back(ev::PlanRemoved{std::string(req_str(u, "planId"))});
  } else if (kind == "cursor_update") {
    out.emplace_back(cursor_event(u));
  } else if (kind == "plan_update") {
    out.emplace_back(plan_update_event(u));
  } else if (kind == "prompt_suggestions_update") {
    auto suggestions = req(u, "suggestions");  // an empty list withdraws those offered
    out.emplace_back(ev::PromptSuggestions{written([&](Out& o) { record_array(o, suggestions, prompt_suggestion<V>); })});
  } else if (kind == "subagent_update") {
    out.emplace_back(subagent_event(u));
  } else if (kind == "session_message") {
    out.emplace_back(session_message_event(u));
  } else if (kind == "session_message_chunk") {
    ev::SessionMessageChunk c{std::string(req_str(u, "messageId")), {}};
    chunk(c.text, c.content);
    out.emplace_back(std::move(c));
  } else {
    throw Unknown{};  // a newer agent's kind: passed on as it is (see session_update_events)
  }
}

// An update as it was sent: its kind and its JSON (members sorted).
template <class V>
void other_event(const V& pv, std::vector<TurnEvent>& out, std::string_view& session_id) {
  auto params = object(pv);
  session_id = req_str(params, "sessionId");
  V u = req(params, "update");
  std::string_view kind = req_str(object(u), "sessionUpdate");
  out.emplace_back(ev::Other{std::string(kind), written([&](Out& o) { write_generic(o, u); })});
}

// As update_events; an update of a kind, or holding a value, that this client does not know is
// passed on whole, as an Other item.
template <class V>
void session_update_events(const V& params, std::vector<TurnEvent>& out, std::string_view& session_id) {
  std::size_t before = out.size();
  try {
    update_events(params, out, session_id);
  } catch (const Unknown&) {
    out.resize(before);
    other_event(params, out, session_id);
  }
}

}  // namespace map

using json::NView;
using map::array;
using map::object;
using map::one_of;
using map::opt;
using map::opt_str;
using map::req;
using map::req_str;
using map::str;
using map::u64;

std::string stop_reason_name(std::string_view wire) {
  if (wire == "end_turn") return "EndTurn";
  if (wire == "max_tokens") return "MaxTokens";
  if (wire == "max_turn_requests") return "MaxTurnRequests";
  if (wire == "refusal") return "Refusal";
  if (wire == "cancelled") return "Cancelled";
  bad();
}

template <class F>
auto decoding(F&& f) -> Result<decltype(f()), RpcError> {
  try {
    return f();
  } catch (const Undecodable&) {
    return parse_error();
  } catch (const Unknown&) {
    return parse_error();
  } catch (const nlohmann::json::exception&) {
    return parse_error();
  }
}

}  // namespace

// ---------------------------------------------------------------- updates

std::string extension_json(const ev::Extension& x) {
  Json params;
  try {
    params = Json::parse(x.params);
  } catch (const nlohmann::json::exception&) {
    params = nullptr;
  }
  Json obj = Json::object();
  obj["method"] = x.method;
  obj["params"] = std::move(params);
  return rpc::dump(obj);
}

SessionUpdateData to_session_update(TurnEvent&& e) {
  SessionUpdateData d;
  d.kind = update_fields(std::move(e), [&](OptStr SessionUpdateData::*m, std::string&& v) { d.*m = std::move(v); });
  return d;
}

SessionUpdateData to_session_update(const TurnEvent& e) { return to_session_update(TurnEvent(e)); }

Result<std::vector<TurnEvent>, RpcError> read_session_update(const Json& params, std::string* session_id) {
  return decoding([&] {
    std::vector<TurnEvent> out;
    std::string_view sid;
    map::session_update_events(json::NView(params), out, sid);
    if (session_id) session_id->assign(sid);
    return out;
  });
}

Status<RpcError> read_session_update(const json::SView& params, std::vector<TurnEvent>& out,
                                     std::string_view& session_id) {
  std::size_t before = out.size();
  try {
    map::session_update_events(params, out, session_id);
    return ok();
  } catch (const Undecodable&) {
  } catch (const nlohmann::json::exception&) {
  }
  out.resize(before);
  return parse_error();
}

namespace {

// The length of the text at the start of p[0, n) that a JSON string holds as it is: up to the
// first byte that needs an escape (a quote, a backslash, a control character), n when none does.
std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (unsigned hit = json::detail::escape_mask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
      return i + static_cast<std::size_t>(__builtin_ctz(hit));
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

// Takes `lit` off the front of `s`. Inlined: the literal's length is then a constant, and the
// comparison a few word compares.
[[gnu::always_inline]] inline bool take(std::string_view& s, std::string_view lit) {
  if (s.size() < lit.size() || std::memcmp(s.data(), lit.data(), lit.size()) != 0) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Takes a string's text and its closing quote off the front of `s` (its opening quote taken
// already): the text as it is, when nothing in it is escaped and it holds no control character.
bool take_plain(std::string_view& s, std::string_view& text) {
  std::size_t n = plain_run(s.data(), s.size());
  if (n == s.size() || s[n] != '"') return false;
  text = s.substr(0, n);
  s.remove_prefix(n + 1);
  return true;
}

enum class Chunk : std::uint8_t { Agent, Thought, User };

bool match_chunk_line(std::string_view s, std::string_view& session_id, Chunk& kind, std::string_view& text) {
  if (!take(s, R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") ||
      !take_plain(s, session_id) || !take(s, R"(,"update":{"sessionUpdate":")"))
    return false;
  if (take(s, R"(agent_message_chunk")")) kind = Chunk::Agent;
  else if (take(s, R"(agent_thought_chunk")")) kind = Chunk::Thought;
  else if (take(s, R"(user_message_chunk")")) kind = Chunk::User;
  else return false;
  if (!take(s, R"(,"content":{"type":"text","text":")") || !take_plain(s, text)) return false;
  std::string_view message_id;
  if (take(s, R"(},"messageId":")")) {
    if (!take_plain(s, message_id) || s != "}}}") return false;
  } else if (s != "}}}}") {
    return false;
  }
  // The rest of the line is ASCII.
  return text::valid_utf8(session_id) && text::valid_utf8(text) && text::valid_utf8(message_id);
}

}  // namespace

bool read_chunk_line(std::string_view line, std::vector<TurnEvent>& out, std::string_view& session_id) {
  Chunk kind;
  std::string_view sid, text;
  if (!match_chunk_line(line, sid, kind, text)) return false;
  session_id = sid;
  if (kind == Chunk::Agent) out.emplace_back(ev::Text{std::string(text)});
  else if (kind == Chunk::Thought) out.emplace_back(ev::Thought{std::string(text)});
  else out.emplace_back(ev::User{std::string(text)});
  return true;
}

bool is_chunk_line(std::string_view line) {
  Chunk kind;
  std::string_view sid, text;
  return match_chunk_line(line, sid, kind, text);
}

TurnEvent extension_event(std::string method, std::string raw_params) {
  return ev::Extension{std::move(method), std::move(raw_params)};
}

// ---------------------------------------------------------------- handshake

Json initialize_params(const OptStr& client_capabilities_json) {
  Json p = Json::object();
  p["protocolVersion"] = 1;
  Json caps = {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  if (client_capabilities_json) {
    Json given = Json::parse(*client_capabilities_json, nullptr, false);
    if (given.is_object()) caps = std::move(given);
  }
  p["clientCapabilities"] = std::move(caps);
  p["clientInfo"] = {{"name", "palisk-agent-sdk"}, {"title", nullptr}, {"version", "0.1.0"}};
  return p;
}

Result<Handshake, RpcError> read_initialize_result(const Json& result) {
  return decoding([&] {
    auto r = object(NView(result));
    std::uint64_t version = u64(req(r, "protocolVersion"));
    if (version > 0xFFFF) bad();
    Handshake h;
    if (auto caps = opt(r, "agentCapabilities")) {
      if (auto load = opt(object(*caps), "loadSession")) {
        if (!load->is_bool()) bad();
        h.capabilities.sessions = load->boolean();
      }
      h.capabilities.agent_json = rpc::dump(caps->json());
    }
    h.capabilities.tools = true;  // every ACP agent takes MCP servers over stdio
    if (auto info = opt(r, "agentInfo")) {
      auto i = object(*info);
      Json out = Json::object();
      out["name"] = std::string(req_str(i, "name"));
      auto title = opt_str(i, "title");
      out["title"] = title ? Json(std::string(*title)) : Json(nullptr);
      out["version"] = std::string(req_str(i, "version"));
      h.agent_info = rpc::dump(out);
    }
    if (auto methods = opt(r, "authMethods")) {
      array(*methods).each([](const NView& m) { req_str(object(m), "id"); });
      h.capabilities.auth_methods_json = rpc::dump(methods->json());
    }
    return h;
  });
}

// ---------------------------------------------------------------- session requests

namespace {

Json name_values(const NView& arr) {
  Json out = Json::array();
  array(arr).each([&](const NView& x) {
    auto f = object(x);
    Json v = {{"name", std::string(req_str(f, "name"))}, {"value", std::string(req_str(f, "value"))}};
    if (auto m = opt(f, "_meta")) v["_meta"] = m->json();
    out.push_back(std::move(v));
  });
  return out;
}

// One MCP server description, rewritten from its typed form (members outside it dropped).
Json mcp_server(const NView& sv) {
  auto s = object(sv);
  Json out = Json::object();
  auto type = opt(s, "type");
  if (type && str(*type) != "stdio") {
    out["type"] = std::string(one_of(*type, {"http", "sse"}));
    out["name"] = std::string(req_str(s, "name"));
    out["url"] = std::string(req_str(s, "url"));
    out["headers"] = name_values(req(s, "headers"));
  } else {
    out["name"] = std::string(req_str(s, "name"));
    out["command"] = std::string(req_str(s, "command"));
    Json args = Json::array();
    array(req(s, "args")).each([&](const NView& a) { args.push_back(std::string(str(a))); });
    out["args"] = std::move(args);
    out["env"] = name_values(req(s, "env"));
  }
  if (auto m = opt(s, "_meta")) out["_meta"] = m->json();
  return out;
}

std::optional<Json> parse(const OptStr& text) {
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The MCP server descriptions of `mcp_servers_json`, or nullopt when it is absent or not an array
// of server descriptions (ignored, as promised to the caller).
std::optional<Json> mcp_servers(const OptStr& mcp_servers_json) {
  auto servers = parse(mcp_servers_json);
  if (!servers) return std::nullopt;
  try {
    Json list = Json::array();
    array(NView(*servers)).each([&](const NView& s) { list.push_back(mcp_server(s)); });
    return list;
  } catch (const Undecodable&) {
  } catch (const Unknown&) {
  }
  return std::nullopt;
}

Json new_session_params(const std::string& cwd, const OptStr& meta_json, const OptStr& mcp_servers_json) {
  Json p = {{"cwd", cwd}, {"mcpServers", Json::array()}};
  if (auto m = parse(meta_json); m && m->is_object()) p["_meta"] = std::move(*m);
  if (auto servers = mcp_servers(mcp_servers_json)) p["mcpServers"] = std::move(*servers);
  return p;
}

Result<std::string, RpcError> read_new_session_result(const Json& result) {
  return decoding([&] { return std::string(req_str(object(NView(result)), "sessionId")); });
}

Json load_session_params(const std::string& session_id, const std::string& cwd, const OptStr& mcp_servers_json) {
  Json p = {{"cwd", cwd}, {"mcpServers", Json::array()}, {"sessionId", session_id}};
  if (auto servers = mcp_servers(mcp_servers_json)) p["mcpServers"] = std::move(*servers);
  return p;
}

Status<RpcError> check_optional_object_result(const Json& result) {
  if (result.is_object() || result.is_null()) return ok();
  return parse_error();
}

Json set_mode_params(const std::string& session_id, const std::string& mode_id) {
  return {{"modeId", mode_id}, {"sessionId", session_id}};
}

Json cancel_params(const std::string& session_id) { return {{"sessionId", session_id}}; }

Json fork_session_params(const std::string& session_id, const std::string& cwd, const OptStr& mcp_servers_json) {
  Json p = {{"cwd", cwd}, {"sessionId", session_id}, {"session_id", session_id}};
  if (auto servers = mcp_servers(mcp_servers_json)) p["mcpServers"] = std::move(*servers);
  return p;
}

Json resume_session_params(const std::string& session_id, const std::string& cwd, const OptStr& mcp_servers_json) {
  Json p = {{"cwd", cwd}, {"sessionId", session_id}, {"session_id", session_id}};
  if (auto servers = mcp_servers(mcp_servers_json)) p["mcpServers"] = std::move(*servers);
  return p;
}

Json set_config_option_params(const std::string& session_id, const std::string& config_id, const std::string& value) {
  return {{"configId", config_id}, {"config_id", config_id}, {"sessionId", session_id}, {"session_id", session_id},
          {"value", value}};
}

std::string read_fork_session_result(const Json& result) {
  if (!result.is_object()) return {};
  // The free-form request's own spelling first; the protocol's camelCase serves results without it.
  for (const char* name : {"session_id", "sessionId"}) {
    auto it = result.find(name);
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// ---------------------------------------------------------------- prompts

rpc::Connection::ParamsText prompt_params(const std::string& session_id, const std::string& text,
                                          const OptStr& content_json) {
  json::Out out;
  out += "{\"prompt\":";
  bool typed = false;
  if (auto blocks = parse(content_json)) {
    try {
      map::record_array(out, NView(*blocks), map::content_block<NView>);
      typed = true;
    } catch (const Undecodable&) {
    } catch (const Unknown&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  if (!typed) {
    // A string that is not UTF-8 cannot be written as JSON: nothing, and the request fails.
    if (!text::valid_utf8(text) || !text::valid_utf8(session_id)) return {};
    out.clear();
    out += "{\"prompt\":[{\"text\":";
    json::write_string(out, text);
    out += ",\"type\":\"text\"}]";
  }
  out += ",\"sessionId\":";
  if (typed && !text::valid_utf8(session_id)) return {};
  json::write_string(out, session_id);
  out.push_back('}');
  return {std::string(out.view())};
}

Result<std::string, RpcError> read_prompt_result(const Json& result) {
  return decoding([&] { return stop_reason_name(req_str(object(NView(result)), "stopReason")); });
}

OptStr read_prompt_usage(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("usage");
  if (it == result.end() || !it->is_object()) return std::nullopt;
  try {
    return rpc::dump(*it);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8: no usage rather than a broken one
  }
}

// ---------------------------------------------------------------- permission requests

Result<PermissionQuery, RpcError> read_permission_request(const Json& params) {
  return decoding([&] {
    auto p = object(NView(params));
    PermissionQuery q;
    q.session_id = req_str(p, "sessionId");
    NView call_view = req(p, "toolCall");
    auto call = object(call_view);
    ev::ToolProgress seen;
    map::tool_progress(seen, call);  // validates the tool call update
    q.tool_content = std::move(seen.content);
    q.tool_locations = std::move(seen.locations);
    q.tool_call_json = rpc::dump(call_view.json());
    q.tool_use_id = req_str(call, "toolCallId");
    q.tool_name = opt_str(call, "title").value_or("");
    if (auto kind = opt_str(call, "kind")) q.tool_kind = map::tool_kind_name(*kind);
    auto raw = opt(call, "rawInput");
    q.tool_input = raw ? rpc::dump(raw->json()) : "{}";
    array(req(p, "options")).each([&](const NView& ov) {
      auto o = object(ov);
      q.options.push_back(
          {std::string(req_str(o, "optionId")),
           std::string(one_of(req(o, "kind"), {"allow_once", "allow_always", "reject_once", "reject_always"})),
           std::string(req_str(o, "name"))});
    });
    return q;
  });
}

Json permission_answer(const PermissionQuery& q, bool denied, Denial style) {
  auto first = [&](std::initializer_list<const char*> kinds) -> const PermissionOption* {
    for (const char* kind : kinds)
      for (const auto& o : q.options)
        if (o.kind == kind) return &o;
    return nullptr;
  };
  const PermissionOption* chosen = nullptr;
  if (!denied) {
    // The first allow option in the agent's order, whichever of the two kinds it is.
    for (const auto& o : q.options) {
      if (o.kind == "allow_once" || o.kind == "allow_always") {
        chosen = &o;
        break;
      }
    }
    if (!chosen && !q.options.empty()) chosen = &q.options.front();
  } else if (style == Denial::Reject) {
    // Only this call is refused: "once" before "always", whatever the agent's order.
    chosen = first({"reject_once", "reject_always"});
  }
  if (!chosen) return {{"outcome", {{"outcome", "cancelled"}}}};
  return {{"outcome", {{"optionId", chosen->option_id}, {"outcome", "selected"}}}};
}

Json permission_answer(const PermissionQuery& q, const PermissionDecision& d, Denial style) {
  auto selected = [](const PermissionOption& o) -> Json {
    return {{"outcome", {{"optionId", o.option_id}, {"outcome", "selected"}}}};
  };
  if (d.option_id) {
    for (const auto& o : q.options)
      if (o.option_id == *d.option_id) return selected(o);
  }
  if (d.always) {
    const char* kinds[2] = {d.denied ? "reject_always" : "allow_always", d.denied ? "reject_once" : "allow_once"};
    for (const char* kind : kinds)
      for (const auto& o : q.options)
        if (o.kind == kind) return selected(o);
  }
  return permission_answer(q, d.denied, style);
}

}  // namespace palisk::acp

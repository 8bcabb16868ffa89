// The whole way of an agent's lines to the reader of the update stream: a connected client (the
// real connect(), background task, channel and handlers) whose agent's two pipes the target
// writes and reads itself. Each input is one prompt turn of one session: the agent's lines,
// made from the input three bytes a line, mix updates of every kind, each with a marker of its
// own, with lines the client must refuse, written in pieces cut where the input says (a piece
// marked so is read by the channel alone), then the prompt's answer. What the reader of the
// stream gets (take_item, as the binding takes it) is checked against what each line is:
//   - an update the client reads (text, thought and user chunks in several spellings, escapes,
//     a member given twice, a block with `_meta`, tool calls and their end, a plan, a mode,
//     another session's text, an extension notification): its items come out once, in order,
//     with their content, tagged with their session and the turn;
//   - an update of a kind, or holding a value (a tool status), the client does not know: one
//     Other item, the update whole;
//   - a line the channel cannot read (a number beyond double range anywhere, nesting past the
//     limit, a lone surrogate escape, not JSON, two messages, not an object, not JSON-RPC, too
//     long): nothing comes out, the agent is answered with one parse error, and the
//     connection's count of dropped lines grows by one, with the reason of the latest;
//   - a line the turn has nothing to do with (an answer nobody waits for, an unknown method):
//     nothing comes out; an unknown method is answered "Method not found";
//   - a line that ends the connection (invalid UTF-8; members of the wrong type or missing,
//     which the update handler fails on): what came before it comes out, then the end of the
//     stream, with the reason kept; the next input connects again.
// The agent's answers come in the order of its lines, and nothing else. Every wait is bounded:
// a hang is reported as a broken property. The agent is a process that does nothing itself
// (its pipes are reached through /proc), started once and kept while its connection lasts.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/client_core.hpp"
#include "core/rpc.hpp"
#include "core/rpc_lines.hpp"
#include "fuzz_check.hpp"
#include "fuzz_updates.hpp"

namespace {

using namespace palisk;
using rpc::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);
const char* const kSession = "sess_f";
const char* const kAway = "sess_away";
// The agent: a process that reads and writes nothing itself.
const char* const kAgentArg = "2147483647";

// ---- running the client's coroutines from the fuzzer's thread

template <class T>
T await(rt::awaitable<T> aw, const char* what) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto task = [](rt::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> rt::awaitable<void> {
    T r = co_await std::move(aw);
    p->set_value(std::move(r));
  };
  asio::co_spawn(rt::new_strand(), task(std::move(aw), p), asio::detached);
  if (f.wait_for(kWait) != std::future_status::ready) fuzz::fail("the client did not finish within 10 s", what);
  return f.get();
}

// ---- the agent's end of the two pipes

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// The children of this process that run the agent's command.
std::set<pid_t> agent_children() {
  std::set<pid_t> out;
  std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (!d) fuzz::fail("cannot read /proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name, stat, cmdline;
    if (!read_file(dir + "/stat", stat) || !read_file(dir + "/cmdline", cmdline)) continue;
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && cmdline == std::string("sleep") + '\0' + kAgentArg + '\0')
      out.insert(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

class Peer {
 public:
  // The agent started since `before` was taken: its stdin to read, its stdout to write.
  explicit Peer(const std::set<pid_t>& before) {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      for (pid_t p : agent_children())
        if (!before.count(p)) pid_ = p;
      if (pid_ > 0) break;
      if (Clock::now() > deadline) fuzz::fail("the agent did not start within 10 s");
      ::usleep(200);
    }
    std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
    in_ = ::open((dir + "0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    out_ = ::open((dir + "1").c_str(), O_WRONLY | O_CLOEXEC);
    fuzz::check(in_ >= 0 && out_ >= 0, "cannot open the agent's pipes through /proc");
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    ::close(in_);
    ::close(out_);
  }

  // The next line the client wrote; fails after kWait.
  std::string line(const char* waiting_for) {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) fuzz::fail("the client wrote nothing within 10 s", waiting_for);
      pollfd p{in_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
      char chunk[65536];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // A request of the client's (checked to be `method`): its id.
  std::string request(const char* method) {
    std::string l = line(method);
    Json j = Json::parse(l, nullptr, false);
    fuzz::check(j.is_object() && j.value("method", "") == method && j.contains("id") && j["id"].is_string(),
                "the client wrote another request than expected", l);
    return j["id"].get<std::string>();
  }
  // Writes all of `bytes` (the agent's output).
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(out_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      fuzz::check(n > 0, "cannot write the agent's output");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the channel has read everything written so far, so that what is written next
  // comes in a read of its own.
  void drained() {
    auto deadline = Clock::now() + kWait;
    for (int spins = 0;; ++spins) {
      int n = 0;
      fuzz::check(::ioctl(out_, FIONREAD, &n) == 0, "FIONREAD failed on the agent's output");
      if (n == 0) return;
      if (Clock::now() > deadline) fuzz::fail("the channel stopped reading the agent's output");
      if (spins < 64) ::sched_yield();
      else ::usleep(20);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;  // what was read of the client's lines and not taken yet
};

// ---- one connected client, kept from input to input while its connection lasts

struct Connected {
  std::shared_ptr<client::Client> client;
  std::unique_ptr<Peer> peer;
  std::uint64_t dropped = 0;  // the connection's count of dropped lines so far
};

std::unique_ptr<Connected> connect_agent() {
  auto out = std::make_unique<Connected>();
  AgentConfig config;
  config.command = {"sleep", kAgentArg};
  config.timeout_secs = 10;
  out->client = std::make_shared<client::Client>(config, nullptr);
  std::set<pid_t> before = agent_children();
  auto p = std::make_shared<std::promise<Result<CapabilitiesData>>>();
  auto f = p->get_future();
  auto task = [](std::shared_ptr<client::Client> c,
                 std::shared_ptr<std::promise<Result<CapabilitiesData>>> p) -> rt::awaitable<void> {
    auto r = co_await client::connect(std::move(c));
    p->set_value(std::move(r));
  };
  asio::co_spawn(rt::new_strand(), task(out->client, p), asio::detached);
  out->peer = std::make_unique<Peer>(before);
  std::string id = out->peer->request("initialize");
  out->peer->write(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"protocolVersion":1}})" "\n");
  if (f.wait_for(kWait) != std::future_status::ready) fuzz::fail("connect() did not finish within 10 s");
  auto r = f.get();
  fuzz::check(r.ok(), "connect() failed", r.ok() ? "" : r.error().display());

  auto session = std::make_shared<std::promise<Result<std::string>>>();
  auto sf = session->get_future();
  auto open = [](std::shared_ptr<client::Client> c,
                 std::shared_ptr<std::promise<Result<std::string>>> p) -> rt::awaitable<void> {
    auto r = co_await client::new_session(std::move(c), std::string("/"), std::nullopt, std::nullopt);
    p->set_value(std::move(r));
  };
  asio::co_spawn(rt::new_strand(), open(out->client, session), asio::detached);
  id = out->peer->request("session/new");
  out->peer->write(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"sessionId":")" + kSession + "\"}}\n");
  if (sf.wait_for(kWait) != std::future_status::ready) fuzz::fail("new_session() did not finish within 10 s");
  auto s = sf.get();
  fuzz::check(s.ok() && s.value() == kSession, "new_session() failed");
  return out;
}

void disconnect(std::unique_ptr<Connected>& c) {
  if (!c) return;
  auto r = await(client::disconnect(c->client), "disconnect()");
  (void)r;
  c.reset();
}

// ---- the agent's lines, made from the input

// What a line is to the client.
enum class Fate {
  Kept,     // read: its items come out
  Dropped,  // cannot be read: answered with a parse error, counted
  Long,     // longer than the channel reads: answered with a parse error, counted
  Answered, // an unknown method: answered with "Method not found"
  Ignored,  // an answer nobody waits for
  Ends,     // ends the connection
};

struct Line {
  std::string text;  // without its line end
  Fate fate = Fate::Kept;
  std::vector<SessionUpdateData> items;
  std::string session = kSession;  // of its items ("" for none)
  std::string why;                 // Dropped: how the reason begins; Ends: what the channel's error says
  std::optional<rpc::RpcId> id;    // Answered: the id of the request (none: a notification)
  std::size_t long_size = 0;       // Long: the length of the line
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return i_ >= n_; }
  std::uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }

 private:
  const std::uint8_t* p_;
  std::size_t n_, i_ = 0;
};

std::string update_line(std::string_view update, std::string_view sid = kSession, std::string_view more = "") {
  return std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") + std::string(sid) +
         R"(","update":)" + std::string(update) + std::string(more) + "}}";
}

std::string chunk(std::string_view kind, std::string_view text_json, std::string_view more = "") {
  return std::string(R"({"sessionUpdate":")") + std::string(kind) + R"(","content":{"type":"text","text":)" +
         std::string(text_json) + "}" + std::string(more) + "}";
}

std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }

SessionUpdateData item(UpdateKind kind) {
  SessionUpdateData d;
  d.kind = kind;
  return d;
}

SessionUpdateData text_item(UpdateKind kind, std::string text) {
  SessionUpdateData d = item(kind);
  d.text = std::move(text);
  return d;
}

Line kept(std::string text, std::vector<SessionUpdateData> items, std::string session = kSession) {
  Line l;
  l.text = std::move(text);
  l.items = std::move(items);
  l.session = std::move(session);
  return l;
}

// A line that is Dropped or Ends, for the reason `why`.
Line refused(Fate fate, std::string text, std::string why) {
  Line l;
  l.text = std::move(text);
  l.fate = fate;
  l.why = std::move(why);
  return l;
}

Line dropped(std::string text, std::string why) { return refused(Fate::Dropped, std::move(text), std::move(why)); }
Line ends(std::string text, std::string why) { return refused(Fate::Ends, std::move(text), std::move(why)); }

// An update the client reads, with marker `m`; `arg` picks among its spellings.
Line valid(std::uint8_t kind, std::uint8_t arg, const std::string& m) {
  switch (kind % 14) {
    case 0:  // streamed text in the spelling taken without the parser
      return kept(update_line(chunk("agent_message_chunk", json_string(m))), {text_item(UpdateKind::TextDelta, m)});
    case 1:
      return kept(update_line(chunk("agent_thought_chunk", json_string(m), R"(,"messageId":"id-)" + m + "\"")),
                  {text_item(UpdateKind::ThoughtDelta, m)});
    case 2:  // members in another order, with blanks: through the parser
      return kept(R"({ "params" : { "update" : { "content" : { "text" : ")" + m +
                      R"(", "type" : "text" }, "sessionUpdate" : "user_message_chunk" }, "sessionId" : ")" +
                      kSession + R"(" }, "method" : "session/update", "jsonrpc" : "2.0" })",
                  {text_item(UpdateKind::UserMessage, m)});
    case 3: {  // escapes in the text
      static const std::pair<const char*, const char*> escapes[] = {
          {R"(\n)", "\n"}, {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\u00e9)", "\xc3\xa9"},
          {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"}, {R"(\/)", "/"}, {R"(\u0000)", ""},
          {R"(\t)", "\t"}};
      auto& [wire, text] = escapes[arg % 8];
      std::string t = arg % 8 == 6 ? m + std::string(1, '\0') : m + text;
      return kept(update_line(chunk("agent_message_chunk", json_string(m + wire))), {text_item(UpdateKind::TextDelta, t)});
    }
    case 4: {
      SessionUpdateData d = item(UpdateKind::ToolUseStart);
      d.tool_use_id = m;
      d.tool_name = "t " + m;
      d.tool_input = R"({"k":")" + m + "\"}";
      d.tool_kind = "Read";
      d.tool_status = "Pending";
      return kept(update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + m + R"(","title":"t )" + m +
                              R"(","kind":"read","status":"pending","rawInput":{"k":")" + m + "\"}}"),
                  {d});
    }
    case 5: {  // a tool call's last update: its progress, then its end
      SessionUpdateData p = item(UpdateKind::ToolUseUpdate);
      p.tool_use_id = m;
      p.tool_status = arg % 2 ? "Completed" : "Failed";
      SessionUpdateData e = item(UpdateKind::ToolUseEnd);
      e.tool_use_id = m;
      return kept(update_line(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + m + R"(","status":")" +
                              (arg % 2 ? "completed" : "failed") + "\"}"),
                  {p, e});
    }
    case 6: {
      std::string entries = R"([{"content":")" + m + R"(","priority":"high","status":"pending"}])";
      SessionUpdateData d = item(UpdateKind::Plan);
      d.plan_json = entries;
      return kept(update_line(R"({"sessionUpdate":"plan","entries":)" + entries + "}"), {d});
    }
    case 7: {
      SessionUpdateData d = item(UpdateKind::ModeChange);
      d.mode_id = m;
      return kept(update_line(R"({"sessionUpdate":"current_mode_update","currentModeId":")" + m + "\"}"), {d});
    }
    case 8: {  // a kind this client does not know: passed on whole
      SessionUpdateData d = item(UpdateKind::Other);
      d.update_type = "future_kind";
      d.update_json = R"({"marker":")" + m + R"(","sessionUpdate":"future_kind"})";
      return kept(update_line(R"({"sessionUpdate":"future_kind","marker":")" + m + "\"}"), {d});
    }
    case 9: {  // a value this client does not know: the update passed on whole
      SessionUpdateData d = item(UpdateKind::Other);
      d.update_type = "tool_call";
      d.update_json = R"({"sessionUpdate":"tool_call","status":"paused","title":"t","toolCallId":")" + m + "\"}";
      return kept(update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + m + R"(","title":"t","status":"paused"})"),
                  {d});
    }
    case 10:  // a member given twice reads as its last occurrence
      return kept(update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"junk","text":")" +
                              m + "\"}}"),
                  {text_item(UpdateKind::TextDelta, m)});
    case 11: {  // an extension notification
      SessionUpdateData d = item(UpdateKind::RateLimit);
      d.rate_limit_json = R"({"method":"fz/)" + m + R"(","params":{"m":")" + m + "\"}}";
      return kept(R"({"jsonrpc":"2.0","method":"_fz/)" + m + R"(","params":{"m":")" + m + "\"}}", {d}, "");
    }
    case 12:  // another session's text, in the middle of this session's turn
      return kept(update_line(chunk("agent_message_chunk", json_string(m)), kAway), {text_item(UpdateKind::TextDelta, m)},
                  kAway);
    default: {  // a block with `_meta`: the block comes with its text
      std::string block = R"({"type":"text","text":")" + m + R"(","_meta":{"a":[1,2.5,null,true,"x"]}})";
      SessionUpdateData d = text_item(UpdateKind::TextDelta, m);
      d.content_json = block;
      return kept(update_line(R"({"sessionUpdate":"agent_message_chunk","content":)" + block + "}"), {d});
    }
  }
}

// A line the client cannot read (or, for nesting within the limit, can), with marker `m`.
Line hostile(std::uint8_t kind, std::uint8_t arg, const std::string& m, bool long_ok) {
  const std::string text = update_line(chunk("agent_message_chunk", json_string(m)));
  switch (kind % 11) {
    case 0: {  // a number beyond double range, somewhere
      static const char* const numbers[] = {"1e400", "-1e400", "1E309", "123e99999"};
      std::string x = numbers[arg % 4];
      switch ((arg / 4) % 4) {
        case 0: return dropped(update_line(chunk("agent_message_chunk", json_string(m), R"(,"_meta":{"x":)" + x + "}")), "not JSON");
        case 1: return dropped(update_line(chunk("agent_message_chunk", json_string(m)), kSession, R"(,"_meta":)" + x), "not JSON");
        case 2: return dropped(R"({"jsonrpc":"2.0","x":)" + x + "," + text.substr(17), "not JSON");
        default:
          return dropped(update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + m + R"(","title":"t","rawInput":[)" + x + "]}"),
                         "not JSON");
      }
    }
    case 1: {  // nesting about the limit (the line's own three levels, then k arrays)
      int k = 230 + arg % 40;
      std::string deep = std::string(static_cast<std::size_t>(k), '[') + std::string(static_cast<std::size_t>(k), ']');
      std::string l = update_line(chunk("agent_message_chunk", json_string(m), R"(,"_meta":)" + deep));
      if (3 + k > 256) return dropped(l, "nesting deeper than 256");
      return kept(l, {text_item(UpdateKind::TextDelta, m)});
    }
    case 2: {  // a lone surrogate escape
      static const char* const lone[] = {R"(\ud800)", R"(\udfff)", R"(\ud800\u0041)", R"(\udc00\ud800)"};
      return dropped(update_line(chunk("agent_message_chunk", json_string(m + lone[arg % 4]))), "not JSON");
    }
    case 3:  // cut short
      return dropped(text.substr(0, arg % text.size()), "not JSON");
    case 4:
      return dropped(std::string(arg % 4, ' '), "not JSON");
    case 5:  // a batch, or a scalar
      return dropped(arg % 2 ? "[" + text + "]" : std::to_string(arg), "not a JSON object");
    case 6:  // an id no call can have, or a version that is no string
      return dropped(arg % 2 ? R"({"id":-1,)" + text.substr(1) : R"({"jsonrpc":2,)" + text.substr(17),
                     "not a JSON-RPC message");
    case 7:  // two messages on one line
      return dropped(text + text, "not JSON");
    case 8: {  // longer than the channel reads (see run_turn), or a member too many
      if (!long_ok) return dropped(text.substr(0, text.size() - 1) + ",}", "not JSON");
      Line l;
      l.fate = Fate::Long;
      l.long_size = rpc::max_line_length + 1 + arg;
      return l;
    }
    case 9: {  // not UTF-8: ends the reading
      static const char* const bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
      return ends(update_line(chunk("agent_message_chunk", json_string(m + bad[arg % 5]))), "agent output is not valid UTF-8");
    }
    default: {  // members of the wrong type, or missing: the handler fails and the channel stops
      static const char* const updates[] = {
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}})",
          R"({"sessionUpdate":"agent_message_chunk"})",
          R"({"sessionUpdate":"tool_call","toolCallId":null,"title":"t"})",
          R"({"sessionUpdate":"plan","entries":{}})",
          R"({"sessionUpdate":"usage_update","used":18446744073709551616,"size":1})",
          R"({"sessionUpdate":7})",
      };
      if (arg % 8 == 6)
        return ends(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":7,"update":)" +
                        chunk("agent_message_chunk", json_string(m)) + "}}",
                    "Parse error");
      if (arg % 8 == 7) return ends(R"({"jsonrpc":"2.0","method":"session/update","params":[")" + m + "\"]}", "Parse error");
      return ends(update_line(updates[arg % 6]), "Parse error");
    }
  }
}

// A line that is neither an update nor refused.
Line other(std::uint8_t kind, const std::string& m) {
  Line l;
  switch (kind % 4) {
    case 0:
      l.text = R"({"jsonrpc":"2.0","id":"nobody-)" + m + R"(","result":{}})";
      l.fate = Fate::Ignored;
      break;
    case 1:
      l.text = R"({"jsonrpc":"2.0","method":"fz/none","params":{"m":")" + m + "\"}}";
      l.fate = Fate::Answered;
      break;
    case 2:
      l.text = R"({"jsonrpc":"2.0","id":"req-)" + m + R"(","method":"fz/ask","params":{}})";
      l.fate = Fate::Answered;
      l.id = rpc::RpcId{std::string("req-") + m};
      break;
    default:  // an update sent as a request: no handler takes it
      l.text = R"({"jsonrpc":"2.0","id":)" + std::to_string(kind) + "," +
               update_line(chunk("agent_message_chunk", json_string(m))).substr(17);
      l.fate = Fate::Answered;
      l.id = rpc::RpcId{static_cast<std::uint64_t>(kind)};
      break;
  }
  return l;
}

// ---- one turn

std::unique_ptr<Connected> g_conn;

struct Piece {
  std::string bytes;
  bool alone = false;  // read by the channel apart from what follows
};

// Adds a line to the pieces of output. `cut`: from 0xe0 on, the line is cut (at the offset its
// low five bits give, in 32nds of the line) and what comes before the cut is read alone; from
// 0xc0, the line is the last of its piece, read alone; otherwise it goes on the current piece.
// (Each read alone costs a wait for the channel's reader: a few per turn.)
void write_line(const Line& l, std::string_view eol, std::uint8_t cut, std::vector<Piece>& pieces) {
  if (l.fate == Fate::Long) {
    pieces.push_back({std::string(l.long_size, 'x') + std::string(eol), true});
    return;
  }
  std::string bytes = l.text + std::string(eol);
  if (pieces.empty() || pieces.back().alone) pieces.push_back({});
  if (cut < 0xe0) {
    pieces.back().bytes += bytes;
    pieces.back().alone = cut >= 0xc0;
    return;
  }
  std::size_t at = (cut & 0x1f) * bytes.size() / 32;
  pieces.back().bytes += bytes.substr(0, at);
  pieces.back().alone = true;
  pieces.push_back({bytes.substr(at), false});
}

std::string show_item(const SessionUpdateData& d, const std::string& session) {
  return fuzz::show(d) + " @" + session;
}

void run_turn(const std::uint8_t* data, std::size_t size) {
  if (!g_conn) g_conn = connect_agent();
  Connected& conn = *g_conn;
  Peer& peer = *conn.peer;

  // The lines, up to the first that ends the connection.
  Input in(data, size);
  std::vector<Line> lines;
  std::vector<std::uint8_t> cuts;
  std::vector<bool> crlf;
  while (!in.empty() && lines.size() < 160) {
    std::uint8_t op = in.byte(), arg = in.byte(), cut = in.byte();
    std::string m = "m" + std::to_string(lines.size());
    Line l;
    if (op < 144) l = valid(op, arg, m);
    // A line too long to read costs 32 MiB of output, and most of the time of an input that has
    // one: only short inputs have one (at most four lines), so that they stay rare.
    else if (op < 240) l = hostile(op, arg, m, size <= 12 && lines.empty());
    else l = other(op, m);
    lines.push_back(std::move(l));
    cuts.push_back(cut);
    crlf.push_back(arg & 0x80);
    if (lines.back().fate == Fate::Ends) break;
  }
  bool ending = !lines.empty() && lines.back().fate == Fate::Ends;

  // The turn, then the agent's output in pieces.
  std::uint64_t turn = conn.client->next_turn.load();
  auto sent = await(client::send_prompt(conn.client, "q", std::string(kSession), std::nullopt), "send_prompt()");
  fuzz::check(sent.ok(), "send_prompt() failed", sent.ok() ? "" : sent.error().display());
  std::string prompt_id = peer.request("session/prompt");
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < lines.size(); ++i) write_line(lines[i], crlf[i] ? "\r\n" : "\n", cuts[i], pieces);
  if (!ending) {
    if (pieces.empty() || pieces.back().alone) pieces.push_back({});
    pieces.back().bytes += R"({"jsonrpc":"2.0","id":")" + prompt_id + R"(","result":{"stopReason":"end_turn"}})" "\n";
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    peer.write(pieces[i].bytes);
    if (pieces[i].alone && i + 1 < pieces.size()) peer.drained();
  }

  // What the reader of the stream gets.
  std::vector<std::string> want, got;
  std::size_t drops = 0, answers = 0;
  std::string last_why;
  for (const Line& l : lines) {
    for (const auto& d : l.items) want.push_back(show_item(d, l.session));
    if (l.fate == Fate::Dropped || l.fate == Fate::Long) {
      ++drops;
      last_why = l.fate == Fate::Long ? "" : l.why;
    }
  }
  bool ended = false;
  for (;;) {
    std::optional<Result<client::UpdateTicket>> ready = client::try_ready_update(*conn.client);
    if (!ready) ready.emplace(await(client::ready_update(conn.client), "ready_update()"));
    fuzz::check(ready->ok(), "the update stream failed", ready->ok() ? "" : ready->error().display());
    client::Taken t = client::take_item(*conn.client, ready->value());
    if (t.item) {
      fuzz::check(t.item->turn == turn, "an update tagged with another turn");
      std::string session = t.item->session ? *t.item->session : "";
      got.push_back(show_item(acp::to_session_update(std::move(t.item->event)), session));
      fuzz::check(got.size() <= want.size(), "more updates than the lines hold", got.back());
      continue;
    }
    fuzz::check(t.other.ok(), "the turn failed", t.other.ok() ? "" : t.other.error().display());
    if (!t.other.value()) {  // the end of the stream
      ended = true;
      break;
    }
    const SessionUpdateData& done = *t.other.value();
    fuzz::check(done.kind == UpdateKind::Done && done.stop_reason == "EndTurn", "the turn ended otherwise",
                fuzz::show(done));
    break;
  }
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
    fuzz::check(got[i] == want[i], "an update came out changed, out of order or in another's place",
                "got " + got[i] + "\nwant " + want[i]);
  fuzz::check(got.size() == want.size(), "an update was lost",
              want.size() > got.size() ? want[got.size()] : std::string());

  // Every line that could not be read is counted, once.
  auto [count, why] = client::dropped_lines(*conn.client);
  fuzz::check(count - conn.dropped == drops, "dropped lines miscounted",
              std::to_string(count - conn.dropped) + " counted, " + std::to_string(drops) + " dropped");
  if (drops && !last_why.empty())
    fuzz::check(why.rfind(last_why, 0) == 0, "the reason of the latest dropped line", why + " (want " + last_why + ")");
  conn.dropped = count;

  if (ending) {
    fuzz::check(ended, "a line that ends the connection did not end it");
    OptStr error = client::channel_error(*conn.client);
    fuzz::check(error && error->find(lines.back().why) != std::string::npos, "the connection ended for another reason",
                error ? *error : "(no reason)");
    disconnect(g_conn);
    return;
  }
  fuzz::check(!ended, "the connection ended", client::channel_error(*conn.client).value_or(""));
  // And answered: a parse error for each line dropped, "Method not found" for each unknown
  // method, in the order of the lines; nothing else.
  for (const Line& l : lines) {
    std::string want_line;
    if (l.fate == Fate::Dropped || l.fate == Fate::Long)
      want_line = rpc::detail::error_line(rpc::RpcError::from_code(rpc::code::parse_error), std::nullopt);
    else if (l.fate == Fate::Answered)
      want_line = rpc::detail::error_line(rpc::RpcError::from_code(rpc::code::method_not_found), l.id);
    else
      continue;
    ++answers;
    std::string answer = peer.line("the client's answer to a line");
    fuzz::check(answer == want_line, "the client answered a line otherwise", answer + "\nwant " + want_line);
  }
  (void)answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_turn(data, size);
  return 0;
}

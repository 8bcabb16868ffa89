// The JSON-RPC 2.0 channel to one agent: newline-framed compact JSON over the agent's stdin and
// stdout, UUID v4 string ids for our requests, a pending-call table keyed by JSON id, handlers
// offered each incoming request or notification in order, strict one-at-a-time dispatch in
// arrival order, and the rule that the first activity to finish stops the whole channel.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/transport.hpp"

namespace palisk::json {
class SView;
}

namespace palisk::rpc {

// Generic JSON: object members sorted by name (byte order) at every depth.
using Json = nlohmann::json;

namespace code {
inline constexpr std::int32_t parse_error = -32700;
inline constexpr std::int32_t invalid_request = -32600;
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal_error = -32603;
inline constexpr std::int32_t request_cancelled = -32800;
inline constexpr std::int32_t auth_required = -32000;
inline constexpr std::int32_t resource_not_found = -32002;
}  // namespace code

struct RpcError {
  std::int32_t code = code::internal_error;
  std::string message;
  std::optional<Json> data;  // a present null is kept (it shows in the display text)
  Reason reason = Reason::None;  // set by the channel itself (Unanswered), never by a peer

  // An error made from a code, with the channel's own text for it ("Parse error", ...).
  static RpcError from_code(std::int32_t code, std::optional<Json> data = std::nullopt);
  // The message (or the code in decimal when the message is empty), then, when data is
  // present, ": " and the data as JSON indented by two spaces.
  std::string display() const;
};

// Request id: string, unsigned 64-bit integer, or null.
struct RpcId {
  std::variant<std::monostate, std::uint64_t, std::string> value;
  Json to_json() const;
};

// The answering end of one incoming request. Answer exactly once; an answer after the channel's
// outgoing side has stopped fails with -32000 "send failed because receiver is gone".
class Responder {
 public:
  Status<RpcError> respond(Result<Json, RpcError> answer);
  const RpcId& id() const { return id_; }

 private:
  friend class Channel;
  friend class Connection;
  struct Out;
  Responder(RpcId id, std::shared_ptr<Out> out) : id_(std::move(id)), out_(std::move(out)) {}
  RpcId id_;
  std::shared_ptr<Out> out_;
};

// A line of the agent's as the reader offers it to the first handler, before any other reading:
// its text, and, when the handler asks, the notification it holds as the reader's parser reads
// it (parsed once, with the other lines of its read; see LineRun in rpc.cpp).
class Line {
 public:
  using Read = bool (*)(void* reader, std::string_view text, std::string_view& method, json::SView& params);
  Line(std::string_view text, Read read, void* reader) : text_(text), read_(read), reader_(reader) {}
  // The line without its line feed (and without a carriage return before it).
  std::string_view text() const { return text_; }
  // The method and params of the notification the line holds, when its params is an object;
  // false for anything else (a request, an answer, other params, a line the parser refuses),
  // which the handler leaves to the general way. The params last while the line is handled.
  // Asked once per line (a second call returns false).
  bool notification(std::string_view& method, json::SView& params);

 private:
  std::string_view text_;
  Read read_;
  void* reader_;
  bool asked_ = false;
};

// One entry of the ordered handler list. Each message goes, decoded, to the first handler that
// claims it (handle); before that, the first handler of the list is offered every line as it
// was read (take), and may take it there: by its bytes, or as the reader's parser read it.
class Handler {
 public:
  virtual ~Handler() = default;
  // Offered an incoming request (`is_request`) or notification: true claims it.
  virtual bool claims(std::string_view method, bool is_request) const = 0;
  // Handles a claimed message; `params` is JSON null when the message had none, and `raw_params`
  // is the params member's text as received (empty when absent). A request comes with its
  // responder, which must be answered exactly once. An error stops the whole channel; nothing is
  // written back for the message.
  virtual rt::awaitable<Status<RpcError>> handle(std::string method, Json params, std::string raw_params,
                                                 std::optional<Responder> responder) = 0;

  // The reader's own entry, for the first handler: a line it takes here is read once and never
  // built into a general JSON value. It must take only lines that it would claim. Unsupported:
  // not taken (the default), and the line goes the general way. Done: handled, with `out` as
  // handle() would have returned it. Wait: taken, and finish_fast() completes it (a full queue,
  // say).
  enum class Fast { Unsupported, Done, Wait };
  virtual Fast take(Line& line, Status<RpcError>& out);
  virtual rt::awaitable<Status<RpcError>> finish_fast();
  // Called whenever the reader is about to wait (for the agent's output or for a handler) and
  // before it handles a message the general way: what the handler has taken since the last call
  // is handed over now, with one wake-up. False when some of it waits for room: the reader then
  // waits on finish_fast() before it goes on, so that nothing taken the fast way is overtaken.
  virtual bool flush() { return true; }
  // Whether take() reads the line by its bytes alone, without the parser: such lines are left
  // out of the parse of their read's lines (only a hint for speed: a line it takes either way,
  // or leaves, still reads as it would alone).
  virtual bool takes_raw(std::string_view line) const;
};

// Where a channel records every line it sends and receives (JSON Lines: a monotonic time in
// seconds, the direction, the line's text). The file is written by a thread of its own, so
// recording costs the channel a copy of the line and never waits for the disk.
class TraceSink {
 public:
  // Opens the file, created private to this user (0600) and never through a symlink at its
  // name; an existing file is truncated when `overwrite`, else refused (EEXIST). nullptr with
  // `error` set to the errno when it cannot be opened.
  static std::shared_ptr<TraceSink> open(const std::string& path, bool overwrite, int& error);
  ~TraceSink();
  void record(bool sent, std::string_view line);
  // From now on, `secret` is written as "[redacted]" wherever a recorded line holds it.
  void redact(std::string secret);

 private:
  struct Impl;
  explicit TraceSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The prompt turn a request runs, for the request's answer to end: as the reader dispatches the
// answer, `running` goes from `turn` to 0 (unless it names another turn by then), so that what
// the agent writes after its answer is never taken as that turn's.
struct TurnMark {
  std::shared_ptr<std::atomic<std::uint64_t>> running;
  std::uint64_t turn = 0;
};

// What the channel's main work uses to talk to the agent. Cheap to copy; usable from any task.
class Connection {
 public:
  // Sends a request and waits for its answer. Fails with the internal error whose data is
  // "response to `<method>` never received: oneshot canceled" when the channel stops first.
  // A caller that stops waiting removes its entry from the pending table.
  rt::awaitable<Result<Json, RpcError>> request(std::string method, Json params);
  // request() in two steps: send() writes the request at once, from the calling thread (any
  // thread), and answer() waits for its answer. A Sent that is dropped unanswered removes its
  // entry from the pending table.
  class Sent;
  Sent send(std::string method, Json params, TurnMark mark = {});
  // The same with params already written as JSON text (an object; its writer vouches for it;
  // empty when it could not be written, and the request fails as for unwritable params).
  struct ParamsText {
    std::string text;
  };
  Sent send(std::string method, ParamsText params, TurnMark mark = {});
  static rt::awaitable<Result<Json, RpcError>> answer(Sent sent);
  // Queues a notification for writing.
  Status<RpcError> notify(std::string method, Json params);
  // How many calls wait for their answer now (diagnostics and tests).
  std::size_t pending() const;
  // Whether the channel has stopped (the agent's output ended, say): nothing more is written or
  // read, and the main work is about to be cancelled if it has not been already.
  bool stopped() const;

 private:
  friend class Channel;
  struct State;
  explicit Connection(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Sent send_line(std::string method, std::string id, std::string line, TurnMark mark);
  Sent unwritable(const std::string& method);
  std::shared_ptr<State> s_;
};

class Connection::Sent {
 public:
  Sent() = default;
  Sent(Sent&& o) noexcept { *this = std::move(o); }
  Sent& operator=(Sent&& o) noexcept;
  ~Sent() { forget(); }
  // Whether the channel had stopped already, so that nothing was written (answer() fails).
  bool refused() const { return refused_; }
  // The request's id as written ("" once nothing is pending under it).
  const std::string& id() const { return id_; }
  // The answer if the agent's has come already; nullopt leaves everything to answer().
  std::optional<Result<Json, RpcError>> try_answer() {
    if (failed_ || !rx_) return std::nullopt;
    return rx_->try_take_value();
  }
  // Has `e` notified when the answer comes (on the reader's thread, as answer() resumes); false
  // when there is nothing to wait for (the answer is there, or sending failed).
  bool notify_on_answer(rt::Event e) { return !failed_ && rx_ && rx_->notify_also(std::move(e)); }

 private:
  friend class Connection;
  void forget();
  std::shared_ptr<State> st_;
  std::string method_;
  std::string id_;  // empty once nothing is pending under it
  std::optional<rt::Oneshot<Result<Json, RpcError>>::Receiver> rx_;
  std::optional<Result<Json, RpcError>> failed_;  // sending failed: the answer
  bool refused_ = false;
};

using MainWork = std::function<rt::awaitable<Status<RpcError>>(Connection)>;

// The descriptor the channel reads the agent's output from, while it reads it, for a watcher that
// only wants to know when output arrives (an event loop that should be awake by the time the
// reader hands it what came). A watcher never reads from its copy: the reader alone does.
class OutputFd {
 public:
  // A copy of the descriptor (close-on-exec) that the caller owns, or -1 once the reader has
  // stopped (or before it starts). Any thread.
  int dup() const;

 private:
  friend class Channel;
  mutable std::mutex m_;
  int fd_ = -1;
};

// The lines of the agent's that the channel could not read and dropped (answering the agent with
// a parse error, as JSON-RPC asks): how many, and why the latest was. Any thread.
class DroppedLines {
 public:
  void note(std::string why) {
    std::lock_guard lk(m_);
    ++count_;
    last_ = std::move(why);
  }
  std::pair<std::uint64_t, std::string> get() const {
    std::lock_guard lk(m_);
    return {count_, last_};
  }

 private:
  mutable std::mutex m_;
  std::uint64_t count_ = 0;
  std::string last_;
};

// Runs the channel over the two pipes until the first of these finishes: the main work, the end
// of the agent's output (a normal end), a read or write failure, or a failing handler. Lines are
// dispatched by the reader itself, in order, as they are read; while a handler waits, nothing
// more is read, so at most one read buffer of the agent's output is held ahead of dispatch and a
// fast agent is slowed to the pace of its reader instead of filling memory. The end of the
// output and read failures count once every line read before them has been dispatched, so
// nothing the agent wrote before leaving is lost. The others are cancelled; queued outgoing
// messages are dropped; pending calls fail; both pipes are closed. Resolves to the result of the
// activity that finished first. (Result has no default value, so wrap the call in a coroutine
// returning void before handing it to co_spawn.)
// `output`, when given, offers the agent's output descriptor while the reader reads it;
// `dropped`, when given, counts the lines that could not be read.
rt::awaitable<Status<RpcError>> run(Pipe to_agent, Pipe from_agent, std::vector<std::shared_ptr<Handler>> handlers,
                                    MainWork main_work, std::shared_ptr<TraceSink> trace = nullptr,
                                    std::shared_ptr<OutputFd> output = nullptr,
                                    std::shared_ptr<DroppedLines> dropped = nullptr);

// The longest line the channel reads from the agent, in bytes without its line feed: room for
// whole files in a message, while a line in progress never holds more memory than this (it stays
// a little under 32 MiB so that, with the parser's padding, it fits a buffer of 32 MiB). The rest
// of a longer line is dropped as it arrives, never held, and the line counts as one that does not
// parse.
inline constexpr std::size_t max_line_length = (32u << 20) - 4096;

// True for the error of a call that the channel stopped before its answer came.
bool is_unanswered(const RpcError& e);

// Compact text of a generic JSON value (members sorted). Throws nlohmann::json::exception for
// strings that are not valid UTF-8.
std::string dump(const Json& j);

}  // namespace palisk::rpc

// Scripted-peer tests of the JSON-RPC channel: the channel runs on the runtime over two pipes
// while the test thread plays the agent with blocking, time-bounded reads and writes, asserting
// the exact lines on the wire. Every wait is bounded; a global alarm catches anything missed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <simdjson.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json_view.hpp"
#include "core/rpc.hpp"
#include "core/rpc_lines.hpp"

namespace {

using namespace palisk;
using rpc::Json;
using rpc::RpcError;
using Reply = Result<Json, RpcError>;
using Clock = std::chrono::steady_clock;

// Bound on every blocking wait the test thread makes through Log, Chan::conn, Chan::result and
// Chan's destructor. Peer's poll calls use a literal 5000 ms that matches it.
constexpr auto kWait = std::chrono::seconds(5);

// Thrown by check and check_eq and caught per case in main. A failed check ends only the current
// case, and its message becomes the text printed under FAIL.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing here unwinds the case, so any Chan it built runs its destructor: the destructor closes
// the agent's output and waits for the channel to stop before the next case starts.
void check(bool cond, const std::string& what) {
  if (!cond) throw Failure(what);
}
// The message puts both texts on their own indented lines under the label, e.g. "wire", then "got:
// x", then "want: y", so long JSON lines can be compared by eye.
void check_eq(const std::string& got, const std::string& want, const std::string& what) {
  if (got != want) throw Failure(what + "\n      got:  " + got + "\n      want: " + want);
}

// Renders an error as the single line the cases compare against: "err <code> <message>", then "
// data=<dump>" whenever data is present, even as null, then " (unanswered)" when
// rpc::is_unanswered holds. For example, {7, "main failed", 1} renders as "err 7 main failed
// data=1".
std::string show(const RpcError& e) {
  std::string s = "err " + std::to_string(e.code) + " " + e.message;
  if (e.data) s += " data=" + e.data->dump();
  if (rpc::is_unanswered(e)) s += " (unanswered)";
  return s;
}
// A successful reply shows as "ok " plus its dump, e.g. "ok null" or "ok 2". A failed one shows in
// the error form above.
std::string show(const Reply& r) { return r.ok() ? "ok " + r.value().dump() : show(r.error()); }
// A Status carries no value, so success is the bare word "ok".
std::string show(const Status<RpcError>& r) { return r.ok() ? "ok" : show(r.error()); }

// The exact line the channel writes for a line it cannot read. It has no id member, since none
// could be taken from the input.
const std::string kParseError = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
// `id` is inserted as JSON text, so callers pass quoted strings such as "\"sync\"" or bare numbers
// such as "7".
std::string not_found(const std::string& id) {
  return R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":)" + id + "}";
}
// The reply to an unclaimed notification: the same error as not_found, but without an id member.
const std::string kNotFoundNotification = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})";
// What show() gives for a call still waiting when the channel stops: internal error -32603, data
// naming the method, and the unanswered marker.
std::string never_received(const std::string& method) {
  return "err -32603 Internal error data=\"response to `" + method + "` never received: oneshot canceled\" (unanswered)";
}

// Things that happened on the channel's side, in the order they happened.
class Log {
 public:
  // Called from channel-side coroutines on other threads. The entry is pushed under the lock and
  // waiters are woken after it is released.
  void put(std::string s) {
    {
      std::lock_guard lk(m_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // Waits up to `wait` for an entry, or throws naming what was awaited. Entries leave oldest
  // first, so the log is consumed strictly in the order things happened.
  std::string take(const std::string& waiting_for, std::chrono::seconds wait = kWait) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, wait, [&] { return !items_.empty(); }))
      throw Failure("nothing logged within " + std::to_string(wait.count()) + " s while waiting for " + waiting_for);
    auto s = std::move(items_.front());
    items_.pop_front();
    return s;
  }
  // The very next entry must equal `want`. A different entry fails the case even if `want` would
  // follow it.
  void expect(const std::string& want, std::chrono::seconds wait = kWait) { check_eq(take(want, wait), want, "log"); }
  // Does not wait. It only means something once an earlier step (Peer::sync, a sleep,
  // Chan::result) ensures the channel has already done whatever it would have logged.
  void expect_quiet(const std::string& why) {
    std::lock_guard lk(m_);
    check(items_.empty(), why + ": unexpected log entry " + (items_.empty() ? "" : items_.front()));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Entries not yet taken, guarded by m_; cv_ is signalled after each put.
  std::deque<std::string> items_;
};

// The agent's end of the two pipes.
class Peer {
 public:
  // Peer owns two descriptors and closes them in its destructor, which is why copying is deleted.
  Peer() = default;
  Peer(const Peer&) = delete;
  // Takes ownership of both ends: to_channel is what the channel reads as agent output, and
  // from_channel is where the channel's writes arrive.
  void open(int to_channel, int from_channel) {
    out_ = to_channel;
    in_ = from_channel;
  }
  // Closing the output first gives the channel its end of input.
  ~Peer() {
    close_output();
    close_input();
  }

  // Loops because write may take only part of the bytes. Each round polls for writability for up
  // to 5 s, so a channel that stops reading fails the case instead of blocking the test. Since
  // SIGPIPE is ignored, writing to a closed reader fails here with the errno text.
  void send(std::string_view bytes) {
    check(out_ >= 0, "peer output already closed");
    while (!bytes.empty()) {
      pollfd p{out_, POLLOUT, 0};
      check(::poll(&p, 1, 5000) == 1, "channel did not read within 5 s");
      ssize_t n = ::write(out_, bytes.data(), bytes.size());
      check(n > 0, std::string("peer write failed: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The line feed is the only framing the channel uses between messages.
  void send_line(const std::string& line) { send(line + "\n"); }

  // The next line the channel wrote, without its line feed.
  std::string line() {
    // Serves complete lines from buf_ first and reads only when none is buffered. A read of 0
    // bytes is end of stream, and the failure message shows the partial line held.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (fill() == 0) throw Failure("end of stream while waiting for a line (have: " + buf_ + ")");
    }
  }
  // The whole line must match byte for byte, with key order, spacing and escapes included.
  void expect(const std::string& want) { check_eq(line(), want, "wire"); }
  // The channel closed the agent's input, with nothing more written.
  void expect_eof() {
    // Nothing may be buffered, and the next read must return 0. poll reports the closed writer as
    // ready, so this fails fast if the channel writes anything more, and waits up to 5 s
    // otherwise.
    check(buf_.empty() && fill() == 0, "expected end of stream, got: " + buf_);
  }
  // An unclaimed request round trip: every reply the lines sent before it deserved has been
  // read once this returns, so "no reply" is checked without sleeping.
  void sync() {
    // No handler in these cases claims "sync/probe", so the channel answers it with
    // method-not-found. Lines are handled in order, so any reply an earlier line drew arrives
    // first, and expect then fails on it. A stray or extra reply is caught this way.
    send_line(R"({"jsonrpc":"2.0","method":"sync/probe","id":"sync"})");
    expect(not_found("\"sync\""));
  }
  // std::exchange sets -1 before closing, so a later call or the destructor does nothing; cases
  // close early without double-closing.
  void close_output() {
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

 private:
  // One read of up to 64 KiB, appended to buf_, after a poll bounded at 5 s. It returns the byte
  // count, and 0 means the channel closed its end.
  std::size_t fill() {
    pollfd p{in_, POLLIN, 0};
    check(::poll(&p, 1, 5000) == 1, "nothing written by the channel within 5 s (have: " + buf_ + ")");
    char tmp[65536];
    ssize_t n = ::read(in_, tmp, sizeof tmp);
    check(n >= 0, std::string("peer read failed: ") + std::strerror(errno));
    buf_.append(tmp, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  // -1 means not opened or already closed; send refuses to run once out_ is -1.
  int out_ = -1;
  int in_ = -1;
  // Bytes read but not yet returned by line(); may end in a partial line.
  std::string buf_;
};

using HandleFn = std::function<rt::awaitable<Status<RpcError>>(std::string, Json, std::string,
                                                                 std::optional<rpc::Responder>)>;

// Builds an rpc::Handler from two lambdas: claim_ answers claims(), and fn_ runs handle(). It
// overrides only these two members.
class TestHandler : public rpc::Handler {
 public:
  TestHandler(std::function<bool(std::string_view, bool)> claim, HandleFn fn)
      : claim_(std::move(claim)), fn_(std::move(fn)) {}
  // is_request separates requests from notifications; the table shows that a line with "id":null
  // counts as a request.
  bool claims(std::string_view method, bool is_request) const override { return claim_(method, is_request); }
  rt::awaitable<Status<RpcError>> handle(std::string method, Json params, std::string raw,
                                         std::optional<rpc::Responder> responder) override {
    // The responder is present for requests and absent for notifications, as the "with responder"
    // log entries in the dispatch cases show.
    return fn_(std::move(method), std::move(params), std::move(raw), std::move(responder));
  }

 private:
  std::function<bool(std::string_view, bool)> claim_;
  HandleFn fn_;
};

// Claims notifications with the given method and logs "<method> <raw params>".
std::shared_ptr<rpc::Handler> logging(std::string method, std::shared_ptr<Log> log) {
  // Claims only notifications of exactly `method`. It logs the params text as the channel handed
  // it over, e.g. "n [0]", and returns ok so the channel goes on reading.
  return std::make_shared<TestHandler>(
      [method](std::string_view m, bool req) { return !req && m == method; },
      [log](std::string m, Json, std::string raw, std::optional<rpc::Responder>) -> rt::awaitable<Status<RpcError>> {
        log->put(m + " " + raw);
        co_return ok();
      });
}

// As logging(), but takes the lines the fast parser reads (an object for params) that way,
// logging "<method> fast <raw params>".
class FastLogging : public rpc::Handler {
 public:
  // The log shares its shape with logging(), except that a line taken the fast way carries the
  // word "fast".
  FastLogging(std::string method, std::shared_ptr<Log> log) : method_(std::move(method)), log_(std::move(log)) {}
  // Same claim rule as logging(): notifications of this one method only.
  bool claims(std::string_view method, bool is_request) const override { return !is_request && method == method_; }
  // The general path, reached for lines take() returned Unsupported on; its entries lack "fast",
  // e.g. "g [3]".
  rt::awaitable<Status<RpcError>> handle(std::string m, Json, std::string raw, std::optional<rpc::Responder>) override {
    log_->put(m + " " + raw);
    co_return ok();
  }
  // Lets the line read itself as a notification. A request, another method or params the fast
  // reading cannot give (such as an array) return Unsupported, which leaves the line to the
  // general path. `out` is never set, so a line taken here never fails.
  Fast take(rpc::Line& line, Status<RpcError>&) override {
    std::string_view m;
    json::SView params;
    if (!line.notification(m, params) || !claims(m, false)) return Fast::Unsupported;
    log_->put(std::string(m) + " fast " + json::compact(params));
    return Fast::Done;
  }

 private:
  std::string method_;
  std::shared_ptr<Log> log_;
};

// Takes "g" notifications the fast way and holds them, as a handler that queues in batches does:
// flush() hands over (logs) one held item per call and tells whether any are left; with three
// held, take() asks to be finished; finish_fast() hands over the rest. Params {"fail":true} fail
// the line. Lines that begin {"raw": are taken whole without the parser (and held alike), except
// those that also hold "decline", which takes_raw() says yes to but take() leaves to the parser.
class Gathering : public rpc::Handler {
 public:
  // Every hand-over goes to the shared log, so its order shows when the channel drained what was
  // held.
  explicit Gathering(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Only "g" notifications are claimed, so any other line reaching take() is returned Unsupported
  // unless it is taken raw.
  bool claims(std::string_view method, bool is_request) const override { return !is_request && method == "g"; }
  // Only a prefix test: the first seven bytes must be exactly {"raw":, so leading white space or
  // another first member means no.
  bool takes_raw(std::string_view line) const override { return line.substr(0, 7) == R"({"raw":)"; }
  rt::awaitable<Status<RpcError>> handle(std::string, Json, std::string raw, std::optional<rpc::Responder>) override {
    log_->put("g general " + raw);
    co_return ok();
  }
  // Raw lines, unless they hold "decline", are held whole as "g raw <line>" without the parser.
  // After three or more items are held, either way of taking answers Wait instead of Done; for
  // example the third held line with nothing yet handed over.
  Fast take(rpc::Line& line, Status<RpcError>& out) override {
    if (takes_raw(line.text()) && line.text().find("decline") == std::string_view::npos) {
      held_.push_back("g raw " + std::string(line.text()));
      return held_.size() >= 3 ? Fast::Wait : Fast::Done;
    }
    std::string_view m;
    json::SView params;
    // Lines that declined the raw branch come here too: a declined raw line is read as an ordinary
    // "g" notification.
    if (!line.notification(m, params) || !claims(m, false)) return Fast::Unsupported;
    std::string text = json::compact(params);
    // The failing params set the error through `out` and hold nothing. The dispatch case expects
    // the channel's run to end with exactly this error.
    if (text == R"({"fail":true})") {
      out = RpcError{-32602, "bad params", std::nullopt};
      return Fast::Done;
    }
    held_.push_back("g " + text);
    // Same threshold as for raw lines: three held makes the channel wait for the holder to be
    // finished.
    return held_.size() >= 3 ? Fast::Wait : Fast::Done;
  }
  // Hands over everything held, oldest first.
  rt::awaitable<Status<RpcError>> finish_fast() override {
    while (!held_.empty()) hand_over_one();
    co_return ok();
  }
  // Hands over at most one item per call and returns true once nothing is held. A caller draining
  // everything must call it until it returns true.
  bool flush() override {
    if (!held_.empty()) hand_over_one();
    return held_.empty();
  }

 private:
  // Front first, so items reach the log in the order take() held them.
  void hand_over_one() {
    log_->put(std::move(held_.front()));
    held_.pop_front();
  }
  std::shared_ptr<Log> log_;
  // Items taken but not yet handed over, oldest at the front.
  std::deque<std::string> held_;
};

// The timer is set to the largest time point, so the wait never completes on its own. It ends only
// if the wait is cancelled, which keeps the default main work alive while the channel runs.
rt::awaitable<void> idle() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(rt::use_awaitable);
}

// Runs rpc::run to completion and publishes its status through the shared promise, which
// Chan::result and Chan's destructor wait on. The promise is shared because the coroutine is
// detached.
rt::awaitable<void> run_channel(Pipe to_agent, Pipe from_agent, std::vector<std::shared_ptr<rpc::Handler>> handlers,
                                rpc::MainWork main, std::shared_ptr<std::promise<Status<RpcError>>> done) {
  auto r = co_await rpc::run(std::move(to_agent), std::move(from_agent), std::move(handlers), std::move(main));
  done->set_value(std::move(r));
}

// Logs "<method> <reply>". A system_error out of request is logged as "<method> cancelled", which
// the cancelled-caller case expects.
rt::awaitable<void> call(rpc::Connection c, std::string method, Json params, std::shared_ptr<Log> log) {
  try {
    auto r = co_await c.request(method, std::move(params));
    log->put(method + " " + show(r));
  } catch (const std::system_error&) {
    log->put(method + " cancelled");
  }
}

// One channel under test. By default its main work hands out its connection and waits.
class Chan {
 public:
  // Pipe a carries the channel's writes to the agent, and pipe b the agent's writes to the
  // channel. Without a given main, the default hands its connection to conn() through conn_p and
  // then idles. The channel runs on a fresh strand, concurrently with the test thread.
  explicit Chan(std::vector<std::shared_ptr<rpc::Handler>> handlers, rpc::MainWork main = {}) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw Failure("pipe2 failed");
    peer_.open(b[1], a[0]);  // the agent writes b[1] (its stdout) and reads a[0] (its stdin)
    // Shared because the default main lambda keeps a copy while the future stays here.
    auto conn_p = std::make_shared<std::promise<rpc::Connection>>();
    conn_f_ = conn_p->get_future();
    // A caller-supplied main never fulfils conn_p, so conn() on such a channel can only fail after
    // kWait; the cases with their own main never call it.
    if (!main) {
      main = [conn_p](rpc::Connection c) -> rt::awaitable<Status<RpcError>> {
        conn_p->set_value(c);
        co_await idle();
        co_return ok();
      };
    }
    auto done = std::make_shared<std::promise<Status<RpcError>>>();
    done_ = done->get_future();
    // The channel writes a[1], which the agent reads through a[0], and reads b[0], which the agent
    // fills through b[1].
    asio::co_spawn(rt::new_strand(),
                   run_channel(Pipe(rt::io(), a[1]), Pipe(rt::io(), b[0]), std::move(handlers), std::move(main), done),
                   asio::detached);
  }
  Chan(const Chan&) = delete;
  // If the channel has not stopped, closing the agent's output gives it end of input. If it still
  // does not stop within kWait, the whole process exits with status 3 rather than leave a running
  // channel on these pipes.
  ~Chan() {
    if (finished()) return;
    peer_.close_output();
    if (done_.wait_for(kWait) != std::future_status::ready) {
      std::fprintf(stderr, "channel did not stop within 5 s of the end of its input\n");
      std::_Exit(3);
    }
  }

  Peer& peer() { return peer_; }
  // Waits once for the main work to publish its connection, then returns the cached copy.
  rpc::Connection conn() {
    if (!conn_) {
      check(conn_f_.wait_for(kWait) == std::future_status::ready, "main work did not start within 5 s");
      conn_ = conn_f_.get();
    }
    return *conn_;
  }
  // A future can be read only once, so the first result is kept in result_ and later calls return
  // the same status.
  Status<RpcError> result() {
    check(done_.wait_for(kWait) == std::future_status::ready, "channel did not stop within 5 s");
    if (!result_) result_.emplace(done_.get());
    return *result_;
  }
  // A zero-length wait polls the future without blocking.
  bool finished() { return result_ || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Starts a request from a task of its own; its outcome goes to `log` as "<method> <reply>".
  void start_call(std::string method, Json params, std::shared_ptr<Log> log) {
    asio::co_spawn(rt::new_strand(), call(conn(), std::move(method), std::move(params), std::move(log)),
                   asio::detached);
  }
  // The id of the next request on the wire, checked against the exact envelope.
  std::string read_request(const std::string& method, const std::string& params_text) {
    // A request line must be the exact head, then a 36-character id, then `"}`, hence head.size()
    // + 38. For method "m" with params "{}", the head is
    // {"jsonrpc":"2.0","method":"m","params":{},"id":" and an empty params_text drops the params
    // member. The regex demands lower-case hex, version digit 4 and a variant digit of 8, 9, a or
    // b.
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::string l = peer_.line();
    std::string head = R"({"jsonrpc":"2.0","method":")" + method + "\"" +
                       (params_text.empty() ? "" : ",\"params\":" + params_text) + R"(,"id":")";
    check(l.size() == head.size() + 38 && l.compare(0, head.size(), head) == 0 && l.substr(l.size() - 2) == "\"}",
          "request envelope: " + l);
    // The id starts right after the head and runs for the 36 characters before `"}`.
    std::string id = l.substr(head.size(), 36);
    check(std::regex_match(id, uuid), "not a lower-case v4 UUID: " + id);
    return id;
  }

 private:
  Peer peer_;
  std::future<rpc::Connection> conn_f_;
  std::optional<rpc::Connection> conn_;
  std::future<Status<RpcError>> done_;
  std::optional<Status<RpcError>> result_;
};

// ---- the cases ----

struct Case {
  // Printed after "ok   " or "FAIL " by main.
  std::string name;
  // Runs one case on the test thread and reports failure by throwing.
  std::function<void()> fn;
};
// Filled by the table functions before any case runs; main runs the cases in this order.
std::vector<Case> cases;

// Stores the case for later; nothing runs at registration.
void add(std::string name, std::function<void()> fn) { cases.push_back({std::move(name), std::move(fn)}); }

// Registers one case per row: a bare channel with no handlers gets the line and must write exactly
// the row's reply, or nothing.
void line_table() {
  // 100000 levels of nesting must be refused as a parse error, while 200 levels (next line) must
  // be read and answered.
  std::string deep = R"({"method":"x","params":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"id":1})";
  std::string nested = R"({"method":"x","params":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":2})";
  struct Row {
    const char* name;
    std::string in;
    std::string reply;  // empty: nothing is written back
  };
  // Rows with an id and a method draw method-not-found with the id echoed in its JSON form. Rows
  // the channel reads as responses, or cannot place at all, draw nothing.
  std::vector<Row> rows = {
      {"empty line", "", kParseError},
      {"whitespace line", " \t ", kParseError},
      {"not JSON", "hello", kParseError},
      {"two values on one line", R"({"method":"a","id":1} {"method":"b","id":2})", kParseError},
      {"batch, elements not processed", R"([{"jsonrpc":"2.0","method":"x","id":1}])", kParseError},
      {"scalar number", "42", kParseError},
      {"scalar string", R"("x")", kParseError},
      {"negative id", R"({"jsonrpc":"2.0","method":"x","id":-1})", kParseError},
      {"fractional id", R"({"jsonrpc":"2.0","method":"x","id":1.5})", kParseError},
      {"boolean id", R"({"method":"x","id":true})", kParseError},
      {"object id", R"({"method":"x","id":{}})", kParseError},
      {"id beyond u64", R"({"method":"x","id":18446744073709551616})", kParseError},
      {"jsonrpc not a string", R"({"jsonrpc":2,"method":"x","id":1})", kParseError},
      {"error code not an integer", R"({"id":"a","error":{"code":1.0,"message":"m"}})", kParseError},
      {"error code beyond 32 bits", R"({"id":"a","error":{"code":2147483648,"message":"m"}})", kParseError},
      {"error without message", R"({"id":"a","error":{"code":1}})", kParseError},
      {"nesting 100000 deep", deep, kParseError},
      {"nesting 200 deep accepted", nested, not_found("2")},
      {"params string read as response, discarded", R"({"method":"x","params":"text","id":5})", ""},
      {"response to unknown id", R"({"jsonrpc":"2.0","result":1,"id":"nobody"})", ""},
      {"response without id", R"({"jsonrpc":"2.0","result":1})", ""},
      {"error response without id", R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"}})", ""},
      {"empty object", "{}", ""},
      {"missing jsonrpc accepted", R"({"method":"x/unknown","id":5})", not_found("5")},
      {"string id echoed", R"({"jsonrpc":"2.0","method":"x","id":"abc"})", not_found(R"("abc")")},
      {"number id echoed", R"({"jsonrpc":"2.0","method":"x","id":7})", not_found("7")},
      {"null id is a request", R"({"jsonrpc":"2.0","method":"x","id":null})", not_found("null")},
      {"largest u64 id", R"({"method":"x","id":18446744073709551615})", not_found("18446744073709551615")},
      {"non-ASCII id written as is", R"({"method":"x","id":"\u00e9☃😀"})", not_found("\"é☃😀\"")},
      {"null members count as absent", R"({"jsonrpc":null,"version":null,"method":"x","params":null,"id":"n"})",
       not_found(R"("n")")},
      {"unknown members ignored", R"({"jsonrpc":"1.0","extra":[1],"method":"x","id":8})", not_found("8")},
      {"surrounding whitespace", "  {\"method\":\"x\",\"id\":3}\t ", not_found("3")},
      {"CRLF line ending", "{\"method\":\"x\",\"id\":4}\r", not_found("4")},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"x/unknown"})", kNotFoundNotification},
      {"unknown notification with params", R"({"method":"x/unknown","params":[1]})", kNotFoundNotification},
  };
  // Rows are captured by value because the cases run after this vector is gone. The closing sync
  // catches any reply the row should not have drawn, since sync's expect would read that reply
  // first.
  for (auto& row : rows) {
    add(std::string("line: ") + row.name, [row] {
      Chan ch({});
      ch.peer().send_line(row.in);
      if (!row.reply.empty()) ch.peer().expect(row.reply);
      ch.peer().sync();
    });
  }

  // Each line again, written at once with two notifications the fast way takes before it and two
  // after, so that they reach the channel in one read: the line is answered as it is alone, and
  // every notification is taken, in order. Among them are lines that hold more or less than one
  // value, and values with white space around them.
  std::vector<Row> together = rows;
  // Rows that only make sense among other lines. The first holds a line feed, so it is two lines,
  // each a parse error, which is why its reply has two lines.
  std::vector<Row> more = {
      {"a value across two lines", "{\"method\":\"note\",\n\"params\":{\"i\":-1}}", kParseError + "\n" + kParseError},
      {"a notification after white space", " {\"method\":\"note\",\"params\":{\"i\":-2}}", ""},
      {"a notification before white space", "{\"method\":\"note\",\"params\":{\"i\":-3}}\t", ""},
      {"a notification and a second value", "{\"method\":\"note\",\"params\":{\"i\":-4}}{}", kParseError},
      {"a notification, CRLF", "{\"method\":\"note\",\"params\":{\"i\":-5}}\r", ""},
      {"a notification", "{\"method\":\"note\",\"params\":{\"i\":-6}}", ""},
      {"an array line", "[1,2]", kParseError},
      {"an unclosed string", "{\"method\":\"note\",\"params\":{\"i\":\"}}", kParseError},
      {"an unclosed object", "{\"method\":\"note\",\"params\":{\"i\":0}", kParseError},
  };
  // The combined table feeds both the parser-level cases and the channel-level case below.
  together.insert(together.end(), more.begin(), more.end());
  // The same, one level down: each line of a read, parsed with the others, reads as it does alone,
  // for the lines before an odd one, the odd one and the lines after it.
  add("the lines of one read parse as each alone", [together] {
    // The verdict the fast reader gives one line by itself: empty when it does not take the line,
    // otherwise the method and params text.
    auto alone = [](std::string_view line) {
      std::optional<rpc::detail::FastReading> r;
      std::string m, p;
      if (rpc::detail::fast_takes(line, m, p)) r = rpc::detail::FastReading{m, p};
      return r;
    };
    // Splits the text on line feeds, dropping one trailing carriage return per line, and checks
    // each line's verdict within the run against alone(). A final piece with no line feed is never
    // visited, so for note(0) + note(1) + "{...}" the run must return exactly two entries.
    auto same = [&](const std::string& text, const std::string& what) {
      auto got = rpc::detail::fast_takes_run(text);
      std::size_t i = 0;
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++i) {
        std::string_view line(text.data() + at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto want = alone(line);
        check(i < got.size(), what + ": a line missing");
        check(got[i].has_value() == want.has_value(), what + ": taken differently: " + std::string(line));
        if (want) check_eq(got[i]->method + " " + got[i]->params, want->method + " " + want->params, what);
      }
      check(i == got.size(), what + ": lines more than the text has");
    };
    // Each note carries its index, so a verdict taken from the wrong line shows up as a different
    // params text.
    auto note = [](std::size_t i) { return R"({"method":"note","params":{"i":)" + std::to_string(i) + "}}\n"; };
    std::string all;
    for (std::size_t i = 0; i < together.size(); ++i) {
      const Row& row = together[i];
      // Skips the 100000-deep row, whose size would swamp the runs built here.
      if (row.in.size() > 1000) continue;
      // Two notes, the row, a note, then a line holding only a carriage return, then a last note,
      // so the row sits among taken lines and a blank CRLF line.
      std::string text = note(0) + note(1) + row.in + "\n" + note(2) + "\r\n" + note(3);
      same(text, row.name);
      // One text with every row, each after its own note, checks all of them in a single run.
      all += note(i) + row.in + "\n";
    }
    same(all, "all of them in one read");
    // A line the parser refuses for what it holds, in the middle of a run.
    same(note(0) + "{\"method\":\"note\",\"params\":{\"s\":\"\xff\"}}\n" + note(1), "not UTF-8");
    same(note(0) + "{\"method\":\"note\",\"params\":{\"s\":\"a\x01\"}}\n" + note(1), "a control character");
    same(note(0) + "{\"method\":\"note\",\"params\":" + std::string(300, '[') + std::string(300, ']') + "}\n" +
             note(1), "nesting past the limit");
    same(note(0) + "{\"method\":\"note\",\"method\":\"other\",\"params\":{\"a\":1,\"a\":2}}\n" + note(1),
         "names given twice");
    // Empty lines and one holding only a space must each get their own entry and not shift the
    // others.
    same(note(0) + "\n\n" + note(1) + " \n" + note(2), "blank lines");
    same(note(0) + note(1) + "{\"method\":\"note\",\"params\":{}}", "a last line without its line feed");
  });
  // Lines taken without the parser split a read into runs: the lines left to the parser still
  // read as each alone, whether the handler's check and its taking agree or not.
  add("the lines of one read parse as each alone around lines taken without the parser", [together] {
    using Pred = std::function<bool(std::string_view)>;
    // Builds a predicate true for lines containing `mark`.
    auto has = [](const char* mark) { return Pred([mark](std::string_view l) { return l.find(mark) != l.npos; }); };
    // Runs the reader with `raw` as the handler's check and `taken` as its taking. Lines taken and
    // absent from the run are skipped; every other line must match fast_takes alone. Requiring
    // parsed > 0 keeps the comparison from passing with nothing compared.
    auto same = [](const std::string& text, const Pred& raw, const Pred& taken, const std::string& what) {
      auto got = rpc::detail::fast_takes_run(text, raw, taken);
      std::size_t i = 0, parsed = 0;
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++i) {
        std::string_view line(text.data() + at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        check(i < got.size(), what + ": a line missing");
        if (taken(line) && !got[i]) continue;  // taken raw (or refused alike)
        std::string m, p;
        bool alone = rpc::detail::fast_takes(line, m, p);
        check(got[i].has_value() == alone, what + ": taken differently: " + std::string(line));
        if (alone) check_eq(got[i]->method + " " + got[i]->params, m + " " + p, what);
        parsed += alone;
      }
      check(i == got.size(), what + ": lines more than the text has");
      check(parsed > 0, what + ": no line was left to the parser");
    };
    auto note = [](std::size_t i, const char* mark = "") {
      return R"({"method":"note",)" + std::string(mark) + R"("params":{"i":)" + std::to_string(i) + "}}\n";
    };
    std::string mixed;
    // Indices with i % 5 below 2 (0, 1, 5, 6, 10, 11, ...) are marked raw; of the rest, multiples
    // of 7 are marked odd, which gives 7, 14 and 28.
    for (std::size_t i = 0; i < 40; ++i) mixed += note(i, i % 5 < 2 ? R"("raw":1,)" : i % 7 == 0 ? R"("odd":1,)" : "");
    Pred raw = has(R"("raw")"), odd = has(R"("odd")"), none = [](std::string_view) { return false; };
    // Four pairings of check and taking: both agree, check only, taking only, and the two picking
    // different lines.
    same(mixed, raw, raw, "the check and the taking agree");
    same(mixed, raw, none, "the check says yes, nothing is taken");
    same(mixed, none, raw, "nothing checked, lines taken");
    same(mixed, raw, odd, "the two pick different lines");
    // Raw lines around a plain note, an empty line, a refused "{bad" line and a line of a space
    // and carriage return.
    same(note(0, R"("raw":1,)") + note(1, R"("raw":1,)") + note(2) + "\n{bad\n" + note(3, R"("raw":1,)") + " \r\n" +
             note(4), raw, raw, "blank and refused lines between");
    std::string all;
    for (std::size_t i = 0; i < together.size(); ++i) {
      if (together[i].in.size() > 1000) continue;
      // Every table row, placed between a raw note and a plain note of the same index.
      all += note(i, R"("raw":1,)") + together[i].in + "\n" + note(i);
    }
    same(all, raw, raw, "every odd line among raw ones");
  });

  // For each row, one write of four "note" notifications around the row must log all four
  // fast-path notes in order, plus the row's own note when it is one that draws no reply; then the
  // row's replies must follow. Indices 10*i keep every write's notes distinct.
  add("lines that arrive together are answered as each alone", [together] {
    auto log = std::make_shared<Log>();
    Chan ch({std::make_shared<FastLogging>("note", log)});
    auto note = [](std::size_t i) { return R"({"method":"note","params":{"i":)" + std::to_string(i) + "}}"; };
    auto noted = [](std::size_t i) { return R"(note fast {"i":)" + std::to_string(i) + "}"; };
    for (std::size_t i = 0; i < together.size(); ++i) {
      const Row& row = together[i];
      std::size_t n = 10 * i;
      ch.peer().send(note(n) + "\n" + note(n + 1) + "\n" + row.in + "\n" + note(n + 2) + "\n" + note(n + 3) + "\n");
      log->expect(noted(n));
      log->expect(noted(n + 1));
      // Only rows from the extra list qualify. The row's own i value is cut out of its text, e.g.
      // " {...{"i":-2}}" must log note fast {"i":-2}.
      if (row.in.find("\"note\"") != std::string::npos && row.reply.empty()) {
        auto at = row.in.find("\"i\":") + 4;
        log->expect("note fast {\"i\":" + row.in.substr(at, row.in.find('}', at) - at) + "}");
      }
      log->expect(noted(n + 2));
      log->expect(noted(n + 3));
      std::string reply = row.reply;
      // A reply may span several lines joined by line feeds; each is expected in turn, and an
      // empty reply expects nothing.
      for (std::size_t nl; !reply.empty(); reply.erase(0, nl == std::string::npos ? reply.size() : nl + 1)) {
        nl = reply.find('\n');
        ch.peer().expect(reply.substr(0, nl));
      }
      // The sync proves every reply was read, after which no stray log entry may remain.
      ch.peer().sync();
      log->expect_quiet(std::string("after ") + row.name);
    }
  });
}

void outgoing_table() {
  // Notifications sent by the channel: object keys come out sorted at every depth while arrays
  // keep their order. Scalar and null params leave the params member out, and a string or key that
  // is not valid UTF-8 fails the send at once.
  add("outgoing envelopes, sorted payloads, params only when structured", [] {
    Chan ch({});
    auto c = ch.conn();
    struct Row {
      const char* method;
      Json params;
      std::string line;  // empty: the send fails with `error`
      std::string error;
    };
    std::vector<Row> rows = {
        {"n/obj", Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":"é\n"}})"),
         R"({"jsonrpc":"2.0","method":"n/obj","params":{"a":{"c":"é\n","d":[{"y":2,"z":1}]},"b":1}})", ""},
        {"n/arr", Json::parse(R"([3,{"b":1,"a":2}])"),
         R"({"jsonrpc":"2.0","method":"n/arr","params":[3,{"a":2,"b":1}]})", ""},
        {"n/scalar", Json(5), R"({"jsonrpc":"2.0","method":"n/scalar"})", ""},
        {"n/null", Json(), R"({"jsonrpc":"2.0","method":"n/null"})", ""},
        {"n/bad", Json("\xff"), "", "err -32000 failed to create untyped request for `n/bad"},
        {"n/bad-key", Json{{"\xc3", 1}}, "", "err -32000 failed to create untyped request for `n/bad-key"},
    };
    for (auto& row : rows) {
      // notify reports synchronously; a success means the line is written or under way, which the
      // expect below reads.
      auto r = c.notify(row.method, row.params);
      if (row.line.empty()) {
        check_eq(show(r), row.error, row.method);
      } else {
        check_eq(show(r), "ok", row.method);
        ch.peer().expect(row.line);
      }
    }
    // An unserializable request fails at once, writes nothing and leaves nothing pending.
    auto log = std::make_shared<Log>();
    // The request fails before anything is written or registered, so the call's log entry arrives
    // without the peer answering.
    ch.start_call("r/bad", Json{{"s", "\xff"}}, log);
    log->expect("r/bad err -32000 failed to create untyped request for `r/bad");
    check(c.pending() == 0, "pending entry left by an unserializable request");
    // Had the failed sends written anything, sync's expect would read that line instead of the
    // probe's answer.
    ch.peer().sync();
  });

  add("answers to incoming requests", [] {
    // Answers each "answer/" request with a value picked by method, null by default. answer/bad
    // holds invalid UTF-8, so the channel must replace it with a plain internal error to the same
    // id.
    auto answer = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return req && m.substr(0, 7) == "answer/"; },
        [](std::string m, Json, std::string, std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          Result<Json, RpcError> a = Json();
          if (m == "answer/obj") a = Json::parse(R"({"b":[{"d":1,"c":2}],"a":"ü"})");
          if (m == "answer/err") a = RpcError{-32602, "Invalid params", Json::parse(R"({"b":1,"a":2})")};
          if (m == "answer/err-null-data") a = RpcError{5, "custom", Json()};
          if (m == "answer/err-no-data") a = RpcError{-32800, "stop", std::nullopt};
          if (m == "answer/bad") a = Json{{"s", "\xff"}};
          auto s = r->respond(std::move(a));
          check(s.ok(), "respond failed: " + show(s));
          co_return ok();
        });
    Chan ch({answer});
    struct Row {
      const char* method;
      const char* id;
      std::string line;
    };
    // Each reply echoes the request's id in its JSON form, null included. data is written when
    // present, null included, and left out when absent.
    std::vector<Row> rows = {
        {"answer/obj", R"("s")", R"({"jsonrpc":"2.0","result":{"a":"ü","b":[{"c":2,"d":1}]},"id":"s"})"},
        {"answer/null", "7", R"({"jsonrpc":"2.0","result":null,"id":7})"},
        {"answer/err", "null",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":{"a":2,"b":1}},"id":null})"},
        {"answer/err-null-data", "8", R"({"jsonrpc":"2.0","error":{"code":5,"message":"custom","data":null},"id":8})"},
        {"answer/err-no-data", "9", R"({"jsonrpc":"2.0","error":{"code":-32800,"message":"stop"},"id":9})"},
        {"answer/bad", R"("b")", R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":"b"})"},
    };
    for (auto& row : rows) {
      // Each request is sent bare and its reply read before the next, so the rows cannot
      // interleave.
      ch.peer().send_line(std::string(R"({"jsonrpc":"2.0","method":")") + row.method + R"(","id":)" + row.id + "}");
      ch.peer().expect(row.line);
    }
  });
}

void request_cases() {
  add("two requests: distinct v4 ids, in order, one line each", [] {
    auto log = std::make_shared<Log>();
    // The second request starts only after the first settles, so the two request lines reach the
    // peer in a fixed order.
    rpc::MainWork main = [log](rpc::Connection c) -> rt::awaitable<Status<RpcError>> {
      // gcc 12 rejects a braced initialiser list inside a co_await expression.
      Json p1 = Json{{"n", 1}}, p2 = Json::array({1});
      auto first = co_await c.request("first", std::move(p1));
      log->put("first " + show(first));
      auto second = co_await c.request("second", std::move(p2));
      log->put("second " + show(second));
      co_await idle();
      co_return ok();
    };
    Chan ch({}, main);
    std::string id1 = ch.read_request("first", R"({"n":1})");
    // A null result settles the first call as a success, logged as "ok null".
    ch.peer().send_line(R"({"jsonrpc":"2.0","result":null,"id":")" + id1 + "\"}");
    log->expect("first ok null");
    std::string id2 = ch.read_request("second", "[1]");
    check(id1 != id2, "ids repeat");
    // The reply lacks "jsonrpc" and lists z before a; the log expects it accepted, with the keys
    // in sorted order.
    ch.peer().send_line(R"({"result":{"z":1,"a":0},"id":")" + id2 + "\"}");
    log->expect(R"(second ok {"a":0,"z":1})");
  });

  // One row per way a response can settle the call.
  struct Row {
    const char* name;
    std::string reply;  // "ID" stands for the request's id
    std::string logged;
  };
  // A result beats an error in the same line, an id alone settles with the internal error, and the
  // channel's own unanswered text sent by the peer does not gain the unanswered marker.
  std::vector<Row> rows = {
      {"null result resolves with null", R"({"jsonrpc":"2.0","result":null,"id":"ID"})", "m ok null"},
      {"result wins over error", R"({"result":2,"error":{"code":1,"message":"m"},"id":"ID"})", "m ok 2"},
      {"error as received", R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"gone","data":null},"id":"ID"})",
       "m err -32002 gone data=null"},
      {"unknown error code kept", R"({"error":{"code":12345,"message":"","data":{"b":[]}},"id":"ID"})",
       R"(m err 12345  data={"b":[]})"},
      {"id only settles with the internal error", R"({"jsonrpc":"2.0","id":"ID"})", "m err -32603 Internal error"},
      // The channel's own words for a call it stopped before the answer, written by the peer: an
      // answer like any other, never taken for the channel's stop.
      {"the channel's unanswered text from the peer",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error","data":"response to `m` never received: oneshot canceled"},"id":"ID"})",
       R"(m err -32603 Internal error data="response to `m` never received: oneshot canceled")"},
  };
  for (auto& row : rows) {
    add("response: " + std::string(row.name), [row] {
      Chan ch({});
      auto log = std::make_shared<Log>();
      ch.start_call("m", Json::object(), log);
      std::string id = ch.read_request("m", "{}");
      // Every "ID" in the template becomes the request's id.
      ch.peer().send_line(std::regex_replace(row.reply, std::regex("ID"), id));
      log->expect(row.logged);
      // A settled call must leave the pending table.
      check(ch.conn().pending() == 0, "entry left pending");
    });
  }

  // Ids match only by exact text: an upper-case copy is ignored, an array id is a parse error, and
  // a second answer after the call settled is dropped without any reply.
  add("response matching: id type, exact text, second answer ignored", [] {
    Chan ch({});
    auto log = std::make_shared<Log>();
    ch.start_call("m", Json(), log);
    std::string id = ch.read_request("m", "");
    std::string upper = id;
    // Only the hex letters change, so the id differs from the real one only by case.
    for (auto& ch2 : upper) ch2 = static_cast<char>(std::toupper(static_cast<unsigned char>(ch2)));
    ch.peer().send_line(R"({"result":"upper","id":")" + upper + "\"}");
    ch.peer().send_line(R"({"result":"wrapped","id":[")" + id + "\"]}");  // not an id at all
    ch.peer().expect(kParseError);
    ch.peer().sync();
    log->expect_quiet("a non-matching id resolved the call");
    // The call must still be waiting after both wrong answers.
    check(ch.conn().pending() == 1, "call no longer pending");
    ch.peer().send_line(R"({"jsonrpc":"2.0","result":"right","id":")" + id + "\"}");
    log->expect(R"(m ok "right")");
    ch.peer().send_line(R"({"jsonrpc":"2.0","result":"again","id":")" + id + "\"}");
    ch.peer().sync();
    // The second answer must neither resolve anything nor draw a reply.
    log->expect_quiet("second answer");
  });

  add("number id never matches a string id", [] {
    // Our ids are strings; a response carrying the number 5 must not settle anything, even with
    // a call pending, and must not be confused with the string "5".
    Chan ch({});
    auto log = std::make_shared<Log>();
    // The single pending call gives the mismatched answers something they could wrongly settle.
    ch.start_call("m", Json(), log);
    std::string id = ch.read_request("m", "");
    ch.peer().send_line(R"({"result":"num","id":5})");
    ch.peer().send_line(R"({"result":"str","id":"5"})");
    ch.peer().sync();
    log->expect_quiet("mismatched id");
    check(ch.conn().pending() == 1, "call no longer pending");
    ch.peer().send_line(R"({"result":"ok","id":")" + id + "\"}");
    log->expect(R"(m ok "ok")");
  });

  // Fifty concurrent calls, each answered with its own index, must each receive their own answer.
  add("many concurrent calls answered in reverse order", [] {
    Chan ch({});
    auto log = std::make_shared<Log>();
    constexpr int n = 50;
    std::vector<std::pair<std::string, int>> seen;
    for (int i = 0; i < n; ++i) ch.start_call("m" + std::to_string(i), Json(), log);
    for (int i = 0; i < n; ++i) {
      std::string l = ch.peer().line();
      // `"method":"m` is 11 characters, so the position lands on the call's number and stoi stops
      // at the closing quote. The id is the 36 characters before the final `"}`.
      auto mpos = l.find("\"method\":\"m") + 11;
      int k = std::stoi(l.substr(mpos));
      seen.emplace_back(l.substr(l.size() - 38, 36), k);
    }
    check(ch.conn().pending() == n, "pending count");
    // Answering in reverse arrival order means any pairing done by position rather than by id
    // would log wrong numbers.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      ch.peer().send_line(R"({"result":)" + std::to_string(it->second) + R"(,"id":")" + it->first + "\"}");
    // Each caller resumes on its own strand, so only the pairing is fixed, not the log order.
    std::vector<std::string> got, want;
    for (int i = 0; i < n; ++i) {
      // The label names which call was awaited if the log runs dry.
      got.push_back(log->take("call " + std::to_string(i)));
      want.push_back("m" + std::to_string(i) + " ok " + std::to_string(i));
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    check(got == want, "a reply reached the wrong caller");
    check(ch.conn().pending() == 0, "entries left pending");
  });

  // Cancelling a caller must remove its pending entry, and a later answer to that id must be
  // dropped without a reply.
  add("a cancelled caller's entry leaves the pending table", [] {
    Chan ch({});
    auto log = std::make_shared<Log>();
    auto strand = rt::new_strand();
    asio::cancellation_signal sig;
    // The cancellation slot is bound to this call alone, so the signal reaches only it.
    asio::co_spawn(strand, call(ch.conn(), "slow", Json(), log),
                   asio::bind_cancellation_slot(sig.slot(), asio::detached));
    std::string id = ch.read_request("slow", "");
    check(ch.conn().pending() == 1, "call not pending");
    // The emit is posted to the call's strand so it runs where the call runs rather than on the
    // test thread; terminal cancellation makes request throw, and call logs "slow cancelled".
    asio::post(strand, [&sig] { sig.emit(asio::cancellation_type::terminal); });
    log->expect("slow cancelled");
    check(ch.conn().pending() == 0, "cancelled call still pending");
    ch.peer().send_line(R"({"result":1,"id":")" + id + "\"}");
    // Any reply to the late answer would be read by sync's expect in place of the probe's answer.
    ch.peer().sync();
  });
}

void dispatch_cases() {
  // Both handlers claim "dup", but the first only for notifications. The notification goes to the
  // first, the request to the second, and neither line is handled twice.
  add("handlers offered in registration order", [] {
    auto log = std::make_shared<Log>();
    auto first = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return !req && m == "dup"; },
        [log](std::string m, Json, std::string, std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          log->put("first " + m + (r ? " with responder" : ""));
          co_return ok();
        });
    auto second = std::make_shared<TestHandler>(
        [](std::string_view m, bool) { return m == "dup"; },
        [log](std::string m, Json, std::string, std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          log->put("second " + m + (r ? " with responder" : ""));
          // Only the request carries a responder, so only it is answered.
          if (r) r->respond(Json("second"));
          co_return ok();
        });
    Chan ch({first, second});
    ch.peer().send_line(R"({"jsonrpc":"2.0","method":"dup","params":{}})");
    log->expect("first dup");
    ch.peer().send_line(R"({"jsonrpc":"2.0","method":"dup","id":1})");
    log->expect("second dup with responder");
    ch.peer().expect(R"({"jsonrpc":"2.0","result":"second","id":1})");
    ch.peer().sync();
    log->expect_quiet("extra handling");
  });

  // The params text is handed over exactly as sent, spaces and number forms included, while the
  // parsed params are written back as 1.5, 2.0 and 0 with keys sorted. The unknown "params2"
  // member changes nothing.
  add("line longer than the read buffer, params handed over raw and parsed", [] {
    auto log = std::make_shared<Log>();
    auto echo = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return req && m == "echo"; },
        [log](std::string, Json params, std::string raw,
              std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          log->put(raw);
          r->respond(std::move(params));
          co_return ok();
        });
    Chan ch({echo});
    std::string big(20000, 'x');
    std::string raw = R"({ "b" : ")" + big + R"(", "a" : [1.50, 2e0, -0] })";
    ch.peer().send_line(R"({"method":"echo","params":)" + raw + R"(,"id":"big","params2":[]})");
    log->expect(raw);
    ch.peer().expect(R"({"jsonrpc":"2.0","result":{"a":[1.5,2.0,0],"b":")" + big + R"("},"id":"big"})");
  });

  // A response that arrives after a notification whose handler is still running must not settle
  // its call until that handler finishes.
  add("a blocked handler holds back a later response", [] {
    auto log = std::make_shared<Log>();
    auto gate = std::make_shared<rt::Event>();
    auto slow = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return !req && m == "slow"; },
        [log, gate](std::string, Json, std::string, std::optional<rpc::Responder>) -> rt::awaitable<Status<RpcError>> {
          log->put("slow start");
          co_await gate->wait();
          log->put("slow end");
          co_return ok();
        });
    Chan ch({slow});
    // Opened on the way out too, or a failed check would leave the channel unable to stop.
    struct Release {
      std::shared_ptr<rt::Event> gate;
      // Opening the gate again on the way out runs after the case's own notify; the case relies on
      // that being harmless.
      ~Release() { gate->notify(); }
    } release{gate};
    ch.start_call("m", Json(), log);
    std::string id = ch.read_request("m", "");
    // Both lines go in one write, so the response is already read while the handler waits.
    ch.peer().send(R"({"method":"slow"})" "\n" R"({"result":1,"id":")" + id + "\"}\n");
    log->expect("slow start");
    // The 200 ms give a wrongly ordered channel time to settle the call before the quiet check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log->expect_quiet("response delivered while a handler was busy");
    gate->notify();
    log->expect("slow end");
    // Once the gate opens, the handler ends before the call settles.
    log->expect("m ok 1");
  });

  add("what the fast way holds is handed over before anything after it, and when the reader stops", [] {
    auto log = std::make_shared<Log>();
    auto request = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return req && m == "r"; },
        [log](std::string m, Json, std::string, std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          log->put(m);
          r->respond(Json(1));
          co_return ok();
        });
    // Handler order matters: Gathering is offered lines first, and "n" and "r" lines reach the
    // others.
    Chan ch({std::make_shared<Gathering>(log), logging("n", log), request});
    auto g = [](int i) { return R"({"method":"g","params":{"i":)" + std::to_string(i) + "}}\n"; };
    // One write: held lines meet a general notification, a request, a run of three (a wait) and
    // a line the handler fails, which stops the reader while it holds two.
    ch.peer().send(g(1) + g(2) + R"({"method":"n","params":[0]})" "\n" + g(3) + g(4) + g(5) + g(6) +
                   R"({"method":"r","id":7})" "\n" + g(8) + g(9) + R"({"method":"g","params":{"fail":true}})" "\n");
    // g1 and g2 are handed over before the general "n"; g3 to g5 fill the holder (a wait); g6 and
    // then the request follow; g8 and g9, still held when the failing line stops the reader, are
    // handed over before the run ends. The failing line logs nothing.
    for (const char* want : {"g {\"i\":1}", "g {\"i\":2}", "n [0]", "g {\"i\":3}", "g {\"i\":4}", "g {\"i\":5}",
                             "g {\"i\":6}", "r", "g {\"i\":8}", "g {\"i\":9}"})
      log->expect(want);
    // The run's status is the error the handler set for {"fail":true}.
    check_eq(show(ch.result()), "err -32602 bad params", "run result");
    log->expect_quiet("extra handling");
  });

  add("lines taken without the parser keep their place among those parsed", [] {
    auto log = std::make_shared<Log>();
    Chan ch({std::make_shared<Gathering>(log), logging("n", log)});
    auto g = [](int i) { return R"({"method":"g","params":{"i":)" + std::to_string(i) + "}}\n"; };
    // Raw lines repeat their number in "raw" and in params, so each log entry shows which line was
    // held.
    auto raw = [](int i) { return R"({"raw":)" + std::to_string(i) + R"(,"method":"g","params":{"i":)" + std::to_string(i) + "}}\n"; };
    // Passes takes_raw but holds "decline", so take() hands it to the parser and it logs as an
    // ordinary g {"i":7}.
    std::string declined = R"({"raw":0,"decline":1,"method":"g","params":{"i":7}})" "\n";
    // One write: raw lines alone, in a row (a wait), between parsed ones, beside a line the parser
    // refuses, one the handler's check says yes to and its taking declines, and last.
    ch.peer().send(raw(1) + g(2) + raw(3) + raw(4) + R"({"method":"n","params":[0]})" "\n" + raw(5) + "{oops\n" + g(6) +
                   declined + raw(8) + raw(9) + raw(10) + g(11) + raw(12));
    ch.peer().expect(kParseError);
    auto r = [](int i) { return R"(g raw {"raw":)" + std::to_string(i) + R"(,"method":"g","params":{"i":)" + std::to_string(i) + "}}"; };
    // The log follows the order of the write exactly, whether a line was held raw, held after
    // parsing or handled generally.
    for (const std::string& want : {r(1), std::string(R"(g {"i":2})"), r(3), r(4), std::string("n [0]"), r(5),
                                    std::string(R"(g {"i":6})"), std::string(R"(g {"i":7})"), r(8), r(9), r(10),
                                    std::string(R"(g {"i":11})"), r(12)})
      log->expect(want);
    log->expect_quiet("extra handling");
  });

  // Only the first handler is offered lines before the general path.
  add("only the first handler is offered lines before the general way", [] {
    auto log = std::make_shared<Log>();
    // The first handler claims "g" and takes nothing raw: the second, which would, is never
    // offered a line; what the first leaves goes the general way.
    Chan ch({std::make_shared<FastLogging>("g", log), std::make_shared<Gathering>(log)});
    // The first line has a raw prefix, but FastLogging reads it through the parser. The array
    // params of the third line make it decline, so the line goes to FastLogging's general handle.
    ch.peer().send(R"({"raw":1,"method":"g","params":{"i":1}})" "\n" R"({"method":"g","params":{"i":2}})" "\n"
                   R"({"method":"g","params":[3]})" "\n");
    log->expect(R"(g fast {"i":1})");
    log->expect(R"(g fast {"i":2})");
    log->expect("g [3]");
    log->expect_quiet("extra handling");
  });
}

void stop_cases() {
  // A handler's error stops the channel. The pending call settles as unanswered, the agent's input
  // closes, and notify, request and respond on the stopped channel each fail with their own -32000
  // text.
  add("a failing handler stops the channel; pending and later sends fail", [] {
    auto log = std::make_shared<Log>();
    // The responder outlives the handler in this shared slot, so the case can try to answer after
    // the stop.
    auto kept = std::make_shared<std::optional<rpc::Responder>>();
    auto keep = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return req && m == "keep"; },
        [kept](std::string, Json, std::string, std::optional<rpc::Responder> r) -> rt::awaitable<Status<RpcError>> {
          *kept = std::move(r);
          co_return ok();
        });
    auto boom = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return !req && m == "boom"; },
        [](std::string, Json, std::string, std::optional<rpc::Responder>) -> rt::awaitable<Status<RpcError>> {
          co_return RpcError{-32602, "bad params", std::nullopt};
        });
    Chan ch({keep, boom});
    ch.start_call("pending", Json(), log);
    ch.read_request("pending", "");
    ch.peer().send_line(R"({"method":"keep","id":"k"})");
    // The sync ensures "keep" was handled and its responder stored before "boom" arrives.
    ch.peer().sync();
    // One write: the channel may close its end as soon as it has read "boom".
    ch.peer().send(R"({"method":"boom"})" "\n" R"({"method":"after","id":"a"})" "\n");
    check_eq(show(ch.result()), "err -32602 bad params", "run result");
    log->expect("pending " + never_received("pending"));
    // End of stream with nothing written also shows the "after" request drew no reply.
    ch.peer().expect_eof();
    auto c = ch.conn();
    check_eq(show(c.notify("late", Json::object())), "err -32000 send failed because receiver is gone", "notify");
    ch.start_call("later", Json(), log);
    log->expect("later err -32000 failed to send outgoing request `later");
    check_eq(show((*kept)->respond(Json(1))), "err -32000 send failed because receiver is gone", "respond");
    // The stop must empty the pending table, counting the call that settled as unanswered.
    check(c.pending() == 0, "pending entries survive the stop");
  });

  // End of the agent's output is a normal stop: run returns ok, and the waiting call settles as
  // unanswered.
  add("end of output while a call is pending", [] {
    Chan ch({});
    auto log = std::make_shared<Log>();
    ch.start_call("session/prompt", Json::object(), log);
    ch.read_request("session/prompt", "{}");
    ch.peer().close_output();
    check_eq(show(ch.result()), "ok", "run result");
    log->expect("session/prompt " + never_received("session/prompt"));
    ch.peer().expect_eof();
  });

  // A byte order mark, alone or followed by a space, may precede a line. The params text is still
  // handed over whole and in the sender's key order.
  add("a byte order mark before a line: its params text handed over whole", [] {
    auto log = std::make_shared<Log>();
    Chan ch({logging("n", log)});
    ch.peer().send_line("\xEF\xBB\xBF{\"method\":\"n\",\"params\":[1,{\"a\":2}]}");
    ch.peer().send_line("\xEF\xBB\xBF {\"params\":{\"b\":[3]},\"method\":\"n\"}");
    log->expect(R"(n [1,{"a":2}])");
    log->expect(R"(n {"b":[3]})");
  });

  // The last line without a line feed must still be handled before run returns ok.
  add("last line without a line feed is delivered at the end", [] {
    auto log = std::make_shared<Log>();
    Chan ch({logging("tail", log)});
    ch.peer().send(R"({"method":"tail","params":[1]})");
    ch.peer().close_output();
    check_eq(show(ch.result()), "ok", "run result");
    log->expect("tail [1]");
  });

  // Each note waits 50 ms in its handler before logging, so the end of stream arrives while the
  // first line is still being handled.
  add("lines read before the end are all handled, in order", [] {
    // The agent answers and exits at once; what it wrote must not be lost to the end of stream.
    auto log = std::make_shared<Log>();
    auto note = std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return !req && m == "note"; },
        [log](std::string m, Json, std::string, std::optional<rpc::Responder>) -> rt::awaitable<Status<RpcError>> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await t.async_wait(rt::use_awaitable);
          log->put(m);
          co_return ok();
        });
    Chan ch({note});
    ch.start_call("final", Json(), log);
    std::string id = ch.read_request("final", "");
    ch.peer().send(R"({"method":"note"})" "\n" R"({"result":"done","id":")" + id + "\"}\n");
    ch.peer().close_output();
    log->expect("note");
    // The response follows the note because a running handler holds back later lines.
    log->expect(R"(final ok "done")");
    check_eq(show(ch.result()), "ok", "run result");
  });

  // Each with where its first bad byte is, for the error to say.
  struct Bad {
    const char* name;
    std::string line;
    const char* where;
  };
  std::vector<Bad> bad = {
      {"stray byte", R"({"method":"n","params":[")" "\xff" R"("]})", "byte 0xff at offset 25 of a line of 29 bytes"},
      {"overlong", R"({"method":"n","params":[")" "\xc0\xaf" R"("]})", "byte 0xc0 at offset 25 of a line of 30 bytes"},
      {"surrogate", R"({"method":"n","params":[")" "\xed\xa0\x80" R"("]})",
       "byte 0xed at offset 25 of a line of 31 bytes"},
      {"beyond U+10FFFF", R"({"method":"n","params":[")" "\xf4\x90\x80\x80" R"("]})",
       "byte 0xf4 at offset 25 of a line of 32 bytes"},
      {"truncated at line end", "{\"method\":\"n\",\"params\":[\"x\"]}\xe2\x82",
       "byte 0xe2 at offset 29 of a line of 31 bytes"},
      {"outside a string", "{\"method\":\"n\"}\xfe", "byte 0xfe at offset 14 of a line of 15 bytes"},
      // Lines the fast parser would take, but for their encoding.
      {"object params", R"({"method":"n","params":{"t":")" "\xff" R"("}})", "byte 0xff at offset 29 of a line of 33 bytes"},
      {"object params, member name", R"({"method":"n","params":{")" "\xed\xa0\x80" R"(":1}})",
       "byte 0xed at offset 25 of a line of 33 bytes"},
      {"object params, after the object", "{\"method\":\"n\",\"params\":{}}\xc0\xaf",
       "byte 0xc0 at offset 26 of a line of 28 bytes"},
  };
  // Each bad line runs under both the general and the fast handler. The good line before it is
  // handled, the bad line stops the run with an internal error naming the byte, the line after is
  // never dispatched, and the agent's input closes.
  for (bool fast : {false, true}) {
    for (auto& b : bad) {
      add(std::string("invalid UTF-8 stops the channel") + (fast ? " (fast handler): " : ": ") + b.name, [b, fast] {
        auto log = std::make_shared<Log>();
        Chan ch({fast ? std::make_shared<FastLogging>("n", log) : logging("n", log)});
        ch.peer().send(R"({"method":"n","params":{"ok":1}})" "\n" + b.line +
                       "\n" R"({"method":"n","params":{"after":1}})" "\n");
        check_eq(show(ch.result()),
                 std::string(R"(err -32603 Internal error data="agent output is not valid UTF-8 ()") + b.where + ")\"",
                 "run result");
        log->expect(fast ? R"(n fast {"ok":1})" : R"(n {"ok":1})");
        ch.peer().expect_eof();
        log->expect_quiet("line after the invalid one");
      });
    }
  }

  struct MainRow {
    const char* name;
    std::optional<RpcError> error;
  };
  // The channel's run result must equal whatever the main work returns once its own request is
  // answered.
  for (auto row : std::vector<MainRow>{{"ok", std::nullopt}, {"error", RpcError{7, "main failed", Json(1)}}}) {
    add(std::string("main work ending stops the channel: ") + row.name, [row] {
      auto log = std::make_shared<Log>();
      rpc::MainWork main = [row](rpc::Connection c) -> rt::awaitable<Status<RpcError>> {
        (void)co_await c.request("hello", Json());
        if (row.error) co_return *row.error;
        co_return ok();
      };
      Chan ch({}, main);
      std::string id = ch.read_request("hello", "");
      ch.peer().send_line(R"({"result":1,"id":")" + id + "\"}");
      check_eq(show(ch.result()), row.error ? show(*row.error) : "ok", "run result");
      // When main work ends, the channel closes the agent's input.
      ch.peer().expect_eof();
    });
  }

  // With the agent's input closed, the method-not-found reply to the request cannot be written.
  // SIGPIPE is ignored, so the write fails with EPIPE, the run ends with that internal error, and
  // the pending call settles as unanswered.
  add("a write failure stops the channel", [] {
    Chan ch({});
    auto log = std::make_shared<Log>();
    ch.start_call("pending", Json(), log);
    ch.read_request("pending", "");
    ch.peer().close_input();
    ch.peer().send_line(R"({"method":"x","id":1})");  // its error reply cannot be written
    check_eq(show(ch.result()), R"(err -32603 Internal error data="failed to write to the agent: Broken pipe")",
             "run result");
    log->expect("pending " + never_received("pending"));
  });
}

// Lines at and past the longest the channel reads.
void long_line_cases() {
  // head is 31 bytes and tail 3, so line_of(100) holds 66 x's.
  static const std::string head = R"({"method":"big","params":{"v":")", tail = R"("}})";
  // Gives a line of exactly `size` bytes, line feed excluded; size must be at least 34.
  auto line_of = [](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  // Logs "<method> <params text size> <size of params.v>" for each "big" notification.
  auto sizes = [](std::shared_ptr<Log> log) {
    return std::make_shared<TestHandler>(
        [](std::string_view m, bool req) { return !req && m == "big"; },
        [log](std::string m, Json params, std::string raw, std::optional<rpc::Responder>) -> rt::awaitable<Status<RpcError>> {
          // Logs the size of the raw params text and of the "v" string, so a truncated or padded
          // line shows up as a wrong number.
          log->put(m + " " + std::to_string(raw.size()) + " " + std::to_string(params["v"].get_ref<const std::string&>().size()));
          co_return ok();
        });
  };
  // What the handler logs for a line of `size` bytes (its params text is all but the first 25 bytes and the last).
  auto logged = [](std::size_t size) {
    // The params text is the line minus the 25-byte prefix before it and the final brace, so
    // line_of(100) logs "big 74 66".
    return "big " + std::to_string(size - 26) + " " + std::to_string(size - head.size() - tail.size());
  };

  // A line of exactly max_line_length bytes must reach the handler intact.
  add("long lines: one at the limit is read whole", [=] {
    auto log = std::make_shared<Log>();
    Chan ch({sizes(log)});
    ch.peer().send_line(line_of(rpc::max_line_length));
    // Parsing 32 MiB twice takes a while under the sanitizers.
    log->expect(logged(rpc::max_line_length), std::chrono::seconds(120));
    ch.peer().sync();
  });

  // A line one byte past the limit draws a parse error, and the line after it in the same write is
  // read intact.
  add("long lines: one past the limit is answered as a line that does not parse, and reading goes on", [=] {
    auto log = std::make_shared<Log>();
    Chan ch({sizes(log)});
    // The long line and the next in one write: the next starts right after the dropped one.
    ch.peer().send(line_of(rpc::max_line_length + 1) + "\n" + line_of(100) + "\n");
    ch.peer().expect(kParseError);
    log->expect(logged(100));
    // Far past the limit, several reads beyond it, the line is still dropped as one.
    ch.peer().send_line(line_of(rpc::max_line_length + 70000));
    ch.peer().expect(kParseError);
    ch.peer().sync();
    log->expect_quiet("a dropped line was dispatched");
  });

  // An answer inside an over-long line is dropped unread, so its call settles only when the
  // channel stops, as unanswered.
  add("long lines: a call whose answer is dropped waits until the channel stops", [] {
    auto log = std::make_shared<Log>();
    Chan ch({});
    ch.start_call("m", Json::object(), log);
    std::string id = ch.read_request("m", "{}");
    ch.peer().send_line(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":")" +
                        std::string(rpc::max_line_length, 'x') + "\"}");
    ch.peer().expect(kParseError);
    ch.peer().sync();
    check(ch.conn().pending() == 1, "the call no longer waits");
    log->expect_quiet("the call settled on a dropped answer");
    ch.peer().close_output();
    log->expect("m " + never_received("m"));
    check_eq(show(ch.result()), "ok", "run result");
  });

  // An over-long final line without a line feed, at end of output, is not handled; the line before
  // it is, and run returns ok.
  add("long lines: one past the limit at the end of the output, without its line feed", [=] {
    auto log = std::make_shared<Log>();
    Chan ch({sizes(log)});
    ch.peer().send(line_of(100) + "\n" + line_of(rpc::max_line_length + 1));
    ch.peer().close_output();
    check_eq(show(ch.result()), "ok", "run result");
    log->expect(logged(100));
    log->expect_quiet("a dropped line was dispatched");
  });
}

// Known codes map to their standard texts, and an unknown code keeps its number under "Unknown
// error". An empty message displays as the code. Data follows ": " as JSON indented by two spaces,
// with keys in sorted order in the shown case.
void error_values() {
  struct Row {
    RpcError e;
    std::string display;
  };
  std::vector<Row> rows = {
      {RpcError::from_code(-32700), "Parse error"},
      {RpcError::from_code(-32600), "Invalid request"},
      {RpcError::from_code(-32601), "Method not found"},
      {RpcError::from_code(-32602), "Invalid params"},
      {RpcError::from_code(-32603), "Internal error"},
      {RpcError::from_code(-32800), "Request cancelled"},
      {RpcError::from_code(-32000), "Authentication required"},
      {RpcError::from_code(-32002), "Resource not found"},
      {RpcError::from_code(42), "Unknown error"},
      {RpcError{-5, "", std::nullopt}, "-5"},
      {RpcError{1, "m", Json()}, "m: null"},
      {RpcError{1, "m", Json::parse(R"({"b":[1,{}],"a":"é"})")},
       "m: {\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    {}\n  ]\n}"},
  };
  add("error codes and display texts", [rows] {
    for (auto& r : rows) check_eq(r.e.display(), r.display, "display of " + std::to_string(r.e.code));
    check(rpc::RpcError::from_code(42).code == 42, "code kept");
    // Ids serialise as their kind: a number, a string, and a default id as null.
    check_eq(rpc::RpcId{std::uint64_t{7}}.to_json().dump() + rpc::RpcId{std::string("a")}.to_json().dump() +
                 rpc::RpcId{}.to_json().dump(),
             R"(7"a"null)", "ids");
  });
}

// Uses only write and _Exit, both async-signal-safe, then ends the process with status 2.
void on_alarm(int) {
  const char msg[] = "rpc_test: watchdog expired, a wait was not bounded\n";
  (void)!::write(2, msg, sizeof msg - 1);
  std::_Exit(2);
}

}  // namespace

// SIGPIPE is ignored so writes to a closed pipe fail with EPIPE, which the write-failure case
// expects. The alarm bounds the whole run at 120 s.
int main() {
  ::signal(SIGPIPE, SIG_IGN);  // as in a Python host: a closed pipe is an error, not a signal
  ::signal(SIGALRM, on_alarm);
  ::alarm(120);
  // Registration order is the order the cases run and are reported.
  line_table();
  outgoing_table();
  request_cases();
  dispatch_cases();
  stop_cases();
  long_line_cases();
  error_values();
  int passed = 0, failed = 0;
  // Each case runs alone under its own catch, so a failure is reported and the next case still
  // runs; Chan destructors have already stopped the failed case's channel.
  for (auto& c : cases) {
    try {
      c.fn();
      ++passed;
      std::cout << "ok   " << c.name << "\n";
    } catch (const std::exception& e) {
      ++failed;
      std::cout << "FAIL " << c.name << "\n      " << e.what() << "\n";
    }
  }
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
  // Nonzero when any case failed.
  return failed == 0 ? 0 : 1;
}

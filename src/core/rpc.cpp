// The JSON-RPC channel: line framing on the agent's pipes, decoding of incoming lines, the
// pending-call table, strictly ordered dispatch to the handlers, the single writer, and the rule
// that the first activity to finish stops everything.
#include "core/rpc.hpp"
#include "core/rpc_lines.hpp"

#include <simdjson.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/json_view.hpp"
#include "core/line_framer.hpp"
#include "core/text.hpp"

namespace palisk::rpc {

namespace {

// The read-ahead: the reader reads at most this much of the agent's output at a time and reads
// again only once every complete line in it has been dispatched.
constexpr std::size_t kReadAhead = kAcpFraming.read_ahead;
static_assert(max_line_length == kAcpFraming.max_line);
// Deeper than any protocol message needs, shallow enough that the recursive copies and dumps of
// nlohmann::json stay far from the stack limit whatever an agent sends.
constexpr int kMaxNesting = kAcpFraming.max_nesting;

using Reply = Result<Json, RpcError>;
using ReplySlot = rt::Oneshot<Reply>;

RpcError plain(std::string message) { return RpcError{-32000, std::move(message), std::nullopt}; }
RpcError receiver_gone() { return plain("send failed because receiver is gone"); }
RpcError internal(std::string what) { return RpcError::from_code(code::internal_error, Json(std::move(what))); }

// The error of a line that is not UTF-8: where, and the byte.
RpcError not_utf8(std::string_view line) {
  std::size_t at = text::invalid_utf8_at(line);
  char where[96];
  std::snprintf(where, sizeof where, " (byte 0x%02x at offset %zu of a line of %zu bytes)",
                at < line.size() ? static_cast<unsigned>(static_cast<unsigned char>(line[at])) : 0u,
                at < line.size() ? at : line.size(), line.size());
  return internal(std::string("agent output is not valid UTF-8") + where);
}

// asio's own error category, its address taken while the extension loads. A read can finish while
// the process exits, after that function-local object has been destroyed: the end of the output
// is recognised by address and value, so that no member of the category is called then.
const std::error_category* const kMiscCategory = &asio::error::get_misc_category();
bool at_end_of_output(const rt::error_code& ec) {
  return ec.value() == asio::error::eof && &ec.category() == kMiscCategory;
}

std::string dump_lossy(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

// ---- a light scanner over a line that nlohmann has already accepted as one JSON object ----

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// `i` at an opening quote; returns the index after the closing quote.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i;
}

// The text of the value of the top-level member `name` as it appears on the line (the last one
// wins, as in the parsed value). Keys written with escapes are decoded before comparing.
std::string member_text(std::string_view s, std::string_view name) {
  std::string_view found;
  // A byte order mark opening the line is skipped, as the parser skips it.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  std::size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = skip_ws(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t ks = i;
    i = skip_string(s, i);
    std::string_view key = s.substr(ks, i - ks);
    i = skip_ws(s, i);
    if (i < s.size() && s[i] == ':') ++i;
    i = skip_ws(s, i);
    std::size_t vs = i;
    i = skip_value(s, i);
    bool match;
    if (key.find('\\') == std::string_view::npos) {
      match = key.size() == name.size() + 2 && key.substr(1, name.size()) == name;
    } else {
      Json k = Json::parse(key, nullptr, false);
      match = k.is_string() && k.get_ref<const std::string&>() == name;
    }
    if (match) found = s.substr(vs, i - vs);
    i = skip_ws(s, i);
    if (i < s.size() && s[i] == ',') i = skip_ws(s, i + 1);
  }
  return std::string(found);
}

// ---- decoding ----

struct Call {
  std::string method;
  Json params;
  std::string raw_params;
  std::optional<RpcId> id;
};
struct Answer {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<RpcError> error;
};
struct Garbage {};
using Incoming = std::variant<Call, Answer, Garbage>;

// Absent and null both count as absent.
bool optional_string(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || it->is_string();
}

bool to_id(const Json& v, RpcId& out) {
  if (v.is_null()) {
    out.value = std::monostate{};
  } else if (v.is_number_unsigned()) {
    out.value = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    out.value = v.get<std::string>();
  } else {
    return false;
  }
  return true;
}

std::optional<Call> as_call(Json& j, std::string_view line) {
  auto m = j.find("method");
  if (m == j.end() || !m->is_string()) return std::nullopt;
  if (!optional_string(j, "jsonrpc") || !optional_string(j, "version")) return std::nullopt;
  Call c;
  if (auto p = j.find("params"); p != j.end() && !p->is_null()) {
    if (!p->is_object() && !p->is_array()) return std::nullopt;
    c.params = std::move(*p);
    c.raw_params = member_text(line, "params");
  }
  if (auto id = j.find("id"); id != j.end()) {
    RpcId rid;
    if (!to_id(*id, rid)) return std::nullopt;
    c.id = std::move(rid);
  }
  c.method = m->get<std::string>();
  return c;
}

bool to_error(const Json& e, RpcError& out) {
  if (!e.is_object()) return false;
  auto code = e.find("code");
  auto message = e.find("message");
  if (code == e.end() || message == e.end() || !message->is_string()) return false;
  if (code->is_number_unsigned()) {
    if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return false;
  } else if (code->is_number_integer()) {
    auto v = code->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
  } else {
    return false;
  }
  out.code = static_cast<std::int32_t>(code->get<std::int64_t>());
  out.message = message->get<std::string>();
  if (auto d = e.find("data"); d != e.end()) out.data = *d;
  return true;
}

std::optional<Answer> as_answer(Json& j) {
  if (!optional_string(j, "jsonrpc") || !optional_string(j, "version")) return std::nullopt;
  Answer a;
  if (auto r = j.find("result"); r != j.end()) a.result = std::move(*r);
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    RpcError err;
    if (!to_error(*e, err)) return std::nullopt;
    a.error = std::move(err);
  }
  if (auto id = j.find("id"); id != j.end()) {
    RpcId rid;
    if (!to_id(*id, rid)) return std::nullopt;
    a.id = std::move(*id);
  }
  return a;
}

// Why decode() found a line to be garbage, in a few words (the rare path: parsed once more).
std::string why_garbage(std::string_view line) {
  if (!text::nesting_within(line, kMaxNesting)) return "nesting deeper than " + std::to_string(kMaxNesting);
  try {
    Json j = Json::parse(line);
    if (!j.is_object()) return "not a JSON object";
    return "not a JSON-RPC message";
  } catch (const Json::exception& e) {
    return std::string("not JSON: ") + e.what();
  }
}

Incoming decode(std::string_view line) {
  if (!text::nesting_within(line, kMaxNesting)) return Garbage{};
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Garbage{};
  if (auto c = as_call(j, line)) return std::move(*c);
  if (auto a = as_answer(j)) return std::move(*a);
  return Garbage{};
}

// The fast way's reading of a line the fast parser read: true, with the method and the params
// object, for a notification whose params is an object (the only lines the fast way takes);
// false for anything else.
bool read_fast(const json::SView& root, std::string_view& method, json::SView& params) {
  if (!root.is_object()) return false;
  bool has_method = false;
  bool has_params = false;
  bool refused = false;
  root.each_member([&](std::string_view k, const json::SView& value) {
    if (refused) return;
    if (k == "method") {
      has_method = value.is_string();
      if (has_method) method = value.str();
      else refused = true;
    } else if (k == "params") {
      params = value;
      has_params = true;
    } else if (k == "id" || k == "result" || k == "error") {
      refused = true;
    } else if (k == "jsonrpc" || k == "version") {
      if (!value.is_string() && !value.is_null()) refused = true;
    }
  });
  return !refused && has_method && has_params && params.is_object();
}

bool is_blank(std::string_view s) { return skip_ws(s, 0) == s.size(); }

// The fast parser over the complete lines of one read: its first stage runs once over all of
// them instead of once per line, which for lines of a few hundred bytes is a third of the
// parsing. Each line still reads exactly as it would alone: a document is taken for a line only
// when it lies within that line with nothing but whitespace beside it. From the first line where
// that is not so (a line without a document, a document across lines or two in one, a value that
// is not an object, anything the parser refuses anywhere in the run) the lines are parsed one by
// one, as alone.
//
// Lines that will be taken without the parser (those `left_out` says yes to, when given) are left
// out: a run is the lines from the first one asked for up to the next line left out, and the line
// asked for after it begins the next run. A line left out but asked for after all is parsed, and
// one taken without the parser although it was not left out is skipped: either way every line
// still reads as alone (only the time the runs save is lost).
class LineRun {
 public:
  explicit LineRun(simdjson::dom::parser& parser, std::function<bool(std::string_view)> left_out = {})
      : parser_(parser), left_out_(std::move(left_out)) {
#ifdef SIMDJSON_THREADS_ENABLED
    parser_.threaded = false;  // all of it on the reader's thread
#endif
  }
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  // The complete lines of the next read, each with its line feed, the parser's padding readable
  // after them. Parsed once a line of it is asked for, so that a line read before it (the end of
  // one begun in an earlier read) still has the parser to itself.
  void reset(std::string_view lines) {
    all_ = lines;
    lines_ = {};
    state_ = lines.empty() ? State::Off : State::Ready;
  }

  // The parser's document for a line (without its line feed), as parsing it alone gives it; the
  // lines of the read come in order. The document lasts until the next call.
  simdjson::error_code parse(std::string_view line, json::SView& root) {
    simdjson::dom::element doc;
    simdjson::error_code e = parse_document(line, doc);
    if (!e) root = json::SView(doc);
    return e;
  }

 private:
  enum class State { Off, Ready, Running };

  static bool inside(std::string_view line, std::string_view lines) {
    return line.data() >= lines.data() && line.data() + line.size() <= lines.data() + lines.size();
  }

  simdjson::error_code parse_document(std::string_view line, simdjson::dom::element& doc) {
    bool within = inside(line, all_);
    // Past the end of the run: the next one begins with this line.
    if (state_ == State::Running && within && !inside(line, lines_)) state_ = State::Ready;
    if (state_ == State::Ready && within) {
      lines_ = run_from(line);
      if (parser_.parse_many(lines_.data(), lines_.size(), lines_.size()).get(stream_)) {
        state_ = State::Off;
      } else {
        it_ = stream_.begin();
        state_ = State::Running;
        taken_ = false;
      }
    } else if (state_ == State::Running) {
      if (!within) state_ = State::Off;
      else if (std::exchange(taken_, false)) ++it_;
    }
    if (state_ == State::Running) {
      if (from_run(line, doc)) return simdjson::SUCCESS;
      state_ = State::Off;
    }
    return parser_.parse(line.data(), line.size(), false).get(doc);
  }

  // The run that begins with `first`: its lines up to the next one left out, or to the end of the
  // read.
  std::string_view run_from(std::string_view first) const {
    const char* begin = first.data();
    const char* end = all_.data() + all_.size();
    // Every line of the read ends with a line feed; the lines after the first are looked at.
    const char* p = begin;
    while (left_out_ && p < end) {
      auto nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) break;
      std::string_view line(p, static_cast<std::size_t>(nl - p));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (p != begin && left_out_(line)) return {begin, static_cast<std::size_t>(p - begin)};
      p = nl + 1;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
  }

  // Whether the run's next document is the line's; it is then `doc`.
  bool from_run(std::string_view line, simdjson::dom::element& doc) {
    if (!(it_ != stream_.end())) return false;
    if ((*it_).get(doc) || doc.type() != simdjson::dom::element_type::OBJECT) return false;
    std::size_t start = static_cast<std::size_t>(line.data() - lines_.data());
    std::size_t at = it_.current_index();
    if (at < start || at >= start + line.size()) return false;
    std::size_t end = at + it_.source().size();
    if (end > start + line.size()) return false;
    if (!is_blank(line.substr(0, at - start)) || !is_blank(line.substr(end - start))) return false;
    taken_ = true;
    return true;
  }

  simdjson::dom::parser& parser_;
  std::function<bool(std::string_view)> left_out_;
  std::string_view all_;    // the lines of the read
  std::string_view lines_;  // those of the run being parsed
  State state_ = State::Off;
  simdjson::dom::document_stream stream_;
  simdjson::dom::document_stream::iterator it_;
  bool taken_ = false;  // the current document was handed out: the next line takes the one after
};

// ---- encoding ----

std::string error_object(const RpcError& e) {
  std::string s = "{\"code\":" + std::to_string(e.code) + ",\"message\":" + dump(Json(e.message));
  if (e.data) s += ",\"data\":" + dump(*e.data);
  return s + "}";
}

std::string error_line(const RpcError& e, const std::optional<RpcId>& id) {
  std::string s = "{\"jsonrpc\":\"2.0\",\"error\":" + error_object(e);
  if (id) s += ",\"id\":" + dump(id->to_json());
  return s + "}";
}

std::string answer_line(const Json& result, const RpcId& id) {
  return "{\"jsonrpc\":\"2.0\",\"result\":" + dump(result) + ",\"id\":" + dump(id.to_json()) + "}";
}

std::string call_line(const std::string& method, const Json& params, const std::string* id) {
  std::string s = "{\"jsonrpc\":\"2.0\",\"method\":" + dump(Json(method));
  // Scalars are not written, but one that is not valid JSON fails the message all the same.
  std::string p = dump(params);
  if (params.is_object() || params.is_array()) s += ",\"params\":" + p;
  if (id) s += ",\"id\":" + dump(Json(*id));
  return s + "}";
}

std::string new_uuid() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;               // version 4
  lo = (lo & ~(3ULL << 62)) | (2ULL << 62);         // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

}  // namespace

// ---- shared state ----

// The outgoing lines: written in order, closed for good when the channel stops (queued lines are
// dropped then). A line pushed while nothing is queued or being written goes straight to the
// pipe from the pushing thread (a non-blocking write), so a request costs no hand-over to the
// writer; whatever does not fit at once is queued for the writer, which waits for room.
struct Responder::Out {
  std::mutex m;
  std::deque<std::string> lines;
  bool closed = false;
  bool writing = false;  // the writer has a line in flight
  int fd = -1;           // the agent's stdin while the writer holds it open
  std::shared_ptr<TraceSink> trace;
  rt::Event ready;

  bool push(std::string line) {
    {
      std::lock_guard lk(m);
      if (closed) return false;
      if (trace) trace->record(true, line);
      line.push_back('\n');
      if (!writing && lines.empty() && fd >= 0) {
        std::size_t done = 0;
        while (done < line.size()) {
          ssize_t n = ::write(fd, line.data() + done, line.size() - done);
          if (n > 0) {
            done += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            break;  // full, or failing: the writer waits, or meets the failure and reports it
          }
        }
        if (done == line.size()) return true;
        line.erase(0, done);
      }
      lines.push_back(std::move(line));
    }
    ready.notify();
    return true;
  }
  void close() {
    std::deque<std::string> dropped;
    {
      std::lock_guard lk(m);
      closed = true;
      dropped.swap(lines);
    }
    ready.notify();
  }
};

struct Connection::State {
  std::shared_ptr<Responder::Out> out = std::make_shared<Responder::Out>();
  std::mutex m;
  // Our ids are always strings, so an incoming id of any other type never matches an entry.
  struct Pending {
    ReplySlot::Sender tx;
    TurnMark mark;
  };
  std::map<std::string, Pending> pending;
  bool stopped = false;
  std::optional<Status<RpcError>> outcome;
  std::shared_ptr<DroppedLines> dropped;  // set before the reader starts

  bool enter(const std::string& id, ReplySlot::Sender tx, TurnMark mark) {
    std::lock_guard lk(m);
    if (stopped) return false;
    pending.emplace(id, Pending{std::move(tx), std::move(mark)});
    return true;
  }
  std::optional<Pending> take(const std::string& id) {
    std::lock_guard lk(m);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto p = std::move(it->second);
    pending.erase(it);
    return p;
  }
  // The first call decides the outcome; every caller still waiting is failed at once and the
  // outgoing side refuses further lines.
  void stop(Status<RpcError> why) {
    std::map<std::string, Pending> dropped;
    {
      std::lock_guard lk(m);
      if (stopped) return;
      stopped = true;
      outcome.emplace(std::move(why));
      dropped.swap(pending);
    }
    out->close();
  }
};

// One activity of the channel as an operation of a parallel group. Carrying its strand as the
// associated executor makes the group deliver cancellation on that strand rather than on
// whichever thread finished first (cancellation slots are not thread-safe).
using OnStrand = rt::SpawnOn<rt::Strand>;

class Channel {
 public:
  using State = Connection::State;

  static rt::awaitable<void> finishing(std::shared_ptr<State> st, rt::awaitable<Status<RpcError>> work) {
    std::optional<Status<RpcError>> r;
    try {
      r.emplace(co_await std::move(work));
    } catch (const std::exception& e) {
      r.emplace(internal(std::string("channel task failed: ") + e.what()));
    } catch (...) {
      r.emplace(internal("channel task failed"));
    }
    st->stop(std::move(*r));
  }

  static rt::awaitable<Status<RpcError>> main(MainWork work, std::shared_ptr<State> st) {
    co_return co_await work(Connection(std::move(st)));
  }

  static rt::awaitable<Status<RpcError>> write_loop(std::shared_ptr<State> st, Pipe pipe) {
    auto out = st->out;
    {
      int flags = ::fcntl(pipe.native_handle(), F_GETFL);
      if (flags >= 0) ::fcntl(pipe.native_handle(), F_SETFL, flags | O_NONBLOCK);
      std::lock_guard lk(out->m);
      out->fd = pipe.native_handle();
    }
    // However this loop ends, nobody writes to the descriptor once it may be closed.
    struct Release {
      Responder::Out& out;
      ~Release() {
        std::lock_guard lk(out.m);
        out.fd = -1;
      }
    } release{*out};
    for (;;) {
      std::string line;
      {
        std::lock_guard lk(out->m);
        if (out->closed) co_return ok();
        if (!out->lines.empty()) {
          line = std::move(out->lines.front());
          out->lines.pop_front();
          out->writing = true;
        }
      }
      if (line.empty()) {
        co_await out->ready.wait();
        continue;
      }
      auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(line), rt::as_tuple(rt::use_awaitable));
      {
        std::lock_guard lk(out->m);
        out->writing = false;
      }
      if (ec) co_return internal("failed to write to the agent: " + ec.message());
      if (n != line.size()) co_return internal("failed to write to the agent: zero-length write");
    }
  }

  // What the handlers have taken handed over, waiting for room where a handler needs it.
  static rt::awaitable<Status<RpcError>> drain(std::vector<std::shared_ptr<Handler>>& handlers) {
    for (auto& h : handlers) {
      if (h && !h->flush()) {
        auto r = co_await h->finish_fast();
        if (!r) co_return r;
      }
    }
    co_return ok();
  }

  // Reads the agent's output and dispatches each line as it is read (read_lines), then hands
  // over what the handlers still hold. A line is parsed once by the fast parser; a notification
  // whose handler takes it from there never builds a general JSON value. Every other line (and
  // any line the fast parser refuses) goes the general way, whose answers are the reference: the
  // fast way gives the same answer or steps aside. Every wait inside read_lines comes after such
  // a hand-over, so a cancelled reader holds nothing back.
  static rt::awaitable<Status<RpcError>> read_loop(std::shared_ptr<State> st, Pipe pipe,
                                                   std::vector<std::shared_ptr<Handler>> handlers,
                                                   std::shared_ptr<TraceSink> trace,
                                                   std::shared_ptr<OutputFd> output) {
    Status<RpcError> r = co_await read_lines(std::move(st), std::move(pipe), handlers, std::move(trace),
                                             std::move(output));
    Status<RpcError> d = co_await drain(handlers);
    co_return r ? std::move(d) : std::move(r);
  }

  static rt::awaitable<Status<RpcError>> read_lines(std::shared_ptr<State> st, Pipe pipe,
                                                    std::vector<std::shared_ptr<Handler>>& handlers,
                                                    std::shared_ptr<TraceSink> trace,
                                                    std::shared_ptr<OutputFd> output) {
    // Offered while this loop reads; taken back before the pipe can close (the pipe, a
    // parameter, outlives the locals).
    struct Offer {
      OutputFd* o;
      Offer(OutputFd* o, int fd) : o(o) {
        if (!o) return;
        std::lock_guard lk(o->m_);
        o->fd_ = fd;
      }
      ~Offer() {
        if (!o) return;
        std::lock_guard lk(o->m_);
        o->fd_ = -1;
      }
    } offer(output.get(), pipe.native_handle());
    LineFramer framer(kAcpFraming);
    simdjson::dom::parser parser;
    if (parser.allocate(kReadAhead, kMaxNesting)) co_return internal("failed to set up the JSON parser");
    // The first handler is offered every line before it is read the general way.
    Handler* first = handlers.empty() ? nullptr : handlers.front().get();
    LineRun run(parser, first ? std::function<bool(std::string_view)>(
                                    [first](std::string_view line) { return first->takes_raw(line); })
                              : nullptr);
    // True when every handler handed over all it took.
    auto flush = [&] {
      bool all = true;
      for (auto& h : handlers)
        if (h && !h->flush()) all = false;
      return all;
    };

    for (;;) {
      if (!flush())
        if (auto d = co_await drain(handlers); !d) co_return d;
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(framer.buffer(), framer.capacity()),
                                                   rt::as_tuple(rt::use_awaitable));
      framer.fed(n, at_end_of_output(ec));
      run.reset(framer.run());
      // Complete lines, then (at the end of the output) the last one without its newline.
      for (FramedLine framed; framer.next(framed);) {
        if (framed.over_long) {
          // Answered as a line that does not parse, and counted as dropped; the reading goes on.
          st->out->push(error_line(RpcError::from_code(code::parse_error), std::nullopt));
          if (st->dropped) st->dropped->note("longer than " + std::to_string(max_line_length) + " bytes");
          continue;
        }
        std::string_view line = framed.text;
        // A line that is not UTF-8 ends reading; the lines before it were handled. Without a
        // trace, a line the fast parser reads needs no other check: it checks the encoding itself.
        if (trace) {
          if (!text::valid_utf8(line)) co_return not_utf8(line);
          trace->record(false, line);
        }
        // The fast way runs in this loop; a line it leaves costs a coroutine of its own.
        Status<RpcError> r = ok();
        Handler* taker = nullptr;
        std::optional<Status<RpcError>> done;
        switch (try_fast(run, first, line, taker, done)) {
          case Handler::Fast::Done:
            r = std::move(*done);
            break;
          case Handler::Fast::Wait:
            flush();
            r = co_await taker->finish_fast();
            break;
          case Handler::Fast::Unsupported:
            // Whatever came before this line is handed over first.
            if (!flush()) r = co_await drain(handlers);
            if (r) r = co_await dispatch_general(*st, handlers, line, trace != nullptr);
            break;
        }
        if (!r) co_return std::move(r).error();
      }
      if (at_end_of_output(ec)) co_return ok();
      if (ec) co_return internal("failed to read from the agent: " + ec.message());
    }
  }

  // A line the fast way left: decoded as a general JSON value and handed to the handler that
  // claims it, or answered here.
  static rt::awaitable<Status<RpcError>> dispatch_general(State& st, std::vector<std::shared_ptr<Handler>>& handlers,
                                                          std::string_view line, bool checked) {
    if (!checked && !text::valid_utf8(line)) co_return not_utf8(line);
    Incoming item = decode(line);
    if (std::holds_alternative<Garbage>(item)) {
      st.out->push(error_line(RpcError::from_code(code::parse_error), std::nullopt));
      if (st.dropped) st.dropped->note(why_garbage(line));
      co_return ok();
    }
    if (auto* a = std::get_if<Answer>(&item)) {
      deliver(st, std::move(*a));
      co_return ok();
    }
    auto& c = std::get<Call>(item);
    bool is_request = c.id.has_value();
    std::shared_ptr<Handler> chosen;
    for (auto& h : handlers) {
      if (h && h->claims(c.method, is_request)) {
        chosen = h;
        break;
      }
    }
    if (!chosen) {
      st.out->push(error_line(RpcError::from_code(code::method_not_found), c.id));
      co_return ok();
    }
    std::optional<Responder> responder;
    if (is_request) responder.emplace(Responder(std::move(*c.id), st.out));
    co_return co_await chosen->handle(std::move(c.method), std::move(c.params), std::move(c.raw_params),
                                      std::move(responder));
  }

  // Notes who finishes a line taken to wait (`taker`) or what a line taken at once came to (`done`).
  static Handler::Fast fast_outcome(Handler::Fast f, Handler* h, Status<RpcError>& out, Handler*& taker,
                                    std::optional<Status<RpcError>>& done) {
    if (f == Handler::Fast::Done) done.emplace(std::move(out));
    if (f == Handler::Fast::Wait) taker = h;
    return f;
  }


  // The line offered to the first handler: taken by its bytes or as the batch parser reads it,
  // or left to the general way (requests, answers, lines the fast parser refuses or reads
  // differently from the general one, anything the handler does not take).
  static Handler::Fast try_fast(LineRun& run, Handler* first, std::string_view text, Handler*& taker,
                                std::optional<Status<RpcError>>& done) {
    if (!first) return Handler::Fast::Unsupported;
    Line line(text, &read_notification, &run);
    Status<RpcError> out = ok();
    return fast_outcome(first->take(line, out), first, out, taker, done);
  }

  static bool read_notification(void* run, std::string_view text, std::string_view& method, json::SView& params) {
    json::SView root;
    return !static_cast<LineRun*>(run)->parse(text, root) && read_fast(root, method, params);
  }

  static rt::awaitable<Status<RpcError>> run(Pipe to_agent, Pipe from_agent,
                                             std::vector<std::shared_ptr<Handler>> handlers, MainWork main_work,
                                             std::shared_ptr<TraceSink> trace, std::shared_ptr<OutputFd> output,
                                             std::shared_ptr<DroppedLines> dropped) {
    auto st = std::make_shared<State>();
    st->out->trace = trace;
    st->dropped = std::move(dropped);
    // Each activity runs on its own strand and records its outcome through stop(); the group
    // then cancels the others. The pipes belong to the reader and the writer and close as they
    // end, so the agent sees the end of its input as soon as the writer is gone.
    // Built outside the co_await: see "g++ 12 and co_await" in core/runtime.hpp.
    auto group = asio::experimental::make_parallel_group(
        OnStrand{rt::new_strand(), finishing(st, main(std::move(main_work), st))},
        OnStrand{rt::new_strand(),
                 finishing(st, read_loop(st, std::move(from_agent), std::move(handlers), trace, std::move(output)))},
        OnStrand{rt::new_strand(), finishing(st, write_loop(st, std::move(to_agent)))});
    co_await group.async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
    co_return std::move(*st->outcome);
  }

  static void deliver(State& st, Answer a) {
    if (!a.id || !a.id->is_string()) return;
    auto p = st.take(a.id->get<std::string>());
    if (!p) return;
    if (p->mark.running) {  // the turn ends here, before the reader dispatches the next line
      std::uint64_t turn = p->mark.turn;
      p->mark.running->compare_exchange_strong(turn, 0);
    }
    auto* tx = &p->tx;
    // The caller goes on at once on the reader's thread: no hand-over to another worker on the
    // way from the answer to whoever waits for it.
    if (a.result) {
      tx->send_here(Reply(std::move(*a.result)));
    } else if (a.error) {
      tx->send_here(Reply(std::move(*a.error)));
    } else {
      tx->send_here(Reply(RpcError::from_code(code::internal_error)));
    }
  }
};

// ---- public surface ----

RpcError RpcError::from_code(std::int32_t c, std::optional<Json> data) {
  const char* text;
  switch (c) {
    case code::parse_error: text = "Parse error"; break;
    case code::invalid_request: text = "Invalid request"; break;
    case code::method_not_found: text = "Method not found"; break;
    case code::invalid_params: text = "Invalid params"; break;
    case code::internal_error: text = "Internal error"; break;
    case code::request_cancelled: text = "Request cancelled"; break;
    case code::auth_required: text = "Authentication required"; break;
    case code::resource_not_found: text = "Resource not found"; break;
    default: text = "Unknown error"; break;
  }
  return RpcError{c, text, std::move(data)};
}

std::string RpcError::display() const {
  std::string s = message.empty() ? std::to_string(code) : message;
  if (data) s += ": " + dump_lossy(*data, 2);
  return s;
}

Json RpcId::to_json() const {
  if (auto* n = std::get_if<std::uint64_t>(&value)) return Json(*n);
  if (auto* s = std::get_if<std::string>(&value)) return Json(*s);
  return Json(nullptr);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::strict); }

Status<RpcError> Responder::respond(Result<Json, RpcError> answer) {
  if (!out_) return receiver_gone();
  std::string line;
  try {
    line = answer.ok() ? answer_line(answer.value(), id_) : error_line(answer.error(), id_);
  } catch (const Json::exception&) {
    line = error_line(RpcError::from_code(code::internal_error), id_);
  }
  if (!out_->push(std::move(line))) return receiver_gone();
  return ok();
}

rt::awaitable<Result<Json, RpcError>> Connection::request(std::string method, Json params) {
  // Named: see "g++ 12 and co_await" in core/runtime.hpp.
  Sent sent = send(std::move(method), std::move(params));
  co_return co_await answer(std::move(sent));
}

Connection::Sent Connection::send(std::string method, Json params, TurnMark mark) {
  std::string id = new_uuid();
  std::string line;
  try {
    line = call_line(method, params, &id);
  } catch (const Json::exception&) {
    return unwritable(method);
  }
  return send_line(std::move(method), std::move(id), std::move(line), std::move(mark));
}

Connection::Sent Connection::send(std::string method, ParamsText params, TurnMark mark) {
  if (params.text.empty()) return unwritable(method);
  std::string id = new_uuid();
  std::string line;
  try {
    line = "{\"jsonrpc\":\"2.0\",\"method\":" + dump(Json(method)) + ",\"params\":" + params.text + ",\"id\":" +
           dump(Json(id)) + "}";
  } catch (const Json::exception&) {
    return unwritable(method);
  }
  return send_line(std::move(method), std::move(id), std::move(line), std::move(mark));
}

// A request that could not be written as JSON (a string that is not UTF-8): it fails at once.
Connection::Sent Connection::unwritable(const std::string& method) {
  Sent sent;
  sent.st_ = s_;
  sent.failed_.emplace(Reply(plain("failed to create untyped request for `" + method)));
  return sent;
}

Connection::Sent Connection::send_line(std::string method, std::string id, std::string line, TurnMark mark) {
  Sent sent;
  sent.st_ = s_;
  auto [tx, rx] = ReplySlot::make();
  if (!s_->enter(id, std::move(tx), std::move(mark))) {
    sent.refused_ = true;
    sent.failed_.emplace(Reply(plain("failed to send outgoing request `" + method)));
    return sent;
  }
  sent.id_ = std::move(id);
  sent.rx_.emplace(std::move(rx));
  if (!s_->out->push(std::move(line))) {
    sent.forget();
    sent.refused_ = true;
    sent.failed_.emplace(Reply(plain("failed to send outgoing request `" + method)));
    return sent;
  }
  sent.method_ = std::move(method);
  return sent;
}

rt::awaitable<Result<Json, RpcError>> Connection::answer(Sent sent) {
  if (sent.failed_) co_return std::move(*sent.failed_);
  // However this coroutine ends (answered, failed, or cancelled while waiting), `sent` goes and
  // its entry with it.
  auto reply = co_await sent.rx_->receive();
  if (!reply) {
    std::string why = "response to `" + sent.method_ + "` never received: oneshot canceled";
    RpcError e = RpcError::from_code(code::internal_error, Json(std::move(why)));
    e.reason = Reason::Unanswered;
    co_return Reply(std::move(e));
  }
  co_return std::move(*reply);
}

Connection::Sent& Connection::Sent::operator=(Sent&& o) noexcept {
  if (this != &o) {
    forget();
    st_ = std::move(o.st_);
    method_ = std::move(o.method_);
    id_ = std::exchange(o.id_, std::string());
    rx_ = std::move(o.rx_);
    failed_ = std::move(o.failed_);
    refused_ = o.refused_;
  }
  return *this;
}

void Connection::Sent::forget() {
  if (st_ && !id_.empty()) st_->take(std::exchange(id_, std::string()));
}

bool is_unanswered(const RpcError& e) { return e.reason == Reason::Unanswered; }

Status<RpcError> Connection::notify(std::string method, Json params) {
  std::string line;
  try {
    line = call_line(method, params, nullptr);
  } catch (const Json::exception&) {
    return plain("failed to create untyped request for `" + method);
  }
  if (!s_->out->push(std::move(line))) return receiver_gone();
  return ok();
}

std::size_t Connection::pending() const {
  std::lock_guard lk(s_->m);
  return s_->pending.size();
}

bool Connection::stopped() const {
  std::lock_guard lk(s_->m);
  return s_->stopped;
}

rt::awaitable<Status<RpcError>> run(Pipe to_agent, Pipe from_agent, std::vector<std::shared_ptr<Handler>> handlers,
                                    MainWork main_work, std::shared_ptr<TraceSink> trace,
                                    std::shared_ptr<OutputFd> output, std::shared_ptr<DroppedLines> dropped) {
  return Channel::run(std::move(to_agent), std::move(from_agent), std::move(handlers), std::move(main_work),
                      std::move(trace), std::move(output), std::move(dropped));
}

int OutputFd::dup() const {
  std::lock_guard lk(m_);
  return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

bool Line::notification(std::string_view& method, json::SView& params) {
  if (std::exchange(asked_, true)) return false;
  return read_(reader_, text_, method, params);
}

Handler::Fast Handler::take(Line&, Status<RpcError>&) { return Fast::Unsupported; }

rt::awaitable<Status<RpcError>> Handler::finish_fast() { co_return ok(); }

bool Handler::takes_raw(std::string_view) const { return false; }

// ---- single lines, for tests and fuzzing

namespace detail {

LineReading read_line(std::string_view line) {
  LineReading r;
  Incoming item = decode(line);
  if (auto* c = std::get_if<Call>(&item)) {
    r.kind = c->id ? LineReading::Kind::Request : LineReading::Kind::Notification;
    r.method = std::move(c->method);
    r.params = std::move(c->params);
    r.raw_params = std::move(c->raw_params);
    if (c->id) r.id = c->id->to_json();
  } else if (auto* a = std::get_if<Answer>(&item)) {
    r.kind = LineReading::Kind::Answer;
    r.id = std::move(a->id);
    r.result = std::move(a->result);
    r.error = std::move(a->error);
  }
  return r;
}

bool fast_takes(std::string_view line, std::string& method, std::string& params) {
  // Set up as the reader's, and given the line with the padding the reader's buffers have.
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = parser.allocate(kReadAhead, kMaxNesting) == simdjson::SUCCESS;
  if (!ready) return false;
  simdjson::padded_string padded(line);
  std::string_view m;
  json::SView p;
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) || !read_fast(json::SView(doc), m, p)) return false;
  method = std::string(m);
  params = json::compact(p);
  return true;
}

std::vector<std::optional<FastReading>> fast_takes_run(std::string_view text) { return fast_takes_run(text, {}, {}); }

std::vector<std::optional<FastReading>> fast_takes_run(std::string_view text,
                                                       const std::function<bool(std::string_view)>& raw,
                                                       const std::function<bool(std::string_view)>& taken) {
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = parser.allocate(kReadAhead, kMaxNesting) == simdjson::SUCCESS;
  std::vector<std::optional<FastReading>> out;
  if (!ready) return out;
  auto last = text.rfind('\n');
  std::string_view lines = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  if (lines.size() > kReadAhead) return out;
  simdjson::padded_string padded(lines);
  std::string_view rest(padded.data(), padded.size());
  LineRun run(parser, raw);
  run.reset(rest);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (taken && taken(line)) {
      out.emplace_back();
      continue;
    }
    std::string_view m;
    json::SView root, p;
    if (run.parse(line, root) || !read_fast(root, m, p)) out.emplace_back();
    else out.push_back(FastReading{std::string(m), json::compact(p)});
  }
  return out;
}

std::string result_line(const Json& result, const RpcId& id) { return rpc::answer_line(result, id); }

std::string error_line(const RpcError& error, const std::optional<RpcId>& id) { return rpc::error_line(error, id); }

}  // namespace detail

// ---- traces

struct TraceSink::Impl {
  std::FILE* file = nullptr;
  std::atomic<bool> redacting{false};
  std::vector<std::string> redacted;  // under m
  std::mutex m;
  std::condition_variable cv;
  std::string pending;
  bool closing = false;
  std::thread writer;

  void run() {
    std::string batch;
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return closing || !pending.empty(); });
      batch.clear();
      batch.swap(pending);
      bool last = closing;
      lk.unlock();
      if (!batch.empty()) {
        std::fwrite(batch.data(), 1, batch.size(), file);
        std::fflush(file);
      }
      lk.lock();
      if (last && pending.empty()) return;
    }
  }
};

std::shared_ptr<TraceSink> TraceSink::open(const std::string& path, bool overwrite, int& error) {
  auto impl = std::make_unique<Impl>();
  // Private to its user (it holds the whole conversation), never through a symlink at its name
  // (one planted by another user), and never over an existing file unless asked.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  if (overwrite) ::fchmod(fd, 0600);
  impl->file = ::fdopen(fd, "wb");
  if (!impl->file) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  auto* raw = impl.get();
  raw->writer = std::thread([raw] { raw->run(); });
  return std::shared_ptr<TraceSink>(new TraceSink(std::move(impl)));
}

TraceSink::TraceSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TraceSink::~TraceSink() {
  {
    std::lock_guard lk(impl_->m);
    impl_->closing = true;
  }
  impl_->cv.notify_one();
  impl_->writer.join();
  std::fclose(impl_->file);
}

void TraceSink::redact(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lk(impl_->m);
  impl_->redacted.push_back(std::move(secret));
  impl_->redacting.store(true, std::memory_order_relaxed);
}

void TraceSink::record(bool sent, std::string_view line) {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::string entry = "{\"t\":";
  char num[32];
  int k = std::snprintf(num, sizeof num, "%.6f", t);
  entry.append(num, static_cast<std::size_t>(k));
  entry += sent ? ",\"dir\":\"send\",\"line\":" : ",\"dir\":\"recv\",\"line\":";
  json::write_string(entry, line);
  entry += "}\n";
  bool wake;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->redacting.load(std::memory_order_relaxed)) {
      for (const auto& secret : impl_->redacted) {
        for (std::size_t at = entry.find(secret); at != std::string::npos; at = entry.find(secret, at))
          entry.replace(at, secret.size(), "[redacted]");
      }
    }
    wake = impl_->pending.empty();
    impl_->pending += entry;
  }
  if (wake) impl_->cv.notify_one();
}

}  // namespace palisk::rpc

// The control protocol engine: line formats, the shared protocol state with its pending
// requests, and the two loops. Descriptor I/O runs on the blocking pool and waits in poll()
// together with a per-loop eventfd, so stop() can wake a loop without touching its descriptor;
// only the loop that owns a descriptor ever closes it.
#include "core/control_core.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/line_framer.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace palisk::control {

using json = nlohmann::json;

namespace {

constexpr std::size_t kQueueCapacity = 256;
constexpr std::size_t kBufferSize = 8192;
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }


// Strict JSON: one value, nothing after it; a leading byte-order mark is not JSON either
// (the parser would skip it silently). Serialising recurses once per nesting level, on a
// worker's stack, hence the depth limit.
std::optional<json> parse_json(std::string_view text, int limit = kMaxDepth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !text::nesting_within(text, limit)) return std::nullopt;
  try {
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A payload goes out one level down, inside the line's object: one that would take the line past
// the limit counts as not JSON, so that every line written reads back the same way.
std::optional<json> parse_payload(std::string_view text) { return parse_json(text, kMaxDepth - 1); }


std::string line_for(std::string_view type, std::string_view request_id, std::string_view subtype,
                     std::string_view data) {
  json o = json::object();
  std::optional<json> payload = parse_payload(data);
  o["data"] = payload ? std::move(*payload) : json(std::string(data));
  o["request_id"] = std::string(request_id);
  o["subtype"] = std::string(subtype);
  o["type"] = std::string(type);
  return dump(o);
}

// Decodes the code point starting at s[i] (valid UTF-8) and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// ---------------------------------------------------------------- lines

Classified classify_message(std::string_view line) {
  thread_local LineParser parser;
  if (parser.parse_copy(line) == LineParser::Kind::Control) return std::move(parser.control());
  return Classified(std::in_place_index<1>, std::string(line));
}

std::string encode_payload(std::string_view data) {
  std::optional<json> v = parse_payload(data);
  return dump(v ? *v : json(std::string(data)));
}

std::string request_line(std::string_view request_id, std::string_view subtype, std::string_view data) {
  return line_for("control", request_id, subtype, data);
}

std::string response_line(std::string_view request_id, std::string_view subtype, std::string_view data) {
  return line_for("control_response", request_id, subtype, data);
}

bool is_utf8(std::string_view s) { return text::valid_utf8(s); }

std::string_view trim_whitespace(std::string_view s) {
  std::size_t len;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// ---------------------------------------------------------------- descriptors

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---------------------------------------------------------------- request timeout

namespace {
std::atomic<std::chrono::steady_clock::rep> g_timeout{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultRequestTimeout).count()};
}

void set_request_timeout(std::chrono::steady_clock::duration limit) { g_timeout.store(limit.count()); }
std::chrono::steady_clock::duration request_timeout() {
  return std::chrono::steady_clock::duration(g_timeout.load());
}

// ---------------------------------------------------------------- the engine

using Lines = rt::Queue<std::string>;  // outgoing lines

// The conversation queue: lines for recv_message(), at most kQueueCapacity of them queued (and
// up to one and a half times as many that receivers have taken over and are handing out).
// Lines are kept in batches (one string holding the lines of one read and their spans), so that
// queuing and taking a line costs no allocation of its own; a batch that has been taken goes back
// to the read loop for reuse. Every access goes through `m_`, so a close never races with a take.
// Waiting and taking are separate steps: a waiter only learns that a line is there, and the line
// is taken by whoever can hand it over at once, so a wait that is abandoned never swallows a line.
class Conversation {
 public:
  struct Batch {
    struct Span {
      std::size_t offset, length;            // the line in `text`
      std::size_t tape_offset, tape_length;  // its tape in `tapes` (length 0: none)
    };
    std::string text;
    std::string tapes;
    std::vector<Span> spans;
    std::size_t next = 0;  // the first span not yet taken
    std::size_t size() const { return spans.size() - next; }
    // The line's tape, if any, is what was appended to `tapes` since `tape_mark`.
    void add(std::string_view line, std::size_t tape_mark) {
      spans.push_back({text.size(), line.size(), tape_mark, tapes.size() - tape_mark});
      text.append(line);
    }
    void clear() {
      text.clear();
      tapes.clear();
      spans.clear();
      next = 0;
    }
  };

  explicit Conversation(std::size_t capacity) : cap_(capacity) {}


  // ---- the receiving side

  // `first`: not ahead of receivers that already wait (Nothing then).
  Took take(LineUse use, bool first) {
    // `take_m_` is held while the line is used; the read loop never takes it, so making a
    // line's result never holds up the read loop.
    std::unique_lock tk(take_m_);
    std::shared_ptr<rt::Event> room;
    {
      std::lock_guard lk(m_);
      if (closed_) return Took::Ended;
      if (first && armed_waiting()) return Took::Nothing;
      if (taken_.empty() && count_ == 0) return ended_ ? Took::Ended : Took::Nothing;
      if (taken_lines_ <= cap_ / 2 && count_ > 0) {
        // What is queued is taken over, a whole queue at a time: every place is free again
        // with one wake-up of the read loop (instead of one per line while it waits on a full
        // queue), and while half a queue is still left to hand out, so that the read loop can
        // refill the queue before receivers run dry.
        for (auto& q : batches_) taken_.push_back(std::move(q));
        batches_.clear();
        taken_lines_ += std::exchange(count_, 0);
        room = std::move(room_waiter_);
      }
    }
    // Lines are handed out while `use` wants more and the taken-over batches hold them.
    std::size_t handed = 0;
    bool used;
    do {
      Batch& b = taken_.front();
      const Batch::Span& at = b.spans[b.next];
      used = use(std::string_view(b.text).substr(at.offset, at.length),
                 std::string_view(b.tapes).substr(at.tape_offset, at.tape_length));
      if (!used) break;
      ++handed;
      --taken_lines_;
      if (++b.next == b.spans.size()) {
        Batch done = std::move(b);
        taken_.pop_front();
        if (done.text.capacity() + done.tapes.capacity() <= kKeptBatch) {
          std::lock_guard lk(m_);
          if (spares_.size() < kSpareBatches) spares_.push_back(std::move(done));
        }
      }
    } while (!taken_.empty() && use.more());
    tk.unlock();
    if (room) room->notify();
    return handed > 0 ? Took::Line : Took::Refused;
  }

  // Registers a waiter to wake when a line is queued or the queue ends or closes; false (nothing
  // registered) when that is so already.
  bool arm(std::shared_ptr<LineWaiter> w) {
    std::lock_guard tk(take_m_);
    std::lock_guard lk(m_);
    if (closed_ || ended_ || count_ > 0 || !taken_.empty()) return false;
    std::erase_if(line_waiters_, [](const auto& x) { return x->gone.load(); });
    line_waiters_.push_back(std::move(w));
    return true;
  }

  // How many receivers wait (armed and not gone).
  int waiting() {
    std::lock_guard lk(m_);
    int armed = 0;
    for (const auto& a : line_waiters_) armed += a->gone.load() ? 0 : 1;
    return armed;
  }

  // Discards unread lines, refuses later ones, releases the waiters of both sides.
  void close() {
    std::deque<Batch> dropped;
    std::shared_ptr<rt::Event> room;
    {
      std::lock_guard tk(take_m_);
      std::unique_lock lk(m_);
      if (closed_) return;
      closed_ = true;
      count_ = 0;
      dropped.swap(batches_);
      for (auto& b : taken_) dropped.push_back(std::move(b));
      taken_.clear();
      taken_lines_ = 0;
      room = std::move(room_waiter_);
      wake(lk);
    }
    if (room) room->notify();
  }

  // ---- the sending side (the read loop)

  // How many more lines fit now; a closed queue takes (and drops) any number.
  std::size_t room() {
    std::lock_guard lk(m_);
    return closed_ ? SIZE_MAX : cap_ - count_;
  }
  // Queues the lines of `b` (at most room() of them) with one wake-up for them all, and leaves
  // `b` empty, ready for the next lines. A closed queue drops them.
  void publish(Batch& b) {
    if (b.size() == 0) return;
    std::unique_lock lk(m_);
    if (closed_) {
      b.clear();
      return;
    }
    count_ += b.size();
    batches_.push_back(std::move(b));
    if (spares_.empty()) {
      b = Batch();
    } else {
      b = std::move(spares_.back());
      spares_.pop_back();
      b.clear();
    }
    wake(lk);
  }
  // Returns once there is room or the queue was closed.
  rt::awaitable<void> wait_room() {
    for (;;) {
      auto wake = std::make_shared<rt::Event>();
      {
        std::lock_guard lk(m_);
        if (closed_ || count_ < cap_) co_return;
        room_waiter_ = wake;
      }
      co_await wake->wait();
    }
  }
  void ended() {
    std::unique_lock lk(m_);
    ended_ = true;
    wake(lk);
  }

 private:
  // A taken batch whose storage is at most this large is kept for the next lines.
  static constexpr std::size_t kKeptBatch = 256 * 1024;
  // Taken batches kept for reuse, at most: the read loop then seldom grows a batch from nothing
  // (a queue's worth of lines is taken over at a time, so several come back together).
  static constexpr std::size_t kSpareBatches = 8;

  // Wakes the receiving waiters after letting go of `m_`, so that none resumes under the lock.
  void wake(std::unique_lock<std::mutex>& lk) {
    rt::Wakeables armed;
    armed.swap(line_waiters_);
    lk.unlock();
    rt::wake_all(armed);
  }
  // Whether a receiver armed with arm() still waits. Under m_.
  bool armed_waiting() const {
    for (const auto& a : line_waiters_)
      if (!a->gone.load()) return true;
    return false;
  }

  std::mutex take_m_;  // taken_ and taken_lines_; taken before m_ when both are
  std::mutex m_;
  const std::size_t cap_;
  std::deque<Batch> batches_;  // queued, at most cap_ lines in all
  std::size_t count_ = 0;      // the lines in batches_
  std::deque<Batch> taken_;    // taken over by receivers, handed out before anything newer
  std::size_t taken_lines_ = 0;
  std::vector<Batch> spares_;
  bool closed_ = false;
  bool ended_ = false;
  rt::Wakeables line_waiters_;  // receivers waiting without a coroutine
  std::shared_ptr<rt::Event> room_waiter_;  // the read loop waiting for room
};

namespace {

// The read loop's sending end of the conversation queue: lines are gathered in a batch and
// queued together; releasing it tells the receiving side that no more will come.
class ConversationTx {
  static constexpr std::size_t kPublishEvery = 32;

 public:
  explicit ConversationTx(std::shared_ptr<Conversation> conv) : conv_(std::move(conv)) {}
  ConversationTx(ConversationTx&&) noexcept = default;
  ConversationTx& operator=(ConversationTx&&) = delete;
  ~ConversationTx() {
    if (conv_) {
      publish();
      conv_->ended();
    }
  }
  // Waits for room when the queue is full: a full queue holds the loop (and every line behind
  // the next one) until there is room.
  rt::awaitable<void> make_room() {
    publish();
    while (room_ == 0) {
      co_await conv_->wait_room();
      room_ = conv_->room();
    }
  }
  // Whether add() can take a line now (else make_room() first).
  bool has_room() const { return room_ > 0; }
  // Where the next line's tape goes: its tape is what is appended after tape_mark().
  std::string& tapes() { return batch_.tapes; }
  std::size_t tape_mark() const { return batch_.tapes.size(); }
  void add(std::string_view line, std::size_t tape_mark) {
    batch_.add(line, tape_mark);
    --room_;
    // Queued a few at a time, not only at the end of a read: receivers that keep up get lines
    // while the rest of the read is still being split.
    if (batch_.size() >= kPublishEvery) publish();
  }
  // Queues the lines gathered so far.
  void publish() {
    conv_->publish(batch_);
    room_ = conv_->room();
  }

 private:
  std::shared_ptr<Conversation> conv_;
  Conversation::Batch batch_;
  std::size_t room_ = 0;
};

struct PendingRequest {
  rt::Oneshot<std::string>::Sender completion;  // carries the answer's payload text
};

// One running loop: stop() raises `stopping`, wakes a blocked poll() through the eventfd and
// cancels the coroutine's current wait on its strand.
struct Loop : std::enable_shared_from_this<Loop> {
  Loop() : strand(rt::new_strand()), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Loop() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Ends the blocking calls of this loop (and keeps it from starting more).
  void wake_blocked() {
    stopping.store(true);
    if (wake_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
  }
  void stop() {
    wake_blocked();
    asio::post(strand, [self = shared_from_this()] {
      if (!self->finished.load()) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
  rt::awaitable<void> wait_ended() {
    if (!finished.load()) co_await ended.wait();
  }

  rt::Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  rt::Event ended;
  int wake_fd;  // -1 if no eventfd could be made: poll() then looks at `stopping` now and then
};

enum class Io { Ok, Eof, Failed, Stopped, Later };  // Later: nothing to read yet

// Waits in poll() until `fd` is ready for `events` or the loop is stopped.
Io wait_ready(int fd, short events, const Loop& loop) {
  for (;;) {
    if (loop.stopping.load()) return Io::Stopped;
    pollfd p[2] = {{fd, events, 0}, {loop.wake_fd, POLLIN, 0}};
    int r = ::poll(p, loop.wake_fd >= 0 ? 2 : 1, loop.wake_fd >= 0 ? -1 : 100);
    if (loop.stopping.load()) return Io::Stopped;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Io::Failed;
    }
    if (p[0].revents & POLLNVAL) return Io::Failed;
    if (p[0].revents) return Io::Ok;
  }
}

struct ReadResult {
  Io io = Io::Failed;
  std::size_t n = 0;
};

ReadResult blocking_read(int fd, char* buf, std::size_t cap, const Loop& loop) {
  for (;;) {
    if (Io w = wait_ready(fd, POLLIN, loop); w != Io::Ok) return {w, 0};
    ssize_t n = ::read(fd, buf, cap);
    if (n > 0) return {Io::Ok, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Eof, 0};
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {Io::Failed, 0};
  }
}

// Reads what is there without waiting (Later when nothing is): a descriptor that poll() finds
// readable gives its bytes at once (the loop is its only reader), so this never blocks the
// loop's thread on the agent, whether the descriptor is in non-blocking mode or not.
ReadResult read_now(int fd, char* buf, std::size_t cap) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return {Io::Later, 0};
  if (p.revents & POLLNVAL) return {Io::Failed, 0};
  ssize_t n = ::read(fd, buf, cap);
  if (n > 0) return {Io::Ok, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Eof, 0};
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult{Io::Later, 0} : ReadResult{Io::Failed, 0};
}

// Writes everything; chunks of at most PIPE_BUF after each poll() cannot block on a pipe.
Io blocking_write(int fd, std::string_view data, const Loop& loop) {
  while (!data.empty()) {
    if (Io w = wait_ready(fd, POLLOUT, loop); w != Io::Ok) return w;
    ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n >= 0) data.remove_prefix(static_cast<std::size_t>(n));
    else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
  }
  return Io::Ok;
}

// Runs a blocking call on the pool and waits for it without being cancellable: stop() wakes the
// call through the eventfd instead, so the descriptor and buffers always outlive it. (A cancelled
// receive would also leave Asio 1.22's buffered channel refusing the value sent after it.) A
// stop() that came meanwhile is seen through `Loop::stopping`; a call that threw gives `failed`.
template <class F, class R = std::invoke_result_t<F&>>
rt::awaitable<R> on_pool(F fn, R failed) {
  auto [tx, rx] = rt::Oneshot<R>::make();
  auto call = [fn = std::move(fn), tx = std::make_shared<typename rt::Oneshot<R>::Sender>(std::move(tx))]() mutable {
    tx->send(fn());
  };
  rt::submit_blocking(std::move(call));
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::optional<R> got = co_await rx.receive();
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_return got.value_or(failed);
}

}  // namespace

struct ProtocolInner {
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;
  std::optional<Lines::Sender> writer;
  std::shared_ptr<Conversation> receiver;
  std::uint64_t next_request = 1;
  bool running = false;
};

struct Protocol {
  rt::AsyncMutex lifecycle;  // held by start() and stop() from beginning to end
  std::atomic<bool> tapes_wanted{false};  // see want_tapes()
  rt::Locked<ProtocolInner> state;
  // The current conversation queue again (as state.value.receiver), for receivers that take a
  // line without waiting: a plain lock, held only to look.
  std::mutex receiver_m;
  std::shared_ptr<Conversation> receiver;
  rt::Locked<std::shared_ptr<Loop>> read_loop;
  rt::Locked<std::shared_ptr<Loop>> write_loop;
  // The descriptors this protocol owns, by number (entries expire as the last loop lets go).
  std::mutex fds_m;
  std::map<int, std::weak_ptr<UniqueFd>> fds;
};

std::shared_ptr<Protocol> make_protocol() { return std::make_shared<Protocol>(); }

Result<std::pair<SharedFd, SharedFd>> adopt_descriptors(Protocol& p, std::int64_t stdin_fd, std::int64_t stdout_fd) {
  int in = static_cast<int>(static_cast<std::uint32_t>(stdin_fd));
  int out = static_cast<int>(static_cast<std::uint32_t>(stdout_fd));
  // Written to and read from: a descriptor open only the other way is as unusable as a closed
  // one (reading a write-only end fails with EBADF), and is refused the same way.
  for (auto [fd, name, writes] : {std::tuple{in, "stdin_fd", true}, std::tuple{out, "stdout_fd", false}}) {
    int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    int err = fd < 0 ? EBADF : errno;
    if (flags >= 0) {
      int mode = flags & O_ACCMODE;
      if (mode != O_RDWR && mode != (writes ? O_WRONLY : O_RDONLY)) flags = -1, err = EBADF;
    }
    if (flags < 0)
      return transport_error(std::string("invalid ") + name + " " + std::to_string(fd) + ": " + os_error_text(err));
  }
  std::lock_guard lk(p.fds_m);
  for (auto it = p.fds.begin(); it != p.fds.end();) it = it->second.expired() ? p.fds.erase(it) : std::next(it);
  auto owner = [&](int fd) {
    if (auto it = p.fds.find(fd); it != p.fds.end()) {
      if (SharedFd held = it->second.lock()) return held;
    }
    auto fresh = std::make_shared<UniqueFd>(fd);
    p.fds[fd] = fresh;
    return fresh;
  };
  if (in == out) {
    int dup = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return transport_error("failed to duplicate stdin_fd: " + os_error_text(errno));
    SharedFd read_side = owner(out);
    return std::pair{owner(dup), std::move(read_side)};
  }
  return std::pair{owner(in), owner(out)};
}

namespace {

template <class MakeLoop>
std::shared_ptr<Loop> spawn_loop(MakeLoop make) {
  auto loop = std::make_shared<Loop>();
  asio::co_spawn(loop->strand, make(loop),
                 asio::bind_cancellation_slot(loop->signal.slot(),
                                              asio::bind_executor(loop->strand, [loop](std::exception_ptr) {
                                                loop->finished.store(true);
                                                loop->ended.notify_all();
                                              })));
  return loop;
}

rt::awaitable<void> write_loop(SharedFd fd, Lines::Receiver rx, std::shared_ptr<Loop> loop) {
  auto buf = std::make_shared<std::string>();
  buf->reserve(kBufferSize);
  try {
    while (!loop->stopping.load()) {
      std::optional<std::string> line = co_await rx.recv();
      if (!line) break;
      buf->assign(*line);
      buf->push_back('\n');
      // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
      auto write = [fd = fd->get(), buf, loop] { return blocking_write(fd, *buf, *loop); };
      Io io = co_await on_pool(std::move(write), Io::Failed);
      if (io != Io::Ok) break;
    }
  } catch (const std::exception&) {
    // Cancelled by stop() while waiting for a line.
  }
  // Closing the receiver first makes every later send fail at once; then the descriptor goes
  // (closed unless a later start() took the same number).
  rx = Lines::Receiver();
  fd.reset();
}

// Whether `s` holds "control" or a \u escape: sixteen places at a time (the vectors of the
// compiler, plain SSE2 on x86-64), comparing the first and last byte of each word at once; only a
// place where both match is compared in full. (string_view::find() restarts a memchr at every 'c'
// of the text, several times slower on conversation text.)
bool holds_control_or_escape(std::string_view s) {
  using v16 = unsigned char __attribute__((vector_size(16)));
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  auto at = [p, n](std::size_t k) {
    return (n - k >= 7 && std::memcmp(p + k, "control", 7) == 0) || (n - k >= 2 && p[k] == '\\' && p[k + 1] == 'u');
  };
  const v16 c = v16{} + 'c', l = v16{} + 'l', backslash = v16{} + '\\', u = v16{} + 'u';
  for (; n - i >= 16 + 6; i += 16) {
    v16 first, second, last;
    std::memcpy(&first, p + i, 16);
    std::memcpy(&second, p + i + 1, 16);
    std::memcpy(&last, p + i + 6, 16);
    auto hit = ((first == c) & (last == l)) | ((first == backslash) & (second == u));
    std::uint64_t any[2];
    std::memcpy(any, &hit, sizeof any);
    if (any[0] | any[1])
      for (std::size_t k = 0; k < 16; ++k)
        if (hit[k] && at(i + k)) return true;
  }
  for (; i < n; ++i)
    if (at(i)) return true;
  return false;
}

// True for a line that cannot be a control message, found without parsing it: a control message
// is a JSON object whose "type" is "control", which it cannot spell without the word itself or
// a \u escape (the other escapes stand for no letter).
bool surely_conversation(std::string_view line) {
  return line.empty() || line.front() != '{' || !holds_control_or_escape(line);
}

// Resolves the pending request a control message answers, if any.
rt::awaitable<void> handle_control(ControlMessageData msg, Protocol& p) {
  auto guard = co_await p.state.mutex.lock();
  auto& pending = p.state.value.pending;
  if (auto it = pending.find(msg.request_id); it != pending.end()) {
    auto entry = std::move(it->second);
    pending.erase(it);
    entry->completion.send(std::move(msg.data));
  }
}

// Starts a blocking read of `fd` into `buf` on the pool; its result comes through the receiver.
rt::Oneshot<ReadResult>::Receiver start_read(int fd, std::shared_ptr<char[]> buf, std::size_t cap,
                                             std::shared_ptr<Loop> loop) {
  auto [tx, rx] = rt::Oneshot<ReadResult>::make();
  auto call = [fd, buf = std::move(buf), cap, loop = std::move(loop),
               tx = std::make_shared<rt::Oneshot<ReadResult>::Sender>(std::move(tx))]() mutable {
    tx->send(blocking_read(fd, buf.get(), cap, *loop));
  };
  rt::submit_blocking(std::move(call));
  return std::move(rx);
}

// Waits for a read started by start_read(), without being cancellable (as on_pool()).
rt::awaitable<ReadResult> finish_read(rt::Oneshot<ReadResult>::Receiver rx) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::optional<ReadResult> got = co_await rx.receive();
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_return got.value_or(ReadResult{Io::Failed, 0});
}

// Reads what the descriptor holds at once, on the loop's own thread, and goes to the pool (a
// blocking wait there) only when it holds nothing: an agent that writes ahead of the reader then
// costs no trip to the pool and back per read. The read-ahead is the framer's one buffer (plus
// the line in progress) beside what the pipe holds, and nothing more is read while the lines of
// one read wait for room.
rt::awaitable<void> read_loop(SharedFd fd, std::shared_ptr<Protocol> p, ConversationTx tx,
                              std::shared_ptr<Loop> loop) {
  LineFramer framer(kControlFraming);
  std::optional<rt::Oneshot<ReadResult>::Receiver> reading;  // a read under way on the pool
  LineParser parser;  // for the lines that may be control messages
  try {
    for (bool more = true; more && !loop->stopping.load();) {
      ReadResult r = read_now(fd->get(), framer.buffer(), framer.capacity());
      if (r.io == Io::Later) {
        reading = start_read(fd->get(), framer.shared_buffer(), framer.capacity(), loop);
        r = co_await finish_read(std::move(*reading));
        reading.reset();
      }
      if (loop->stopping.load()) break;
      if (r.io == Io::Ok) {
        framer.fed(r.n);
      } else if (r.io == Io::Eof) {
        more = false;
        framer.ended();
      } else {
        break;
      }
      // An over-long line is dropped without a word: the protocol has no answer for it.
      for (FramedLine framed; framer.next(framed);) {
        if (framed.over_long) continue;
        // A line that is not UTF-8 ends reading; the lines before it were handled.
        if (!framed.utf8) {
          more = false;
          break;
        }
        std::string_view line = trim_whitespace(framed.text);
        if (line.empty()) continue;
        // Lines that will be decoded are parsed here, once, and queued with their tapes; otherwise
        // only those that may be control messages are parsed. (A line too long for the parse to
        // keep a value of goes to json.loads whole, unless it may be a control message.) In place:
        // the framer leaves the padding the parse reads past the line's end.
        bool tapes = p->tapes_wanted.load(std::memory_order_relaxed);
        LineParser::Kind kind = LineParser::Kind::NotJson;
        if ((tapes && line.size() <= kMaxParsedLine) || !surely_conversation(line))
          kind = parser.parse(simdjson::padded_string_view(line.data(), line.size(), line.size() + kLinePadding));
        // Conversation lines are queued a batch at a time (a dropped line once a later start()
        // closed the queue).
        if (kind != LineParser::Kind::Control) {
          if (!tx.has_room()) co_await tx.make_room();
          std::size_t mark = tx.tape_mark();
          if (tapes) parser.encode(line, kind, tx.tapes());
          tx.add(line, mark);
          continue;
        }
        // The lines before a control message are there for the receiver before it is handled.
        tx.publish();
        co_await handle_control(std::move(parser.control()), *p);
      }
      tx.publish();
    }
  } catch (const std::exception&) {
    // Cancelled by stop() while waiting for room in the conversation queue or for the lock.
  }
  if (reading) {
    // A read still under way is woken and waited for: the descriptor is closed only once no
    // pool thread uses it.
    loop->wake_blocked();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await finish_read(std::move(*reading));
  }
  fd.reset();
}

// Withdraws a request's entry unless it was answered (or replaced) in the meantime.
rt::awaitable<void> withdraw(std::shared_ptr<Protocol> p, std::string id, std::shared_ptr<PendingRequest> entry) {
  auto guard = co_await p->state.mutex.lock();
  auto& pending = p->state.value.pending;
  if (auto it = pending.find(id); it != pending.end() && it->second == entry) pending.erase(it);
}

// Withdraws the entry of a request whose caller went away (cancelled) before its answer.
struct WithdrawOnExit {
  std::shared_ptr<Protocol> p;
  std::string id;
  std::shared_ptr<PendingRequest> entry;
  ~WithdrawOnExit() {
    if (entry) rt::spawn_detached(withdraw(std::move(p), std::move(id), std::move(entry)));
  }
};

}  // namespace

namespace {

// Stops the loops in the two slots, if any, and waits until both have ended (each has let go of
// its descriptor and its pool thread).
rt::awaitable<void> end_loops(Protocol& p) {
  for (auto* slot : {&p.read_loop, &p.write_loop}) {
    std::shared_ptr<Loop> loop;
    {
      auto guard = co_await slot->mutex.lock();
      loop = std::move(slot->value);
    }
    if (loop) {
      loop->stop();
      co_await loop->wait_ended();
    }
  }
}

}  // namespace

rt::awaitable<void> start(std::shared_ptr<Protocol> p, SharedFd stdin_fd, SharedFd stdout_fd) {
  // Runs to its end even if the caller stops waiting: loops whose handles were never stored
  // could not be stopped.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto lifecycle = co_await p->lifecycle.lock();
  // The earlier loops first: never two readers on one descriptor.
  co_await end_loops(*p);
  auto out = Lines::make(kQueueCapacity);        // (sender, receiver); not a structured binding:
  auto conv = std::make_shared<Conversation>(kQueueCapacity);
  std::shared_ptr<Conversation> earlier;
  {
    auto guard = co_await p->state.mutex.lock();
    auto& st = p->state.value;
    st.writer = std::move(out.first);
    earlier = std::exchange(st.receiver, conv);
    st.running = true;
  }
  {
    std::lock_guard lk(p->receiver_m);
    p->receiver = conv;
  }
  if (earlier) earlier->close();
  auto writer = spawn_loop([&](std::shared_ptr<Loop> loop) {
    return write_loop(std::move(stdin_fd), std::move(out.second), std::move(loop));
  });
  auto reader = spawn_loop([&](std::shared_ptr<Loop> loop) {
    return read_loop(std::move(stdout_fd), p, ConversationTx(conv), std::move(loop));
  });
  {
    auto guard = co_await p->read_loop.mutex.lock();
    p->read_loop.value = std::move(reader);
  }
  {
    auto guard = co_await p->write_loop.mutex.lock();
    p->write_loop.value = std::move(writer);
  }
}

rt::awaitable<void> stop(std::shared_ptr<Protocol> p) {
  // As start(): a handle taken out of its slot must not be dropped with its loop still running.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto lifecycle = co_await p->lifecycle.lock();
  {
    auto guard = co_await p->state.mutex.lock();
    p->state.value.running = false;
    p->state.value.writer.reset();
  }
  co_await end_loops(*p);
}

rt::awaitable<bool> is_running(std::shared_ptr<Protocol> p) {
  auto guard = co_await p->state.mutex.lock();
  co_return p->state.value.running;
}

std::optional<bool> try_is_running(Protocol& p) {
  auto guard = p.state.mutex.try_lock();
  if (!guard) return std::nullopt;
  return p.state.value.running;
}

Took try_recv_message(Protocol& p, LineUse use) {
  std::lock_guard lk(p.receiver_m);
  if (!p.receiver) return Took::Ended;
  return p.receiver->take(use, true);
}

void want_tapes(Protocol& p) { p.tapes_wanted.store(true, std::memory_order_relaxed); }

std::shared_ptr<Conversation> current_conversation(Protocol& p) {
  std::lock_guard lk(p.receiver_m);
  return p.receiver;
}

bool arm_message(Conversation* conv, std::shared_ptr<LineWaiter> w) { return conv && conv->arm(std::move(w)); }

int waiting_receivers(Protocol& p) {
  std::lock_guard lk(p.receiver_m);
  return p.receiver ? p.receiver->waiting() : 0;
}

Took take_message(Conversation* conv, LineUse use) {
  if (!conv) return Took::Ended;
  return conv->take(use, false);
}

std::optional<std::optional<std::string>> take_message(Conversation* conv) {
  std::string line;
  struct Copy {
    std::string& line;
    bool operator()(std::string_view l, std::string_view) {
      line.assign(l);
      return true;
    }
    bool more() const { return false; }
  } copy{line};
  switch (take_message(conv, copy)) {
    case Took::Line:
      return std::optional<std::string>(std::move(line));
    case Took::Ended:
      return std::optional<std::string>();
    default:
      return std::nullopt;
  }
}

rt::awaitable<Result<std::string>> send_control_request(std::shared_ptr<Protocol> p, std::string subtype,
                                                        std::string data) {
  std::string id;
  Lines::Sender tx;
  rt::Oneshot<std::string>::Receiver answer;
  std::shared_ptr<PendingRequest> entry;
  {
    auto guard = co_await p->state.mutex.lock();
    auto& st = p->state.value;
    id = "sdk_" + std::to_string(st.next_request++);
    if (!st.writer) co_return protocol_error("control protocol not started");
    tx = *st.writer;
    auto [completion, rx] = rt::Oneshot<std::string>::make();
    entry = std::make_shared<PendingRequest>(PendingRequest{std::move(completion)});
    answer = std::move(rx);
    st.pending.insert_or_assign(id, entry);
  }
  // Armed until the entry is answered or withdrawn; withdrawing twice is harmless.
  WithdrawOnExit on_cancel{p, id, entry};
  bool queued = co_await tx.send(request_line(id, subtype, data));
  tx.reset();
  if (!queued) {
    co_await withdraw(p, id, entry);
    on_cancel.entry.reset();
    co_return protocol_error("failed to send control request");
  }
  auto [how, value] = co_await answer.receive_for(request_timeout());
  if (how == rt::Oneshot<std::string>::Wait::Value) {
    on_cancel.entry.reset();
    co_return std::move(*value);
  }
  // Timed out: an answer that comes now finds no entry and is dropped like any unknown id.
  co_await withdraw(p, id, entry);
  on_cancel.entry.reset();
  co_return PaliskError(ErrorKind::Timeout, "control request " + quote(id) + " timed out");
}

rt::awaitable<Status<>> send_control_response(std::shared_ptr<Protocol> p, std::string request_id,
                                              std::string subtype, std::string data) {
  Lines::Sender tx;
  {
    auto guard = co_await p->state.mutex.lock();
    if (!p->state.value.writer) co_return protocol_error("control protocol not started");
    tx = *p->state.value.writer;
  }
  if (!co_await tx.send(response_line(request_id, subtype, data)))
    co_return protocol_error("failed to send control response");
  co_return ok();
}

}  // namespace palisk::control

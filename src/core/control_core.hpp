// The control protocol's native core: the line formats (classification of incoming lines,
// payload encoding, outgoing request and response lines) and the engine behind
// NativeControlProtocol: its shared state, pending requests and the read and write loops over
// two descriptors. Never includes Python.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/control_json.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace palisk::control {

// ---------------------------------------------------------------- lines

// A control message, or for every other line the line itself (index 1), unchanged. (The read
// loop classifies with a LineParser of its own; this one uses one per thread.)
using Classified = std::variant<ControlMessageData, std::string>;
Classified classify_message(std::string_view line);

// The `data` member for an outgoing payload: the JSON value re-encoded compactly with sorted
// members, or the text as a JSON string when it is not JSON.
std::string encode_payload(std::string_view data);
// One outgoing line, without its line feed.
std::string request_line(std::string_view request_id, std::string_view subtype, std::string_view data);
std::string response_line(std::string_view request_id, std::string_view subtype, std::string_view data);

bool is_utf8(std::string_view bytes);
// Strips characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim_whitespace(std::string_view utf8);

// ---------------------------------------------------------------- descriptors

// Sole owner of a descriptor: closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A descriptor taken over by a protocol, shared by the loops that use it in turn; closed once,
// when the last of them lets go of it.
using SharedFd = std::shared_ptr<UniqueFd>;

// ---------------------------------------------------------------- the engine

// The state shared by one NativeControlProtocol's methods and loops. Opaque; every operation
// below takes a handle to it, so work in flight keeps it alive after the Python object is gone.
struct Protocol;
std::shared_ptr<Protocol> make_protocol();  // needs the runtime (creates it on first use)

// Takes the two descriptors handed to start() (their low 32 bits), refusing one that is not
// open, or not open for its direction (stdin_fd is written, stdout_fd is read), with a
// TransportError ("invalid stdin_fd 7: Bad file descriptor (os error 9)") and taking ownership
// of neither then. A number that `p` owns already (handed to an earlier start()) is not taken
// twice: the loops share its one owner. One descriptor given for both directions is duplicated
// for the write side, so each loop has a descriptor of its own.
Result<std::pair<SharedFd, SharedFd>> adopt_descriptors(Protocol& p, std::int64_t stdin_fd, std::int64_t stdout_fd);

// Stops the earlier loops, if any, and waits until they have ended; then starts a read loop on
// `stdout_fd` and a write loop on `stdin_fd` with fresh queues (the earlier conversation queue
// is closed). Calls of start() and stop() on one protocol run one after the other.
rt::awaitable<void> start(std::shared_ptr<Protocol> p, SharedFd stdin_fd, SharedFd stdout_fd);
// Clears `running`, drops the writer and stops both loops, waiting until they have ended.
rt::awaitable<void> stop(std::shared_ptr<Protocol> p);
rt::awaitable<bool> is_running(std::shared_ptr<Protocol> p);
// Without waiting: nullopt when the state is busy.
std::optional<bool> try_is_running(Protocol& p);
// Receiving conversation lines. Waiting and taking are separate steps, so that a receiver
// abandoned while it waits never takes a line it cannot hand over. A line is handed over as a
// view into the queue's storage, valid only during the call of `use`, with its tape (see
// control_json.hpp) when the read loop parsed it for decoding, else an empty view; `use` returns
// false to leave the line queued (its result could not be made). After a line it took, one take
// hands `use` the next line at hand as long as its more() says so.
class Conversation;  // one start()'s conversation queue, receiving side
class LineUse {
 public:
  template <class F>
  LineUse(F& f)
      : obj_(&f),
        call_([](void* o, std::string_view line, std::string_view tape) { return (*static_cast<F*>(o))(line, tape); }),
        more_([](void* o) { return static_cast<F*>(o)->more(); }) {}
  bool operator()(std::string_view line, std::string_view tape) const { return call_(obj_, line, tape); }
  bool more() const { return more_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*, std::string_view, std::string_view);
  bool (*more_)(void*);
};
// From now on the read loop parses every conversation line it queues and keeps its tape for the
// receiver (the lines of this protocol are about to be decoded); until then it parses only the
// lines that may be control messages. Any thread.
void want_tapes(Protocol& p);
// Line: `use` took one or more. Ended: the queue is closed and drained, or was never opened (the
// receiver's None). Nothing: there is nothing to take right now. Refused: `use` returned false.
enum class Took { Line, Ended, Nothing, Refused };
// Without waiting, and not ahead of receivers that already wait.
Took try_recv_message(Protocol& p, LineUse use);
// Waiting for a line: the current conversation queue (null when nothing was started), then
// arm_message() on it: `w` is woken (once, from whichever thread queues a line or ends or closes
// the queue) unless it is `gone` first. False when there is no need to wait (a line is there, the
// queue has ended, or there is no queue): nothing is registered then. The receiver then takes
// with take_message() from that queue; another receiver may have been quicker (Nothing: wait
// again).
using LineWaiter = rt::Wakeable;
std::shared_ptr<Conversation> current_conversation(Protocol& p);
bool arm_message(Conversation* conv, std::shared_ptr<LineWaiter> w);
// Takes from the queue waited on (null: nothing was ever started).
Took take_message(Conversation* conv, LineUse use);
// The same, as a copy: the line, or nullopt for Ended; the outer nullopt for Nothing.
std::optional<std::optional<std::string>> take_message(Conversation* conv);

// How many receivers wait on the current conversation queue (bound to it, and not yet taking);
// 0 when nothing was ever started. Diagnostics and tests.
int waiting_receivers(Protocol& p);

// Sends a control request and waits for the agent's answer: its payload text.
rt::awaitable<Result<std::string>> send_control_request(std::shared_ptr<Protocol> p, std::string subtype,
                                                        std::string data);
rt::awaitable<Status<>> send_control_response(std::shared_ptr<Protocol> p, std::string request_id,
                                              std::string subtype, std::string data);

// How long send_control_request waits for an answer (30 s); changed only by the test hooks.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
void set_request_timeout(std::chrono::steady_clock::duration limit);
std::chrono::steady_clock::duration request_timeout();

}  // namespace palisk::control

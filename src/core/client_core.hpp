// The ACP client without Python: the connection state, the command exchange with the background
// task `acp_task`, the handlers registered on the channel, session operations, prompt turns and
// the update stream. The binding layer (client.cpp) turns these into awaitable methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/acp.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/rpc.hpp"
#include "core/runtime.hpp"
#include "core/transport.hpp"

namespace palisk::client {

using acp::TurnEvent;

// An item of the update queue: the update, the session it came from (none for an extension
// notification), the prompt turn that was running when it arrived (0: none), and the worker that
// made the update's strings (where they are best freed).
struct Queued {
  Queued() = default;
  Queued(TurnEvent&& e, std::shared_ptr<const std::string> s, std::uint64_t t, rt::Home m)
      : event(std::move(e)), session(std::move(s)), turn(t), maker(m) {}

  TurnEvent event;
  std::shared_ptr<const std::string> session;
  std::uint64_t turn = 0;
  rt::Home maker = nullptr;
};
using UpdateQueue = rt::Queue<Queued>;

// How long a cancelled turn waits for the agent's answer to its prompt. An agent must answer a
// cancelled prompt at once (stop reason "cancelled"); one that does not is not waited for past
// this: the turn ends on the client's side as cancelled, and what the agent still sends for it
// (updates, permission requests, the late answer) is dropped, never shown as the next turn's.
inline constexpr std::chrono::milliseconds kCancelGrace{2000};
// The grace in force (kCancelGrace unless a test hook changed it process-wide).
std::chrono::steady_clock::duration cancel_grace();
void set_cancel_grace(std::chrono::steady_clock::duration g);

// The sessions of one connection whose cancelled turn the client ended before the agent answered
// it (see kCancelGrace): until that late answer comes (or the connection ends), what the agent
// sends for them belongs to the ended turn. Any thread.
class LateTurns {
 public:
  void begin(const std::string& session);
  void end(const std::string& session);
  // Cheap enough for every update: one load while no turn is late.
  bool holds(std::string_view session) const {
    return late_.load(std::memory_order_acquire) != 0 && holds_slow(session);
  }
  // Updates dropped because their turn had ended (diagnostics and tests).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void count_dropped(std::size_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }

 private:
  bool holds_slow(std::string_view session) const;
  mutable std::mutex m_;
  std::multiset<std::string, std::less<>> sessions_;
  std::atomic<std::size_t> late_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// Decides on the agent's permission requests (the binding asks the Python callback).
class PermissionGate {
 public:
  virtual ~PermissionGate() = default;
  // Runs on the channel's dispatcher: while it waits, no other message from the agent is handled.
  virtual rt::awaitable<acp::PermissionDecision> decide(const acp::PermissionQuery& query) = 0;
};

// Serves what an agent asks of the client itself: its files (`fs/*`), its terminals
// (`terminal/*`), questions to the user (`elicitation/*`). The binding hands them to Python.
class ServiceGate {
 public:
  virtual ~ServiceGate() = default;
  // The `clientCapabilities` object the handshake advertises (JSON); none: nothing is offered.
  virtual OptStr capabilities_json() = 0;
  // The answer to one request: the result's JSON, or the error for the agent. `key` names the
  // request for a later "$/cancel_request" (the request id as JSON). Runs apart from the channel's
  // dispatcher: other messages are handled meanwhile.
  virtual rt::awaitable<Result<std::string, rpc::RpcError>> serve(std::string method, std::string params_json,
                                                                  std::string key) = 0;
  // A notification for the services ("elicitation/complete", "$/cancel_request"); never waits.
  virtual void notify(std::string method, std::string params_json) = 0;
};

// The request methods the services answer, and the notifications they are given.
bool is_service_request(std::string_view method);
bool is_service_notification(std::string_view method);

// ---- commands to the background task

template <class T>
using Reply = typename rt::Oneshot<Result<T>>::Sender;

namespace cmd {
struct NewSession { std::string cwd; OptStr meta_json, mcp_servers_json; Reply<std::string> reply; };
struct LoadSession { std::string session_id, cwd; OptStr mcp_servers_json; Reply<std::string> reply; };
struct SetSessionMode { std::string session_id, mode_id; Reply<Unit> reply; };
struct SetConfigOption { std::string session_id, config_id, value; Reply<std::string> reply; };
struct CancelSession { std::string session_id; };
struct ForkSession { std::string session_id, cwd; OptStr mcp_servers_json; Reply<std::string> reply; };
struct ListSessions { OptStr cwd; Reply<std::string> reply; };
struct ResumeSession { std::string session_id, cwd; OptStr mcp_servers_json; Reply<std::string> reply; };
// Any other request (authenticate, logout, session/close, ...): params and result as JSON.
struct Request { std::string method; OptStr params_json; Reply<std::string> reply; };
// `sent`: the request was written already, by the caller (see CommandSender::try_prompt_now).
struct Prompt {
  std::string session_id, text;
  OptStr content_json;
  std::uint64_t turn = 0;
  Reply<Unit> reply;
  std::optional<rpc::Connection::Sent> sent;
};
struct Shutdown {};
}  // namespace cmd

using AcpCommand = std::variant<cmd::NewSession, cmd::LoadSession, cmd::SetSessionMode, cmd::SetConfigOption,
                                cmd::CancelSession, cmd::ForkSession, cmd::ListSessions, cmd::ResumeSession, cmd::Prompt,
                                cmd::Request, cmd::Shutdown>;

// ---- state

// What the agent answered about each session: the result of the last `session/new`,
// `session/load`, `session/resume` or `session/fork` that named it, as compact JSON with sorted
// members. One per connection. Bounded: past kLimit sessions, the one answered longest ago is
// dropped.
class SessionAnswers {
 public:
  static constexpr std::size_t kLimit = 1024;
  void record(const std::string& session_id, std::string json);
  OptStr find(const std::string& session_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> by_id_;
  std::deque<std::string> order_;  // ids, oldest first
};

// What the background task of one connection waits on besides the agent: `wake` is signalled
// after each queued command and when the client lets go of the connection (`released`).
struct TaskSignals {
  std::atomic<bool> released{false};
  rt::Event wake;
  void release() {
    {
      std::lock_guard lk(m);
      idle = false;
      conn.reset();
    }
    released.store(true);
    wake.notify();
  }

  // While the task waits for a command with nothing queued, a prompt may be written by its
  // caller at once (instead of waking the task to write it): see CommandSender::try_prompt_now.
  std::mutex m;
  bool idle = false;                      // the task waits, with nothing queued
  std::optional<rpc::Connection> conn;    // the task's connection, while it runs
  std::shared_ptr<std::atomic<std::uint64_t>> running;  // the turn in progress (0: none)
};

// The sending end of the command queue: each command queued wakes the background task.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(rt::Queue<AcpCommand>::Sender queue, std::shared_ptr<TaskSignals> signals)
      : queue_(std::move(queue)), signals_(std::move(signals)) {}
  // False when the background task has ended (the command is dropped).
  rt::awaitable<bool> send(AcpCommand command) {
    auto signals = signals_;
    bool queued = co_await queue_.send(std::move(command));
    if (queued) signals->wake.notify();
    co_return queued;
  }
  // Without waiting for room.
  void try_send(AcpCommand command) { try_queue(command); }
  // Writes the prompt's request from the calling thread and queues the prompt with it, when the
  // background task is idle (nothing queued, no command in progress): the request goes out in
  // the order the task would have written it, without a trip to the task's thread. False when
  // the task is busy (the prompt is left untouched for try_queue()).
  bool try_prompt_now(AcpCommand& command);
  // Without waiting: Ok, Full (the command is left in `command`) or Closed.
  rt::Queue<AcpCommand>::Try try_queue(AcpCommand& command) {
    auto r = queue_.try_send(command);
    if (r == rt::Queue<AcpCommand>::Try::Ok) signals_->wake.notify();
    return r;
  }

 private:
  rt::Queue<AcpCommand>::Sender queue_;
  std::shared_ptr<TaskSignals> signals_;
};

// Held with the connection it belongs to: when the client lets go of the connection (replaced by
// a reconnect, dropped with the client, or abandoned by a connect() that failed or was
// cancelled), the background task ends, the channel stops and the agent's stdin closes.
class TaskRelease {
 public:
  TaskRelease() = default;
  explicit TaskRelease(std::shared_ptr<TaskSignals> s) : s_(std::move(s)) {}
  TaskRelease(TaskRelease&&) noexcept = default;
  TaskRelease& operator=(TaskRelease&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~TaskRelease() { reset(); }
  void reset() {
    if (auto s = std::move(s_)) s->release();
  }

 private:
  std::shared_ptr<TaskSignals> s_;
};

// One connected agent.
struct ClientInner {
  std::unique_ptr<AgentProcess> process;
  std::optional<CapabilitiesData> capabilities;
  OptStr default_session;
  OptStr agent_info;
  CommandSender commands;
  bool initialized = true;
  // Last, so that it goes first: the task is released before the process is let go of.
  TaskRelease release;
};

using TurnResult = rt::Oneshot<Result<Unit>>;

struct Client {
  Client(AgentConfig c, std::shared_ptr<PermissionGate> g, std::shared_ptr<ServiceGate> s = {},
         std::shared_ptr<StderrLines> e = {})
      : config(std::move(c)), gate(std::move(g)), services(std::move(s)), stderr_lines(std::move(e)) {}

  const AgentConfig config;
  const std::shared_ptr<PermissionGate> gate;
  const std::shared_ptr<ServiceGate> services;
  // Where its agents' stderr goes while it takes it (else the host's stderr).
  const std::shared_ptr<StderrLines> stderr_lines;
  // How a denied permission is answered; read by the channel's permission handler, which must not
  // hold the client itself (the channel may outlive it).
  const std::shared_ptr<std::atomic<acp::Denial>> denial = std::make_shared<std::atomic<acp::Denial>>(acp::Denial::Cancel);
  // The current connection's session answers (replaced by connect()).
  std::mutex answers_m;
  std::shared_ptr<SessionAnswers> answers = std::make_shared<SessionAnswers>();
  rt::Locked<std::optional<ClientInner>> conn;                       // the connection slot
  rt::Locked<std::optional<UpdateQueue::Receiver>> updates;  // the update-receiver slot
  // How many update queues were installed: a reader armed on one that a reconnect replaced (and
  // closed) reports the end of that stream, as one waiting on it would.
  std::atomic<std::uint64_t> update_streams{0};
  // Readers holding the update-receiver slot while they wait on its queue (diagnostics, tests).
  std::atomic<int> update_waiters{0};
  // Closes the installed update queue without its lock, so that a reconnect never waits behind
  // a reader that waits for an agent which is being replaced.
  std::mutex updates_closer_m;
  UpdateQueue::Receiver::Closer updates_closer;
  // Results of turns started by send_prompt(), by turn number, collected by the recv_update()
  // that reads the turn's Done.
  std::mutex turns_m;
  std::map<std::uint64_t, TurnResult::Receiver> turns;
  std::atomic<std::uint64_t> next_turn{1};
  // Where the next connection records its wire trace (none: no trace).
  std::mutex trace_m;
  std::shared_ptr<rpc::TraceSink> trace;
  // The agent of the last connect() whose connection was not installed (in progress, failed or
  // given up on): a disconnect() ends it and waits until it is reaped.
  std::mutex connecting_m;
  std::optional<AgentProcess::ExitWatch> connecting;
  // Why the current connection's channel ended, once it has ended with an error (replaced by
  // connect()).
  struct ChannelEnd {
    std::mutex m;
    OptStr error;
  };
  std::mutex channel_end_m;
  std::shared_ptr<ChannelEnd> channel_end = std::make_shared<ChannelEnd>();
  // The lines of the current connection's agent that could not be read (replaced by connect()).
  std::shared_ptr<rpc::DroppedLines> dropped = std::make_shared<rpc::DroppedLines>();
  // The current connection's late turns (see LateTurns; replaced by connect()).
  std::mutex late_m;
  std::shared_ptr<LateTurns> late = std::make_shared<LateTurns>();
  // The latest connection's output descriptor, offered while its channel reads it.
  std::mutex output_m;
  std::shared_ptr<rpc::OutputFd> output;
};

// The latest connection's output descriptor (see rpc::OutputFd); null before the first connect.
std::shared_ptr<rpc::OutputFd> agent_output(Client& c);

// ---- operations (each may run on any runtime strand)

rt::awaitable<Result<CapabilitiesData>> connect(std::shared_ptr<Client> c);
rt::awaitable<Status<>> disconnect(std::shared_ptr<Client> c);
// Without waiting when the slot's lock is free (nullopt: it is not).
std::optional<Result<std::optional<CapabilitiesData>>> try_capabilities(Client& c);
rt::awaitable<Result<std::optional<CapabilitiesData>>> capabilities(std::shared_ptr<Client> c);
rt::awaitable<Result<OptStr>> agent_info(std::shared_ptr<Client> c);

rt::awaitable<Result<std::string>> new_session(std::shared_ptr<Client> c, OptStr cwd, OptStr meta_json,
                                               OptStr mcp_servers_json);
rt::awaitable<Result<std::string>> load_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json = std::nullopt);
rt::awaitable<Result<std::string>> fork_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json = std::nullopt);
rt::awaitable<Result<std::string>> list_sessions(std::shared_ptr<Client> c, OptStr cwd);
rt::awaitable<Result<std::string>> resume_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json = std::nullopt);
rt::awaitable<Status<>> set_session_mode(std::shared_ptr<Client> c, std::string session_id, std::string mode_id);
rt::awaitable<Result<std::string>> set_config_option(std::shared_ptr<Client> c, std::string session_id,
                                                     std::string config_id, std::string value);
rt::awaitable<Status<>> cancel_session(std::shared_ptr<Client> c, std::string session_id);
// Any request to the agent; its result as compact JSON (members sorted). `params_json` must be
// an object's JSON when given.
rt::awaitable<Result<std::string>> request(std::shared_ptr<Client> c, std::string method, OptStr params_json);
// The current connection's recorded answer for a session (see SessionAnswers); nullopt when there
// is none. Never waits.
OptStr session_info(Client& c, const std::string& session_id);

rt::awaitable<Result<std::vector<MessageData>>> prompt(std::shared_ptr<Client> c, std::string text, OptStr session_id,
                                                       OptStr content_json);
rt::awaitable<Status<>> send_prompt(std::shared_ptr<Client> c, std::string text, OptStr session_id,
                                    OptStr content_json);
// send_prompt() without waiting, when nothing has to be waited for (the connection slot is free,
// the session is known, the command queue has room); nullopt otherwise, the arguments untouched.
std::optional<Status<>> try_send_prompt(Client& c, std::string& text, OptStr& session_id, OptStr& content_json);

// recv_update(): an update, or nullopt for Python's None.
using Received = Result<std::optional<SessionUpdateData>>;
// What take_item() gives: an update as it was queued, or else (a turn's end, the end of the
// stream, an error) what take_update() gives.
struct Taken {
  std::optional<Queued> item;
  Received other;
};
// The update-receiver lock, held while the next update can be taken without waiting (or the
// queue is closed). Taking happens only for a caller that still waits (see the bridge), so a
// cancelled recv_update() leaves the item in the queue for the next reader.
struct UpdateTicket {
  rt::AsyncMutex::Guard guard;
};
// Without waiting: nullopt when the lock is taken or nothing is ready; errors come ready.
std::optional<Result<UpdateTicket>> try_ready_update(Client& c);
rt::awaitable<Result<UpdateTicket>> ready_update(std::shared_ptr<Client> c);
// Takes the update a ticket stands for (once).
Received take_update(Client& c, UpdateTicket& ticket);
// The same, giving a plain update as it was queued (its fields not yet laid out).
Taken take_item(Client& c, UpdateTicket& ticket);
// Whether a queued update is of the turn that the reader of `session` runs: it arrived while a
// prompt turn ran, for that session or for none. Every reader of a turn routes by this one rule;
// the rest (a banner after session/new, the history a load replays, another session's turn) is
// kept out of the turn.
bool of_turn(const Queued& q, const std::string& session);
// What the update a ticket stands for is to the reader of one session's turn, without taking it:
// Text or Thought, a chunk of that session (or of none); Away, an update of another session, or
// one that arrived between turns, that does not end a turn; Other, anything else (a Done, another kind, the end of the stream).
enum class TurnItem { Text, Thought, Away, Other };
TurnItem peek_update(Client& c, const UpdateTicket& ticket, const std::string& session);
// Whether the item a ticket stands for is an update (not a turn's end, not the end of the stream).
bool peek_is_update(Client& c, const UpdateTicket& ticket);
// ready_update() without a coroutine: Armed: `w` is woken once an update may be ready (the caller
// then tries again), and `stream` tells which update queue it waits on (see update_streams).
// Ready: no need to wait (try again now). Busy: another reader has the update-receiver lock, or the
// next update waits for its turn's result: wait with ready_update().
enum class ArmUpdate { Armed, Ready, Busy };
ArmUpdate arm_update(Client& c, std::shared_ptr<rt::Wakeable> w, std::uint64_t& stream);

// How many recv_update() calls hold the update-receiver slot and wait on its queue.
int waiting_update_readers(Client& c);
// How many updates wait in the current update queue; -1 while a reader holds its slot (tests).
long queued_updates(Client& c);

// Why the current connection's channel ended, if it ended with an error ("agent output is not
// valid UTF-8 ..."); set before its update queue closes.
OptStr channel_error(Client& c);
// How many lines of the current connection's agent could not be read, and why the latest.
std::pair<std::uint64_t, std::string> dropped_lines(Client& c);
// Where the next connection records its wire trace (null: none), and the trace in force.
void set_trace(Client& c, std::shared_ptr<rpc::TraceSink> sink);
std::shared_ptr<rpc::TraceSink> trace_of(Client& c);
// How a denied permission is answered, from now on.
void set_denial(Client& c, acp::Denial d);
// How many update queues have been installed (a reader armed on an earlier one has seen its end).
std::uint64_t update_stream_number(const Client& c);

// Updates the current connection dropped because their turn had ended (see LateTurns).
std::uint64_t late_updates_dropped(Client& c);

// How many agent channels exist now: counted from connect() until the channel has ended and
// reported its error, if any (diagnostics and tests).
int live_channels();

// The host's current directory as text (invalid UTF-8 replaced by U+FFFD), or "" if unknown.
std::string current_dir();

}  // namespace palisk::client

// The ACP client's connection, background task, handlers and operations.
#include "core/client_core.hpp"
#include "core/json_view.hpp"
#include "core/text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>

#include <simdjson.h>
#include <vector>

namespace palisk::client {

namespace {

std::atomic<int> g_live_channels{0};

using rpc::Json;
using rpc::RpcError;

PaliskError agent_error(const RpcError& e) { return PaliskError(ErrorKind::Protocol, e.display(), e.reason); }

// ---------------------------------------------------------------- handlers on the channel

// The number of the prompt turn in progress on a connection (0: none): set by the background
// task around the prompt request, read by the handlers to tag what arrives meanwhile.
using RunningTurn = std::shared_ptr<std::atomic<std::uint64_t>>;

class UpdateHandler final : public rpc::Handler {
 public:
  UpdateHandler(UpdateQueue::Sender tx, RunningTurn running, std::shared_ptr<LateTurns> late)
      : tx_(std::move(tx)), running_(std::move(running)), late_(std::move(late)) {}
  bool claims(std::string_view method, bool is_request) const override {
    return !is_request && method == "session/update";
  }
  rt::awaitable<Status<RpcError>> handle(std::string, Json params, std::string,
                                         std::optional<rpc::Responder>) override {
    std::string sid;
    auto events = acp::read_session_update(params, &sid);
    if (!events) co_return std::move(events.error());
    if (late_->holds(sid)) {  // of a turn that has ended
      late_->count_dropped(events.value().size());
      co_return ok();
    }
    auto session = intern(sid);
    std::uint64_t turn = running_->load();
    rt::Home maker = rt::home();
    // A full queue holds the dispatcher here: that is the stream's back-pressure.
    for (auto& e : events.value()) co_await tx_.send(Queued{std::move(e), session, turn, maker});
    co_return ok();
  }

  // The reader's way, which chooses the decoder: a text chunk in the one spelling agents write
  // (the bulk of a turn) is read straight from its line; any other session/update as the reader
  // parsed it. The items are gathered and queued kBatch at a time under one lock, and the reader
  // of the queue is woken once for all of them (flush). So the read-ahead is the queue's places
  // plus fewer than kBatch items here (and the items of one notification). The decoder appends
  // them to the list of those not handed over yet, and each is moved once more, into its place
  // in the queue.
  Fast take(rpc::Line& line, Status<RpcError>& out) override {
    std::size_t before = events_.size();
    std::string_view sid;
    if (acp::read_chunk_line(line.text(), events_, sid)) return took(before, sid);
    std::string_view method;
    json::SView params;
    if (!line.notification(method, params) || !claims(method, false)) return Fast::Unsupported;
    out = acp::read_session_update(params, events_, sid);
    if (!out) return Fast::Done;
    return took(before, sid);
  }
  bool takes_raw(std::string_view line) const override { return acp::is_chunk_line(line); }
  // The queue is full: the first item left waits for room, and then as many as fit go at once.
  // Each flush() wakes the reader of the queue before the wait, since the items queued quietly
  // may be all it has not seen.
  rt::awaitable<Status<RpcError>> finish_fast() override {
    while (!flush()) {
      std::size_t i = next_++;
      co_await tx_.send(item(i));
    }
    co_return ok();
  }
  bool flush() override {
    bool all = queue_pending();
    tx_.wake();
    return all;
  }

 private:
  static constexpr std::size_t kBatch = 32;

  // The items from `before` on were appended for a notification of session `sid`: they are
  // tagged, and queued once there are kBatch of them.
  Fast took(std::size_t before, std::string_view sid) {
    if (events_.size() == before) return Fast::Done;
    if (late_->holds(sid)) {  // of a turn that has ended
      late_->count_dropped(events_.size() - before);
      events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(before), events_.end());
      return Fast::Done;
    }
    auto session = intern(sid);
    std::uint64_t turn = running_->load();
    rt::Home maker = rt::home();
    // The last item takes the session's reference: one count taken per notification, not two.
    for (std::size_t i = before; i + 1 < events_.size(); ++i) tags_.push_back(Tag{session, turn, maker});
    tags_.push_back(Tag{std::move(session), turn, maker});
    if (events_.size() < kBatch) return Fast::Done;
    return queue_pending() ? Fast::Done : Fast::Wait;
  }

  // What the queue's item for a decoded update carries besides it.
  struct Tag {
    std::shared_ptr<const std::string> session;
    std::uint64_t turn;
    rt::Home maker;
  };

  Queued item(std::size_t i) {
    Tag& t = tags_[i];
    return Queued(std::move(events_[i]), std::move(t.session), t.turn, t.maker);
  }

  // Queues what there is room for; false when some of it is left for finish_fast().
  bool queue_pending() {
    if (events_.empty()) return true;
    // Closed: nobody reads updates any more; the items are dropped, as send() would.
    auto r = tx_.push_quiet_made(events_.size(), next_, [&](std::vector<Queued>& places, std::size_t i) {
      Tag& t = tags_[i];
      places.emplace_back(std::move(events_[i]), std::move(t.session), t.turn, t.maker);
    });
    if (r == UpdateQueue::Try::Full) return false;
    events_.clear();
    tags_.clear();
    next_ = 0;
    session_.reset();  // the next batch gets a copy of its own
    return true;
  }

  // Consecutive updates of one session share one copy of its id, a new copy for each batch
  // handed over. The loop's thread drops the items of a batch while this thread tags the next
  // one; with one copy for all, each item would take a count on a cache line the other core has
  // just written, and the check of the id would read it too. So the check reads a copy of this
  // handler's own.
  std::shared_ptr<const std::string> intern(std::string_view sid) {
    if (!session_ || sid != session_text_) {
      session_text_.assign(sid);
      session_ = std::make_shared<const std::string>(sid);
    }
    return session_;
  }

  UpdateQueue::Sender tx_;
  RunningTurn running_;
  std::shared_ptr<LateTurns> late_;
  std::shared_ptr<const std::string> session_;
  std::string session_text_;       // what session_ holds, read only here
  std::vector<TurnEvent> events_;  // items taken and not handed over yet
  std::vector<Tag> tags_;          // what goes with each of them
  std::size_t next_ = 0;           // the first of them not queued yet
};

class ExtensionHandler final : public rpc::Handler {
 public:
  ExtensionHandler(UpdateQueue::Sender tx, RunningTurn running) : tx_(std::move(tx)), running_(std::move(running)) {}
  bool claims(std::string_view method, bool is_request) const override {
    return !is_request && !method.empty() && method.front() == '_';
  }
  rt::awaitable<Status<RpcError>> handle(std::string method, Json, std::string raw,
                                         std::optional<rpc::Responder>) override {
    if (!method.empty() && method.front() == '_') method.erase(0, 1);
    Queued item{acp::extension_event(std::move(method), std::move(raw)), nullptr, running_->load(), rt::home()};
    co_await tx_.send(std::move(item));
    co_return ok();
  }

 private:
  UpdateQueue::Sender tx_;
  RunningTurn running_;
};

// One coroutine of a parallel group, on the executor of the task that waits for the group (the
// background task's strand), which is also where the group delivers its cancellation.
using Spawned = rt::SpawnOn<asio::any_io_executor>;

// Asks the gate. The decision may take as long as the user does; an agent that exits meanwhile
// is not waited for: nobody is left to answer, and the messages after the request (the end of
// its output among them) are handled at once.
class PermissionHandler final : public rpc::Handler {
 public:
  PermissionHandler(std::shared_ptr<PermissionGate> gate, std::shared_ptr<const std::atomic<acp::Denial>> denial,
                    AgentProcess::ExitWatch agent, std::shared_ptr<LateTurns> late)
      : gate_(std::move(gate)), denial_(std::move(denial)), agent_(std::move(agent)), late_(std::move(late)) {}
  bool claims(std::string_view method, bool is_request) const override {
    return is_request && method == "session/request_permission";
  }
  rt::awaitable<Status<RpcError>> handle(std::string, Json params, std::string,
                                         std::optional<rpc::Responder> responder) override {
    auto query = acp::read_permission_request(params);
    if (!query) co_return std::move(query.error());
    if (late_->holds(query.value().session_id)) {
      // For a turn that has ended: nobody is asked; the answer a cancelled turn gets.
      if (responder) responder->respond(acp::permission_answer(query.value(), true, acp::Denial::Cancel));
      co_return ok();
    }
    std::optional<acp::PermissionDecision> decision;
    if (!gate_) {
      decision.emplace();
    } else {
      auto decide = [](std::shared_ptr<PermissionGate> gate, acp::PermissionQuery q,
                       std::optional<acp::PermissionDecision>& out) -> rt::awaitable<void> {
        out = co_await gate->decide(q);
      };
      auto ex = co_await asio::this_coro::executor;
      // Built outside the co_await: see "g++ 12 and co_await" in core/runtime.hpp.
      auto group = asio::experimental::make_parallel_group(Spawned{ex, decide(gate_, query.value(), decision)},
                                                           Spawned{ex, agent_.wait()});
      co_await group.async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
    }
    // The style in force when the answer goes out.
    if (decision && responder) responder->respond(acp::permission_answer(query.value(), *decision, denial_->load()));
    co_return ok();
  }

 private:
  std::shared_ptr<PermissionGate> gate_;
  std::shared_ptr<const std::atomic<acp::Denial>> denial_;
  AgentProcess::ExitWatch agent_;
  std::shared_ptr<LateTurns> late_;
};

// The agent's requests for the client's own services, each served apart from the dispatcher (a
// terminal's wait may last as long as its command), answered when the services answer. Without
// services every such request is answered "Method not found", as any unknown request is.
class ServiceHandler final : public rpc::Handler {
 public:
  // The answer without services: a question to the user is declined (the protocol's answer of a
  // user who says no), anything else is not found.
  static Result<Json, RpcError> unserved(std::string_view method) {
    if (method == "elicitation/create") return Json{{"action", "decline"}};
    return RpcError::from_code(rpc::code::method_not_found);
  }

  ServiceHandler(std::shared_ptr<ServiceGate> services, std::shared_ptr<LateTurns> late)
      : services_(std::move(services)), late_(std::move(late)) {}
  bool claims(std::string_view method, bool is_request) const override {
    return is_request ? is_service_request(method) : services_ && is_service_notification(method);
  }
  rt::awaitable<Status<RpcError>> handle(std::string method, Json params, std::string raw,
                                         std::optional<rpc::Responder> responder) override {
    if (!responder) {
      services_->notify(std::move(method), raw.empty() ? std::string("null") : std::move(raw));
      co_return ok();
    }
    if (!services_) {
      responder->respond(unserved(method));
      co_return ok();
    }
    if (!params.is_object()) {
      responder->respond(RpcError{rpc::code::invalid_params, "params must be an object", std::nullopt});
      co_return ok();
    }
    // For a turn the client has ended (see LateTurns): refused, as its permission requests are.
    if (auto sid = params.find("sessionId"); sid != params.end() && sid->is_string() &&
                                             late_->holds(sid->get_ref<const std::string&>())) {
      responder->respond(RpcError{rpc::code::request_cancelled, "the turn was cancelled", std::nullopt});
      co_return ok();
    }
    std::string key = rpc::dump(responder->id().to_json());
    rt::spawn_detached(serve(services_, std::move(method), std::move(raw), std::move(key), std::move(*responder)));
    co_return ok();
  }

 private:
  static rt::awaitable<void> serve(std::shared_ptr<ServiceGate> services, std::string method, std::string params,
                                   std::string key, rpc::Responder responder) {
    bool question = method == "elicitation/create";
    auto r = co_await services->serve(std::move(method), std::move(params), std::move(key));
    if (!r && question && r.error().code == rpc::code::method_not_found) {
      responder.respond(unserved("elicitation/create"));  // no services set after all
      co_return;
    }
    if (!r) {
      responder.respond(std::move(r.error()));
      co_return;
    }
    Json result = Json::parse(r.value(), nullptr, false);
    if (result.is_discarded()) {
      responder.respond(RpcError{rpc::code::internal_error, "the client's answer is not JSON", std::nullopt});
      co_return;
    }
    responder.respond(std::move(result));
  }

  std::shared_ptr<ServiceGate> services_;
  std::shared_ptr<LateTurns> late_;
};

// ---------------------------------------------------------------- the background task

using HandshakeReply = rt::Oneshot<Result<acp::Handshake, RpcError>>;

template <class T>
void reply(Reply<T>& slot, Result<T> value) {
  slot.send(std::move(value));  // nobody waiting any more: dropped
}

struct TaskInputs {
  UpdateQueue::Sender updates;
  HandshakeReply::Sender handshake;
  std::shared_ptr<TaskSignals> signals;
  RunningTurn running;
  std::shared_ptr<SessionAnswers> answers;
  std::shared_ptr<LateTurns> late;
  OptStr client_capabilities;  // what the handshake advertises (see ServiceGate)
  // Last, so that it goes first: the command queue is closed before the update queue can end,
  // and a caller who has seen the end of the updates finds the task closed for commands.
  rt::Queue<AcpCommand>::Receiver commands;
};

// Writes the cancels at the head of the command queue at once: they are meant to interrupt the
// turn in progress, and everything queued before them has been written already. Whether one of
// them was for `session`.
bool write_cancels(rpc::Connection& conn, TaskInputs& in, std::string_view session = {}) {
  bool hit = false;
  for (;;) {
    bool cancel = false;
    in.commands.peek([&](const AcpCommand& c) { cancel = std::holds_alternative<cmd::CancelSession>(c); });
    if (!cancel) return hit;
    AcpCommand c;
    in.commands.try_recv(c);
    const std::string& cancelled = std::get<cmd::CancelSession>(c).session_id;
    conn.notify("session/cancel", acp::cancel_params(cancelled));
    hit = hit || (!session.empty() && cancelled == session);
  }
}

// Runs while a request waits for its answer, writing the cancels queued meanwhile (see
// write_cancels). Returns when the client lets go of the connection; otherwise runs until the
// group cancels it.
rt::awaitable<void> watch(rpc::Connection conn, TaskInputs& in) {
  for (;;) {
    if (in.signals->released.load()) co_return;
    write_cancels(conn, in);
    auto [ec] = co_await in.signals->wake.async_wait(rt::as_tuple(rt::use_awaitable));
    if (ec) co_return;
  }
}

using Answer = Result<Json, RpcError>;

// Waits for a request's answer and stores it. When the channel has stopped (the agent is gone) it
// does not act on the failure: it waits to be dropped with the channel, so whoever waits on the
// command in progress sees its reply dropped, as for every other command in flight.
rt::awaitable<void> ask(rpc::Connection::Sent sent, std::optional<Answer>& out) {
  bool refused = sent.refused();  // the channel had stopped before the request could go out
  auto r = co_await rpc::Connection::answer(std::move(sent));
  if (!r && (refused || rpc::is_unanswered(r.error()))) {
    rt::Event never;
    for (;;) co_await never.wait();
  }
  out.emplace(std::move(r));
}

// The reply slot of a request with no caller who could give up on it: the handshake (a caller
// who leaves connect() ends the agent itself).
struct NoCaller {
  bool abandoned() const { return false; }
};

// Returns once `reply`'s receiver is gone (its caller gave up waiting), looking every 50 ms;
// never for NoCaller (it waits until cancelled, with no timer).
template <class ReplySlot>
rt::awaitable<void> until_abandoned(const ReplySlot& reply) {
  if constexpr (std::is_same_v<ReplySlot, NoCaller>) {
    rt::Event never;
    for (;;) co_await never.wait();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!reply.abandoned()) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(rt::use_awaitable);
    }
  }
}

// A request's answer, or why there is none: the client let go of the connection (nullopt and not
// abandoned), or the caller gave up waiting (abandoned: the agent was told, with
// "$/cancel_request", and its late answer is dropped).
struct Asked {
  std::optional<Answer> answer;
  bool abandoned = false;
};

// Sends a request and waits for its answer; cancels are written meanwhile (see watch).
template <class ReplySlot>
rt::awaitable<Asked> call_for(rpc::Connection& conn, TaskInputs& in, std::string method, Json params,
                              const ReplySlot& reply) {
  // Named: see "g++ 12 and co_await" in core/runtime.hpp.
  rpc::Connection::Sent sent = conn.send(std::move(method), std::move(params));
  std::string id = sent.id();
  Asked out;
  auto ex = co_await asio::this_coro::executor;
  // Built outside the co_await: see "g++ 12 and co_await" in core/runtime.hpp.
  auto group = asio::experimental::make_parallel_group(Spawned{ex, ask(std::move(sent), out.answer)},
                                                       Spawned{ex, watch(conn, in)},
                                                       Spawned{ex, until_abandoned(reply)});
  co_await group.async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
  if (!out.answer && !in.signals->released.load() && reply.abandoned()) {
    out.abandoned = true;
    if (!id.empty()) conn.notify("$/cancel_request", Json{{"requestId", id}});
  }
  co_return out;
}

// ---- a prompt's answer, and the cancel grace

// Where a prompt's answer is put by the coroutine that waits for it. Once the turn has ended
// without it (abandoned, see kCancelGrace) that coroutine goes on waiting, and when the late
// answer comes it only ends the session's late turn.
struct PromptAnswer {
  std::mutex m;
  std::optional<Answer> answer;
  bool abandoned = false;
};

rt::awaitable<void> collect_answer(rpc::Connection::Sent sent, std::shared_ptr<PromptAnswer> slot, rt::Event wake,
                                   std::shared_ptr<LateTurns> late, std::string session) {
  bool refused = sent.refused();
  auto r = co_await rpc::Connection::answer(std::move(sent));
  {
    std::unique_lock lk(slot->m);
    if (slot->abandoned) {
      lk.unlock();
      late->end(session);
      co_return;
    }
    // The channel stopped: nothing to act on. The task is dropped with the channel, so whoever
    // waits on the turn sees its reply dropped, as for every other command in flight.
    if (!r && (refused || rpc::is_unanswered(r.error()))) co_return;
    slot->answer.emplace(std::move(r));
  }
  wake.notify();
}

enum class PromptEnd { Answered, Released, Abandoned };

// Waits for the answer to the prompt of `session`, writing the cancels queued meanwhile (see
// write_cancels). From the first cancel of that session on it waits cancel_grace() at most; past it the
// turn is abandoned and the session's late turn begins.
rt::awaitable<PromptEnd> await_prompt(rpc::Connection& conn, TaskInputs& in, const std::string& session,
                                      std::shared_ptr<PromptAnswer> slot) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (in.signals->released.load()) co_return PromptEnd::Released;
    {
      std::lock_guard lk(slot->m);
      if (slot->answer) co_return PromptEnd::Answered;
    }
    // The channel stopped (the agent's output ended) and no answer came before: none will.
    if (conn.stopped()) co_return PromptEnd::Released;
    if (write_cancels(conn, in, session) && !deadline) deadline = rt::deadline_after(cancel_grace());
    if (!deadline) {
      auto [ec] = co_await in.signals->wake.async_wait(rt::as_tuple(rt::use_awaitable));
      if (ec) {
        // Cancelled: the channel has stopped. An answer that came before it did still ends the
        // turn (the task may wait once more after this, to queue the turn's end).
        co_await asio::this_coro::reset_cancellation_state();
        std::lock_guard lk(slot->m);
        co_return slot->answer ? PromptEnd::Answered : PromptEnd::Released;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      std::lock_guard lk(slot->m);
      if (slot->answer) co_return PromptEnd::Answered;
      slot->abandoned = true;
      in.late->begin(session);  // before the turn's end is queued: nothing later is taken as the turn's
      co_return PromptEnd::Abandoned;
    }
    timer.expires_at(*deadline);
    // Whichever comes first; a wake-up taken by the cancelled wait is harmless, the state is
    // looked at again.
    co_await asio::experimental::make_parallel_group(in.signals->wake.async_wait(rt::deferred),
                                                     timer.async_wait(rt::deferred))
        .async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
  }
}

std::string dump_or(const Json& j, const char* fallback) {
  try {
    return rpc::dump(j);
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// Replies with the agent's result as JSON (`fallback` when it cannot be written), or its error.
void reply_json(Reply<std::string>& slot, const Answer& r, const char* fallback) {
  if (!r.ok()) reply<std::string>(slot, agent_error(r.error()));
  else reply<std::string>(slot, dump_or(r.value(), fallback));
}

// Keeps a successful session answer; one that cannot be written as JSON is not kept.
void record_answer(SessionAnswers& answers, const std::string& session_id, const Json& result) {
  if (session_id.empty()) return;
  try {
    answers.record(session_id, rpc::dump(result));
  } catch (const nlohmann::json::exception&) {
  }
}

// Performs one command; false when the client let go of the connection meanwhile (the command's
// reply is then dropped).
rt::awaitable<bool> perform(rpc::Connection& conn, AcpCommand& command, TaskInputs& in) {
  if (auto* c = std::get_if<cmd::NewSession>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/new", acp::new_session_params(c->cwd, c->meta_json, c->mcp_servers_json), c->reply);
    if (asked.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    if (!r->ok()) {
      reply<std::string>(c->reply, agent_error(r->error()));
    } else if (auto id = acp::read_new_session_result(r->value()); !id) {
      reply<std::string>(c->reply, agent_error(id.error()));
    } else {
      record_answer(*in.answers, id.value(), r->value());
      reply<std::string>(c->reply, std::move(id.value()));
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::LoadSession>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/load", acp::load_session_params(c->session_id, c->cwd, c->mcp_servers_json), c->reply);
    if (asked.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    if (!r->ok()) {
      reply<std::string>(c->reply, agent_error(r->error()));
    } else if (auto chk = acp::check_optional_object_result(r->value()); !chk) {
      reply<std::string>(c->reply, agent_error(chk.error()));
    } else {
      record_answer(*in.answers, c->session_id, r->value());
      reply<std::string>(c->reply, c->session_id);
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::SetSessionMode>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/set_mode", acp::set_mode_params(c->session_id, c->mode_id), c->reply);
    if (asked.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    if (!r->ok()) {
      reply<Unit>(c->reply, agent_error(r->error()));
    } else if (auto chk = acp::check_optional_object_result(r->value()); !chk) {
      reply<Unit>(c->reply, agent_error(chk.error()));
    } else {
      reply<Unit>(c->reply, ok());
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::SetConfigOption>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/set_config_option",
                                    acp::set_config_option_params(c->session_id, c->config_id, c->value), c->reply);
    if (asked.abandoned) co_return true;
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    reply_json(c->reply, *r, "{}");
    co_return true;
  }
  if (auto* c = std::get_if<cmd::CancelSession>(&command)) {
    conn.notify("session/cancel", acp::cancel_params(c->session_id));  // a failure is ignored
    co_return true;
  }
  if (auto* c = std::get_if<cmd::ForkSession>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/fork", acp::fork_session_params(c->session_id, c->cwd, c->mcp_servers_json), c->reply);
    if (asked.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    if (!r->ok()) {
      reply<std::string>(c->reply, agent_error(r->error()));
      co_return true;
    }
    std::string id = acp::read_fork_session_result(r->value());
    record_answer(*in.answers, id, r->value());
    reply<std::string>(c->reply, std::move(id));
    co_return true;
  }
  if (auto* c = std::get_if<cmd::ListSessions>(&command)) {
    Json params = Json::object();
    if (c->cwd) params["cwd"] = *c->cwd;
    Asked asked = co_await call_for(conn, in, "session/list", std::move(params), c->reply);
    if (asked.abandoned) co_return true;
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    reply_json(c->reply, *r, "[]");
    co_return true;
  }
  if (auto* c = std::get_if<cmd::ResumeSession>(&command)) {
    Asked asked = co_await call_for(conn, in, "session/resume", acp::resume_session_params(c->session_id, c->cwd, c->mcp_servers_json), c->reply);
    if (asked.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!asked.answer) co_return false;
    auto& r = asked.answer;
    if (!r->ok()) {
      reply<std::string>(c->reply, agent_error(r->error()));
    } else {
      record_answer(*in.answers, c->session_id, r->value());
      reply<std::string>(c->reply, c->session_id);
    }
    co_return true;
  }
  if (auto* c = std::get_if<cmd::Request>(&command)) {
    Json params = Json::object();
    if (c->params_json) {
      params = Json::parse(*c->params_json, nullptr, false);
      if (!params.is_object()) {
        reply<std::string>(c->reply, protocol_error("params of " + c->method + " must be a JSON object"));
        co_return true;
      }
    }
    Asked r = co_await call_for(conn, in, c->method, std::move(params), c->reply);
    if (r.abandoned) co_return true;  // nobody waits for it; the next command goes out
    if (!r.answer) co_return false;
    reply_json(c->reply, *r.answer, "null");
    co_return true;
  }
  if (auto* c = std::get_if<cmd::Prompt>(&command)) {
    rpc::Connection::Sent sent;
    if (c->sent) {  // written by its caller, who set the running turn (which its answer may have ended)
      sent = std::move(*c->sent);
      c->sent.reset();
    } else {
      in.running->store(c->turn);  // before the request can reach the agent
      sent = conn.send("session/prompt", acp::prompt_params(c->session_id, c->text, c->content_json),
                       rpc::TurnMark{in.running, c->turn});
    }
    std::optional<Answer> r = sent.try_answer();  // often there already: see CommandSender::try_prompt_now
    bool abandoned = false;
    if (!r) {
      auto slot = std::make_shared<PromptAnswer>();
      rt::spawn_detached(collect_answer(std::move(sent), slot, in.signals->wake, in.late, c->session_id));
      PromptEnd end = co_await await_prompt(conn, in, c->session_id, slot);
      if (end == PromptEnd::Released) co_return false;
      if (end == PromptEnd::Abandoned) {
        abandoned = true;
      } else {
        std::lock_guard lk(slot->m);
        r = std::move(slot->answer);
      }
    }
    in.running->store(0);  // (its answer, when it came, did so already: see rpc::TurnMark)
    Result<std::string, RpcError> stop = abandoned ? Result<std::string, RpcError>(std::string("Cancelled"))
                                         : r->ok() ? acp::read_prompt_result(r->value())
                                                   : Result<std::string, RpcError>(r->error());
    // Every update the agent sent before its answer is queued already: the reader queues each
    // line's items before it reads the next line, and the answer came after them.
    acp::ev::Done done;
    done.turn = c->turn;
    if (stop) done.stop_reason = stop.value();
    if (stop && !abandoned) done.usage_json = acp::read_prompt_usage(r->value());
    Queued item{std::move(done), std::make_shared<const std::string>(c->session_id), c->turn, rt::home()};
    // The turn's result first: the reader that takes the Done then finds it there, instead of
    // waking for the Done and again for the result.
    if (stop) {
      reply<Unit>(c->reply, ok());
    } else {
      reply<Unit>(c->reply, agent_error(stop.error()));
    }
    co_await in.updates.send(std::move(item));  // no reader left: dropped
    co_return true;
  }
  co_return true;
}

// The channel has stopped while prompts were queued: those whose callers wrote them and whose
// answers came before the end end as answered (their Done queued after the turn's updates), so
// that an agent that answers and exits at once loses nothing. The other commands are dropped
// with the task, as always.
rt::awaitable<void> finish_answered(rpc::Connection& conn, TaskInputs& in) {
  for (AcpCommand next; in.commands.try_recv(next) == rt::Queue<AcpCommand>::Try::Ok;) {
    auto* p = std::get_if<cmd::Prompt>(&next);
    if (p && p->sent) co_await perform(conn, next, in);
  }
}

rt::awaitable<Status<RpcError>> acp_task(rpc::Connection conn, TaskInputs in) {
  Asked init = co_await call_for(conn, in, "initialize", acp::initialize_params(in.client_capabilities), NoCaller{});
  if (!init.answer) co_return ok();  // connect() gave up: nobody waits for the handshake
  Result<acp::Handshake, RpcError> hs = init.answer->ok() ? acp::read_initialize_result(init.answer->value())
                                                          : Result<acp::Handshake, RpcError>(init.answer->error());
  if (!hs) {
    RpcError e = hs.error();
    in.handshake.send(std::move(hs));
    co_return e;
  }
  in.handshake.send(std::move(hs));
  {
    std::lock_guard lk(in.signals->m);
    if (!in.signals->released.load()) {
      in.signals->conn = conn;
      in.signals->running = in.running;
    }
  }
  // However the loop ends, no caller writes for it any more.
  struct Retire {
    TaskSignals& s;
    ~Retire() {
      std::lock_guard lk(s.m);
      s.idle = false;
      s.conn.reset();
    }
  } retire{*in.signals};
  for (;;) {
    if (in.signals->released.load()) break;
    if (conn.stopped()) {
      co_await finish_answered(conn, in);
      break;
    }
    AcpCommand next;
    auto taken = in.commands.try_recv(next);
    if (taken == rt::Queue<AcpCommand>::Try::Closed) break;
    if (taken == rt::Queue<AcpCommand>::Try::Empty) {
      {
        std::lock_guard lk(in.signals->m);
        // Under the lock a caller checks before writing a prompt itself; a command queued after
        // the look above is seen here.
        if (!in.signals->conn || in.commands.finished()) break;
        in.signals->idle = !in.commands.peek([](const AcpCommand&) {});
      }
      bool cancelled = false;
      try {
        co_await in.signals->wake.wait();
      } catch (const std::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        cancelled = true;  // the channel has stopped
      }
      {
        std::lock_guard lk(in.signals->m);
        in.signals->idle = false;
      }
      if (cancelled) {
        // So that finishing what was answered may still wait (for room in the update queue).
        co_await asio::this_coro::reset_cancellation_state();
        if (!conn.stopped()) break;
      }
      continue;
    }
    if (std::holds_alternative<cmd::Shutdown>(next)) break;
    if (!co_await perform(conn, next, in)) break;
  }
  co_return ok();
}

void log_channel_error(const RpcError& e) {
  std::string line = "palisk-sdk: ACP background task error: " + e.display() + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------- the command exchange

rt::awaitable<Result<CommandSender>> command_sender(Client& c) {
  auto g = co_await c.conn.mutex.lock();
  if (!c.conn.value) co_return connection_error("client not connected");
  co_return c.conn.value->commands;
}

template <class T, class Cmd>
rt::awaitable<Result<T>> exchange(CommandSender tx, Cmd command, const char* dropped) {
  auto [reply_tx, reply_rx] = rt::Oneshot<Result<T>>::make();
  command.reply = std::move(reply_tx);
  AcpCommand queued = std::move(command);
  if (!co_await tx.send(std::move(queued))) co_return connection_error("background task closed");
  auto r = co_await reply_rx.receive();
  if (!r) co_return connection_error(dropped);
  co_return std::move(*r);
}

template <class T, class Cmd>
rt::awaitable<Result<T>> exchange(Client& c, Cmd command, const char* dropped) {
  auto tx = co_await command_sender(c);
  if (!tx) co_return std::move(tx.error());
  co_return co_await exchange<T>(std::move(tx.value()), std::move(command), dropped);
}

rt::awaitable<void> remember_session(Client& c, const std::string& id) {
  auto g = co_await c.conn.mutex.lock();
  if (c.conn.value) c.conn.value->default_session = id;
}

struct Resolved {
  CommandSender commands;
  std::string session_id;
};

rt::awaitable<Result<Resolved>> resolve_session(Client& c, OptStr session_id) {
  Resolved out;
  OptStr fallback;
  {
    auto g = co_await c.conn.mutex.lock();
    if (!c.conn.value) co_return connection_error("client not connected");
    if (!c.conn.value->initialized) co_return connection_error("client not initialized");
    out.commands = c.conn.value->commands;
    fallback = c.conn.value->default_session;
  }
  if (session_id) {
    out.session_id = std::move(*session_id);
  } else if (fallback) {
    out.session_id = std::move(*fallback);
  } else {
    cmd::NewSession command{current_dir(), {}, {}, {}};
    auto id = co_await exchange<std::string>(out.commands, std::move(command), "session reply dropped");
    if (!id) co_return std::move(id.error());
    co_await remember_session(c, id.value());
    out.session_id = std::move(id.value());
  }
  co_return out;
}

// The turn result of a Done, if a send_prompt() is waiting for it to be collected.
std::optional<TurnResult::Receiver> take_turn(Client& c, std::uint64_t turn) {
  std::lock_guard lk(c.turns_m);
  auto it = c.turns.find(turn);
  if (it == c.turns.end()) return std::nullopt;
  auto rx = std::move(it->second);
  c.turns.erase(it);
  return rx;
}

Received done_update(acp::ev::Done& done) {
  if (!done.stop_reason) return std::optional<SessionUpdateData>();
  SessionUpdateData d;
  d.kind = UpdateKind::Done;
  d.stop_reason = std::move(done.stop_reason);
  d.usage_json = std::move(done.usage_json);
  return std::optional<SessionUpdateData>(std::move(d));
}

// Finishing a Done once its turn result is known.
Received after_turn(std::optional<Result<Unit>> result, acp::ev::Done& done) {
  if (result && !result->ok()) return std::move(result->error());
  return done_update(done);
}

}  // namespace

// ---------------------------------------------------------------- connection

namespace {

// A command line as a shell would read it back: words with anything but [A-Za-z0-9_@%+=:,./-]
// single-quoted.
std::string shell_words(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("_@%+=:,./-", ch);
    });
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char ch : a) out += ch == '\'' ? std::string("'\"'\"'") : std::string(1, ch);
    out += '\'';
  }
  return out;
}

// The last few lines of an agent's stderr, for an error message: "; its stderr ended with: ...",
// or nothing when it wrote none.
std::string stderr_lines(std::string tail) {
  constexpr std::size_t kLines = 5, kChars = 1000;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
  if (tail.empty()) return {};
  std::size_t from = tail.size();
  for (std::size_t lines = 0; from > 0 && lines < kLines; ++lines) {
    std::size_t nl = tail.rfind('\n', from - 1);
    from = nl == std::string::npos ? 0 : nl;
  }
  std::string_view last(tail);
  last.remove_prefix(from);
  if (!last.empty() && last.front() == '\n') last.remove_prefix(1);
  if (last.size() > kChars) last.remove_prefix(last.size() - kChars);
  return "; its stderr ended with:\n" + text::repaired_utf8(last);
}

// The error of a connect() whose agent closed its output before answering `initialize`: which
// command, and how it ended (it is given a moment to be reaped, since it is usually exiting).
rt::awaitable<PaliskError> gone_before_handshake(const AgentConfig& config, AgentProcess::ExitWatch agent) {
  auto ended = [](AgentProcess::ExitWatch a) -> rt::awaitable<void> {
    co_await a.wait();
    co_await a.stderr_closed();
  };
  auto pause = []() -> rt::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, rt::deadline_after(std::chrono::seconds(1)));
    co_await timer.async_wait(rt::use_awaitable);
  };
  auto ex = co_await asio::this_coro::executor;
  // Built outside the co_await: see "g++ 12 and co_await" in core/runtime.hpp.
  auto group = asio::experimental::make_parallel_group(Spawned{ex, ended(agent)}, Spawned{ex, pause()});
  co_await group.async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
  std::string what = "the agent exited before the handshake: " + shell_words(config.command);
  if (auto status = agent.status()) {
    if (WIFEXITED(*status)) what += " (exit status " + std::to_string(WEXITSTATUS(*status)) + ")";
    else if (WIFSIGNALED(*status)) what += " (killed by signal " + std::to_string(WTERMSIG(*status)) + ")";
  } else {
    what += " (it closed its output and is still running)";
  }
  co_return connection_error(what + stderr_lines(agent.stderr_tail()));
}

}  // namespace

std::shared_ptr<rpc::OutputFd> agent_output(Client& c) {
  std::lock_guard lk(c.output_m);
  return c.output;
}

rt::awaitable<Result<CapabilitiesData>> connect(std::shared_ptr<Client> c) {
  auto spawned = AgentProcess::spawn(c->config, c->stderr_lines);
  if (!spawned) co_return std::move(spawned.error());
  std::unique_ptr<AgentProcess> proc = std::move(spawned.value());
  auto in = proc->take_stdin();
  if (!in) co_return std::move(in.error());
  auto out = proc->take_stdout();
  if (!out) co_return std::move(out.error());

  auto [cmd_tx, cmd_rx] = rt::Queue<AcpCommand>::make(32);
  auto [upd_tx, upd_rx] = UpdateQueue::make(512);
  auto [hs_tx, hs_rx] = HandshakeReply::make();
  auto signals = std::make_shared<TaskSignals>();
  // However this coroutine ends before the connection is installed (an error, a time-out, the
  // caller giving up), the task goes and the agent is let go of with `proc`.
  TaskRelease release(signals);
  auto running = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto late = std::make_shared<LateTurns>();
  // A disconnect() while the handshake runs ends this agent (see Client::connecting).
  AgentProcess::ExitWatch agent = proc->exit_watch();
  {
    std::lock_guard lk(c->connecting_m);
    c->connecting = agent;
  }
  // Kept until the connection is installed; after a failure or a cancellation it stays, so that
  // the disconnect() that follows ends the agent instead of leaving it the grace of one let go of.
  struct Connecting {
    Client& c;
    bool installed = false;
    ~Connecting() {
      if (!installed) return;
      std::lock_guard lk(c.connecting_m);
      c.connecting.reset();
    }
  } connecting{*c};

  std::vector<std::shared_ptr<rpc::Handler>> handlers = {
      std::make_shared<UpdateHandler>(upd_tx, running, late),
      std::make_shared<ExtensionHandler>(upd_tx, running),
      std::make_shared<PermissionHandler>(c->gate, c->denial, proc->exit_watch(), late),
      std::make_shared<ServiceHandler>(c->services, late),
  };
  auto answers = std::make_shared<SessionAnswers>();
  auto inputs = std::make_shared<TaskInputs>(
      TaskInputs{std::move(upd_tx), std::move(hs_tx), signals, running, answers, late,
                 c->services ? c->services->capabilities_json() : std::nullopt, std::move(cmd_rx)});
  rpc::MainWork main_work = [inputs](rpc::Connection conn) { return acp_task(std::move(conn), std::move(*inputs)); };
  std::shared_ptr<rpc::TraceSink> trace;
  {
    std::lock_guard lk(c->trace_m);
    trace = c->trace;
  }
  auto output = std::make_shared<rpc::OutputFd>();
  auto channel_end = std::make_shared<Client::ChannelEnd>();
  auto dropped = std::make_shared<rpc::DroppedLines>();
  g_live_channels.fetch_add(1);
  rt::spawn_detached([](Pipe to_agent, Pipe from_agent, std::vector<std::shared_ptr<rpc::Handler>> handlers,
                        rpc::MainWork work, std::shared_ptr<rpc::TraceSink> trace,
                        std::shared_ptr<rpc::OutputFd> output, std::shared_ptr<Client::ChannelEnd> end,
                        std::shared_ptr<rpc::DroppedLines> dropped) -> rt::awaitable<void> {
    struct Count {
      ~Count() { g_live_channels.fetch_sub(1); }
    } count;
    // The handlers (and the update queue's sending end they hold) outlive the channel here, so
    // that why it ended is known before a reader sees the queue close.
    auto r = co_await rpc::run(std::move(to_agent), std::move(from_agent), handlers, std::move(work),
                               std::move(trace), std::move(output), std::move(dropped));
    if (!r) {
      {
        std::lock_guard lk(end->m);
        end->error = r.error().display();
      }
      log_channel_error(r.error());
    }
  }(std::move(in.value()), std::move(out.value()), std::move(handlers), std::move(main_work), std::move(trace),
    output, channel_end, dropped));

  std::optional<Result<acp::Handshake, RpcError>> hs;
  if (c->config.timeout_secs > 0) {
    auto [how, value] = co_await hs_rx.receive_for(rt::saturating_seconds(c->config.timeout_secs));
    if (how == HandshakeReply::Wait::TimedOut) {
      co_await proc->kill();
      co_return PaliskError(ErrorKind::Timeout, "initialize handshake got no answer within " +
                                                    std::to_string(c->config.timeout_secs) + " s");
    }
    hs = std::move(value);
  } else {
    hs = co_await hs_rx.receive();
  }
  if (!hs) co_return co_await gone_before_handshake(c->config, agent);
  if (!hs->ok()) co_return agent_error(hs->error());
  acp::Handshake handshake = std::move(hs->value());

  {
    // A reader still waiting on the previous connection's queue sees it closed (None) and lets
    // go of the slot; its unread items would be dropped with it anyway.
    UpdateQueue::Receiver::Closer previous;
    {
      std::lock_guard lk(c->updates_closer_m);
      previous = std::exchange(c->updates_closer, upd_rx.closer());
    }
    previous.close();
    auto g = co_await c->updates.mutex.lock();
    c->updates.value = std::move(upd_rx);
    c->update_streams.fetch_add(1);
  }
  {
    std::lock_guard lk(c->output_m);
    c->output = std::move(output);
  }
  {
    auto g = co_await c->conn.mutex.lock();
    c->conn.value.reset();  // the previous connection's task first, then its agent
    c->conn.value.emplace(ClientInner{std::move(proc), handshake.capabilities, std::nullopt, handshake.agent_info,
                                      CommandSender(std::move(cmd_tx), signals), true, std::move(release)});
  }
  {
    std::lock_guard lk(c->turns_m);
    c->turns.clear();  // results of the previous connection's turns can no longer arrive
  }
  {
    std::lock_guard lk(c->answers_m);
    c->answers = std::move(answers);  // what the previous agent said about its sessions is gone
  }
  {
    std::lock_guard lk(c->late_m);
    c->late = std::move(late);
  }
  {
    std::lock_guard lk(c->channel_end_m);
    c->channel_end = std::move(channel_end);
    c->dropped = std::move(dropped);
  }
  connecting.installed = true;
  co_return std::move(handshake.capabilities);
}

rt::awaitable<Status<>> disconnect(std::shared_ptr<Client> c) {
  std::optional<AgentProcess::ExitWatch> connecting;
  {
    std::lock_guard lk(c->connecting_m);
    connecting = c->connecting;
  }
  // A connect() that was given up on (or failed): its agent is ended and reaped before this
  // returns.
  if (connecting) {
    co_await connecting->terminate();
    std::lock_guard lk(c->connecting_m);
    c->connecting.reset();
  }
  auto g = co_await c->conn.mutex.lock();
  if (!c->conn.value) co_return ok();
  // Never wait for room here: the kill ends the task anyway.
  c->conn.value->commands.try_send(cmd::Shutdown{});
  Status<> killed = co_await c->conn.value->process->kill();
  // What the agent wrote last reaches whoever takes its stderr before this returns (unless a
  // process it started holds its stderr open).
  if (c->stderr_lines && c->stderr_lines->taking())
    co_await c->conn.value->process->exit_watch().stderr_closed_for(kStderrCloseWait);
  co_return killed;
}

std::optional<Result<std::optional<CapabilitiesData>>> try_capabilities(Client& c) {
  auto g = c.conn.mutex.try_lock();
  if (!g) return std::nullopt;
  if (!c.conn.value) return Result<std::optional<CapabilitiesData>>(connection_error("client not connected"));
  return Result<std::optional<CapabilitiesData>>(c.conn.value->capabilities);
}

rt::awaitable<Result<std::optional<CapabilitiesData>>> capabilities(std::shared_ptr<Client> c) {
  auto g = co_await c->conn.mutex.lock();
  if (!c->conn.value) co_return connection_error("client not connected");
  co_return c->conn.value->capabilities;
}

rt::awaitable<Result<OptStr>> agent_info(std::shared_ptr<Client> c) {
  auto g = co_await c->conn.mutex.lock();
  if (!c->conn.value) co_return connection_error("client not connected");
  co_return c->conn.value->agent_info;
}

// ---------------------------------------------------------------- sessions

rt::awaitable<Result<std::string>> new_session(std::shared_ptr<Client> c, OptStr cwd, OptStr meta_json,
                                               OptStr mcp_servers_json) {
  cmd::NewSession command{cwd ? *cwd : current_dir(), std::move(meta_json), std::move(mcp_servers_json), {}};
  auto id = co_await exchange<std::string>(*c, std::move(command), "session reply dropped");
  if (id) co_await remember_session(*c, id.value());
  co_return id;
}

rt::awaitable<Result<std::string>> load_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json) {
  cmd::LoadSession command{std::move(session_id), cwd ? *cwd : current_dir(), std::move(mcp_servers_json), {}};
  auto id = co_await exchange<std::string>(*c, std::move(command), "load session reply dropped");
  if (id) co_await remember_session(*c, id.value());
  co_return id;
}

rt::awaitable<Result<std::string>> fork_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json) {
  cmd::ForkSession command{std::move(session_id), cwd ? *cwd : current_dir(), std::move(mcp_servers_json), {}};
  co_return co_await exchange<std::string>(*c, std::move(command), "fork session reply dropped");
}

rt::awaitable<Result<std::string>> list_sessions(std::shared_ptr<Client> c, OptStr cwd) {
  cmd::ListSessions command{std::move(cwd), {}};
  co_return co_await exchange<std::string>(*c, std::move(command), "list sessions reply dropped");
}

rt::awaitable<Result<std::string>> resume_session(std::shared_ptr<Client> c, std::string session_id, OptStr cwd,
                                         OptStr mcp_servers_json) {
  cmd::ResumeSession command{std::move(session_id), cwd ? *cwd : current_dir(), std::move(mcp_servers_json), {}};
  auto id = co_await exchange<std::string>(*c, std::move(command), "resume session reply dropped");
  if (id) co_await remember_session(*c, id.value());
  co_return id;
}

rt::awaitable<Status<>> set_session_mode(std::shared_ptr<Client> c, std::string session_id, std::string mode_id) {
  cmd::SetSessionMode command{std::move(session_id), std::move(mode_id), {}};
  co_return co_await exchange<Unit>(*c, std::move(command), "set mode reply dropped");
}

rt::awaitable<Result<std::string>> set_config_option(std::shared_ptr<Client> c, std::string session_id,
                                                     std::string config_id, std::string value) {
  cmd::SetConfigOption command{std::move(session_id), std::move(config_id), std::move(value), {}};
  co_return co_await exchange<std::string>(*c, std::move(command), "set config reply dropped");
}

rt::awaitable<Status<>> cancel_session(std::shared_ptr<Client> c, std::string session_id) {
  auto tx = co_await command_sender(*c);
  if (!tx) co_return std::move(tx.error());
  AcpCommand command = cmd::CancelSession{std::move(session_id)};
  if (!co_await tx.value().send(std::move(command))) co_return connection_error("background task closed");
  co_return ok();
}

rt::awaitable<Result<std::string>> request(std::shared_ptr<Client> c, std::string method, OptStr params_json) {
  cmd::Request command{std::move(method), std::move(params_json), {}};
  co_return co_await exchange<std::string>(*c, std::move(command), "request reply dropped");
}

bool is_service_request(std::string_view method) {
  return method.starts_with("fs/") || method.starts_with("terminal/") || method == "elicitation/create";
}

bool is_service_notification(std::string_view method) {
  return method == "elicitation/complete" || method == "$/cancel_request";
}

OptStr session_info(Client& c, const std::string& session_id) {
  std::shared_ptr<SessionAnswers> answers;
  {
    std::lock_guard lk(c.answers_m);
    answers = c.answers;
  }
  return answers->find(session_id);
}

void SessionAnswers::record(const std::string& session_id, std::string json) {
  std::lock_guard lk(m_);
  auto [it, fresh] = by_id_.insert_or_assign(session_id, std::move(json));
  if (!fresh) order_.erase(std::find(order_.begin(), order_.end(), session_id));  // the newest again
  order_.push_back(session_id);
  if (order_.size() > kLimit) {
    by_id_.erase(order_.front());
    order_.pop_front();
  }
}

OptStr SessionAnswers::find(const std::string& session_id) const {
  std::lock_guard lk(m_);
  auto it = by_id_.find(session_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- turns

rt::awaitable<Result<std::vector<MessageData>>> prompt(std::shared_ptr<Client> c, std::string text, OptStr session_id,
                                                       OptStr content_json) {
  auto resolved = co_await resolve_session(*c, std::move(session_id));
  if (!resolved) co_return std::move(resolved.error());
  std::uint64_t turn = c->next_turn++;
  auto [result_tx, result_rx] = TurnResult::make();
  AcpCommand p = cmd::Prompt{resolved.value().session_id, std::move(text), std::move(content_json), turn,
                              std::move(result_tx), std::nullopt};
  if (!co_await resolved.value().commands.send(std::move(p)))
    co_return connection_error("background task closed");

  std::string collected;
  bool seen_text = false;
  OptStr stop_reason;
  {
    auto g = co_await c->updates.mutex.lock();
    if (!c->updates.value) co_return connection_error("update channel not initialized");
    for (bool done = false; !done;) {
      auto item = co_await c->updates.value->recv();
      if (!item) break;
      // Only what arrived during this turn, for its session, is its answer: history replayed by a
      // load or a banner sent outside any turn is not.
      bool ours = item->turn == turn && of_turn(*item, resolved.value().session_id);
      if (auto* t = std::get_if<acp::ev::Text>(&item->event)) {
        if (!ours) continue;
        collected += t->text;
        seen_text = true;
      } else if (auto* th = std::get_if<acp::ev::Thought>(&item->event)) {
        if (ours && !seen_text) collected += th->text;
      } else if (auto* d = std::get_if<acp::ev::Done>(&item->event)) {
        if (d->turn != turn) {
          // An earlier turn's end (one whose prompt() was cancelled, or a send_prompt() turn nobody
          // read): what came before it was that turn's, not ours.
          take_turn(*c, d->turn);
          collected.clear();
          seen_text = false;
          continue;
        }
        stop_reason = d->stop_reason;
        done = true;
      }
    }
  }
  auto result = co_await result_rx.receive();
  if (!result) co_return connection_error("prompt reply dropped");
  if (!result->ok()) co_return std::move(result->error());
  std::vector<MessageData> out;
  if (!collected.empty()) {
    MessageData m;
    m.role = MessageRole::Assistant;
    m.content.push_back(ContentBlockData{ContentType::Text, std::move(collected), {}, {}, {}});
    m.session_id = resolved.value().session_id;
    m.stop_reason = std::move(stop_reason);
    out.push_back(std::move(m));
  }
  co_return out;
}

rt::awaitable<Status<>> send_prompt(std::shared_ptr<Client> c, std::string text, OptStr session_id,
                                    OptStr content_json) {
  auto resolved = co_await resolve_session(*c, std::move(session_id));
  if (!resolved) co_return std::move(resolved.error());
  std::uint64_t turn = c->next_turn++;
  auto [result_tx, result_rx] = TurnResult::make();
  {
    // Registered before the command can run, so its Done always finds it.
    std::lock_guard lk(c->turns_m);
    c->turns.emplace(turn, std::move(result_rx));
  }
  AcpCommand p = cmd::Prompt{std::move(resolved.value().session_id), std::move(text), std::move(content_json), turn,
                              std::move(result_tx), std::nullopt};
  if (!co_await resolved.value().commands.send(std::move(p))) {
    take_turn(*c, turn);
    co_return connection_error("background task closed");
  }
  co_return ok();
}

bool CommandSender::try_prompt_now(AcpCommand& command) {
  auto* p = std::get_if<cmd::Prompt>(&command);
  if (!p || !signals_) return false;
  std::lock_guard lk(signals_->m);
  if (!signals_->idle || !signals_->conn || signals_->released.load() || !queue_.empty()) return false;
  signals_->running->store(p->turn);  // before the request can reach the agent
  p->sent = signals_->conn->send("session/prompt", acp::prompt_params(p->session_id, p->text, p->content_json),
                                 rpc::TurnMark{signals_->running, p->turn});
  // The task has nothing to do before the answer comes: it is woken by the answer's arrival (or
  // by the next command), not now, on another thread, only to start waiting.
  bool woken_later = p->sent->notify_on_answer(signals_->wake);
  // The queue was empty and only the task takes from it: there is room (or it is closed, and the
  // task that would have answered is gone: the prompt fails as any queued command would).
  if (queue_.try_send(command) != rt::Queue<AcpCommand>::Try::Ok) return false;
  signals_->idle = false;
  if (!woken_later) signals_->wake.notify();
  return true;
}

std::optional<Status<>> try_send_prompt(Client& c, std::string& text, OptStr& session_id, OptStr& content_json) {
  CommandSender commands;
  std::string sid;
  {
    auto g = c.conn.mutex.try_lock();
    if (!g) return std::nullopt;
    if (!c.conn.value) return Status<>(connection_error("client not connected"));
    if (!c.conn.value->initialized) return Status<>(connection_error("client not initialized"));
    if (session_id) sid = *session_id;
    else if (c.conn.value->default_session) sid = *c.conn.value->default_session;
    else return std::nullopt;  // a session has to be created first
    commands = c.conn.value->commands;
  }
  std::uint64_t turn = c.next_turn++;
  auto [result_tx, result_rx] = TurnResult::make();
  {
    std::lock_guard lk(c.turns_m);
    c.turns.emplace(turn, std::move(result_rx));
  }
  AcpCommand p = cmd::Prompt{std::move(sid), text, content_json, turn, std::move(result_tx), std::nullopt};
  if (commands.try_prompt_now(p)) return Status<>(ok());
  switch (commands.try_queue(p)) {
    case rt::Queue<AcpCommand>::Try::Ok:
      return Status<>(ok());
    case rt::Queue<AcpCommand>::Try::Closed:
      take_turn(c, turn);
      return Status<>(connection_error("background task closed"));
    default:
      take_turn(c, turn);  // full: the caller waits for room the usual way
      return std::nullopt;
  }
}

namespace {

// Whether the front item, a Done of `turn` (none: not a Done), can be taken now; if its turn's
// result is on its way, the receiver to wait on.
bool done_ready(Client& c, std::optional<std::uint64_t> turn, std::optional<TurnResult::Receiver>& pending) {
  if (!turn) return true;
  std::lock_guard lk(c.turns_m);
  auto it = c.turns.find(*turn);
  if (it == c.turns.end() || it->second.answered()) return true;
  pending = it->second;
  return false;
}

// The turn of the front item if it is a Done; whether there is a front item.
bool peek_front(Client& c, std::optional<std::uint64_t>& turn) {
  return c.updates.value->peek([&](const Queued& q) {
    if (auto* d = std::get_if<acp::ev::Done>(&q.event)) turn = d->turn;
  });
}

// Whether the front item can be taken now (closed or drained is "ready" too: take_update
// decides); see done_ready().
bool front_ready(Client& c, std::optional<TurnResult::Receiver>& pending) {
  std::optional<std::uint64_t> turn;
  return !peek_front(c, turn) || done_ready(c, turn, pending);
}

}  // namespace

std::optional<Result<UpdateTicket>> try_ready_update(Client& c) {
  auto g = c.updates.mutex.try_lock();
  if (!g) return std::nullopt;
  if (!c.updates.value) return Result<UpdateTicket>(connection_error("update channel not initialized"));
  std::optional<std::uint64_t> turn;
  if (!peek_front(c, turn)) {
    if (!c.updates.value->finished()) return std::nullopt;  // empty: wait
    return Result<UpdateTicket>(UpdateTicket{std::move(*g)});
  }
  std::optional<TurnResult::Receiver> pending;
  if (!done_ready(c, turn, pending)) return std::nullopt;
  return Result<UpdateTicket>(UpdateTicket{std::move(*g)});
}

rt::awaitable<Result<UpdateTicket>> ready_update(std::shared_ptr<Client> c) {
  auto g = co_await c->updates.mutex.lock();
  if (!c->updates.value) co_return connection_error("update channel not initialized");
  c->update_waiters.fetch_add(1);
  struct Counted {
    std::atomic<int>& n;
    ~Counted() { n.fetch_sub(1); }
  } counted{c->update_waiters};
  for (;;) {
    if (!co_await c->updates.value->wait_ready()) break;  // closed
    std::optional<TurnResult::Receiver> pending;
    if (front_ready(*c, pending)) break;
    co_await pending->wait_answered();
  }
  co_return UpdateTicket{std::move(g)};
}

ArmUpdate arm_update(Client& c, std::shared_ptr<rt::Wakeable> w, std::uint64_t& stream) {
  auto g = c.updates.mutex.try_lock();
  if (!g) return ArmUpdate::Busy;
  stream = c.update_streams.load();
  if (!c.updates.value) return ArmUpdate::Ready;  // the error comes at once
  std::optional<std::uint64_t> turn;
  if (peek_front(c, turn)) {
    std::optional<TurnResult::Receiver> pending;
    return done_ready(c, turn, pending) ? ArmUpdate::Ready : ArmUpdate::Busy;
  }
  return c.updates.value->arm(std::move(w)) ? ArmUpdate::Armed : ArmUpdate::Ready;
}

Received take_update(Client& c, UpdateTicket& ticket) {
  Taken t = take_item(c, ticket);
  if (!t.item) return std::move(t.other);
  std::optional<SessionUpdateData> out(acp::to_session_update(std::move(t.item->event)));
  out->session_id = std::move(t.item->session);
  return out;
}

Taken take_item(Client& c, UpdateTicket&) {
  Taken out{std::nullopt, std::optional<SessionUpdateData>()};
  Queued item;
  if (c.updates.value->try_recv(item) != UpdateQueue::Try::Ok) return out;
  auto* done = std::get_if<acp::ev::Done>(&item.event);
  if (!done) {
    out.item.emplace(std::move(item));
    return out;
  }
  std::optional<Result<Unit>> result;
  if (auto turn = take_turn(c, done->turn)) {
    if (auto r = turn->try_receive(); r && *r) result = std::move(**r);
  }
  out.other = after_turn(std::move(result), *done);
  if (out.other && out.other.value() && item.session) out.other.value()->session_id = std::move(item.session);
  return out;
}

bool of_turn(const Queued& q, const std::string& session) {
  return q.turn != 0 && (!q.session || *q.session == session);
}

TurnItem peek_update(Client& c, const UpdateTicket&, const std::string& session) {
  TurnItem item = TurnItem::Other;
  c.updates.value->peek([&](const Queued& q) {
    if (std::holds_alternative<acp::ev::Done>(q.event)) return;  // its turn's result decides
    if (!of_turn(q, session)) item = TurnItem::Away;
    else if (std::holds_alternative<acp::ev::Text>(q.event)) item = TurnItem::Text;
    else if (std::holds_alternative<acp::ev::Thought>(q.event)) item = TurnItem::Thought;
  });
  return item;
}

bool peek_is_update(Client& c, const UpdateTicket&) {
  bool update = false;
  c.updates.value->peek([&](const Queued& q) { update = !std::holds_alternative<acp::ev::Done>(q.event); });
  return update;
}

int waiting_update_readers(Client& c) {
  int n = c.update_waiters.load();
  if (auto g = c.updates.mutex.try_lock(); g && c.updates.value) n += static_cast<int>(c.updates.value->armed_waiting());
  return n;
}

long queued_updates(Client& c) {
  auto g = c.updates.mutex.try_lock();
  if (!g) return -1;
  return c.updates.value ? static_cast<long>(c.updates.value->queued()) : 0;
}

int live_channels() { return g_live_channels.load(); }

void set_trace(Client& c, std::shared_ptr<rpc::TraceSink> sink) {
  std::shared_ptr<rpc::TraceSink> old;  // let go of outside the lock
  std::lock_guard lk(c.trace_m);
  old = std::exchange(c.trace, std::move(sink));
}

std::shared_ptr<rpc::TraceSink> trace_of(Client& c) {
  std::lock_guard lk(c.trace_m);
  return c.trace;
}

void set_denial(Client& c, acp::Denial d) { c.denial->store(d); }

std::uint64_t update_stream_number(const Client& c) { return c.update_streams.load(); }

std::pair<std::uint64_t, std::string> dropped_lines(Client& c) {
  std::shared_ptr<rpc::DroppedLines> dropped;
  {
    std::lock_guard lk(c.channel_end_m);
    dropped = c.dropped;
  }
  return dropped->get();
}

OptStr channel_error(Client& c) {
  std::shared_ptr<Client::ChannelEnd> end;
  {
    std::lock_guard lk(c.channel_end_m);
    end = c.channel_end;
  }
  std::lock_guard lk(end->m);
  return end->error;
}

std::uint64_t late_updates_dropped(Client& c) {
  std::lock_guard lk(c.late_m);
  return c.late->dropped();
}

namespace {
std::atomic<std::chrono::steady_clock::rep> g_cancel_grace{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCancelGrace).count()};
}  // namespace

std::chrono::steady_clock::duration cancel_grace() {
  return std::chrono::steady_clock::duration(g_cancel_grace.load());
}
void set_cancel_grace(std::chrono::steady_clock::duration g) { g_cancel_grace.store(g.count()); }

void LateTurns::begin(const std::string& session) {
  std::lock_guard lk(m_);
  sessions_.insert(session);
  late_.fetch_add(1, std::memory_order_release);
}

void LateTurns::end(const std::string& session) {
  std::lock_guard lk(m_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  late_.fetch_sub(1, std::memory_order_release);
}

bool LateTurns::holds_slow(std::string_view session) const {
  std::lock_guard lk(m_);
  return sessions_.find(session) != sessions_.end();
}

std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) break;
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return text::repaired_utf8(buf.data());
}

}  // namespace palisk::client

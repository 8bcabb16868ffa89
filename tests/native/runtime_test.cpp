// Concurrency tests of the runtime's primitives, the control protocol engine, the agent process
// and the client core, written to be run under ThreadSanitizer as well as plainly: many tasks
// on many strands, cancellations racing arrivals, loops started and stopped while they work.
// Every wait is bounded; a global alarm catches anything missed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/client_core.hpp"
#include "core/control_core.hpp"
#include "core/runtime.hpp"
#include "core/transport.hpp"

#ifndef PALISK_SOURCE_DIR
#error "PALISK_SOURCE_DIR names the checkout (set by CMake)"
#endif

namespace {

using namespace palisk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;  // generous: ThreadSanitizer slows everything down

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool cond, const std::string& what) {
  if (!cond) throw Failure(what);
}

// Runs a coroutine on its own strand and waits (bounded) for its result.
template <class T>
T run(rt::awaitable<T> work, const std::string& what) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(rt::new_strand(), [](rt::awaitable<T> w, std::promise<T>& p) -> rt::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(w);
        p.set_value();
      } else {
        p.set_value(co_await std::move(w));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(work), done), asio::detached);
  if (fut.wait_for(kWait) != std::future_status::ready) {
    std::cerr << "runtime_test: " << what << " did not finish within the time limit\n";
    std::_Exit(2);
  }
  return fut.get();
}

// Polls until `cond` holds; fails past the deadline.
void wait_until(const std::function<bool()>& cond, const std::string& what) {
  auto deadline = Clock::now() + kWait;
  while (!cond()) {
    check(Clock::now() < deadline, "timed out waiting for " + what);
    std::this_thread::sleep_for(1ms);
  }
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

bool alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// ---------------------------------------------------------------- primitives

// Each worker runs its own tasks: what a task starts stays on its worker (a connection's
// activities then share one thread), and tasks started from outside the runtime go to every
// worker in turn. Strings go back to the worker that made them, and only those.
void workers_keep_their_work() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  check(rt::home() == nullptr, "a thread outside the runtime belongs to no worker");
  std::set<rt::Home> homes;
  for (unsigned i = 0; i < 2 * workers; ++i) {
    auto [outer, inner] = run([]() -> rt::awaitable<std::pair<rt::Home, rt::Home>> {
      rt::Home here = rt::home();
      co_await rt::yield_now();
      check(rt::home() == here, "a task moved to another worker");
      rt::Home started = co_await asio::co_spawn(
          rt::new_strand(), []() -> rt::awaitable<rt::Home> { co_return rt::home(); }(), rt::use_awaitable);
      co_return std::pair{here, started};
    }(), "a task and the one it starts");
    check(outer != nullptr, "a task runs on a worker");
    check(inner == outer, "a task started by a task runs on another worker");
    homes.insert(outer);
  }
  check(homes.size() == workers, "tasks from outside reached " + std::to_string(homes.size()) + " of " +
                                     std::to_string(workers) + " workers");

  rt::RuntimeStrings back;
  std::string elsewhere(100, 'x');
  back.give(elsewhere, nullptr);
  check(elsewhere == std::string(100, 'x'), "a string made outside the runtime is left to its owner");
  for (rt::Home maker : homes) {
    for (int i = 0; i < 300; ++i) {  // past a batch
      std::string s(100, 'y');
      back.give(s, maker);
      check(s.empty(), "a worker's string is taken to be freed there");
    }
  }
}

// Senders on their own strands; a receiver whose every other wait is cut short by a timer:
// every item arrives exactly once and in each sender's order.
void queue_with_cancelled_waits() {
  constexpr int kSenders = 4, kItems = 3000;
  auto [tx, rx] = rt::Queue<std::pair<int, int>>::make(16);
  for (int s = 0; s < kSenders; ++s) {
    rt::spawn_detached([](rt::Queue<std::pair<int, int>>::Sender tx, int s) -> rt::awaitable<void> {
      for (int i = 0; i < kItems; ++i) co_await tx.send({s, i});
    }(tx, s));
  }
  tx.reset();
  auto received = run([](rt::Queue<std::pair<int, int>>::Receiver rx) -> rt::awaitable<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    std::mt19937 rng(7);
    int total = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (rng() % 2) {
        // A wait that a timer may cut short at any moment, an arrival included.
        timer.expires_after(std::chrono::microseconds(rng() % 50));
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(co_await asio::this_coro::executor, rx.wait_ready(), rt::deferred),
            timer.async_wait(rt::deferred))
            .async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
      }
      std::pair<int, int> item;
      auto r = rx.try_recv(item);
      if (r == rt::Queue<std::pair<int, int>>::Try::Closed) break;
      if (r == rt::Queue<std::pair<int, int>>::Try::Empty) {
        if (!co_await rx.wait_ready()) break;
        continue;
      }
      if (item.second != next[item.first]) throw Failure("item out of order or lost");
      ++next[item.first];
      ++total;
    }
    co_return next;
  }(std::move(rx)), "queue receiver");
  for (int s = 0; s < kSenders; ++s) check(received[s] == kItems, "a sender's items went missing");
}

// push_quiet_many() queues as many as there is room for and says where it stopped; the receiver
// taking the whole buffer makes room for a full buffer more; nothing is queued once the
// receiver is gone.
void queue_many_at_once() {
  using Q = rt::Queue<std::string>;
  auto [tx, rx] = Q::make(4);
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("item " + std::to_string(i) + std::string(40, '.'));
  const std::vector<std::string> sent = items;
  std::vector<std::string> got;
  auto take = [&rx = rx, &got](int n) {
    for (int i = 0; i < n; ++i) {
      std::string s;
      check(rx.try_recv(s) == Q::Try::Ok, "an item queued was not there");
      got.push_back(std::move(s));
    }
  };
  std::size_t from = 0;
  check(tx.push_quiet_many(items, from) == Q::Try::Full && from == 4, "four fit in a queue of four");
  check(tx.push_quiet_many(items, from) == Q::Try::Full && from == 4, "a full queue took more");
  take(1);  // the receiver takes over all four: room for four more
  check(tx.push_quiet_many(items, from) == Q::Try::Full && from == 8, "room made by a take not used");
  take(5);
  check(tx.push_quiet_many(items, from) == Q::Try::Ok && from == 10, "the last two were not queued");
  take(4);
  std::string none;
  check(rx.try_recv(none) == Q::Try::Empty, "more came out than went in");
  check(got == sent, "items changed or out of order");
  std::vector<std::string> late{"late"};
  std::size_t at = 0;
  rx.close();
  check(tx.push_quiet_many(late, at) == Q::Try::Closed && at == 0 && late[0] == "late",
        "queued to a closed queue");
}

// A receiver taking items on one thread while the queue is closed from another (a new connection
// replacing the one a reader still reads), with a sender filling it from a third: every item
// comes out once and in order, and once the receiver sees the queue closed it stays closed and
// empty. Under ThreadSanitizer this also checks that the receiver's lock-free takes race nothing.
void queue_closed_while_taken() {
  using Q = rt::Queue<std::string>;
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = Q::make(16);
    auto closer = rx.closer();
    std::thread sender([&tx = tx] {
      std::vector<std::string> batch;
      for (int next = 0;;) {
        batch.clear();
        for (int i = 0; i < 8; ++i) batch.push_back(std::to_string(next++) + std::string(20, '.'));
        for (std::size_t from = 0; from < batch.size();) {
          auto r = tx.push_quiet_many(batch, from);
          tx.wake();
          if (r == Q::Try::Closed) return;
          if (r == Q::Try::Full) std::this_thread::yield();
        }
      }
    });
    std::thread closing([&closer = closer, round] {
      for (int i = 0; i < round * 20; ++i) std::this_thread::yield();
      closer.close();
    });
    int next = 0;
    std::string item;
    for (;;) {
      auto r = rx.try_recv(item);
      if (r == Q::Try::Closed) break;
      if (r == Q::Try::Empty) {
        std::this_thread::yield();
        continue;
      }
      check(item == std::to_string(next) + std::string(20, '.'), "an item out of order, changed or twice");
      ++next;
    }
    check(rx.try_recv(item) == Q::Try::Closed, "a closed queue handed out more");
    check(rx.queued() == 0 && rx.finished() && !rx.peek([](const std::string&) {}), "a closed queue holds items");
    sender.join();
    closing.join();
  }
}

// A counter bumped and notified from a plain thread; the waiter re-reads it after every wake-up
// and waits again while it is short, half of its waits raced by a timer. A wake-up lost to a
// cancelled wait would leave a plain wait hanging.
void event_wakeups() {
  rt::Event ev;
  constexpr int kRounds = 3000;
  auto count = std::make_shared<std::atomic<int>>(0);
  std::thread notifier([&] {
    for (int i = 0; i < kRounds; ++i) {
      count->fetch_add(1);
      ev.notify();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  run([](rt::Event ev, std::shared_ptr<std::atomic<int>> count) -> rt::awaitable<void> {
    std::mt19937 rng(11);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (count->load() < kRounds) {
      if (rng() % 2) {
        co_await ev.wait();
        continue;
      }
      timer.expires_after(std::chrono::microseconds(rng() % 100));
      co_await asio::experimental::make_parallel_group(ev.async_wait(rt::deferred), timer.async_wait(rt::deferred))
          .async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
    }
  }(ev, count), "event waiter");
  notifier.join();
}

// An answer that races a time-out is never lost: the receiver sees it now or later.
void oneshot_answer_racing_timeout() {
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = rt::Oneshot<int>::make();
    std::thread sender([tx = std::move(tx), i]() mutable {
      if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      tx.send(i);
    });
    auto [how, value] = run(rx.receive_for(std::chrono::microseconds(i % 40)), "receive_for");
    sender.join();
    if (how == rt::Oneshot<int>::Wait::Value) {
      check(value == i, "wrong value");
    } else {
      check(how == rt::Oneshot<int>::Wait::TimedOut, "dropped without being dropped");
      auto late = rx.try_receive();
      check(late && *late && **late == i, "an answer that came after the time-out was lost");
    }
  }
}

// Many tasks on many strands update plain data under the async mutex.
void mutex_exclusion() {
  auto shared = std::make_shared<rt::Locked<long>>();
  constexpr int kTasks = 16, kRounds = 500;
  std::vector<std::future<bool>> done;
  for (int t = 0; t < kTasks; ++t) {
    auto p = std::make_shared<std::promise<bool>>();
    done.push_back(p->get_future());
    asio::co_spawn(rt::new_strand(), [](std::shared_ptr<rt::Locked<long>> s) -> rt::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await s->mutex.lock();
        long v = s->value;
        if (i % 7 == 0) co_await rt::yield_now();
        s->value = v + 1;
      }
    }(shared), [p](std::exception_ptr) { p->set_value(true); });
  }
  for (auto& f : done) check(f.wait_for(kWait) == std::future_status::ready, "a mutex user hung");
  check(shared->value == long{kTasks} * kRounds, "an update was lost: the mutex let two in");
}

void deadline_saturates() {
  using D = Clock::duration;
  check(rt::saturating_seconds(~std::uint64_t{0}) == D::max(), "2^64-1 s");
  check(rt::saturating_seconds(9'223'372'037) == D::max(), "just past the clock's range");
  check(rt::saturating_seconds(30) == 30s, "30 s");
  check(rt::deadline_after(D::max()) == Clock::time_point::max(), "deadline of forever");
  auto soon = rt::deadline_after(1s);
  check(soon > Clock::now() && soon <= Clock::now() + 1s, "deadline of 1 s");
}

// ---------------------------------------------------------------- control protocol engine

struct Pipes {
  int agent_in = -1, sdk_in = -1, sdk_out = -1, agent_out = -1;
  Pipes() {
    int a[2], b[2];
    check(::pipe2(a, O_CLOEXEC) == 0 && ::pipe2(b, O_CLOEXEC) == 0, "pipe");
    agent_in = a[0], sdk_in = a[1], sdk_out = b[0], agent_out = b[1];
  }
  ~Pipes() {
    for (int fd : {agent_in, agent_out})
      if (fd >= 0) ::close(fd);
  }
  std::string read_line() {
    std::string line;
    char c;
    auto deadline = Clock::now() + kWait;
    for (;;) {
      ssize_t n = ::read(agent_in, &c, 1);
      if (n == 1 && c == '\n') return line;
      if (n == 1) line += c;
      else if (n == 0) return line;
      check(Clock::now() < deadline, "no line from the SDK");
    }
  }
  void write(const std::string& s) { check(::write(agent_out, s.data(), s.size()) == ssize_t(s.size()), "write"); }
};

// Restarts with fresh and with the same descriptors while lines and requests flow.
void control_restarts() {
  int baseline = open_fds();
  auto p = control::make_protocol();
  for (int round = 0; round < 20; ++round) {
    Pipes pipes;
    for (int again = 0; again < 2; ++again) {
      auto fds = control::adopt_descriptors(*p, pipes.sdk_in, pipes.sdk_out);
      check(fds.ok(), "adopt");
      run(control::start(p, std::move(fds.value().first), std::move(fds.value().second)), "start");
    }
    std::thread agent([&] {
      std::string line = pipes.read_line();
      auto at = line.find("\"request_id\":\"");
      std::string id = line.substr(at + 14, line.find('"', at + 14) - at - 14);
      pipes.write("one\ntwo\n{\"type\":\"control\",\"request_id\":\"" + id + "\",\"subtype\":\"x\",\"data\":[" +
                  std::to_string(round) + "]}\n");
    });
    auto answer = run(control::send_control_request(p, "x", "{}"), "request");
    agent.join();
    check(answer.ok() && answer.value() == "[" + std::to_string(round) + "]", "answer of round " + std::to_string(round));
    for (const char* want : {"one", "two"}) {
      std::optional<std::optional<std::string>> line;
      auto conv = control::current_conversation(*p);
      while (!(line = control::take_message(conv.get()))) {
        struct Woken final : rt::Wakeable {
          std::promise<void> done;
          void wake() override { done.set_value(); }
        };
        auto w = std::make_shared<Woken>();
        auto woken = w->done.get_future();
        if (control::arm_message(conv.get(), w))
          check(woken.wait_for(kWait) == std::future_status::ready, "no conversation line within the time limit");
      }
      check(*line && **line == want, std::string("conversation line ") + want);
    }
    if (round % 2) run(control::stop(p), "stop");
  }
  run(control::stop(p), "stop");
  wait_until([&] { return open_fds() <= baseline; }, "every descriptor closed");
}

// ---------------------------------------------------------------- agent processes

void agents_let_go() {
  set_exit_grace({300ms, 300ms});
  std::vector<pid_t> pids;
  for (const char* script : {"exec cat", "exec sleep 1000", "trap '' TERM; exec sleep 1000"}) {
    AgentConfig cfg;
    cfg.command = {"/bin/sh", "-c", script};
    auto proc = AgentProcess::spawn(cfg);
    check(proc.ok(), "spawn");
    pids.push_back(proc.value()->pid());
  }  // every one let go of here
  for (pid_t pid : pids) wait_until([&] { return !alive(pid); }, "agent " + std::to_string(pid) + " ended");
  set_exit_grace({kExitGrace, kTermGrace});
}

// ---------------------------------------------------------------- the client core

class NoGate final : public client::PermissionGate {
 public:
  rt::awaitable<acp::PermissionDecision> decide(const acp::PermissionQuery&) override { co_return acp::PermissionDecision{}; }
};

std::string scenario(const std::string& dir, const std::string& name, const std::string& steps) {
  std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << steps;
  return path;
}

AgentConfig fake_agent(const std::string& dir, const std::string& name, const std::string& steps) {
  AgentConfig cfg;
  cfg.command = {"python3", std::string(PALISK_SOURCE_DIR) + "/tests/fake_agent.py", scenario(dir, name, steps),
                 dir + "/" + name + ".record"};
  return cfg;
}

// Turns with updates in flight, cancels racing them, readers and a reconnect; every agent ends.
void client_turns() {
  std::string dir = std::filesystem::temp_directory_path() / ("palisk-runtime-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string chunk = R"({"send": {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s",)"
                            R"( "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "t"}}}}})";
  std::string steps = R"([{"linger": true}, {"handshake": true}, {"idle_timeout": 20})";
  for (int turn = 0; turn < 10; ++turn) {
    steps += R"(, {"expect": "session/prompt"})";
    for (int i = 0; i < 20; ++i) steps += ", " + chunk;
    steps += R"(, {"expect": "session/cancel"}, {"reply": {"result": {"stopReason": "cancelled"}}})";
  }
  steps += "]";
  set_exit_grace({200ms, 200ms});
  auto c = std::make_shared<client::Client>(fake_agent(dir, "turns", steps), std::make_shared<NoGate>());
  std::vector<pid_t> agents;
  for (int connection = 0; connection < 2; ++connection) {
    auto caps = run(client::connect(c), "connect");
    check(caps.ok(), "connect failed");
    {
      auto g = c->conn.mutex.try_lock();
      check(g.has_value(), "connection slot busy");
      agents.push_back(c->conn.value->process->pid());
    }
    for (int turn = 0; turn < 10; ++turn) {
      check(run(client::send_prompt(c, "go", std::string("s"), std::nullopt), "send_prompt").ok(), "send_prompt");
      check(run(client::cancel_session(c, "s"), "cancel").ok(), "cancel");
      int texts = 0;
      for (;;) {
        auto ticket = run(client::ready_update(c), "ready_update");
        check(ticket.ok(), "ready_update failed");
        auto got = client::take_update(*c, ticket.value());
        ticket.value().guard.release();
        check(got.ok() && got.value().has_value(), "the stream ended early");
        if (got.value()->kind == UpdateKind::Done) break;
        ++texts;
      }
      check(texts == 20, "updates lost in turn " + std::to_string(turn));
    }
  }
  c.reset();  // the second agent is let go of with the client; the first went with the reconnect
  for (pid_t pid : agents) wait_until([&] { return !alive(pid); }, "agent " + std::to_string(pid) + " ended");
  wait_until([] { return client::live_channels() == 0; }, "every channel ended");
  set_exit_grace({kExitGrace, kTermGrace});
  std::filesystem::remove_all(dir);
}

void on_alarm(int) {
  const char msg[] = "runtime_test: watchdog expired, a wait was not bounded\n";
  (void)!::write(2, msg, sizeof msg - 1);
  std::_Exit(2);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);  // as in a Python host
  ::signal(SIGALRM, on_alarm);
  ::alarm(170);
  struct Case {
    const char* name;
    void (*fn)();
  } cases[] = {
      {"runtime: each worker keeps the work started on it", workers_keep_their_work},
      {"queue: cancelled waits lose no item", queue_with_cancelled_waits},
      {"queue: many items under one lock", queue_many_at_once},
      {"queue: closed from elsewhere while its receiver takes", queue_closed_while_taken},
      {"event: no wake-up lost to a cancelled wait", event_wakeups},
      {"oneshot: an answer racing the time-out is kept", oneshot_answer_racing_timeout},
      {"async mutex: one holder at a time", mutex_exclusion},
      {"deadlines saturate", deadline_saturates},
      {"control: restarts while lines and requests flow", control_restarts},
      {"agents let go of all end", agents_let_go},
      {"client: turns, cancels, reconnect, release", client_turns},
  };
  int passed = 0, failed = 0;
  for (auto& c : cases) {
    try {
      c.fn();
      ++passed;
      std::cout << "ok   " << c.name << std::endl;
    } catch (const std::exception& e) {
      ++failed;
      std::cout << "FAIL " << c.name << "\n      " << e.what() << std::endl;
    }
  }
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
  return failed == 0 ? 0 : 1;
}

// `_palisk_sdk._testing`: a private namespace for the test suite (internal, not part of the
// API). It exercises the error conversion, the asyncio bridge in both directions and the agent
// process without needing a full client.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "areas.hpp"
#include "core/client_core.hpp"
#include "core/control_core.hpp"
#include "core/transport.hpp"
#include "py/bridge.hpp"
#include "py/json_value.hpp"

namespace palisk {

namespace {

using py::Deliver;
using py::Ref;

std::atomic<int> g_cancelled_sleeps{0};
std::atomic<int> g_started_sleeps{0};

// Seconds as a steady-clock duration, clamped to what the clock can hold.
std::chrono::steady_clock::duration clamped(double secs) {
  using D = std::chrono::steady_clock::duration;
  if (!(secs > 0)) return D::zero();
  if (secs >= std::chrono::duration<double>(D::max()).count() / 2) return D::max();  // centuries: no bound
  return std::chrono::duration_cast<D>(std::chrono::duration<double>(secs));
}

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool arg_kind(PyObject* o, ErrorKind& out) {
  std::uint32_t k;
  if (!py::arg_u32(o, "kind", k)) return false;
  if (k >= static_cast<std::uint32_t>(kErrorKindCount)) {
    PyErr_SetString(PyExc_ValueError, "argument 'kind': no such error kind");
    return false;
  }
  out = static_cast<ErrorKind>(k);
  return true;
}

// raise_error(kind, message): raises the converted error at once.
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!py::parse_fast("raise_error", args, nargs, kw, {"kind", "message"}, 2, a)) return nullptr;
  ErrorKind kind;
  std::string msg;
  if (!arg_kind(a[0], kind) || !py::arg_str(a[1], "message", msg)) return nullptr;
  return py::raise(PaliskError(kind, msg));
}

// error_later(kind, message): an awaitable that fails on the runtime with that error.
PyObject* error_later(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!py::parse_fast("error_later", args, nargs, kw, {"kind", "message"}, 2, a)) return nullptr;
  ErrorKind kind;
  std::string msg;
  if (!arg_kind(a[0], kind) || !py::arg_str(a[1], "message", msg)) return nullptr;
  return py::start([](PaliskError e) -> rt::awaitable<Deliver> { co_return py::deliver_error(std::move(e)); }(
      PaliskError(kind, msg)));
}

// sleep(seconds): resolves to None after the delay; counts the sleeps whose timer is set (a
// cancellation from then on reaches the timer) and those cut short by cancellation.
PyObject* sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  double secs;
  if (!py::parse_fast("sleep", args, nargs, kw, {"seconds"}, 1, a) || !py::arg_f64(a[0], "seconds", secs))
    return nullptr;
  return py::start([](double secs) -> rt::awaitable<Deliver> {
    asio::steady_timer t(co_await asio::this_coro::executor, rt::deadline_after(clamped(secs)));
    // Counted on the work's strand, where a cancellation is delivered too: one that comes after
    // the count finds the timer waiting.
    ++g_started_sleeps;
    auto [ec] = co_await t.async_wait(rt::as_tuple(rt::use_awaitable));
    if (ec) {
      ++g_cancelled_sleeps;
      throw std::system_error(ec);
    }
    co_return py::deliver_none();
  }(secs));
}

PyObject* cancelled_sleeps(PyObject*, PyObject*) { return PyLong_FromLong(g_cancelled_sleeps.load()); }
PyObject* started_sleeps(PyObject*, PyObject*) { return PyLong_FromLong(g_started_sleeps.load()); }

// echo(obj): resolves to obj, delivered from a runtime thread.
PyObject* echo(PyObject*, PyObject* obj) {
  return py::start([](py::Handle h) -> rt::awaitable<Deliver> {
    co_await rt::yield_now();
    co_return [h = std::move(h)]() { return h.ref().release(); };
  }(py::Handle::borrow(obj)));
}

// ready(obj): resolves to obj through the fast path (no thread hop).
PyObject* ready(PyObject*, PyObject* obj) {
  return py::start([&]() -> std::optional<Deliver> { return Deliver([h = Ref::borrow(obj)] { return h.new_ref(); }); },
                   []() -> rt::awaitable<Deliver> { co_return py::deliver_none(); });
}

// throw_native(message): the native work throws a C++ exception.
PyObject* throw_native(PyObject*, PyObject* msg) {
  std::string m;
  if (!py::arg_str(msg, "message", m)) return nullptr;
  return py::start([](std::string m) -> rt::awaitable<Deliver> {
    co_await rt::yield_now();
    throw std::runtime_error(m);
  }(std::move(m)));
}

// throw_here(kind): the entry itself throws a C++ exception: std::bad_alloc ("bad_alloc"), a
// std::runtime_error ("runtime") or something that is no std::exception (anything else).
PyObject* throw_here(PyObject*, PyObject* kind) {
  std::string k;
  if (!py::arg_str(kind, "kind", k)) return nullptr;
  if (k == "bad_alloc") throw std::bad_alloc();
  if (k == "runtime") throw std::runtime_error("thrown by the entry");
  throw 42;
}

// await_on_loop(awaitable): a runtime task awaits a Python awaitable on the caller's loop and
// resolves to its result (or raises its exception).
PyObject* await_on_loop(PyObject*, PyObject* aw) {
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  auto rx = py::schedule_on_loop(loop.get(), aw);
  if (!rx) return nullptr;
  return py::start_on(std::move(loop), [](py::OutcomeReceiver rx) -> rt::awaitable<Deliver> {
    py::PyOutcome out = co_await py::await_outcome(std::move(rx));
    if (!out.ok()) co_return py::deliver_failure(std::move(out));
    co_return [v = std::move(out.value)]() { return v.ref().release(); };
  }(std::move(*rx)));
}

// echo_after(obj, seconds): resolves to obj after the delay, delivered from a runtime thread.
PyObject* echo_after(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  double secs;
  if (!py::parse_fast("echo_after", args, nargs, kw, {"obj", "seconds"}, 2, a) || !py::arg_f64(a[1], "seconds", secs))
    return nullptr;
  return py::start([](py::Handle h, double secs) -> rt::awaitable<Deliver> {
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(rt::use_awaitable);
    co_return [h = std::move(h)]() { return h.ref().release(); };
  }(py::Handle::borrow(a[0]), secs));
}

// ---- the loop's job queue

double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock of time.monotonic(), shared by every process
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// hold_gil(seconds, marker=None): busy-waits with the GIL held, as one long C call does. Once it
// holds the lock (from the start: it is called from Python) it creates the file `marker`, so
// that other processes can act while the lock is held. Returns (start, end) on the clock of
// time.monotonic().
PyObject* hold_gil(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  double secs;
  std::optional<std::string> marker;
  if (!py::parse_fast("hold_gil", args, nargs, kw, {"seconds", "marker"}, 1, a) ||
      !py::arg_f64(a[0], "seconds", secs) || !py::arg_opt_str(a[1], "marker", marker))
    return nullptr;
  double start = monotonic();
  if (marker) {
    int fd = ::open(marker->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, marker->c_str());
    ::close(fd);
  }
  double now = start;
  while (now < start + secs) now = monotonic();
  return Py_BuildValue("(dd)", start, now);
}

std::shared_ptr<py::LoopQueue> running_queue() {
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  return py::LoopQueue::of(loop.get());
}

// loop_stats(): the running loop's queue: {"wakes", "posted", "run", "pending"}.
PyObject* loop_stats(PyObject*, PyObject*) {
  auto q = running_queue();
  if (!q) return nullptr;
  auto st = q->stats();
  return Py_BuildValue("{sKsKsKsn}", "wakes", static_cast<unsigned long long>(st.wakes), "posted",
                       static_cast<unsigned long long>(st.posted), "run", static_cast<unsigned long long>(st.run),
                       "pending", static_cast<Py_ssize_t>(st.pending));
}

// wait_pending(count, timeout): blocks the loop's thread (GIL held) until at least `count` jobs
// wait in the running loop's queue or `timeout` seconds have passed; whether they did.
PyObject* wait_pending(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  std::uint64_t count;
  double timeout;
  if (!py::parse_fast("wait_pending", args, nargs, kw, {"count", "timeout"}, 2, a) ||
      !py::arg_u64(a[0], "count", count) || !py::arg_f64(a[1], "timeout", timeout))
    return nullptr;
  auto q = running_queue();
  if (!q) return nullptr;
  double deadline = monotonic() + timeout;
  bool reached;
  while (!(reached = q->stats().pending >= count) && monotonic() < deadline) {
  }
  return py::boolean(reached).release();
}

// A loop queue's lock held by a thread of the blocking pool, as a runtime thread holds it while
// it posts a job: a process forked meanwhile inherits it held by a thread it does not have.
struct QueueHold {
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
};
QueueHold& queue_hold() {
  static QueueHold* h = new QueueHold();  // never destroyed: its thread may outlive the interpreter
  return *h;
}

// hold_queue_lock(): a pool thread takes the running loop's queue lock and keeps it until
// release_queue_lock() (at most a minute); queue_lock_held() tells when it has it.
PyObject* hold_queue_lock(PyObject*, PyObject*) {
  auto q = running_queue();
  if (!q) return nullptr;
  {
    std::lock_guard lk(queue_hold().m);
    queue_hold().release = false;
  }
  rt::submit_blocking([q] {
    q->with_lock_held([] {
      QueueHold& h = queue_hold();
      std::unique_lock lk(h.m);
      ++h.held;
      h.cv.wait_for(lk, std::chrono::minutes(1), [&] { return h.release; });
      --h.held;
    });
  });
  return py::none();
}

PyObject* queue_lock_held(PyObject*, PyObject*) {
  std::lock_guard lk(queue_hold().m);
  return py::boolean(queue_hold().held > 0).release();
}

PyObject* release_queue_lock(PyObject*, PyObject*) {
  {
    std::lock_guard lk(queue_hold().m);
    queue_hold().release = true;
  }
  queue_hold().cv.notify_all();
  return py::none();
}

PyObject* dropped_jobs(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(py::dropped_jobs());
}

// ---- the lazy awaitable

// lazy_ready(obj): a lazy awaitable whose result is there at its first step (made without
// looking up the running loop, which it never needs).
PyObject* lazy_ready(PyObject*, PyObject* obj) {
  return py::start_lazy(
      Ref(),
      [h = py::Handle::borrow(obj)]() mutable -> std::optional<Deliver> {
        return Deliver([h = std::move(h)] { return h.ref().release(); });
      },
      []() -> rt::awaitable<Deliver> { co_return py::deliver_none(); });
}

// A process-wide store of items (objects, or errors to raise) read through lazy awaitables, the
// way updates are: an item is taken only by a reader that is still waiting, on the loop's thread.
struct Store {
  std::mutex m;
  std::deque<std::variant<py::Handle, PaliskError>> items;
  rt::Event arrived;
};
Store& store() {
  static Store* s = new Store();  // never destroyed: waiters may outlive the interpreter
  return *s;
}

void store_push(std::variant<py::Handle, PaliskError> item) {
  {
    std::lock_guard lk(store().m);
    store().items.push_back(std::move(item));
  }
  store().arrived.notify();
}

// Takes the front item when called. GIL.
Deliver take_front() {
  return []() -> PyObject* {
    std::variant<py::Handle, PaliskError> item;
    {
      std::lock_guard lk(store().m);
      if (store().items.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "the store is empty");
        return nullptr;
      }
      item = std::move(store().items.front());
      store().items.pop_front();
    }
    if (auto* e = std::get_if<PaliskError>(&item)) return py::raise(*e);
    return std::get<py::Handle>(item).ref().release();
  };
}

PyObject* store_put(PyObject*, PyObject* obj) {
  store_push(py::Handle::borrow(obj));
  return py::none();
}

// store_fail(kind, message): queues an error; the reader that takes it raises it.
PyObject* store_fail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  ErrorKind kind;
  std::string msg;
  if (!py::parse_fast("store_fail", args, nargs, kw, {"kind", "message"}, 2, a) || !arg_kind(a[0], kind) ||
      !py::arg_str(a[1], "message", msg))
    return nullptr;
  store_push(PaliskError(kind, msg));
  return py::none();
}

PyObject* store_size(PyObject*, PyObject*) {
  std::lock_guard lk(store().m);
  return PyLong_FromSize_t(store().items.size());
}

// store_take(): a lazy awaitable of the next item, made for the running loop.
PyObject* store_take(PyObject*, PyObject*) {
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  return py::start_lazy(
      std::move(loop),
      []() -> std::optional<Deliver> {
        std::lock_guard lk(store().m);
        if (store().items.empty()) return std::nullopt;
        return take_front();
      },
      []() -> rt::awaitable<Deliver> {
        for (;;) {
          {
            std::lock_guard lk(store().m);
            if (!store().items.empty()) break;
          }
          co_await store().arrived.wait();
        }
        co_return take_front();
      });
}

bool arg_agent(PyObject* const* a, AgentConfig& cfg) {
  return py::arg_str_list(a[0], "command", cfg.command) && py::arg_opt_str(a[1], "cwd", cfg.cwd) &&
         (!a[2] || py::arg_str_dict(a[2], "env", cfg.env));
}

// run_agent(command, cwd=None, env=None, input=b""): spawns the program, writes `input` to its
// stdin, reads its stdout to the end, kills it twice (the second kill finds it reaped) and
// resolves to (pid, output bytes).
PyObject* run_agent(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[4];
  if (!py::parse_fast("run_agent", args, nargs, kw, {"command", "cwd", "env", "input"}, 1, a)) return nullptr;
  AgentConfig cfg;
  if (!arg_agent(a, cfg)) return nullptr;
  std::string input;
  if (a[3]) {
    if (!PyBytes_Check(a[3])) return py::arg_type_error("input", a[3], "bytes"), nullptr;
    input.assign(PyBytes_AsString(a[3]), static_cast<std::size_t>(PyBytes_Size(a[3])));
  }
  return py::start([](AgentConfig cfg, std::string input) -> rt::awaitable<Deliver> {
    auto proc = AgentProcess::spawn(cfg);
    if (!proc) co_return py::deliver_error(std::move(proc.error()));
    auto in = (*proc)->take_stdin();
    auto out = (*proc)->take_stdout();
    if (!in || !out) co_return py::deliver_error(transport_error("pipes missing"));
    if (!input.empty()) {
      co_await asio::async_write(in.value(), asio::buffer(input), rt::as_tuple(rt::use_awaitable));
    }
    in.value().close();
    std::string output;
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await out.value().async_read_some(asio::buffer(buf), rt::as_tuple(rt::use_awaitable));
      if (ec) break;
      output.append(buf, n);
    }
    pid_t pid = (*proc)->pid();
    for (int i = 0; i < 2; ++i) {
      auto st = co_await (*proc)->kill();
      if (!st) co_return py::deliver_error(std::move(st.error()));
    }
    co_return [pid, output = std::move(output)]() -> PyObject* {
      Ref bytes = Ref::steal(PyBytes_FromStringAndSize(output.data(), static_cast<Py_ssize_t>(output.size())));
      if (!bytes) return nullptr;
      return PyTuple_Pack(2, Ref::steal(PyLong_FromLong(pid)).get(), bytes.get());
    };
  }(std::move(cfg), std::move(input)));
}

// spawn_agent(command, cwd=None, env=None): spawns and drops the process without killing it
// (its stdin closes); resolves to the pid.
PyObject* spawn_agent(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!py::parse_fast("spawn_agent", args, nargs, kw, {"command", "cwd", "env"}, 1, a)) return nullptr;
  AgentConfig cfg;
  if (!arg_agent(a, cfg)) return nullptr;
  return py::start([](AgentConfig cfg) -> rt::awaitable<Deliver> {
    auto proc = AgentProcess::spawn(cfg);
    if (!proc) co_return py::deliver_error(std::move(proc.error()));
    pid_t pid = (*proc)->pid();
    co_return [pid] { return PyLong_FromLong(pid); };
  }(std::move(cfg)));
}

// set_control_request_timeout(seconds): how long control requests wait for their answer from
// now on (process-wide); returns the previous limit in seconds.
PyObject* set_control_request_timeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  double secs;
  if (!py::parse_fast("set_control_request_timeout", args, nargs, kw, {"seconds"}, 1, a) ||
      !py::arg_f64(a[0], "seconds", secs))
    return nullptr;
  double previous = seconds_of(control::request_timeout());
  control::set_request_timeout(clamped(secs));
  return PyFloat_FromDouble(previous);
}

// set_agent_grace(exit, term): how long an agent that was let go of has to exit after its stdin
// closed, and then after SIGTERM (process-wide); returns the previous pair in seconds.
PyObject* set_agent_grace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  double exit_secs, term_secs;
  if (!py::parse_fast("set_agent_grace", args, nargs, kw, {"exit", "term"}, 2, a) ||
      !py::arg_f64(a[0], "exit", exit_secs) || !py::arg_f64(a[1], "term", term_secs))
    return nullptr;
  ExitGrace previous = exit_grace();
  set_exit_grace({clamped(exit_secs), clamped(term_secs)});
  return Py_BuildValue("(dd)", seconds_of(previous.exit), seconds_of(previous.term));
}

// set_cancel_grace(seconds): how long a cancelled turn waits for the agent's answer
// (process-wide); returns the previous value in seconds.
PyObject* set_cancel_grace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  double secs;
  if (!py::parse_fast("set_cancel_grace", args, nargs, kw, {"seconds"}, 1, a) || !py::arg_f64(a[0], "seconds", secs))
    return nullptr;
  double previous = seconds_of(client::cancel_grace());
  client::set_cancel_grace(clamped(secs));
  return PyFloat_FromDouble(previous);
}

// late_updates_dropped(client): updates of ended turns the client's connection dropped.
PyObject* late_updates_dropped(PyObject*, PyObject* o) {
  long long n = client_late_dropped(o);
  return n < 0 ? nullptr : PyLong_FromLongLong(n);
}

// live_channels(): how many agent channels exist (from connect() until ended and reported).
PyObject* live_channels(PyObject*, PyObject*) { return PyLong_FromLong(client::live_channels()); }

// decode_control_line(line): (value, native): what recv_values() makes of one conversation line,
// and whether the native walk made it (False: json.loads did).
PyObject* decode_control_line(PyObject*, PyObject* arg) {
  std::string line;
  if (!py::arg_str(arg, "line", line)) return nullptr;
  // One decoder for the process, as a protocol keeps one, so that its key cache sees many lines.
  // It holds Python strings and lives as long as the process: never destroyed after Python.
  static py::LineDecoder* decoder = new py::LineDecoder();
  bool native = false;
  Ref v = Ref::steal(decoder->decode(line, &native));
  if (!v) return nullptr;
  return PyTuple_Pack(2, v.get(), native ? Py_True : Py_False);
}

// classify_control_line(line): ("control", request_id, subtype, data), ("json",) or ("not json",),
// as the read loop classifies the line.
PyObject* classify_control_line(PyObject*, PyObject* arg) {
  std::string line;
  if (!py::arg_str(arg, "line", line)) return nullptr;
  control::LineParser parser;
  switch (parser.parse_copy(line)) {
    case control::LineParser::Kind::Control: {
      auto& c = parser.control();
      Ref id = py::str(c.request_id), subtype = py::str(c.subtype), data = py::str(c.data);
      if (!id || !subtype || !data) return nullptr;
      return Py_BuildValue("(sOOO)", "control", id.get(), subtype.get(), data.get());
    }
    case control::LineParser::Kind::Json:
      return Py_BuildValue("(s)", "json");
    default:
      return Py_BuildValue("(s)", "not json");
  }
}

// waiting_receivers(protocol): recv_message() calls waiting on the protocol's current
// conversation queue.
PyObject* waiting_receivers(PyObject*, PyObject* o) {
  long n = control_waiting_receivers(o);
  return n < 0 ? nullptr : PyLong_FromLong(n);
}

// waiting_update_readers(client): recv_update() calls waiting on the client's current update
// queue.
PyObject* waiting_update_readers(PyObject*, PyObject* o) {
  long n = client_waiting_readers(o);
  return n < 0 ? nullptr : PyLong_FromLong(n);
}

// queued_updates(client): updates waiting in the client's current update queue (-1 while a
// reader holds it).
PyObject* queued_updates(PyObject*, PyObject* o) {
  long n = client_queued_updates(o);
  return n < 0 && PyErr_Occurred() ? nullptr : PyLong_FromLong(n);
}

// hook_registers_waiting(): register() calls waiting for a hook dispatcher's lock.
PyObject* hook_registers_waiting(PyObject*, PyObject*) { return PyLong_FromLong(palisk::hook_registers_waiting()); }

PyMethodDef testing_methods[] = {
    {"raise_error", PALISK_FASTCALL(raise_error), nullptr},
    {"error_later", PALISK_FASTCALL(error_later), nullptr},
    {"sleep", PALISK_FASTCALL(sleep), nullptr},
    {"cancelled_sleeps", PALISK_METH(cancelled_sleeps), METH_NOARGS, nullptr},
    {"started_sleeps", PALISK_METH(started_sleeps), METH_NOARGS, nullptr},
    {"echo", PALISK_METH(echo), METH_O, nullptr},
    {"ready", PALISK_METH(ready), METH_O, nullptr},
    {"throw_native", PALISK_METH(throw_native), METH_O, nullptr},
    {"throw_here", PALISK_METH(throw_here), METH_O, nullptr},
    {"await_on_loop", PALISK_METH(await_on_loop), METH_O, nullptr},
    {"echo_after", PALISK_FASTCALL(echo_after), nullptr},
    {"hold_gil", PALISK_FASTCALL(hold_gil), nullptr},
    {"loop_stats", PALISK_METH(loop_stats), METH_NOARGS, nullptr},
    {"wait_pending", PALISK_FASTCALL(wait_pending), nullptr},
    {"dropped_jobs", PALISK_METH(dropped_jobs), METH_NOARGS, nullptr},
    {"hold_queue_lock", PALISK_METH(hold_queue_lock), METH_NOARGS, nullptr},
    {"queue_lock_held", PALISK_METH(queue_lock_held), METH_NOARGS, nullptr},
    {"release_queue_lock", PALISK_METH(release_queue_lock), METH_NOARGS, nullptr},
    {"lazy_ready", PALISK_METH(lazy_ready), METH_O, nullptr},
    {"store_put", PALISK_METH(store_put), METH_O, nullptr},
    {"store_fail", PALISK_FASTCALL(store_fail), nullptr},
    {"store_size", PALISK_METH(store_size), METH_NOARGS, nullptr},
    {"store_take", PALISK_METH(store_take), METH_NOARGS, nullptr},
    {"run_agent", PALISK_FASTCALL(run_agent), nullptr},
    {"spawn_agent", PALISK_FASTCALL(spawn_agent), nullptr},
    {"set_control_request_timeout", PALISK_FASTCALL(set_control_request_timeout), nullptr},
    {"set_agent_grace", PALISK_FASTCALL(set_agent_grace), nullptr},
    {"set_cancel_grace", PALISK_FASTCALL(set_cancel_grace), nullptr},
    {"late_updates_dropped", PALISK_METH(late_updates_dropped), METH_O, nullptr},
    {"live_channels", PALISK_METH(live_channels), METH_NOARGS, nullptr},
    {"decode_control_line", PALISK_METH(decode_control_line), METH_O, nullptr},
    {"classify_control_line", PALISK_METH(classify_control_line), METH_O, nullptr},
    {"waiting_receivers", PALISK_METH(waiting_receivers), METH_O, nullptr},
    {"waiting_update_readers", PALISK_METH(waiting_update_readers), METH_O, nullptr},
    {"queued_updates", PALISK_METH(queued_updates), METH_O, nullptr},
    {"hook_registers_waiting", PALISK_METH(hook_registers_waiting), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT, "palisk_sdk._palisk_sdk._testing", "Internal hooks for the test suite.", -1,
    testing_methods,       nullptr,
    nullptr,               nullptr,
    nullptr,
};

}  // namespace

int register_testing(PyObject* module) {
  PyObject* t = PyModule_Create(&testing_def);
  if (!t) return -1;
  if (PyModule_AddObjectRef(module, "_testing", t) < 0) {
    Py_DECREF(t);
    return -1;
  }
  Py_DECREF(t);
  return 0;
}

}  // namespace palisk

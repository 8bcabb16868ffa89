// NativeClient: the Python face of the ACP client. Arguments are converted here, the work runs
// in the Python-free client core, and results come back as value objects. The permission gate
// calls the Python callback on the loop on which connect() was awaited.
#include <mutex>

#include "areas.hpp"
#include "core/client_core.hpp"
#include "core/text.hpp"
#include "py/bridge.hpp"
#include "py/records.hpp"

namespace palisk {

namespace {

using py::Deliver;
using py::Ref;

// The permission-callback slot and the queue of the loop connect() was awaited on. Everything
// Python about a permission request (building the arguments, calling the callback, awaiting
// what it returns, reading `.reason`) runs on that loop's thread; the runtime coroutine gets
// the answer as a native value.
// A Python callback that runs on the loop connect() was awaited on: the callback, that loop's job
// queue, and the lock over both. `changed()` runs under the lock after either changes.
class LoopCallback {
 public:
  virtual ~LoopCallback() = default;
  void set_callback(PyObject* cb) {  // GIL
    py::Handle fresh = cb == Py_None ? py::Handle() : py::Handle::borrow(cb);
    py::Handle old;  // let go of outside the lock
    std::lock_guard lk(m_);
    old = std::exchange(callback_, std::move(fresh));
    changed(false);
  }
  // False with a Python error set when the loop refuses. GIL, on the loop's thread.
  bool set_loop(PyObject* loop) {
    auto queue = py::LoopQueue::of(loop);
    if (!queue) return false;
    std::lock_guard lk(m_);
    bool other = queue != queue_;
    queue_ = std::move(queue);
    changed(other);
    return true;
  }
  int traverse(visitproc visit, void* arg) {  // GIL
    std::lock_guard lk(m_);
    Py_VISIT(callback_.get());
    return 0;
  }
  void clear() {  // GIL
    py::Handle old;
    std::lock_guard lk(m_);
    old = std::move(callback_);
    changed(false);
  }

 protected:
  // Under the lock; `other_loop`: the queue is now another loop's.
  virtual void changed(bool other_loop) { (void)other_loop; }

  mutable std::mutex m_;
  py::Handle callback_;
  std::shared_ptr<py::LoopQueue> queue_;
};

class PyGate final : public client::PermissionGate, public LoopCallback, public std::enable_shared_from_this<PyGate> {
 public:
  using Decision = acp::PermissionDecision;
  static Decision deny() {
    Decision d;
    d.denied = true;
    return d;
  }

  // Fails closed: any failure on the way to the callback's answer denies.
  rt::awaitable<Decision> decide(const acp::PermissionQuery& q) override {
    std::shared_ptr<py::LoopQueue> queue;
    {
      std::lock_guard lk(m_);
      if (!callback_) co_return Decision{};  // no gate set
      queue = queue_;
    }
    if (!queue) co_return deny();
    // Named: see "g++ 12 and co_await" in core/runtime.hpp.
    auto ask = [self = shared_from_this(), q](rt::Oneshot<Decision>::Sender tx) { self->ask(q, std::move(tx)); };
    std::optional<Decision> answer = co_await py::on_loop<Decision>(std::move(queue), std::move(ask));
    co_return answer.value_or(deny());  // the loop went away before answering
  }

 private:
  // Calls the callback and answers when its awaitable is done. GIL, on the loop's thread.
  void ask(const acp::PermissionQuery& q, rt::Oneshot<Decision>::Sender tx) {
    Ref cb;
    {
      std::lock_guard lk(m_);
      cb = callback_.ref();
    }
    if (!cb) return tx.send(Decision{});  // cleared since the request came in: no gate set
    Ref result = call(cb.get(), q);
    if (!result) {
      PyErr_Clear();
      return tx.send(deny());
    }
    py::UniqueFn<void(PyObject*)> on_done = [tx = std::move(tx)](PyObject* fut) mutable {
      tx.send(decision_of(fut));
    };
    if (!py::when_done(result.get(), on_done)) PyErr_Clear();  // on_done goes unanswered: denied
  }

  // The callback's outcome as a decision: denied as denied_by() says; `always` and `option_id`
  // read from the outcome when it has them. GIL, on the loop's thread.
  static Decision decision_of(PyObject* fut) {
    Decision d;
    d.denied = denied_by(fut);
    py::PyOutcome out = py::outcome_of(fut);
    if (!out.ok() || PyBool_Check(out.value.get())) return d;
    Ref always = Ref::steal(PyObject_GetAttrString(out.value.get(), "always"));
    if (!always) {
      PyErr_Clear();
    } else {
      int truth = PyObject_IsTrue(always.get());
      if (truth < 0) PyErr_Clear();
      d.always = truth > 0;
    }
    Ref option = Ref::steal(PyObject_GetAttrString(out.value.get(), "option_id"));
    if (!option) {
      PyErr_Clear();
    } else if (option.get() != Py_None) {
      std::string id;
      if (py::arg_str(option.get(), "option_id", id)) d.option_id = std::move(id);
      else PyErr_Clear();
    }
    return d;
  }

  // Calls the callback; its result if that is awaitable. nullptr (error set or not) otherwise.
  static Ref call(PyObject* cb, const acp::PermissionQuery& q) {
    Ref name = py::str(q.tool_name), input = py::str(q.tool_input), id = py::str(q.tool_use_id),
        session = py::str(q.session_id);
    Ref ctx = Ref::steal(PyDict_New());
    if (!name || !input || !id || !session || !ctx) return {};
    if (PyDict_SetItemString(ctx.get(), "tool_name", name.get()) < 0 ||
        PyDict_SetItemString(ctx.get(), "tool_input", input.get()) < 0 ||
        PyDict_SetItemString(ctx.get(), "tool_use_id", id.get()) < 0 ||
        PyDict_SetItemString(ctx.get(), "session_id", session.get()) < 0)
      return {};
    // The tool's kind when the agent gave one, so that a policy can tell reads from edits.
    if (q.tool_kind) {
      Ref kind = py::str(*q.tool_kind);
      if (!kind || PyDict_SetItemString(ctx.get(), "tool_kind", kind.get()) < 0) return {};
    }
    // What the agent wants to do (diffs, terminals), where, and what it offers to answer.
    auto put = [&](const char* key, const std::string& v) {
      Ref value = py::str(v);
      return value && PyDict_SetItemString(ctx.get(), key, value.get()) == 0;
    };
    if (q.tool_content && !put("tool_content", *q.tool_content)) return {};
    if (q.tool_locations && !put("tool_locations", *q.tool_locations)) return {};
    if (!put("tool_call", q.tool_call_json)) return {};
    Ref options = Ref::steal(PyList_New(0));
    if (!options) return {};
    for (const auto& o : q.options) {
      Ref id = py::str(o.option_id), kind = py::str(o.kind), name = py::str(o.name);
      if (!id || !kind || !name) return {};
      Ref t = Ref::steal(PyTuple_Pack(3, id.get(), kind.get(), name.get()));
      if (!t || PyList_Append(options.get(), t.get()) < 0) return {};
    }
    if (PyDict_SetItemString(ctx.get(), "options", options.get()) < 0) return {};
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(cb, name.get(), input.get(), ctx.get(), nullptr));
    if (!result || !PyObject_HasAttrString(result.get(), "__await__")) return {};
    return result;
  }

  // Whether the callback's outcome denies. GIL, on the loop's thread.
  static bool denied_by(PyObject* fut) {
    py::PyOutcome out = py::outcome_of(fut);
    if (!out.ok()) return true;
    if (PyBool_Check(out.value.get())) return out.value.get() == Py_False;
    Ref reason = Ref::steal(PyObject_GetAttrString(out.value.get(), "reason"));
    if (!reason) {
      // No `reason` at all reads as "not denied"; a `reason` that fails to read denies.
      bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
      PyErr_Clear();
      return !missing;
    }
    return reason.get() != Py_None;
  }
};

// The Python side of the client's services (see client::ServiceGate): the capabilities to
// advertise and one callback, called on the loop connect() was awaited on as
// `callback(method, params_json, key)`. For a request (`key` a str) it returns an awaitable whose
// value is the answer as JSON text, {"result": ...} or {"error": {"code", "message", "data"}};
// for a notification (`key` None) what it returns is awaited and dropped.
class PyServices final : public client::ServiceGate, public LoopCallback, public std::enable_shared_from_this<PyServices> {
 public:
  using Answer = Result<std::string, rpc::RpcError>;

  void set(OptStr capabilities, PyObject* cb) {  // GIL
    {
      std::lock_guard lk(m_);
      capabilities_ = std::move(capabilities);
    }
    set_callback(cb);
  }

  OptStr capabilities_json() override {
    std::lock_guard lk(m_);
    return capabilities_;
  }

  rt::awaitable<Answer> serve(std::string method, std::string params, std::string key) override {
    std::shared_ptr<py::LoopQueue> queue;
    {
      std::lock_guard lk(m_);
      if (!callback_) co_return rpc::RpcError::from_code(rpc::code::method_not_found);
      queue = queue_;
    }
    if (!queue) co_return gone();
    // Named: see "g++ 12 and co_await" in core/runtime.hpp.
    auto ask = [self = shared_from_this(), method = std::move(method), params = std::move(params),
                key = std::move(key)](rt::Oneshot<Answer>::Sender tx) { self->ask(method, params, &key, std::move(tx)); };
    std::optional<Answer> answer = co_await py::on_loop<Answer>(std::move(queue), std::move(ask));
    if (!answer) co_return gone();
    co_return std::move(*answer);
  }

  void notify(std::string method, std::string params) override {
    std::shared_ptr<py::LoopQueue> queue;
    {
      std::lock_guard lk(m_);
      if (!callback_) return;
      queue = queue_;
    }
    if (!queue) return;
    queue->post([self = shared_from_this(), method = std::move(method), params = std::move(params)]() {
      self->ask(method, params, nullptr, {});
    });
  }

 private:
  static rpc::RpcError gone() { return {rpc::code::internal_error, "the client's services are gone", std::nullopt}; }
  static rpc::RpcError failed(const char* why) { return {rpc::code::internal_error, why, std::nullopt}; }

  // GIL, on the loop's thread. `key` null: a notification (tx unused).
  void ask(const std::string& method, const std::string& params, const std::string* key,
           rt::Oneshot<Answer>::Sender tx) {
    Ref cb;
    {
      std::lock_guard lk(m_);
      cb = callback_.ref();
    }
    if (!cb) {
      if (key) tx.send(rpc::RpcError::from_code(rpc::code::method_not_found));
      return;
    }
    Ref m = py::str(method), p = py::str(params);
    Ref k = key ? py::str(*key) : Ref::borrow(Py_None);
    Ref result;
    if (m && p && k) result = Ref::steal(PyObject_CallFunctionObjArgs(cb.get(), m.get(), p.get(), k.get(), nullptr));
    if (!result || !PyObject_HasAttrString(result.get(), "__await__")) {
      PyErr_Clear();
      if (key) tx.send(failed("the client's services failed"));
      return;
    }
    py::UniqueFn<void(PyObject*)> on_done = [tx = std::move(tx), answer = key != nullptr](PyObject* fut) mutable {
      if (answer) tx.send(answer_of(fut));
      else if (!py::outcome_of(fut).ok()) PyErr_Clear();
    };
    if (!py::when_done(result.get(), on_done)) PyErr_Clear();
  }

  static Answer answer_of(PyObject* fut) {
    py::PyOutcome out = py::outcome_of(fut);
    if (!out.ok()) return failed("the client's services failed");
    std::string text;
    if (!py::arg_str(out.value.get(), "answer", text)) {
      PyErr_Clear();
      return failed("the client's services answered something that is not text");
    }
    rpc::Json j = rpc::Json::parse(text, nullptr, false);
    if (!j.is_object()) return failed("the client's services answered something that is not a JSON object");
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      rpc::RpcError err;
      auto code = e->find("code");
      err.code = code != e->end() && code->is_number_integer() ? code->get<std::int32_t>() : rpc::code::internal_error;
      auto msg = e->find("message");
      err.message = msg != e->end() && msg->is_string() ? msg->get<std::string>() : std::string("error");
      if (auto d = e->find("data"); d != e->end()) err.data = *d;
      return err;
    }
    auto r = j.find("result");
    if (r == j.end()) return failed("the client's services answered neither a result nor an error");
    return rpc::dump(*r);
  }

  OptStr capabilities_;
};

// Where the agent's stderr goes once set_stderr() gave a callback (see StderrLines): its lines are
// handed to the loop where connect() was awaited, a batch per job, and the callback is called
// there with `(lines, dropped)`: a list of str (invalid UTF-8 repaired, a final "\r" removed) and
// the bytes dropped before them. At most kStderrBacklog bytes wait for the loop; past that, lines
// are dropped (counted) rather than held, so an agent's flood never costs more memory than that.
class PyStderr final : public StderrLines, public LoopCallback, public std::enable_shared_from_this<PyStderr> {
 public:
  bool taking() const override { return taking_.load(std::memory_order_relaxed); }

  // Hands over what waits now, without waiting for the queued job. GIL, on the loop's thread.
  void flush() { deliver(); }

  void line(std::string_view text) override {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string repaired = text::repaired_utf8(text);
    std::shared_ptr<py::LoopQueue> queue;
    {
      std::lock_guard lk(m_);
      if (waiting_ + repaired.size() > kStderrBacklog) {
        dropped_ += text.size() + 1;
        return;
      }
      waiting_ += repaired.size();
      pending_.push_back(std::move(repaired));
      if (posted_ || !queue_) return;
      posted_ = true;
      queue = queue_;
    }
    queue->post([self = shared_from_this()] { self->deliver(); });
  }

 private:
  void deliver() {  // GIL, on the loop's thread
    std::vector<std::string> lines;
    std::uint64_t dropped;
    Ref cb;
    {
      std::lock_guard lk(m_);
      lines.swap(pending_);
      waiting_ = 0;
      dropped = std::exchange(dropped_, 0);
      posted_ = false;
      cb = callback_.ref();
    }
    if (!cb || (lines.empty() && dropped == 0)) return;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    if (!list) return PyErr_WriteUnraisable(cb.get());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Ref item = py::str(lines[i]);
      if (!item) return PyErr_WriteUnraisable(cb.get());
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    Ref n = Ref::steal(PyLong_FromUnsignedLongLong(dropped));
    Ref r;
    if (n) r = Ref::steal(PyObject_CallFunctionObjArgs(cb.get(), list.get(), n.get(), nullptr));
    if (!r) PyErr_WriteUnraisable(cb.get());
  }

  void changed(bool other_loop) override {
    taking_.store(static_cast<bool>(callback_), std::memory_order_relaxed);
    if (other_loop) posted_ = false;  // a job posted to another loop may never run
  }

  std::atomic<bool> taking_{false};
  std::vector<std::string> pending_;
  std::size_t waiting_ = 0;
  std::uint64_t dropped_ = 0;
  bool posted_ = false;  // a job that delivers `pending_` is queued
};

// Keeps the caller's loop watching the agent's output while it waits for the client, so that the
// loop wakes as the agent writes, beside the reader, instead of only once the reader hands the
// answer over: one wake-up less on the way of a reply. GIL, on the loop's thread.
class OutputWatch {
 public:
  void on(client::Client& c, const std::shared_ptr<py::LoopQueue>& queue) {
    if (!queue) return;
    auto out = client::agent_output(c);
    if (!out || (out == source_ && watch_.armed_on(queue))) return;
    int fd = out->dup();
    if (fd < 0) return;  // that connection's reader has stopped
    watch_.arm(queue, fd);
    source_ = std::move(out);
  }
  void end() { watch_.end(); }

 private:
  py::ReadableWatch watch_;
  std::shared_ptr<rpc::OutputFd> source_;  // the connection watched
};

struct NativeClientData {
  std::shared_ptr<client::Client> core;
  std::shared_ptr<PyGate> gate;
  OutputWatch watch;
  std::shared_ptr<PyServices> services;
  std::shared_ptr<PyStderr> stderr_lines;
};

PyTypeObject* g_type = nullptr;

NativeClientData& data(PyObject* self) { return py::unbox<NativeClientData>(self); }

template <class T, class Convert>
Deliver deliver(Result<T> r, Convert convert) {
  if (!r) return py::deliver_error(std::move(r.error()));
  return [v = std::move(r.value()), convert]() mutable -> PyObject* { return convert(std::move(v)); };
}

Deliver deliver_status(Status<> r) {
  if (!r) return py::deliver_error(std::move(r.error()));
  return py::deliver_none();
}

PyObject* str_of(std::string s) { return py::str(s).release(); }
PyObject* opt_str_of(OptStr s) { return py::opt_str(s).release(); }

// ---------------------------------------------------------------- methods

PyObject* client_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!py::parse_tuple("NativeClient", args, kwargs, {"config"}, 1, a)) return nullptr;
  AgentConfig config;
  if (!py::read_client_config(a[0], config)) {
    return py::arg_type_error("config", a[0], "ClientConfig"), nullptr;
  }
  auto gate = std::make_shared<PyGate>();
  auto services = std::make_shared<PyServices>();
  auto stderr_lines = std::make_shared<PyStderr>();
  auto core = std::make_shared<client::Client>(std::move(config), gate, services, stderr_lines);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  new (&data(self)) NativeClientData{std::move(core), std::move(gate), {}, std::move(services), std::move(stderr_lines)};
  return self;
}

int client_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (int r = data(self).gate->traverse(visit, arg)) return r;
  if (int r = data(self).services->traverse(visit, arg)) return r;
  return data(self).stderr_lines->traverse(visit, arg);
}

int client_clear(PyObject* self) {
  data(self).gate->clear();
  data(self).services->clear();
  data(self).stderr_lines->clear();
  return 0;
}

void client_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  data(self).~NativeClientData();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* connect(PyObject* self, PyObject*) {
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  auto& d = data(self);
  // Permission callbacks and the services run where connect() was awaited.
  if (!d.gate->set_loop(loop.get()) || !d.services->set_loop(loop.get()) || !d.stderr_lines->set_loop(loop.get()))
    return nullptr;
  return py::start_on(std::move(loop), [](std::shared_ptr<client::Client> c) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::connect(c), py::make_capabilities);
  }(d.core));
}

PyObject* disconnect(PyObject* self, PyObject*) {
  data(self).watch.end();
  return py::start([](std::shared_ptr<client::Client> c) -> rt::awaitable<Deliver> {
    co_return deliver_status(co_await client::disconnect(c));
  }(data(self).core));
}

PyObject* capabilities_of(std::optional<CapabilitiesData> caps) {
  if (!caps) return py::none();
  return py::make_capabilities(std::move(*caps));
}

PyObject* capabilities(PyObject* self, PyObject*) {
  auto core = data(self).core;
  return py::start(
      [&]() -> std::optional<Deliver> {
        if (auto r = client::try_capabilities(*core)) return deliver(std::move(*r), capabilities_of);
        return std::nullopt;
      },
      [&]() {
        return [](std::shared_ptr<client::Client> c) -> rt::awaitable<Deliver> {
          co_return deliver(co_await client::capabilities(c), capabilities_of);
        }(core);
      });
}

PyObject* agent_info(PyObject* self, PyObject*) {
  return py::start([](std::shared_ptr<client::Client> c) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::agent_info(c), opt_str_of);
  }(data(self).core));
}

#define PARSE(name, required, ...)                                                                   \
  PyObject* a[std::initializer_list<const char*>{__VA_ARGS__}.size()];                              \
  if (!py::parse_fast(name, args, nargs, kw, {__VA_ARGS__}, required, a)) return nullptr

PyObject* new_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("new_session", 0, "cwd", "meta_json", "mcp_servers_json");
  OptStr cwd, meta, mcp;
  if (!py::arg_opt_str(a[0], "cwd", cwd) || !py::arg_opt_str(a[1], "meta_json", meta) ||
      !py::arg_opt_str(a[2], "mcp_servers_json", mcp))
    return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, OptStr cwd, OptStr meta,
                      OptStr mcp) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::new_session(c, std::move(cwd), std::move(meta), std::move(mcp)), str_of);
  }(data(self).core, std::move(cwd), std::move(meta), std::move(mcp)));
}

// (session_id, cwd, mcp_servers_json=None) operations resolving to a session id.
template <rt::awaitable<Result<std::string>> (*Op)(std::shared_ptr<client::Client>, std::string, OptStr, OptStr)>
PyObject* session_op(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE(name, 2, "session_id", "cwd", "mcp_servers_json");
  std::string id;
  OptStr cwd, mcp;
  if (!py::arg_str(a[0], "session_id", id) || !py::arg_opt_str(a[1], "cwd", cwd) ||
      !py::arg_opt_str(a[2], "mcp_servers_json", mcp))
    return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string id, OptStr cwd,
                      OptStr mcp) -> rt::awaitable<Deliver> {
    co_return deliver(co_await Op(c, std::move(id), std::move(cwd), std::move(mcp)), str_of);
  }(data(self).core, std::move(id), std::move(cwd), std::move(mcp)));
}

PyObject* load_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return session_op<client::load_session>("load_session", self, args, nargs, kw);
}
PyObject* fork_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return session_op<client::fork_session>("fork_session", self, args, nargs, kw);
}
PyObject* resume_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return session_op<client::resume_session>("resume_session", self, args, nargs, kw);
}

PyObject* list_sessions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("list_sessions", 1, "cwd");
  OptStr cwd;
  if (!py::arg_opt_str(a[0], "cwd", cwd)) return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, OptStr cwd) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::list_sessions(c, std::move(cwd)), str_of);
  }(data(self).core, std::move(cwd)));
}

PyObject* set_session_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_session_mode", 2, "session_id", "mode_id");
  std::string id, mode;
  if (!py::arg_str(a[0], "session_id", id) || !py::arg_str(a[1], "mode_id", mode)) return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string id, std::string mode) -> rt::awaitable<Deliver> {
    co_return deliver_status(co_await client::set_session_mode(c, std::move(id), std::move(mode)));
  }(data(self).core, std::move(id), std::move(mode)));
}

PyObject* set_config_option(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_config_option", 3, "session_id", "config_id", "value");
  std::string id, config_id, value;
  if (!py::arg_str(a[0], "session_id", id) || !py::arg_str(a[1], "config_id", config_id) ||
      !py::arg_str(a[2], "value", value))
    return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string id, std::string config_id,
                      std::string value) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::set_config_option(c, std::move(id), std::move(config_id), std::move(value)),
                      str_of);
  }(data(self).core, std::move(id), std::move(config_id), std::move(value)));
}

PyObject* cancel_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("cancel_session", 1, "session_id");
  std::string id;
  if (!py::arg_str(a[0], "session_id", id)) return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string id) -> rt::awaitable<Deliver> {
    co_return deliver_status(co_await client::cancel_session(c, std::move(id)));
  }(data(self).core, std::move(id)));
}

bool prompt_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, std::string& text,
                 OptStr& session_id, OptStr& content_json) {
  PyObject* a[3];
  return py::parse_fast(name, args, nargs, kw, {"text", "session_id", "content_json"}, 1, a) &&
         py::arg_str(a[0], "text", text) && py::arg_opt_str(a[1], "session_id", session_id) &&
         py::arg_opt_str(a[2], "content_json", content_json);
}

PyObject* messages_of(std::vector<MessageData> messages) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& m : messages) {
    Ref msg = Ref::steal(py::make_message(std::move(m)));
    if (!msg || PyList_Append(list.get(), msg.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* prompt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::string text;
  OptStr session_id, content_json;
  if (!prompt_args("prompt", args, nargs, kw, text, session_id, content_json)) return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string text, OptStr sid,
                      OptStr content) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::prompt(c, std::move(text), std::move(sid), std::move(content)), messages_of);
  }(data(self).core, std::move(text), std::move(session_id), std::move(content_json)));
}

PyObject* send_prompt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::string text;
  OptStr session_id, content_json;
  if (!prompt_args("send_prompt", args, nargs, kw, text, session_id, content_json)) return nullptr;
  auto core = data(self).core;
  return py::start(
      [&]() -> std::optional<Deliver> {
        if (auto r = client::try_send_prompt(*core, text, session_id, content_json)) return deliver_status(*r);
        return std::nullopt;
      },
      [&]() {
        return [](std::shared_ptr<client::Client> c, std::string text, OptStr sid,
                  OptStr content) -> rt::awaitable<Deliver> {
          co_return deliver_status(
              co_await client::send_prompt(c, std::move(text), std::move(sid), std::move(content)));
        }(core, std::move(text), std::move(session_id), std::move(content_json));
      });
}

PyObject* update_of(std::optional<SessionUpdateData> u) {
  if (!u) return py::none();
  return py::make_session_update(std::move(*u));
}

// The update a ticket stands for, as a SessionUpdate (None at the end of the stream). GIL.
PyObject* take_converted(client::Client& c, client::UpdateTicket& t) {
  client::Taken taken = client::take_item(c, t);
  t.guard.release();
  if (taken.item)
    return py::make_session_update(std::move(taken.item->event), std::move(taken.item->session), taken.item->maker,
                                   taken.item->turn != 0);
  if (!taken.other) return py::raise(taken.other.error());
  return update_of(std::move(taken.other.value()));
}

// Waits for the update queue without a runtime coroutine: the queue itself wakes the caller's
// loop when an update comes, and the update is taken in the step that resumes the caller.
struct UpdateWaiter final : rt::Wakeable {
  explicit UpdateWaiter(py::Waker w) : waker(std::move(w)) {}
  void wake() override { waker(std::move(take)); }
  py::Waker waker;
  Deliver take;
};

// Already-queued updates are handed out on the calling thread: no thread hop per item. Otherwise
// the runtime waits until one is ready and the item is taken on the loop, for a caller that is
// still waiting.
//
// What a ready update delivers: taken at once, in the step that asks (the client is alive then).
std::optional<Deliver> ready_update_now(client::Client& c) {
  auto ticket = client::try_ready_update(c);
  if (!ticket) return std::nullopt;
  if (!*ticket) return py::deliver_error(std::move(ticket->error()));
  return Deliver([c = &c, t = std::move(ticket->value())]() mutable -> PyObject* { return take_converted(*c, t); });
}

// An update for a caller that waits: `now()` hands out what can be handed out at once (nullopt:
// wait), and `take(core, ticket, again)` takes for a caller that waited the long way, holding the
// ticket of the update that is ready then (it sets `again` when it has nothing for the caller
// after all: the wait starts over). `client` is the NativeClient, `held` what the awaitable keeps
// alive for the callables (they borrow from it). GIL, on the loop's thread.
template <class Now, class TakeTicket>
PyObject* recv_when_ready(PyObject* client, Ref held, Now now, TakeTicket take) {
  return py::start_lazy_armed(
      Ref(), now,
      [client, now](py::Waker waker) -> std::optional<py::OnCancel> {
        const auto& core = data(client).core;
        auto queue = waker.queue();
        auto waiter = std::make_shared<UpdateWaiter>(std::move(waker));
        auto stream = std::make_shared<std::uint64_t>(0);
        waiter->take = py::deliver_on_resume([core, stream, now](bool& again) -> PyObject* {
          if (client::update_stream_number(*core) != *stream) return py::none();  // that stream has ended
          std::optional<Deliver> d = now();
          if (!d) {
            again = true;  // another reader was quicker, or the turn's result is still on its way
            return nullptr;
          }
          return (*d)();
        });
        switch (client::arm_update(*core, waiter, *stream)) {
          case client::ArmUpdate::Armed:
            data(client).watch.on(*core, queue);
            return py::OnCancel([waiter] { waiter->gone.store(true); });
          case client::ArmUpdate::Ready:
            waiter->wake();
            return py::OnCancel();
          default:
            return std::nullopt;  // waits its turn the long way
        }
      },
      [client, take]() {
        return [](std::shared_ptr<client::Client> c, TakeTicket take) -> rt::awaitable<Deliver> {
          auto ticket = co_await client::ready_update(c);
          if (!ticket) co_return py::deliver_error(std::move(ticket.error()));
          // Taken in the step that resumes the caller, so that a cancellation racing with the
          // wake-up leaves the update queued (the ticket's turn is given back unused).
          co_return py::deliver_on_resume(
              [c = std::move(c), t = std::move(ticket.value()), take](bool& again) mutable {
                return take(*c, t, again);
              });
        }(data(client).core, take);
      },
      std::move(held));
}

PyObject* recv_update(PyObject* self, PyObject*) {
  // The awaitable holds the client object, so its callables reach the client by a plain pointer.
  return recv_when_ready(
      self, Ref::borrow(self), [self]() { return ready_update_now(*data(self).core); },
      [](client::Client& c, client::UpdateTicket& t, bool&) { return take_converted(c, t); });
}

// (count, why the latest was): the current connection's lines that could not be read.
PyObject* dropped_lines(PyObject* self, PyObject*) {
  auto [count, why] = client::dropped_lines(*data(self).core);
  Ref reason = py::str(why);
  if (!reason) return nullptr;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(count), reason.get());
}

// The current connection's updates dropped because their turn had ended.
PyObject* late_updates(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(client::late_updates_dropped(*data(self).core));
}

// Why the current connection's channel ended, if it ended with an error; None otherwise.
PyObject* channel_error(PyObject* self, PyObject*) {
  return py::opt_str(client::channel_error(*data(self).core)).release();
}

// The next update if it can be taken without waiting and is not a turn's end; None otherwise.
PyObject* take_ready(PyObject* self, PyObject*) {
  const auto& core = data(self).core;
  auto ticket = client::try_ready_update(*core);
  if (!ticket || !*ticket || !client::peek_is_update(*core, ticket->value())) return py::none();
  return take_converted(*core, ticket->value());
}

PyObject* set_trace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_trace", 1, "path", "overwrite");
  OptStr path;
  if (!py::arg_opt_str(a[0], "path", path)) return nullptr;
  bool overwrite = true;
  if (a[1] && a[1] != Py_None) {
    int truth = PyObject_IsTrue(a[1]);
    if (truth < 0) return nullptr;
    overwrite = truth != 0;
  }
  std::shared_ptr<rpc::TraceSink> sink;
  if (path) {
    int err = 0;
    sink = rpc::TraceSink::open(*path, overwrite, err);
    if (!sink) {
      errno = err;
      return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path->c_str());
    }
  }
  client::set_trace(*data(self).core, std::move(sink));
  return py::none();
}

// _redact_trace(secret): the trace being recorded writes `secret` as "[redacted]" from now on.
PyObject* redact_trace(PyObject* self, PyObject* o) {
  std::string secret;
  if (!py::arg_str(o, "secret", secret)) return nullptr;
  if (auto sink = client::trace_of(*data(self).core)) sink->redact(std::move(secret));
  return py::none();
}

PyObject* set_permission_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_permission_callback", 1, "callback");
  data(self).gate->set_callback(a[0]);
  return py::none();
}

PyObject* set_services(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_services", 2, "capabilities_json", "callback");
  OptStr caps;
  if (!py::arg_opt_str(a[0], "capabilities_json", caps)) return nullptr;
  if (a[1] != Py_None && !PyCallable_Check(a[1])) return py::arg_type_error("callback", a[1], "callable or None"), nullptr;
  data(self).services->set(std::move(caps), a[1]);
  return py::none();
}

PyObject* set_stderr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_stderr", 1, "callback");
  if (a[0] != Py_None && !PyCallable_Check(a[0])) return py::arg_type_error("callback", a[0], "callable or None"), nullptr;
  data(self).stderr_lines->set_callback(a[0]);
  return py::none();
}

PyObject* flush_stderr(PyObject* self, PyObject*) {
  data(self).stderr_lines->flush();
  if (PyErr_Occurred()) return nullptr;
  return py::none();
}

PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("request", 1, "method", "params_json");
  std::string method;
  OptStr params;
  if (!py::arg_str(a[0], "method", method) || !py::arg_opt_str(a[1], "params_json", params)) return nullptr;
  return py::start([](std::shared_ptr<client::Client> c, std::string method, OptStr params) -> rt::awaitable<Deliver> {
    co_return deliver(co_await client::request(c, std::move(method), std::move(params)), str_of);
  }(data(self).core, std::move(method), std::move(params)));
}

PyObject* set_permission_denial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("set_permission_denial", 1, "style");
  std::string style;
  if (!py::arg_str(a[0], "style", style)) return nullptr;
  acp::Denial denial;
  if (style == "cancel") {
    denial = acp::Denial::Cancel;
  } else if (style == "reject") {
    denial = acp::Denial::Reject;
  } else {
    PyErr_SetString(PyExc_ValueError, "argument 'style': must be \"cancel\" or \"reject\"");
    return nullptr;
  }
  client::set_denial(*data(self).core, denial);
  return py::none();
}

PyObject* session_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("session_info", 1, "session_id");
  std::string id;
  if (!py::arg_str(a[0], "session_id", id)) return nullptr;
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  OptStr answer = client::session_info(*data(self).core, id);
  return py::completed_future(loop.get(), [answer = std::move(answer)] { return opt_str_of(answer); });
}


PyMethodDef methods[] = {
    {"connect", PALISK_METH(connect), METH_NOARGS,
     "connect($self)\n--\n\nSpawn the agent subprocess and perform the ACP initialize handshake.\n\n"
     "Returns the agent's advertised [`Capabilities`]."},
    {"disconnect", PALISK_METH(disconnect), METH_NOARGS,
     "disconnect($self)\n--\n\nDisconnect from the agent and terminate the subprocess."},
    {"capabilities", PALISK_METH(capabilities), METH_NOARGS,
     "capabilities($self)\n--\n\nReturn the capabilities received during the initialize handshake."},
    {"agent_info", PALISK_METH(agent_info), METH_NOARGS,
     "agent_info($self)\n--\n\nReturn agent info as a JSON string (name, version, title)."},
    {"new_session", PALISK_FASTCALL(new_session),
     "new_session($self, cwd=None, meta_json=None, mcp_servers_json=None)\n--\n\n"
     "Create a new ACP session and return its ID."},
    {"load_session", PALISK_FASTCALL(load_session), "load_session($self, session_id, cwd, mcp_servers_json=None)\n--\n\nResume an existing session by ID."},
    {"fork_session", PALISK_FASTCALL(fork_session),
     "fork_session($self, session_id, cwd, mcp_servers_json=None)\n--\n\nFork a session, creating a new session with shared history."},
    {"list_sessions", PALISK_FASTCALL(list_sessions), "list_sessions($self, cwd)\n--\n\nList available sessions. Returns JSON array."},
    {"resume_session", PALISK_FASTCALL(resume_session),
     "resume_session($self, session_id, cwd, mcp_servers_json=None)\n--\n\nResume an existing agent-side session."},
    {"set_session_mode", PALISK_FASTCALL(set_session_mode),
     "set_session_mode($self, session_id, mode_id)\n--\n\n"
     "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\")."},
    {"set_config_option", PALISK_FASTCALL(set_config_option),
     "set_config_option($self, session_id, config_id, value)\n--\n\n"
     "Set a config option on a session (replaces set_mode/set_model)."},
    {"cancel_session", PALISK_FASTCALL(cancel_session),
     "cancel_session($self, session_id)\n--\n\nCancel (interrupt) a running prompt in a session."},
    {"prompt", PALISK_FASTCALL(prompt),
     "prompt($self, text, session_id=None, content_json=None)\n--\n\n"
     "Send a prompt to the agent within the given (or default) session.\n\n"
     "Returns a list of [`Message`] objects. Streaming is handled at the\n"
     "Python layer by wrapping this in an async iterator."},
    {"send_prompt", PALISK_FASTCALL(send_prompt),
     "send_prompt($self, text, session_id=None, content_json=None)\n--\n\n"
     "Send a prompt without waiting for completion.\n\n"
     "Use with [`recv_update`] for real-time streaming. The prompt is sent\n"
     "to the background ACP task and streaming events can be polled via\n"
     "`recv_update()` until `None` is returned."},
    {"_dropped_lines", PALISK_METH(dropped_lines), METH_NOARGS,
     "_dropped_lines($self)\n--\n\n(count, why the latest was): the agent's lines that could not be read."},
    {"_flush_stderr", PALISK_METH(flush_stderr), METH_NOARGS,
     "_flush_stderr($self)\n--\n\nHand the agent's stderr lines that wait for the loop to set_stderr()'s callback now."},
    {"_late_updates", PALISK_METH(late_updates), METH_NOARGS,
     "_late_updates($self)\n--\n\nThe agent's updates for turns that had already ended, dropped."},
    {"_channel_error", PALISK_METH(channel_error), METH_NOARGS,
     "_channel_error($self)\n--\n\nWhy the current connection ended, if it ended with an error; None otherwise."},
    {"_take_ready", PALISK_METH(take_ready), METH_NOARGS,
     "_take_ready($self)\n--\n\nThe next update if it is there already and is not a turn's end; None otherwise."},
    {"recv_update", PALISK_METH(recv_update), METH_NOARGS,
     "recv_update($self)\n--\n\nReceive the next streaming update from the agent.\n\n"
     "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use,\n"
     "mode change, plan, config, commands, usage, session info),\n"
     "or `None` once the update stream has ended (the connection closed);\n"
     "a turn's end is an update of kind `Done`."},
    {"_redact_trace", PALISK_METH(redact_trace), METH_O,
     "_redact_trace($self, secret, /)\n--\n\nWrite `secret` as \"[redacted]\" in the trace from now on."},
    {"set_trace", PALISK_FASTCALL(set_trace),
     "set_trace($self, path, overwrite=True)\n--\n\n"
     "Record the wire traffic of the next connections to a file (None: stop recording).\n\n"
     "The file is created now, readable by this user only and never through a symlink;\n"
     "an existing one is truncated, or refused (FileExistsError) with `overwrite=False`.\n"
     "From the next `connect()` on, every line sent to or\n"
     "received from the agent is appended as one JSON object per line:\n"
     "`{\"t\": <monotonic seconds>, \"dir\": \"send\" | \"recv\", \"line\": <the line's text>}`.\n"
     "Recording happens on a thread of its own and never holds up the agent."},
    {"set_permission_callback", PALISK_FASTCALL(set_permission_callback),
     "set_permission_callback($self, callback)\n--\n\n"
     "Store a Python permission callback to be invoked for tool use requests.\n\n"
     "Must be called before `connect()`. The callback signature should be:\n"
     "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`\n\n"
     "The gate fails closed: a callback that raises, is not awaitable or fails\n"
     "denies. Its result `False` denies and `True` allows; any other result\n"
     "denies unless its `reason` is None (no `reason` at all: allowed)."},
    {"set_services", PALISK_FASTCALL(set_services),
     "set_services($self, capabilities_json, callback)\n--\n\n"
     "Offer the agent the client's services: `capabilities_json` is the clientCapabilities object the\n"
     "next connect() advertises; `callback(method, params_json, key)` is called for the agent's\n"
     "fs/*, terminal/* and elicitation requests (key: the request's id as JSON) and returns an\n"
     "awaitable of the answer's JSON, {\"result\": ...} or {\"error\": {...}}; for the notifications\n"
     "elicitation/complete and $/cancel_request it is called with key None."},
    {"set_stderr", PALISK_FASTCALL(set_stderr),
     "set_stderr($self, callback)\n--\n\n"
     "Take the agent's stderr instead of passing it on to this process's stderr: `callback(lines,\n"
     "dropped)` is called on the loop where connect() was awaited with a list of str (each a line,\n"
     "without its line feed) and the number of bytes dropped before them because the loop did not\n"
     "keep up. None passes the stderr on again."},
    {"request", PALISK_FASTCALL(request),
     "request($self, method, params_json=None)\n--\n\n"
     "Send any request to the agent (authenticate, logout, session/close, ...); its result as JSON."},
    {"set_permission_denial", PALISK_FASTCALL(set_permission_denial),
     "set_permission_denial($self, style)\n--\n\n"
     "Choose how a denied permission request is answered (default \"cancel\").\n\n"
     "\"cancel\": outcome `cancelled`, which agents take as the end of the whole turn.\n"
     "\"reject\": the agent's `reject_once` option, else its `reject_always` option, so the\n"
     "turn goes on without the tool; `cancelled` when the agent offers neither.\n"
     "Any other value raises ValueError. Takes effect for the next answer, on this and later\n"
     "connections."},
    {"session_info", PALISK_FASTCALL(session_info),
     "session_info($self, session_id)\n--\n\n"
     "Return the agent's answer about a session as JSON text, or None.\n\n"
     "The answer is the result of the last successful `session/new`, `session/load`,\n"
     "`session/resume` or `session/fork` of the current connection that named the session\n"
     "(its modes, models and configuration options, as the agent sent them), compact with\n"
     "members sorted; a `null` result is the text \"null\". None when there is no such answer:\n"
     "an unknown session, one of a previous connection, or one of the oldest beyond the\n"
     "1024 most recently answered. Resolves at once."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "NativeClient(config)\n--\n\n"
    "The native ACP client exposed to Python.\n\n"
    "The Python `palisk_sdk.Agent` class wraps this to provide a friendlier\n"
    "async API. It manages the agent subprocess lifecycle and delegates\n"
    "protocol messages through the JSON-RPC handler chain.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, PALISK_SLOT(client_new)},
    {Py_tp_dealloc, PALISK_SLOT(client_dealloc)},
    {Py_tp_traverse, PALISK_SLOT(client_traverse)},
    {Py_tp_clear, PALISK_SLOT(client_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"palisk_sdk._palisk_sdk.NativeClient", static_cast<int>(sizeof(py::Box<NativeClientData>)), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

// ---------------------------------------------------------------- TurnReader, TurnStream

// The reader of a turn (TurnReader) owns what a turn is made of on the way to Python: of the
// updates it takes, those of its turn (client::of_turn) are the turn's; every other one (another
// session's, one sent between turns) is handed to `away` on the way, and the turn's text chunks
// are collected when it collects. Its recv() is how the turn's generator reads.
//
// A turn's stream (TurnStream) wraps the generator that runs the turn (sends the prompt, reads
// through the reader and handles the updates, ends the turn). The generator does what needs
// Python for an update; a ready text or thought chunk of the turn needs none, and going through
// the generator costs more than the read itself. So while the generator waits at its `yield`
// between two updates, the stream has the reader hand such chunks out itself, with no step of
// the generator. Anything else (nothing ready yet, a Done, another kind of update, an error, the
// end of the stream) resumes the generator, which reads it through recv().
struct ReaderState {
  Ref client;  // the NativeClient, set while open
  std::string session;
  Ref away;   // called with each update that is not of the turn
  Ref texts;  // a list the text chunks are appended to, or empty
  int busy = 0;  // steps of the stream that are in the generator
};

PyTypeObject* g_reader_type = nullptr;
PyTypeObject* g_stream_type = nullptr;

ReaderState& reader_of(PyObject* o) { return py::unbox<ReaderState>(o); }

PyObject* reader_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  if (!py::parse_tuple("_TurnReader", args, kwargs, {}, 0, nullptr)) return nullptr;
  return py::box(tp, ReaderState());
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reader_of(self).client.get());
  Py_VISIT(reader_of(self).away.get());
  Py_VISIT(reader_of(self).texts.get());
  return 0;
}

// Closes the reader: it hands out nothing more, and lets go of what it was given.
void reader_close_state(ReaderState& r) {
  Ref client = std::move(r.client), away = std::move(r.away), texts = std::move(r.texts);
}

int reader_clear(PyObject* self) {
  reader_close_state(reader_of(self));
  return 0;
}

void reader_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reader_of(self).~ReaderState();
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

PyObject* reader_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PARSE("open", 4, "client", "session_id", "away", "texts");
  if (!py::is_instance(a[0], g_type)) return py::arg_type_error("client", a[0], "NativeClient"), nullptr;
  std::string session;
  if (!py::arg_str(a[1], "session_id", session)) return nullptr;
  if (!PyCallable_Check(a[2])) return py::arg_type_error("away", a[2], "callable"), nullptr;
  if (a[3] != Py_None && !PyList_Check(a[3])) return py::arg_type_error("texts", a[3], "list or None"), nullptr;
  ReaderState& r = reader_of(self);
  reader_close_state(r);
  r.client = Ref::borrow(a[0]);
  r.session = std::move(session);
  r.away = Ref::borrow(a[2]);
  if (a[3] != Py_None) r.texts = Ref::borrow(a[3]);
  return py::none();
}

PyObject* reader_close(PyObject* self, PyObject*) {
  reader_close_state(reader_of(self));
  return py::none();
}

// How the reader took an update.
enum class TurnTake { Item, Away, Failed };

// Takes the update a ticket stands for, which peek_update() called `item`: one that is not of the
// turn is handed to `away` (Away); a text chunk is collected when the reader collects; `out` is
// the turn's update (None at the end of the stream). Failed: a Python error is set. GIL.
TurnTake take_for_turn(ReaderState& r, client::Client& core, client::UpdateTicket& t, client::TurnItem item, Ref& out) {
  out = Ref::steal(take_converted(core, t));
  if (!out) return TurnTake::Failed;
  if (out.get() == Py_None) return TurnTake::Item;
  if (item == client::TurnItem::Away) {
    Ref away = r.away, update = std::move(out);  // the call may close the reader
    return Ref::steal(PyObject_CallFunctionObjArgs(away.get(), update.get(), nullptr)) ? TurnTake::Away
                                                                                         : TurnTake::Failed;
  }
  if (item == client::TurnItem::Text && r.texts && PyList_Append(r.texts.get(), out.get()) < 0) return TurnTake::Failed;
  return TurnTake::Item;
}

Deliver deliver_taken(Ref update) {
  return Deliver([u = py::Handle::from(std::move(update))]() mutable { return u.release(); });
}

PyObject* closed_reader() {
  PyErr_SetString(PyExc_RuntimeError, "the turn's reader is closed");
  return nullptr;
}

// The next update of the reader's turn that can be taken at once, every update that is not of the
// turn handed to `away` on the way; nullopt when it must wait. For the stream (`chunks_only`), only
// a text or thought chunk: nullopt when the generator must read (anything else, an error, the end,
// or the generator reading already; see above). GIL, on the loop's thread.
std::optional<Deliver> turn_update_now(PyObject* reader, bool chunks_only) {
  for (;;) {
    ReaderState& r = reader_of(reader);
    if (chunks_only && (!r.client || r.busy)) return std::nullopt;
    if (!r.client) return Deliver(closed_reader);
    Ref native = r.client;  // kept while `away` runs, which may close the reader
    client::Client* core = data(native.get()).core.get();
    auto ticket = client::try_ready_update(*core);
    if (!ticket) return std::nullopt;
    if (!*ticket) return chunks_only ? std::nullopt : std::optional(py::deliver_error(std::move(ticket->error())));
    client::TurnItem item = client::peek_update(*core, ticket->value(), r.session);
    if (chunks_only && item == client::TurnItem::Other) return std::nullopt;
    Ref update;
    switch (take_for_turn(r, *core, ticket->value(), item, update)) {
      case TurnTake::Away:
        continue;
      case TurnTake::Failed:
        return py::deliver_exception(py::Handle::from(py::fetch_exception()));
      case TurnTake::Item:
        break;
    }
    if (chunks_only && update.get() == Py_None) return std::nullopt;  // not there after all
    return deliver_taken(std::move(update));
  }
}

// recv(): the next update of the turn (or its Done; None at the end of the stream), waiting for
// it. The awaitable holds the reader and the client.
PyObject* reader_recv(PyObject* self, PyObject*) {
  ReaderState& r = reader_of(self);
  if (!r.client) return closed_reader();
  PyObject* client = r.client.get();
  Ref held = Ref::steal(PyTuple_Pack(2, self, client));
  if (!held) return nullptr;
  return recv_when_ready(
      client, std::move(held), [self]() { return turn_update_now(self, false); },
      [self](client::Client& core, client::UpdateTicket& t, bool& again) -> PyObject* {
        ReaderState& r = reader_of(self);
        if (!r.client) return closed_reader();  // the ticket goes back unused
        Ref update;
        switch (take_for_turn(r, core, t, client::peek_update(core, t, r.session), update)) {
          case TurnTake::Away:
            again = true;  // taken and handed on: wait for the next
            return nullptr;
          case TurnTake::Failed:
            return nullptr;
          case TurnTake::Item:
            break;
        }
        return update.release();
      });
}

// Counts a step of the stream that is in the generator, for as long as it is. The reader is
// borrowed: the step's awaitable holds the stream, which holds the reader.
class InGenerator {
 public:
  explicit InGenerator(PyObject* reader) : reader_(reader) { ++reader_of(reader_).busy; }
  InGenerator(InGenerator&& o) noexcept : reader_(std::exchange(o.reader_, nullptr)) {}
  InGenerator& operator=(InGenerator&&) = delete;
  ~InGenerator() {
    if (reader_) --reader_of(reader_).busy;
  }

 private:
  PyObject* reader_;
};

struct StreamState {
  Ref gen;     // the async generator that runs the turn
  Ref reader;  // its TurnReader
};

StreamState& stream_of(PyObject* o) { return py::unbox<StreamState>(o); }

PyObject* stream_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!py::parse_tuple("_TurnStream", args, kwargs, {"gen", "reader"}, 2, a)) return nullptr;
  if (!py::is_instance(a[1], g_reader_type)) return py::arg_type_error("reader", a[1], "_TurnReader"), nullptr;
  return py::box(tp, StreamState{Ref::borrow(a[0]), Ref::borrow(a[1])});
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(stream_of(self).gen.get());
  Py_VISIT(stream_of(self).reader.get());
  return 0;
}

// The reader stays until the stream goes: the awaitables of the stream's steps borrow it, and it
// holds nothing of the stream's.
int stream_clear(PyObject* self) {
  Ref gen = std::move(stream_of(self).gen);
  return 0;
}

void stream_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  stream_of(self).~StreamState();
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_anext(PyObject* self) {
  StreamState& st = stream_of(self);
  if (!st.gen) {
    PyErr_SetString(PyExc_RuntimeError, "the stream was cleared");
    return nullptr;
  }
  // The step's awaitable holds the stream (`self`); both callables borrow from it.
  return py::start_lazy_or(
      Ref::borrow(self), [reader = st.reader.get()]() { return turn_update_now(reader, true); },
      [self, in = std::optional<InGenerator>()]() mutable -> Ref {
        StreamState& st = stream_of(self);
        if (!st.gen) {
          PyErr_SetString(PyExc_RuntimeError, "the stream was cleared");
          return {};
        }
        in.emplace(st.reader.get());
        return Ref::steal(PyObject_CallMethod(st.gen.get(), "__anext__", nullptr));
      });
}

PyObject* stream_forward(PyObject* self, const char* method, PyObject* args) {
  Ref gen = stream_of(self).gen;
  if (!gen) {
    PyErr_SetString(PyExc_RuntimeError, "the stream was cleared");
    return nullptr;
  }
  Ref fn = Ref::steal(PyObject_GetAttrString(gen.get(), method));
  return fn ? PyObject_CallObject(fn.get(), args) : nullptr;
}

PyObject* stream_asend(PyObject* self, PyObject* value) {
  Ref args = Ref::steal(PyTuple_Pack(1, value));
  return args ? stream_forward(self, "asend", args.get()) : nullptr;
}
PyObject* stream_athrow(PyObject* self, PyObject* args) { return stream_forward(self, "athrow", args); }
PyObject* stream_aclose(PyObject* self, PyObject*) { return stream_forward(self, "aclose", nullptr); }

PyMethodDef reader_methods[] = {
    {"open", PALISK_FASTCALL(reader_open),
     "open($self, client, session_id, away, texts)\n--\n\n"
     "Read the turn of `session_id` from `client`: each update that is not of it (another\n"
     "session's, or one sent between turns) is handed to `away(update)`, its text chunks are\n"
     "appended to `texts` (a list, or None), and its stream may hand out ready text and thought\n"
     "chunks itself. Replaces an earlier opening."},
    {"recv", PALISK_METH(reader_recv), METH_NOARGS,
     "recv($self)\n--\n\nThe next update of the turn, or its end (an update of kind Done); None at the end\n"
     "of the stream. Updates that are not of the turn (another session's, or sent between turns)\n"
     "are handed to `away` on the way; the text chunks are collected as `open()` said."},
    {"close", PALISK_METH(reader_close), METH_NOARGS,
     "close($self)\n--\n\nHand out nothing more; lets go of what `open()` was given."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("_TurnReader()\n--\n\n"
                                  "The reader of one turn: what of the agent's updates is the turn's, and what is not.")},
    {Py_tp_new, PALISK_SLOT(reader_new)},
    {Py_tp_dealloc, PALISK_SLOT(reader_dealloc)},
    {Py_tp_traverse, PALISK_SLOT(reader_traverse)},
    {Py_tp_clear, PALISK_SLOT(reader_clear)},
    {Py_tp_methods, reader_methods},
    {0, nullptr},
};

PyType_Spec reader_spec = {"palisk_sdk._palisk_sdk._TurnReader", static_cast<int>(sizeof(py::Box<ReaderState>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, reader_slots};

PyMethodDef stream_methods[] = {
    {"asend", PALISK_METH(stream_asend), METH_O, "asend($self, value, /)\n--\n\nThe generator's asend(value)."},
    {"athrow", PALISK_METH(stream_athrow), METH_VARARGS, "athrow($self, typ, val=None, tb=None, /)\n--\n\nThe generator's athrow()."},
    {"aclose", PALISK_METH(stream_aclose), METH_NOARGS, "aclose($self)\n--\n\nThe generator's aclose()."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("_TurnStream(gen, reader)\n--\n\n"
                                  "The updates of a turn: those `gen` (an async generator) yields, and the\n"
                                  "chunks `reader` hands out while `gen` waits between two of its own.")},
    {Py_tp_new, PALISK_SLOT(stream_new)},
    {Py_tp_dealloc, PALISK_SLOT(stream_dealloc)},
    {Py_tp_traverse, PALISK_SLOT(stream_traverse)},
    {Py_tp_clear, PALISK_SLOT(stream_clear)},
    {Py_am_aiter, PALISK_SLOT(stream_aiter)},
    {Py_am_anext, PALISK_SLOT(stream_anext)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

PyType_Spec stream_spec = {"palisk_sdk._palisk_sdk._TurnStream", static_cast<int>(sizeof(py::Box<StreamState>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, stream_slots};

}  // namespace

long client_waiting_readers(PyObject* o) {
  if (!g_type || !py::is_instance(o, g_type)) return py::arg_type_error("client", o, "NativeClient"), -1;
  const auto& c = data(o).core;
  return c ? client::waiting_update_readers(*c) : 0;
}

long client_queued_updates(PyObject* o) {
  if (!g_type || !py::is_instance(o, g_type)) return py::arg_type_error("client", o, "NativeClient"), -1;
  const auto& c = data(o).core;
  return c ? client::queued_updates(*c) : 0;
}

long long client_late_dropped(PyObject* o) {
  if (!g_type || !py::is_instance(o, g_type)) return py::arg_type_error("client", o, "NativeClient"), -1;
  const auto& c = data(o).core;
  return c ? static_cast<long long>(client::late_updates_dropped(*c)) : 0;
}

int register_client(PyObject* module) {
  g_type = py::add_type(module, &spec);
  if (!g_type) return -1;
  g_reader_type = py::add_type(module, &reader_spec);
  g_stream_type = py::add_type(module, &stream_spec);
  return g_reader_type && g_stream_type ? 0 : -1;
}

}  // namespace palisk

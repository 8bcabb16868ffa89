// The control protocol's Python classes: the ControlMessage and ControlResponse records and
// NativeControlProtocol over the engine in core/control_core: argument conversion, the asyncio
// side of recv_message(), and the three callback objects Python registers (held for Python
// only; native code never calls them).
#include <mutex>

#include "areas.hpp"
#include "core/control_core.hpp"
#include "core/quote.hpp"
#include "py/bridge.hpp"
#include "py/json_value.hpp"
#include "py/records.hpp"

namespace palisk {

namespace {

using py::Deliver;
using py::Ref;

// ---------------------------------------------------------------- records

std::string id_subtype_repr(const char* cls, const py::StrValues& v) {
  return std::string(cls) + "(id=" + quote(*v[0]) + ", subtype=" + quote(*v[1]) + ")";
}

const py::StrRecordDef kControlMessage{
    "palisk_sdk._palisk_sdk.ControlMessage",
    "ControlMessage(request_id, subtype, data)\n--\n\nA control message sent between SDK and agent.",
    {{"request_id", "Unique request identifier for correlating requests and responses.", true},
     {"subtype", "Message subtype (e.g. \"can_use_tool\", \"hook_callback\", \"mcp_message\").", true},
     {"data", "JSON-serialized payload.", true}},
    [](const py::StrValues& v) { return id_subtype_repr("ControlMessage", v); },
};

const py::StrRecordDef kControlResponse{
    "palisk_sdk._palisk_sdk.ControlResponse",
    "ControlResponse(request_id, subtype, data)\n--\n\nA control response sent from SDK back to the agent.",
    {{"request_id", "Must match the ``request_id`` of the original request.", true},
     {"subtype", "Response subtype (mirrors the request subtype).", true},
     {"data", "JSON-serialized response payload.", true}},
    [](const py::StrValues& v) { return id_subtype_repr("ControlResponse", v); },
};

// ---------------------------------------------------------------- NativeControlProtocol

// One stored Python object. Replaced under the lock, released outside it: dropping the old
// object may run arbitrary Python code, which may call the setter again.
struct CallbackSlot {
  CallbackSlot() = default;
  CallbackSlot(CallbackSlot&& o) noexcept : obj(std::move(o.obj)) {}

  std::mutex m;
  py::Handle obj;

  void replace(PyObject* o) {
    py::Handle old = py::Handle::borrow(o);
    {
      std::lock_guard lk(m);
      std::swap(old, obj);
    }
  }
};

struct ControlObject {
  // Made on the first awaitable call, so that constructing the object starts no runtime.
  std::shared_ptr<control::Protocol> protocol;
  CallbackSlot permission, hook, mcp;
  // recv_values()'s decoder (parser, key cache), made on first use; used with the GIL only.
  std::unique_ptr<py::LineDecoder> decoder;

  const std::shared_ptr<control::Protocol>& core() {
    if (!protocol) protocol = control::make_protocol();
    return protocol;
  }
};

ControlObject& self_of(PyObject* self) { return py::unbox<ControlObject>(self); }

PyObject* protocol_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  if (!py::parse_tuple("NativeControlProtocol", args, kwargs, {}, 0, nullptr)) return nullptr;
  return py::box<ControlObject>(tp, ControlObject{});
}

int protocol_traverse(PyObject* self, visitproc visit, void* arg) {
  auto& o = self_of(self);
  for (CallbackSlot* s : {&o.permission, &o.hook, &o.mcp}) Py_VISIT(s->obj.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int protocol_clear(PyObject* self) {
  auto& o = self_of(self);
  for (CallbackSlot* s : {&o.permission, &o.hook, &o.mcp}) s->replace(nullptr);
  return 0;
}

void protocol_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  protocol_clear(self);
  py::box_dealloc<ControlObject>(self);
}

PyObject* protocol_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  std::int64_t in, out;
  if (!py::parse_fast("start", args, nargs, kw, {"stdin_fd", "stdout_fd"}, 2, a) ||
      !py::arg_i64(a[0], "stdin_fd", in) || !py::arg_i64(a[1], "stdout_fd", out))
    return nullptr;
  // Without a running loop nothing may start, and the descriptors stay the caller's.
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  auto fds = control::adopt_descriptors(*self_of(self).core(), in, out);
  if (!fds) return py::raise(fds.error());
  auto [in_fd, out_fd] = std::move(fds).value();
  return py::start_on(std::move(loop),
                      [](auto p, control::SharedFd in_fd, control::SharedFd out_fd) -> rt::awaitable<Deliver> {
                        co_await control::start(std::move(p), std::move(in_fd), std::move(out_fd));
                        co_return py::deliver_none();
                      }(self_of(self).core(), std::move(in_fd), std::move(out_fd)));
}

PyObject* protocol_send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  std::string subtype, data;
  if (!py::parse_fast("send_control_request", args, nargs, kw, {"subtype", "data"}, 2, a) ||
      !py::arg_str(a[0], "subtype", subtype) || !py::arg_str(a[1], "data", data))
    return nullptr;
  return py::start([](auto p, std::string subtype, std::string data) -> rt::awaitable<Deliver> {
    auto r = co_await control::send_control_request(std::move(p), std::move(subtype), std::move(data));
    if (!r) co_return py::deliver_error(std::move(r.error()));
    co_return py::deliver_str(std::move(r.value()));
  }(self_of(self).core(), std::move(subtype), std::move(data)));
}

PyObject* protocol_send_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  std::string request_id, subtype, data;
  if (!py::parse_fast("send_control_response", args, nargs, kw, {"request_id", "subtype", "data"}, 3, a) ||
      !py::arg_str(a[0], "request_id", request_id) || !py::arg_str(a[1], "subtype", subtype) ||
      !py::arg_str(a[2], "data", data))
    return nullptr;
  return py::start([](auto p, std::string id, std::string subtype, std::string data) -> rt::awaitable<Deliver> {
    auto r = co_await control::send_control_response(std::move(p), std::move(id), std::move(subtype), std::move(data));
    if (!r) co_return py::deliver_error(std::move(r.error()));
    co_return py::deliver_none();
  }(self_of(self).core(), std::move(request_id), std::move(subtype), std::move(data)));
}

// A line already queued is handed over in the awaitable's first step, without a trip through
// the runtime. Otherwise native work only waits until a line is there, and the line is taken in
// the step that resumes the caller (or, when another receiver was quicker, the wait starts
// over): a caller that gave up (cancelled, timed out) never costs a line.
//
// `Made` makes the result: called with each line taken (a view into the queue's storage), it
// keeps what it made of it, or returns false with the line left queued; more() says whether it
// takes another line after one; result() is the awaitable's value once taking stops.
template <class Made>
PyObject* receive(PyObject* self) {
  // The awaitable holds the protocol object, which holds its core: plain pointers reach both.
  ControlObject* o = &self_of(self);
  control::Protocol* p = o->core().get();
  // Takes lines with `take_one` while `Made` wants more and they are there.
  auto take = [o](auto take_one) {
    Made made(*o);
    control::Took took = take_one(made);
    while (took == control::Took::Line && made.more() && take_one(made) == control::Took::Line) {
    }
    return std::pair{took, std::move(made)};
  };
  // The wait: the queue itself wakes the caller's loop when a line comes (no runtime coroutine in
  // between); the line is taken in the step that resumes the caller.
  struct Waiter final : control::LineWaiter {
    explicit Waiter(py::Waker w) : waker(std::move(w)) {}
    void wake() override { waker(std::move(took)); }
    py::Waker waker;
    Deliver took;
  };
  return py::start_lazy_armed(
      Ref(),
      [p, take]() -> std::optional<Deliver> {
        // The first step calls what this returns at once, on this thread: the result can go in it.
        auto [took, made] = take([p](Made& m) { return control::try_recv_message(*p, m); });
        if (took == control::Took::Nothing) return std::nullopt;
        return [took = took, made = std::move(made)]() mutable { return made.result(took); };
      },
      [p, take](py::Waker waker) -> std::optional<py::OnCancel> {
        auto waiter = std::make_shared<Waiter>(std::move(waker));
        std::shared_ptr<control::Conversation> conv = control::current_conversation(*p);
        // From the queue that was waited on: one that a later start() replaced gives the end.
        waiter->took = py::deliver_on_resume([conv, take](bool& again) -> PyObject* {
          auto [took, made] = take([&conv](Made& m) { return control::take_message(conv.get(), m); });
          if (took == control::Took::Nothing) {
            again = true;
            return nullptr;
          }
          return made.result(took);
        });
        if (!control::arm_message(conv.get(), waiter)) {
          waiter->wake();  // there is no need to wait after all
          return py::OnCancel();
        }
        return py::OnCancel([waiter] { waiter->gone.store(true); });
      },
      {}, Ref::borrow(self));
}

// recv_message(): one line, its str made in place (no copy of it in between); None at the end.
struct LineMade {
  explicit LineMade(ControlObject&) {}
  Ref value;
  bool operator()(std::string_view line, std::string_view) {
    value = Ref::steal(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
    return static_cast<bool>(value);
  }
  bool more() const { return false; }
  PyObject* result(control::Took took) {
    switch (took) {
      case control::Took::Line:
        return value.release();
      case control::Took::Ended:
        return py::none();
      default:
        return nullptr;  // Refused: the error is set
    }
  }
};

// recv_values(): the lines there are (at least one, at most kMaxValues), each decoded from the
// tape the read loop made of it (lines queued before the first call have none and are parsed
// here); an empty list at the end. A line whose decoding raises (json.loads' RecursionError for
// nesting beyond its reach, MemoryError) is taken, and its error raised, by the call it comes
// first to: after other lines it stays queued for the next call.
struct ValuesMade {
  static constexpr Py_ssize_t kMaxValues = 64;
  explicit ValuesMade(ControlObject& o) : owner(&o) {}
  ControlObject* owner;
  Ref values;
  Ref error[3];  // a raised error (type, value, traceback), kept until result()
  bool operator()(std::string_view line, std::string_view tape) {
    if (!values && !(values = Ref::steal(PyList_New(0)))) return false;  // MemoryError, the line kept
    if (!owner->decoder) owner->decoder = std::make_unique<py::LineDecoder>();
    Ref v = Ref::steal(tape.empty() ? owner->decoder->decode(line) : owner->decoder->decode(line, tape));
    if (v && PyList_Append(values.get(), v.get()) == 0) return true;
    if (PyList_Size(values.get()) > 0) {
      PyErr_Clear();
      return false;
    }
    PyObject *t, *e, *tb;
    PyErr_Fetch(&t, &e, &tb);
    error[0] = Ref::steal(t), error[1] = Ref::steal(e), error[2] = Ref::steal(tb);
    return true;
  }
  bool more() const { return !error[0] && PyList_Size(values.get()) < kMaxValues; }
  PyObject* result(control::Took took) {
    if (error[0]) {
      PyErr_Restore(error[0].release(), error[1].release(), error[2].release());
      return nullptr;
    }
    if (took == control::Took::Ended) return PyList_New(0);
    return values.release();  // null when the list could not be made: its MemoryError is set
  }
};

PyObject* protocol_recv_message(PyObject* self, PyObject*) { return receive<LineMade>(self); }
PyObject* protocol_recv_values(PyObject* self, PyObject*) {
  control::want_tapes(*self_of(self).core());
  return receive<ValuesMade>(self);
}

// messages(): the values of recv_values(), one at a time.
PyObject* protocol_messages(PyObject* self, PyObject*) {
  Ref fetch = Ref::steal(PyObject_GetAttrString(self, "recv_values"));
  return fetch ? py::batch_iterator(std::move(fetch)) : nullptr;
}

PyObject* protocol_is_running(PyObject* self, PyObject*) {
  const auto& p = self_of(self).core();
  return py::start(
      [&]() -> std::optional<Deliver> {
        if (auto running = control::try_is_running(*p)) return py::deliver_bool(*running);
        return std::nullopt;
      },
      [&]() {
        return [](auto p) -> rt::awaitable<Deliver> {
          co_return py::deliver_bool(co_await control::is_running(std::move(p)));
        }(p);
      });
}

PyObject* protocol_stop(PyObject* self, PyObject*) {
  return py::start([](auto p) -> rt::awaitable<Deliver> {
    co_await control::stop(std::move(p));
    co_return py::deliver_none();
  }(self_of(self).core()));
}

PyObject* set_callback(const char* name, CallbackSlot ControlObject::*slot, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!py::parse_fast(name, args, nargs, kw, {"callback"}, 1, a)) return nullptr;
  (self_of(self).*slot).replace(a[0]);
  return py::none();
}
PyObject* protocol_set_permission(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_callback("set_permission_callback", &ControlObject::permission, self, args, nargs, kw);
}
PyObject* protocol_set_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_callback("set_hook_callback", &ControlObject::hook, self, args, nargs, kw);
}
PyObject* protocol_set_mcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_callback("set_mcp_callback", &ControlObject::mcp, self, args, nargs, kw);
}


PyMethodDef kProtocolMethods[] = {
    {"start", PALISK_FASTCALL(protocol_start),
     "start($self, stdin_fd, stdout_fd)\n--\n\nStart the control protocol read/write loops.\n\n"
     "Takes ownership of the agent's stdin and stdout streams."},
    {"send_control_request", PALISK_FASTCALL(protocol_send_request),
     "send_control_request($self, subtype, data)\n--\n\nSend a control request from the SDK to the agent.\n\n"
     "Returns the JSON response data from the agent."},
    {"send_control_response", PALISK_FASTCALL(protocol_send_response),
     "send_control_response($self, request_id, subtype, data)\n--\n\n"
     "Send a control response from the SDK back to the agent."},
    {"recv_message", PALISK_METH(protocol_recv_message), METH_NOARGS,
     "recv_message($self)\n--\n\nReceive the next message from the conversation channel.\n\n"
     "Returns ``None`` if the channel is closed."},
    {"recv_values", PALISK_METH(protocol_recv_values), METH_NOARGS,
     "recv_values($self)\n--\n\nReceive the conversation messages already there, decoded from JSON.\n\n"
     "Waits for at least one. Each is the value ``json.loads`` makes of its line, or the line\n"
     "itself when it is not JSON. Returns an empty list if the channel is closed."},
    {"messages", PALISK_METH(protocol_messages), METH_NOARGS,
     "messages($self)\n--\n\nThe conversation messages decoded from JSON, as an async iterator.\n\n"
     "Yields what ``recv_values()`` returns, one value at a time, until the channel is closed."},
    {"set_permission_callback", PALISK_FASTCALL(protocol_set_permission),
     "set_permission_callback($self, callback)\n--\n\nRegister the permission check callback."},
    {"set_hook_callback", PALISK_FASTCALL(protocol_set_hook),
     "set_hook_callback($self, callback)\n--\n\nRegister the hook dispatch callback."},
    {"set_mcp_callback", PALISK_FASTCALL(protocol_set_mcp),
     "set_mcp_callback($self, callback)\n--\n\nRegister the MCP tool request callback."},
    {"is_running", PALISK_METH(protocol_is_running), METH_NOARGS,
     "is_running($self)\n--\n\nWhether the protocol is currently running."},
    {"stop", PALISK_METH(protocol_stop), METH_NOARGS, "stop($self)\n--\n\nShut down the control protocol read/write loops."},
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST

PyType_Slot kProtocolSlots[] = {
    {Py_tp_doc, const_cast<char*>("NativeControlProtocol()\n--\n\nBidirectional control protocol handler.\n\n"
                                  "Reads JSON messages from agent stdout in a background task, classifies\n"
                                  "them as control requests or conversation messages, and routes accordingly.\n"
                                  "Control requests are dispatched to registered Python callbacks.")},
    {Py_tp_new, PALISK_SLOT(protocol_new)},
    {Py_tp_dealloc, PALISK_SLOT(protocol_dealloc)},
    {Py_tp_traverse, PALISK_SLOT(protocol_traverse)},
    {Py_tp_clear, PALISK_SLOT(protocol_clear)},
    {Py_tp_methods, kProtocolMethods},
    {0, nullptr},
};

PyTypeObject* g_protocol_type = nullptr;

}  // namespace

long control_waiting_receivers(PyObject* o) {
  if (!g_protocol_type || !py::is_instance(o, g_protocol_type))
    return py::arg_type_error("protocol", o, "NativeControlProtocol"), -1;
  const auto& p = self_of(o).protocol;
  return p ? control::waiting_receivers(*p) : 0;
}

int register_control(PyObject* module) {
  if (!py::register_str_record(module, kControlMessage)) return -1;
  if (!py::register_str_record(module, kControlResponse)) return -1;
  PyType_Spec spec = {"palisk_sdk._palisk_sdk.NativeControlProtocol", static_cast<int>(sizeof(py::Box<ControlObject>)),
                      0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, kProtocolSlots};
  g_protocol_type = py::add_type(module, &spec);
  return g_protocol_type ? 0 : -1;
}

}  // namespace palisk

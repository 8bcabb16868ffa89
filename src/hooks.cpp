// HookType and NativeHookDispatcher: Python hook callbacks kept in one priority-ordered list
// behind an async mutex, and the dispatch that threads a JSON context through the hooks of one
// type. A failing hook is skipped; nothing a hook does makes the dispatch fail.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "areas.hpp"
#include "core/records.hpp"
#include "py/bridge.hpp"
#include "py/enums.hpp"
#include "py/state.hpp"

namespace palisk {

namespace {

using py::Deliver;
using py::Handle;
using py::Ref;

struct RegisteredHook {
  Handle callback;
  std::int32_t priority = 0;
  HookType hook_type = HookType::PreToolUse;
};

// Always sorted by priority, ties in registration order.
using Hooks = std::vector<RegisteredHook>;
using HookPtr = py::SharedState<Hooks>;

HookPtr hooks_of(PyObject* self) { return py::state_of<Hooks>(self); }

// register() calls waiting for a dispatcher's lock, in every dispatcher (for the test hooks).
std::atomic<int> g_register_waits{0};

// ---------------------------------------------------------------- the Python object

PyObject* dispatcher_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  if (!py::parse_tuple("NativeHookDispatcher", args, kwargs, {}, 0, nullptr)) return nullptr;
  return py::box(tp, HookPtr());
}

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  return py::traverse_state<Hooks>(self, visit, arg, [](const RegisteredHook& h) { return h.callback.get(); });
}

// ---------------------------------------------------------------- dispatch

// Calls json.<fn>(arg). GIL; nullptr with the error set on failure.
Ref json_call(const char* fn, PyObject* arg) {
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref f = Ref::steal(PyObject_GetAttrString(json.get(), fn));
  if (!f) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(f.get(), arg, nullptr));
}

// A hook's result replaces the context unless it is None. False (error set) when the result
// cannot be written as JSON. GIL.
bool take_result(PyObject* result, std::string& context) {
  if (result == Py_None) return true;
  Ref text = json_call("dumps", result);
  if (!text) return false;
  auto s = py::utf8(text.get());
  if (!s) return false;
  context = std::move(*s);
  return true;
}

using ContextSender = rt::Oneshot<std::string>::Sender;

// Runs one hook on the loop's thread and sends the context it leaves: its result (returned, or
// from the awaitable it returned) replaces the context; a hook that fails leaves it unchanged.
// GIL, on the loop's thread.
void run_hook(PyObject* callback, std::string context, ContextSender tx) {
  Ref ctx = py::str(context);
  Ref arg = ctx ? json_call("loads", ctx.get()) : Ref();
  Ref result = arg ? Ref::steal(PyObject_CallFunctionObjArgs(callback, arg.get(), nullptr)) : Ref();
  if (!result) {
    PyErr_Clear();
    return tx.send(std::move(context));
  }
  Ref await = Ref::steal(PyObject_GetAttrString(result.get(), "__await__"));
  if (!await) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      take_result(result.get(), context);  // a plain result
    }
    PyErr_Clear();
    return tx.send(std::move(context));
  }
  py::UniqueFn<void(PyObject*)> on_done = [tx = std::move(tx), context](PyObject* fut) mutable {
    // fut is nullptr when the awaitable could not be started
    py::PyOutcome out = fut ? py::outcome_of(fut) : py::PyOutcome();
    if (out.ok() && out.value) take_result(out.value.get(), context);
    PyErr_Clear();
    tx.send(std::move(context));
  };
  if (!py::when_done(result.get(), on_done)) on_done(nullptr);
}

rt::awaitable<Deliver> run_dispatch(HookPtr state, std::shared_ptr<py::LoopQueue> queue, HookType type,
                                    std::string context) {
  // Held across every hook, awaits included: a dispatch sees one list from start to end. Each
  // job shares it, which keeps the hook's callback alive until the loop has called it, even if
  // this dispatch is cancelled first.
  auto guard = co_await state->mutex.lock();
  auto lease = std::make_shared<py::Lease<Hooks>>(state, std::move(guard));
  for (const RegisteredHook& hook : state->value) {
    if (hook.hook_type != type) continue;
    PyObject* callback = hook.callback.get();
    // Named: see "g++ 12 and co_await" in core/runtime.hpp.
    auto call = [lease, callback, context](ContextSender tx) mutable {
      run_hook(callback, std::move(context), std::move(tx));
    };
    std::optional<std::string> next = co_await py::on_loop<std::string>(queue, std::move(call));
    if (!next) co_return py::deliver_none();  // the loop is gone; nobody will read this
    context = std::move(*next);
  }
  lease.reset();
  co_return py::deliver_str(std::move(context));
}

// ---------------------------------------------------------------- methods

bool arg_hook_type(PyObject* o, HookType& out) {
  std::uint8_t v;
  if (!py::hook_type_enum.arg(o, "hook_type", v)) return false;
  out = static_cast<HookType>(v);
  return true;
}

PyObject* dispatcher_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  HookType type;
  std::int32_t priority = 0;
  if (!py::parse_fast("register", args, nargs, kwnames, {"hook_type", "callback", "priority"}, 2, a) ||
      !arg_hook_type(a[0], type) || (a[2] && !py::arg_i32(a[2], "priority", priority)))
    return nullptr;
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  return py::start_on(std::move(loop), [](HookPtr state, RegisteredHook hook) -> rt::awaitable<Deliver> {
    struct Counted {
      Counted() { g_register_waits.fetch_add(1); }
      ~Counted() { g_register_waits.fetch_sub(1); }
    };
    auto waiting = std::make_optional<Counted>();
    auto guard = co_await state->mutex.lock();
    waiting.reset();
    auto& hooks = state->value;
    hooks.push_back(std::move(hook));
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const RegisteredHook& x, const RegisteredHook& y) { return x.priority < y.priority; });
    co_return py::deliver_none();
  }(hooks_of(self), RegisteredHook{Handle::borrow(a[1]), priority, type}));
}

PyObject* dispatcher_clear_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  HookType type;
  if (!py::parse_fast("clear", args, nargs, kwnames, {"hook_type"}, 1, a) || !arg_hook_type(a[0], type))
    return nullptr;
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  return py::start_on(std::move(loop), [](HookPtr state, HookType type) -> rt::awaitable<Deliver> {
    auto guard = co_await state->mutex.lock();
    std::erase_if(state->value, [type](const RegisteredHook& h) { return h.hook_type == type; });
    co_return py::deliver_none();
  }(hooks_of(self), type));
}

PyObject* dispatcher_dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  HookType type;
  std::string context;
  if (!py::parse_fast("dispatch", args, nargs, kwnames, {"hook_type", "context_json"}, 2, a) ||
      !arg_hook_type(a[0], type) || !py::arg_str(a[1], "context_json", context))
    return nullptr;
  Ref loop = py::running_loop();
  if (!loop) return nullptr;
  auto queue = py::LoopQueue::of(loop.get());
  if (!queue) return nullptr;
  return py::start_on(std::move(loop), run_dispatch(hooks_of(self), std::move(queue), type, std::move(context)));
}


PyMethodDef dispatcher_methods[] = {
    {"register", PALISK_FASTCALL(dispatcher_register),
     "register($self, hook_type, callback, priority=0)\n--\n\nRegister a hook callback for the given hook type."},
    {"dispatch", PALISK_FASTCALL(dispatcher_dispatch),
     "dispatch($self, hook_type, context_json)\n--\n\nDispatch all hooks of the given type with the provided "
     "context.\n\nReturns the (possibly modified) context dict after all hooks run.\nHooks are invoked in priority "
     "order. A hook may return `None` to\npass the context through unchanged, or return a modified dict."},
    {"clear", PALISK_FASTCALL(dispatcher_clear_type), "clear($self, hook_type)\n--\n\nRemove all hooks of a given type."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_doc, const_cast<char*>("NativeHookDispatcher()\n--\n\nNative hook dispatcher exposed to Python.")},
    {Py_tp_new, PALISK_SLOT(dispatcher_new)},
    {Py_tp_dealloc, PALISK_SLOT(py::dealloc_state<Hooks>)},
    {Py_tp_traverse, PALISK_SLOT(dispatcher_traverse)},
    {Py_tp_clear, PALISK_SLOT(py::clear_state<Hooks>)},
    {Py_tp_methods, dispatcher_methods},
    {0, nullptr},
};

PyType_Spec dispatcher_spec = {"palisk_sdk._palisk_sdk.NativeHookDispatcher",
                               static_cast<int>(sizeof(py::Box<HookPtr>)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, dispatcher_slots};

}  // namespace

int hook_registers_waiting() { return g_register_waits.load(); }

int register_hooks(PyObject* module) {
  if (py::hook_type_enum.register_in(module) < 0) return -1;
  return py::add_type(module, &dispatcher_spec) ? 0 : -1;
}

}  // namespace palisk

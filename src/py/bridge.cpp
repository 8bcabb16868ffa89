// Futures created on the caller's loop and completed by jobs on that loop's queue; the lazy
// coroutine object; Python awaitables run on a loop for the runtime.
#include "py/bridge.hpp"

#include <unistd.h>

#include <system_error>

namespace palisk::py {

namespace {

// Interned names and asyncio functions, made once and kept for the life of the process.
struct Names {
  PyObject* create_future;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* done;
  PyObject* cancelled;
  PyObject* cancel;
  PyObject* add_done_callback;
  PyObject* exception;
  PyObject* result;
  PyObject* await_;
  PyObject* throw_;
  PyObject* get_running_loop;
  PyObject* ensure_future;
  PyObject* cancelled_error;
  bool ok;
};

const Names& names() {  // GIL
  static Names n = [] {
    Names n{};
    auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
    n.create_future = intern("create_future");
    n.set_result = intern("set_result");
    n.set_exception = intern("set_exception");
    n.done = intern("done");
    n.cancelled = intern("cancelled");
    n.cancel = intern("cancel");
    n.add_done_callback = intern("add_done_callback");
    n.exception = intern("exception");
    n.result = intern("result");
    n.await_ = intern("__await__");
    n.throw_ = intern("throw");
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio) {
      n.get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
      n.ensure_future = PyObject_GetAttrString(asyncio, "ensure_future");
      n.cancelled_error = PyObject_GetAttrString(asyncio, "CancelledError");
      Py_DECREF(asyncio);
    }
    n.ok = n.create_future && n.get_running_loop && n.ensure_future && n.cancelled_error && n.await_ && n.throw_;
    return n;
  }();
  if (!n.ok && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio bridge unavailable");
  return n;
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg = nullptr) {
  return Ref::steal(PyObject_CallMethodObjArgs(obj, name, arg, nullptr));
}

template <class T>
void capsule_delete(PyObject* cap) {
  delete static_cast<T*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
}

// Completes a pending future with what `d` makes. An error left set (the future refused) is
// reported by the queue that ran the job. GIL, on the loop's thread.
void complete(PyObject* fut, Deliver& d) {
  const Names& n = names();
  Ref value = Ref::steal(d());
  d = Deliver();  // release what it held (a lock, say) now
  if (value) {
    call_method(fut, n.set_result, value.get());
    return;
  }
  Ref exc = fetch_exception();
  if (!exc) {
    PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
    exc = fetch_exception();
  }
  call_method(fut, n.set_exception, exc.get());
}

// The completion job: the Deliver runs only for a future that is still pending, on the loop's
// thread, so work that takes something (an item from a queue) takes it only for a caller that
// still waits, and a cancellation racing with the result never loses the item.
void settle(PyObject* fut, Deliver& d) {
  Ref done = call_method(fut, names().done);
  if (!done || done.get() == Py_True) return;
  complete(fut, d);
}

// Shared between the coroutine's completion handler and the future's done callback.
struct TaskCtl {
  explicit TaskCtl(rt::Strand s) : strand(std::move(s)) {}
  rt::Strand strand;
  asio::cancellation_signal signal;
  bool finished = false;  // on the strand only
};

// Done callback of a bridged future: a cancelled future cancels the native work.
PyObject* on_future_done(PyObject* cap, PyObject* fut) {
  auto* ctl = static_cast<std::shared_ptr<TaskCtl>*>(PyCapsule_GetPointer(cap, "palisk.task"));
  if (!ctl) return nullptr;
  Ref c = call_method(fut, names().cancelled);
  if (!c) return nullptr;
  if (c.get() == Py_True) {
    auto keep = *ctl;
    asio::post(keep->strand, [keep] {
      if (!keep->finished) keep->signal.emit(asio::cancellation_type::all);
    });
  }
  return none();
}
PyMethodDef on_future_done_def = {"_palisk_on_done", PALISK_METH(on_future_done), METH_O, nullptr};

// Done callback of an armed future: a cancelled one tells whoever holds its Waker.
PyObject* on_armed_done(PyObject* cap, PyObject* fut) {
  auto* fn = static_cast<OnCancel*>(PyCapsule_GetPointer(cap, "palisk.armed"));
  if (!fn) return nullptr;
  Ref c = call_method(fut, names().cancelled);
  if (!c) return nullptr;
  if (c.get() == Py_True && *fn) {
    OnCancel once = std::move(*fn);
    once();
  }
  return none();
}
PyMethodDef on_armed_done_def = {"_palisk_on_armed_done", PALISK_METH(on_armed_done), METH_O, nullptr};

// A fresh future of `loop`, and the loop's job queue that completes it. GIL.
Ref new_future(PyObject* loop, std::shared_ptr<LoopQueue>& queue) {
  const Names& n = names();
  if (!n.ok) return {};
  queue = LoopQueue::of(loop);
  if (!queue) return {};
  return call_method(loop, n.create_future);
}

// A future of `loop` whose Waker `arm` hands on; nullptr without an error set when it declines.
// GIL, on the loop's thread.
PyObject* start_armed(const Ref& loop, Arm& arm) {
  const Names& n = names();
  std::shared_ptr<LoopQueue> queue;
  Ref fut = new_future(loop.get(), queue);
  if (!fut) return nullptr;
  std::optional<OnCancel> armed = arm(Waker(std::move(queue), Handle::borrow(fut.get())));
  if (!armed) return nullptr;
  OnCancel on_cancel = std::move(*armed);
  if (!on_cancel) return fut.release();
  auto* boxed = new OnCancel(std::move(on_cancel));
  Ref cap = Ref::steal(PyCapsule_New(boxed, "palisk.armed", capsule_delete<OnCancel>));
  if (!cap) {
    (*boxed)();  // nobody will wait: the armed side lets go
    delete boxed;
    return nullptr;
  }
  Ref cb = Ref::steal(PyCFunction_NewEx(&on_armed_done_def, cap.get(), nullptr));
  if (!cb || !call_method(fut.get(), n.add_done_callback, cb.get())) {
    if (*boxed) (*boxed)();
    return nullptr;
  }
  return fut.release();
}

// Finishes a bridged future from a runtime thread, without the GIL: the Deliver goes to the
// loop's queue.
struct Completion {
  std::shared_ptr<TaskCtl> ctl;
  std::shared_ptr<LoopQueue> queue;
  Handle fut;

  void operator()(std::exception_ptr ep, Deliver d) {
    ctl->finished = true;
    if (ep) {
      std::string what = "native task failed";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      d = [what]() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, what.c_str());
        return nullptr;
      };
    } else if (!d) {
      d = []() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
        return nullptr;
      };
    }
    auto q = std::move(queue);
    q->post([fut = std::move(fut), d = std::move(d)]() mutable { settle(fut.get(), d); });
  }
};

// ---- awaitables on a loop

using OnDone = UniqueFn<void(PyObject*)>;

PyObject* on_awaited_done(PyObject* cap, PyObject* fut) {
  auto* fn = static_cast<OnDone*>(PyCapsule_GetPointer(cap, "palisk.when_done"));
  if (!fn) return nullptr;
  if (*fn) {
    OnDone once = std::move(*fn);  // called once; what it holds goes with it
    once(fut);
  }
  if (PyErr_Occurred()) return nullptr;
  return none();
}
PyMethodDef on_awaited_done_def = {"_palisk_on_awaited", PALISK_METH(on_awaited_done), METH_O, nullptr};

// The outcome made of the current Python error. GIL.
PyOutcome current_failure() {
  PyOutcome out;
  out.exception = Handle::from(fetch_exception());
  return out;
}

// Sends the outcome of the awaited task; called with nullptr when the awaitable could not be
// started (the Python error is set).
OnDone send_outcome(rt::Oneshot<PyOutcome>::Sender tx) {
  return [tx = std::move(tx)](PyObject* fut) mutable { tx.send(fut ? outcome_of(fut) : current_failure()); };
}

// ---- the lazy coroutine object

struct LazyState {
  enum class Stage : std::uint8_t { Fresh, Waiting, Finished };
  // An object try_now and delegate use (see start_lazy_or): first, so that it goes last.
  Ref held;
  Stage stage = Stage::Fresh;
  Ref loop;
  UniqueFn<std::optional<Deliver>()> try_now;
  UniqueFn<rt::awaitable<Deliver>()> make_work;
  Arm arm;  // instead of make_work
  // Instead of make_work: a Python awaitable to wait on. Kept until the wait ends, with what it
  // holds (see start_lazy_or).
  UniqueFn<Ref()> delegate;
  bool delegated = false;  // `inner` is the delegate's iterator, not a future's
  Ref fut;    // while waiting: the future of the native work
  Ref inner;  // while waiting: fut.__await__(), or the delegate's awaitable's __await__()
};

PyTypeObject* g_lazy_type = nullptr;
constexpr const char* kTakeCapsule = "palisk.take";

LazyState& lazy(PyObject* o) { return unbox<LazyState>(o); }

// Leaves the current stage for good. A future that is not done yet is cancelled: that stops the
// native work and keeps its Deliver from ever running. Keeps the Python error that is set.
void lazy_finish(LazyState& s) {
  s.stage = LazyState::Stage::Finished;
  s.try_now = {};
  s.make_work = {};
  s.arm = {};
  Ref loop = std::move(s.loop);
  Ref fut = std::move(s.fut);
  Ref inner = std::move(s.inner);
  UniqueFn<Ref()> delegate = std::move(s.delegate);
  if (!fut && !(s.delegated && inner)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!fut) {
    // Closed (or dropped) while it waits on the delegate's awaitable: that is closed too, as a
    // coroutine closes what it awaits. One that has ended already takes no notice.
    s.delegated = false;
    Ref closed = Ref::steal(PyObject_CallMethod(inner.get(), "close", nullptr));
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  Ref done = call_method(fut.get(), names().done);
  if (done && done.get() == Py_False) {
    call_method(fut.get(), names().cancel);
  } else if (done) {
    // A Take nobody will run gives back what it holds now, not when the future is collected.
    Ref result = call_method(fut.get(), names().result);
    if (result && PyCapsule_IsValid(result.get(), kTakeCapsule))
      *static_cast<Take*>(PyCapsule_GetPointer(result.get(), kTakeCapsule)) = Take();
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void set_stop_iteration(PyObject* value) {
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr));
  if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
}

// Starts waiting: runs try_now() and, if nothing is ready, starts the work and begins to wait
// on its future (Stage::Waiting). PYGEN_RETURN with `*result` when try_now() delivered.
PySendResult lazy_begin(LazyState& s, PyObject** result) {
  using Stage = LazyState::Stage;
  s.stage = Stage::Finished;  // a step made from inside try_now() or the Deliver finds it used
  std::optional<Deliver> d;
  if (s.try_now) d = s.try_now();
  if (d) {
    lazy_finish(s);
    PyObject* v = (*d)();
    if (!v) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
      return PYGEN_ERROR;
    }
    *result = v;
    return PYGEN_RETURN;
  }
  if (s.delegate) {
    Ref awaitable = s.delegate();
    s.try_now = {};
    if (awaitable) s.inner = call_method(awaitable.get(), names().await_);
    if (!s.inner) {
      lazy_finish(s);
      return PYGEN_ERROR;
    }
    s.delegated = true;
    s.stage = Stage::Waiting;
    return PYGEN_NEXT;  // the caller's step goes on into `inner`
  }
  if (!s.make_work && !s.arm) {
    lazy_finish(s);
    PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
    return PYGEN_ERROR;
  }
  if (!s.loop) s.loop = running_loop();
  if (!s.loop) {
    lazy_finish(s);
    return PYGEN_ERROR;
  }
  Ref fut;
  if (s.arm) {
    fut = Ref::steal(start_armed(s.loop, s.arm));
    if (!fut && !PyErr_Occurred()) {
      if (s.make_work) {
        fut = Ref::steal(start_on(s.loop, s.make_work()));
      } else {
        PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
      }
    }
  } else {
    fut = Ref::steal(start_on(s.loop, s.make_work()));
  }
  if (!fut) {
    lazy_finish(s);
    return PYGEN_ERROR;
  }
  s.fut = fut;
  s.inner = call_method(fut.get(), names().await_);
  s.stage = Stage::Waiting;
  if (!s.inner) {
    lazy_finish(s);
    return PYGEN_ERROR;
  }
  return PYGEN_NEXT;
}

// One step: the first begins to wait (lazy_begin); later ones are forwarded to the future's
// iterator. A future that ends with a Take (deliver_on_resume) is taken from here, in this step.
PySendResult lazy_send(PyObject* self, PyObject* arg, PyObject** result) {
  using Stage = LazyState::Stage;
  LazyState& s = lazy(self);
  *result = nullptr;
  if (s.stage == Stage::Fresh) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    PySendResult r = lazy_begin(s, result);
    if (r != PYGEN_NEXT) return r;
  }
  while (s.stage == Stage::Waiting) {
    Ref inner = s.inner;  // the step may run code that finishes this object
    PySendResult r = PyIter_Send(inner.get(), arg, result);
    if (s.stage != Stage::Waiting) return r;
    if (r == PYGEN_NEXT) return r;
    if (r == PYGEN_ERROR || !PyCapsule_IsValid(*result, kTakeCapsule)) {
      s.delegated = false;  // it has ended: nothing to close
      lazy_finish(s);
      return r;
    }
    Ref cap = Ref::steal(*result);
    *result = nullptr;
    auto* take = static_cast<Take*>(PyCapsule_GetPointer(cap.get(), kTakeCapsule));
    Take once = std::move(*take);
    s.fut = Ref();
    s.inner = Ref();
    s.stage = Stage::Finished;
    bool again = false;
    PyObject* v = once ? once(again) : nullptr;
    if (v) {
      lazy_finish(s);
      *result = v;
      return PYGEN_RETURN;
    }
    if (!again || PyErr_Occurred()) {
      lazy_finish(s);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "native task produced no result");
      return PYGEN_ERROR;
    }
    // Someone else took it first: wait again, from the start.
    r = lazy_begin(s, result);
    if (r != PYGEN_NEXT) return r;
    arg = Py_None;
  }
  if (s.stage == Stage::Waiting) return PYGEN_NEXT;  // not reached
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return PYGEN_ERROR;
}

PyObject* lazy_step_result(PySendResult r, PyObject* result) {
  if (r == PYGEN_NEXT) return result;
  if (r == PYGEN_RETURN) {
    set_stop_iteration(result);
    Py_DECREF(result);
  }
  return nullptr;
}

PyObject* lazy_send_method(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult r = lazy_send(self, arg, &result);
  return lazy_step_result(r, result);
}

PyObject* lazy_next(PyObject* self) { return lazy_send_method(self, Py_None); }

// Raises what throw(type[, value[, traceback]]) was given, as a generator would.
PyObject* raise_thrown(PyObject* args) {
  PyObject *typ, *val = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
  Ref exc;
  if (PyExceptionClass_Check(typ)) {
    if (val && PyObject_IsInstance(val, typ) == 1) exc = Ref::borrow(val);
    else if (!val || val == Py_None) exc = Ref::steal(PyObject_CallNoArgs(typ));
    else if (PyTuple_Check(val)) exc = Ref::steal(PyObject_CallObject(typ, val));
    else exc = Ref::steal(PyObject_CallFunctionObjArgs(typ, val, nullptr));
    if (!exc) return nullptr;
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Ref::borrow(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 type_name(typ).c_str());
    return nullptr;
  }
  if (tb && tb != Py_None && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
  restore_exception(exc.get());
  return nullptr;
}

PyObject* lazy_throw(PyObject* self, PyObject* args) {
  LazyState& s = lazy(self);
  if (s.stage == LazyState::Stage::Waiting) {
    Ref inner = s.inner;
    Ref throw_fn = Ref::steal(PyObject_GetAttr(inner.get(), names().throw_));
    PyObject* r = throw_fn ? PyObject_CallObject(throw_fn.get(), args) : nullptr;
    if (!r && s.stage == LazyState::Stage::Waiting) {
      s.delegated = false;  // it has ended: nothing to close
      lazy_finish(s);
    }
    return r;
  }
  // Thrown in before the first step (a task cancelled before it ran): nothing was taken, and
  // nothing will be.
  lazy_finish(s);
  return raise_thrown(args);
}

PyObject* lazy_close(PyObject* self, PyObject*) {
  lazy_finish(lazy(self));
  return none();
}

PyObject* lazy_await(PyObject* self) { return Py_NewRef(self); }

int lazy_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  LazyState& s = lazy(self);
  Py_VISIT(s.loop.get());
  Py_VISIT(s.fut.get());
  Py_VISIT(s.inner.get());
  Py_VISIT(s.held.get());
  return 0;
}

int lazy_clear(PyObject* self) {
  LazyState& s = lazy(self);
  s.stage = LazyState::Stage::Finished;
  s.try_now = {};
  s.delegate = {};
  Ref loop = std::move(s.loop), fut = std::move(s.fut), inner = std::move(s.inner), held = std::move(s.held);
  return 0;
}

void lazy_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  LazyState& s = lazy(self);
  if (s.stage == LazyState::Stage::Waiting) lazy_finish(s);  // dropped while waiting: the work stops
  s.~LazyState();
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

PyMethodDef lazy_methods[] = {
    {"send", PALISK_METH(lazy_send_method), METH_O, "send(value)\n--\n\nSend a value into the awaitable."},
    {"throw", PALISK_METH(lazy_throw), METH_VARARGS, "throw(typ[, val[, tb]])\n--\n\nRaise an exception in the awaitable."},
    {"close", PALISK_METH(lazy_close), METH_NOARGS, "close()\n--\n\nClose the awaitable; work not yet done is cancelled."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lazy_slots[] = {
    {Py_tp_doc, const_cast<char*>("The awaitable of a native call.")},
    {Py_tp_new, PALISK_SLOT(no_constructor)},
    {Py_tp_dealloc, PALISK_SLOT(lazy_dealloc)},
    {Py_tp_traverse, PALISK_SLOT(lazy_traverse)},
    {Py_tp_clear, PALISK_SLOT(lazy_clear)},
    {Py_tp_iternext, PALISK_SLOT(lazy_next)},
    {Py_tp_methods, lazy_methods},
    {Py_am_await, PALISK_SLOT(lazy_await)},
    {Py_am_send, PALISK_SLOT(lazy_send)},
    {0, nullptr},
};

PyType_Spec lazy_spec = {"palisk_sdk._palisk_sdk.NativeAwaitable", static_cast<int>(sizeof(Box<LazyState>)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, lazy_slots};

// ---- the batch iterator

// The iterator: the list being handed out, and how the next one is awaited.
struct BatchIter {
  Ref fetch;             // fetch() gives the awaitable of the next list
  Ref batch;             // the list being handed out (null once it is)
  Py_ssize_t next = 0;   // its first item not handed out
  bool waiting = false;  // a step waits on fetch()'s awaitable
  bool ended = false;    // an empty list came: the end, for good
  // The last step made: handed out again for the next __anext__() once nothing else holds it
  // (the usual `async for`), so that a value at hand costs no allocation either. A finished step
  // lets go of the iterator, so the two make no cycle.
  Ref spare;
};

// One __anext__() awaitable. An item at hand is its result in its first step, with no coroutine,
// task or future; otherwise the step awaits fetch()'s awaitable in its place, passing on every
// step, throw() and close() to it.
struct BatchStep {
  Ref iter;     // until the step is done
  Ref pending;  // while waiting: the __await__() iterator of fetch()'s awaitable
  bool done = false;
  bool closing = false;  // aclose()'s awaitable: done at once
};

PyTypeObject* g_batch_iter_type = nullptr;
PyTypeObject* g_batch_step_type = nullptr;

// An item (PYGEN_RETURN) or the end (PYGEN_ERROR, StopAsyncIteration); false when a list must
// be awaited first.
bool batch_take(BatchIter& it, PyObject** result, PySendResult& r) {
  if (it.ended) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    r = PYGEN_ERROR;
    return true;
  }
  if (!it.batch) return false;
  PyObject* item = PyList_GetItem(it.batch.get(), it.next++);  // borrowed; the list is never empty
  Py_XINCREF(item);
  if (it.next >= PyList_Size(it.batch.get())) it.batch = Ref();
  *result = item;
  r = item ? PYGEN_RETURN : PYGEN_ERROR;
  return true;
}

// The awaited list came (PYGEN_RETURN, `got` its reference) or the wait failed (PYGEN_ERROR,
// its error set): the step is over, and so is the iterator's wait.
PySendResult batch_step_finish(BatchStep& s, PySendResult r, PyObject* got, PyObject** result) {
  Ref iter = std::move(s.iter), pending = std::move(s.pending);
  BatchIter& it = unbox<BatchIter>(iter.get());
  it.waiting = false;
  s.done = true;
  if (r != PYGEN_RETURN) return PYGEN_ERROR;
  Ref list = Ref::steal(got);
  if (!PyList_Check(list.get())) {
    PyErr_Format(PyExc_TypeError, "the awaited batch is a '%s', not a list", type_name(list.get()).c_str());
    return PYGEN_ERROR;
  }
  if (PyList_Size(list.get()) == 0) {
    it.ended = true;
  } else {
    it.batch = std::move(list);
    it.next = 0;
  }
  batch_take(it, result, r);
  return r;
}

PySendResult batch_step_send(PyObject* self, PyObject* arg, PyObject** result) {
  BatchStep& s = unbox<BatchStep>(self);
  if (s.done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/aclose()");
    return PYGEN_ERROR;
  }
  if (!s.pending) {
    Ref iter = std::move(s.iter);  // back only if the step waits
    BatchIter& it = unbox<BatchIter>(iter.get());
    s.done = true;
    if (s.closing) {
      *result = none();
      return PYGEN_RETURN;
    }
    if (it.waiting) {
      PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
      return PYGEN_ERROR;
    }
    PySendResult r;
    if (batch_take(it, result, r)) return r;
    Ref awaitable = Ref::steal(PyObject_CallNoArgs(it.fetch.get()));
    Ref inner = awaitable ? Ref::steal(PyObject_CallMethod(awaitable.get(), "__await__", nullptr)) : Ref();
    if (!inner) return PYGEN_ERROR;
    s.done = false;
    s.iter = std::move(iter);
    s.pending = std::move(inner);
    it.waiting = true;
    arg = Py_None;
  }
  PyObject* got = nullptr;
  Ref pending = s.pending;  // kept through the step, which may run code that drops the step's
  PySendResult r = PyIter_Send(pending.get(), arg, &got);
  if (r == PYGEN_NEXT) {
    *result = got;
    return r;
  }
  return batch_step_finish(s, r, got, result);
}

PyObject* batch_step_send_method(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  return lazy_step_result(batch_step_send(self, arg, &result), result);
}

PyObject* batch_step_next(PyObject* self) { return batch_step_send_method(self, Py_None); }

PyObject* batch_step_throw(PyObject* self, PyObject* args) {
  BatchStep& s = unbox<BatchStep>(self);
  if (!s.pending) {
    s.done = true;
    s.iter = Ref();
    return raise_thrown(args);
  }
  Ref pending = s.pending;
  Ref throw_fn = Ref::steal(PyObject_GetAttr(pending.get(), names().throw_));
  PyObject* yielded = throw_fn ? PyObject_CallObject(throw_fn.get(), args) : nullptr;
  if (yielded) return yielded;
  // The wait is over: it returned its list (StopIteration) or raised.
  PyObject* got = nullptr;
  PySendResult r = PYGEN_ERROR;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    Ref stop = fetch_exception();
    got = PyObject_GetAttrString(stop.get(), "value");
    if (got) r = PYGEN_RETURN;
  }
  PyObject* result = nullptr;
  return lazy_step_result(batch_step_finish(s, r, got, &result), result);
}

PyObject* batch_step_close(PyObject* self, PyObject*) {
  BatchStep& s = unbox<BatchStep>(self);
  s.done = true;
  Ref iter = std::move(s.iter), pending = std::move(s.pending);
  if (!pending) return none();
  unbox<BatchIter>(iter.get()).waiting = false;
  return PyObject_CallMethod(pending.get(), "close", nullptr);
}

PyObject* batch_self(PyObject* self) { return Py_NewRef(self); }

int batch_step_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  BatchStep& s = unbox<BatchStep>(self);
  Py_VISIT(s.iter.get());
  Py_VISIT(s.pending.get());
  return 0;
}

int batch_step_clear(PyObject* self) {
  BatchStep& s = unbox<BatchStep>(self);
  s.done = true;
  if (s.pending && s.iter) unbox<BatchIter>(s.iter.get()).waiting = false;  // the wait is dropped
  Ref pending = std::move(s.pending), iter = std::move(s.iter);
  return 0;
}

template <class T, int (*clear)(PyObject*)>
void batch_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  unbox<T>(self).~T();
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

PyMethodDef batch_step_methods[] = {
    {"send", PALISK_METH(batch_step_send_method), METH_O, "send(value)\n--\n\nSend a value into the awaitable."},
    {"throw", PALISK_METH(batch_step_throw), METH_VARARGS, "throw(typ[, val[, tb]])\n--\n\nRaise an exception in the awaitable."},
    {"close", PALISK_METH(batch_step_close), METH_NOARGS, "close()\n--\n\nClose the awaitable; a wait under way ends."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_step_slots[] = {
    {Py_tp_doc, const_cast<char*>("The awaitable of one step of a batch iterator.")},
    {Py_tp_new, PALISK_SLOT(no_constructor)},
    {Py_tp_dealloc, PALISK_SLOT((batch_dealloc<BatchStep, batch_step_clear>))},
    {Py_tp_traverse, PALISK_SLOT(batch_step_traverse)},
    {Py_tp_clear, PALISK_SLOT(batch_step_clear)},
    {Py_tp_iter, PALISK_SLOT(batch_self)},
    {Py_tp_iternext, PALISK_SLOT(batch_step_next)},
    {Py_tp_methods, batch_step_methods},
    {Py_am_await, PALISK_SLOT(batch_self)},
    {Py_am_send, PALISK_SLOT(batch_step_send)},
    {0, nullptr},
};

PyType_Spec batch_step_spec = {"palisk_sdk._palisk_sdk.NativeBatchStep", static_cast<int>(sizeof(Box<BatchStep>)),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                               batch_step_slots};

PyObject* batch_step(PyObject* iter, bool closing) {
  return box_with<BatchStep>(g_batch_step_type, [&](BatchStep& s) {
    s.iter = Ref::borrow(iter);
    s.closing = closing;
  });
}

PyObject* batch_iter_anext(PyObject* self) {
  BatchIter& it = unbox<BatchIter>(self);
  if (it.spare && Py_REFCNT(it.spare.get()) == 1) {
    BatchStep& s = unbox<BatchStep>(it.spare.get());
    if (s.done && !s.pending && !s.iter) {
      s = BatchStep();
      s.iter = Ref::borrow(self);
      return it.spare.new_ref();
    }
  }
  PyObject* step = batch_step(self, false);
  if (step) it.spare = Ref::borrow(step);
  return step;
}

// Ends the iteration: later steps raise StopAsyncIteration (a wait under way still ends as it
// would). As an async generator's aclose(), it returns an awaitable.
PyObject* batch_iter_aclose(PyObject* self, PyObject*) {
  BatchIter& it = unbox<BatchIter>(self);
  it.ended = true;
  it.batch = Ref();
  return batch_step(self, true);
}

int batch_iter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  BatchIter& it = unbox<BatchIter>(self);
  Py_VISIT(it.fetch.get());
  Py_VISIT(it.batch.get());
  Py_VISIT(it.spare.get());
  return 0;
}

int batch_iter_clear(PyObject* self) {
  BatchIter& it = unbox<BatchIter>(self);
  Ref fetch = std::move(it.fetch), batch = std::move(it.batch), spare = std::move(it.spare);
  it.ended = true;
  return 0;
}

PyMethodDef batch_iter_methods[] = {
    {"aclose", PALISK_METH(batch_iter_aclose), METH_NOARGS, "aclose()\n--\n\nEnd the iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over the items of awaited batches.")},
    {Py_tp_new, PALISK_SLOT(no_constructor)},
    {Py_tp_dealloc, PALISK_SLOT((batch_dealloc<BatchIter, batch_iter_clear>))},
    {Py_tp_traverse, PALISK_SLOT(batch_iter_traverse)},
    {Py_tp_clear, PALISK_SLOT(batch_iter_clear)},
    {Py_tp_methods, batch_iter_methods},
    {Py_am_aiter, PALISK_SLOT(batch_self)},
    {Py_am_anext, PALISK_SLOT(batch_iter_anext)},
    {0, nullptr},
};

PyType_Spec batch_iter_spec = {"palisk_sdk._palisk_sdk.NativeBatchIterator", static_cast<int>(sizeof(Box<BatchIter>)),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                               batch_iter_slots};

}  // namespace

Deliver deliver_none() {
  return [] { return none(); };
}
Deliver deliver_error(PaliskError e) {
  return [e = std::move(e)]() -> PyObject* { return raise(e); };
}
Deliver deliver_exception(Handle exc) {
  return [exc = std::move(exc)]() -> PyObject* {
    if (exc) restore_exception(exc.get());
    else PyErr_SetString(PyExc_RuntimeError, "unknown error");
    return nullptr;
  };
}
Deliver deliver_str(std::string s) {
  return [s = std::move(s)] { return str(s).release(); };
}
Deliver deliver_bool(bool b) {
  return [b] { return boolean(b).release(); };
}

Ref running_loop() {
  const Names& n = names();
  if (!n.ok) return {};
  drain_deferred();
  return Ref::steal(PyObject_CallNoArgs(n.get_running_loop));
}

PyObject* completed_future(PyObject* loop, Deliver d) {
  const Names& n = names();
  Ref fut = call_method(loop, n.create_future);
  if (!fut) return nullptr;
  complete(fut.get(), d);
  if (PyErr_Occurred()) return nullptr;
  return fut.release();
}

PyObject* start_on(Ref loop, rt::awaitable<Deliver> work) {
  const Names& n = names();
  std::shared_ptr<LoopQueue> queue;
  Ref fut = new_future(loop.get(), queue);
  if (!fut) return nullptr;
  auto ctl = std::make_shared<TaskCtl>(rt::new_strand());
  Ref cap = Ref::steal(PyCapsule_New(new std::shared_ptr<TaskCtl>(ctl), "palisk.task",
                                     capsule_delete<std::shared_ptr<TaskCtl>>));
  if (!cap) return nullptr;
  Ref cb = Ref::steal(PyCFunction_NewEx(&on_future_done_def, cap.get(), nullptr));
  if (!cb) return nullptr;
  if (!call_method(fut.get(), n.add_done_callback, cb.get())) return nullptr;
  auto strand = ctl->strand;
  auto slot = ctl->signal.slot();
  asio::co_spawn(strand, std::move(work),
                 asio::bind_cancellation_slot(slot, Completion{ctl, std::move(queue), Handle::borrow(fut.get())}));
  return fut.release();
}

PyObject* start(rt::awaitable<Deliver> work) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  return start_on(std::move(loop), std::move(work));
}

namespace {
struct Watched {
  std::shared_ptr<LoopQueue> queue;
  int fd = -1;
  ~Watched() {
    if (fd >= 0) ::close(fd);
  }
  bool armed() const { return fd >= 0 && queue && !queue->closed() && !queue->inherited(); }
  // Lets go of the loop's reader, then of the descriptor. GIL, on the loop's thread.
  void stop() {
    if (fd < 0) return;
    if (armed()) {
      Ref n = Ref::steal(PyLong_FromLong(fd));
      if (!n || !Ref::steal(PyObject_CallMethod(queue->loop(), "remove_reader", "O", n.get()))) PyErr_Clear();
    }
    ::close(std::exchange(fd, -1));
  }
};
constexpr const char* kWatchCapsule = "palisk.watch";

Watched* watched(PyObject* cap) {
  return cap ? static_cast<Watched*>(PyCapsule_GetPointer(cap, kWatchCapsule)) : nullptr;
}

PyObject* on_readable(PyObject* cap, PyObject*) {
  if (Watched* w = watched(cap)) w->stop();
  return none();
}
PyMethodDef on_readable_def = {"_palisk_on_readable", PALISK_METH(on_readable), METH_NOARGS, nullptr};
}  // namespace

void ReadableWatch::arm(const std::shared_ptr<LoopQueue>& queue, int fd) {
  auto* w = new Watched{queue, fd};
  Ref cap = Ref::steal(PyCapsule_New(w, kWatchCapsule, capsule_delete<Watched>));
  if (!cap) {
    delete w;
    PyErr_Clear();
    return;
  }
  Ref cb = Ref::steal(PyCFunction_NewEx(&on_readable_def, cap.get(), nullptr));
  Ref n = Ref::steal(PyLong_FromLong(fd));
  if (!cb || !n || !Ref::steal(PyObject_CallMethod(queue->loop(), "add_reader", "OO", n.get(), cb.get()))) {
    PyErr_Clear();
    return;  // the capsule closes the descriptor as it goes
  }
  end();
  cap_ = Handle::from(std::move(cap));
}

bool ReadableWatch::armed_on(const std::shared_ptr<LoopQueue>& queue) const {
  Watched* w = watched(cap_.get());
  return w && w->queue == queue && w->armed();
}

void ReadableWatch::end() {
  if (!cap_) return;
  Watched* w = gil_held() ? watched(cap_.get()) : nullptr;
  if (w && w->armed()) {
    // Only the loop's own thread may take its reader away.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref running = Ref::steal(PyObject_CallNoArgs(names().get_running_loop));
    if (running.get() == w->queue->loop()) w->stop();
    PyErr_Restore(type, value, tb);
  }
  cap_ = Handle();
}

void Waker::operator()(Deliver d) {
  auto q = std::move(queue_);
  if (!q) return;
  q->post([fut = std::move(fut_), d = std::move(d)]() mutable { settle(fut.get(), d); });
}

namespace {
// A lazy awaitable, its parts set in place by fill(LazyState&).
template <class Fill>
PyObject* lazy_of(Fill&& fill) {
  if (!g_lazy_type) {
    PyErr_SetString(PyExc_RuntimeError, "asyncio bridge unavailable");
    return nullptr;
  }
  return box_with<LazyState>(g_lazy_type, std::forward<Fill>(fill));
}
}  // namespace

PyObject* start_lazy_armed(Ref loop, UniqueFn<std::optional<Deliver>()> try_now, Arm arm,
                           UniqueFn<rt::awaitable<Deliver>()> make_work, Ref held) {
  return lazy_of([&](LazyState& s) {
    s.held = std::move(held);
    s.loop = std::move(loop);
    s.try_now = std::move(try_now);
    s.arm = std::move(arm);
    s.make_work = std::move(make_work);
  });
}

Deliver deliver_on_resume(Take take) {
  return [take = std::move(take)]() mutable -> PyObject* {
    auto* boxed = new Take(std::move(take));
    PyObject* cap = PyCapsule_New(boxed, kTakeCapsule, capsule_delete<Take>);
    if (!cap) delete boxed;
    return cap;
  };
}

PyObject* start_lazy_or(Ref held, UniqueFn<std::optional<Deliver>()> try_now, UniqueFn<Ref()> delegate) {
  return lazy_of([&](LazyState& s) {
    s.held = std::move(held);
    s.try_now = std::move(try_now);
    s.delegate = std::move(delegate);
  });
}

PyObject* start_lazy(Ref loop, UniqueFn<std::optional<Deliver>()> try_now,
                     UniqueFn<rt::awaitable<Deliver>()> make_work) {
  return start_lazy_armed(std::move(loop), std::move(try_now), Arm(), std::move(make_work));
}

PyOutcome outcome_of(PyObject* fut) {
  const Names& n = names();
  PyOutcome out;
  Ref c = call_method(fut, n.cancelled);
  if (c && c.get() == Py_True) {
    out.exception = Handle::from(Ref::steal(PyObject_CallNoArgs(n.cancelled_error)));
  } else if (c) {
    Ref e = call_method(fut, n.exception);
    if (e && e.get() != Py_None) {
      out.exception = Handle::from(std::move(e));
    } else if (e) {
      Ref v = call_method(fut, n.result);
      if (v) out.value = Handle::from(std::move(v));
    }
  }
  if (!out.exception && !out.value) out.exception = Handle::from(fetch_exception());
  return out;
}

bool when_done(PyObject* awaitable, UniqueFn<void(PyObject*)>& on_done) {
  const Names& n = names();
  if (!n.ok) return false;
  Ref fut = Ref::steal(PyObject_CallFunctionObjArgs(n.ensure_future, awaitable, nullptr));
  if (!fut) return false;
  auto* held = new OnDone();
  Ref cap = Ref::steal(PyCapsule_New(held, "palisk.when_done", capsule_delete<OnDone>));
  if (!cap) {
    delete held;
    return false;
  }
  Ref cb = Ref::steal(PyCFunction_NewEx(&on_awaited_done_def, cap.get(), nullptr));
  if (!cb) return false;
  *held = std::move(on_done);
  if (!call_method(fut.get(), n.add_done_callback, cb.get())) {
    on_done = std::move(*held);
    return false;
  }
  return true;
}

std::optional<OutcomeReceiver> watch(PyObject* awaitable) {
  auto [tx, rx] = rt::Oneshot<PyOutcome>::make();
  OnDone on_done = send_outcome(std::move(tx));
  if (!when_done(awaitable, on_done)) return std::nullopt;
  return std::move(rx);
}

std::optional<OutcomeReceiver> schedule_on_loop(PyObject* loop, PyObject* awaitable) {
  auto queue = LoopQueue::of(loop);
  if (!queue) return std::nullopt;
  auto [tx, rx] = rt::Oneshot<PyOutcome>::make();
  queue->post([aw = Handle::borrow(awaitable), on_done = send_outcome(std::move(tx))]() mutable {
    if (!when_done(aw.get(), on_done)) on_done(nullptr);
  });
  return std::move(rx);
}

rt::awaitable<PyOutcome> await_outcome(OutcomeReceiver rx) {
  std::optional<PyOutcome> out = co_await rx.receive();
  if (out) co_return std::move(*out);
  PyOutcome lost;
  lost.lost = true;
  co_return lost;
}

Deliver deliver_failure(PyOutcome out) {
  if (out.exception) return deliver_exception(std::move(out.exception));
  return []() -> PyObject* {
    PyErr_SetString(PyExc_RuntimeError, "event loop closed before the awaitable ran");
    return nullptr;
  };
}

PyObject* batch_iterator(Ref fetch) {
  return box_with<BatchIter>(g_batch_iter_type, [&](BatchIter& it) { it.fetch = std::move(fetch); });
}

int register_bridge(PyObject* module) {
  // Kept for the life of the process.
  for (auto [slot, spec] : {std::pair{&g_lazy_type, &lazy_spec}, std::pair{&g_batch_iter_type, &batch_iter_spec},
                            std::pair{&g_batch_step_type, &batch_step_spec}}) {
    *slot = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
    if (!*slot) return -1;
  }
  return 0;
}

}  // namespace palisk::py

// The registration step of each Python-facing area, called by the module initialiser in this
// order. Each adds its classes to the module and returns 0, or -1 with a Python error set (the
// first class that fails stops the step).
#pragma once

#include "py/py.hpp"

namespace palisk {

// Capabilities, MessageRole, ContentType, ContentBlock, Message, UpdateKind, SessionUpdate,
// ClientConfig, ToolDefinition, PermissionRequest, PermissionResponse, ResultMessage, StreamEvent.
int register_types(PyObject* module);
// ControlMessage, ControlResponse, NativeControlProtocol.
int register_control(PyObject* module);
// NativeClient.
int register_client(PyObject* module);
// NativeToolRegistry.
int register_tools(PyObject* module);
// HookType, NativeHookDispatcher.
int register_hooks(PyObject* module);
// ProxyConfig, NativeProxyChain.
int register_proxy(PyObject* module);
// Read-only counts for the `_testing` namespace: -1 with a TypeError set when `o` is not of the
// class named.
// recv_message() calls of a NativeControlProtocol waiting on its current conversation queue.
long control_waiting_receivers(PyObject* o);
// recv_update() calls of a NativeClient waiting on its current update queue.
long client_waiting_readers(PyObject* o);
// Updates waiting in a NativeClient's current update queue (-1: a reader holds it).
long client_queued_updates(PyObject* o);
// Updates the client's current connection dropped as late ones of an ended turn; -1 (error set)
// when `o` is not a NativeClient.
long long client_late_dropped(PyObject* o);
// register() calls waiting for the lock of a NativeHookDispatcher (of any).
int hook_registers_waiting();

// The private `_testing` namespace (internal; used by the test suite only).
int register_testing(PyObject* module);

}  // namespace palisk

// Display texts and class names of the error kinds.
#include "core/error.hpp"

#include <cstring>

namespace palisk {

namespace {
struct KindInfo {
  const char* class_name;
  const char* prefix;
};
// Indexed by an ErrorKind's integer value, so the rows must keep the enum's order; kErrorKindCount
// sets the size.
constexpr KindInfo kKinds[kErrorKindCount] = {
    {"ConnectionError", "connection error: "},
    {"SessionError", "session error: "},
    {"TransportError", "transport error: "},
    {"ProtocolError", "protocol error: "},
    {"ToolError", "tool error: "},
    {"HookError", "hook error: "},
    {"ProxyError", "proxy error: "},
    {"TimeoutError", "timeout: "},
    {"PermissionError", "permission denied: "},
    {"CancelledError", ""},
    {"PaliskError", ""},
};
}  // namespace

const char* PaliskError::class_name(ErrorKind kind) {
  return kKinds[static_cast<int>(kind)].class_name;
}

// Cancelled shows only "cancelled", without its message. Other kinds join prefix and message: a
// TimeoutError with "no answer" reads "timeout: no answer", while an empty prefix leaves the
// message alone.
std::string PaliskError::display() const {
  if (kind_ == ErrorKind::Cancelled) return "cancelled";
  return kKinds[static_cast<int>(kind_)].prefix + message_;
}

// Gives nullptr for None and for any value outside the named cases.
const char* reason_name(Reason r) {
  switch (r) {
    case Reason::None: return nullptr;
    case Reason::ToolNotFound: return "tool_not_found";
    case Reason::Unanswered: return "unanswered";
  }
  return nullptr;
}

// On Linux, err 9 gives "Bad file descriptor (os error 9)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace palisk

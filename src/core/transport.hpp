// The agent subprocess: spawned with posix_spawnp (program looked up on the host's PATH,
// working directory, inherited environment plus overrides, piped stdin/stdout/stderr, a process
// group of its own). Its stderr is read by the client (its end kept for error messages) and
// passed on to the host's stderr without ever blocking the agent. Exit is awaited through a pidfd without blocking a worker.
// Signals for the agent go to its process group as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace palisk {

// How to start an agent: the native copy of a ClientConfig.
struct AgentConfig {
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // in insertion order
  std::uint64_t timeout_secs = 30;
};

using Pipe = asio::posix::stream_descriptor;

// An agent that is let go of (its AgentProcess dropped without kill()) sees its stdin close and
// has kExitGrace to exit by itself; one still running then gets SIGTERM, and SIGKILL if it is
// still running kExitGrace + kTermGrace after it was let go of. One that exits in time is never
// signalled. Every child is reaped, whatever happens.
inline constexpr std::chrono::seconds kExitGrace{3};
inline constexpr std::chrono::seconds kTermGrace{2};
// How much of the end of an agent's stderr is kept, and how much of it may wait at most for a
// host's stderr that is not read (more is dropped).
inline constexpr std::size_t kStderrTail = 8 * 1024;
inline constexpr std::size_t kStderrBacklog = 1 << 20;
// Bytes of agents' stderr dropped because the host's stderr was not read (process-wide).
std::uint64_t agent_stderr_dropped();
// The two limits in force (the constants, unless a test hook changed them process-wide).
struct ExitGrace {
  std::chrono::steady_clock::duration exit, term;
};
ExitGrace exit_grace();
void set_exit_grace(ExitGrace g);

// Where an agent's stderr goes instead of the host's stderr, while `taking()` says so: its lines,
// as the agent writes them, each without its line feed (a line longer than kStderrLine is passed
// on in pieces of that size; what the agent wrote last without a line feed comes when its stderr
// closes). Called on a runtime thread: must neither block nor throw.
class StderrLines {
 public:
  virtual ~StderrLines() = default;
  virtual bool taking() const = 0;
  virtual void line(std::string_view text) = 0;
};
inline constexpr std::size_t kStderrLine = 64 * 1024;
// How long a disconnect waits for a killed agent's stderr to close before it returns.
inline constexpr std::chrono::seconds kStderrCloseWait{2};

class AgentProcess {
 public:
  // Starts the agent. Errors: "agent command must not be empty", "failed to spawn agent: ..."
  // (naming the program, or the working directory that is missing). Its stderr goes to `lines`
  // while that takes it, else to the host's stderr.
  static Result<std::unique_ptr<AgentProcess>> spawn(const AgentConfig& config,
                                                     std::shared_ptr<StderrLines> lines = nullptr);

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Closes the pipes it still holds and, unless the child has already been reaped, lets it go:
  // the exit grace above runs in the background. (Every child is reaped in the background as
  // soon as it exits, so no zombie is ever left behind.)
  ~AgentProcess();

  Result<Pipe> take_stdin();
  Result<Pipe> take_stdout();

  // Kills the child (unless it was already waited for), closes stdin, waits for the exit.
  rt::awaitable<Status<>> kill();

  pid_t pid() const { return pid_; }

  struct ExitState;

  // Watches the child's exit without owning it (usable after the AgentProcess is gone).
  class ExitWatch {
   public:
    bool exited() const;
    rt::awaitable<void> wait() const;  // returns once the child has exited and been reaped
    // The wait status once the child has exited and been reaped.
    std::optional<int> status() const;
    // The end of what the child wrote to its stderr (at most kStderrTail bytes).
    std::string stderr_tail() const;
    // Returns once every process holding the child's stderr has closed it.
    rt::awaitable<void> stderr_closed() const;
    // The same, waiting at most `limit` (a process the child started may hold it open): whether it closed.
    rt::awaitable<bool> stderr_closed_for(std::chrono::steady_clock::duration limit) const;
    // Ends the child now: SIGTERM, then SIGKILL past the term grace; returns once it is reaped.
    rt::awaitable<void> terminate() const;

   private:
    friend class AgentProcess;
    explicit ExitWatch(std::shared_ptr<ExitState> st) : st_(std::move(st)) {}
    std::shared_ptr<ExitState> st_;
  };
  ExitWatch exit_watch() const { return ExitWatch(exit_); }
  // The wait status once the child has exited and been reaped.
  std::optional<int> exit_status() const;


 private:
  AgentProcess(pid_t pid, std::shared_ptr<ExitState> exit, int in_fd, int out_fd);

  pid_t pid_;
  std::shared_ptr<ExitState> exit_;  // shared with the watcher that reaps the child
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
};

}  // namespace palisk

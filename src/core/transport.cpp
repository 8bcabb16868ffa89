// Spawning, killing and reaping the agent subprocess.
#include "core/transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace palisk {

namespace {


// glibc's pidfd_open wrapper lacks C linkage in 2.36 and would pin a new symbol version.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int blocking_waitpid(pid_t pid, int flags, int& status) {
  pid_t r;
  do r = ::waitpid(pid, &status, flags);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  return r == 0 ? EAGAIN : 0;
}

}  // namespace

// The child's exit, watched from spawn to reap by one detached task: the child is reaped the
// moment it exits, whether or not anyone still holds the AgentProcess, so it never lingers as a
// zombie; and once reaped its pid is never signalled again (it may belong to someone else).
struct AgentProcess::ExitState {
  const pid_t owner = ::getpid();  // a process made by fork() inherits the handle, not the child
  pid_t pid = -1;  // the child, leader of a process group of its own
  std::mutex m;
  int pidfd = -1;  // -1 without kernel support; closed once reaped
  bool reaped = false;
  int status = 0;
  int wait_error = 0;
  rt::Event exited;
  // The end of the agent's stderr (the last kStderrTail bytes), and whether it has closed.
  std::string tail;
  bool stderr_closed = false;
  rt::Event stderr_done;
};

namespace {

// What the agent writes to its stderr goes to the host's stderr through this one writer thread,
// never blocking the agent or a runtime thread: when the host's stderr is not read (a full pipe),
// the writer waits there alone and, past kStderrBacklog bytes waiting, more is dropped (counted).
class StderrSink {
 public:
  static StderrSink& get() {
    static StderrSink& sink = *new StderrSink;  // never destroyed: the thread may outlive statics
    return sink;
  }
  void write(std::string_view data) {
    {
      std::lock_guard lk(m_);
      if (waiting_ + data.size() > kStderrBacklog) {
        dropped_ += data.size();
        return;
      }
      waiting_ += data.size();
      pending_.emplace_back(data);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }
  std::uint64_t dropped() {
    std::lock_guard lk(m_);
    return dropped_;
  }

 private:
  void run() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !pending_.empty(); });
        chunk = std::move(pending_.front());
        pending_.pop_front();
      }
      const char* p = chunk.data();
      std::size_t left = chunk.size();
      while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the host's stderr is gone: what is left is dropped
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      std::lock_guard lk(m_);
      waiting_ -= chunk.size();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::size_t waiting_ = 0;
  std::uint64_t dropped_ = 0;
  bool started_ = false;
};

// Reads the agent's stderr until every process holding it has closed it: keeps its end, passes
// it on to the host's stderr.
rt::awaitable<void> read_stderr(int fd, std::shared_ptr<AgentProcess::ExitState> st) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), rt::as_tuple(rt::use_awaitable));
    if (n > 0) {
      std::string_view got(buf.data(), n);
      StderrSink::get().write(got);
      std::lock_guard lk(st->m);
      st->tail.append(got);
      if (st->tail.size() > kStderrTail) st->tail.erase(0, st->tail.size() - kStderrTail);
    }
    if (ec) break;
  }
  {
    std::lock_guard lk(st->m);
    st->stderr_closed = true;
  }
  st->stderr_done.notify_all();
}

void record_exit(AgentProcess::ExitState& st, int status, int err) {
  {
    std::lock_guard lk(st.m);
    st.reaped = true;
    st.status = status;
    st.wait_error = err;
    if (st.pidfd >= 0) {
      ::close(st.pidfd);
      st.pidfd = -1;
    }
  }
  st.exited.notify_all();
}

void watch_exit(pid_t pid, std::shared_ptr<AgentProcess::ExitState> st) {
  int pidfd;
  {
    std::lock_guard lk(st->m);
    pidfd = st->pidfd;
  }
  if (pidfd < 0) {
    rt::submit_blocking([pid, st] {
      int status = 0;
      int err = blocking_waitpid(pid, 0, status);
      record_exit(*st, status, err);
    });
    return;
  }
  rt::spawn_detached([](pid_t pid, std::shared_ptr<AgentProcess::ExitState> st, int fd) -> rt::awaitable<void> {
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, rt::as_tuple(rt::use_awaitable));
    int status = 0;
    int err = blocking_waitpid(pid, WNOHANG, status);
    if (err == EAGAIN) {  // readable yet not reapable: wait the plain way
      rt::submit_blocking([pid, st] {
        int status = 0;
        int err = blocking_waitpid(pid, 0, status);
        record_exit(*st, status, err);
      });
      co_return;
    }
    record_exit(*st, status, err);
  }(pid, st, ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0)));
}

}  // namespace

AgentProcess::AgentProcess(pid_t pid, std::shared_ptr<ExitState> exit, int in_fd, int out_fd)
    : pid_(pid), exit_(std::move(exit)), stdin_(std::in_place, rt::executor(), in_fd),
      stdout_(std::in_place, rt::executor(), out_fd) {}

namespace {

std::atomic<std::chrono::steady_clock::rep> g_exit_grace{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kExitGrace).count()};
std::atomic<std::chrono::steady_clock::rep> g_term_grace{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTermGrace).count()};

// Sends `sig` unless the child has been reaped. Through the pidfd the signal can only reach our
// child, never a process that took its pid. 0 or an errno.
// The child's process group gets it too: the processes the agent started (its MCP servers, its
// tools) end with it. While the child is not reaped its pid cannot name another group.
int signal_child(AgentProcess::ExitState& st, pid_t pid, int sig) {
  std::lock_guard lk(st.m);
  if (st.reaped || st.owner != ::getpid()) return 0;
  // One signal each: the group's reaches the child too while it still leads it.
  if (::getpgid(pid) == pid && ::kill(-pid, sig) == 0) return 0;
  ::kill(-pid, sig);  // the child left its group: the processes still in it
  int rc = st.pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, st.pidfd, sig, nullptr, 0))
                         : ::kill(pid, sig);
  return rc == 0 || errno == ESRCH ? 0 : errno;
}

bool reaped(AgentProcess::ExitState& st) {
  std::lock_guard lk(st.m);
  return st.reaped;
}

// Whether the child was reaped within `limit`.
rt::awaitable<bool> exits_within(std::shared_ptr<AgentProcess::ExitState> st, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, rt::deadline_after(limit));
  for (;;) {
    if (reaped(*st)) co_return true;
    if (std::chrono::steady_clock::now() >= timer.expiry()) co_return false;
    // Whichever comes first; a wake-up taken by the cancelled wait is harmless, the state is
    // looked at again.
    co_await asio::experimental::make_parallel_group(st->exited.async_wait(rt::deferred),
                                                     timer.async_wait(rt::deferred))
        .async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
  }
}

rt::awaitable<void> let_go(pid_t pid, std::shared_ptr<AgentProcess::ExitState> st) {
  ExitGrace g = exit_grace();
  if (co_await exits_within(st, g.exit)) co_return;
  signal_child(*st, pid, SIGTERM);
  if (co_await exits_within(st, g.term)) co_return;
  signal_child(*st, pid, SIGKILL);  // the exit watcher reaps it
}

}  // namespace

bool AgentProcess::ExitWatch::exited() const { return reaped(*st_); }

std::string AgentProcess::ExitWatch::stderr_tail() const {
  std::lock_guard lk(st_->m);
  return st_->tail;
}

rt::awaitable<void> AgentProcess::ExitWatch::stderr_closed() const {
  auto st = st_;
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (st->stderr_closed) co_return;
    }
    co_await st->stderr_done.wait();
  }
}

std::uint64_t agent_stderr_dropped() { return StderrSink::get().dropped(); }

std::optional<int> AgentProcess::ExitWatch::status() const {
  std::lock_guard lk(st_->m);
  if (!st_->reaped || st_->wait_error) return std::nullopt;
  return st_->status;
}

rt::awaitable<void> AgentProcess::ExitWatch::terminate() const {
  auto st = st_;
  if (st->owner != ::getpid()) co_return;
  signal_child(*st, st->pid, SIGTERM);
  if (co_await exits_within(st, exit_grace().term)) co_return;
  signal_child(*st, st->pid, SIGKILL);
  while (!reaped(*st)) co_await st->exited.wait();
}

rt::awaitable<void> AgentProcess::ExitWatch::wait() const {
  auto st = st_;
  while (!reaped(*st)) co_await st->exited.wait();
}

ExitGrace exit_grace() {
  using D = std::chrono::steady_clock::duration;
  return {D(g_exit_grace.load()), D(g_term_grace.load())};
}

void set_exit_grace(ExitGrace g) {
  g_exit_grace.store(g.exit.count());
  g_term_grace.store(g.term.count());
}

AgentProcess::~AgentProcess() {
  if (stdin_) stdin_->close();
  if (stdout_) stdout_->close();
  if (!reaped(*exit_) && exit_->owner == ::getpid()) rt::spawn_detached(let_go(pid_, exit_));
}

std::optional<int> AgentProcess::exit_status() const {
  std::lock_guard lk(exit_->m);
  if (!exit_->reaped || exit_->wait_error) return std::nullopt;
  return exit_->status;
}

Result<std::unique_ptr<AgentProcess>> AgentProcess::spawn(const AgentConfig& config) {
  if (config.command.empty()) return connection_error("agent command must not be empty");

  auto fail = [&](const std::string& what) {
    return connection_error("failed to spawn agent: " + config.command.front() + ": " + what);
  };

  // A missing working directory and a missing program both come back as ENOENT from the
  // spawn: look at the directory first so the error says which one it was.
  if (config.cwd) {
    struct stat st;
    if (::stat(config.cwd->c_str(), &st) != 0) {
      int err = errno;
      return connection_error("failed to spawn agent: working directory " + *config.cwd + ": " + os_error_text(err));
    }
    if (!S_ISDIR(st.st_mode))
      return connection_error("failed to spawn agent: working directory " + *config.cwd + ": " + os_error_text(ENOTDIR));
  }

  // Inherited environment with the overrides on top, replacing variables of the same name.
  std::map<std::string, std::string> overrides;
  for (const auto& [k, v] : config.env) overrides[k] = v;
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    env_storage.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args_storage = config.command;
  std::vector<char*> argv;
  for (auto& s : args_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(os_error_text(err));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return fail(os_error_text(err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (config.cwd) posix_spawn_file_actions_addchdir_np(&fa, config.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Python ignores SIGPIPE and an ignored signal survives exec: give the child the defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own: a Ctrl-C on the host's terminal is the host's to handle (it
  // cancels the turn over the protocol) instead of reaching the agent too; and ending the agent
  // ends what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(os_error_text(rc));
  }
  auto exit = std::make_shared<ExitState>();
  exit->pid = pid;
  exit->pidfd = open_pidfd(pid);
  watch_exit(pid, exit);
  rt::spawn_detached(read_stderr(err_pipe[0], exit));
  return std::unique_ptr<AgentProcess>(new AgentProcess(pid, std::move(exit), in_pipe[1], out_pipe[0]));
}

Result<Pipe> AgentProcess::take_stdin() {
  if (!stdin_) return transport_error("agent stdin already taken");
  Pipe p = std::move(*stdin_);
  stdin_.reset();
  return p;
}

Result<Pipe> AgentProcess::take_stdout() {
  if (!stdout_) return transport_error("agent stdout already taken");
  Pipe p = std::move(*stdout_);
  stdout_.reset();
  return p;
}

rt::awaitable<Status<>> AgentProcess::kill() {
  if (int err = signal_child(*exit_, pid_, SIGKILL)) co_return transport_error("failed to kill agent: " + os_error_text(err));
  if (stdin_) {
    stdin_->close();
    stdin_.reset();
  }
  if (exit_->owner != ::getpid()) co_return ok();  // the parent's child: never ours to wait for
  for (;;) {
    {
      std::lock_guard lk(exit_->m);
      if (exit_->reaped) {
        if (exit_->wait_error) co_return transport_error("failed to kill agent: " + os_error_text(exit_->wait_error));
        co_return ok();
      }
    }
    co_await exit_->exited.wait();
  }
}

}  // namespace palisk

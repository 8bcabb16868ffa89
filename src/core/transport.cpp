// Spawning, killing and reaping the agent subprocess.
#include "core/transport.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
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

// The one T of this process, made at first use. Never destroyed: its thread runs until the
// process ends. A process made by fork() has none of its parent's threads (and may hold a copy
// of a locked mutex): it makes its own T.
template <class T>
T& of_this_process() {
  static std::atomic<T*> current{nullptr};
  T* t = current.load();
  if (t && t->owner_ == ::getpid()) return *t;
  T* fresh = new T;
  if (current.compare_exchange_strong(t, fresh)) return *fresh;
  return *current.load();  // another thread was first (`fresh` is left idle)
}

// What the agent writes to its stderr goes to the host's stderr through this one writer thread,
// never blocking the agent or a runtime thread: when the host's stderr is not read (a full pipe),
// the writer waits there alone and, past kStderrBacklog bytes waiting, more is dropped (counted).
class StderrSink {
 public:
  static StderrSink& get() { return of_this_process<StderrSink>(); }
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

  template <class T>
  friend T& of_this_process();
  const pid_t owner_ = ::getpid();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::size_t waiting_ = 0;
  std::uint64_t dropped_ = 0;
  bool started_ = false;
};

// Reads the agent's stderr until every process holding it has closed it: keeps its end, passes
// it on to `lines` while that takes it, else to the host's stderr.
rt::awaitable<void> read_stderr(int fd, std::shared_ptr<AgentProcess::ExitState> st, std::shared_ptr<StderrLines> lines) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(64 * 1024);
  std::string partial;  // the line in progress, for `lines`
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), rt::as_tuple(rt::use_awaitable));
    if (n > 0) {
      std::string_view got(buf.data(), n);
      if (lines && lines->taking()) {
        for (std::size_t nl; (nl = got.find('\n')) != std::string_view::npos; got.remove_prefix(nl + 1)) {
          std::string_view piece = got.substr(0, nl);
          if (partial.empty()) {
            lines->line(piece);
          } else {
            partial.append(piece);
            lines->line(partial);
            partial.clear();
          }
        }
        partial.append(got);
        while (partial.size() >= kStderrLine) {
          lines->line(std::string_view(partial).substr(0, kStderrLine));
          partial.erase(0, kStderrLine);
        }
        got = std::string_view(buf.data(), n);
      } else {
        if (!partial.empty()) {  // `lines` stopped taking in the middle of a line
          StderrSink::get().write(partial);
          partial.clear();
        }
        StderrSink::get().write(got);
      }
      std::lock_guard lk(st->m);
      st->tail.append(got);
      if (st->tail.size() > kStderrTail) st->tail.erase(0, st->tail.size() - kStderrTail);
    }
    if (ec) break;
  }
  if (!partial.empty()) lines->line(partial);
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

rt::awaitable<bool> AgentProcess::ExitWatch::stderr_closed_for(std::chrono::steady_clock::duration limit) const {
  auto st = st_;
  auto deadline = rt::deadline_after(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (st->stderr_closed) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await asio::experimental::make_parallel_group(st->stderr_done.async_wait(rt::deferred),
                                                     timer.async_wait(rt::deferred))
        .async_wait(asio::experimental::wait_for_one(), rt::use_awaitable);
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

namespace {

// Every agent is started from this one thread, which lives as long as the process: the kernel's
// parent-death signal set in the child follows the thread that started it, and so it comes when
// the host process ends, however it ends (a SIGKILL included), and never when some other thread
// of the host does.
class Spawner {
 public:
  static Spawner& get() { return of_this_process<Spawner>(); }
  void run(const std::function<void()>& job) {
    std::unique_lock lk(m_);
    std::uint64_t mine = ++queued_;
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= mine; });
  }

 private:
  Spawner() {
    std::thread([this] {
      std::unique_lock lk(m_);
      for (;;) {
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        const std::function<void()>* job = jobs_.front();
        jobs_.pop_front();
        lk.unlock();
        (*job)();
        lk.lock();
        ++done_;
        cv_.notify_all();
      }
    }).detach();
  }
  template <class T>
  friend T& of_this_process();
  const pid_t owner_ = ::getpid();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0, done_ = 0;
};

// What the child does between vfork() and exec, prepared by the parent: the child only makes
// async-signal-safe calls on it.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fds[3] = {-1, -1, -1};  // become 0, 1, 2
  std::vector<std::string> candidates;
  const char* const* paths = nullptr;  // candidates as C strings
  std::size_t npaths = 0;
};

// The paths execvp() would try for `program`, looked up in the agent's PATH.
std::vector<std::string> exec_candidates(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) path = it->second;
  else if (const char* p = ::getenv("PATH")) path = p;
  else path = "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

[[noreturn]] void child_fail(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child, after vfork(): everything here is async-signal-safe. Does not return.
[[noreturn]] void become_agent(const ChildPlan& plan, int report, pid_t parent) {
  // A process group of its own: a Ctrl-C on the host's terminal is the host's to handle (it
  // cancels the turn over the protocol) instead of reaching the agent too; and ending the agent
  // ends what it started.
  if (::setpgid(0, 0) != 0) child_fail(report, errno);
  // Ended with its host: the host may end without a chance to end it (SIGKILL).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, errno);
  if (::getppid() != parent) ::_exit(127);  // the host is gone already
  for (int target = 0; target < 3; ++target) {
    int fd = plan.fds[target];
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report, errno);
    } else if (::dup2(fd, target) < 0) {
      child_fail(report, errno);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report, errno);
  // Python ignores SIGPIPE and an ignored signal survives exec: the child gets the defaults of
  // these; and no handler of the host's may run in it before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool reset = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    for (int d : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}) reset = reset || sig == d;
    if (reset) ::sigaction(sig, &dfl, nullptr);
  }
  // Nothing of the host's but the three: close the rest (the report pipe closes at exec).
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  for (std::size_t i = 0; i < plan.npaths; ++i) {
    ::execve(plan.paths[i], plan.argv, plan.envp);
    if (errno == EACCES) err = EACCES;  // as execvp(): remembered, the search goes on
    else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  child_fail(report, err);
}

// Starts the child (on the spawner's thread); its pid, or -1 with `err` set.
pid_t start_child(const ChildPlan& plan, int& err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    err = errno;
    return -1;
  }
  // No signal handler may run in the child, which shares this memory until it execs.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t parent = ::getpid();
  pid_t pid = ::vfork();
  if (pid == 0) become_agent(plan, report[1], parent);
  int vfork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    err = vfork_err;
    return -1;
  }
  int child_err = 0;
  ssize_t n;
  do n = ::read(report[0], &child_err, sizeof child_err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {  // it never became the agent: reap it
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    err = child_err;
    return -1;
  }
  err = 0;
  return pid;
}

}  // namespace

Result<std::unique_ptr<AgentProcess>> AgentProcess::spawn(const AgentConfig& config, std::shared_ptr<StderrLines> lines) {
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

  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = config.cwd ? config.cwd->c_str() : nullptr;
  plan.fds[0] = in_pipe[0];
  plan.fds[1] = out_pipe[1];
  plan.fds[2] = err_pipe[1];
  plan.candidates = exec_candidates(config.command.front(), overrides);
  std::vector<const char*> candidates;
  for (const auto& c : plan.candidates) candidates.push_back(c.c_str());
  plan.paths = candidates.data();
  plan.npaths = candidates.size();

  pid_t pid = -1;
  int rc = 0;
  Spawner::get().run([&] { pid = start_child(plan, rc); });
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
  rt::spawn_detached(read_stderr(err_pipe[0], exit, std::move(lines)));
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

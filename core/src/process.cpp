#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace trovant {

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// Streamed output is read in small slices so each line reaches its callback
// as soon as the child has written it.
constexpr std::size_t kStreamReadBuffer = 8192;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor above 2, so that dup2 onto 0, 1 and 2 in the child can never
// clobber another of the pipe ends when our own standard streams are closed.
int lift_fd(int& fd) {
  if (fd > 2) return 0;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  ::close(fd);
  fd = moved;
  return 0;
}

// A close-on-exec pipe whose ends lie above the standard descriptors.
int make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (int e = lift_fd(fds[i]); e != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return e;
    }
  }
  return 0;
}

int set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

struct PumpResult {
  bool stopped = false;
  int stdin_error = 0;
};

// Receives stdout data; `eof` marks its end (with an empty chunk). Returns true
// to stop at once.
using ChunkSink = std::function<bool(std::string_view chunk, bool eof)>;

// Writes `input` to `in` and drains `out` and `err` together until all three are
// done, or the sink asks to stop, or a failure. Descriptors are closed as they
// finish; on a stop or failure the rest stay open for the caller to close.
std::expected<PumpResult, ProcessError> pump(int& in, int& out, int& err,
                                             std::string_view input,
                                             InputErrorPolicy policy, const ChunkSink& sink,
                                             std::string& err_text, std::size_t read_size) {
  PumpResult result;
  std::size_t written = 0;
  if (input.empty()) close_fd(in);
  char buf[kReadBuffer];
  read_size = std::min(read_size, sizeof buf);

  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[3];
    int n = 0, at_in = -1, at_out = -1, at_err = -1;
    if (in >= 0) fds[at_in = n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[at_out = n++] = {out, POLLIN, 0};
    if (err >= 0) fds[at_err = n++] = {err, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError{ProcessStage::collect, errno});
    }

    if (at_in >= 0 && fds[at_in].revents != 0) {
      std::size_t len = std::min(input.size() - written, kWriteChunk);
      ssize_t w = ::write(in, input.data() + written, len);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) close_fd(in);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        int e = errno;
        close_fd(in);
        if (policy == InputErrorPolicy::fail) {
          return std::unexpected(ProcessError{ProcessStage::write_input, e});
        }
        result.stdin_error = e;
      }
    }

    if (at_out >= 0 && fds[at_out].revents != 0) {
      ssize_t r = ::read(out, buf, read_size);
      if (r > 0) {
        if (sink(std::string_view(buf, static_cast<std::size_t>(r)), false)) {
          result.stopped = true;
          return result;
        }
      } else if (r == 0) {
        close_fd(out);
        if (sink({}, true)) {
          result.stopped = true;
          return result;
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(ProcessError{ProcessStage::collect, errno});
      }
    }

    if (at_err >= 0 && fds[at_err].revents != 0) {
      ssize_t r = ::read(err, buf, sizeof buf);
      if (r > 0) {
        err_text.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        close_fd(err);
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(ProcessError{ProcessStage::collect, errno});
      }
    }
  }
  return result;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.exited) {
    auto code = static_cast<std::uint32_t>(status.code);
    if (code & 0x80000000u) return fmt::format("exit code: {:#010x}", code);
    return fmt::format("exit code: {}", code);
  }
  if (const char* abbrev = ::sigabbrev_np(status.signal)) {
    return fmt::format("signal: {} (SIG{})", status.signal, abbrev);
  }
  return fmt::format("signal: {}", status.signal);
}

std::size_t max_argument_size() {
  // The kernel's MAX_ARG_STRLEN.
  static const std::size_t limit = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
  }();
  return limit;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::expected<Child, ProcessError> Child::spawn(const std::vector<std::string>& argv) {
  auto fail = [](int e) { return std::unexpected(ProcessError{ProcessStage::start, e}); };
  if (argv.empty()) return fail(EINVAL);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int* p : {in, out, err}) {
    if (int e = make_pipe(p); e != 0) {
      close_all();
      return fail(e);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int e = ::posix_spawn_file_actions_init(&actions);
  if (e != 0) {
    close_all();
    return fail(e);
  }
  e = ::posix_spawnattr_init(&attr);
  if (e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    close_all();
    return fail(e);
  }

  // dup2 clears close-on-exec on the copies; everything else of ours is closed,
  // whether or not its opener remembered O_CLOEXEC.
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts clean: every signal at its default (SIGPIPE above all, which
  // we ignore) and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (ENOENT, EACCES, ...) as the return value.
  if (e == 0) e = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);

  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (e != 0) {
    close_all();
    return fail(e);
  }

  Child child;
  child.pid_ = pid;
  child.in_ = std::exchange(in[1], -1);
  child.out_ = std::exchange(out[0], -1);
  child.err_ = std::exchange(err[0], -1);
  for (int fd : {child.in_, child.out_, child.err_}) {
    if (int ne = set_nonblocking(fd); ne != 0) return fail(ne);  // child's destructor reaps
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::release() {
  close_pipes();
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

void Child::kill() {
  // Until it is reaped the pid stays ours, so this can never hit a stranger.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessStage::collect, ECHILD});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    reaped_ = true;  // not ours any more: never signal that pid again
    return std::unexpected(ProcessError{ProcessStage::collect, e});
  }
  reaped_ = true;
  status_ = decode_status(raw);
  return status_;
}

std::expected<ProcessOutput, ProcessError> Child::communicate(std::string_view input,
                                                              InputErrorPolicy policy) {
  ProcessOutput output;
  ChunkSink sink = [&](std::string_view chunk, bool) {
    output.out.append(chunk);
    return false;
  };
  auto pumped = pump(in_, out_, err_, input, policy, sink, output.err, kReadBuffer);
  if (!pumped) {
    release();
    return std::unexpected(pumped.error());
  }
  close_pipes();
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  output.stdin_error = pumped->stdin_error;
  return output;
}

std::expected<StreamOutput, ProcessError> Child::stream_lines(std::string_view input,
                                                              const LineCallback& on_line,
                                                              InputErrorPolicy policy) {
  StreamOutput output;
  std::string pending;  // an incomplete line carried over to the next read
  ChunkSink sink = [&](std::string_view chunk, bool eof) {
    if (eof) {
      if (pending.empty()) return false;
      bool stop = on_line(pending);
      pending.clear();
      return stop;
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        pending.append(chunk.substr(start));
        return false;
      }
      std::string_view line = chunk.substr(start, nl - start);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool stop = on_line(line);
      pending.clear();
      start = nl + 1;
      if (stop) return true;
    }
  };
  auto pumped = pump(in_, out_, err_, input, policy, sink, output.err, kStreamReadBuffer);
  if (!pumped) {
    release();
    return std::unexpected(pumped.error());
  }
  if (pumped->stopped) {
    // No draining after a stop: a grandchild that holds the pipes must not keep
    // us waiting. What stderr held so far is kept.
    kill();
    output.stopped = true;
  }
  close_pipes();
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  output.stdin_error = pumped->stdin_error;
  return output;
}

std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                       std::string_view input,
                                                       InputErrorPolicy policy) {
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  return child->communicate(input, policy);
}

std::expected<StreamOutput, ProcessError> stream_process(const std::vector<std::string>& argv,
                                                         std::string_view input,
                                                         const LineCallback& on_line,
                                                         InputErrorPolicy policy) {
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  return child->stream_lines(input, on_line, policy);
}

}  // namespace trovant

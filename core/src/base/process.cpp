#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/signals.hpp"

extern char** environ;

namespace trovant {

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// Streamed output is read in small slices so each line reaches its callback
// as soon as the child has written it.
constexpr std::size_t kStreamReadBuffer = 8192;
// Once the child has exited, its pipes are read until end of file, until this
// long passes without data, or until the limit after the exit: what it left
// running may hold them for ever, silent or writing now and then.
constexpr std::chrono::milliseconds kAfterExitGrace{200};
constexpr std::chrono::milliseconds kAfterExitLimit{1000};
// Without a pidfd (kernels before 5.3) the child's exit is looked for this often.
constexpr int kExitCheckMs = 100;
// On a cleanup signal, how long children get to end on the signal passed on to
// them before their groups are killed, and how often the handler looks.
constexpr int kSignalGraceMs = 500;
constexpr int kSignalCheckMs = 10;

// ---- Children the cleanup signal handler ends ----------------------------------
// Fixed storage the handler can read: the pid of each child not yet reaped (also
// the id of its process group), 0 for a free slot. A pid is recorded in the same
// step as the start and cleared before the reaping, while the zombie still
// keeps the pid from being reused.

constexpr int kChildSlots = 16;
std::atomic<pid_t> g_children[kChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The slot, or -1 when all are in use: a signal would then miss this child.
int record_child(pid_t pid) {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, pid)) return i;
  }
  return -1;
}

void forget_child(int& slot) {
  if (slot >= 0) g_children[slot].store(0);
  slot = -1;
}

// True once `pid`, a child of ours, has exited (or cannot be waited for at all);
// it stays a zombie for the reaping. Async-signal-safe.
bool has_exited(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid != 0;
}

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

// A descriptor that becomes readable when `pid` exits, or -1 where the kernel
// offers none (the exit is then polled for).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec from the start; kept above 2 like the pipes, so that it can
  // never stand in for one of our standard streams.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  if (lift_fd(fd) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  (void)pid;
  return -1;
#endif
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

// What a sink of stdout data answers.
enum class Take {
  more,       // go on
  stop,       // the caller asks to stop at once
  too_large,  // past kMaxOutputBytes
};

// Receives stdout data; `eof` marks its end (with an empty chunk).
using ChunkSink = std::function<Take(std::string_view chunk, bool eof)>;

// The child's end of one call: its pid and, where there is one, its pidfd.
struct Watched {
  pid_t pid;
  int pidfd;
};

// Writes `input` to `in` and drains `out` and `err` together until all three are
// done, or the sink asks to stop, or a failure. Once the child has exited, this
// goes on only while data moves, and not past kAfterExitLimit: then stdout gets
// its end (the sink sees eof) and input still unwritten fails with EPIPE, as if
// the child had closed its stdin. Descriptors are closed as they finish; on a
// stop or failure the rest stay open for the caller to close.
std::expected<PumpResult, ProcessError> pump(int& in, int& out, int& err, Watched child, std::string_view input,
                                             InputErrorPolicy policy, const ChunkSink& sink, ErrorOutput& err_text,
                                             std::size_t read_size) {
  using Clock = std::chrono::steady_clock;
  PumpResult result;
  std::size_t written = 0;
  if (input.empty()) close_fd(in);
  char buf[kReadBuffer];
  read_size = std::min(read_size, sizeof buf);
  bool exited = false;
  Clock::time_point quiet_until{};  // after the exit: the end of the grace
  Clock::time_point give_up{};      // after the exit: the end of all reading

  // The sink's answer as the pump's: nullopt to go on.
  auto taken = [&](Take answer) -> std::optional<std::expected<PumpResult, ProcessError>> {
    switch (answer) {
      case Take::more: return std::nullopt;
      case Take::stop: result.stopped = true; return result;
      case Take::too_large: return std::unexpected(ProcessError{ProcessStage::too_large, EFBIG});
    }
    return std::nullopt;
  };

  auto fail_input = [&](int e) -> std::expected<void, ProcessError> {
    close_fd(in);
    if (policy == InputErrorPolicy::fail) {
      return std::unexpected(ProcessError{ProcessStage::write_input, e});
    }
    result.stdin_error = e;
    return {};
  };

  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[4];
    int n = 0, at_in = -1, at_out = -1, at_err = -1, at_pid = -1;
    if (in >= 0) fds[at_in = n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[at_out = n++] = {out, POLLIN, 0};
    if (err >= 0) fds[at_err = n++] = {err, POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(quiet_until, give_up) - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (child.pidfd >= 0) {
      fds[at_pid = n++] = {child.pidfd, POLLIN, 0};
    } else {
      timeout = kExitCheckMs;
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError{ProcessStage::collect, errno});
    }
    if (!exited && (at_pid >= 0 ? fds[at_pid].revents != 0 : has_exited(child.pid))) {
      exited = true;
      quiet_until = Clock::now() + kAfterExitGrace;
      give_up = Clock::now() + kAfterExitLimit;
    }
    bool moved = false;

    if (at_in >= 0 && fds[at_in].revents != 0) {
      std::size_t len = std::min(input.size() - written, kWriteChunk);
      ssize_t w = ::write(in, input.data() + written, len);
      if (w > 0) {
        moved = true;
        written += static_cast<std::size_t>(w);
        if (written == input.size()) close_fd(in);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (auto failed = fail_input(errno); !failed) return std::unexpected(failed.error());
      }
    }

    if (at_out >= 0 && fds[at_out].revents != 0) {
      ssize_t r = ::read(out, buf, read_size);
      if (r > 0) {
        moved = true;
        if (auto done = taken(sink(std::string_view(buf, static_cast<std::size_t>(r)), false))) return *done;
      } else if (r == 0) {
        close_fd(out);
        if (auto done = taken(sink({}, true))) return *done;
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(ProcessError{ProcessStage::collect, errno});
      }
    }

    if (at_err >= 0 && fds[at_err].revents != 0) {
      ssize_t r = ::read(err, buf, sizeof buf);
      if (r > 0) {
        moved = true;
        err_text.append(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0) {
        close_fd(err);
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected(ProcessError{ProcessStage::collect, errno});
      }
    }
    if (exited && moved) quiet_until = Clock::now() + kAfterExitGrace;
  }

  // The grace ran out: what the child left behind still holds a pipe.
  if (in >= 0) {
    if (auto failed = fail_input(EPIPE); !failed) return std::unexpected(failed.error());
  }
  close_fd(err);
  if (out >= 0) {
    close_fd(out);
    if (auto done = taken(sink({}, true))) return *done;
  }
  return result;
}

}  // namespace

void ErrorOutput::append(std::string_view bytes) {
  std::string joined;
  if (leading_) {
    // White space at the front is trimmed by every reader, so not kept; a
    // character of it cut between two reads is seen whole.
    joined = std::exchange(kept_, {});
    joined += bytes;
    bytes = trim_ws_start(joined);
    if (bytes.empty()) return;
    if (may_begin_white_space(bytes)) {
      kept_ = bytes;
      return;
    }
    leading_ = false;
  }
  if (dropped_ == 0) {
    const std::size_t take = std::min(bytes.size(), kKeep - kept_.size());
    kept_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
    // A character cut at the end of what is kept goes with the rest, so that a
    // character of white space there is seen whole.
    auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (continues(bytes[0])) {
      std::size_t start = kept_.size();
      while (start > 0 && kept_.size() - start < 3 && continues(kept_[start - 1])) --start;
      if (start > 0 && static_cast<unsigned char>(kept_[start - 1]) >= 0xC0) {
        const std::string moved = kept_.substr(start - 1);
        kept_.resize(start - 1);
        dropped_tail_.feed(moved);
        dropped_ += moved.size();
      }
    }
  }
  dropped_tail_.feed(bytes);
  dropped_ += bytes.size();
}

std::string ErrorOutput::excerpt(std::string_view kept_text) const {
  // Only white space was left out: it ends the text and is trimmed with what
  // ends kept_text.
  if (dropped_tail_.size() == dropped_) return bounded_excerpt(trim_ws(kept_text));
  return bounded_excerpt(trim_ws_start(kept_text), kExcerptLimit, dropped_ - dropped_tail_.size());
}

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

void end_children_on_signal(int sig) {
  pid_t pids[kChildSlots];
  int n = 0;
  for (auto& recorded : g_children) {
    pid_t pid = recorded.load();
    if (pid > 0) {
      pids[n++] = pid;
      ::kill(-pid, sig);
    }
  }
  for (int waited = 0; n > 0 && waited < kSignalGraceMs; waited += kSignalCheckMs) {
    bool all_ended = true;
    for (int i = 0; i < n && all_ended; ++i) all_ended = has_exited(pids[i]);
    if (all_ended) break;
    ::poll(nullptr, 0, kSignalCheckMs);
  }
  // Unreaped, each child still holds its pid, so its group id is ours to use.
  for (int i = 0; i < n; ++i) ::kill(-pids[i], SIGKILL);
}

std::expected<Child, ProcessError> Child::spawn(const std::vector<std::string>& argv) {
  auto fail = [](int e) { return std::unexpected(ProcessError{ProcessStage::start, e}); };
  if (argv.empty()) return fail(EINVAL);
  // Callers name such a value before it gets here; nothing is ever cut.
  if (std::ranges::any_of(argv, holds_nul)) return fail(EINVAL);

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
  // A process group of its own: the cleanup signal handler ends the child with
  // whatever it started, and a terminal's Ctrl-C reaches only us (the handler
  // passes it on).
  if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) {
    e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int slot = -1;
  if (e == 0) {
    // The handler learns of the child in the same step as it starts.
    CleanupSignalBlock hold;
    // glibc reports a failed exec (ENOENT, EACCES, ...) as the return value.
    e = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    if (e == 0) slot = record_child(pid);
  }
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
  child.slot_ = slot;
  child.pidfd_ = open_pidfd(pid);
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
      err_(std::exchange(other.err_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::close_descriptors() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

void Child::release() {
  close_descriptors();
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

void Child::kill() {
  // What a child that exited on its own left running is its own business.
  if (pid_ > 0 && !reaped_ && !has_exited(pid_)) kill_group();
}

void Child::kill_group() {
  // The child leads its group, and its unreaped pid keeps the group id ours,
  // so this can never hit a stranger.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

ProcessError Child::abandon(const ProcessError& error) {
  // Past the bound, whatever the child started may be writing as much, even
  // after the child itself has exited.
  if (error.stage == ProcessStage::too_large) kill_group();
  release();
  return error;
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessStage::collect, ECHILD});
  // First wait without reaping: the handler must forget the child before its pid
  // is free for reuse, and must not forget a child that still runs.
  siginfo_t info;
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  forget_child(slot_);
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

std::expected<ProcessOutput, ProcessError> Child::communicate(std::string_view input, InputErrorPolicy policy) {
  ProcessOutput output;
  ChunkSink sink = [&](std::string_view chunk, bool) {
    if (chunk.size() > kMaxOutputBytes - output.out.size()) return Take::too_large;
    output.out.append(chunk);
    return Take::more;
  };
  auto pumped = pump(in_, out_, err_, {pid_, pidfd_}, input, policy, sink, output.err, kReadBuffer);
  if (!pumped) return std::unexpected(abandon(pumped.error()));
  close_descriptors();
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  output.stdin_error = pumped->stdin_error;
  return output;
}

std::expected<StreamOutput, ProcessError> Child::stream_lines(std::string_view input, const LineCallback& on_line,
                                                              InputErrorPolicy policy) {
  StreamOutput output;
  std::string pending;  // an incomplete line carried over to the next read
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line) ? Take::stop : Take::more;
  };
  ChunkSink sink = [&](std::string_view chunk, bool eof) {
    if (eof) {
      if (pending.empty()) return Take::more;
      const Take answer = on_line(pending) ? Take::stop : Take::more;
      pending.clear();
      return answer;
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = chunk.find('\n', start);
      const std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? nl : nl - start);
      // A line's own bytes count, not its line feed.
      if (piece.size() > kMaxOutputBytes - pending.size()) return Take::too_large;
      if (nl == std::string_view::npos) {
        pending.append(piece);
        return Take::more;
      }
      Take answer;
      if (pending.empty()) {
        answer = deliver(piece);
      } else {
        pending.append(piece);
        answer = deliver(pending);
        pending.clear();
      }
      start = nl + 1;
      if (answer != Take::more) return answer;
    }
  };
  auto pumped = pump(in_, out_, err_, {pid_, pidfd_}, input, policy, sink, output.err, kStreamReadBuffer);
  if (!pumped) return std::unexpected(abandon(pumped.error()));
  if (pumped->stopped) {
    // No draining after a stop: a grandchild that holds the pipes must not keep
    // us waiting, nor run on. What stderr held so far is kept.
    kill();
    output.stopped = true;
  }
  close_descriptors();
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  output.stdin_error = pumped->stdin_error;
  return output;
}

std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv, std::string_view input,
                                                       InputErrorPolicy policy) {
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  return child->communicate(input, policy);
}

std::expected<StreamOutput, ProcessError> stream_process(const std::vector<std::string>& argv, std::string_view input,
                                                         const LineCallback& on_line, InputErrorPolicy policy) {
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  return child->stream_lines(input, on_line, policy);
}

}  // namespace trovant

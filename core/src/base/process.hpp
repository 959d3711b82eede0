// The one child-process runner: every provider call starts its program here.
//
// A child is started with posix_spawnp from an argument vector (never a shell),
// found on PATH, with the environment and working directory inherited, default
// signal dispositions and an empty signal mask, in a process group of its own.
// No program name or argument may hold a NUL, which would cut it short: such an
// argv is refused before anything starts.
// Its stdin, stdout and stderr are pipes; no other descriptor of ours reaches it.
// Input is written while stdout and stderr are drained together, so neither side
// can stall on a full pipe. Once the child itself has exited, its pipes are read
// on only while data keeps coming (until 200 ms pass without any), and for one
// second at most: something it left running in the background with the pipes
// open does not hold the call, silent or still writing, and is not killed
// either; input it left unread is a failed write (EPIPE).
// Output is bounded: stdout (a streamed line) past kMaxOutputBytes ends the
// child's process group and fails the call; of stderr only the part a message
// can quote is kept.
// A child that trovant ends before it has exited (a stop, a failed write, read
// or poll, a `Child` that goes away) is ended with its whole process group,
// then reaped; one that has exited is only reaped, and what it left running is
// left alone (past the output bound too, its group is ended). Until a child is
// reaped, the cleanup signal handler (signals.hpp) knows it and ends its
// process group.
//
// trovant ignores SIGPIPE (`ignore_sigpipe`, called by main): a child that closes
// its input early makes our write fail with EPIPE, never kills us.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace trovant {

// How a child ended: an exit code, or the signal that terminated it.
struct ExitStatus {
  bool exited = false;  // true: `code` is valid; false: `signal` is valid
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// "exit code: 3" (a code with bit 31 set in hexadecimal: "exit code: 0xc0000005"),
// or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string exit_status_text(const ExitStatus& status);

// A NUL ends a program name or argument: the system would pass on the rest of
// it unseen. A message that refuses such a value says it "holds" this.
inline constexpr std::string_view kNulInArgument = "a NUL character, which no program argument can carry";
inline bool holds_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

// The most bytes the system passes in one argument to a new program, its
// terminating NUL included (32 pages: 131072 bytes with 4 KiB pages). A longer
// argument makes the start fail with E2BIG.
std::size_t max_argument_size();

// Where a call failed, so each caller can word its own message.
enum class ProcessStage {
  start,        // pipes or posix_spawnp; os_error ENOENT / EACCES for a missing or
                // non-executable program
  write_input,  // writing the child's stdin (EPIPE: the child closed it early)
  collect,      // reading its output, polling, or waiting for it
  too_large,    // stdout, or one streamed line of it, went past kMaxOutputBytes
};

// The most bytes of a child's stdout a call takes (in a streamed call, of one
// line): the bound of every input.
inline constexpr std::size_t kMaxOutputBytes = kMaxTextBytes;

struct ProcessError {
  ProcessStage stage;
  int os_error;  // errno; describe it with os_error_text
};

// What to do when writing the child's input fails (in practice EPIPE: the child
// closed its stdin or exited before reading everything).
enum class InputErrorPolicy {
  fail,      // end the child's group (if it still runs) and reap it, return
             // ProcessError{write_input, errno}
  tolerate,  // stop writing, keep draining, report the errno in `stdin_error`
};

// What a call keeps of a child's stderr, which is only ever quoted in a
// message: the first bytes, and enough about the rest that excerpt() is what
// bounded_excerpt(trim_ws(all of it)) would be. A child that writes without end
// costs a few pages.
class ErrorOutput {
 public:
  // What a message shows, with room for the white space trimmed at the front
  // and for a key cut out of it.
  static constexpr std::size_t kKeep = 4 * kExcerptLimit;

  ErrorOutput() = default;
  // All of `text` as if the child had written it (for callers that hold it whole).
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  ErrorOutput(const Text& text) {  // NOLINT(google-explicit-constructor)
    append(text);
  }

  void append(std::string_view bytes);
  // The first bytes, after the white space at the front (trimmed by every reader).
  const std::string& kept() const { return kept_; }
  // Whether bytes that followed kept() were not kept.
  bool cut() const { return dropped_ > 0; }
  // The quoted form; `kept_text` stands for kept() when given (kept() with a
  // secret cut out, say).
  std::string excerpt() const { return excerpt(kept_); }
  std::string excerpt(std::string_view kept_text) const;

 private:
  std::string kept_;                 // while `leading_`, the start of a character of white space
  bool leading_ = true;              // nothing but white space so far
  std::size_t dropped_ = 0;          // bytes after kept_
  TrailingWhiteSpace dropped_tail_;  // the white space that ends them
};

// Everything a buffered call collected.
struct ProcessOutput {
  std::string out;
  ErrorOutput err;
  ExitStatus status;
  int stdin_error = 0;  // tolerate only: errno of the failed input write, 0 if all written
  bool stdin_broken() const { return stdin_error != 0; }
};

// Called with each complete stdout line, without its "\n" and without a "\r"
// just before it; a last line without "\n" is delivered at end of output.
// Returning true asks to stop: the child's process group is then ended (unless
// the child has already exited) and the child reaped.
using LineCallback = std::function<bool(std::string_view line)>;

// What a streamed call collected besides the lines.
struct StreamOutput {
  ErrorOutput err;       // stderr as read until the end (or until the stop)
  ExitStatus status;     // SIGKILL after a stop, unless the child had already exited
  bool stopped = false;  // the callback asked to stop
  int stdin_error = 0;   // as in ProcessOutput
  bool stdin_broken() const { return stdin_error != 0; }
};

// Makes writes to closed pipes fail with EPIPE instead of killing the process.
// main calls it once, before any child is started.
void ignore_sigpipe();

// For the cleanup signal handler (async-signal-safe): sends `sig` to the process
// group of every child not yet reaped, waits up to half a second for those
// children to end, then sends SIGKILL to the groups.
void end_children_on_signal(int sig);

// One running child process with pipes on its three standard streams.
// Move-only; the destructor closes the pipes, ends the process group of a child
// that still runs, and reaps a child that has not been waited for.
class Child {
 public:
  // argv[0] is the program (searched on PATH when it holds no "/"), the rest its
  // arguments, each passed unchanged. An empty argv fails with EINVAL.
  static std::expected<Child, ProcessError> spawn(const std::vector<std::string>& argv);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes `input` to stdin while draining stdout and stderr, closes stdin, reads
  // both outputs to their ends, then waits for the exit.
  std::expected<ProcessOutput, ProcessError> communicate(std::string_view input,
                                                         InputErrorPolicy policy = InputErrorPolicy::fail);

  // As communicate, but stdout goes line by line to `on_line` as it arrives (also
  // while input is still being written); stderr is drained meanwhile and collected.
  std::expected<StreamOutput, ProcessError> stream_lines(std::string_view input, const LineCallback& on_line,
                                                         InputErrorPolicy policy = InputErrorPolicy::fail);

  // SIGKILL to the child's process group (the child and what it started) while
  // the child still runs; a child that has exited is left for wait(), and what
  // it left running alone.
  void kill();
  // Reaps the child (retrying on EINTR); after the first success it returns the
  // same status again.
  std::expected<ExitStatus, ProcessError> wait();

 private:
  Child() = default;
  void close_descriptors();
  void release();  // close descriptors, kill() and reap if not yet reaped
  // SIGKILL to the child's process group, unless the child has been reaped;
  // even after the child's exit.
  void kill_group();
  // After a failed call: release, and first end the whole group when the
  // child wrote past the bound. Returns `error`.
  ProcessError abandon(const ProcessError& error);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  int in_ = -1;     // our write end of the child's stdin
  int out_ = -1;    // our read end of its stdout
  int err_ = -1;    // our read end of its stderr
  int pidfd_ = -1;  // readable once the child has exited; -1 where the kernel has none
  int slot_ = -1;   // its entry among the children the signal handler ends
};

// Starts argv, writes input, collects stdout and stderr whole, waits.
std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv, std::string_view input,
                                                       InputErrorPolicy policy = InputErrorPolicy::fail);

// Starts argv, writes input, hands stdout to `on_line` line by line, waits (or
// ends the child's group at a stop).
std::expected<StreamOutput, ProcessError> stream_process(const std::vector<std::string>& argv, std::string_view input,
                                                         const LineCallback& on_line,
                                                         InputErrorPolicy policy = InputErrorPolicy::fail);

}  // namespace trovant

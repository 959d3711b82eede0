// Test helper: a pipe whose write end is a FILE*, so output writers can be
// driven into a live reader, a closed reader, or drained afterwards.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace trovant::testing_support {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    out_ = ::fdopen(fds[1], "w");
    EXPECT_NE(out_, nullptr);
  }
  ~Pipe() {
    if (out_) std::fclose(out_);
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  std::FILE* out() const { return out_; }
  void close_reader() {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  // Closes the writer and reads everything written.
  std::string drain() {
    std::fclose(out_);
    out_ = nullptr;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int read_fd_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace trovant::testing_support

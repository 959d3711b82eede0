#include "base/text_file.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/tempfiles.hpp"

namespace trovant {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 8;

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The cause text of a failed read, or "ok:" and the text read.
std::string outcome(const std::expected<std::string, IoCause>& read) {
  return read ? "ok:" + *read : read.error().display();
}
std::string outcome(const Result<std::string>& read) {
  if (read) return "ok:" + *read;
  const auto* file = std::get_if<CoreError::FileRead>(&read.error().v);
  return file ? file->source.display() : fmt_core_error(read.error());
}

// A pipe holding `text` with its write end closed; room for 1 MiB.
struct FilledPipe {
  int fds[2] = {-1, -1};
  explicit FilledPipe(std::string_view text) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  ~FilledPipe() { ::close(fds[0]); }
  fs::path path() const { return "/dev/fd/" + std::to_string(fds[0]); }
  std::size_t left() const {
    int n = -1;
    EXPECT_EQ(::ioctl(fds[0], FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
  }
};

class TextFile : public testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("errortest");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  fs::path at(std::string_view name) const { return tmp_->path() / name; }
  std::optional<TempDir> tmp_;
};

// The bound holds whichever way the size shows: a regular file's size is
// known up front, a pipe's only by reading past the limit, and then by one
// byte only (over more than one read).
TEST_F(TextFile, AtMostTheLimitIsRead) {
  const struct {
    std::size_t size;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {0, 8, true},
      {7, 8, true},
      {8, 8, true},
      {9, 8, false},
      {100000, 8, false},
      {100000, 100000, true},
      {100001, 100000, false},
      {100010, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    const std::string text(c.size, 'x');
    const std::string want = c.fits ? "ok:" + text : too_large_text(c.limit);
    write_file(at("f"), text);
    EXPECT_EQ(outcome(read_text_file(at("f"), c.limit)), want);
    EXPECT_EQ(outcome(read_regular_text_file(at("f"), c.limit)), want);
    FilledPipe pipe(text);
    EXPECT_EQ(outcome(read_bounded(pipe.fds[0], c.limit)), want);
    EXPECT_EQ(pipe.left(), c.fits ? 0 : c.size - c.limit - 1);
  }
  EXPECT_EQ(too_large_text(kLimit), "too large (the limit is 8 bytes)");
}

// Callers may pipe a file in; a path that must be a regular file refuses
// every other kind without opening it, so a FIFO without a writer cannot hang.
TEST_F(TextFile, KindsOfFile) {
  write_file(at("regular"), "text");
  fs::create_symlink(at("regular"), at("link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  FilledPipe pipe("piped");

  const std::string not_regular(kNotRegularFile);
  const struct {
    fs::path path;
    std::string any;
    std::string regular_only;
  } cases[] = {
      {at("regular"), "ok:text", "ok:text"},
      {at("link"), "ok:text", "ok:text"},
      {pipe.path(), "ok:piped", not_regular},
      {at("fifo"), "", not_regular},  // opening it for any kind would wait for a writer
      {"/dev/null", "ok:", not_regular},
      {at("dir"), os_error_text(EISDIR), os_error_text(EISDIR)},
      {at("missing"), os_error_text(ENOENT), os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    if (!c.any.empty()) {
      EXPECT_EQ(outcome(read_text_file(c.path, kLimit)), c.any);
    }
    EXPECT_EQ(outcome(read_regular_text_file(c.path, kLimit)), c.regular_only);
  }
}

}  // namespace
}  // namespace trovant

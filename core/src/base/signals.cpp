#include "base/signals.hpp"

#include <pthread.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/tempfiles.hpp"

namespace trovant {

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

void on_cleanup_signal(int sig) {
  int saved = errno;
  // Children first, so none of them writes into a directory being removed.
  end_children_on_signal(sig);
  remove_temp_paths_on_signal();
  errno = saved;
  // SA_RESETHAND has restored the default action; the signal stays blocked until
  // the handler returns, then ends the process as it was asked to.
  ::raise(sig);
}

}  // namespace

void install_cleanup_signal_handlers() {
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_cleanup_signal;
    sa.sa_flags = SA_RESETHAND;
    // One cleanup at a time: another of these signals waits until the first has
    // ended us.
    sa.sa_mask = cleanup_signal_set();
    ::sigaction(sig, &sa, nullptr);
  }
}

CleanupSignalBlock::CleanupSignalBlock() {
  sigset_t set = cleanup_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

CleanupSignalBlock::~CleanupSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace trovant

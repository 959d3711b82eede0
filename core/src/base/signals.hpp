// How an interrupted run ends. SIGINT, SIGTERM, SIGHUP and SIGQUIT all end it
// the same way: the running child is ended together with its process group,
// every live temporary file and directory is removed, and the process then dies
// of the same signal, so that its parent sees 128+N.
//
// Children run in process groups of their own, so Ctrl-C at a terminal reaches
// only trovant; the handler passes the signal on to each child's group, waits
// half a second at most, then kills what is left of the group.
#pragma once

#include <signal.h>

namespace trovant {

// main calls it once at start-up, before any child or temporary path exists.
// A signal that was ignored when we started (as under nohup) stays ignored.
void install_cleanup_signal_handlers();

// Holds the cleanup signals off while it lives, so that a step and its record
// for the handler happen as one: a child's start and its pid, a temporary path's
// creation and its slot. A signal that comes meanwhile is handled at the end,
// when the record is complete. Restores the previous mask.
class CleanupSignalBlock {
 public:
  CleanupSignalBlock();
  ~CleanupSignalBlock();
  CleanupSignalBlock(const CleanupSignalBlock&) = delete;
  CleanupSignalBlock& operator=(const CleanupSignalBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace trovant

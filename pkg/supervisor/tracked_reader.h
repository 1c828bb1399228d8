#pragma once
// TrackedReader and LimitedBuffer: the two small pieces the agent process
// supervisor watches a child's output with.
//
// A TrackedReader owns the reading end of one pipe. It is done once a read
// met the end of the stream or an error, or once Close was called,
// whichever comes first; whoever waits for a child's output to finish
// waits for that. Close wakes a blocked Read from another thread, which is
// how a stream that a grandchild holds open is given up on. The descriptor
// itself is closed only by the destructor, so a Read in progress never
// sees it reused.
//
// Read is for one thread at a time; Close, Done and WaitDone are
// thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/core/unique_fd.h"

namespace supervisor {

// ErrClosed: a read of a TrackedReader after (or while) Close.
inline const core::Error ErrClosed = core::NewSentinel("read: file already closed");

class TrackedReader {
 public:
  explicit TrackedReader(core::UniqueFd fd);
  TrackedReader(const TrackedReader&) = delete;
  TrackedReader& operator=(const TrackedReader&) = delete;

  // Read blocks until bytes arrive and returns how many (at most n), or 0
  // at the end of the stream. Errors: ctx's when it ends first, ErrClosed
  // once Close was called, the system's read error. Every outcome but a
  // positive count makes the reader done.
  core::Result<size_t> Read(const core::Context& ctx, char* buf, size_t n);

  // Close makes the reader done and ends a blocked Read with ErrClosed.
  void Close();

  bool Done() const;
  // WaitDone blocks until the reader is done or ctx ends (ctx's error).
  core::Result<void> WaitDone(const core::Context& ctx);

 private:
  void markDone();

  const core::UniqueFd fd_;
  const core::UniqueFd closeFd_;  // eventfd, readable once Close was called

  mutable core::Mutex mu_;
  core::CondVar cv_;  // signalled when done_ is set
  bool done_ GUARDED_BY(mu_) = false;
};

// LimitedBuffer keeps the first `max` bytes written to it and drops the
// rest, while every Write reports its whole length as taken, so that a copy
// into it goes on reading (and a child never blocks on a full pipe).
// Thread-safe: String may be read while a copy writes.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  const size_t max_;
  mutable core::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

}  // namespace supervisor

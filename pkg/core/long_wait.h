#pragma once
// LongWait marks a stretch in which the calling thread waits for a person
// (an approval that may take minutes). A bounded pool that lent the thread
// (an HTTP handler's) counts it out of its bound meanwhile, so that such
// waits cannot use up the room the person needs to answer them: the list of
// waits, the page and the decision itself stay served however many wait.
//
// The pool installs its hook on the thread before it runs a job there and
// removes it after; a thread without a hook ignores LongWait. Hooks are
// per thread, so no locking is needed here.

namespace core {

class LongWaitHook {
 public:
  // Begin and End bracket each wait, on the waiting thread, never nested
  // (LongWait only calls the outermost pair).
  virtual void BeginLongWait() = 0;
  virtual void EndLongWait() = 0;

 protected:
  ~LongWaitHook() = default;
};

// SetLongWaitHook sets the calling thread's hook (null: none) and returns
// the one it replaces.
LongWaitHook* SetLongWaitHook(LongWaitHook* hook);

class LongWait {
 public:
  LongWait();
  ~LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;

 private:
  LongWaitHook* hook_;  // the one told, or null (none, or an outer LongWait told it)
};

}  // namespace core

// A guarded field read and a lock-requiring function called without the
// lock: the thread-safety check must refuse this file.
#include "pkg/core/mutex.h"

namespace {

class Counter {
 public:
  int Read() { return n_; }
  void Bump() { bumpLocked(); }

 private:
  void bumpLocked() REQUIRES(mu_) { n_++; }
  core::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int use() {
  Counter c;
  c.Bump();
  return c.Read();
}

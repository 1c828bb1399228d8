#include "pkg/core/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "pkg/core/mutex.h"

namespace core {
namespace {
Mutex sinkMu;
std::function<void(std::string_view)> sink GUARDED_BY(sinkMu);
}  // namespace

void Log(std::string_view line) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::function<void(std::string_view)> s;
  {
    MutexLock lock(sinkMu);
    s = sink;
  }
  if (s) {
    s(out);
    return;
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSinkForTest(std::function<void(std::string_view)> s) {
  MutexLock lock(sinkMu);
  sink = std::move(s);
}

}  // namespace core

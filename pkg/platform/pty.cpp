#include "pkg/platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/core/filepath.h"

namespace platform {

namespace {

// Enough passes for a shell loop that forks as fast as it can to lose the
// race: each pass kills every member it saw, and a killed process forks no more.
constexpr int kKillPasses = 20;

winsize toWinsize(TermSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

// liveMembers lists the processes of session sid that are not zombies.
std::vector<pid_t> liveMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<size_t>(n));
    // The command name may hold spaces and parentheses: fields follow the last ")".
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    std::string_view rest = stat.substr(close + 2);
    char state = rest[0];
    if (state == 'Z' || state == 'X') continue;
    // state ppid pgrp session
    long fields[3] = {0, 0, 0};
    size_t at = 1;
    bool ok = true;
    for (long& f : fields) {
      while (at < rest.size() && rest[at] == ' ') at++;
      auto [q, fe] = std::from_chars(rest.data() + at, rest.data() + rest.size(), f);
      if (fe != std::errc()) {
        ok = false;
        break;
      }
      at = static_cast<size_t>(q - rest.data());
    }
    if (ok && fields[2] == sid) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

core::Result<OpenedPty> OpenPty(TermSize size) {
  OpenedPty out;
  out.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!out.master) return core::Failf("posix_openpt: {}", core::filepath::ErrnoText(errno));
  if (::grantpt(out.master.get()) != 0) return core::Failf("grantpt: {}", core::filepath::ErrnoText(errno));
  if (::unlockpt(out.master.get()) != 0) return core::Failf("unlockpt: {}", core::filepath::ErrnoText(errno));
  char name[128];
  if (int rc = ::ptsname_r(out.master.get(), name, sizeof name); rc != 0) {
    return core::Failf("ptsname: {}", core::filepath::ErrnoText(rc));
  }
  out.slavePath = name;
  TRY(ResizePty(out.master.get(), size));
  return out;
}

core::Result<void> ResizePty(int master, TermSize size) {
  winsize ws = toWinsize(size);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0)
    return core::Failf("resize terminal: {}", core::filepath::ErrnoText(errno));
  return {};
}

void KillSession(pid_t sid) {
  if (sid <= 0) return;
  for (int pass = 0; pass < kKillPasses; pass++) {
    std::vector<pid_t> members = liveMembers(sid);
    if (members.empty()) return;
    for (pid_t pid : members) ::kill(pid, SIGKILL);
  }
}

}  // namespace platform

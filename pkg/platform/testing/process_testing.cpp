#include "pkg/platform/testing/process_testing.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::testing {

namespace {

// liveWith counts the processes that are not zombies whose process group
// (field 0) or session (field 1) is id.
int liveWith(int field, long id) {
  namespace fs = std::filesystem;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if ((field == 0 ? pgrp : session) == id && state != 'Z' && state != 'X') n++;
  }
  return n;
}

}  // namespace

int LiveInGroup(long pgid) { return liveWith(0, pgid); }
int LiveInSession(long sid) { return liveWith(1, sid); }

}  // namespace platform::testing

#include "cmd/torvex-ide/resolve.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "cmd/torvex-ide/user_dirs.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/folder.h"
#include "pkg/workspace/safe_path.h"

namespace ide {

bool isGUIDefaultCwd(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = core::filepath::Clean(p);
  if (p == "/") return true;
  std::string lower = core::AsciiLower(p);
  auto endsWith = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  return endsWith("/windows/system32") || endsWith("/windows");
}

core::Result<void> checkWorkspace(const std::string& dir) {
  workspace::Folder folder = workspace::Folder::Open(dir);
  if (const core::Error* err = folder.error()) {
    // The system's words, without the "invalid cwd" that the tools put first.
    return core::Fail(err->Cause() != nullptr ? *err->Cause() : *err);
  }
  // The folder itself, opened for reading beneath its own descriptor.
  auto self = TRY(workspace::ResolveSafe(folder, ""));
  TRY(workspace::OpenRead(self));
  return {};
}

core::Result<std::string> resolveWorkspace(const std::string& flagValue, const std::vector<std::string>& positional) {
  if (flagValue != ".") return core::filepath::Abs(flagValue);
  if (!positional.empty()) {
    std::string arg(core::TrimSpace(positional[0]));
    if (!arg.empty()) return core::filepath::Abs(arg);
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return core::filepath::Abs(".");
  std::string cwd = buf;
  std::string home = homeDir();
  if (isGUIDefaultCwd(cwd) && !core::TrimSpace(home).empty()) return core::filepath::Abs(home);
  return core::filepath::Abs(cwd);
}

std::string sessionUser(const std::string& flagValue) {
  std::string_view f = core::TrimSpace(flagValue);
  if (!f.empty()) return std::string(f);
  if (const char* env = std::getenv("TORVEX_USER")) {
    std::string_view e = core::TrimSpace(env);
    if (!e.empty()) return std::string(e);
  }
  struct passwd pw{};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      pw.pw_gecos != nullptr) {
    std::string gecos = pw.pw_gecos;
    if (auto comma = gecos.find(','); comma != std::string::npos) gecos = gecos.substr(0, comma);
    std::string_view name = core::TrimSpace(gecos);
    if (!name.empty()) return std::string(name);
  }
  return "operator";
}

}  // namespace ide

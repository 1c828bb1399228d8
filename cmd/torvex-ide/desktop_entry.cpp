#include "cmd/torvex-ide/desktop_entry.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "cmd/torvex-ide/user_dirs.h"
#include "pkg/core/log.h"
#include "pkg/workspace/file.h"

namespace ide {

namespace {

// Desktop-entry Exec quoting: a path made only of safe characters stays bare;
// otherwise it is double-quoted with `"`, `` ` ``, `$` and `\` escaped, and
// `%` doubled as the field-code escape.
std::string execField(const std::string& path) {
  bool plain = true;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == '@' ||
          u >= 0x80)) {
      plain = false;
      break;
    }
  }
  if (plain) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // Inside a desktop file the backslash itself is escaped once more.
  std::string doubled;
  for (char c : out) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  return doubled;
}

}  // namespace

std::string desktopEntryText(const std::string& exePath) {
  return "[Desktop Entry]\nType=Application\nName=Code Torvex\nComment=MR2 Agentic IDE\nExec=" + execField(exePath) +
         "\nTerminal=false\nCategories=Development;IDE;\n";
}

core::Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Failf("readlink /proc/self/exe: {}", ec.message());
  return p.string();
}

core::Result<void> writeDesktopEntry() {
  std::string exe = TRY(executablePath());
  std::string home = homeDir();
  if (home.empty()) return core::Fail(core::Error("$HOME is not defined"));
  std::filesystem::path dir = std::filesystem::path(home) / ".local" / "share" / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Failf("mkdir {}: {}", dir.string(), ec.message());
  std::filesystem::path file = dir / "torvex-ide.desktop";
  std::string text = desktopEntryText(exe);
  // Replaced whole, so a menu never reads half an entry.
  TRY(workspace::WriteFile(dir.string(), file.filename().string(), text));
  core::Logf("[torvex-ide] Installed desktop entry at {}", file.string());
  return {};
}

}  // namespace ide

#include "cmd/torvex-ide/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/platform/process.h"
#include "pkg/workspace/file.h"

#ifndef TORVEX_VERSION
#define TORVEX_VERSION "0.3.0-code-torvex"
#endif
#ifndef TORVEX_COMMIT
#define TORVEX_COMMIT "unknown"
#endif
#ifndef TORVEX_BUILD_TIME
#define TORVEX_BUILD_TIME "unknown"
#endif

namespace ide {

namespace {
// How long opening the window may hold start-up.
constexpr std::chrono::seconds kWindowSpawnLimit{5};
}  // namespace

BuildInfo StampedBuild() { return {TORVEX_VERSION, TORVEX_COMMIT, TORVEX_BUILD_TIME}; }

std::string versionLine(const BuildInfo& b) {
  std::string line = "code-torvex " + b.version;
  if (!b.commit.empty() && b.commit != "unknown") line += " (" + b.commit + ")";
  if (!b.buildTime.empty() && b.buildTime != "unknown") line += " " + b.buildTime;
  return line;
}

std::string cleanPath(const std::string& p) { return core::filepath::Clean(p); }

core::Result<std::string> absPath(const std::string& p) { return core::filepath::Abs(p); }

bool isGUIDefaultCwd(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = cleanPath(p);
  if (p == "/") return true;
  std::string lower = core::AsciiLower(p);
  auto endsWith = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  return endsWith("/windows/system32") || endsWith("/windows");
}

namespace {
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? "" : h;
}
}  // namespace

core::Result<std::string> resolveWorkspace(const std::string& flagValue, const std::vector<std::string>& positional) {
  if (flagValue != ".") return absPath(flagValue);
  if (!positional.empty()) {
    std::string arg(core::TrimSpace(positional[0]));
    if (!arg.empty()) return absPath(arg);
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return absPath(".");
  std::string cwd = buf;
  std::string home = homeDir();
  if (isGUIDefaultCwd(cwd) && !core::TrimSpace(home).empty()) return absPath(home);
  return absPath(cwd);
}

std::string sessionUser(const std::string& flagValue) {
  std::string_view f = core::TrimSpace(flagValue);
  if (!f.empty()) return std::string(f);
  if (const char* env = std::getenv("TORVEX_USER")) {
    std::string_view e = core::TrimSpace(env);
    if (!e.empty()) return std::string(e);
  }
  struct passwd pw {};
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

namespace {
std::string configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  std::string home = homeDir();
  if (home.empty()) return "";
  return home + "/.config";
}
}  // namespace

std::string defaultSettingsPath() {
  std::string dir = configDir();
  return dir.empty() ? "" : (std::filesystem::path(dir) / "code-torvex" / "settings.json").string();
}

std::string defaultConnectionsDir() {
  std::string dir = configDir();
  return dir.empty() ? "" : (std::filesystem::path(dir) / "code-torvex" / "connections").string();
}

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

size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t connectionBound(size_t descriptorLimit) {
  constexpr size_t kMost = 4096;
  constexpr size_t kSpare = 512;  // files, pipes, terminals, children, the bus's wake-ups
  if (descriptorLimit >= kMost + kSpare) return kMost;
  return descriptorLimit > 2 * kSpare ? descriptorLimit - kSpare : std::max<size_t>(descriptorLimit / 2, 1);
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

std::optional<Command> browserCommandFor(const std::string& os, const std::string& url, const LookPath& look) {
  if (os == "darwin") return Command{"open", {url}};
  if (os == "windows") return Command{"rundll32", {"url.dll,FileProtocolHandler", url}};
  for (const char* browser : {"google-chrome", "chromium", "chromium-browser", "brave-browser"}) {
    if (auto p = look(browser)) return Command{*p, {"--app=" + url, "--new-window"}};
  }
  if (auto p = look("xdg-open")) return Command{*p, {url}};
  return std::nullopt;
}

void launchDesktopWindow(const std::string& url) {
  auto cmd = browserCommandFor("linux", url, [](const std::string& name) -> std::optional<std::string> {
    auto found = platform::LookPath(name);
    return found ? std::optional(*found) : std::nullopt;
  });
  if (!cmd) return;
  // A short-lived sh puts the window program in the background and exits at
  // once; Run reaps the sh, and the window, its output on /dev/null, lives
  // on by itself. Arguments travel as positional parameters, never through
  // the shell's parser.
  platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &", cmd->program};
  o.argv.insert(o.argv.end(), cmd->args.begin(), cmd->args.end());
  o.mergeStderr = true;
  // The sh only forks; should it hang, start-up goes on without a window.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWindowSpawnLimit);
  if (auto ran = platform::Run(ctx, o, nullptr, nullptr); !ran) {
    core::Logf("[ide] cannot open the window: {}", ran.error().Text());
  }
  cancel();
}

namespace {

// wipeInitialValue blanks the variable's value in the initial environment
// block; unsetenv only drops the pointer to it.
void wipeInitialValue(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::memset(*e + name.size() + 1, 0, entry.size() - name.size() - 1);
    }
  }
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

GatewaySecrets takeGatewaySecrets() {
  GatewaySecrets g{envValue("TORVEX_QARVO_URL"), envValue("TORVEX_QARVO_TOKEN")};
  wipeInitialValue("TORVEX_QARVO_TOKEN");
  ::unsetenv("TORVEX_QARVO_TOKEN");
  return g;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = core::UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC));
}

bool StopSignals::Wait(int other) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {other, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace ide


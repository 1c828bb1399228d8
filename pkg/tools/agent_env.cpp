#include "pkg/tools/agent_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/core/filepath.h"
#include "pkg/core/unique_fd.h"

extern char** environ;

namespace tools {

namespace fp = core::filepath;

namespace {

const RE2& ownTokens() {
  static const RE2 re("^(TORVEX_(TOKENS?|SESSION_TOKEN|QARVO_TOKEN)|QARVO_STUB_TOKEN)$");
  return re;
}
const RE2& secretWords() {
  static const RE2 re("(?i)(TOKEN|SECRET|PASSW|API_?KEY|CREDENTIAL|PRIVATE_KEY|_AUTH\\b|^AUTH|COOKIE|SESSION)");
  return re;
}
const RE2& credentialNames() {
  static const RE2 re(
      "(?i)^(GOOGLE_APPLICATION_CREDENTIALS|GOOGLE_CLOUD_.*|GCLOUD_.*|CLOUDSDK_.*|GCP_.*|AWS_.*|AZURE_.*|ARM_.*|"
      "KUBECONFIG|SSH_AUTH_SOCK|SSH_AGENT_PID|GPG_AGENT_INFO|GNUPGHOME|GITLAB_.*|GITHUB_.*|GH_.*|GL_.*|CI_JOB_JWT.*|"
      "NPM_.*|NODE_AUTH.*|YARN_NPM_.*|PYPI_.*|TWINE_.*|CARGO_REGISTRY.*|TQX_.*|VAULT_.*|OP_.*|DOCKER_.*AUTH.*|"
      "DOCKER_CONFIG|DIGITALOCEAN_.*|HEROKU_.*|STRIPE_.*|AIRWALLEX_.*|OPENAI_.*|ANTHROPIC_.*|GEMINI_.*|XAI_.*|"
      ".*DATABASE_URL|.*_DSN|PG(PASSWORD|PASSFILE|SERVICE|SERVICEFILE)|MYSQL_PWD|REDIS_URL|MONGO.*_URI|.*_PAT|"
      ".*_KEY|.*_KEYS|.*_JWT)$");
  return re;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string ownValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The user's home and cache folders as Go finds them; "" when unknown.
std::string userHome() { return ownValue("HOME"); }
std::string userCacheDir() {
  std::string dir = ownValue("XDG_CACHE_HOME");
  if (!dir.empty()) return fp::IsAbs(dir) ? dir : "";
  std::string home = userHome();
  return home.empty() ? "" : home + "/.cache";
}

std::string orDefault(const char* name, std::string fallback) {
  std::string v = ownValue(name);
  return v.empty() ? std::move(fallback) : v;
}

}  // namespace

namespace {

constexpr std::string_view kAgentHomePrefix = "torvex-agent-home-";

// The home of this process and the lock it holds on it for as long as it
// runs: a home nobody holds belongs to a run that ended without removing
// it (a kill, a crash), which the next start sweeps.
struct OwnHome {
  std::once_flag once;
  std::mutex mu;
  std::string path;
  core::UniqueFd lock;
};
OwnHome& ownHome() {
  static OwnHome h;
  return h;
}

int lockDir(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string AgentHomeParent() {
  std::string tmp = ownValue("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string AgentHome() {
  OwnHome& h = ownHome();
  std::call_once(h.once, [&h] {
    std::string tmpl = fp::Join(AgentHomeParent(), std::string(kAgentHomePrefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    ::chmod(tmpl.c_str(), 0700);
    for (const char* sub : {".config", ".cache", ".local", ".local/share", ".local/state"}) {
      ::mkdir(fp::Join(tmpl, sub).c_str(), 0700);
    }
    std::lock_guard lock(h.mu);
    h.lock.reset(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (h.lock) (void)lockDir(h.lock.get(), LOCK_EX | LOCK_NB);
    h.path = std::move(tmpl);
  });
  std::lock_guard lock(h.mu);
  return h.path;
}

void RemoveAgentHome() {
  OwnHome& h = ownHome();
  std::lock_guard lock(h.mu);
  if (h.path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(h.path, ec);
  h.lock.reset();
  h.path.clear();
}

int RemoveLeftoverAgentHomes(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() == kAgentHomePrefix.size() + 6 && name.starts_with(kAgentHomePrefix)) names.emplace_back(name);
  }
  int removed = 0;
  for (const auto& name : names) {
    // Only a folder of this user's, never a link (the parent is a shared
    // temporary folder, where only an entry's owner may rename or remove
    // it), and only once no live run holds it.
    struct stat st{};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    core::UniqueFd fd(::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || lockDir(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ec;
    if (std::filesystem::remove_all(fp::Join(dir, name), ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
  }
  return removed;
}

namespace internal {

std::vector<std::string> scrubEnv(const std::vector<std::string>& env, bool strict) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    std::string_view name = nameOf(entry);
    if (RE2::FullMatch(name, ownTokens())) continue;
    if (strict && (RE2::PartialMatch(name, secretWords()) || RE2::FullMatch(name, credentialNames()))) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> withAgentHome(const std::vector<std::string>& env) {
  const std::string home = AgentHome();
  if (home.empty()) return env;
  const std::string userHomeDir = userHome();
  const std::string cacheDir = userCacheDir();

  std::vector<std::pair<std::string, std::string>> overrides;
  auto set = [&](std::string name, std::string value) {
    if (!value.empty()) overrides.emplace_back(std::move(name), std::move(value));
  };
  if (!userHomeDir.empty()) {
    std::string gopath = orDefault("GOPATH", fp::Join(userHomeDir, "go"));
    set("GOMODCACHE", orDefault("GOMODCACHE", fp::Join(std::vector<std::string>{gopath, "pkg", "mod"})));
    set("GOPATH", std::move(gopath));
    set("npm_config_cache", orDefault("npm_config_cache", fp::Join(userHomeDir, ".npm")));
    set("CARGO_HOME", orDefault("CARGO_HOME", fp::Join(userHomeDir, ".cargo")));
    set("RUSTUP_HOME", orDefault("RUSTUP_HOME", fp::Join(userHomeDir, ".rustup")));
  }
  if (!cacheDir.empty()) {
    set("GOCACHE", orDefault("GOCACHE", fp::Join(cacheDir, "go-build")));
    set("PIP_CACHE_DIR", orDefault("PIP_CACHE_DIR", fp::Join(cacheDir, "pip")));
  }
  set("HOME", home);
  set("XDG_CONFIG_HOME", fp::Join(home, ".config"));
  set("XDG_CACHE_HOME", fp::Join(home, ".cache"));
  set("XDG_DATA_HOME", fp::Join(std::vector<std::string>{home, ".local", "share"}));
  set("XDG_STATE_HOME", fp::Join(std::vector<std::string>{home, ".local", "state"}));

  std::vector<std::string> out;
  out.reserve(env.size() + overrides.size());
  for (const auto& entry : env) {
    std::string_view name = nameOf(entry);
    bool replaced = false;
    for (const auto& [k, v] : overrides) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> withGitGuards(const std::vector<std::string>& env) {
  constexpr int kMaxGitConfigCount = 1000;
  std::optional<int> given;
  bool countSeen = false;
  for (const auto& entry : env) {
    if (nameOf(entry) != "GIT_CONFIG_COUNT") continue;
    countSeen = true;
    const std::string_view value = std::string_view(entry).substr(entry.find('=') + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    given = ec == std::errc() && end == value.data() + value.size() && n >= 0 && n < kMaxGitConfigCount
                ? std::optional(n)
                : std::nullopt;
  }
  const int index = given.value_or(0);
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  for (const auto& entry : env) {
    const std::string_view name = nameOf(entry);
    if (name == "GIT_CONFIG_COUNT") continue;
    if (countSeen && !given && (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_"))) {
      continue;
    }
    // An entry at our index (left over past the count) would be ours twice.
    if (name == fmt::format("GIT_CONFIG_KEY_{}", index) || name == fmt::format("GIT_CONFIG_VALUE_{}", index)) continue;
    out.push_back(entry);
  }
  out.push_back(fmt::format("GIT_CONFIG_COUNT={}", index + 1));
  out.push_back(fmt::format("GIT_CONFIG_KEY_{}=core.fsmonitor", index));
  out.push_back(fmt::format("GIT_CONFIG_VALUE_{}=false", index));
  return out;
}

}  // namespace internal

std::vector<std::string> AgentEnv() {
  return internal::withGitGuards(internal::withAgentHome(internal::scrubEnv(processEnv(), true)));
}

std::vector<std::string> WithoutTorvexTokens() { return internal::scrubEnv(processEnv(), false); }

std::vector<std::string> GitGuardedEnv() { return internal::withGitGuards(processEnv()); }

}  // namespace tools

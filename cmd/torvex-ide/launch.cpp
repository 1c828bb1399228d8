#include "cmd/torvex-ide/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/auth/auth.h"
#include "pkg/auth/origin.h"
#include "pkg/core/json.h"

namespace ide {

namespace http = platform::http;

LaunchCodes::LaunchCodes(std::string sessionToken, SystemClock clock)
    : token_(std::move(sessionToken)), clock_(std::move(clock)) {}

core::Result<std::string> LaunchCodes::issue() {
  std::string code = TRY(auth::RandomHex(32));
  auto expiry = clock_() + kLaunchCodeTTL;
  std::lock_guard lock(mu_);
  codes_[code] = expiry;
  return code;
}

std::pair<std::string, bool> LaunchCodes::redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  bool matched = false;
  std::string matchedCode;
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (now > it->second) {
      it = codes_.erase(it);
      continue;
    }
    if (it->first.size() == code.size() && auth::ConstantTimeEqual(it->first, code)) {
      matched = true;
      matchedCode = it->first;
    }
    ++it;
  }
  if (!matched) return {"", false};
  codes_.erase(matchedCode);
  return {token_, true};
}

size_t LaunchCodes::PendingForTest() const {
  std::lock_guard lock(mu_);
  return codes_.size();
}

bool sameOrigin(const http::Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = auth::ParseURL(origin);
  if (!u || u->userinfo) return false;
  return u->host == r.host;
}

namespace {

struct LaunchBody {
  std::string code;
};
constexpr auto JsonFields(const LaunchBody*) { return std::make_tuple(core::json::Field("code", &LaunchBody::code)); }

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

constexpr size_t kLaunchBodyLimit = 4096;

}  // namespace

http::Handler withLaunch(LaunchCodes& codes, http::Handler next) {
  return [&codes, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/api/session/launch") {
      next(w, r);
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    if (r.method != "POST") return plain(w, 405, "method not allowed");
    if (!sameOrigin(r) || r.header.Get("Content-Type").rfind("application/json", 0) != 0) {
      return plain(w, 403, "forbidden");
    }
    // Only the first 4096 bytes are read: an object that does not end within them fails to decode.
    if (!r.ReadBodyPrefix(kLaunchBodyLimit)) return plain(w, 400, "bad request");
    std::string_view body = r.body;
    auto decoded = core::json::Unmarshal<LaunchBody>(body);
    if (!decoded || decoded->code.empty()) return plain(w, 400, "bad request");
    auto [token, ok] = codes.redeem(decoded->code);
    if (!ok) return plain(w, 401, "launch code expired or already used");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    core::json::Json answer = core::json::Json::object();
    answer["token"] = token;
    w.Write(core::json::ToWire(answer));
    w.Write("\n");
  };
}

core::Result<void> writeTokenFile(const std::string& path, std::string_view token) {
  if (path.empty()) return core::Fail(core::Error("no token file path"));
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    // Create missing folders one by one so each new one gets 0700 (no umask surprise).
    std::filesystem::path walk;
    for (const auto& part : dir) {
      walk /= part;
      if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::Failf("mkdir {}: {}", walk.string(), std::strerror(errno));
      }
    }
  }
  ::unlink(path.c_str());  // whatever was there, a link included, goes
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Failf("open {}: {}", path, std::strerror(errno));
  std::string content = std::string(token) + "\n";
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Failf("write {}: {}", path, std::strerror(e));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return core::Failf("chmod {}: {}", path, std::strerror(e));
  }
  if (::close(fd) != 0) return core::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return "";
}

std::string legacyTokenPath() {
  std::string dir = userConfigDir();
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / "code-torvex" / "session-token").string();
}

}  // namespace ide

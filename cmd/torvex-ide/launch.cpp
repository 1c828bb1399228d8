#include "cmd/torvex-ide/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmd/torvex-ide/user_dirs.h"
#include "pkg/auth/origin.h"
#include "pkg/core/crypto.h"
#include "pkg/core/filepath.h"
#include "pkg/core/json.h"
#include "pkg/workspace/file.h"

namespace ide {

namespace http = platform::http;

LaunchCodes::LaunchCodes(std::string sessionToken, SystemClock clock)
    : token_(std::move(sessionToken)), clock_(std::move(clock)) {}

LaunchCodes::~LaunchCodes() {
  std::jthread sweeper;
  {
    core::MutexLock lock(mu_);
    sweeper = std::move(sweeper_);
  }
  // Stopping wakes its wait; the join happens without the lock it takes.
  sweeper = {};
}

core::Result<std::string> LaunchCodes::issue() {
  std::string code = TRY(core::RandomHex(32));
  auto expiry = clock_() + kLaunchCodeTTL;
  core::MutexLock lock(mu_);
  codes_[code] = expiry;
  return code;
}

std::pair<std::string, bool> LaunchCodes::redeem(std::string_view code) {
  // Declared before the lock, so the pages of the codes that go are
  // removed from disk after it is released.
  std::vector<LaunchPage> gone;
  core::MutexLock lock(mu_);
  auto takePage = [&](const std::string& c) REQUIRES(mu_) {
    if (auto p = pages_.find(c); p != pages_.end()) {
      gone.push_back(std::move(p->second));
      pages_.erase(p);
    }
  };
  auto now = clock_();
  bool matched = false;
  std::string matchedCode;
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (now > it->second) {
      takePage(it->first);
      it = codes_.erase(it);
      continue;
    }
    if (it->first.size() == code.size() && core::ConstantTimeEqual(it->first, code)) {
      matched = true;
      matchedCode = it->first;
    }
    ++it;
  }
  if (!matched) return {"", false};
  takePage(matchedCode);
  codes_.erase(matchedCode);
  return {token_, true};
}

void LaunchCodes::keepPage(const std::string& code, LaunchPage page) {
  core::MutexLock lock(mu_);
  if (!codes_.contains(code)) return;
  // Otherwise page goes out of scope, and is removed, after the lock is
  // released: parameters outlive the body's locals.
  pages_.try_emplace(code, std::move(page));
  if (!sweeper_.joinable()) sweeper_ = std::jthread([this](std::stop_token stop) { sweep(std::move(stop)); });
  pageKept_.NotifyAll();
}

std::optional<std::chrono::system_clock::time_point> LaunchCodes::takeExpiredPagesLocked(
    std::chrono::system_clock::time_point now, std::vector<LaunchPage>& gone) {
  std::optional<std::chrono::system_clock::time_point> next;
  for (auto it = pages_.begin(); it != pages_.end();) {
    auto code = codes_.find(it->first);
    // As redeem judges: a code is still good at the instant of its expiry.
    if (code == codes_.end() || now > code->second) {
      gone.push_back(std::move(it->second));
      it = pages_.erase(it);
      continue;
    }
    if (!next || code->second < *next) next = code->second;
    ++it;
  }
  return next;
}

void LaunchCodes::sweep(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Declared before the lock, so that the pages are removed from disk
    // after it is released.
    std::vector<LaunchPage> gone;
    core::UniqueLock lock(mu_);
    auto next = takeExpiredPagesLocked(clock_(), gone);
    if (!gone.empty()) continue;
    if (!next) {
      pageKept_.Wait(lock, stop);
      continue;
    }
    // Just past the expiry: the page goes once its code no longer works.
    auto wait =
        std::min<std::chrono::system_clock::duration>(*next - clock_() + std::chrono::milliseconds(1), kPageSweep);
    bool late = false;
    pageKept_.WaitUntil(lock, stop, std::chrono::steady_clock::now() + wait, &late);
  }
}

void LaunchCodes::dropPages() {
  std::map<std::string, LaunchPage> gone;
  {
    core::MutexLock lock(mu_);
    gone.swap(pages_);
  }
}

size_t LaunchCodes::PendingForTest() const {
  core::MutexLock lock(mu_);
  return codes_.size();
}

bool sameOrigin(const http::Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = auth::ParseURL(origin);
  if (!u || u->userinfo || u->scheme != "http") return false;
  // A loopback name, not just whatever Host the client sent: a rebound
  // name arrives in both.
  return auth::IsOwnHost(u->host) && u->host == r.host;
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

}  // namespace

void serveLaunch(LaunchCodes& codes, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.method != "POST") return plain(w, 405, "method not allowed");
  if (!sameOrigin(r) || r.header.Get("Content-Type").rfind("application/json", 0) != 0) {
    return plain(w, 403, "forbidden");
  }
  if (!r.ReadBodyPrefix(kLaunchBodyLimit)) return plain(w, 400, "bad request");
  std::string_view body = r.body;
  auto decoded = core::json::Unmarshal<LaunchBody>(body);
  if (!decoded || decoded->code.empty()) return plain(w, 400, "bad request");
  auto [token, ok] = codes.redeem(decoded->code);
  if (!ok) return plain(w, 401, "launch code expired or already used");
  core::json::Json answer = core::json::Json::object();
  answer["token"] = token;
  http::WriteJSON(w, 200, answer, http::Caching::kNoStore);
}

core::Result<void> writeTokenFile(const std::string& path, std::string_view token) {
  if (path.empty()) return core::Fail(core::Error("no token file path"));
  // Whatever sits at the path, a link included, is replaced, never followed.
  workspace::ReplaceOptions opts;
  opts.replaceLink = true;
  TRY(workspace::WritePrivateFile(core::filepath::Dir(path), core::filepath::Base(path), std::string(token) + "\n",
                                  opts));
  return {};
}

std::string legacyTokenPath() { return programConfigPath("session-token"); }

}  // namespace ide

#pragma once
// The window's way in: one-time launch codes traded once, within 120 s, for
// the session token at POST /api/session/launch, each with the page that
// hands it to the window; the optional token file; and the token file older
// builds left behind.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/torvex-ide/launch_page.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"

namespace ide {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// launchCodes holds the session token, the codes that may still be traded
// for it and the launch pages that carry them. Thread-safe: one lock over
// issue and the whole of redeem, so one code can never be redeemed twice.
// While a page is kept, a thread of the table's own (started by the first
// keepPage, joined on destruction) removes each page once its code has
// expired, within kPageSweep of the expiry as clock tells it.
class LaunchCodes {
 public:
  LaunchCodes(std::string sessionToken, SystemClock clock);
  ~LaunchCodes();

  // issue mints a code (64 lower-case hex digits of 32 random bytes) valid
  // for 120 s. Fails only when the random source does.
  core::Result<std::string> issue() EXCLUDES(mu_);
  // redeem answers the session token once for a live code. Expired codes
  // are purged here; a code is still good at the instant of its expiry.
  // A code's page is removed with the code: when it is redeemed, and when
  // it is found expired.
  std::pair<std::string, bool> redeem(std::string_view code) EXCLUDES(mu_);

  // keepPage ties page to code, so that the page lives no longer than the
  // code: it goes when the code is redeemed, or once it has expired; a code
  // already gone takes its page with it at once.
  void keepPage(const std::string& code, LaunchPage page) EXCLUDES(mu_);
  // dropPages removes every page still kept (at shutdown); the codes stay.
  void dropPages() EXCLUDES(mu_);

  size_t PendingForTest() const EXCLUDES(mu_);

 private:
  // sweep removes the pages of expired codes until stopped.
  void sweep(std::stop_token stop) EXCLUDES(mu_);
  // takeExpiredPagesLocked moves the pages whose code has expired at now
  // into gone, and answers the earliest expiry of the codes of the pages
  // left, if any.
  std::optional<std::chrono::system_clock::time_point> takeExpiredPagesLocked(std::chrono::system_clock::time_point now,
                                                                              std::vector<LaunchPage>& gone)
      REQUIRES(mu_);

  const std::string token_;
  const SystemClock clock_;
  mutable core::Mutex mu_;
  core::CondVar pageKept_;  // wakes the sweeper
  std::map<std::string, std::chrono::system_clock::time_point> codes_ GUARDED_BY(mu_);
  std::map<std::string, LaunchPage> pages_ GUARDED_BY(mu_);  // by code
  std::jthread sweeper_ GUARDED_BY(mu_);                     // stopped and joined by the destructor
};

// The longest the sweeper sleeps while a page is kept: the wall clock may
// jump (a suspended machine, a corrected time), so it looks again at least
// this often rather than trusting one long sleep.
inline constexpr std::chrono::seconds kPageSweep{1};

inline constexpr std::chrono::seconds kLaunchCodeTTL{120};
// The exchange's path, and how much of its body it reads: an object that
// does not end within these bytes fails to decode.
inline constexpr std::string_view kLaunchPath = "/api/session/launch";
inline constexpr size_t kLaunchBodyLimit = 4096;

// sameOrigin: Sec-Fetch-Site absent, empty or "same-origin", and an Origin
// that is absent, or an http origin on a loopback name of this machine
// (auth::IsOwnHost) whose host[:port] equals the request's own Host byte
// for byte. The Host's port, not the listener's: through a port forward
// the window's origin names the forwarded port. A page of another local
// port sends its own origin to this Host, and differs from it.
bool sameOrigin(const platform::http::Request& r);

// serveLaunch answers a request for kLaunchPath, whatever its method (the
// API sends it here before any rule of its own).
void serveLaunch(LaunchCodes& codes, platform::http::ResponseWriter& w, platform::http::Request& r);

// writeTokenFile writes token + "\n" with mode 0600, atomically, without
// following a link at the path (whatever was there is replaced), creating
// missing folders with mode 0700.
core::Result<void> writeTokenFile(const std::string& path, std::string_view token);

// legacyTokenPath is programConfigPath("session-token"): where an older
// build kept the token; "" when the configuration directory is unknown.
std::string legacyTokenPath();

}  // namespace ide

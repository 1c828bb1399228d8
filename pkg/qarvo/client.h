#pragma once
// The client of the QARVO work-package gateway: the URL rule, the four
// operations of its contract (health, issue, one event, a package's events),
// the retry policy around each exchange, the one error record of the
// contract and the operator's words for each of its codes.
//
// What leaves the machine about a package is its id, its prompt revision
// and its prompt fingerprint; never the prompt. The token goes only into the
// Authorization header of the calls that need it: no error text, log line or
// accessor shows it.
//
// A Client is immutable once built and thread-safe: the service's loop and
// the local routes call it at once, each call on its caller's thread,
// bounded by the caller's ctx and by 15 s per exchange.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/platform/http_client.h"

namespace qarvo {

// ErrOff: no gateway is configured. Compare with core::Is.
inline const core::Error ErrOff = core::NewSentinel("QARVO is off (TORVEX_QARVO_URL is not set)");

inline constexpr std::string_view kURLVar = "TORVEX_QARVO_URL";
inline constexpr std::string_view kTokenVar = "TORVEX_QARVO_TOKEN";

// APIError is every failure that concerns the gateway; it travels as the
// detail of a core::Error (find it with core::As<APIError>), whose text is
// Text().
struct APIError {
  int Status = 0;                          // the HTTP status; 0 when no reply came or nothing was sent
  std::string Code;                        // snake case
  std::string Message;                     // at most 300 bytes when the gateway wrote it
  std::string RequestID;                   // at most 128 bytes
  bool Retryable = false;                  // as the gateway stated it
  std::chrono::nanoseconds RetryAfter{0};  // may be negative for a date in the past
  int Attempts = 0;                        // exchanges made

  // "QARVO <code>" or "QARVO <status> <code>", then ": <message>" and
  // " (request <id>)" when those are set.
  std::string Text() const;
  core::Error AsError() const;
};

// ---- contract records (JSON keys as sent and read; missing keys read empty) ----

struct Health {
  std::string schema;
  std::string status;
  std::vector<std::string> contract_versions;
  std::map<std::string, std::vector<int64_t>> event_types;
};

struct IssueRequest {
  std::string schema;
  int64_t prompt_revision = 0;
  std::string prompt_sha256;
  std::string causation_id;  // left out when empty
};

struct Aggregate {
  std::string type;
  std::string id;
  int64_t prompt_revision = 0;
  std::string prompt_sha256;
};

struct IssuedData {
  std::string status_from;
  std::string status_to;
  std::string issuer_user_id;
};

struct Envelope {
  std::string schema;
  std::string event_id;
  std::string event_type;
  int64_t event_version = 0;
  std::string occurred_at;
  std::string tenant_id;
  std::string source;
  Aggregate aggregate;
  std::string transition_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  IssuedData data;
};

struct Delivery {
  std::string state;  // "pending" or "published"
  std::optional<std::string> published_at;
  int64_t attempts = 0;
};

struct EventResource {
  std::string schema;
  Envelope event;
  Delivery delivery;
};

struct EventList {
  std::string schema;
  std::vector<EventResource> items;
  std::optional<std::string> next_cursor;
};

struct Issued {
  EventResource resource;
  bool replay = false;
};

// EncodeResource writes a resource back as read: every member named in
// the contract, absent ones as "", 0 or null.
core::json::Json EncodeResource(const EventResource& r);

// Supported: the resource and its event have the schemas this program
// reads, and the event is "goep_issued" version 1.
bool Supported(const EventResource& r);

// ---- the operator's words ----

struct Explanation {
  std::string label;
  std::string action;
  std::string tone;  // "failed" or "waiting"
};
// Explain gives the label, action and tone for an error code; a code it
// does not know is explained by its status.
Explanation Explain(std::string_view code, int status);

// NewUUID is a random version-4 UUID in lower case; aborts only when the
// system's random source fails.
std::string NewUUID();

// The shapes the contract checks, anchored at both ends.
bool IsLowerUUID(std::string_view s);
bool IsFingerprint(std::string_view s);

// CheckURL trims the text and answers the normalised base
// ("scheme://host[:port]"): https, or http to 127.0.0.1, localhost or ::1
// only; no path but "/", no query, fragment or credentials. Errors:
//   "TORVEX_QARVO_URL must be https://host[:port]"
//   "TORVEX_QARVO_URL must be scheme://host[:port] with no path, query or credentials"
//   "TORVEX_QARVO_URL: http is allowed only for 127.0.0.1 or localhost; use https"
core::Result<std::string> CheckURL(std::string_view raw);

// What a retry waits with: sleeps d, or fails with ctx's error when ctx
// ends first.
using SleepFunc = std::function<core::Result<void>(const core::Context& ctx, std::chrono::nanoseconds d)>;

class Client {
 public:
  static constexpr int MaxAttempts = 4;
  static constexpr std::chrono::milliseconds Backoff{500};
  static constexpr std::chrono::seconds MaxRetryAfter{30};
  static constexpr std::chrono::seconds Timeout{15};
  static constexpr size_t kMaxReplyBytes = 1u << 20;

  // New checks the URL (CheckURL's errors) and builds a client; the token
  // may be empty.
  static core::Result<std::unique_ptr<Client>> New(std::string_view url, std::string token);
  // FromEnv reads TORVEX_QARVO_URL (ErrOff when blank) and the given token
  // (start-up reads TORVEX_QARVO_TOKEN before any thread starts).
  static core::Result<std::unique_ptr<Client>> FromEnv(std::string_view url, std::string token);

  const std::string& Base() const { return base_; }
  bool HasToken() const { return !token_.empty(); }

  // The four operations. Every failure is an APIError, except that a ctx
  // that ended while a request was in flight gives ctx's own error.
  core::Result<qarvo::Health> Health(const core::Context& ctx) const;
  core::Result<Issued> Issue(const core::Context& ctx, std::string_view goepId, int64_t promptRevision,
                             std::string_view promptSha256, std::string_view causationId,
                             std::string_view idempotencyKey, std::string_view correlationId) const;
  core::Result<EventResource> Event(const core::Context& ctx, std::string_view eventId) const;
  core::Result<EventList> Events(const core::Context& ctx, std::string_view goepId, std::string_view cursor,
                                 int limit) const;

  // Hooks for tests: the wait between attempts and the per-exchange time-out.
  void SetSleepForTest(SleepFunc sleep) { sleep_ = std::move(sleep); }
  void SetTimeoutForTest(std::chrono::milliseconds t);

 private:
  Client(std::string base, std::string token);

  struct Reply {
    int status = 0;
    platform::http::Headers header;
    std::string body;
  };
  struct Exchange {
    std::string method;
    std::string path;
    platform::http::Headers extra;
    bool withToken = true;
    std::string body;  // sent when non-empty
  };
  // once: one exchange; a 2xx whose body `decode` refuses is
  // "unsupported_response". do_: once under the retry policy.
  core::Result<Reply> once(const core::Context& ctx, const Exchange& ex,
                           const std::function<bool(std::string_view)>& decode) const;
  core::Result<Reply> do_(const core::Context& ctx, const Exchange& ex,
                          const std::function<bool(std::string_view)>& decode) const;

  std::string base_;
  std::string token_;
  std::unique_ptr<platform::http::Client> http_;
  SleepFunc sleep_;
};

// ParseRetryAfter reads a Retry-After value: whole seconds, or an HTTP
// date (IMF-fixdate, RFC 850 or asctime) as the time from `now` to it.
// nullopt when it is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view v, std::chrono::system_clock::time_point now);

}  // namespace qarvo

#include "pkg/qarvo/client.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/platform/testing/http_test_client.h"

namespace qarvo {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr char kGoep[] = "0b7c6a1e-2d3f-4a5b-8c9d-0e1f2a3b4c5d";
constexpr char kEvent[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const std::string kSha(64, 'a');
constexpr char kKey[] = "tqx-0123456789abcdef";

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
};

std::string resource(std::string_view type = "goep_issued", int version = 1, std::string_view state = "pending") {
  return fmt::format(
      R"({{"schema":"mr2.qarvo.event_resource.v1","event":{{"schema":"mr2.qarvo.event.v1","event_id":"{}","event_type":"{}","event_version":{},"occurred_at":"2026-01-02T03:04:05Z","aggregate":{{"type":"goep","id":"{}","prompt_revision":3,"prompt_sha256":"{}"}},"transition_id":"t1","data":{{}}}},"delivery":{{"state":"{}","published_at":null,"attempts":1}}}})",
      kEvent, type, version, kGoep, kSha, state);
}

// Gateway answers each request with the next scripted reply (the last one
// repeats) and keeps what it was sent.
class Gateway {
 public:
  explicit Gateway(std::vector<Scripted> script)
      : script_(script.begin(), script.end()), server_([this](http::ResponseWriter& w, http::Request& r) {
          (void)r.ReadBody();
          Scripted s;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
            s = script_.front();
            if (script_.size() > 1) script_.pop_front();
          }
          for (auto& [k, v] : s.header) w.Header().Set(k, v);
          w.WriteHeader(s.status);
          w.Write(s.body);
        }) {}

  std::string URL() const { return server_.URL(""); }
  std::vector<http::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<Scripted> script_;
  std::vector<http::Request> seen_;
  platform::testing::TestServer server_;
};

// A client whose waits are recorded instead of slept.
std::unique_ptr<Client> mustClient(const Gateway& g, std::vector<std::chrono::nanoseconds>* waits,
                                   std::string token = "secret-token") {
  auto c = Client::New(g.URL(), std::move(token));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  (*c)->SetSleepForTest([waits](const core::Context& ctx, std::chrono::nanoseconds d) -> core::Result<void> {
    if (waits != nullptr) waits->push_back(d);
    if (auto err = ctx.Err()) return core::Fail(*err);
    return {};
  });
  return std::move(*c);
}

APIError apiError(const core::Error& err) {
  const APIError* e = core::As<APIError>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e != nullptr ? *e : APIError{};
}

TEST(CheckURLTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string in;
    std::string base;  // "" when refused
    std::string err;
  };
  const std::string noPath = "TORVEX_QARVO_URL must be scheme://host[:port] with no path, query or credentials";
  const std::string httpOnly = "TORVEX_QARVO_URL: http is allowed only for 127.0.0.1 or localhost; use https";
  const std::string shape = "TORVEX_QARVO_URL must be https://host[:port]";
  const Case cases[] = {
      {"https://localhost:8443/", "https://localhost:8443", ""},
      {"  https://qarvo.example.com \n", "https://qarvo.example.com", ""},
      {"HTTPS://Qarvo.Example.com", "https://Qarvo.Example.com", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"http://[::1]:9000", "http://[::1]:9000", ""},
      {"https://localhost/v1", "", noPath},
      {"https://user@localhost", "", noPath},
      {"https://localhost?x=1", "", noPath},
      {"https://localhost#top", "", noPath},
      {"http://LOCALHOST", "", httpOnly},
      {"http://qarvo.example.com", "", httpOnly},
      {"http://127.0.0.2", "", httpOnly},
      {"ftp://localhost", "", shape},
      {"localhost:8080", "", shape},
      {"not a url", "", shape},
      {"https://", "", shape},
      {"https://host:port", "", shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckURL(c.in);
    if (c.base.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.base);
    }
  }
}

TEST(FromEnvTest, BlankURLIsTheFeatureOff) {
  auto c = Client::FromEnv(" \t", "tok");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(core::Is(c.error(), ErrOff));
  auto bad = Client::FromEnv("http://example.com", "tok");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(core::Is(bad.error(), ErrOff));
  EXPECT_EQ(bad.error().Text().find("tok"), std::string::npos);
}

TEST(APIErrorTest, TextNamesStatusCodeMessageAndRequest) {
  APIError e;
  e.Code = "unreachable";
  e.Message = "no response";
  EXPECT_EQ(e.Text(), "QARVO unreachable: no response");
  e.Status = 503;
  e.Code = "unavailable";
  e.Message = "m";
  e.RequestID = "r";
  EXPECT_EQ(e.Text(), "QARVO 503 unavailable: m (request r)");
  APIError bare;
  bare.Status = 409;
  bare.Code = "internal";
  EXPECT_EQ(bare.Text(), "QARVO 409 internal");
}

TEST(ExplainTest, EveryCodeHasWordsAndUnknownOnesGoByStatus) {
  struct Case {
    std::string code;
    int status;
    std::string label;
    std::string tone;
  };
  const Case cases[] = {
      {"internal", 500, "QARVO error", "failed"},
      {"forbidden", 403, "Not the issuer", "failed"},
      {"not_found", 404, "Not found", "failed"},
      {"unavailable", 503, "Unavailable", "failed"},
      {"unreachable", 0, "Unreachable", "failed"},
      {"rate_limited", 429, "Busy", "failed"},
      {"invalid_state", 409, "Already issued", "failed"},
      {"stale_revision", 409, "Prompt changed", "waiting"},
      {"unauthenticated", 401, "Sign in again", "waiting"},
      {"invalid_request", 0, "Rejected", "failed"},
      {"payload_too_large", 413, "Rejected", "failed"},
      {"unsupported_schema", 422, "Rejected", "failed"},
      {"unsupported_media_type", 415, "Rejected", "failed"},
      {"idempotency_key_invalid", 0, "Rejected", "failed"},
      {"idempotency_key_required", 400, "Rejected", "failed"},
      {"unsupported_response", 200, "Unsupported", "failed"},
      {"idempotency_key_conflict", 422, "Key reused", "failed"},
      {"something_new", 0, "Failed", "failed"},
      {"something_new", 401, "Sign in again", "waiting"},
      {"something_new", 404, "Not found", "failed"},
      {"something_new", 418, "Failed", "failed"},
      {"something_new", 502, "QARVO error", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.status));
    Explanation e = Explain(c.code, c.status);
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.tone, c.tone);
    EXPECT_FALSE(e.action.empty());
  }
  EXPECT_EQ(Explain("unavailable", 503).action,
            "QARVO's database is unavailable. Retrying uses the same key, so it can't issue twice.");
  EXPECT_EQ(Explain("x", 0).action, "QARVO refused the request.");
}

TEST(NewUUIDTest, IsALowercaseVersionFourUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = NewUUID();
    ASSERT_TRUE(IsLowerUUID(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RetryAfterTest, ReadsSecondsAndTheThreeDateForms) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("2", now), std::chrono::nanoseconds(2s));
  EXPECT_EQ(ParseRetryAfter("0", now), std::chrono::nanoseconds(0s));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 GMT", now), std::chrono::nanoseconds(3s));
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:49:47 GMT", now), std::chrono::nanoseconds(10s));
  EXPECT_EQ(ParseRetryAfter("Sun Nov  6 08:49:36 1994", now), std::chrono::nanoseconds(-1s));
  EXPECT_EQ(ParseRetryAfter("-1", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  // Dates beyond the clock's range wait as long as a wait can, without overflow.
  EXPECT_EQ(ParseRetryAfter("Sun Nov  6 08:49:37 3994", now), std::chrono::nanoseconds::max());
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1594 08:49:40 GMT", now), std::chrono::nanoseconds::min());
}

// The retry policy: which codes are tried again, how often, and how long
// it waits in between.
TEST(RetryTest, PolicyByCode) {
  const std::string errBody =
      R"({"schema":"mr2.qarvo.error.v1","error":{"code":"%s","message":"m","request_id":"r","retryable":%s}})";
  auto body = [&](std::string code, bool retryable) {
    std::string s = errBody;
    s.replace(s.find("%s"), 2, code);
    s.replace(s.find("%s"), 2, retryable ? "true" : "false");
    return s;
  };
  struct Case {
    std::string name;
    Scripted reply;
    std::string code;
    int attempts;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const Case cases[] = {
      {"bare 503 is retried with back-off", {503, "", {}}, "unavailable", 4, {500ms, 1s, 2s}},
      {"bare 500 is retried once", {500, "", {}}, "internal", 2, {500ms}},
      {"bare 409 is retried once", {409, "", {}}, "internal", 2, {500ms}},
      {"a 3xx is not followed", {302, "", {{"Location", "http://127.0.0.1:1/"}}}, "internal", 2, {500ms}},
      {"429 waits its Retry-After", {429, "", {{"Retry-After", "2"}}}, "rate_limited", 4, {2s, 2s, 2s}},
      {"429 waits exactly 30 s", {429, "", {{"Retry-After", "30"}}}, "rate_limited", 4, {30s, 30s, 30s}},
      {"429 over 30 s is not retried", {429, "", {{"Retry-After", "31"}}}, "rate_limited", 1, {}},
      {"429 without Retry-After backs off", {429, "", {}}, "rate_limited", 4, {500ms, 1s, 2s}},
      {"stale revision is not retried", {409, body("stale_revision", false), {}}, "stale_revision", 1, {}},
      {"retryable 5xx of the gateway", {502, body("db_hiccup", true), {}}, "db_hiccup", 4, {500ms, 1s, 2s}},
      {"retryable 4xx is not", {400, body("db_hiccup", true), {}}, "db_hiccup", 1, {}},
      {"401 is not retried", {401, "", {}}, "unauthenticated", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g({c.reply});
    std::vector<std::chrono::nanoseconds> waits;
    auto client = mustClient(g, &waits);
    auto r = client->Event(core::Context::Background(), kEvent);
    ASSERT_FALSE(r.has_value());
    APIError e = apiError(r.error());
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Attempts, c.attempts);
    EXPECT_EQ(g.Seen().size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(RetryTest, UnreachableIsRetriedAndSaysNoResponse) {
  std::vector<std::chrono::nanoseconds> waits;
  auto c = MUST(Client::New(fmt::format("http://127.0.0.1:{}", platform::testing::ClosedPort()), ""));
  c->SetSleepForTest([&](const core::Context&, std::chrono::nanoseconds d) -> core::Result<void> {
    waits.push_back(d);
    return {};
  });
  auto r = c->Health(core::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "QARVO unreachable: no response");
  EXPECT_EQ(apiError(r.error()).Attempts, 4);
  EXPECT_TRUE(apiError(r.error()).Retryable);
  EXPECT_EQ(waits.size(), 3u);
}

TEST(RetryTest, ASlowAnswerTimesOut) {
  core::Mutex mu;
  core::CondVar cv;
  bool release = false;  // guarded by mu
  platform::testing::TestServer slow([&](http::ResponseWriter& w, http::Request& r) {
    core::UniqueLock lock(mu);
    while (!release && core::Wait(r.ctx, cv, lock)) {
    }
    w.WriteHeader(503);
  });
  auto c = MUST(Client::New(slow.URL(""), ""));
  c->SetTimeoutForTest(150ms);
  c->SetSleepForTest([](const core::Context&, std::chrono::nanoseconds) -> core::Result<void> { return {}; });
  auto r = c->Health(core::Context::Background());
  {
    core::MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "QARVO unreachable: timed out");
}

TEST(RetryTest, AnEndedContextStopsTheWaitsAndIsItsOwnError) {
  Gateway g({{503, "", {}}});
  auto client = mustClient(g, nullptr);
  client->SetSleepForTest([](const core::Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); });
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = client->Event(ctx, kEvent);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Text();
}

TEST(ErrorBodyTest, GatewayWordsAreCutAndOtherSchemasIgnored) {
  std::string longMsg(400, 'm');
  std::string longId(200, 'r');
  Gateway g({{409,
              R"({"schema":"mr2.qarvo.error.v1","error":{"code":"stale_revision","message":")" + longMsg +
                  R"(","request_id":")" + longId + R"(","retryable":false}})",
              {}}});
  auto r = mustClient(g, nullptr)->Event(core::Context::Background(), kEvent);
  APIError e = apiError(r.error());
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "stale_revision");
  EXPECT_EQ(e.Message.size(), 300u);
  EXPECT_EQ(e.RequestID.size(), 128u);

  Gateway other({{404, R"({"schema":"other","error":{"code":"stale_revision"}})", {}}});
  EXPECT_EQ(apiError(mustClient(other, nullptr)->Event(core::Context::Background(), kEvent).error()).Code, "not_found");
}

TEST(IssueTest, SendsOnlyIdRevisionAndFingerprintWithItsKey) {
  Gateway g({{201, resource(), {}}});
  auto client = mustClient(g, nullptr);
  auto r = client->Issue(core::Context::Background(), kGoep, 3, kSha, "", kKey, "tqx-0123abcd-ef01");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->replay);
  EXPECT_EQ(r->resource.event.event_id, kEvent);
  auto seen = g.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const http::Request& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, std::string("/api/v1/qarvo/v1/goeps/") + kGoep + "/issue");
  EXPECT_EQ(req.body,
            R"({"schema":"mr2.qarvo.goep_issue_request.v1","prompt_revision":3,"prompt_sha256":")" + kSha + R"("})");
  EXPECT_EQ(req.header.Get("Idempotency-Key"), kKey);
  EXPECT_EQ(req.header.Get("X-Correlation-Id"), "tqx-0123abcd-ef01");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer secret-token");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
}

TEST(IssueTest, RetriesResendTheSameKeyAndBody) {
  Gateway g({{503, "", {}}, {201, resource(), {}}});
  auto r = mustClient(g, nullptr)->Issue(core::Context::Background(), kGoep, 3, kSha, "", kKey, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto seen = g.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(seen[1].header.Get("Idempotency-Key"), kKey);
  EXPECT_FALSE(seen[1].header.Has("X-Correlation-Id"));
}

TEST(IssueTest, ReplayAndStatusRules) {
  struct Case {
    std::string name;
    Scripted reply;
    bool ok;
    bool replay;
    std::string err;
  };
  const Case cases[] = {
      {"201 is new", {201, resource(), {}}, true, false, ""},
      {"201 with replay header", {201, resource(), {{"Idempotent-Replay", "TRUE"}}}, true, true, ""},
      {"200 is always a replay", {200, resource(), {}}, true, true, ""},
      {"202 is unexpected", {202, resource(), {}}, false, false, "QARVO 202 unsupported_response: unexpected status"},
      {"another event type",
       {200, resource("goep_parked"), {}},
       false,
       false,
       "QARVO 200 unsupported_response: unsupported event version"},
      {"event version 2",
       {201, resource("goep_issued", 2), {}},
       false,
       false,
       "QARVO 201 unsupported_response: unsupported event version"},
      {"not JSON", {201, "<html>", {}}, false, false, "QARVO 201 unsupported_response: response was not JSON"},
      {"empty body", {201, "", {}}, false, false, "QARVO 201 unsupported_response: response was not JSON"},
      {"a body over 1 MiB",
       {201, resource().substr(0, resource().size() - 1) + std::string(1 << 20, ' ') + "}", {}},
       false,
       false,
       "QARVO 201 unsupported_response: response was not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g({c.reply});
    auto r = mustClient(g, nullptr)->Issue(core::Context::Background(), kGoep, 3, kSha, "", kKey, "");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->replay, c.replay);
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(IssueTest, RefusesBadArgumentsBeforeSending) {
  struct Case {
    std::string goep;
    int64_t rev;
    std::string sha;
    std::string causation;
    std::string key;
    std::string correlation;
    std::string err;
  };
  const Case cases[] = {
      {"0B7C6A1E-2D3F-4A5B-8C9D-0E1F2A3B4C5D", 3, kSha, "", kKey, "",
       "QARVO invalid_request: goep_id must be a lowercase UUID"},
      {kGoep, 0, kSha, "", kKey, "", "QARVO invalid_request: prompt_revision must be ≥ 1"},
      {kGoep, 3, "ABC", "", kKey, "", "QARVO invalid_request: prompt_sha256 must be 64 lowercase hex"},
      {kGoep, 3, kSha, std::string(129, 'c'), kKey, "", "QARVO invalid_request: causation_id is over 128 characters"},
      {kGoep, 3, kSha, "", "short", "",
       "QARVO idempotency_key_invalid: Idempotency-Key must be 16–128 of [A-Za-z0-9._:-]"},
      {kGoep, 3, kSha, "", kKey, std::string(129, 'x'),
       "QARVO invalid_request: X-Correlation-Id is over 128 characters"},
  };
  Gateway g({{201, resource(), {}}});
  auto client = mustClient(g, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = client->Issue(core::Context::Background(), c.goep, c.rev, c.sha, c.causation, c.key, c.correlation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(apiError(r.error()).Status, 0);
  }
  EXPECT_TRUE(g.Seen().empty());
}

TEST(HealthTest, IsSentWithoutTheTokenAndChecksItsSchema) {
  Gateway g(
      {{200,
        R"({"schema":"mr2.qarvo.health.v1","status":"ok","contract_versions":["mr2.qarvo.event.v1"],"event_types":{"goep_issued":[1]}})",
        {}},
       {200, R"({"schema":"mr2.qarvo.health.v0-and-a-very-long-tail-that-goes-on-and-on-past-sixty-bytes"})", {}}});
  auto client = mustClient(g, nullptr);
  auto h = client->Health(core::Context::Background());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->status, "ok");
  EXPECT_EQ(h->event_types["goep_issued"], std::vector<int64_t>{1});
  EXPECT_FALSE(g.Seen()[0].header.Has("Authorization"));
  auto bad = client->Health(core::Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Text(),
      "QARVO 200 unsupported_response: health schema mr2.qarvo.health.v0-and-a-very-long-tail-that-goes-on-and-on");
}

TEST(EventsTest, BuildsTheQueryAndChecksArguments) {
  Gateway g({{200, R"({"schema":"mr2.qarvo.event_list.v1","items":[],"next_cursor":null})", {}}});
  auto client = mustClient(g, nullptr);
  auto r = client->Events(core::Context::Background(), kGoep, "c:1/2", 500);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->next_cursor.has_value());
  EXPECT_EQ(g.Seen()[0].target, std::string("/api/v1/qarvo/v1/goeps/") + kGoep + "/events?after=c%3A1%2F2&limit=100");
  ASSERT_TRUE(client->Events(core::Context::Background(), kGoep, "", 0).has_value());
  EXPECT_EQ(g.Seen()[1].target, std::string("/api/v1/qarvo/v1/goeps/") + kGoep + "/events");
  EXPECT_EQ(client->Events(core::Context::Background(), kGoep, "has space", 5).error().Text(),
            "QARVO invalid_request: cursor");
  EXPECT_EQ(client->Event(core::Context::Background(), "nope").error().Text(),
            "QARVO invalid_request: event_id must be a lowercase UUID");
}

}  // namespace
}  // namespace qarvo

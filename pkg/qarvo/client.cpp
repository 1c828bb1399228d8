/*
 * Sends requests to the QARVO gateway and turns the replies into typed results or an APIError.
 * Health, Issue, Event and Events check what arguments they take, build an Exchange and hand it to
 * do_ with a callback that decodes the reply. do_ runs the retry loop around once, which performs
 * a single HTTP exchange and classifies its failure. The APIError travels as the detail of a
 * core::Error, and its Code ties the parts together: do_ picks a retry rule by it and Explain
 * turns it into wording for a person. New and FromEnv first reduce the configured URL to a bare
 * scheme and authority, to which request paths are appended.
 */
#include "pkg/qarvo/client.h"

#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/core/crypto.h"
#include "pkg/core/gotext.h"

namespace qarvo {

namespace {

namespace http = platform::http;
using core::json::Field;
using core::json::OmitEmpty;
using namespace std::chrono_literals;

// Starts with a slash because it is appended straight to base_, which CheckURL returns without a
// trailing one.
constexpr std::string_view kAPI = "/api/v1/qarvo/v1";

// The patterns here are function-local statics, so each is compiled once, on first use, and that
// first use may come from several threads at once. Uppercase hex doesn't match.
const RE2& uuidRE() {
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}
const RE2& shaRE() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
const RE2& keyRE() {
  static const RE2 re("^[A-Za-z0-9._:-]{16,128}$");
  return re;
}
// Accepts printable ASCII without the space, 1 to 512 characters. An empty cursor fails this
// pattern, so Events tests for empty before applying it.
const RE2& cursorRE() {
  static const RE2 re("^[\\x21-\\x7e]{1,512}$");
  return re;
}

// Counts bytes, not characters; a string of n bytes or fewer is kept whole. It bounds how much
// gateway-supplied text ends up in an error.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// For requests turned down before anything is sent: Status is left unset, and Text then leaves the
// number out.
core::Error refused(std::string code, std::string message) {
  APIError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e.AsError();
}
// For replies that arrived but can't be used, so the HTTP status is kept next to a code chosen
// here.
core::Error refusedStatus(int status, std::string code, std::string message) {
  APIError e;
  e.Status = status;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e.AsError();
}

// Fallback for error replies whose body isn't a recognised error document. The result also steers
// do_: 503 becomes "unavailable" and is retried up to the attempt limit, while an unlisted status
// such as 502 becomes "internal" and is retried after the first attempt alone.
std::string codeForStatus(int status) {
  switch (status) {
    case 400:
      return "invalid_request";
    case 401:
      return "unauthenticated";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 413:
      return "payload_too_large";
    case 415:
      return "unsupported_media_type";
    case 422:
      return "unsupported_schema";
    case 429:
      return "rate_limited";
    case 503:
      return "unavailable";
    default:
      return "internal";
  }
}

struct ErrorDetail {
  std::string code;
  std::string message;
  std::string request_id;
  bool retryable = false;
};
// Shape of a gateway error reply. once uses it when the schema matches and the code is non-empty,
// and otherwise goes by the HTTP status.
struct ErrorBody {
  std::string schema;
  ErrorDetail error;
};
// The unnamed pointer is not read; its type selects the overload. The strings are the wire names,
// so a member can be renamed freely but a string can't.
constexpr auto JsonFields(const ErrorDetail*) {
  return std::make_tuple(Field("code", &ErrorDetail::code), Field("message", &ErrorDetail::message),
                         Field("request_id", &ErrorDetail::request_id), Field("retryable", &ErrorDetail::retryable));
}
constexpr auto JsonFields(const ErrorBody*) {
  return std::make_tuple(Field("schema", &ErrorBody::schema), Field("error", &ErrorBody::error));
}

// The gateway's words for a code, or the shape of a URL that parses.
struct ParsedURL {
  std::string scheme;
  std::string authority;  // host[:port] as written
  std::string hostname;   // without port and brackets
  bool userinfo = false;
  bool query = false;
  bool fragment = false;
  std::string path;
};

// Covers the whole authority after credentials are removed, hence the colon and square brackets
// for ports and IPv6 literals. The cast matters because std::isalnum is undefined for negative
// char values.
bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

// parseURL reads the parts CheckURL judges, with Go's url.Parse's view of
// which texts are URLs at all; nullopt for one that does not parse or is
// opaque.
std::optional<ParsedURL> parseURL(std::string_view s) {
  // Rejects control characters, space and DEL anywhere in the text. CheckURL trims the ends
  // beforehand, so this concerns what is left inside.
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // A scheme needs at least one character, must begin with a letter and may continue with digits,
  // '+', '-' or '.'. Text such as "host:8443" passes this step, since "host" looks like a scheme,
  // and is turned away below for lacking "//".
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  ParsedURL u;
  // Lowercased so that CheckURL can compare with "http" and "https" directly; the host keeps its
  // case.
  u.scheme = core::AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no host
  rest.remove_prefix(2);
  // The authority runs to the first '/', '?' or '#', or to the end of the text. The delimiter
  // stays in tail, where the path, query and fragment are told apart.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Splits at the last '@', so an earlier one counts as part of the credentials. They are recorded
  // as a flag and dropped, and CheckURL refuses the URL on that flag.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = true;
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (!validHostChar(c)) return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal contains colons itself, so the port is looked for after the closing bracket.
  // "[::1]:8080" gives host "::1" and port "8080"; anything but a colon after the bracket is an
  // error.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  u.authority = std::string(authority);
  u.hostname = std::string(host);
  // find returns npos, the largest size_t, when nothing is found, so min picks whichever delimiter
  // comes first, or the whole tail. For "/x?y#z", q is 2 and f is 4, giving path "/x" with query
  // and fragment set. For "/x#y?z" the '?' lies inside the fragment, q < f is false and query
  // stays unset.
  size_t q = tail.find('?');
  size_t f = tail.find('#');
  u.path = std::string(tail.substr(0, std::min(q, f)));
  u.query = q != std::string_view::npos && q < f;
  u.fragment = f != std::string_view::npos;
  return u;
}

}  // namespace

// ---- JSON mappings ----

constexpr auto JsonFields(const Health*) {
  return std::make_tuple(Field("schema", &Health::schema), Field("status", &Health::status),
                         Field("contract_versions", &Health::contract_versions),
                         Field("event_types", &Health::event_types));
}
constexpr auto JsonFields(const IssueRequest*) {
  return std::make_tuple(
      Field("schema", &IssueRequest::schema), Field("prompt_revision", &IssueRequest::prompt_revision),
      Field("prompt_sha256", &IssueRequest::prompt_sha256), OmitEmpty("causation_id", &IssueRequest::causation_id));
}
constexpr auto JsonFields(const Aggregate*) {
  return std::make_tuple(Field("type", &Aggregate::type), Field("id", &Aggregate::id),
                         Field("prompt_revision", &Aggregate::prompt_revision),
                         Field("prompt_sha256", &Aggregate::prompt_sha256));
}
constexpr auto JsonFields(const IssuedData*) {
  return std::make_tuple(Field("status_from", &IssuedData::status_from), Field("status_to", &IssuedData::status_to),
                         Field("issuer_user_id", &IssuedData::issuer_user_id));
}
constexpr auto JsonFields(const Envelope*) {
  return std::make_tuple(Field("schema", &Envelope::schema), Field("event_id", &Envelope::event_id),
                         Field("event_type", &Envelope::event_type), Field("event_version", &Envelope::event_version),
                         Field("occurred_at", &Envelope::occurred_at), Field("tenant_id", &Envelope::tenant_id),
                         Field("source", &Envelope::source), Field("aggregate", &Envelope::aggregate),
                         Field("transition_id", &Envelope::transition_id),
                         Field("correlation_id", &Envelope::correlation_id),
                         Field("causation_id", &Envelope::causation_id), Field("data", &Envelope::data));
}
constexpr auto JsonFields(const Delivery*) {
  return std::make_tuple(Field("state", &Delivery::state), Field("published_at", &Delivery::published_at),
                         Field("attempts", &Delivery::attempts));
}
constexpr auto JsonFields(const EventResource*) {
  return std::make_tuple(Field("schema", &EventResource::schema), Field("event", &EventResource::event),
                         Field("delivery", &EventResource::delivery));
}
constexpr auto JsonFields(const EventList*) {
  return std::make_tuple(Field("schema", &EventList::schema), Field("items", &EventList::items),
                         Field("next_cursor", &EventList::next_cursor));
}

// Uses the same EventResource field list that decodes gateway replies, so changing a name there
// changes both directions.
core::json::Json EncodeResource(const EventResource& r) { return core::json::Encode(r); }

// ---- APIError ----

std::string APIError::Text() const {
  // Status 0 means no HTTP status is known, as with a refused argument or an unreachable gateway.
  // A full example is "QARVO 503 unavailable: try later (request r1)"; empty parts are left out.
  std::string s = Status == 0 ? fmt::format("QARVO {}", Code) : fmt::format("QARVO {} {}", Status, Code);
  if (!Message.empty()) s += ": " + Message;
  if (!RequestID.empty()) s += " (request " + RequestID + ")";
  return s;
}

// Attaches the struct itself along with the text, which is what lets do_ recover the code and
// retry hints with core::As. The text is built at this moment, so fields must be set first.
core::Error APIError::AsError() const { return core::WithDetail(Text(), *this); }

// Tests the outer schema, the event schema, the type and the version together. Issue insists on
// it, but Event and Events check just their outermost schema, so what they return can still fail
// this test.
bool Supported(const EventResource& r) {
  return r.schema == "mr2.qarvo.event_resource.v1" && r.event.schema == "mr2.qarvo.event.v1" &&
         r.event.event_type == "goep_issued" && r.event.event_version == 1;
}

Explanation Explain(std::string_view code, int status) {
  // The transparent std::less<> lets find take the string_view without building a std::string.
  static const std::map<std::string, Explanation, std::less<>> table = {
      {"internal", {"QARVO error", "QARVO hit an unexpected error. Report the request id if it repeats.", "failed"}},
      {"forbidden",
       {"Not the issuer", "Only the named issuer can issue this revision. Ask them, or change the issuer in QARVO.",
        "failed"}},
      {"not_found", {"Not found", "QARVO doesn't know this package (or the gateway is switched off).", "failed"}},
      {"unavailable",
       {"Unavailable", "QARVO's database is unavailable. Retrying uses the same key, so it can't issue twice.",
        "failed"}},
      {"unreachable",
       {"Unreachable", "Code Torvex couldn't reach QARVO. Retrying uses the same key, so it can't issue twice.",
        "failed"}},
      {"rate_limited", {"Busy", "QARVO asked us to slow down. Try again shortly.", "failed"}},
      {"invalid_state",
       {"Already issued", "This package isn't planned, paused or parked any more, so it can't be issued again.",
        "failed"}},
      {"stale_revision",
       {"Prompt changed", "The prompt's revision or hash isn't the current one. Re-read it and decide.", "waiting"}},
      {"unauthenticated",
       {"Sign in again", "QARVO didn't accept the token. Set a fresh TORVEX_QARVO_TOKEN and restart Code Torvex.",
        "waiting"}},
      {"unsupported_response",
       {"Unsupported", "QARVO answered with a version Code Torvex doesn't understand, so it did nothing with it.",
        "failed"}},
      {"idempotency_key_conflict",
       {"Key reused", "The request key was reused with a different body. Issue again to use a new key.", "failed"}},
  };
  static const Explanation rejected = {
      "Rejected", "QARVO rejected the request as malformed. This is a Code Torvex bug; report it.", "failed"};
  // These codes all blame the shape of the request, so they share one explanation and are matched
  // ahead of the table.
  for (std::string_view c : {"invalid_request", "payload_too_large", "unsupported_schema", "unsupported_media_type",
                             "idempotency_key_invalid", "idempotency_key_required"}) {
    if (code == c) return rejected;
  }
  if (auto it = table.find(code); it != table.end()) return it->second;
  if (status == 401) return table.at("unauthenticated");
  if (status == 404) return table.at("not_found");
  if (status < 500) return {"Failed", "QARVO refused the request.", "failed"};
  return table.at("internal");
}

// Sixteen random bytes give 32 hex digits, which are then cut 8-4-4-4-12. Two digits are
// overwritten, leaving 122 random bits.
std::string NewUUID() {
  std::string h = MUST(core::RandomHex(16));
  // Version 4 in the high nibble of byte 6; variant 10 in the top bits of byte 8.
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // Keeps the low two bits of the random digit and sets the top two to 10. For 'e', v is 14, 14 &
  // 3 is 2 and the digit becomes 'a'. The arithmetic expects lowercase hex.
  int v = std::isdigit(static_cast<unsigned char>(h[16])) ? h[16] - '0' : h[16] - 'a' + 10;
  h[16] = kVariant[v & 0x3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool IsLowerUUID(std::string_view s) { return RE2::FullMatch(s, uuidRE()); }
bool IsFingerprint(std::string_view s) { return RE2::FullMatch(s, shaRE()); }

// Returns the normalised base: trimmed, scheme in lowercase, port kept, and a lone trailing slash
// dropped so that request paths can be appended.
core::Result<std::string> CheckURL(std::string_view raw) {
  std::string_view s = core::TrimSpace(raw);
  auto u = parseURL(s);
  if (!u || u->hostname.empty()) return core::Failf("{} must be https://host[:port]", kURLVar);
  if (u->userinfo || u->query || u->fragment || (!u->path.empty() && u->path != "/")) {
    return core::Failf("{} must be scheme://host[:port] with no path, query or credentials", kURLVar);
  }
  // Plain http would carry the bearer token unencrypted, so it is limited to loopback names. The
  // hostname was stored without brackets, which is why "::1" is compared bare, and the comparison
  // is case-sensitive.
  if (u->scheme == "http") {
    if (u->hostname != "127.0.0.1" && u->hostname != "localhost" && u->hostname != "::1") {
      return core::Failf("{}: http is allowed only for 127.0.0.1 or localhost; use https", kURLVar);
    }
  } else if (u->scheme != "https") {
    return core::Failf("{} must be https://host[:port]", kURLVar);
  }
  return u->scheme + "://" + u->authority;
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view v, std::chrono::system_clock::time_point now) {
  // Nine digits at most keeps the value under a billion seconds, which fits in 64-bit nanoseconds;
  // the limit there is about 9.2 billion. It also means std::stoll can't throw. Longer digit
  // strings fall through to the date layouts and end as nullopt.
  if (!v.empty() && v.size() <= 9 &&
      std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::chrono::seconds(std::stoll(std::string(v)));
  }
  // strptime needs a terminated string, which a string_view doesn't promise.
  std::string text(v);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zeroed for each layout, so fields filled by a failed attempt don't leak into the next.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    // The layout must consume the whole text; trailing characters count as a mismatch.
    if (end == nullptr || *end != '\0') continue;
    // A date past what the clock holds (about 292 years either side of
    // 1970) waits as long as a wait can: converting it would overflow.
    std::int64_t at = ::timegm(&tm);
    auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto nowS = std::chrono::floor<std::chrono::seconds>(nowNs);
    std::int64_t d = at - nowS.count();
    // One second is held back because the fraction of the current second is subtracted afterwards,
    // and without that slack the lower end could overflow.
    constexpr std::int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000 - 1;
    if (d > kMaxSeconds) return std::chrono::nanoseconds::max();
    if (d < -kMaxSeconds) return std::chrono::nanoseconds::min();
    // Puts back the part of the second that floor removed. With now at 100.25 s and a date at 130
    // s, d is 30 and the result is 29.75 s. A date in the past gives a negative wait, which do_
    // ignores in favour of its own backoff.
    return std::chrono::nanoseconds(std::chrono::seconds(d)) - (nowNs - nowS);
  }
  return std::nullopt;
}

// ---- Client ----

Client::Client(std::string base, std::string token)
    : base_(std::move(base)),
      token_(std::move(token)),
      http_(std::make_unique<http::Client>(http::ClientOptions{.timeout = Timeout})),
      sleep_([](const core::Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }) {}

core::Result<std::unique_ptr<Client>> Client::New(std::string_view url, std::string token) {
  std::string base = TRY(CheckURL(url));
  return std::unique_ptr<Client>(new Client(std::move(base), std::move(token)));
}

// Reads no environment variable itself; the caller passes the values in. A blank URL yields
// ErrOff, so callers can tell "not configured" from the malformed-URL errors of CheckURL.
core::Result<std::unique_ptr<Client>> Client::FromEnv(std::string_view url, std::string token) {
  if (core::TrimSpace(url).empty()) return core::Fail(ErrOff);
  return New(url, std::move(token));
}

// Destroys the previous HTTP client without locking, so it must not run while a request is in
// flight.
void Client::SetTimeoutForTest(std::chrono::milliseconds t) {
  http_ = std::make_unique<http::Client>(http::ClientOptions{.timeout = t});
}

// Makes one attempt. Failures come back as an APIError, except when the caller's context has
// ended: then the context's own error is returned.
core::Result<Client::Reply> Client::once(const core::Context& ctx, const Exchange& ex,
                                         const std::function<bool(std::string_view)>& decode) const {
  http::ClientRequest req;
  req.method = ex.method;
  req.url = base_ + ex.path;
  req.header.Set("Accept", "application/json");
  if (!ex.body.empty()) req.header.Set("Content-Type", "application/json; charset=utf-8");
  // Health opts out of the token through withToken. With an empty token the request goes out
  // without the header, and the gateway's answer decides.
  if (ex.withToken && !token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  for (const auto& [k, v] : ex.extra.All()) req.header.Set(k, v);
  req.body = ex.body;

  // The body is read up to the cap and cut there: a longer success body then
  // fails to decode instead of failing the exchange.
  Reply reply;
  bool capped = false;
  http::StreamCallbacks cb;
  cb.onResponse = [&](int status, const http::Headers& header) {
    reply.status = status;
    reply.header = header;
    return true;
  };
  cb.onData = [&](std::string_view chunk) {
    // The stored body can't exceed the cap, so this subtraction doesn't wrap. With a cap of 100,
    // 90 bytes held and a chunk of 25, room is 10: ten bytes are kept and the stream is stopped.
    // Reaching the cap exactly stops it too, with the full body in hand.
    size_t room = kMaxReplyBytes - reply.body.size();
    reply.body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (reply.body.size() >= kMaxReplyBytes && chunk.size() >= room) {
      capped = true;
      return false;
    }
    return true;
  };
  auto sent = http_->Stream(ctx, req, cb);
  // Stopping the stream from onData surfaces as ErrAborted. With capped set, that is the expected
  // end of a long body and the reply is still processed.
  if (!sent && !(capped && core::Is(sent.error(), http::ErrAborted))) {
    // Tested before building an APIError: do_ finds no APIError in a context error and returns it
    // at once instead of retrying. Past this point a deadline error comes from the HTTP timeout,
    // not from the caller.
    if (auto err = ctx.Err()) return core::Fail(*err);
    APIError e;
    e.Code = "unreachable";
    e.Retryable = true;
    e.Message = core::Is(sent.error(), core::ErrDeadlineExceeded) ? "timed out" : "no response";
    return core::Fail(e.AsError());
  }

  // Decoding happens inside the attempt, so an unreadable success body becomes an error here. do_
  // doesn't retry it: the code has no rule of its own and the status is below 500.
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.body.empty() || !decode(reply.body)) {
      return core::Fail(refusedStatus(reply.status, "unsupported_response", "response was not JSON"));
    }
    return reply;
  }
  APIError e;
  e.Status = reply.status;
  auto body = core::json::Unmarshal<ErrorBody>(reply.body);
  if (body && body->schema == "mr2.qarvo.error.v1" && !body->error.code.empty()) {
    e.Code = body->error.code;
    e.Message = cut(body->error.message, 300);
    e.RequestID = cut(body->error.request_id, 128);
    e.Retryable = body->error.retryable;
  } else {
    e.Code = codeForStatus(reply.status);
  }
  // An unparsable header becomes 0, which do_ reads as no hint.
  if (reply.header.Has("Retry-After")) {
    e.RetryAfter = ParseRetryAfter(reply.header.Get("Retry-After"), std::chrono::system_clock::now()).value_or(0ns);
  }
  return core::Fail(e.AsError());
}

// Repeats once with the same Exchange until it succeeds, the error isn't worth retrying or
// MaxAttempts is reached. The last APIError is returned with Attempts filled in, also when the
// context ends between attempts.
core::Result<Client::Reply> Client::do_(const core::Context& ctx, const Exchange& ex,
                                        const std::function<bool(std::string_view)>& decode) const {
  std::chrono::nanoseconds backoff = Backoff;
  APIError last;
  for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
    auto r = once(ctx, ex, decode);
    if (r) return r;
    const APIError* e = core::As<APIError>(r.error());
    if (e == nullptr) return r;
    last = *e;
    last.Attempts = attempt;
    if (attempt == MaxAttempts) break;
    bool retry;
    // These three are retried whatever the reply's retryable flag says. "internal" gets a retry
    // after the first attempt and none later, and other codes need both the flag and a 5xx status.
    if (last.Code == "unavailable" || last.Code == "unreachable" || last.Code == "rate_limited") {
      retry = true;
    } else if (last.Code == "internal") {
      retry = attempt == 1;
    } else {
      retry = last.Retryable && last.Status >= 500;
    }
    if (!retry || ctx.Done()) break;
    std::chrono::nanoseconds wait = backoff;
    if (last.Code == "rate_limited" && last.RetryAfter > 0ns) {
      // A longer wait than MaxRetryAfter ends the loop rather than being shortened; RetryAfter
      // stays in the returned error for the caller.
      if (last.RetryAfter > MaxRetryAfter) break;
      wait = last.RetryAfter;
    }
    if (!sleep_(ctx, wait)) break;
    // Doubles after a Retry-After wait as well, so a later backoff reflects the number of attempts
    // made.
    backoff *= 2;
  }
  return core::Fail(last.AsError());
}

// Types are written qarvo::Health because plain Health names this method inside the class.
core::Result<qarvo::Health> Client::Health(const core::Context& ctx) const {
  qarvo::Health h;
  Exchange ex{.method = "GET", .path = std::string(kAPI) + "/health", .extra = {}, .withToken = false, .body = {}};
  TRY(do_(ctx, ex, [&](std::string_view body) {
    auto v = core::json::Unmarshal<qarvo::Health>(body);
    if (!v) return false;
    h = std::move(*v);
    return true;
  }));
  if (h.schema != "mr2.qarvo.health.v1") {
    return core::Fail(refusedStatus(200, "unsupported_response", "health schema " + cut(h.schema, 60)));
  }
  return h;
}

// Arguments are checked first, so a bad one costs no request. The body and key are built once,
// outside the retry loop, so repeated attempts send the same Idempotency-Key with the same body.
core::Result<Issued> Client::Issue(const core::Context& ctx, std::string_view goepId, int64_t promptRevision,
                                   std::string_view promptSha256, std::string_view causationId,
                                   std::string_view idempotencyKey, std::string_view correlationId) const {
  // The id goes into the path without escaping; the UUID pattern leaves just hex digits and
  // hyphens.
  if (!IsLowerUUID(goepId)) return core::Fail(refused("invalid_request", "goep_id must be a lowercase UUID"));
  if (promptRevision < 1) return core::Fail(refused("invalid_request", "prompt_revision must be ≥ 1"));
  if (!IsFingerprint(promptSha256)) {
    return core::Fail(refused("invalid_request", "prompt_sha256 must be 64 lowercase hex"));
  }
  if (causationId.size() > 128) return core::Fail(refused("invalid_request", "causation_id is over 128 characters"));
  if (!RE2::FullMatch(idempotencyKey, keyRE())) {
    return core::Fail(refused("idempotency_key_invalid", "Idempotency-Key must be 16–128 of [A-Za-z0-9._:-]"));
  }
  if (correlationId.size() > 128) {
    return core::Fail(refused("invalid_request", "X-Correlation-Id is over 128 characters"));
  }
  IssueRequest body{.schema = "mr2.qarvo.goep_issue_request.v1",
                    .prompt_revision = promptRevision,
                    .prompt_sha256 = std::string(promptSha256),
                    .causation_id = std::string(causationId)};
  Exchange ex{.method = "POST",
              .path = std::string(kAPI) + "/goeps/" + std::string(goepId) + "/issue",
              .extra = {},
              .withToken = true,
              .body = core::json::Marshal(body)};
  ex.extra.Set("Idempotency-Key", std::string(idempotencyKey));
  if (!correlationId.empty()) ex.extra.Set("X-Correlation-Id", std::string(correlationId));
  Issued out;
  Reply reply = TRY(do_(ctx, ex, [&](std::string_view text) {
    auto v = core::json::Unmarshal<EventResource>(text);
    if (!v) return false;
    out.resource = std::move(*v);
    return true;
  }));
  // do_ accepts the whole 2xx range, but just 200 and 201 have a meaning here.
  if (reply.status != 200 && reply.status != 201) {
    return core::Fail(refusedStatus(reply.status, "unsupported_response", "unexpected status"));
  }
  if (!Supported(out.resource)) {
    return core::Fail(refusedStatus(reply.status, "unsupported_response", "unsupported event version"));
  }
  // 201 counts as newly issued unless the header says otherwise, and 200 counts as a replay with
  // or without the header.
  out.replay = reply.status == 200 || core::EqualFoldAscii(reply.header.Get("Idempotent-Replay"), "true");
  return out;
}

core::Result<EventResource> Client::Event(const core::Context& ctx, std::string_view eventId) const {
  // As in Issue, this check is what lets the id go into the path unescaped.
  if (!IsLowerUUID(eventId)) return core::Fail(refused("invalid_request", "event_id must be a lowercase UUID"));
  EventResource out;
  Exchange ex{.method = "GET",
              .path = std::string(kAPI) + "/events/" + std::string(eventId),
              .extra = {},
              .withToken = true,
              .body = {}};
  TRY(do_(ctx, ex, [&](std::string_view text) {
    auto v = core::json::Unmarshal<EventResource>(text);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }));
  if (out.schema != "mr2.qarvo.event_resource.v1") {
    return core::Fail(refusedStatus(200, "unsupported_response", "event resource schema"));
  }
  return out;
}

core::Result<EventList> Client::Events(const core::Context& ctx, std::string_view goepId, std::string_view cursor,
                                       int limit) const {
  if (!IsLowerUUID(goepId)) return core::Fail(refused("invalid_request", "goep_id must be a lowercase UUID"));
  if (!cursor.empty() && !RE2::FullMatch(cursor, cursorRE())) return core::Fail(refused("invalid_request", "cursor"));
  http::Values q;
  // Zero or negative limits and an empty cursor are left out of the query. A limit of 250 is sent
  // as 100. The cursor may contain characters such as '&', so it goes through EncodeQuery.
  if (!cursor.empty()) q["after"] = {std::string(cursor)};
  if (limit > 0) q["limit"] = {std::to_string(std::min(limit, 100))};
  std::string path = std::string(kAPI) + "/goeps/" + std::string(goepId) + "/events";
  if (!q.empty()) path += "?" + http::EncodeQuery(q);
  EventList out;
  Exchange ex{.method = "GET", .path = path, .extra = {}, .withToken = true, .body = {}};
  TRY(do_(ctx, ex, [&](std::string_view text) {
    auto v = core::json::Unmarshal<EventList>(text);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }));
  // Covers the list's own schema; the items are passed on without a version check.
  if (out.schema != "mr2.qarvo.event_list.v1") {
    return core::Fail(refusedStatus(200, "unsupported_response", "event list schema"));
  }
  return out;
}

}  // namespace qarvo

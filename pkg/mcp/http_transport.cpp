#include "pkg/mcp/http_transport.h"

#include "pkg/core/gotext.h"
#include "pkg/mcp/event_stream.h"
#include "pkg/mcp/internal/raw_json.h"

namespace mcp {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr size_t kStatusBodyShown = 2048;
constexpr size_t kNotifyDrain = 64u << 10;

std::string mediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  return core::AsciiLower(core::TrimSpace(t));
}

// protocolOf reads protocolVersion from an initialize result, or "".
std::string protocolOf(const RawMessage& result) {
  if (result.empty()) return "";
  auto members = internal::ObjectMembers(result.text, "Go value of type mcp.InitializeResult");
  if (!members) return "";
  std::string out;
  for (const auto& m : *members) {
    if (internal::FieldIndex(m.key, {"protocolVersion"}) == 0) {
      if (auto v = internal::DecodeString(m.value, "protocolVersion")) out = *v;
    }
  }
  return out;
}

// Exchange is what one POST's callbacks collect.
struct Exchange {
  bool responded = false;
  int status = 0;
  http::Headers header;
  bool eventStream = false;
  bool stopped = false;  // we ended the transfer: enough was read
  bool tooLarge = false;
  std::string body;  // JSON body, or the start of an error body
};

}  // namespace

core::Error UnauthorizedError::ToError() const {
  // The chain carries the header: its own node wraps the sentinel, and the
  // outer node has the fixed text.
  return core::Wrap(core::Wrap(ErrUnauthorized, WWWAuthenticate), ErrUnauthorized.Text());
}

std::optional<UnauthorizedError> AsUnauthorized(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    const core::Error* c = e->Cause();
    if (c != nullptr && c->Cause() == nullptr && core::Is(*c, ErrUnauthorized)) return UnauthorizedError{e->Text()};
  }
  return std::nullopt;
}

HTTPTransport::HTTPTransport(std::string url, std::shared_ptr<const http::Client> client,
                             std::shared_ptr<TokenSource> auth)
    : url_(std::move(url)), client_(std::move(client)), auth_(std::move(auth)) {}

std::unique_ptr<HTTPTransport> NewHTTPTransport(std::string url, std::shared_ptr<const http::Client> client) {
  return std::make_unique<HTTPTransport>(std::move(url), std::move(client), nullptr);
}

std::unique_ptr<HTTPTransport> NewAuthHTTPTransport(std::string url, std::shared_ptr<const http::Client> client,
                                                    std::shared_ptr<TokenSource> auth) {
  return std::make_unique<HTTPTransport>(std::move(url), std::move(client), std::move(auth));
}

std::string HTTPTransport::SessionID() const {
  core::MutexLock lock(mu_);
  return sessionID_;
}

std::string HTTPTransport::ProtocolVersion() const {
  core::MutexLock lock(mu_);
  return protocol_;
}

core::Result<http::Headers> HTTPTransport::headers(const core::Context& ctx, bool bestEffort) const {
  http::Headers h;
  h.Set("Accept", "application/json, text/event-stream");
  std::string session;
  std::string protocol;
  {
    core::MutexLock lock(mu_);
    session = sessionID_;
    protocol = protocol_;
  }
  if (!session.empty()) h.Set("Mcp-Session-Id", session);
  if (!protocol.empty()) h.Set("MCP-Protocol-Version", protocol);
  if (auth_) {
    auto token = auth_->Token(ctx);
    if (token) {
      h.Set("Authorization", "Bearer " + *token);
    } else if (!bestEffort) {
      return core::Fail(token.error());
    }
  }
  return h;
}

core::Result<http::ClientRequest> HTTPTransport::post(const core::Context& ctx, std::string body) const {
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail(ErrTransportClosed);
  }
  http::ClientRequest hreq;
  hreq.method = "POST";
  hreq.url = url_;
  hreq.header = TRY(headers(ctx, false));
  hreq.header.Set("Content-Type", "application/json");
  hreq.body = std::move(body);
  return hreq;
}

namespace {

// statusError judges a finished exchange's status; nullopt for 2xx.
std::optional<core::Error> statusError(const Exchange& x) {
  if (x.status == 401) return UnauthorizedError{x.header.Get("WWW-Authenticate")}.ToError();
  if (x.status < 200 || x.status > 299) {
    std::string_view shown = std::string_view(x.body).substr(0, kStatusBodyShown);
    return core::Errorf("mcp http server returned status {}: {}", x.status, core::TrimSpace(shown));
  }
  return std::nullopt;
}

}  // namespace

core::Result<JSONRPCResponse> HTTPTransport::Send(const core::Context& ctx, JSONRPCRequest req) {
  if (req.id.empty()) req.id.text = std::to_string(++seq_);
  req.jsonrpc = "2.0";
  http::ClientRequest hreq = TRY(post(ctx, EncodeRequest(req)));

  Exchange x;
  EventStreamReader events(std::string(core::TrimSpace(req.id.text)));
  http::StreamCallbacks cb;
  cb.onResponse = [&](int status, const http::Headers& h) {
    x.responded = true;
    x.status = status;
    x.header = h;
    x.eventStream = status >= 200 && status <= 299 && mediaType(h.Get("Content-Type")) == "text/event-stream";
    return true;
  };
  cb.onData = [&](std::string_view chunk) {
    if (x.status < 200 || x.status > 299) {
      x.body.append(chunk.substr(0, kStatusBodyShown - std::min(kStatusBodyShown, x.body.size())));
      x.stopped = x.body.size() >= kStatusBodyShown;
      return !x.stopped;
    }
    if (x.eventStream) {
      x.stopped = events.Feed(chunk);
      return !x.stopped;
    }
    if (x.body.size() + chunk.size() > kMaxHTTPBody) {
      x.tooLarge = x.stopped = true;
      return false;
    }
    x.body.append(chunk);
    return true;
  };
  auto streamed = client_->Stream(ctx, hreq, cb);
  std::optional<core::Error> readErr;
  if (!streamed && !x.stopped) readErr = streamed.error();
  if (!x.responded) return core::Fail(core::WithPrefix(*readErr, "http transport error"));

  if (auto bad = statusError(x)) return core::Fail(*bad);
  if (std::string session = x.header.Get("Mcp-Session-Id"); !session.empty()) {
    core::MutexLock lock(mu_);
    sessionID_ = session;
  }

  JSONRPCResponse res;
  if (x.eventStream) {
    res = TRY(events.Finish(readErr));
  } else {
    if (x.tooLarge) {
      return core::Failf("failed to decode response: mcp http answer exceeds {} bytes", kMaxHTTPBody);
    }
    if (readErr) return core::Fail(core::WithPrefix(*readErr, "failed to decode response"));
    if (core::TrimSpace(x.body).empty()) return core::Failf("failed to decode response: EOF");
    auto msg = ParseMessage(x.body);
    if (!msg) return core::Fail(core::WithPrefix(msg.error(), "failed to decode response"));
    res = std::move(msg->response);
  }
  if (res.error) return core::Fail(AsError(*res.error));
  if (req.method == "initialize") {
    if (std::string v = protocolOf(res.result); !v.empty()) {
      core::MutexLock lock(mu_);
      protocol_ = v;
    }
  }
  return res;
}

core::Result<void> HTTPTransport::Notify(const core::Context& ctx, JSONRPCNotification n) {
  n.jsonrpc = "2.0";
  http::ClientRequest hreq = TRY(post(ctx, EncodeNotification(n)));

  Exchange x;
  size_t drained = 0;
  http::StreamCallbacks cb;
  cb.onResponse = [&](int status, const http::Headers& h) {
    x.responded = true;
    x.status = status;
    x.header = h;
    return true;
  };
  cb.onData = [&](std::string_view chunk) {
    if (x.body.size() < kStatusBodyShown) x.body.append(chunk.substr(0, kStatusBodyShown - x.body.size()));
    drained += chunk.size();
    x.stopped = drained >= kNotifyDrain;
    return !x.stopped;
  };
  auto streamed = client_->Stream(ctx, hreq, cb);
  if (!x.responded) return core::Fail(core::WithPrefix(streamed.error(), "http transport error"));
  if (auto bad = statusError(x)) return core::Fail(*bad);
  return {};
}

core::Result<void> HTTPTransport::Close() {
  std::string session;
  {
    core::MutexLock lock(mu_);
    if (closed_) return {};
    session = sessionID_;
    closed_ = true;
  }
  if (session.empty()) return {};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 3s);
  http::ClientRequest hreq;
  hreq.method = "DELETE";
  hreq.url = url_;
  if (auto h = headers(ctx, true)) hreq.header = std::move(*h);
  hreq.maxBodyBytes = kNotifyDrain;
  // A session that fails to end ends on the server's side in time; nothing
  // here could do better.
  (void)client_->Do(ctx, hreq);
  cancel();
  return {};
}

}  // namespace mcp

#include "pkg/mcpauth/internal/fetch.h"

#include <arpa/inet.h>

#include "pkg/mcp/url_guard.h"
#include "pkg/mcpauth/oauth.h"

namespace mcpauth::internal {

namespace http = platform::http;

namespace {

std::string hostPort(const http::URL& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port.empty() ? host : host + ":" + u.port;
}

bool isIP(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

std::string Origin(const http::URL& u) { return u.scheme + "://" + hostPort(u); }

std::string_view TrimSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

core::Result<void> CheckURL(std::string_view rawURL) {
  auto u = http::ParseURL(rawURL);
  if (!u || u->host.empty()) {
    return core::Fail(core::Wrapf(ErrInvalidMetadata, "{}: bad url", ErrInvalidMetadata.Text()));
  }
  TRY(mcp::ValidateMCPURL(rawURL));
  if (u->scheme == "https") return {};
  // Only the exact name "localhost" counts; any other name must be https
  // even when it resolves to loopback.
  if (u->host == "localhost" || (isIP(u->host) && http::IsLoopbackHost(u->host))) return {};
  return core::Fail(core::Wrapf(ErrInvalidMetadata, "{}: {} must use https", ErrInvalidMetadata.Text(), hostPort(*u)));
}

std::string WithoutQuery(std::string_view rawURL) {
  if (!http::ParseURL(rawURL)) return "url";
  std::string out(rawURL);
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t hash = out.find('#', q);
  return out.substr(0, q) + (hash == std::string::npos ? "" : out.substr(hash));
}

core::Result<Answer> Exchange(const core::Context& ctx, const http::Client& client, const http::ClientRequest& req,
                              size_t limit) {
  Answer a;
  bool cut = false;
  http::StreamCallbacks cb;
  cb.onResponse = [&](int status, const http::Headers& header) {
    a.status = status;
    a.header = header;
    return true;
  };
  cb.onData = [&](std::string_view chunk) {
    size_t room = limit - a.body.size();
    if (chunk.size() > room) {
      // Enough read: ending the transfer here is not a failure.
      a.body.append(chunk.substr(0, room));
      cut = true;
      return false;
    }
    a.body.append(chunk);
    return true;
  };
  auto r = client.Stream(ctx, req, cb);
  if (!r) {
    if (cut && core::Is(r.error(), http::ErrAborted)) return a;
    return core::Fail(r.error());
  }
  a.status = r->status;
  a.header = r->header;
  return a;
}

}  // namespace mcpauth::internal

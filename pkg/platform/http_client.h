#pragma once
// The HTTP client the program calls out with (model endpoints, MCP servers,
// OAuth, the gateway), on libcurl.
//
// What it never does on its own: follow a redirect (a 3xx is the response,
// Location included), speak a protocol other than http and https, decode a
// compressed body, or go through a proxy for a loopback host. Every
// exchange ends when its Context ends, within milliseconds, also in the
// middle of a connect or a body.
//
// Errors read like Go's net/http ones, because callers classify them by
// their words:
//   Post "http://127.0.0.1:9/v1": dial tcp 127.0.0.1:9: connect: connection refused
//   Get "http://nosuch.invalid/": dial tcp: lookup nosuch.invalid: no such host
//   Post "…": context canceled                 (wraps core::ErrCanceled)
//   Post "…": context deadline exceeded        (wraps core::ErrDeadlineExceeded)
//   Post "…": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//                                              (the client's own time-out; wraps
//                                               core::ErrDeadlineExceeded too)
// A password in the URL is shown as "xxxxx".

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"

namespace platform::http {

// The body grew past ClientRequest::maxBodyBytes; the transfer was ended there.
inline const core::Error ErrBodyTooLarge = core::NewSentinel("http: response body too large");
// A streaming callback asked to stop.
inline const core::Error ErrAborted = core::NewSentinel("http: transfer aborted by the receiver");

// InitClientLibrary prepares libcurl once per process. Call it from main
// before any thread starts; Client calls it too, as a safety net.
void InitClientLibrary();

// URL holds the parts of an absolute URL that callers check.
struct URL {
  std::string scheme;  // lower case: "http", "https", …
  std::string host;    // as written, IPv6 without brackets
  std::string port;    // "" when the URL names none
  std::string path;    // "/" at least
};
// ParseURL reads an absolute URL; fails with `parse "<raw>": <why>` when it
// is not one (no scheme, no host, bad characters).
core::Result<URL> ParseURL(std::string_view raw);

// IsLoopbackHost: "localhost", an IPv4 address in 127.0.0.0/8, or ::1 (with
// or without brackets; an IPv4-mapped loopback counts too).
bool IsLoopbackHost(std::string_view host);

// DialCheck is asked about each address the client is about to connect to
// (and again about the address it did connect to, before any byte of the
// request is sent); an error refuses it and becomes the exchange's error,
// even when another address of the same name would have been permitted.
// Called on the exchange's own thread; must be thread-safe when the client
// is shared.
using DialCheck = std::function<std::optional<core::Error>(const std::string& ip, uint16_t port)>;

struct ClientOptions {
  // The whole exchange: connecting, sending and reading the body. Zero: none.
  std::chrono::milliseconds timeout{0};
  // Connecting alone. Zero: libcurl's default (300 s), bounded by `timeout`.
  std::chrono::milliseconds connectTimeout{0};
  // Optional destination check. With one set no proxy is ever used, so that
  // the check sees the real destination.
  DialCheck dialCheck;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. Nothing else is added but Host and the body's framing:
  // no Accept, User-Agent, Expect or default Content-Type.
  Headers header;
  std::string body;
  // Do fails with ErrBodyTooLarge once the body would exceed this; 0: no cap.
  size_t maxBodyBytes = 0;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;  // empty for Stream
};

// What Stream hands the body to. Each may return false to end the transfer
// (the exchange then fails with ErrAborted).
struct StreamCallbacks {
  // Once, when the final status and header have arrived, before any body.
  std::function<bool(int status, const Headers& header)> onResponse;
  // Each piece of the body as it arrives.
  std::function<bool(std::string_view chunk)> onData;
};

// Client is immutable after construction and thread-safe: one client may
// serve many exchanges at once, each on its caller's thread.
class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Do sends the request and reads the whole response. Any status is a
  // success: the caller judges it.
  core::Result<ClientResponse> Do(const core::Context& ctx, const ClientRequest& req) const;

  // Stream sends the request and hands the body to `cb` piece by piece as
  // it arrives; the result carries status and header with an empty body.
  // maxBodyBytes applies to the whole streamed body.
  core::Result<ClientResponse> Stream(const core::Context& ctx, const ClientRequest& req,
                                      const StreamCallbacks& cb) const;

  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace platform::http

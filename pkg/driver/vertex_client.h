#pragma once
// VertexClient: our small REST client for Gemini on Vertex AI, on the
// program's HTTP client and the application-default credentials.
//
//   GetModel          GET  {base}/v1beta1/publishers/google/models/{model}
//   StreamGenerate    POST {base}/v1beta1/projects/{project}/locations/{location}
//                          /publishers/google/models/{model}:streamGenerateContent?alt=sse
//
// {base} is https://aiplatform.googleapis.com for the location "global",
// else https://{location}-aiplatform.googleapis.com. The tests replace it
// (start-up reads TORVEX_VERTEX_BASE_URL in the test build): https, or http
// only to a loopback address; anything else fails Create.
//
// Errors:
//   a refusal of the service (status 300 or above, or an error object in the
//   stream) carries an APIError record (As<APIError>): the service's numeric
//   code (else the HTTP status), its status word and its message; the text
//   is "vertex ai: <code> <status>: <message>".
//   a failure to reach the service carries an Unreachable record and keeps
//   the HTTP client's words and cause ("connection refused", "no such host", the context's
//   error for a stop or a deadline).
//   a token that cannot be had: the credentials' error, unchanged.
//
// Thread-safe: immutable after Create; requests run on their callers' threads.

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/driver/google_credentials.h"
#include "pkg/driver/vertex_wire.h"
#include "pkg/platform/http_client.h"

namespace driver::vertex {

// The service's own error record.
struct APIError {
  int code = 0;
  std::string status;  // "RESOURCE_EXHAUSTED", "NOT_FOUND", ...
  std::string message;
};

// The record of a failure to reach the service (As<Unreachable>).
struct Unreachable {};

inline constexpr std::string_view kBaseURLEnv = "TORVEX_VERTEX_BASE_URL";

// BaseURLFor is the service's base for a location, or the override when it
// is not empty (checked as the file comment says).
core::Result<std::string> BaseURLFor(const std::string& location, const std::string& override);

// ParseAPIError reads a refusal's body ({"error": {...}} or a list holding
// one); without one the HTTP status and the body's first line stand in.
APIError ParseAPIError(int httpStatus, std::string_view body);
// APIFailure is the error of a refusal, carrying its record.
core::Error APIFailure(APIError e);

class VertexClient {
 public:
  struct Options {
    std::string project;
    std::string location;  // "" means "global"
    std::string baseURL;   // "" means BaseURLFor(location)
    std::shared_ptr<TokenSource> tokens;
    std::string quotaProject;
    std::shared_ptr<const platform::http::Client> http;
  };
  // Create checks the project, location and model-path characters and the
  // base URL; it sends nothing.
  static core::Result<std::unique_ptr<VertexClient>> Create(Options opts);

  // GetModel reads the model: success means it exists and the token works.
  core::Result<void> GetModel(const core::Context& ctx, const std::string& model) const;

  // StreamGenerate sends one request and hands each streamed response to
  // yield in order; yield returning false ends the stream early (success).
  // Blocks until the stream ends, fails or ctx ends.
  core::Result<void> StreamGenerate(const core::Context& ctx, const std::string& model,
                                    const std::vector<Content>& contents, const GenerateConfig& cfg,
                                    const std::function<bool(const GenerateContentResponse&)>& yield) const;

 private:
  explicit VertexClient(Options opts) : opts_(std::move(opts)) {}
  core::Result<platform::http::ClientRequest> newRequest(const core::Context& ctx, std::string method,
                                                         std::string url) const;
  const Options opts_;
};

// SSEDecoder splits an event stream into the data of its events: "data:"
// lines joined by line feeds, dispatched at a blank line; comments and
// other fields are skipped. An event larger than maxEvent bytes fails.
class SSEDecoder {
 public:
  explicit SSEDecoder(size_t maxEvent) : maxEvent_(maxEvent) {}
  // Feed hands each whole event's data to onEvent; false from onEvent stops
  // and Feed answers false too.
  core::Result<bool> Feed(std::string_view chunk, const std::function<bool(std::string_view)>& onEvent);
  // Finish dispatches a last event that had no blank line after it.
  bool Finish(const std::function<bool(std::string_view)>& onEvent);

 private:
  bool line(std::string_view l, const std::function<bool(std::string_view)>& onEvent);
  const size_t maxEvent_;
  std::string pending_;  // a line not yet ended
  std::string data_;     // the event being collected
  bool hasData_ = false;
};

}  // namespace driver::vertex

// Request paths as the server cleans them and the router matches them, Host
// headers as the router splits them, and route patterns as the router
// parses and compares them.
#include <cstdlib>

#include "pkg/core/filepath.h"
#include "pkg/platform/hostport.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/pattern.h"
#include "pkg/platform/internal/urlpath.h"
#include "pkg/platform/router.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace http = platform::http;

const http::ServeMux& Mux() {
  static const http::ServeMux* mux = [] {
    auto* m = new http::ServeMux();
    for (const char* p :
         {"GET /api/status", "GET /api/bots", "POST /api/bots", "GET /api/bots/{id}", "DELETE /api/bots/{id}",
          "GET /api/bots/{id}/threads/{tid}/messages", "GET /api/files/{path...}", "GET /static/", "GET /{$}",
          "PUT example.com/x/", "/api/events", "GET /api/plans/{id}/{$}"}) {
      m->Handle(p, [](http::ResponseWriter&, http::Request&) {});
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 4);
  std::string_view method = parts[0], host = parts[1], path = parts[2], pattern = parts[3];

  std::string cleaned = http::internal::CleanRequestPath(path);
  if (cleaned.empty() || cleaned[0] != '/') std::abort();
  if (http::internal::CleanRequestPath(cleaned) != cleaned) std::abort();
  std::string clean = core::filepath::Clean(path);
  if (core::filepath::Clean(clean) != clean) std::abort();
  (void)http::internal::EscapePathBytes(path);

  if (auto split = platform::SplitHostPort(host)) {
    // Host and port are pieces of the text, with at least the colon between.
    if (split->host.size() + split->port.size() + 1 > host.size()) std::abort();
    if (!host.ends_with(split->port)) std::abort();
    (void)platform::ParsePort(split->port);
  }

  http::Request r;
  r.method = std::string(method);
  r.host = std::string(host);
  r.rawPath = std::string(path);
  r.target = std::string(path);
  if (auto decoded = http::PathUnescape(path)) r.path = *decoded;
  (void)Mux().Find(r);

  if (auto p = http::internal::ParsePattern(pattern)) {
    http::internal::PathValues values;
    (void)http::internal::MatchPath(*p, http::internal::RequestPath(cleaned), &values);
    (void)http::internal::ExactMatch(*p, cleaned);
    if (auto other = http::internal::ParsePattern("GET /api/bots/{id}")) {
      (void)http::internal::CompareMethodsAndPaths(*p, *other);
      if (http::internal::ConflictsWith(*p, *other)) (void)http::internal::DescribeConflict(*p, *other);
    }
  }
  return 0;
}

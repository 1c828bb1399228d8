#pragma once
// ServeMux routes requests by method, host and path with the rules of Go
// 1.22's net/http.ServeMux.
//
// A pattern is "[METHOD ][HOST]/[PATH]". PATH segments are literals,
// "{name}" (any one segment), a final "{name...}" (all that remains), or a
// final "{$}" (the path ends here); a PATH ending in "/" matches every path
// below it. "GET" patterns also serve HEAD; a pattern without a method
// serves every method.
//
// When several patterns match a request, the most specific wins, whatever
// the order of registration: one matching fewer requests than another (a
// literal beats a wildcard, a method beats none, a host beats none).
// Patterns that are equally specific for some request (for example
// "/a/{x}" and "/{y}/b") conflict and cannot both be registered.
//
// The mux answers some requests itself:
// - a path that is not clean ("//", "/./", "/../", a final "/." or "/..")
//   is redirected with 301 to its cleaned form (trailing slash and query
//   kept), before any route sees it;
// - "/dir" where only "/dir/" is registered is redirected 301 to "/dir/";
// - a path that only patterns of other methods match gets 405 with header
//   Allow (those methods sorted, ", "-separated, HEAD added beside GET) and
//   the text "Method Not Allowed";
// - anything else without a match gets 404 "404 page not found".
//
// Path values: wildcards match the escaped path segment by segment and are
// then decoded, so "%2F" inside a segment does not split it.
//
// Register routes before serving; ServeHTTP may then run on many threads at
// once (registration while serving is also safe).

#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"

namespace platform::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Handle registers handler for pattern. An invalid pattern, an empty
  // handler or a conflict with a registered pattern is a programming
  // error: the reason is printed to standard error and the process aborts.
  void Handle(std::string_view pattern, Handler handler, std::source_location where = std::source_location::current());
  // Register is Handle that returns the reason instead of aborting, e.g.
  // `parsing "GET /a/{x": bad wildcard segment (must end with '}')`.
  core::Result<void> Register(std::string_view pattern, Handler handler,
                              std::source_location where = std::source_location::current());

  // ServeHTTP answers r with the route that matches it (setting
  // r.pathValues and r.pattern) or with one of the mux's own answers.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }
  // AsHandler is ServeHTTP as a Handler; the mux must outlive it.
  Handler AsHandler() const;

  // How the mux would answer a request.
  struct Route {
    std::string pattern;   // the matching pattern; "" for the mux's own answers
    int status = 0;        // 0 when the route serves; else 301, 404 or 405 (or 400 for "*")
    std::string location;  // for 301
    std::string allow;     // for 405
    std::map<std::string, std::string> pathValues;
  };
  // Find reports, without serving, how r would be answered. For a redirect
  // `pattern` names the route that serves the redirected-to path, if any.
  Route Find(const Request& r) const;

 private:
  struct Entry;

 public:
  // Match is how the mux answers a request, found once: Find's route and
  // the handler that serves it. Resolve finds it; Serve answers r with it
  // exactly as ServeHTTP would, so that a caller that looks at the route
  // before serving (a middleware) matches the request once, not twice. A
  // Match is valid as long as the mux lives, for the request it was found
  // for, while that request's method, host and path stay as they were.
  struct Match {
    Route route;
    const Entry* entry = nullptr;  // set when a route serves; entries live as long as the mux
  };
  Match Resolve(const Request& r) const;
  void Serve(ResponseWriter& w, Request& r, Match m) const;

 private:
  // The entries of one host and method (either may be empty: any), in
  // order of registration.
  struct Bucket {
    std::string host;
    std::string method;
    std::vector<const Entry*> entries;
  };

  mutable core::SharedMutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_ GUARDED_BY(mu_);
  std::vector<Bucket> buckets_ GUARDED_BY(mu_);  // the same entries by host and method
};

}  // namespace platform::http

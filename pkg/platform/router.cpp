/*
 * Keeps registered patterns and picks for each request either one handler or an answer of the
 * mux's own. Register parses a pattern, compares it with those already held, then files the entry
 * twice: entries_ owns it, and the bucket of its host and method points at it. Resolve reads both
 * under the reader lock and returns a Match; Find hands out its route, while ServeHTTP passes it
 * on to Serve. Entries are not removed before the mux dies, which is what keeps the raw pointers
 * in buckets and Matches valid.
 */
#include "pkg/platform/router.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "pkg/core/gotext.h"
#include "pkg/platform/hostport.h"
#include "pkg/platform/internal/pattern.h"
#include "pkg/platform/internal/urlpath.h"

namespace platform::http {

using internal::PathValues;
using internal::Pattern;

struct ServeMux::Entry {
  Pattern pattern;
  Handler handler;
  std::string where;  // "file:line" of the registration, for conflict reports
};

namespace {

// The host without its port, as net.SplitHostPort gives it; the text as it
// is when it does not split.
std::string stripHostPort(const std::string& h) {
  // A host without a port needs no split; "example.org:8080" gives "example.org".
  if (h.find(':') == std::string::npos) return h;
  auto split = SplitHostPort(h);
  return split ? std::move(split->host) : h;
}

}  // namespace

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

core::Result<void> ServeMux::Register(std::string_view pattern, Handler handler, std::source_location where) {
  if (pattern.empty()) return core::Failf("http: invalid pattern");
  if (!handler) return core::Failf("http: nil handler");
  auto parsed = internal::ParsePattern(pattern);
  if (!parsed) return core::Failf("parsing {}: {}", core::Quote(pattern), parsed.error().Text());
  // Built before the lock is taken, so writers hold it just for the comparison and the insertion.
  auto entry = std::make_shared<Entry>();
  entry->pattern = *std::move(parsed);
  entry->handler = std::move(handler);
  entry->where = fmt::format("{}:{}", where.file_name(), where.line());
  // One lock spans check and insertion; otherwise two conflicting patterns registered at once
  // could both pass the check.
  core::WriterLock lock(mu_);
  // Looks at all entries, not just one bucket, since patterns of different methods can conflict
  // too, as "/api/x" does with "GET /". A refusal returns before anything is stored.
  for (const auto& other : entries_) {
    if (internal::ConflictsWith(entry->pattern, other->pattern)) {
      return core::Failf("pattern {} (registered at {}) conflicts with pattern {} (registered at {}):\n{}",
                         core::Quote(entry->pattern.str), entry->where, core::Quote(other->pattern.str), other->where,
                         internal::DescribeConflict(entry->pattern, other->pattern));
    }
  }
  Bucket* bucket = nullptr;
  for (auto& b : buckets_) {
    if (b.host == entry->pattern.host && b.method == entry->pattern.method) bucket = &b;
  }
  if (bucket == nullptr) {
    buckets_.push_back(Bucket{entry->pattern.host, entry->pattern.method, {}});
    // Taken after push_back, which may move the buckets to new memory.
    bucket = &buckets_.back();
  }
  // Must come before the next line, which leaves entry null.
  bucket->entries.push_back(entry.get());
  entries_.push_back(std::move(entry));
  return {};
}

void ServeMux::Handle(std::string_view pattern, Handler handler, std::source_location where) {
  // Passes on the caller's `where`; the default argument evaluated here would name this line in
  // conflict reports.
  auto r = Register(pattern, std::move(handler), where);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::abort();
  }
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

// The order of the checks matters: the redirect to a trailing slash, then the one to the cleaned
// path, then 405 or 404, and only then the route.
ServeMux::Match ServeMux::Resolve(const Request& r) const {
  Match out;
  Route& route = out.route;
  if (r.target == "*") {
    route.status = 400;
    return out;
  }
  const std::string host = stripHostPort(r.host);
  const std::string escaped = internal::EscapePathBytes(r.rawPath);
  // Cleaning works on the escaped text, so a "%2F" is not taken for a separator.
  const std::string path = internal::CleanRequestPath(escaped);
  const std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  // The path is cut into segments once, for all the patterns it meets.
  const internal::RequestPath split(path);

  core::ReaderLock lock(mu_);
  // Go's routing order: patterns for the request's host before those for
  // any host; within each, the request's method, then GET for HEAD, then
  // patterns without a method; within those, the most specific path.
  auto match = [&](const internal::RequestPath& p, PathValues* values) -> const Entry* {
    // Finds the best entry for exactly this host and method; `values` is written only on success.
    auto tier = [&](std::string_view h, std::string_view m) -> const Entry* {
      mu_.AssertReaderHeld();  // runs only under the lock taken above
      const Bucket* bucket = nullptr;
      for (const auto& b : buckets_) {
        if (b.host == h && b.method == m) bucket = &b;
      }
      if (bucket == nullptr) return nullptr;
      const Entry* best = nullptr;
      PathValues bestValues;
      for (const Entry* e : bucket->entries) {
        PathValues v;
        if (!internal::MatchPath(e->pattern, p, &v)) continue;
        // Two patterns of one bucket that match the same path are ordered by specificity, since
        // Register refuses the rest, so the result does not depend on the order of the scan.
        if (!best || internal::ComparePaths(e->pattern, best->pattern) == internal::Relation::MoreSpecific) {
          best = e;
          bestValues = std::move(v);
        }
      }
      if (best) *values = std::move(bestValues);
      return best;
    };
    std::string_view hosts[2];
    size_t nHosts = 0;
    // An empty host would otherwise search the any-host buckets twice.
    if (!host.empty()) hosts[nHosts++] = host;
    hosts[nHosts++] = "";
    for (size_t k = 0; k < nHosts; k++) {
      // A host's tiers are used up before the next host is tried: "example.org/" wins for
      // example.org/api/x even when "/api/x" is registered.
      std::string_view h = hosts[k];
      if (auto e = tier(h, r.method)) return e;
      if (r.method == "HEAD") {
        if (auto e = tier(h, "GET")) return e;
      }
      if (auto e = tier(h, "")) return e;
    }
    return nullptr;
  };

  PathValues values;
  auto n = match(split, &values);
  // A catch-all must not hide "/dir/": with "/" and "/dir/" registered, "/dir" matches "/", but
  // not exactly, and is still redirected.
  if ((!n || !internal::ExactMatch(n->pattern, path)) && !path.ends_with('/')) {
    // "/dir" where "/dir/" is what is registered.
    std::string withSlash = path + "/";
    PathValues ignored;
    auto n2 = match(internal::RequestPath(withSlash), &ignored);
    // Without the exact test, "/x" served by "/" would be sent to "/x/", which just reaches "/"
    // again.
    if (n2 && internal::ExactMatch(n2->pattern, withSlash)) {
      route.status = 301;
      route.location = withSlash + query;
      route.pattern = n2->pattern.str;
      return out;
    }
  }
  // Coming after the slash check, this spares a second redirect: "//dir" goes straight to "/dir/".
  if (path != escaped) {
    route.status = 301;
    route.location = path + query;
    route.pattern = n ? n->pattern.str : "";
    return out;
  }
  if (!n) {
    std::set<std::string> methods;
    auto addMethods = [&](const internal::RequestPath& p) {
      mu_.AssertReaderHeld();  // runs only under the lock taken above
      for (const auto& e : entries_) {
        // Had a pattern without a method matched this path, n would be set.
        if (e->pattern.method.empty()) continue;
        if (!e->pattern.host.empty() && e->pattern.host != host) continue;
        PathValues v;
        if (internal::MatchPath(e->pattern, p, &v)) methods.insert(e->pattern.method);
      }
    };
    addMethods(split);
    if (!path.ends_with('/')) {
      const std::string withSlash = path + "/";
      // A DELETE of "/dir" where only "GET /dir/" exists thus gets 405, not 404.
      addMethods(internal::RequestPath(withSlash));
    }
    if (methods.contains("GET")) methods.insert("HEAD");
    if (methods.empty()) {
      route.status = 404;
      return out;
    }
    route.status = 405;
    for (const auto& m : methods) {
      if (!route.allow.empty()) route.allow += ", ";
      route.allow += m;
    }
    return out;
  }
  out.entry = n;
  route.pattern = out.entry->pattern.str;
  for (auto& [k, v] : values) route.pathValues[k] = std::move(v);
  return out;
}

ServeMux::Route ServeMux::Find(const Request& r) const { return Resolve(r).route; }

// Resolve has released the lock when the handler runs, so a slow handler does not hold up
// registration.
void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const { Serve(w, r, Resolve(r)); }

void ServeMux::Serve(ResponseWriter& w, Request& r, Match l) const {
  switch (l.route.status) {
    case 0:
      // Set before the call, because the handler reads them from r.
      r.pathValues = std::move(l.route.pathValues);
      r.pattern = std::move(l.route.pattern);
      l.entry->handler(w, r);
      return;
    case 301:
      Redirect(w, r, l.route.location, 301);
      return;
    case 405:
      // Has to precede WriteTextError, which sends the headers.
      w.Header().Set("Allow", l.route.allow);
      WriteTextError(w, 405, StatusText(405));
      return;
    case 404:
      WriteTextError(w, 404, "404 page not found");
      return;
    default:
      w.Header().Set("Connection", "close");
      w.WriteHeader(l.route.status);
      return;
  }
}

}  // namespace platform::http

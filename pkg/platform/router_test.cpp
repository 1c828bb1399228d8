/*
 * Tests routing, the mux's own answers and its refusals in memory, without a socket. The routing
 * tables go through checkRoutes, which asks Find alone, so no handler runs there. The answers'
 * status, headers and body are checked by calling ServeHTTP with a Recorder. Refusals are read
 * from Register's error, and the abort in Handle is observed in a child process.
 */
#include "pkg/platform/router.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

using ::testing::HasSubstr;

// Recorder keeps what a handler answered, as Go's httptest.ResponseRecorder.
class Recorder : public ResponseWriter {
 public:
  // Gives the live headers; changes made after the status has gone out do not show up in `sent`.
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection, where the status line cannot be taken back.
    if (status != 0) return;
    status = s;
    // A copy taken at this moment lets a test notice a header that was set too late.
    sent = header;
  }
  void Write(std::string_view d) override {
    // A body without an explicit status implies 200; the handler in OwnAnswersAreGosTexts relies
    // on it.
    if (status == 0) WriteHeader(200);
    body += d;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }

  Headers header;
  Headers sent;
  // 0 means that nothing has been sent yet.
  int status = 0;
  std::string body;
};

// Builds a request as if parsed from a request line: "/dir?q=1" gives rawPath "/dir" and rawQuery
// "q=1".
Request makeRequest(std::string method, std::string_view target, std::string host = "127.0.0.1:8080") {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  // Without a "?", q is npos and substr takes the whole target.
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  // Text that does not decode is kept raw. Routing is unaffected, since Resolve matches on
  // rawPath.
  r.path = PathUnescape(r.rawPath).value_or(r.rawPath);
  r.host = std::move(host);
  return r;
}

// A handler that answers the pattern it was registered for.
Handler named(std::string pattern) {
  // Captures a copy, because the parameter is gone by the time the handler could run.
  return [pattern](ResponseWriter& w, Request&) { w.Write(pattern); };
}

// Takes the patterns by value, as it may reverse them in place. Handle aborts on a conflict, so a
// table with conflicting patterns ends the whole test program instead of failing one case.
void registerAll(ServeMux& mux, std::vector<std::string> patterns, bool reversed) {
  if (reversed) std::reverse(patterns.begin(), patterns.end());
  for (const auto& p : patterns) mux.Handle(p, named(p));
}

// One request and the route expected for it. `extra` is read according to `status`, and `pattern`
// is compared only for 0 and 301.
struct RouteCase {
  const char* method;
  const char* target;
  const char* host;
  const char* pattern;  // "" for the mux's own answers
  int status;           // 0: the route serves
  const char* extra;    // Location for 301, Allow for 405
  std::map<std::string, std::string> values;
};

// Runs each case against two muxes, one filled in the listed order and one in reverse, so that a
// choice that depended on registration order would fail in one of them.
void checkRoutes(const std::vector<std::string>& patterns, const std::vector<RouteCase>& cases) {
  for (bool reversed : {false, true}) {
    ServeMux mux;
    registerAll(mux, patterns, reversed);
    for (const auto& c : cases) {
      // Names the request and the order in a failure message; the loops would otherwise hide which
      // case failed.
      SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " host " << c.host
                                        << (reversed ? " (registered in reverse)" : ""));
      auto route = mux.Find(makeRequest(c.method, c.target, c.host));
      EXPECT_EQ(route.status, c.status);
      if (c.status == 0 || c.status == 301) {
        EXPECT_EQ(route.pattern, c.pattern);
      }
      // Both fields are compared for every case, so a Location outside 301 or an Allow outside 405
      // fails as well.
      EXPECT_EQ(route.location, c.status == 301 ? c.extra : "");
      EXPECT_EQ(route.allow, c.status == 405 ? c.extra : "");
      EXPECT_EQ(route.pathValues, c.values);
    }
  }
}

// The shape of the program's own table: every pattern has a method and
// "GET /" catches the rest.
TEST(ServeMux, AppLikeTableMostSpecificWinsInAnyOrder) {
  // "GET /" matches every path, so here an unknown path gives GET the catch-all and other methods
  // 405; 404 is out of reach. "/api/status" has a HEAD pattern of its own, which must win over
  // GET's for HEAD requests.
  const std::vector<std::string> patterns = {
      "GET /",
      "GET /api/status",
      "HEAD /api/status",
      "GET /api/bots",
      "POST /api/bots",
      "GET /api/bots/{id}",
      "PATCH /api/bots/{id}",
      "DELETE /api/bots/{id}",
      "GET /api/bots/new",
      "GET /api/bots/{id}/export",
      "POST /api/diff",
      "GET /api/studio/plans/{id}/files",
      "POST /api/studio/plans/{id}/apply",
  };
  const char* h = "127.0.0.1:8080";
  // PUT "/api/bots/b1" shows how Allow is built: the {id} patterns give DELETE, GET and PATCH, GET
  // brings HEAD, and POST is missing because it is registered only for "/api/bots". In
  // "/x/../../y" the second ".." cannot climb above the root, so the path cleans to "/y"; no
  // DELETE pattern matches that, which leaves the pattern empty, yet the answer is still 301.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/status", h, "GET /api/status", 0, "", {}},
      {"HEAD", "/api/status", h, "HEAD /api/status", 0, "", {}},
      {"HEAD", "/api/bots", h, "GET /api/bots", 0, "", {}},
      {"GET", "/api/bots/new", h, "GET /api/bots/new", 0, "", {}},
      {"GET", "/api/bots/b1", h, "GET /api/bots/{id}", 0, "", {{"id", "b1"}}},
      {"GET", "/api/bots/a%2Fb", h, "GET /api/bots/{id}", 0, "", {{"id", "a/b"}}},
      {"GET", "/api/bots/caf%C3%A9?x=1", h, "GET /api/bots/{id}", 0, "", {{"id", "caf\xC3\xA9"}}},
      {"DELETE", "/api/bots/b1", h, "DELETE /api/bots/{id}", 0, "", {{"id", "b1"}}},
      {"GET", "/api/bots/b1/export", h, "GET /api/bots/{id}/export", 0, "", {{"id", "b1"}}},
      {"POST", "/api/bots", h, "POST /api/bots", 0, "", {}},
      {"POST", "/api/diff", h, "POST /api/diff", 0, "", {}},
      // A trailing slash or an extra segment falls to the catch-all.
      {"GET", "/api/bots/b1/", h, "GET /", 0, "", {}},
      {"GET", "/api/bots/b1/x/y", h, "GET /", 0, "", {}},
      {"GET", "/api/diff", h, "GET /", 0, "", {}},
      {"HEAD", "/index.html", h, "GET /", 0, "", {}},
      // Other methods: 405 with the methods that would serve.
      {"PUT", "/api/bots/b1", h, "", 405, "DELETE, GET, HEAD, PATCH", {}},
      {"POST", "/nowhere", h, "", 405, "GET, HEAD", {}},
      {"OPTIONS", "/api/bots", h, "", 405, "GET, HEAD, POST", {}},
      {"PUT", "/api/studio/plans/p1/apply", h, "", 405, "GET, HEAD, POST", {}},
      // Unclean paths are redirected first, whatever the method.
      {"GET", "/api//bots", h, "GET /api/bots", 301, "/api/bots", {}},
      {"GET", "/api/bots/../status?x=1", h, "GET /api/status", 301, "/api/status?x=1", {}},
      {"GET", "/a/./b/", h, "GET /", 301, "/a/b/", {}},
      {"GET", "/api/bots/.", h, "GET /api/bots", 301, "/api/bots", {}},
      {"GET", "/api/bots/..", h, "GET /", 301, "/api", {}},
      {"POST", "//api/diff", h, "POST /api/diff", 301, "/api/diff", {}},
      {"DELETE", "/x/../../y", h, "", 301, "/y", {}},
      {"GET", "*", h, "", 400, "", {}},
  };
  checkRoutes(patterns, cases);
}

TEST(ServeMux, WildcardsHostsAndTrailingSlashes) {
  // There is no catch-all here, so 404 can be reached. Patterns with and without a method overlap
  // on purpose, as "/items/{id}" and "POST /items/{id}" do.
  const std::vector<std::string> patterns = {
      "/files/{path...}", "GET /files/readme",      "/exact/{$}",  "/dir/",
      "/docs/{name}/",    "example.org/api/status", "/api/status", "/items/{id}",
      "POST /items/{id}", "GET /only-get",          "/a/{x}/c",
  };
  const char* h = "127.0.0.1";
  // "/files/a/b%2Fc" is matched while escaped and decoded afterwards, so the value "a/b/c" no
  // longer shows which slash was a separator. The final wildcard also accepts nothing at all, as
  // "/files/" shows. "/a//c" cleans to "/a/c", which is one segment short of "/a/{x}/c", so its
  // redirect names no pattern.
  const std::vector<RouteCase> cases = {
      {"GET", "/files/a/b%2Fc", h, "/files/{path...}", 0, "", {{"path", "a/b/c"}}},
      {"GET", "/files/", h, "/files/{path...}", 0, "", {{"path", ""}}},
      {"GET", "/files/readme", h, "GET /files/readme", 0, "", {}},
      {"POST", "/files/readme", h, "/files/{path...}", 0, "", {{"path", "readme"}}},
      {"GET", "/files", h, "/files/{path...}", 301, "/files/", {}},
      {"GET", "/exact/", h, "/exact/{$}", 0, "", {}},
      {"GET", "/exact/x", h, "", 404, "", {}},
      {"GET", "/exact", h, "/exact/{$}", 301, "/exact/", {}},
      {"GET", "/dir?q=1", h, "/dir/", 301, "/dir/?q=1", {}},
      {"GET", "/dir/sub/x", h, "/dir/", 0, "", {}},
      {"GET", "/docs/intro", h, "/docs/{name}/", 301, "/docs/intro/", {}},
      {"GET", "/docs/intro/page", h, "/docs/{name}/", 0, "", {{"name", "intro"}}},
      {"GET", "/api/status", "example.org:8080", "example.org/api/status", 0, "", {}},
      {"GET", "/api/status", "other.org", "/api/status", 0, "", {}},
      {"DELETE", "/items/7", h, "/items/{id}", 0, "", {{"id", "7"}}},
      {"POST", "/items/7", h, "POST /items/{id}", 0, "", {{"id", "7"}}},
      {"GET", "/a/b/c", h, "/a/{x}/c", 0, "", {{"x", "b"}}},
      {"GET", "/a//c", h, "", 301, "/a/c", {}},
      {"GET", "/nothing", h, "", 404, "", {}},
      {"GET", "/", h, "", 404, "", {}},
      {"POST", "/only-get", h, "", 405, "GET, HEAD", {}},
      {"HEAD", "/only-get", h, "GET /only-get", 0, "", {}},
  };
  checkRoutes(patterns, cases);
}

TEST(ServeMux, OwnAnswersAreGosTexts) {
  ServeMux mux;
  mux.Handle("GET /api/bots", named("bots"));
  // Writes out what Serve put into the request. An unknown name gives an empty value, so the
  // expected body ends in "|".
  mux.Handle("GET /api/bots/{id}", [](ResponseWriter& w, Request& r) {
    w.Write(r.PathValue("id") + "|" + r.pattern + "|" + r.PathValue("missing"));
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* contentType;
    const char* location;
    const char* allow;
  };
  // The redirect with a query shows that its link is escaped for HTML while the Location header
  // keeps "<b>" as it came. The POST to "/api/./bots" gets 301 although no POST pattern exists:
  // cleaning is settled before methods are looked at, and a request for the cleaned path would get
  // the 405.
  const Case cases[] = {
      {"GET", "/api/bots/x%20y", 200, "x y|GET /api/bots/{id}|", "", "", ""},
      {"DELETE", "/api/bots", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "", "GET, HEAD"},
      {"GET", "/missing", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
      {"GET", "/api//bots?a=<b>", 301, "<a href=\"/api/bots?a=&lt;b&gt;\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8", "/api/bots?a=<b>", ""},
      {"POST", "/api/./bots", 301, "", "", "/api/bots", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.target);
    // Each case needs a new one, since a Recorder keeps its first status.
    Recorder w;
    Request r = makeRequest(c.method, c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    EXPECT_EQ(w.sent.Get("Allow"), c.allow);
    // The plain-text error answers also carry this header; redirects and routes are not checked
    // for it.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServeMux, RegistrationRefusesBadAndConflictingPatterns) {
  // `before` lists patterns that must register first. When it is empty the refusal comes from
  // parsing; otherwise it comes from a conflict.
  struct Case {
    std::vector<const char*> before;
    const char* pattern;
    const char* wantErr;  // nullptr: accepted
  };
  // "GET /" and "/api/x" appear in both orders because the message is worded from the newcomer's
  // side: "more methods" and "more specific" turn into "fewer methods" and "more general". The
  // accepted pairs at the end either share no request or have one that is plainly more specific,
  // as "HEAD /a" is beside "GET /a".
  const Case cases[] = {
      {{}, "", "http: invalid pattern"},
      {{}, "GET /a/{x", "parsing \"GET /a/{x\": bad wildcard segment (must end with '}')"},
      {{}, "/a/b{x}", "bad wildcard segment (must start with '{')"},
      {{}, "/{$}/a", "{$} not at end"},
      {{}, "/{rest...}/b", "{...} wildcard not at end"},
      {{}, "/{}", "empty wildcard"},
      {{}, "/{1a}", "bad wildcard name \"1a\""},
      {{}, "/{a}/{a}", "duplicate wildcard name \"a\""},
      {{}, "GET /a/../b", "non-CONNECT pattern with unclean path can never match"},
      {{}, "GET /a//b", "non-CONNECT pattern with unclean path can never match"},
      {{}, "GET a", "host/path missing /"},
      {{}, "G(T /a", "invalid method \"G(T\""},
      {{}, "{x}/a", "host contains '{' (missing initial '/'?)"},
      {{"/a/{x}"},
       "/{y}/b",
       "/{y}/b and /a/{x} both match some paths, like \"/a/b\".\nBut neither is more specific than the other.\n"
       "/{y}/b matches \"/y/b\", but /a/{x} doesn't.\n/a/{x} matches \"/a/x\", but /{y}/b doesn't."},
      {{"GET /x"}, "GET /x", "GET /x matches the same requests as GET /x"},
      {{"/{x}"}, "/{y}", "/{y} matches the same requests as /{x}"},
      {{"/a/"}, "/a/{rest...}", "/a/{rest...} matches the same requests as /a/"},
      {{"GET /"}, "/api/x", "/api/x matches more methods than GET /, but has a more specific path pattern"},
      {{"/api/x"}, "GET /", "GET / matches fewer methods than /api/x, but has a more general path pattern"},
      {{"GET /a"}, "POST /a", nullptr},
      {{"GET /a"}, "HEAD /a", nullptr},
      {{"/a/{x}"}, "/a/b", nullptr},
      {{"/a/{x}"}, "/a/{$}", nullptr},
      {{"/"}, "example.org/", nullptr},
      {{"GET /{id}"}, "GET /{id}/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ServeMux mux;
    // Stops the test if the setup fails, since the refusal below would then prove nothing.
    for (const char* p : c.before) ASSERT_TRUE(mux.Register(p, named(p)).has_value());
    auto r = mux.Register(c.pattern, named(c.pattern));
    if (c.wantErr == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // Has to be an ASSERT: the lines below read error(), which a success does not have.
      ASSERT_FALSE(r.has_value());
      // Compares a part only, because a conflict's full text holds file names and line numbers
      // that shift with edits.
      EXPECT_THAT(r.error().Text(), HasSubstr(c.wantErr));
      if (!c.before.empty()) {
        EXPECT_THAT(r.error().Text(), HasSubstr("conflicts with pattern"));
        EXPECT_THAT(r.error().Text(), HasSubstr("router_test.cpp:")) << "names where each was registered";
      }
    }
  }
  // Separate from the table, whose handlers are all non-empty. "/a" is a valid pattern, so the
  // handler alone causes the refusal.
  ServeMux mux;
  EXPECT_EQ(mux.Register("/a", Handler{}).error().Text(), "http: nil handler");
}

TEST(ServeMuxDeathTest, HandleAbortsWithTheReason) {
  // This style starts the test program anew for the child instead of just forking, so the child
  // does not inherit a state left by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServeMux mux;
  // Runs in the child as well, which repeats the test up to its death check; the conflict below
  // depends on it.
  mux.Handle("GET /a", named("a"));
  // The abort happens in the child, so this process goes on with its mux unchanged. The text is
  // matched as a regular expression against the child's standard error, where Handle prints the
  // reason before aborting.
  EXPECT_DEATH(mux.Handle("GET /a", named("again")), "conflicts with pattern \"GET /a\"");
  // Fails in parsing, so it needs no earlier registration and covers the other way into the abort.
  EXPECT_DEATH(mux.Handle("/x/{y", named("bad")), "bad wildcard segment");
}

}  // namespace
}  // namespace platform::http

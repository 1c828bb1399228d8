#pragma once
// Test-only: an authorization and resource server on 127.0.0.1 that answers
// from a table of routes ("METHOD /path") and logs every request it gets.
// A route absent from the table answers 404.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/platform/http.h"
#include "pkg/platform/testing/http_test_client.h"

namespace mcpauth::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
};

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  platform::http::Headers header;
};

class ScriptedServer {
 public:
  using Route = std::function<Reply(const platform::http::Request&)>;

  ScriptedServer() : server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) { serve(w, r); }) {}

  // Base is "http://127.0.0.1:<port>".
  std::string Base() const { return server_.URL(""); }
  // On answers "METHOD /path" with `route` from now on.
  void On(const std::string& methodAndPath, Route route) EXCLUDES(mu_);
  // OnJSON answers "METHOD /path" with a fixed JSON body.
  void OnJSON(const std::string& methodAndPath, int status, std::string body);
  // Log gives every request seen so far, in order.
  std::vector<Seen> Log() const EXCLUDES(mu_);
  // Targets gives "METHOD target" of every request seen so far.
  std::vector<std::string> Targets() const;

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  std::map<std::string, Route> routes_ GUARDED_BY(mu_);
  std::vector<Seen> log_ GUARDED_BY(mu_);
  platform::testing::TestServer server_;  // last: stops before the tables go
};

}  // namespace mcpauth::testing

#pragma once
// Test-only: an authorization and resource server on 127.0.0.1 that answers
// from a table of routes ("METHOD /path") and logs every request it gets.
// A route absent from the table answers 404.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

  ScriptedServer()
      : server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) { serve(w, r); }) {}

  // Base is "http://127.0.0.1:<port>".
  std::string Base() const { return server_.URL(""); }
  void On(const std::string& methodAndPath, Route route) {
    std::lock_guard lock(mu_);
    routes_[methodAndPath] = std::move(route);
  }
  void OnJSON(const std::string& methodAndPath, int status, std::string body) {
    On(methodAndPath, [status, body](const platform::http::Request&) { return Reply{status, body, {}}; });
  }
  std::vector<Seen> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& s : Log()) out.push_back(s.method + " " + s.target);
    return out;
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    if (auto read = r.ReadBody(); !read) return w.WriteHeader(400);
    Route route;
    {
      std::lock_guard lock(mu_);
      log_.push_back({r.method, r.target, r.body, r.header});
      auto it = routes_.find(r.method + " " + r.path);
      if (it != routes_.end()) route = it->second;
    }
    Reply reply = route ? route(r) : Reply{404, "{\"error\":\"not_found\"}", {}};
    w.Header().Set("Content-Type", "application/json");
    for (const auto& [k, v] : reply.header) w.Header().Set(k, v);
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::vector<Seen> log_;                // guarded by mu_
  platform::testing::TestServer server_;  // last: stops before the tables go
};

}  // namespace mcpauth::testing

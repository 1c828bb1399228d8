#include "pkg/mcpauth/testing/scripted_server.h"

namespace mcpauth::testing {

void ScriptedServer::On(const std::string& methodAndPath, Route route) {
  core::MutexLock lock(mu_);
  routes_[methodAndPath] = std::move(route);
}

void ScriptedServer::OnJSON(const std::string& methodAndPath, int status, std::string body) {
  On(methodAndPath, [status, body](const platform::http::Request&) { return Reply{status, body, {}}; });
}

std::vector<Seen> ScriptedServer::Log() const {
  core::MutexLock lock(mu_);
  return log_;
}

std::vector<std::string> ScriptedServer::Targets() const {
  std::vector<std::string> out;
  for (const auto& s : Log()) out.push_back(s.method + " " + s.target);
  return out;
}

void ScriptedServer::serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (auto read = r.ReadBody(); !read) return w.WriteHeader(400);
  Route route;
  {
    core::MutexLock lock(mu_);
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

}  // namespace mcpauth::testing

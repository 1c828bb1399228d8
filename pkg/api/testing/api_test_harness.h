#pragma once
// Test-only: the API served by a real HTTP server on 127.0.0.1 (port 0)
// over a memory store, a bus, a broker and a signed-in operator, and a
// small HTTP/1.1 client over a plain socket that sees exactly what goes
// over the wire.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/api/server.h"
#include "pkg/core/gotext.h"
#include "pkg/core/testing/temp_dir.h"
#include "pkg/platform/http.h"
#include "pkg/platform/testing/http_test_client.h"

namespace api::testing {

using namespace std::chrono_literals;
using core::json::Json;

// Every wait of these tests ends at this deadline at the latest.
inline constexpr auto kPatience = 20s;
inline constexpr std::string_view kToken = "torvex_tok_test_operator";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> header;  // names lower-cased
  std::string body;
  Json json() const {
    auto j = core::json::ParseFirst(body);
    return j ? *j : Json();
  }
  std::string error() const { return json().value("error", std::string("<no error member>")); }
};

// Conn is one client connection; each request asks the server to close it
// after the answer.
class Conn {
 public:
  explicit Conn(uint16_t port) : raw_(port, kPatience) {}

  void Close() { raw_.Close(); }

  // Send sends one request with a JSON body and, unless `token` is empty,
  // the operator's bearer token.
  void Send(std::string_view method, std::string_view target, std::string_view body, std::string_view token = kToken);

  // Read reads one answer with a Content-Length or chunked body.
  std::optional<Reply> Read();

 private:
  platform::testing::RawConn raw_;
};

// Harness serves api::Server(cfg).Routes() until it goes away.
class Harness {
 public:
  struct Options {
    bool withBroker = true;
    store::Store* store = nullptr;  // none: the harness's own memory store
    std::string workspace{};        // none: the harness's own temporary folder
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options opts);

  uint16_t port() const { return http->Port(); }

  // Do sends one request on a fresh connection and gives the answer.
  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           std::string_view token = kToken);

  // NextFrame waits for the next frame of the subscription that `match` accepts.
  static std::optional<models::ServerFrame> NextFrame(sse::Subscriber& sub,
                                                      const std::function<bool(const models::ServerFrame&)>& match);

  // Audit actions recorded so far, in order.
  std::vector<std::string> auditActions(std::string_view botId = "");

  core::testing::TempDir ownWorkspace;
  std::string workspace;  // the server's workspace
  store::MemoryStore memory;
  store::Store* store;
  sse::Bus bus;
  approvals::Broker broker;
  auth::TokenRegistry tokens;
  std::unique_ptr<planner::PlanReviewer> plans;
  std::unique_ptr<Server> api;
  std::unique_ptr<platform::testing::TestServer> http;  // last, so that it stops first
};

using core::testing::TempDir;

// QueryEscape escapes a text for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace api::testing

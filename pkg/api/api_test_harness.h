#pragma once
// Test-only: the API served by a real HTTP server on 127.0.0.1 (port 0)
// over a memory store, a bus, a broker and a signed-in operator, and a
// small HTTP/1.1 client over a plain socket that sees exactly what goes
// over the wire.

#include <gtest/gtest.h>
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

  void Send(std::string_view method, std::string_view target, std::string_view body,
            std::string_view token = kToken) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    req += body;
    (void)raw_.Send(req);
  }

  // Read reads one answer with a Content-Length or chunked body.
  std::optional<Reply> Read() {
    auto head = raw_.ReadHead();
    if (!head) return std::nullopt;
    Reply r;
    r.status = head->status;
    for (const auto& [name, value] : head->header.All()) r.header[core::AsciiLower(name)] = value;
    if (r.header["transfer-encoding"] == "chunked") {
      // The body is what came before the last chunk or the server closing.
      while (auto chunk = raw_.ReadChunk()) {
        if (chunk->empty()) break;
        r.body += *chunk;
      }
      return r;
    }
    size_t want = r.header.contains("content-length") ? std::stoul(r.header["content-length"]) : 0;
    auto body = raw_.Take(want);
    if (!body) return std::nullopt;
    r.body = *std::move(body);
    return r;
  }

 private:
  platform::testing::RawConn raw_;
};

// Harness serves api::Server(cfg).Routes() until it goes away.
class Harness {
 public:
  struct Options {
    bool withBroker = true;
    store::Store* store = nullptr;  // none: the harness's own memory store
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options opts) : store(opts.store != nullptr ? opts.store : &memory) {
    EXPECT_TRUE(tokens.Register("operator", kToken).has_value());
    Config cfg;
    cfg.store = store;
    cfg.bus = &bus;
    cfg.approvals = opts.withBroker ? &broker : nullptr;
    cfg.tokens = &tokens;
    plans = PlannerOver(opts.withBroker ? &broker : nullptr, &bus);
    cfg.planner = plans.get();
    api = std::make_unique<Server>(std::move(cfg));
    http = std::make_unique<platform::testing::TestServer>(api->Routes());
  }

  uint16_t port() const { return http->Port(); }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           std::string_view token = kToken) {
    Conn c(port());
    c.Send(method, target, body, token);
    auto r = c.Read();
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no answer";
    return r.value_or(Reply{});
  }

  // NextFrame waits for the next frame of the subscription that `match` accepts.
  static std::optional<models::ServerFrame> NextFrame(sse::Subscriber& sub,
                                                      const std::function<bool(const models::ServerFrame&)>& match) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPatience);
    while (true) {
      auto f = sub.Receive(ctx);
      if (!f || *f == nullptr) {
        cancel();
        return std::nullopt;
      }
      if (match(**f)) {
        cancel();
        return **f;
      }
    }
  }

  // Audit actions recorded so far, in order.
  std::vector<std::string> auditActions(std::string_view botId = "") {
    std::vector<std::string> out;
    auto entries = store->ListAudit(core::Context::Background(), botId, "", 0);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.action);
    }
    return out;
  }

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
inline std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace api::testing

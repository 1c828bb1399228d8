#pragma once
// Test-only: the API served by a real HTTP server on 127.0.0.1 (port 0)
// over a memory store, a bus, a broker and a signed-in operator, and a
// small HTTP/1.1 client over a plain socket that sees exactly what goes
// over the wire.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "pkg/platform/http.h"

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
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view method, std::string_view target, std::string_view body,
            std::string_view token = kToken) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    req += body;
    std::string_view s = req;
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Read reads one answer with a Content-Length or chunked body.
  std::optional<Reply> Read() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string_view head(in_.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status.substr(9, 3)));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string value(core::TrimSpace(line.substr(colon + 1)));
      r.header[core::AsciiLower(line.substr(0, colon))] = value;
    }
    std::string rest = in_.substr(headEnd + 4);
    in_.clear();
    if (r.header["transfer-encoding"] == "chunked") {
      // Read to the end: the server closes after the last chunk.
      while (fill(deadline)) {
      }
      rest += in_;
      size_t pos = 0;
      while (true) {
        size_t eol = rest.find("\r\n", pos);
        if (eol == std::string::npos) break;
        size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        r.body += rest.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
      }
      return r;
    }
    size_t want = r.header.contains("content-length") ? std::stoul(r.header["content-length"]) : 0;
    in_ = std::move(rest);
    while (in_.size() < want) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = in_.substr(0, want);
    return r;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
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
    auto srv = platform::http::Server::Listen("127.0.0.1", 0, api->Routes());
    EXPECT_TRUE(srv.has_value()) << srv.error().Text();
    http = std::move(*srv);
    serving = std::jthread([this] { (void)http->Serve(); });
  }
  ~Harness() {
    (void)http->Shutdown(2s);
    serving.join();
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
  std::unique_ptr<platform::http::Server> http;
  std::jthread serving;
};

// TempDir is a fresh folder under the system's temporary folder, removed
// with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvex-api-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << std::strerror(errno);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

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

#include "pkg/api/testing/api_test_harness.h"

#include <cctype>

namespace api::testing {

void Conn::Send(std::string_view method, std::string_view target, std::string_view body, std::string_view token) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  req += body;
  (void)raw_.Send(req);
}

std::optional<Reply> Conn::Read() {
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

Harness::Harness(Options opts)
    : workspace(opts.workspace.empty() ? ownWorkspace.path() : opts.workspace),
      store(opts.store != nullptr ? opts.store : &memory) {
  EXPECT_TRUE(tokens.Register("operator", kToken).has_value());
  Config cfg;
  cfg.store = store;
  cfg.bus = &bus;
  cfg.approvals = opts.withBroker ? &broker : nullptr;
  cfg.tokens = &tokens;
  cfg.workspace = workspace;
  plans = PlannerOver(opts.withBroker ? &broker : nullptr, &bus);
  cfg.planner = plans.get();
  api = std::make_unique<Server>(std::move(cfg));
  http = std::make_unique<platform::testing::TestServer>(api->Routes());
}

Reply Harness::Do(std::string_view method, std::string_view target, std::string_view body, std::string_view token) {
  Conn c(port());
  c.Send(method, target, body, token);
  auto r = c.Read();
  EXPECT_TRUE(r.has_value()) << method << " " << target << ": no answer";
  return r.value_or(Reply{});
}

std::optional<models::ServerFrame> Harness::NextFrame(sse::Subscriber& sub,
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

std::vector<std::string> Harness::auditActions(std::string_view botId) {
  std::vector<std::string> out;
  auto entries = store->ListAudit(core::Context::Background(), botId, "", 0);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.action);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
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
